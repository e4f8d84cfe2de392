/*
 * Takes minisign keys and signature files apart and verifies them with OpenSSL. parse_signature
 * splits the file and compares key ids, then ed25519_verify is applied to two signatures: one over
 * the data or its hash, and the global one over that signature and the trusted comment. verify
 * works on data in memory, verify_file hashes an open file piece by piece, and check_usable takes
 * only the steps that need no data. Failures are returned as Russian messages, and no state is
 * kept between calls.
 */
#include "minisign.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "rurov/core/file_errors.hpp"

namespace rurov::app::minisign {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Gives 0..63 for a base64 digit and -1 for anything else, '=' included, so the caller must deal
// with padding first.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Splits at '\n', drops one '\r' before it and leaves out blank lines, so CRLF files and extra
// newlines at the end do not change the line count. Other white space stays in the lines, because
// the trusted comment is signed byte for byte. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!trim(line).empty())
            out.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // not end.
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool ed25519_verify(const PublicKey& key, std::string_view message, std::string_view sig) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the message
    // in one call, not in updates.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a valid signature; 0 and negative results both count as failure.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

constexpr std::string_view kNoBlake2b = "хеш BLAKE2b недоступен";

// BLAKE2b-512 of what `feed` hands to `add`, piece by piece; `feed` returns
// false when it could not read its input (its reason set in `failure`).
template <class Feed>
Result<std::string, std::string> blake2b512(Feed&& feed) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        return fail(std::string(kNoBlake2b));
    // `add` returns nothing, so a failed update is remembered here, turns later updates into
    // no-ops and is reported once `feed` is done.
    bool hashed = true;
    std::string failure;
    const auto add = [&](std::string_view piece) {
        hashed = hashed && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
    };
    if (!feed(add, failure))
        return fail(std::move(failure));
    unsigned char out[64];
    unsigned int len = 0;
    if (!hashed || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        return fail(std::string(kNoBlake2b));
    return std::string(reinterpret_cast<const char*>(out), len);
}

// A signature file's parts, checked against the key's id.
struct Parsed {
    std::string alg;      // "Ed" (the data itself signed) or "ED" (its BLAKE2b-512)
    std::string ed_sig;   // 64 bytes
    std::string trusted;  // the trusted comment
    std::string global;   // 64 bytes: over ed_sig and the trusted comment
};

Result<Parsed, std::string> parse_signature(const PublicKey& key, std::string_view signature) {
    const auto lines = lines_of(signature);
    constexpr std::string_view kTrustedPrefix = "trusted comment: ";
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature. The text of the untrusted comment is not used, as nothing signs it.
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with(kTrustedPrefix))
        return fail(std::string("подпись пакета - не подпись minisign"));
    auto sig = base64_decode(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the fixed offsets below rely
    // on this check.
    if (!sig || sig->size() != 74)
        return fail(std::string("подпись пакета повреждена"));
    Parsed out;
    out.alg = sig->substr(0, 2);
    if (out.alg != "Ed" && out.alg != "ED")
        return fail(std::string("подпись пакета сделана неизвестным алгоритмом"));
    // The id only tells early that another key was used. It proves nothing by itself; the proof is
    // in the Ed25519 checks.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return fail(std::string(kTextForeignKey));
    out.ed_sig = sig->substr(10, 64);
    out.trusted = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return fail(std::string("подпись доверенного комментария повреждена"));
    out.global = std::move(*global);
    return out;
}

// A signature that a file can be checked against a piece at a time: only
// a prehashed one.
Result<Parsed, std::string> parse_prehashed(const PublicKey& key, std::string_view signature) {
    auto parsed = parse_signature(key, signature);
    // A parse failure skips this test and is returned as it is, with its own reason.
    if (parsed && parsed->alg != "ED")
        return fail(std::string(kTextLegacySignature));
    return parsed;
}

// The global signature, over the signature and the trusted comment: the
// trusted comment when it verifies. Needs nothing of the data.
Result<std::string, std::string> check_trusted(const PublicKey& key, const Parsed& parsed) {
    // The signed message is the 64 raw signature bytes followed directly by the comment, so a
    // trusted comment taken from another signature does not verify.
    if (!ed25519_verify(key, parsed.ed_sig + parsed.trusted, parsed.global))
        return fail(std::string(kTextTrustedCommentForged));
    return parsed.trusted;
}

// The signature over `message` (the data, or its hash for "ED"), then the
// global signature; the trusted comment when both verify.
Result<std::string, std::string> check_signed(const PublicKey& key, const Parsed& parsed,
                                              std::string_view message) {
    // Checked before the comment, so a damaged package is reported as such.
    if (!ed25519_verify(key, message, parsed.ed_sig))
        return fail(std::string("подпись не сходится с пакетом: пакет повреждён или подменён"));
    return check_trusted(key, parsed);
}

}  // namespace

