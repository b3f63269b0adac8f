/*
 * Validates, repairs, trims and escapes UTF-8 text byte by byte, without using the locale.
 * sequence_length is the strict check the others build on: a nonzero length means `decode` may
 * read the sequence, and zero marks bytes that are not valid UTF-8. Validation and trimming stop
 * at such bytes, while the lossy conversion and the escaping use invalid_run to decide how many of
 * them one replacement character covers. Two comparisons work on plain bytes.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace base {
namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when it is not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point for each length, indexed by `len`, which rejects overlong forms: C0 AF
    // decodes to 0x2F, below 0x80. The last range rejects surrogates, such as ED A0 80 for 0xD800.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Decodes the (valid) sequence at `i`.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives its low bits and each further byte six more: E2 80 A8 goes 0x2, 0x80,
    // 0x2028. Nothing is checked here, so `len` must be a nonzero result of sequence_length.
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Gives the byte length of the white space character at `at`, so a caller can step over it: 2 for
// C2 A0, and 0 for other text, invalid bytes or the end.
std::size_t white_space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    // Most text is ASCII, and only these lead bytes begin a White_Space character beyond it.
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return (lead >= 0x09 && lead <= 0x0D) || lead == 0x20 ? 1 : 0;
    if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
    std::size_t len = sequence_length(text, at);
    return len != 0 && is_white_space(decode(text, at, len)) ? len : 0;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Eight ASCII bytes at a time: logs of many megabytes are mostly ASCII.
        std::uint64_t word = 0;
        if (i + sizeof word <= text.size()) {
            // memcpy, because the offset need not be aligned for a 64-bit read.
            std::memcpy(&word, text.data() + i, sizeof word);
            // The mask picks the top bit of each byte, so the test works in either byte order. A
            // word with a non-ASCII byte advances by one sequence below, then the fast path is
            // tried again.
            if ((word & 0x8080808080808080u) == 0) {
                i += sizeof word;
                continue;
            }
        }
        std::size_t len = sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = sequence_length(text, begin);
        if (len == 0 || !is_white_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the likely lead byte. For "a" followed by E3 80
        // 80, `end` is 4, `start` reaches 1 and the length 3 fits exactly, so `end` becomes 1.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = sequence_length(text, start);
        // A length that differs from the bytes stepped over means stray or broken bytes, which
        // stay in the text; the test also keeps `decode` from seeing a length of 0.
        if (len != end - start || !is_white_space(decode(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Bytes of the longest prefix of a valid sequence starting at `i` (at least 1): an invalid
// sequence is replaced by one U+FFFD per maximal such prefix, as Unicode recommends.
static std::size_t invalid_run(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // These four bounds exclude overlong forms (E0, F0), surrogates (ED) and values above
        // 0x10FFFF (F4) at the second byte already.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t taken = 1;
    // E2 82 41 takes two bytes and leaves the "A" to be read on its own. E0 80 takes one, since 80
    // is below A0.
    for (std::size_t k = 0; k < need && i + taken < s.size(); ++k) {
        auto c = static_cast<unsigned char>(s[i + taken]);
        bool ok = k == 0 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
        if (!ok) break;
        ++taken;
    }
    return taken;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    // Only a first estimate: a single invalid byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = sequence_length(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_run(text, i);
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

namespace {

// Appends `text` escaped as `escaped` describes; `"` too when `quote`. True when it was cut.
bool append_escaped(std::string& out, std::string_view text, std::size_t limit, bool quote) {
    auto escape = [&out](std::uint32_t cp) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = sequence_length(text, i);
        std::size_t taken = len == 0 ? invalid_run(text, i) : len;
        // `limit` counts bytes of the input, not of the escaped output, and a sequence is never
        // split: with a limit of 4, "abc" and a three-byte character stop after "abc". Text of
        // exactly `limit` bytes is not cut.
        if (i + taken > limit) return true;
        if (len == 0) {
            out += "\xEF\xBF\xBD";
        } else if (len > 1) {
            std::uint32_t cp = decode(text, i, len);
            // C1 controls and the Unicode line and paragraph separators are escaped as well, so
            // the result stays on one line.
            if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
                escape(cp);
            else
                out.append(text.substr(i, len));
        } else {
            char c = text[i];
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                case '"':
                    out += quote ? "\\\"" : "\"";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                        escape(static_cast<unsigned char>(c));
                    else
                        out += c;
            }
        }
        i += taken;
    }
    return false;
}

}  // namespace

std::string escaped(std::string_view text, std::size_t limit) {
    std::string out;
    if (append_escaped(out, text, limit, false)) out += "\xE2\x80\xA6";
    return out;
}

std::string quoted(std::string_view text, std::size_t limit) {
    std::string out = "\"";
    bool cut = append_escaped(out, text, limit, true);
    // The closing quote precedes the ellipsis, so the mark of a cut cannot be taken for part of
    // the text.
    out += '"';
    if (cut) out += "\xE2\x80\xA6";
    return out;
}

bool same_key(std::string_view given, std::string_view key) {
    if (given.size() != key.size()) return false;
    // Differences are gathered over the whole length instead of returning at the first one, so the
    // running time does not tell where the keys differ; `volatile` keeps the loop from being
    // shortened. Only unequal lengths return early.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        diff = diff | static_cast<unsigned char>(given[i] ^ key[i]);
    }
    return diff == 0;
}

}  // namespace base
