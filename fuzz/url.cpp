// The URL parser: the serialisation of what it accepts parses as the same URL again; what it
// refuses gets a one-line error.

#include "url/url.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

namespace {

// Compared component by component, since two values could share an href and still split it
// differently.
bool same(const url::Url& a, const url::Url& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
           a.host == b.host && a.port == b.port && a.path == b.path &&
           a.opaque_path == b.opaque_path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = url::parse(input);
    if (!parsed) {
        fuzz::check_error(parsed.error());
        return 0;
    }
    const std::string href = parsed->href();
    // The href is compared with its own reading, not with the input, so the parser is free to
    // normalise what it accepts.
    auto again = url::parse(href);
    if (!again) fuzz::fail("the href does not parse", base::quoted(href) + ": " + again.error());
    // The second href must also equal the first: serialising has to settle after one round.
    if (!same(*parsed, *again) || again->href() != href)
        fuzz::fail("the href parses as another URL",
                   base::quoted(href) + " -> " + base::quoted(again->href()));
    if (again->origin() != parsed->origin()) fuzz::fail("the origin changed", base::quoted(href));
    return 0;
}