Result<std::string, std::string> base64_decode(std::string_view text) {
    text = trim(text);
    // Empty text passes and decodes to an empty string; the callers here turn that down by its
    // length.
    if (text.size() % 4 != 0)
        return fail(std::string("длина текста base64 неверна"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            // Padding is accepted only as the third or fourth character of the last group.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            // A digit after padding, as in "QQ=A", is refused.
            if (pad > 0)
                return fail(std::string("неверное дополнение «=» в base64"));
            v[j] = b64_value(c);
            if (v[j] < 0)
                return fail(std::string("недопустимый знак в base64"));
        }
        // Four 6-bit values make 24 bits, that is up to three bytes. "TWE=" has the values 19, 22,
        // 4 and a padded 0, which give the bytes 77 and 97 ("Ma"); the third byte is dropped
        // because pad is 1.
        const unsigned n = (static_cast<unsigned>(v[0]) << 18) |
                           (static_cast<unsigned>(v[1]) << 12) |
                           (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (pad < 2)
            out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1)
            out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded)
        return fail("открытый ключ обновлений неверен: " + decoded.error());
    std::string key_line;
    // 42 bytes (2 of algorithm, 8 of key id, 32 of key) mean the text was the key line itself.
    // Anything else must be the two-line key file, whose second line is the key line. Either way
    // the line is decoded below, so both forms meet the same checks.
    if (decoded->size() == 42) {
        key_line = std::string(trim(text));
    } else {
        const auto lines = lines_of(*decoded);
        if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
            return fail(
                std::string("открытый ключ обновлений неверен: это не файл ключа minisign"));
        key_line = std::string(trim(lines[1]));
    }
    auto raw = base64_decode(key_line);
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return fail(std::string(
            "открытый ключ обновлений неверен: это не ключ Ed25519 в формате minisign"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<std::string, std::string> verify(const PublicKey& key, std::string_view signature,
                                        std::string_view data) {
    auto parsed = parse_signature(key, signature);
    if (!parsed)
        return fail(parsed.error());
    // parse_signature lets only "Ed" and "ED" through, so what remains after this is the prehashed
    // form.
    if (parsed->alg == "Ed")
        return check_signed(key, *parsed, data);
    auto hash = blake2b512([&](const auto& add, std::string&) {
        add(data);
        return true;
    });
    if (!hash)
        return fail(hash.error());
    return check_signed(key, *parsed, *hash);
}

Result<std::string, std::string> check_usable(const PublicKey& key, std::string_view signature) {
    auto parsed = parse_prehashed(key, signature);
    if (!parsed)
        return fail(std::move(parsed.error()));
    return check_trusted(key, *parsed);
}

Result<std::string, std::string> verify_file(const PublicKey& key, std::string_view signature,
                                             int fd) {
    // Done before any read, so a signature by another key or without prehashing is refused without
    // touching the file.
    auto parsed = parse_prehashed(key, signature);
    if (!parsed)
        return fail(std::move(parsed.error()));
    auto hash = blake2b512([fd](const auto& add, std::string& failure) {
        std::string buffer(64 * 1024, '\0');
        for (off_t at = 0;;) {
            // pread takes its own offset, so reading starts at byte 0 wherever the descriptor
            // stands, and does not move it. A short read is fine: `at` advances by what was really
            // read.
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
            // A signal interrupted the read before any data came; the same offset is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failure = "не удалось прочитать скачанный пакет: " + core::file_error_text(errno);
                return false;
            }
            if (n == 0)
                return true;
            add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            at += n;
        }
    });
    if (!hash)
        return fail(hash.error());
    return check_signed(key, *parsed, *hash);
}

}  // namespace rurov::app::minisign
