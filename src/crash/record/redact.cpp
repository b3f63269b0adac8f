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

// The ranges of a text that hold secrets, as each kind of search finds them. The searches all
// look at the same text, so none can hide a secret from another by what it replaced ("Bearer
// secret = value", "authorization=Bearer value", a value that ends inside a URL's query).
class Found {
  public:
    enum Kind { Value, Query, Token };
    // A range that becomes "[redacted]"; a URL's query or fragment becomes "?[redacted]". A
    // token runs to white space, and so does whatever range it is joined with.
    void add(std::size_t from, std::size_t to, Kind kind = Value) {
        ranges_.push_back({from, to, kind});
    }
    // `text` with every range replaced; overlapping ranges are joined and replaced as the first
    // of them (a value's "[redacted]" before a query's that starts at the same place).
    std::string apply(std::string_view text) && {
        if (ranges_.empty()) return std::string(text);
        std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
            return a.from != b.from ? a.from < b.from : (a.kind == Query) < (b.kind == Query);
        });
        std::string out;
        std::size_t copied = 0;
        for (std::size_t i = 0; i < ranges_.size();) {
            Range joined = ranges_[i];
            bool token = joined.kind == Token;
            for (++i;;) {
                for (; i < ranges_.size() && ranges_[i].from <= joined.to; ++i) {
                    joined.to = std::max(joined.to, ranges_[i].to);
                    token = token || ranges_[i].kind == Token;
                }
                // A bearer token's word goes whole, whatever else ended inside it.
                std::size_t word = joined.to;
                while (token && word < text.size() && base::white_space_at(text, word) == 0) ++word;
                if (word == joined.to) break;
                joined.to = word;
            }
            out.append(text.substr(copied, joined.from - copied));
            out.append(joined.kind == Query ? kQueryRedacted : kRedacted);
            copied = joined.to;
        }
        out.append(text.substr(copied));
        return out;
    }

  private:
    struct Range {
        std::size_t from, to;
        Kind kind;
    };
    std::vector<Range> ranges_;
};

// What a URL loses: its user information, or its query and fragment.
struct UrlPart {
    std::size_t from, to;
};

// Every URL ("scheme://" up to white space or one of "'<>`): its user information and
// everything from its first "?" or "#". Both also go to `parts`, in order.
void find_url_secrets(std::string_view text, Found& found, std::vector<UrlPart>& parts) {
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
        if (at != std::string_view::npos && at > authority) {
            found.add(start + authority, start + at);
            parts.push_back({start + authority, start + at});
        }
        std::size_t query = url.find_first_of("?#", authority);
        if (query != std::string_view::npos) {
            found.add(start + query, end, Found::Query);
            parts.push_back({start + query, end});
        }
        pos = end;
        if (pos == text.size()) break;
    }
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

// ---- secrets by name ----

// Where a secret's name stands: after "?" or "&" (a query or a form body), as any other
// assignment, as a JSON member's name, or as a header's name before ":".
enum class Form { Query, Assignment, Member, Header };

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool same_name(std::string_view a, std::string_view b) {
    return base::equal_ignoring_ascii_case(a, b);
}

// The names under which the program sends and keeps its secrets (the cloud's tokens and codes, a
// server's token headers, the invoke key) and the usual spellings of others, in any case.
bool secret_name(std::string_view name, Form form) {
    // Words too common elsewhere to mean a secret outside a query or form body.
    for (std::string_view word : {"st", "code", "key"}) {
        if (same_name(name, word)) return form == Form::Query;
    }
    // Plain words: "token: " is also how the program's own errors go on.
    for (std::string_view word : {"token", "password", "passwd", "secret"}) {
        if (same_name(name, word)) return form != Form::Header;
    }
    for (std::string_view known :
         {"access_token", "refresh_token", "id_token", "device_code", "user_code", "api_key",
          "apikey", "client_secret", "authorization", "proxy-authorization", "cookie",
          "set-cookie"}) {
        if (same_name(name, known)) return true;
    }
    // refresh_token, X-Emby-Token, X-Api-Key, auth.secret, db_password and their kin.
    for (std::string_view last : {"token", "key", "secret", "password"}) {
        if (name.size() <= last.size()) continue;
        std::size_t at = name.size() - last.size();
        char separator = name[at - 1];
        if ((separator == '_' || separator == '-' || separator == '.') &&
            same_name(name.substr(at), last)) {
            return true;
        }
    }
    return false;
}

// Headers whose value is an authentication scheme and its credentials: the scheme stays.
bool scheme_header(std::string_view name) {
    return same_name(name, "authorization") || same_name(name, "proxy-authorization");
}

// The authentication schemes an Authorization names before its credentials. Only known ones
// stay: a bare token followed by more text is no scheme.
bool known_scheme(std::string_view word) {
    for (std::string_view scheme :
         {"Bearer", "Basic", "Digest", "Token", "Negotiate", "NTLM", "MediaBrowser", "Emby"}) {
        if (same_name(word, scheme)) return true;
    }
    return false;
}

