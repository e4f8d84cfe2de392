#pragma once

// Verification of minisign signatures (Ed25519, plain "Ed" or BLAKE2b-512
// prehashed "ED") with OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"

namespace rurov::app::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Standard base64 (with padding) to bytes; nothing for malformed text.
[[nodiscard]] Result<std::string, std::string> base64_decode(std::string_view text);

// Reads a public key given as the base64 text of the two-line minisign key
// file (comment line, key line), or as the key line itself.
[[nodiscard]] Result<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks `data` against the four-line minisign signature file `signature`:
// the key id must match, the signature over the data (or its BLAKE2b-512 hash)
// must verify, and the global signature over the signature and the trusted
// comment must verify. Returns the trusted comment (the text after
// "trusted comment: "), which the signature covers.
[[nodiscard]] Result<std::string, std::string> verify(const PublicKey& key,
                                                      std::string_view signature,
                                                      std::string_view data);

// Why a package signed over its whole bytes ("Ed") is refused by verify_file:
// checking it would need the whole package in memory at once.
inline constexpr std::string_view kTextLegacySignature =
    "пакет подписан без хеша (старый вид подписи minisign), а такую подпись можно проверить, "
    "только держа весь пакет в памяти: подпишите пакет заново без ключа -l";

// Why a signature made by a key other than the compiled-in one is refused.
inline constexpr std::string_view kTextForeignKey = "пакет подписан другим ключом";

// Why a signature whose trusted comment is not the one its global signature
// covers is refused.
inline constexpr std::string_view kTextTrustedCommentForged =
    "доверенный комментарий подписи подменён";

// Whether verify_file could ever accept `signature` under `key`, from the
// signature alone: a minisign signature, prehashed ("ED"), made by `key`'s
// id, whose trusted comment its global signature covers. Returns that
// trusted comment. Lets a package be refused before any of it is fetched.
[[nodiscard]] Result<std::string, std::string> check_usable(const PublicKey& key,
                                                            std::string_view signature);

// As verify, for the file open at `fd`, read from its start in small pieces:
// only a prehashed ("ED") signature is accepted, so that no more of the file
// is held in memory than one piece.
[[nodiscard]] Result<std::string, std::string> verify_file(const PublicKey& key,
                                                           std::string_view signature, int fd);

}  // namespace rurov::app::minisign
