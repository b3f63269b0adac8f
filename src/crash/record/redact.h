#pragma once

// Redaction and frame resolution. Crash records leave the machine through the page, so every free
// text a record takes from a dead run passes `Scrubber::line` first: it loses control characters,
// URL queries, fragments and user information, the user's home directory, token parameters and
// bearer tokens, and is cut to 400 characters. Every step is a plain scan (no regular
// expressions), so the cost grows with the length of the text and nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crash::record {

// Characters (Unicode scalar values) a redacted line keeps before "…".
inline constexpr std::size_t LINE_CAP = 400;
// Frame addresses `resolve_frames` turns into texts.
inline constexpr std::size_t RESOLVED_FRAMES = 64;

class Scrubber {
  public:
    // From HOME, USERPROFILE (each when set and UTF-8) and the user's home directory in the
    // password database, in that order.
    static Scrubber from_env();
    // Homes without their trailing "/" and "\", only those longer than 3 bytes, longest first.
    explicit Scrubber(std::vector<std::string> homes);

    // In order: tabs become spaces and other control characters (C0, DEL, C1) go; every URL
    // ("scheme://" up to white space or one of "'<>`) loses its user information to
    // "[redacted]" and everything from its first "?" or "#" to "?[redacted]"; each home becomes
    // "~"; every secret's value becomes "[redacted]"; more than 400 characters are cut to 400
    // and "…". Text that is not UTF-8 is made so first.
    //
    // A secret is known by its name (tokens, codes, keys, passwords, credential and cookie
    // headers, in any case) or by "Bearer" and white space before it. Its forms: name=value
    // after "?", "&", white space, the start or an opening bracket or quote (st, code and key
    // only after "?" or "&"); "name = value" and name="value"; a JSON member "name": "value",
    // also escaped inside a JSON string; a header "Name: value" to the end of the line (or of
    // its quotes), where an Authorization keeps a known scheme word. URLs, bearer tokens and
    // names are all looked for in the same text and what they find is joined, and that both
    // before the control characters go and after, so neither a line break nor its removal
    // hides a secret.
    std::string line(std::string_view text) const;
    // "/usr/lib/libgtk-3.so.0+0x1a2b" gives "libgtk-3.so.0+0x1a2b", a bare path its file name.
    static std::string module(std::string_view text);

    const std::vector<std::string>& homes() const { return homes_; }

  private:
    std::vector<std::string> homes_;
};

// `text` with the token (up to white space) after every occurrence of `marker`, matched in any
// ASCII case, replaced by "[redacted]".
std::string redact_after(std::string_view text, std::string_view marker);

// One text per address, for at most the first 64: "{file}+0x{offset}" from the executable
// mappings of `maps` (a /proc/<pid>/maps copy; offsets counted from the file's first mapping),
// else from the nearest load address below it in `images` (lines "{hex address} {module}"), else
// "0x{address}".
std::vector<std::string> resolve_frames(const std::vector<std::uint64_t>& frames,
                                        std::string_view maps, std::string_view images);

// " 0x1F " gives 31: white space around it, one optional "0x", an optional "+", hexadecimal
// digits within 64 bits; anything else gives none.
std::optional<std::uint64_t> parse_hex(std::string_view text);

// "+42" gives 42: an optional "+", then decimal digits only, at most `max`; anything else gives
// none. The crash files' unsigned numbers (pids, window-state bits, /proc fields) are read so.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max = UINT64_MAX);

// The part of `path` after its last "/" or "\".
std::string_view file_name(std::string_view path);

}  // namespace crash::record