// The size of the white-space character that ends right before `at`; 0 when there is none.
std::size_t white_space_before(std::string_view text, std::size_t at) {
    for (std::size_t k = 1; k <= 3 && k <= at; ++k) {
        if (base::white_space_at(text, at - k) == k) return k;
    }
    return 0;
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
    while (std::size_t k = base::white_space_at(text, at)) at += k;
    return at;
}

std::size_t skip_white_space_back(std::string_view text, std::size_t at) {
    while (std::size_t k = white_space_before(text, at)) at -= k;
    return at;
}

// Where the run of name characters that ends at `end` begins.
std::size_t name_start(std::string_view text, std::size_t end) {
    while (end > 0 && name_char(text[end - 1])) --end;
    return end;
}

// A name begins at `at`: the start, white space, a query's or form's separator, or an opening
// bracket or quote stands before it.
bool begins_name(std::string_view text, std::size_t at) {
    if (at == 0 || white_space_before(text, at) != 0) return true;
    return std::string_view("?&;,([{\"'<").find(text[at - 1]) != std::string_view::npos;
}

bool ends_value(std::string_view text, std::size_t i) {
    char c = text[i];
    return c == '"' || c == '#' || c == '&' || c == '\'' || base::white_space_at(text, i) != 0;
}

// The first place at or after a position where `stop` holds, asked for positions that only
// grow: one answer holds for every position up to it, so all the searches of a line together
// cost one pass over it.
template <class Stop>
class NextStop {
  public:
    explicit NextStop(Stop stop) : stop_(stop) {}
    std::size_t at_or_after(std::string_view text, std::size_t at) {
        if (known_ && at >= from_ && at <= end_) return end_;
        std::size_t end = at;
        while (end < text.size() && !stop_(text, end)) ++end;
        known_ = true;
        from_ = at;
        end_ = end;
        return end;
    }

  private:
    Stop stop_;
    bool known_ = false;
    std::size_t from_ = 0, end_ = 0;
};

// Where a value that reaches what a URL loses ends: a value is measured as if the URLs had lost
// it already ("[redacted]", "?[redacted]"), so it goes on after it to the next end of a value,
// and through every further such part it reaches.
class PastUrls {
  public:
    explicit PastUrls(const std::vector<UrlPart>& parts)
        : parts_(parts), ends_(parts.size(), std::string_view::npos) {}
    // The end of a value from `value` to `end` (as measured on the text itself).
    std::size_t end(std::string_view text, std::size_t value, std::size_t end) {
        while (next_ < parts_.size() && parts_[next_].from < value) ++next_;
        if (next_ == parts_.size() || parts_[next_].from > end) return end;
        return std::max(end, through(text, next_));
    }

  private:
    // Each part's answer is found once, so all of a line's cost one pass.
    std::size_t through(std::string_view text, std::size_t q) {
        std::vector<std::size_t> chain;
        std::size_t end = 0;
        for (std::size_t i = q;; ++i) {
            if (ends_[i] != std::string_view::npos) {
                end = ends_[i];
                break;
            }
            chain.push_back(i);
            end = after_.at_or_after(text, parts_[i].to);
            if (i + 1 == parts_.size() || parts_[i + 1].from > end) break;
        }
        for (auto i : chain) ends_[i] = end;
        return end;
    }

    const std::vector<UrlPart>& parts_;
    std::vector<std::size_t> ends_;
    std::size_t next_ = 0;
    NextStop<bool (*)(std::string_view, std::size_t)> after_{ends_value};
};

// name=value: after "?" or "&" the value runs to white space, a quote, "#" or "&"; elsewhere it
// may also be quoted ("name = value" and name="value" as well). A value may hold another
// assignment whose own value reaches further (token=a(password="b c"), so every "=" is looked
// at.
void find_assigned_secrets(std::string_view text, const std::vector<UrlPart>& url_parts,
                           Found& found) {
    NextStop plain(ends_value);
    PastUrls past(url_parts);
    NextStop double_quote([](std::string_view t, std::size_t i) { return t[i] == '"'; });
    NextStop single_quote([](std::string_view t, std::size_t i) { return t[i] == '\''; });
    for (std::size_t eq = text.find('='); eq != std::string_view::npos;
         eq = text.find('=', eq + 1)) {
        std::size_t name_end = skip_white_space_back(text, eq);
        std::size_t start = name_start(text, name_end);
        if (start == name_end || !begins_name(text, start)) continue;
        bool query = start > 0 && (text[start - 1] == '?' || text[start - 1] == '&');
        if (!secret_name(text.substr(start, name_end - start),
                         query ? Form::Query : Form::Assignment)) {
            continue;
        }
        std::size_t value = name_end < eq ? skip_white_space(text, eq + 1) : eq + 1;
        std::size_t end = value;
        if (!query && value < text.size() && (text[value] == '"' || text[value] == '\'')) {
            bool double_quoted = text[value++] == '"';
            end = double_quoted ? double_quote.at_or_after(text, value)
                                : single_quote.at_or_after(text, value);
        } else {
            end = past.end(text, value, plain.at_or_after(text, value));
        }
        if (end > value) found.add(value, end);
    }
}

