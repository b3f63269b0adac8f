/*
 * Parses absolute URLs into a Url's fields with a character-by-character state machine in the
 * style of the URL Standard, and writes them back as text. parse strips the input, walks it once
 * with small steps back, and hands the host to parse_host, which picks the IPv6, IPv4, domain or
 * opaque form. Components are percent-encoded as they are stored, so href merely joins them.
 * origin also consults a process-wide list of schemes, guarded by a mutex, that
 * register_tuple_origin_scheme extends.
 */
#include "url/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

#include "base/immortal.h"
#include "base/text.h"
#include "url/idna.h"

namespace url {
namespace {

constexpr std::string_view kErrNoBase = "relative URL without a base";
constexpr std::string_view kErrEmptyHost = "empty host";
constexpr std::string_view kErrPort = "invalid port number";
constexpr std::string_view kErrIpv4 = "invalid IPv4 address";
constexpr std::string_view kErrIpv6 = "invalid IPv6 address";
constexpr std::string_view kErrDomainChar = "invalid domain character";
constexpr std::string_view kErrHostChar = "invalid host character";

// Lies outside the byte range 0 to 255, so the end of input cannot be confused with a character,
// not even with a NUL byte.
constexpr int kEof = -1;

base::Error fail(std::string_view text) {
    return base::err(std::string(text));
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Requires is_hex(c). Setting bit 0x20 folds the letter case: 'F' is 0x46, becomes 0x66 or 'f',
// and gives 15.
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// Folds ASCII letters alone and ignores the locale; bytes of non-ASCII characters pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
// The check for c >= 0 keeps kEof from being cast to the char 0xFF and searched for.
bool one_of(int c, std::string_view chars) {
    return c >= 0 && chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// Which printable ASCII characters are escaped in each component. None of the sets but Form
// includes '%', so escapes already present in a URL are kept and not encoded twice.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Form };

bool needs_encoding(unsigned char c, EncodeSet set) {
    // Every byte of a non-ASCII code point is encoded, so working byte-wise on UTF-8 is exact.
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return one_of(c, " \"<>`");
        case EncodeSet::Query:
            return one_of(c, " \"#<>");
        case EncodeSet::SpecialQuery:
            return one_of(c, " \"#<>'");
        case EncodeSet::Path:
            return one_of(c, " \"#<>?`{}");
        case EncodeSet::Userinfo:
            return one_of(c, " \"#<>?`{}/:;=@[\\]^|");
        case EncodeSet::Form:
            return !(is_alpha(c) || is_digit(c) || one_of(c, "*-._"));
    }
    return true;
}

// Escapes with uppercase digits, so a space in a path becomes "%20" and the byte 0xE9 becomes
// "%E9".
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
    if (!needs_encoding(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

// NUL is tested apart because a string_view made from a literal ends at the first NUL and could
// not list it.
bool forbidden_host(unsigned char c) {
    return c == 0 || one_of(c, "\t\n\r #/:<>?@[\\]^|");
}
// Applied after percent-decoding, so a '%' found here came from "%25" or from an incomplete
// escape, and the host is refused.
bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Gives at least one part, even for empty input, so callers may use back() at once. Empty parts
// are kept: "a..b" gives "a", "" and "b", and "a." ends in an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Values above 2^32 are clamped to 2^32: they are all equally out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    // The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" stays
    // decimal, and "0x" with nothing after it counts as 0. An 8 or 9 after a leading zero is no
    // octal digit and yields nullopt.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        unsigned digit;
        if (radix == 16 && is_hex(ch))
            digit = static_cast<unsigned>(hex_value(ch));
        else if (is_digit(ch) && static_cast<unsigned>(ch - '0') < radix)
            digit = static_cast<unsigned>(ch - '0');
        else
            return std::nullopt;
        // Clamping at each digit also bounds the product, at most 2^32 * 16 + 15, so a digit
        // string of any length cannot overflow 64 bits.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
    }
    return value;
}

// Decides whether a domain must be read as an IPv4 address; one trailing dot is ignored. The
// all-digits test comes first so that a last part such as "09", which is no valid octal number,
// still counts as numeric and is then refused by parse_ipv4 instead of passing as a name.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

base::Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kErrIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(kErrIpv4);
        numbers.push_back(*n);
    }
    // Each part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(kErrIpv4);
    }
    // The last part fills all bytes the earlier parts left over.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(kErrIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
           std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

// Reads the text between the brackets into eight 16-bit pieces, then writes them back in the
// shortest form with the brackets. `piece` counts the pieces filled so far, and `compress`
// remembers the index just after a "::".
base::Result<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
    };

    // A leading colon is valid just as part of "::". That pair counts as one zero piece, which is
    // why piece moves to 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(kErrIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail(kErrIpv6);
        if (at(p) == ':') {
            // A second "::" would leave the number of missing zeros ambiguous.
            if (compress) return fail(kErrIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return fail(kErrIpv6);
            // The digits just read as hexadecimal were the first decimal part, so they are read
            // again. Two pieces must still be free, hence the limit of 6.
            p -= length;
            if (piece > 6) return fail(kErrIpv6);
            int numbers_seen = 0;
            while (at(p) != kEof) {
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail(kErrIpv6);
                }
                if (!is_digit(at(p))) return fail(kErrIpv6);
                std::optional<unsigned> part;
                while (is_digit(at(p))) {
                    unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!part)
                        part = digit;
                    else if (*part == 0)
                        return fail(kErrIpv6);  // no leading zeros
                    else
                        part = *part * 10 + digit;
                    if (*part > 255) return fail(kErrIpv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail(kErrIpv6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end promises a piece that does not follow. A trailing "::"
            // does not fail here, because its second colon is still ahead.
            if (at(p) == kEof) return fail(kErrIpv6);
        } else if (at(p) != kEof) {
            return fail(kErrIpv6);
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, from the last one back, and leaves zeros in
        // the gap. For "::1", piece is 2 and compress is 1, so one swap takes the 1 from index 1
        // to index 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(kErrIpv6);
    }

    // Compress the first longest run of two or more zero pieces.
    std::optional<std::size_t> run_start;
    // Starting at 1 means that a lone zero piece is not compressed, and the strict comparison
    // below keeps the first of two equally long runs.
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        // Steps at least one piece forward when no zero was found, since i would otherwise stand
        // still.
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (run_start && i == *run_start) {
            // A piece before the run has already written its colon, so one more completes "::"; at
            // index 0 both are needed. The loop's own increment then steps past the run's last
            // piece.
            out += i == 0 ? "::" : ":";
            i += run_length - 1;
            continue;
        }
        std::string digits;
        // Drops leading zeros but writes one digit for a zero piece: 0x0db8 gives "db8" and 0
        // gives "0".
        for (unsigned v = address[i]; digits.empty() || v != 0; v >>= 4)
            digits.insert(digits.begin(), kHex[v & 0xf]);
        out += digits;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Only a domain with a non-ASCII character or a punycode label needs UTS #46; any other is
// just lower-cased. Every "xn--" label goes through it, so each one is checked.
bool needs_idna(std::string_view domain) {
    for (unsigned char c : domain) {
        if (c >= 0x80) return true;
    }
    for (auto label : split_dots(domain)) {
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-')
            return true;
    }
    return false;
}

// Turns the raw host text into its stored form. Brackets mean IPv6 for any scheme. A host of a
// non-special scheme stays opaque: it is checked and escaped but neither decoded nor lower-cased.
// A host of a special scheme is decoded, converted to ASCII, checked and possibly read as IPv4, in
// that order.
base::Result<std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return fail(kErrIpv6);
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        std::string out;
        for (unsigned char c : in) {
            if (forbidden_host(c)) return fail(kErrHostChar);
            percent_encode(out, c, EncodeSet::C0Control);
        }
        return out;
    }
    // Decoding comes before the character check, so an escaped delimiter such as "%2F" is refused
    // just like a plain '/'.
    std::string domain = percent_decode(in);
    if (needs_idna(domain)) {
        // Decoded bytes need not be valid UTF-8, so they are repaired before they reach ICU.
        auto ascii = idna::to_ascii(base::to_utf8_lossy(domain));
        if (!ascii) return std::move(ascii).take_error();
        if (ascii->empty()) return fail(kErrEmptyHost);
        domain = std::move(*ascii);
    } else {
        for (char& c : domain) c = lower(c);
    }
    for (unsigned char c : domain) {
        if (forbidden_domain(c)) return fail(kErrDomainChar);
    }
    // Comes after the mapping, because IDNA can turn other characters, such as full-width digits,
    // into ASCII digits.
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// Takes both "c:" and the older "c|"; the path state rewrites the second to the first when it
// stores the segment.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The path buffer keeps '%' as written, so the escaped spellings of a dot have to be recognised
// too.
bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

// The forms are two, four or six characters long, so other lengths are turned down before the copy
// is made.
bool is_double_dot(std::string_view s) {
    if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
    std::string folded;
    for (char c : s) folded += lower(c);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// What the parser expects at its current position. parse starts in SchemeStart, and reaching
// Fragment is final, since no transition leaves it.
enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

// Decodes in one pass: "%2541" gives "%41" and not "A". A '%' without two hex digits after it is
// copied unchanged, and the result may hold any bytes, NUL included.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Expects the scheme in lower case, as parse stores it. is_special and origin also use the answer
// to recognise the network schemes, so a scheme added here changes both of them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" is special but has no default port, so it is named separately.
bool Url::is_special() const {
    return default_port(scheme).has_value() || scheme == "file";
}

// parse drops a port equal to the scheme's default, so an empty port may still mean 443 for
// "https".
std::optional<std::uint16_t> Url::port_or_default() const {
    return port ? port : default_port(scheme);
}

std::string Url::href() const {
    std::string out = scheme + ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ':' + password;
            out += '@';
        }
        out += *host;
        if (port) out += ':' + std::to_string(*port);
    } else if (!opaque_path && path.starts_with("//")) {
        // Without the "/." the path would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query) out += '?' + *query;
    if (fragment) out += '#' + *fragment;
    return out;
}

namespace {

struct TupleSchemes {
    std::mutex mutex;
    std::vector<std::string> names;  // guarded by mutex
};

// Created on first use, which C++ makes thread-safe, so a scheme can be registered without regard
// to the order of static initialisation.
TupleSchemes& tuple_schemes() {
    static base::Immortal<TupleSchemes> schemes;
    return schemes.get();
}

bool has_tuple_origin(std::string_view scheme) {
    auto& t = tuple_schemes();
    std::lock_guard lock(t.mutex);
    return std::find(t.names.begin(), t.names.end(), scheme) != t.names.end();
}

}  // namespace

// Safe to repeat, since a scheme already listed is not added again. origin asks the list on each
// call, so URLs parsed earlier are affected too. The scheme is compared exactly and has to be
// given in lower case to match a parsed one.
void register_tuple_origin_scheme(std::string_view scheme) {
    auto& t = tuple_schemes();
    std::lock_guard lock(t.mutex);
    if (std::find(t.names.begin(), t.names.end(), scheme) == t.names.end())
        t.names.emplace_back(scheme);
}

// Schemes with a default port qualify without taking the lock; others need a non-empty host and a
// registration. Everything else, "file" included unless it is registered and has a host, gives the
// text "null". A default port does not appear, because parse has not stored it.
std::string Url::origin() const {
    bool tuple = default_port(scheme).has_value();
    if (!tuple && host && !host->empty()) tuple = has_tuple_origin(scheme);
    if (!tuple || !host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += ':' + std::to_string(*port);
    return out;
}

base::Result<Url> parse(std::string_view raw) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
    std::string in;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') in += c;
    }

    Url url;
    std::vector<std::string> segments;
    std::string buffer;
    bool special = false;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    State state = State::SchemeStart;
    const auto n = static_cast<std::ptrdiff_t>(in.size());

    auto shorten_path = [&] {
        if (url.scheme == "file" && segments.size() == 1 && segments[0].size() == 2 &&
            is_alpha(segments[0][0]) && segments[0][1] == ':')
            return;
        if (!segments.empty()) segments.pop_back();
    };

    // A step may move p back so that the next step sees the same character again.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : kEof;
        const bool ends_authority =
            c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
        switch (state) {
            case State::SchemeStart:
                // Empty input ends here as well, since kEof is no letter.
                if (!is_alpha(c)) return fail(kErrNoBase);
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    // A moved-from string has an unspecified value, so it is cleared before the
                    // next state uses it.
                    buffer.clear();
                    // From here on a backslash counts as a slash when the scheme is special.
                    special = url.is_special();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (p + 1 < n && in[static_cast<std::size_t>(p + 1)] == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // No slash follows the colon, as in "mailto:x", so the rest is one opaque
                        // string without segments.
                        url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return fail(kErrNoBase);
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && p + 1 < n && in[static_cast<std::size_t>(p + 1)] == '/')
                    ++p;
                else
                    --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // Only the last '@' ends the userinfo; earlier ones belong to it.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    // The first ':' separates name and password, and later ones are escaped as
                    // "%3A". For "u@v:w@h" the second '@' finds "%40v:w" in the buffer, so the
                    // username becomes "u%40v" and the password "w".
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, b,
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (ends_authority) {
                    // Credentials need a host after them, whatever the scheme.
                    if (at_sign_seen && buffer.empty()) return fail(kErrEmptyHost);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address and do not start a port.
                if ((c == ':' && !inside_brackets) || ends_authority) {
                    if (c == ':' ? buffer.empty() : special && buffer.empty())
                        return fail(kErrEmptyHost);
                    auto host = parse_host(buffer, special);
                    if (!host) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    if (c == ':') {
                        state = State::Port;
                    } else {
                        state = State::PathStart;
                        --p;
                    }
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (ends_authority) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after every digit, so a long number is refused before the
                            // 32-bit value can overflow.
                            if (port > 65535) return fail(kErrPort);
                        }
                        // For a scheme without a default the comparison is with an empty optional
                        // and is true for any port, so its port is kept.
                        if (default_port(url.scheme) != port)
                            url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(kErrPort);
                }
                break;

            case State::File:
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // The character that ends the host also matters to the next state, so it is
                    // seen again.
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // "file://c:/x" names a drive, not a host; the path state takes buffer.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::move(host).take_error();
                        url.host = *host == "localhost" ? "" : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // When the dots end the path, an empty segment keeps the trailing slash:
                    // "/a/b/.." removes "b", adds "" and gives "/a/". When a slash follows, the
                    // next segment provides it.
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) segments.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) segments.emplace_back();
                    } else {
                        if (url.scheme == "file" && segments.empty() &&
                            is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // Encoded while it is buffered, so the dot checks see the stored form; a '%'
                    // passes through, and "%2e%2e" is still recognised as "..".
                    percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Written straight to the path with the smallest set: spaces and quotes stay,
                    // and dots are not resolved.
                    percent_encode(url.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special schemes also escape the apostrophe. A further '?' is ordinary text
                    // here.
                    percent_encode(*url.query, static_cast<unsigned char>(c),
                                   special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof)
                    percent_encode(*url.fragment, static_cast<unsigned char>(c),
                                   EncodeSet::Fragment);
                break;
        }
        // Tested after the step, so the end of input is handled first. A state that stepped back
        // at the end has p at n - 1 and gets another turn with kEof.
        if (p >= n) break;
    }

    // Each segment brings its own leading slash, so the segments "a" and "" give "/a/". An opaque
    // path was already written during the walk.
    if (!url.opaque_path) {
        for (const auto& segment : segments) url.path += '/' + segment;
    }
    return url;
}

// Builds "k=v&k2=v2" in the order given and keeps duplicates and empty values. A space becomes
// '+', and a literal '+' becomes "%2B", so the two remain distinct. '&', '=' and '%' inside a name
// or value are escaped as well.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    auto encode = [&](std::string_view s) {
        for (unsigned char c : s) {
            if (c == ' ')
                out += '+';
            else
                percent_encode(out, c, EncodeSet::Form);
        }
    };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += '&';
        encode(pairs[i].first);
        out += '=';
        encode(pairs[i].second);
    }
    return out;
}

}  // namespace url
