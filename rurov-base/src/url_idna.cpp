// Domain to ASCII: UTS #46 processing with CheckHyphens=false, CheckBidi=true,
// CheckJoiners=true, UseSTD3ASCIIRules=false, Transitional_Processing=false,
// VerifyDnsLength=false.
//
// ICU's UTS #46 implementation does the mapping, normalisation, Punycode and
// validity checks. It always applies the hyphen, empty-label and DNS-length
// checks, so those error bits are ignored here, which is how the options
// above switch them off.

#include <unicode/uidna.h>

#include <memory>

#include "rurov/base/url.hpp"
#include "url_internal.hpp"

namespace rurov::url {

namespace {

struct UidnaCloser {
    void operator()(UIDNA* p) const { uidna_close(p); }
};

// One shared instance: a UTS #46 object is immutable once opened and may be
// used from any number of threads.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, UidnaCloser> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? p : nullptr);
    }();
    return instance.get();
}

constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ASCII text none of whose labels starts with "xn--": UTS #46 only lowercases it.
bool needs_only_lowercasing(std::string_view domain) {
    bool label_start = true;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        auto c = static_cast<unsigned char>(domain[i]);
        if (c >= 0x80)
            return false;
        if (label_start && i + 4 <= domain.size() && detail::ascii_lower(domain[i]) == 'x' &&
            detail::ascii_lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' &&
            domain[i + 3] == '-') {
            return false;
        }
        label_start = c == '.';
    }
    return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain_utf8) {
    std::string result;
    if (needs_only_lowercasing(domain_utf8)) {
        result.assign(domain_utf8);
        for (char& c : result)
            c = detail::ascii_lower(c);
    } else {
        const UIDNA* idna = uts46();
        if (!idna)
            return std::nullopt;
        std::string input = detail::replace_invalid_utf8(std::string(domain_utf8));
        if (input.size() > static_cast<std::size_t>(INT32_MAX / 4))
            return std::nullopt;
        result.resize(input.size() * 4 + 64);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t length = uidna_nameToASCII_UTF8(
                idna, input.data(), static_cast<int32_t>(input.size()), result.data(),
                static_cast<int32_t>(result.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0)
                return std::nullopt;
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    if (result.empty())
        return std::nullopt;
    return result;
}

}  // namespace rurov::url