// Where the JSON string whose content starts at `at` ends (its closing quote), or the end.
std::size_t string_end(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    return std::min(at, text.size());
}

bool ends_scalar(char c) {
    return std::string_view(",}]\"\\{[").find(c) != std::string_view::npos;
}

// "name": value in JSON, also inside a JSON string (\"name\":\"value\"); a string's content, or
// a number, becomes "[redacted]".
void find_member_secrets(std::string_view text, Found& found) {
    // Every ":" is looked at: a member may stand inside another's value and reach further.
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
         colon = text.find(':', colon + 1)) {
        std::size_t close = skip_white_space_back(text, colon);
        if (close == 0 || text[close - 1] != '"') continue;
        bool escaped = close >= 2 && text[close - 2] == '\\';
        std::size_t name_end = close - (escaped ? 2 : 1);
        std::size_t start = name_start(text, name_end);
        std::size_t opening = escaped ? 2 : 1;
        if (start == name_end || start < opening) continue;
        if (text.substr(start - opening, opening) != (escaped ? "\\\"" : "\"")) continue;
        if (!secret_name(text.substr(start, name_end - start), Form::Member)) continue;
        std::string_view quote = escaped ? "\\\"" : "\"";
        std::size_t value = skip_white_space(text, colon + 1);
        std::size_t end = value;
        if (text.substr(value).starts_with(quote)) {
            value += quote.size();
            end = escaped ? text.find(quote, value) : string_end(text, value);
            if (end == std::string_view::npos) end = text.size();
        } else {
            while (end < text.size() && !ends_scalar(text[end]) &&
                   base::white_space_at(text, end) == 0) {
                ++end;
            }
            auto scalar = text.substr(value, end - value);
            if (scalar == "null" || scalar == "true" || scalar == "false") continue;
        }
        if (end > value) found.add(value, end);
    }
}

// "Name: value" of a header: the value runs to the end of the line, or to the quote matching the
// one before the name; an Authorization keeps a known scheme ("Authorization: Basic
// [redacted]").
void find_header_secrets(std::string_view text, Found& found) {
    NextStop double_quote([](std::string_view t, std::size_t i) { return t[i] == '"'; });
    NextStop single_quote([](std::string_view t, std::size_t i) { return t[i] == '\''; });
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
         colon = text.find(':', colon + 1)) {
        std::size_t name_end = skip_white_space_back(text, colon);
        std::size_t start = name_start(text, name_end);
        if (start == name_end || !begins_name(text, start)) continue;
        auto name = text.substr(start, name_end - start);
        if (!secret_name(name, Form::Header)) continue;
        std::size_t value = skip_white_space(text, colon + 1);
        char quote = start > 0 ? text[start - 1] : '\0';
        std::size_t end = text.size();
        if (quote == '"' || quote == '\'') {
            end = quote == '"' ? double_quote.at_or_after(text, value)
                               : single_quote.at_or_after(text, value);
        }
        if (scheme_header(name)) {
            std::size_t word = value;
            while (word < end && ((text[word] >= 'a' && text[word] <= 'z') ||
                                  (text[word] >= 'A' && text[word] <= 'Z'))) {
                ++word;
            }
            std::size_t credentials = skip_white_space(text, word);
            if (known_scheme(text.substr(value, word - value)) && credentials > word &&
                credentials < end) {
                value = credentials;
            }
        }
        if (end > value) found.add(value, end);
    }
}

// The token after "Bearer" and any run of white space. A second "Bearer" in that place is the
// marker again, not the token.
void find_bearer_tokens(std::string_view text, Found& found) {
    constexpr std::string_view kBearer = "bearer";
    std::size_t at = find_any_case(text, kBearer, 0);
    while (at != std::string_view::npos) {
        std::size_t token = skip_white_space(text, at + kBearer.size());
        std::size_t end = token;
        if (token > at + kBearer.size()) {
            while (end < text.size() && base::white_space_at(text, end) == 0) ++end;
        }
        bool marker = end - token == kBearer.size() &&
                      find_any_case(text.substr(token, end - token), kBearer, 0) == 0;
        if (end > token && !marker) found.add(token, end, Found::Token);
        // A token may hold the marker again ("x:Bearer  token"): ranges may overlap.
        at = find_any_case(text, kBearer, at + kBearer.size());
    }
}

// Every secret found in a URL, by its "Bearer" marker or by its name.
std::string without_secrets(std::string_view text) {
    Found found;
    std::vector<UrlPart> url_parts;
    find_url_secrets(text, found, url_parts);
    find_bearer_tokens(text, found);
    find_assigned_secrets(text, url_parts, found);
    find_member_secrets(text, found);
    find_header_secrets(text, found);
    return std::move(found).apply(text);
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
    std::string text = base::is_valid_utf8(input) ? std::string(input) : base::to_utf8_lossy(input);
    // Once where line breaks and other controls still part a secret from what went before it
    // ("failed\npassword=..."), and again when their removal has joined the rest.
    std::string redacted = without_secrets(text);
    text = without_controls(redacted);
    if (text.size() != redacted.size()) text = without_secrets(text);
    text = without_homes(std::move(text), homes_);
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
