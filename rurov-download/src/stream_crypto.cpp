#include <openssl/evp.h>

#include <algorithm>

#include "stream_crypto.hpp"

namespace rurov::download::detail {

struct Aes128CbcDecryptor::Impl {
    struct CtxDeleter {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx{EVP_CIPHER_CTX_new()};
    bool ok = false;   // the context was set up
    bool fed = false;  // some input was given
};

Aes128CbcDecryptor::Aes128CbcDecryptor(const std::array<std::uint8_t, 16>& key,
                                       const std::array<std::uint8_t, 16>& iv)
    : impl_(std::make_unique<Impl>()) {
    // PKCS#7 padding is OpenSSL's default: the last block is held back by
    // update and checked by finish (1..16 bytes, all equal to their count).
    impl_->ok = impl_->ctx && EVP_DecryptInit_ex(impl_->ctx.get(), EVP_aes_128_cbc(), nullptr,
                                                 key.data(), iv.data()) == 1;
}

Aes128CbcDecryptor::~Aes128CbcDecryptor() = default;

std::size_t Aes128CbcDecryptor::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (!impl_->ok || in.empty())
        return 0;
    impl_->fed = true;
    int written = 0;
    if (EVP_DecryptUpdate(impl_->ctx.get(), out, &written, in.data(),
                          static_cast<int>(in.size())) != 1) {
        impl_->ok = false;
        return 0;
    }
    return static_cast<std::size_t>(written);
}

std::optional<std::size_t> Aes128CbcDecryptor::finish(std::uint8_t* out) {
    // No input at all is no ciphertext: refused like a short one.
    if (!impl_->ok || !impl_->fed)
        return std::nullopt;
    int written = 0;
    if (EVP_DecryptFinal_ex(impl_->ctx.get(), out, &written) != 1)
        return std::nullopt;
    return static_cast<std::size_t>(written);
}

std::optional<std::vector<std::uint8_t>> aes128_cbc_decrypt(
    std::span<const std::uint8_t> ciphertext, const std::array<std::uint8_t, 16>& key,
    const std::array<std::uint8_t, 16>& iv) {
    Aes128CbcDecryptor d(key, iv);
    std::vector<std::uint8_t> out(ciphertext.size() + 32);
    std::size_t n = 0;
    // Fed in slices below INT_MAX, the most EVP takes at once.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    for (std::size_t at = 0; at < ciphertext.size(); at += kSlice) {
        n += d.update(ciphertext.subspan(at, std::min(kSlice, ciphertext.size() - at)),
                      out.data() + n);
    }
    auto last = d.finish(out.data() + n);
    if (!last)
        return std::nullopt;
    out.resize(n + *last);
    return out;
}

std::optional<std::array<std::uint8_t, 16>> aes128_cbc_last_block(
    std::span<const std::uint8_t> plaintext, const std::array<std::uint8_t, 16>& key,
    const std::array<std::uint8_t, 16>& iv) {
    if (plaintext.empty() || plaintext.size() % 16 != 0)
        return std::nullopt;
    struct CtxDeleter {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx{EVP_CIPHER_CTX_new()};
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::nullopt;
    }
    // Each block's ciphertext is the next one's chain value: only the last
    // is kept, the rest encrypted over one buffer.
    constexpr std::size_t kSlice = 64 * 1024;
    std::vector<std::uint8_t> out(kSlice);
    std::array<std::uint8_t, 16> last{};
    for (std::size_t at = 0; at < plaintext.size(); at += kSlice) {
        const std::size_t n = std::min(kSlice, plaintext.size() - at);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data() + at,
                              static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(written) != n) {
            return std::nullopt;
        }
        std::copy_n(out.data() + n - 16, 16, last.begin());
    }
    return last;
}

}  // namespace rurov::download::detail
