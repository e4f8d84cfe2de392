// The minisign texts of an update: the public key and the signature file
// that the manifest carries, and the data they sign. The input is the key
// text, a NUL, the signature file, a NUL and the data; a key that does not
// read is replaced by the key of the seeds, so that the signature reader is
// reached with any input. Base64 decodes to its exact length; a key and a
// signature read the same twice; a signature that verifies has a one-line
// trusted comment and verifies nothing but its own data.

#include <string>

#include "check.hpp"
#include "minisign.hpp"

namespace {

// A public key made by Debian's minisign, for inputs whose own key does not
// read (the seeds carry keys of their own).
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUIwODNEMEVBN0U4NDc2NApSV1JrUitpbkRqMElx"
    "MHVjVUVaNGFjS2RNSzh3NW1BalFBU3UzcjdSOG8vaTlBL2NyQ3VzQUNUTAo=";

void check_base64(std::string_view text) {
    auto decoded = rurov::app::minisign::base64_decode(text);
    if (!decoded)
        return;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    FUZZ_CHECK(text.size() % 4 == 0 && padding <= 2);
    FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - padding);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace minisign = rurov::app::minisign;
    std::string_view rest = rurov::fuzz::as_text(data, size);
    auto take = [&rest] {
        const std::size_t nul = rest.find('\0');
        const std::string_view part = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        return part;
    };
    const std::string_view key_text = take();
    const std::string_view signature = take();
    const std::string_view signed_data = rest;

    check_base64(key_text);
    check_base64(signature);
    auto key = minisign::parse_public_key(key_text);
    if (key) {
        auto again = minisign::parse_public_key(key_text);
        FUZZ_CHECK(again && again->key == key->key && again->key_id == key->key_id);
    } else {
        FUZZ_CHECK(key.error().starts_with("открытый ключ обновлений неверен: "));
        key = minisign::parse_public_key(kSeedKey);
        FUZZ_CHECK(key.has_value());
    }

    auto trusted = minisign::verify(*key, signature, signed_data);
    if (!trusted) {
        FUZZ_CHECK(!trusted.error().empty());
        return 0;
    }
    FUZZ_CHECK(trusted->find_first_of("\r\n") == std::string::npos);
    auto again = minisign::verify(*key, signature, signed_data);
    FUZZ_CHECK(again && *again == *trusted);
    FUZZ_CHECK(!minisign::verify(*key, signature, std::string(signed_data) + "x"));
    return 0;
}
