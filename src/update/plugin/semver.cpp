/*
 * Splits a version text into its SemVer parts and orders two such versions. parse_version cuts
 * from the right, first the build metadata and then the pre-release, and what is left must be
 * exactly three numbers. Numbers stay strings of digits throughout, so none can overflow. The
 * comparison relies on the parser having refused leading zeros, a rule that a Version filled in by
 * other means has to keep too.
 */
#include "update/plugin/semver.h"

#include <algorithm>

namespace update::plugin {
namespace {

// The empty text needs its own test, since all_of is true of an empty range.
bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric identifier: digits, no leading zero unless it is "0".
bool is_number(std::string_view s) {
    return is_digits(s) && (s.size() == 1 || s.front() != '0');
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
base::Result<std::vector<std::string>> identifiers(std::string_view text, bool numbers_checked,
                                                   std::string_view what) {
    std::vector<std::string> out;
    // A dot at the end leaves an empty text for the next round, which is then refused: "rc."
    // yields "rc" and then an empty identifier.
    for (;;) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
            return base::err("its " + std::string(what) + " has an empty or invalid identifier");
        // Only identifiers made wholly of digits are held to this: in a pre-release "01" fails but
        // "0a1" passes as a word. Build metadata is read with the check off and may hold "001".
        if (numbers_checked && is_digits(part) && !is_number(part))
            return base::err("its " + std::string(what) + " has a number with a leading zero");
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

// Without leading zeros the longer number is the larger, and at equal length text order is numeric
// order: "10" beats "9" by length, "21" beats "19" by its first digit.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    bool a_number = is_digits(a), b_number = is_digits(b);
    if (a_number && b_number) return compare_numbers(a, b);
    if (a_number != b_number)
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

base::Result<Version> parse_version(std::string_view text) {
    Version version;
    std::string_view rest = text;
    // The "+" has to be cut off before "-" is looked for, because build metadata may hold hyphens:
    // "1.0.0+a-b" has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(rest.substr(plus + 1), false, "build metadata");
        if (!build) return std::move(build).take_error();
        version.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-a-b" has
    // the single identifier "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(rest.substr(dash + 1), true, "pre-release");
        if (!pre) return std::move(pre).take_error();
        version.prerelease = std::move(pre).value();
        rest = rest.substr(0, dash);
    }
    std::string* numbers[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return base::err("it is not MAJOR.MINOR.PATCH");
        std::string_view part = rest.substr(0, dot);
        if (!is_number(part)) return base::err("it is not MAJOR.MINOR.PATCH");
        *numbers[i] = std::string(part);
        if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
    }
    return version;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
    for (auto part : {&Version::major, &Version::minor, &Version::patch}) {
        if (auto c = compare_numbers(a.*part, b.*part); c != 0) return c;
    }
    // This must come before the loop: by the length rule at the end, a release with its empty list
    // would rank below its own pre-releases instead of above them.
    if (a.prerelease.empty() || b.prerelease.empty())
        return b.prerelease.size() == a.prerelease.size() ? std::strong_ordering::equal
               : a.prerelease.empty()                     ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
    std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
    }
    // Reached when the shared identifiers are all equal: "rc" against "rc.1" compares 1 with 2 and
    // is less.
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace update::plugin
