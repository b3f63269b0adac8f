#include "crash/record/redact.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/text.h"
#include "crash/record/raw.h"

namespace crash::record {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kQueryRedacted = "?[redacted]";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::array<std::string_view, 5> kParameters = {
    "st=", "token=", "access_token=", "api_key=", "X-Plex-Token="};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first occurrence of the ASCII `needle` at or after `from`, in any ASCII case. Candidates
// come from memchr (both cases of a letter), so a long line costs little more than a scan.
std::size_t find_any_case(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
    char first = lower(needle[0]);
    char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    std::size_t next_lower = text.find(first, from);
    std::size_t next_upper = upper == first ? next_lower : text.find(upper, from);
    while (next_lower != std::string_view::npos || next_upper != std::string_view::npos) {
        std::size_t i = std::min(next_lower, next_upper);
        if (i + needle.size() > text.size()) return std::string_view::npos;
        std::size_t k = 1;
        while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
        if (k == needle.size()) return i;
        if (i == next_lower) next_lower = text.find(first, i + 1);
        if (i == next_upper) next_upper = upper == first ? next_lower : text.find(upper, i + 1);
    }
    return std::string_view::npos;
}

bool is_control(std::string_view text, std::size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    return c < 0x20 || c == 0x7F ||
           (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
}

// Tabs become spaces; every other C0 control, DEL and C1 control goes. `text` is UTF-8.
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_control(text, i)) continue;
        out.append(text.substr(copied, i - copied));
        if (text[i] == '\t') out += ' ';
        if (static_cast<unsigned char>(text[i]) == 0xC2) ++i;  // U+0080..U+009F
        copied = i + 1;
    }
    out.append(text.substr(copied));
    return out;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Where a URL that starts scanning at `from` ends: white space, a quote of either kind, "<",
// ">", "`", or the end.
std::size_t url_end(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return i;
        if (base::white_space_at(text, i) != 0) return i;
    }
    return text.size();
}

std::string without_url_secrets(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t marker = text.find("://", pos);
        if (marker == std::string_view::npos) break;
        std::size_t start = marker;
        while (start > pos && scheme_char(text[start - 1])) --start;
        std::size_t end = url_end(text, marker + 3);
        std::string_view url = text.substr(start, end - start);
        std::size_t authority = marker + 3 - start;
        std::size_t authority_end = url.find_first_of("/?#", authority);
        if (authority_end == std::string_view::npos) authority_end = url.size();
        std::size_t at = url.substr(0, authority_end).rfind('@');
        std::size_t query = url.find_first_of("?#", authority);
        bool has_user = at != std::string_view::npos && at > authority;
        if (has_user || query != std::string_view::npos) {
            out.append(text.substr(copied, start - copied));
            if (has_user) {
                out.append(url.substr(0, authority));
                out.append(kRedacted);
                url.remove_prefix(at);
                if (query != std::string_view::npos) query -= at;
            }
            if (query == std::string_view::npos) {
                out.append(url);
            } else {
                out.append(url.substr(0, query));
                out.append(kQueryRedacted);
            }
            copied = end;
        }
        pos = end;
        if (pos == text.size()) break;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string without_homes(std::string text, const std::vector<std::string>& homes) {
    for (const auto& home : homes) {
        std::size_t at = text.find(home);
        if (at == std::string::npos) continue;
        std::string out;
        std::size_t copied = 0;
        for (; at != std::string::npos; at = text.find(home, copied)) {
            out.append(text, copied, at - copied);
            out += '~';
            copied = at + home.size();
        }
        out.append(text, copied);
        text = std::move(out);
    }
    return text;
}

bool ends_value(std::string_view text, std::size_t i) {
    char c = text[i];
    return c == '"' || c == '#' || c == '&' || c == '\'' || base::white_space_at(text, i) != 0;
}

// The non-empty value after every `needle` (any case) becomes "[redacted]".
std::string without_values(std::string text, std::string_view needle) {
    std::size_t at = find_any_case(text, needle, 0);
    if (at == std::string::npos) return text;
    std::string out;
    std::size_t copied = 0;
    while (at != std::string::npos) {
        std::size_t value = at + needle.size();
        std::size_t end = value;
        while (end < text.size() && !ends_value(text, end)) ++end;
        if (end > value) {
            out.append(text, copied, value - copied);
            out.append(kRedacted);
            copied = end;
        }
        at = find_any_case(text, needle, end);
    }
    out.append(text, copied);
    return out;
}

// The first LINE_CAP characters and "…" when `text` (UTF-8) has more.
std::string capped(std::string text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == LINE_CAP) {
            text.resize(i);
            text.append(kEllipsis);
            break;
        }
    }
    return text;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> password_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return std::nullopt;
    }
    return base::to_utf8_lossy(found->pw_dir);
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && base::white_space_at(line, i) != 0)
            i += base::white_space_at(line, i);
        std::size_t start = i;
        while (i < line.size() && base::white_space_at(line, i) == 0) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

