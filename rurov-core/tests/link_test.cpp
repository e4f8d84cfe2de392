/*
 * Checks how user input becomes an accepted link or a typed refusal, and which addresses and host
 * names count as local. The tests work from tables: parse_input is run on whole inputs with local
 * addresses allowed or not, and the address ranges beneath it are then tested at their edges, both
 * as parsed addresses and as raw bytes. Smaller tests cover the helpers for host names, white
 * space and the environment switch. That last test changes the environment of the whole process
 * and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"

namespace {

using rurov::core::InputError;
using rurov::core::InputErrorKind;
using rurov::core::is_local_ip;
using rurov::core::parse_input;

// One row of the table. An empty href marks a refusal, and only then do error and detail count;
// detail is filled for an unsupported scheme, in lower case.
struct LinkCase {
    std::string input;
    bool allow_local;
    // The accepted URL's serialisation, or empty when an error is expected.
    std::string href;
    // invalid is the default, so a row that expects success can leave out both last fields.
    InputErrorKind error = InputErrorKind::invalid;
    std::string detail = {};
};

TEST(ParseInput, AcceptsAndRefusesLinks) {
    using enum InputErrorKind;
    const LinkCase cases[] = {
        // Trimming and the added scheme.
        {"  example.com/watch?v=1 \n", false, "https://example.com/watch?v=1"},
        {"\xC2\xA0\xE3\x80\x80"
         "example.com/a\xE2\x80\x83\xE2\x80\xA8",
         false, "https://example.com/a"},
        {"example.com:8080/video", false, "https://example.com:8080/video"},
        {"http://example.com/v", false, "http://example.com/v"},
        {"HTTP://Example.COM/v", false, "http://example.com/v"},
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", false,
         "https://xn--e1afmkfd.xn--p1ai/"},
        // "://" anywhere means no prefix is added, so a bare domain is not a URL.
        {"example.com/watch?u=https://other.com/x", false, "", invalid},
        {"", false, "", empty},
        {" \t\r\n\xE3\x80\x80\xC2\x85", false, "", empty},
        {"not a link at all", false, "", invalid},
        {"http://", false, "", invalid},
        // Only http(s); the scheme test comes before the host test.
        {"ftp://example.com/file", false, "", unsupported_scheme, "ftp"},
        {"ftp://localhost/file", false, "", unsupported_scheme, "ftp"},
        {"FILE:///etc/passwd", false, "", unsupported_scheme, "file"},
        {"javascript://alert(1)", true, "", unsupported_scheme, "javascript"},
        // Single labels, trailing dots, dots only.
        {"intranet/page", false, "", invalid},
        {"intranet/page", true, "", invalid},
        {"https://intranet./", true, "", invalid},
        {"example.com./x", false, "https://example.com./x"},
        {"https://.../", false, "", invalid},
        {"https://./", true, "", invalid},
        // localhost and its subdomains.
        {"localhost:8080", false, "", local_address_blocked},
        {"localhost:8080", true, "https://localhost:8080/"},
        {"https://LocalHost../", false, "", local_address_blocked},
        {"api.localhost/x", false, "", local_address_blocked},
        {"api.localhost/x", true, "https://api.localhost/x"},
        {"notlocalhost.com", false, "https://notlocalhost.com/"},
        // IPv4 in any notation, IPv6, IPv4-mapped IPv6.
        {"127.1", false, "", local_address_blocked},
        {"http://2130706433/", false, "", local_address_blocked},
        {"http://0x7f000001/", false, "", local_address_blocked},
        {"http://0x7f000001/", true, "http://127.0.0.1/"},
        {"http://[::1]/", false, "", local_address_blocked},
        {"http://[fd00::1]/", false, "", local_address_blocked},
        {"http://[::ffff:192.168.1.1]/", false, "", local_address_blocked},
        {"http://[::ffff:8.8.8.8]/", false, "http://[::ffff:808:808]/"},
        {"100.128.0.1", false, "https://100.128.0.1/"},
        {"100.127.255.255", false, "", local_address_blocked},
        {"172.32.0.1", false, "https://172.32.0.1/"},
        {"172.31.255.255", false, "", local_address_blocked},
        {"0.0.0.0", false, "", local_address_blocked},
        {"255.255.255.255", false, "", local_address_blocked},
        {"0.1.2.3", false, "", local_address_blocked},
        {"93.184.216.34/a", false, "https://93.184.216.34/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: \"" + c.input +
                     "\" allow_local: " + (c.allow_local ? "true" : "false"));
        auto result = parse_input(c.input, c.allow_local);
        // The fatal checks in both branches matter: reading href() or error() from a result of the
        // other kind is not permitted.
        if (!c.href.empty()) {
            ASSERT_TRUE(result.has_value()) << "refused: " << result.error().name();
            EXPECT_EQ(result->href(), c.href);
        } else {
            ASSERT_FALSE(result.has_value()) << "accepted: " << result->href();
            // Compares kind and detail together. The extra parentheses keep the macro from taking
            // the comma inside the braces as a separator between its arguments.
            EXPECT_EQ(result.error(), (InputError{c.error, c.detail}));
        }
    }
}

TEST(InputError, NamesAndTexts) {
    using enum InputErrorKind;
    // name() gives the fixed identifier in camel case and text() the Russian sentence for the
    // user. The detail goes into the text of an unsupported scheme, not into any name.
    EXPECT_EQ(InputError{empty}.name(), "empty");
    EXPECT_EQ(InputError{invalid}.name(), "invalid");
    EXPECT_EQ((InputError{unsupported_scheme, "ftp"}).name(), "unsupportedScheme");
    EXPECT_EQ(InputError{local_address_blocked}.name(), "localAddressBlocked");
    EXPECT_EQ(InputError{empty}.text(), "Вставьте ссылку на видео");
    EXPECT_EQ(InputError{invalid}.text(), "Это не похоже на ссылку");
    EXPECT_EQ((InputError{unsupported_scheme, "ftp"}).text(),
              "Схема «ftp» не поддерживается - нужна ссылка http(s)");
    EXPECT_EQ(InputError{local_address_blocked}.text(),
              "Локальные и внутренние адреса не поддерживаются");
}

TEST(IsLocalIp, Ranges) {
    const std::pair<const char*, bool> cases[] = {
        // IPv4 ranges at their edges.
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"127.255.255.255", true},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"192.167.255.255", false},
        {"192.168.0.1", true},
        {"192.169.0.0", false},
        {"169.254.1.1", true},
        {"169.255.0.0", false},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"0.0.0.0", true},
        {"0.0.0.1", true},
        {"0.255.255.255", true},
        {"1.0.0.0", false},
        {"191.255.255.255", false},
        {"192.0.0.0", true},
        {"192.0.0.255", true},
        {"192.0.1.0", false},
        {"198.17.255.255", false},
        {"198.18.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"255.255.255.255", true},
        {"255.255.255.254", false},
        {"224.0.0.1", false},
        {"8.8.8.8", false},
        // IPv6.
        {"::", true},
        {"::1", true},
        {"::2", true},  // IPv4-compatible 0.0.0.2
        {"fc00::", true},
        {"fdff:ffff::1", true},
        {"fbff::1", false},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", true},
        {"feff::1", true},
        {"ff00::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"64:ff9b::7f00:1", true},
        {"64:ff9b::808:808", false},
        {"64:ff9b:1::7f00:1", false},
        {"::127.0.0.1", true},
        {"::8.8.8.8", false},
        {"::ffff:0:127.0.0.1", true},
        {"::ffff:0:8.8.8.8", false},
        {"2002:7f00:1::", true},
        {"2002:c0a8:101::1", true},
        {"2002:808:808::1", false},
        {"::ffff:127.0.0.1", true},
        {"::ffff:0.0.0.0", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:10.1.2.3", true},
        {"1::ffff:10.1.2.3", false},
    };
    for (const auto& [text, local] : cases) {
        SCOPED_TRACE(text);
        rurov::url::IpAddress address;
        // IPv4 is tried first and IPv6 only when that fails. A row that is neither stops the test
        // at the assertion below.
        if (auto v4 = rurov::url::parse_ipv4(text)) {
            address = *v4;
        } else {
            auto v6 = rurov::url::parse_ipv6(text);
            ASSERT_TRUE(v6.has_value());
            address = *v6;
        }
        EXPECT_EQ(is_local_ip(address), local);
        // The raw-bytes form, as a name lookup hands addresses over, agrees.
        auto bytes = std::visit(
            [](const auto& a) {
                // The two address kinds have byte arrays of different length, and std::visit needs
                // one return type for both, hence the copy into a vector. The local b ensures that
                // begin and end belong to the same array.
                auto b = a.bytes();
                return std::vector<std::uint8_t>(b.begin(), b.end());
            },
            address);
        EXPECT_EQ(is_local_ip(std::span<const std::uint8_t>(bytes)), local);
    }
}

TEST(IsLocalIp, BytesOfUnknownLengthAreRefused) {
    const std::uint8_t five[] = {8, 8, 8, 8, 8};
    EXPECT_TRUE(is_local_ip(std::span<const std::uint8_t>(five)));
    EXPECT_TRUE(is_local_ip(std::span<const std::uint8_t>()));
}

TEST(IsLocalHost, ByHostKind) {
    // Dereferences the parse result unchecked, so each text used here has to be a valid URL.
    auto local = [](const char* text) {
        return rurov::core::is_local_host(*rurov::url::Url::parse(text));
    };
    EXPECT_TRUE(local("http://LOCALHOST/"));
    EXPECT_TRUE(local("http://a.b.localhost.../"));
    // "localhost" has to be the last label as a whole: being followed by another label, or being
    // the end of a longer label, does not count.
    EXPECT_FALSE(local("http://localhost.com/"));
    EXPECT_FALSE(local("http://xlocalhost/"));
    EXPECT_TRUE(local("http://[fe80::1]/"));
    EXPECT_FALSE(local("mailto:x@localhost"));  // no host at all
    EXPECT_FALSE(local("foo://localhost/"));    // opaque host: not judged
}

TEST(IsLocalhostName, ExactNineBytesIgnoringCase) {
    EXPECT_TRUE(rurov::core::is_localhost_name("localhost"));
    EXPECT_TRUE(rurov::core::is_localhost_name("LocalHost"));
    // A trailing dot is not removed here, although is_local_host above accepts several of them. A
    // caller with a raw host name has to strip the dots first.
    EXPECT_FALSE(rurov::core::is_localhost_name("localhost."));
    EXPECT_FALSE(rurov::core::is_localhost_name("localhos"));
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
    using rurov::text::trim_white_space;
    // The bytes are U+200A in front and U+202F and U+205F behind, mixed with plain spaces, so
    // trimming has to go on across characters of different length.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8A x \xE2\x80\xAF\xE2\x81\x9F"), "x");
    // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
    // Malformed UTF-8 at the ends stays.
    EXPECT_EQ(trim_white_space("\x80 x \xC2"), "\x80 x \xC2");
    // Input made up of white space alone becomes empty, which parse_input reports as empty and not
    // as invalid.
    EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(AllowLocal, OnlyExactlyOne) {
    const char* name = "RUROV_ALLOW_LOCAL";
    const char* saved = std::getenv(name);
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    std::string saved_value = saved ? saved : "";
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"", false}};
    for (const auto& [value, expected] : cases) {
        // The last argument makes setenv replace an existing value. With 0 each row after the
        // first would still see "1".
        setenv(name, value, 1);
        EXPECT_EQ(rurov::core::allow_local_from_env(), expected) << value;
    }
    // An unset variable is a separate case from the empty value in the table, and both mean no.
    unsetenv(name);
    EXPECT_FALSE(rurov::core::allow_local_from_env());
    // The old pointer is only tested for null here; the value comes from the copy. If the variable
    // was not set before, it stays unset.
    if (saved)
        setenv(name, saved_value.c_str(), 1);
}

}  // namespace
