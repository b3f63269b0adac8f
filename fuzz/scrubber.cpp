// The redaction of a dead run's free text: whatever the line, what comes out is valid UTF-8 without
// control characters, at most 400 characters and "…", holds no home directory, and leaves no value
// after a token parameter or "Bearer " (in any case) other than "[redacted]". (Secrets planted in
// their other forms: scrubber_planted.cpp.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "crash/record/redact.h"

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_any_case(std::string_view text, std::size_t at, std::string_view needle) {
    if (at + needle.size() > text.size()) return false;
    for (std::size_t k = 0; k < needle.size(); ++k) {
        if (lower(text[at + k]) != lower(needle[k])) return false;
    }
    return true;
}

// The text after `at` up to a character `ends` accepts, or the end.
template <class Ends>
std::string_view run_from(std::string_view text, std::size_t at, Ends ends) {
    std::size_t end = at;
    while (end < text.size() && !ends(text, end)) ++end;
    return text.substr(at, end - at);
}

// A value that survived: anything but nothing, "[redacted]", or the start of it where the line
// was cut.
void check_value(std::string_view value, bool reaches_cut, std::string_view what,
                 const std::string& out) {
    if (value.empty() || value == kRedacted) return;
    if (reaches_cut && kRedacted.starts_with(value)) return;
    fuzz::fail(what, base::quoted(out, 2000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const crash::record::Scrubber scrubber({"/home/fuzz", "/root/"});
    std::string out = scrubber.line(input);

    if (!base::is_valid_utf8(out)) fuzz::fail("not UTF-8", base::quoted(out, 2000));
    std::size_t chars = 0;
    for (char c : out) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    std::string_view kept = out;
    bool cut = chars > crash::record::LINE_CAP;
    if (cut) {
        if (chars != crash::record::LINE_CAP + 1 || !kept.ends_with(kEllipsis))
            fuzz::fail("longer than the cap", base::quoted(out, 2000));
        kept.remove_suffix(kEllipsis.size());
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto c = static_cast<unsigned char>(kept[i]);
        bool c1 =
            c == 0xC2 && i + 1 < kept.size() && static_cast<unsigned char>(kept[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || c1) fuzz::fail("a control character", base::quoted(out, 2000));
    }
    for (auto home : scrubber.homes()) {
        if (kept.find(home) != std::string_view::npos)
            fuzz::fail("a home", base::quoted(out, 2000));
    }

    auto ends_value = [](std::string_view text, std::size_t i) {
        char c = text[i];
        return c == '"' || c == '#' || c == '&' || c == '\'' || base::white_space_at(text, i) != 0;
    };
    auto ends_token = [](std::string_view text, std::size_t i) {
        return base::white_space_at(text, i) != 0;
    };
    for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::string_view name :
             {"st=", "token=", "access_token=", "api_key=", "X-Plex-Token="}) {
            if ((kept[i] == '?' || kept[i] == '&') && starts_any_case(kept, i + 1, name)) {
                std::size_t at = i + 1 + name.size();
                auto value = run_from(kept, at, ends_value);
                check_value(value, cut && at + value.size() == kept.size(), "a parameter value",
                            out);
            }
        }
        if (starts_any_case(kept, i, "bearer ")) {
            std::size_t at = i + 7;
            auto token = run_from(kept, at, ends_token);
            // "Bearer Bearer x": the second is the marker again (or what the cut left of it),
            // and its token is checked next.
            bool reaches_cut = cut && at + token.size() == kept.size();
            bool marker = (token.size() == 6 || (reaches_cut && token.size() < 6)) &&
                          starts_any_case("bearer", 0, token);
            if (!marker) check_value(token, reaches_cut, "a bearer token", out);
        }
    }
    return 0;
}