struct Mapping {
    std::string_view path;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t base;
};

}  // namespace

std::string_view file_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Scrubber Scrubber::from_env() {
    std::vector<std::string> homes;
    if (auto home = env_utf8("HOME")) homes.push_back(std::move(*home));
    if (auto profile = env_utf8("USERPROFILE")) homes.push_back(std::move(*profile));
    if (auto home = password_home()) homes.push_back(std::move(*home));
    return Scrubber(std::move(homes));
}

Scrubber::Scrubber(std::vector<std::string> homes) {
    for (auto& home : homes) {
        while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
        if (home.size() > 3) homes_.push_back(std::move(home));
    }
    std::stable_sort(homes_.begin(), homes_.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    homes_.erase(std::unique(homes_.begin(), homes_.end()), homes_.end());
}

std::string Scrubber::line(std::string_view input) const {
    std::string text = base::is_valid_utf8(input) ? without_controls(input)
                                                  : without_controls(base::to_utf8_lossy(input));
    text = without_url_secrets(text);
    text = without_homes(std::move(text), homes_);
    for (auto name : kParameters) {
        for (char prefix : {'?', '&'})
            text = without_values(std::move(text), std::string(1, prefix) + std::string(name));
    }
    text = redact_after(text, "Bearer ");
    return capped(std::move(text));
}

std::string Scrubber::module(std::string_view text) {
    auto plus = text.rfind('+');
    if (plus == std::string_view::npos) return std::string(file_name(text));
    return std::string(file_name(text.substr(0, plus))) + "+" + std::string(text.substr(plus + 1));
}

std::string redact_after(std::string_view text, std::string_view marker) {
    std::size_t at = find_any_case(text, marker, 0);
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    while (at != std::string_view::npos) {
        std::size_t token = at + marker.size();
        std::size_t end = token;
        while (end < text.size() && base::white_space_at(text, end) == 0) ++end;
        if (end > token) {
            out.append(text.substr(copied, token - copied));
            out.append(kRedacted);
            copied = end;
        }
        at = find_any_case(text, marker, end);
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<std::string> resolve_frames(const std::vector<std::uint64_t>& frames,
                                        std::string_view maps, std::string_view images) {
    struct Used {
        std::string_view path;
        std::string_view perms;
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t offset;
    };
    std::vector<Used> used;
    for (auto line : split_lines(maps)) {
        auto t = tokens(line);
        if (t.size() < 5) continue;
        auto offset = parse_hex(t[2]);
        auto dash = t[0].find('-');
        if (!offset || dash == std::string_view::npos) continue;
        auto start = parse_hex(t[0].substr(0, dash));
        auto end = parse_hex(t[0].substr(dash + 1));
        if (!start || !end) continue;
        used.push_back({t.size() > 5 ? t[5] : std::string_view(), t[1], *start, *end, *offset});
    }
    // A map holds thousands of lines: the first mapping of each file, found in one pass.
    std::unordered_map<std::string_view, std::uint64_t> bases;
    auto base_of = [&](std::string_view path) -> std::optional<std::uint64_t> {
        auto found = bases.find(path);
        if (found == bases.end()) return std::nullopt;
        return found->second;
    };
    for (const auto& u : used) {
        if (u.offset == 0 && !u.path.empty()) bases.emplace(u.path, u.start);
    }
    std::vector<Mapping> mappings;
    for (const auto& u : used) {
        if (u.perms.find('x') == std::string_view::npos) continue;
        std::uint64_t load = u.offset > u.start ? 0 : u.start - u.offset;
        if (auto known = base_of(u.path)) load = *known;
        mappings.push_back({u.path, u.start, u.end, load});
    }
    std::vector<std::pair<std::uint64_t, std::string_view>> loaded;
    for (auto line : split_lines(images)) {
        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        if (auto address = parse_hex(line.substr(0, space)))
            loaded.emplace_back(*address, line.substr(space + 1));
    }
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string> out;
    for (std::size_t i = 0; i < frames.size() && i < RESOLVED_FRAMES; ++i) {
        std::uint64_t a = frames[i];
        auto in = std::find_if(mappings.begin(), mappings.end(),
                               [a](const Mapping& m) { return m.start <= a && a < m.end; });
        if (in != mappings.end()) {
            std::string_view name = in->path.empty() ? "[anon]" : file_name(in->path);
            out.push_back(std::string(name) + "+0x" + hex(a - in->base));
            continue;
        }
        // The last image whose address is not above `a`.
        auto above = std::upper_bound(loaded.begin(), loaded.end(), a,
                                      [](std::uint64_t v, const auto& e) { return v < e.first; });
        if (above != loaded.begin()) {
            const auto& image = *std::prev(above);
            out.push_back(std::string(file_name(image.second)) + "+0x" + hex(a - image.first));
            continue;
        }
        out.push_back("0x" + hex(a));
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    text = base::trim_unicode(text);
    if (text.starts_with("0x")) text.remove_prefix(2);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace crash::record
