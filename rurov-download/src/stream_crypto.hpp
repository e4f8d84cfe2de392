#pragma once

// The AES-128-CBC decryption of encrypted stream segments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace rurov::download::detail {

// AES-128-CBC decryption with PKCS#7 unpadding, fed in pieces. OpenSSL picks
// the processor's AES instructions when it has them.
class Aes128CbcDecryptor {
  public:
    Aes128CbcDecryptor(const std::array<std::uint8_t, 16>& key,
                       const std::array<std::uint8_t, 16>& iv);
    ~Aes128CbcDecryptor();
    Aes128CbcDecryptor(const Aes128CbcDecryptor&) = delete;
    Aes128CbcDecryptor& operator=(const Aes128CbcDecryptor&) = delete;

    // Decrypts `in` into `out` (which needs room for in.size() + 16 bytes) and
    // returns the bytes written; the last block is held back for the padding.
    [[nodiscard]] std::size_t update(std::span<const std::uint8_t> in, std::uint8_t* out);
    // Checks and strips the padding: the last plaintext bytes (at most 15),
    // or nothing when the input was not a positive multiple of 16 bytes or
    // the padding is wrong.
    [[nodiscard]] std::optional<std::size_t> finish(std::uint8_t* out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole of `ciphertext` decrypted and unpadded; nothing when it does not
// decrypt.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> aes128_cbc_decrypt(
    std::span<const std::uint8_t> ciphertext, const std::array<std::uint8_t, 16>& key,
    const std::array<std::uint8_t, 16>& iv);

// The last ciphertext block of `plaintext` (a positive multiple of 16
// bytes) encrypted with AES-128-CBC without padding: the IV with which the
// ciphertext after it decrypts. Nothing for any other length.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> aes128_cbc_last_block(
    std::span<const std::uint8_t> plaintext, const std::array<std::uint8_t, 16>& key,
    const std::array<std::uint8_t, 16>& iv);

}  // namespace rurov::download::detail
