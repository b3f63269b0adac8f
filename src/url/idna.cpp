/*
 * Converts an international domain name to its ASCII form with ICU and turns ICU's two kinds of
 * failure into error texts. to_ascii uses one shared processor, tries a guessed buffer size and
 * repeats once with the exact size if that was too small. A failing status stops the conversion,
 * while faults in the name itself arrive as bits in the info structure.
 */
#include "url/idna.h"

#include <unicode/uidna.h>

#include <limits>

#include "base/panic.h"

namespace url::idna {
namespace {

// Errors that CheckHyphens=false and VerifyDnsLength=false leave out.
constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Opened once and never closed: ICU's UTS #46 object is immutable and safe to share between
// threads, and URLs are parsed until the process ends.
const UIDNA* processor() {
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        if (U_FAILURE(status)) base::fatal(std::string("ICU IDNA: ") + u_errorName(status));
        return opened;
    }();
    return idna;
}

// Several bits may be set at once; the first match in this order gives the text.
std::string reason(std::uint32_t errors) {
    if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL))
        return "invalid punycode label";
    if (errors & UIDNA_ERROR_BIDI) return "label breaks the bidi rule";
    if (errors & UIDNA_ERROR_CONTEXTJ) return "misplaced zero-width joiner";
    if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "label starts with a combining mark";
    return "disallowed character";
}

}  // namespace

base::Result<std::string> to_ascii(std::string_view domain) {
    // ICU takes 32-bit lengths. A quarter of the maximum is 536870911, so the first buffer of
    // twice that plus 16 bytes still fits in an int32_t.
    if (domain.size() > std::numeric_limits<std::int32_t>::max() / 4)
        return base::err("invalid international domain name: too long");
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0;; ++attempt) {
        // Reset for each attempt, because ICU functions return at once when the status passed in
        // is already a failure.
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        std::int32_t length = uidna_nameToASCII_UTF8(
            processor(), domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs, so the second attempt has the exact size. A
        // second overflow falls through to the U_FAILURE check instead of looping.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // ICU's punycode takes at most 1000 code points per label.
        if (status == U_INPUT_TOO_LONG_ERROR)
            return base::err("invalid international domain name: label too long");
        if (U_FAILURE(status))
            return base::err(std::string("invalid international domain name: ") +
                             u_errorName(status));
        if (auto errors = info.errors & ~kIgnored)
            return base::err("invalid international domain name: " + reason(errors));
        // Cuts the unused tail of the buffer.
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

}  // namespace url::idna
