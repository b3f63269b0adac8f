// A secret planted in one of its common forms, between any text before and after it: nothing of
// it survives the redaction. The input's first bytes choose the form, the name, the spacing, the
// name's case and the secret's characters; the rest, split at its first NUL, is the text before
// and after. The secret is made of "Q", "9" and "^" (with punctuation between), which no name
// holds in any case; those three are taken out of the surrounding text, so any of them in the
// result is a leak.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "check.h"
#include "crash/record/redact.h"

namespace {

// Everyday words, so form 0 draws them only behind "?" or "&" and the other forms leave them out.
constexpr std::array<std::string_view, 3> kQueryOnly = {"st", "code", "key"};
constexpr std::array<std::string_view, 4> kWords = {"token", "password", "passwd", "secret"};
constexpr std::array<std::string_view, 15> kNames = {"access_token", "refresh_token",
                                                     "id_token",     "device_code",
                                                     "user_code",    "api_key",
                                                     "apikey",       "client_secret",
                                                     "X-Plex-Token", "X-Emby-Token",
                                                     "X-Api-Key",    "Deskapp-Invoke-Key",
                                                     "auth.secret",  "X-MediaBrowser-Token",
                                                     "db_password"};
// Form 2 picks the value's layout by the endings "Authorization" and "Cookie"; a header added here
// with another ending gets the bare secret.
constexpr std::array<std::string_view, 4> kHeaders = {"Authorization", "Proxy-Authorization",
                                                      "Cookie", "Set-Cookie"};
// Runs of white space: ASCII, a carriage return, a no-break space, an em space, an ideographic
// space and mixtures.
constexpr std::array<std::string_view, 8> kSpaces = {
    " ", "  ", "\t", "\r", "\xC2\xA0", " \xC2\xA0 ", "\xE2\x80\x83", "\xE3\x80\x80"};
// The order matters: form 4 takes only the first four, "-._~", so "+/=" must stay behind them.
constexpr std::string_view kPunctuation = "-._~+/=";

// The input, read from the front; zeros once it is used up.
class Bytes {
  public:
    explicit Bytes(std::string_view data) : data_(data) {}
    unsigned next() {
        // Zeros instead of a failure let the shortest input build a whole line: empty input gives
        // form 0 and "?token=Q--Q".
        if (data_.empty()) return 0;
        auto byte = static_cast<unsigned char>(data_.front());
        data_.remove_prefix(1);
        return byte;
    }
    template <class List>
    auto pick(const List& list) {
        return list[next() % list.size()];
    }
    std::string_view rest() const { return data_; }

  private:
    std::string_view data_;
};

// Flips the case of letter i when bit i % 8 of `bits` is set, so names longer than eight
// characters repeat the pattern: bits 0x01 turn "access_token" into "Access_tOken".
std::string with_case(std::string_view name, unsigned bits) {
    std::string out(name);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (!((bits >> (i % 8)) & 1)) continue;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Shared by the filter on the surrounding text and the leak check; if they differed, harmless
// input could count as a leak.
bool secret_char(char c) {
    return c == 'Q' || c == '9' || c == '^';
}

std::string without_secret_chars(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!secret_char(c)) out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    // These five bytes are drawn in a fixed order ahead of the secret's own; another order or
    // number gives saved inputs a new meaning.
    unsigned form = in.next() % 5;
    unsigned choice = in.next();
    unsigned spacing = in.next();
    unsigned letters = in.next();
    unsigned shape = in.next();

    // A URL's user information and query stop at "/", "?", "#" and "@": the unreserved
    // punctuation only there.
    std::string_view punctuation = form == 4 ? kPunctuation.substr(0, 4) : kPunctuation;
    // Starts and ends with "Q", so a redaction that stops early at punctuation still leaves a
    // marked character to find.
    std::string secret = "Q";
    // Two to seven characters go between, 4 to 9 in all. A byte divisible by 4 gives punctuation
    // (8 gives index 2, "_"), any other a secret character (5 gives 5 % 3 = 2, "^").
    for (unsigned i = 0, n = 2 + shape % 6; i < n; ++i) {
        unsigned b = in.next();
        secret += b % 4 == 0 ? punctuation[(b / 4) % punctuation.size()] : "Q9^"[b % 3];
    }
    secret += 'Q';

    auto rest = in.rest();
    auto nul = rest.find('\0');
    std::string before = without_secret_chars(rest.substr(0, nul));
    std::string after =
        nul == std::string_view::npos ? std::string() : without_secret_chars(rest.substr(nul + 1));
    // One byte holds three choices: bits 0-2 and 3-5 each pick a run, bit 6 the line start. 0x4A
    // gives a tab, two spaces and the start.
    std::string_view space = kSpaces[spacing % kSpaces.size()];
    std::string_view space2 = kSpaces[(spacing / 8) % kSpaces.size()];
    bool at_start = (spacing & 0x40) != 0;

    std::string planted;
    switch (form) {
        case 0: {  // name=value
            constexpr std::array<std::string_view, 10> kOpeners = {
                "?", "&", " ", "\xC2\xA0", "\t", "(", "\"", ";", ",", "\r"};
            std::string_view opener = kOpeners[choice % kOpeners.size()];
            bool query = opener == "?" || opener == "&";
            std::vector<std::string_view> names(kWords.begin(), kWords.end());
            names.insert(names.end(), kNames.begin(), kNames.end());
            names.insert(names.end(), kHeaders.begin(), kHeaders.end());
            if (query) names.insert(names.end(), kQueryOnly.begin(), kQueryOnly.end());
            // There are 23 names, or 26 in a query. `choice` / 10 reaches 25, just enough: 251
            // gives "&" and "key", the last one. One more name would never be drawn in a query.
            std::string name = with_case(names[(choice / 10) % names.size()], letters);
            // `shape` % 6 has set the secret's length; the layout comes from the quotient by 8. In
            // a query the quoted layout falls back to plain name=value.
            switch (shape / 8 % 3) {
                case 0:
                    planted = name + "=" + secret;
                    break;
                case 1:
                    planted = name + std::string(space) + "=" + std::string(space2) + secret;
                    break;
                default:
                    planted = name + (query ? "=" + secret : "=\"" + secret + "\"");
                    break;
            }
            // A query keeps its "?" or "&" even at the line start, since the kQueryOnly names are
            // meant to be redacted only behind one.
            planted = (at_start && !query ? "" : std::string(opener)) + planted;
            break;
        }
        case 1: {  // a JSON member, maybe inside a JSON string
            std::vector<std::string_view> names(kWords.begin(), kWords.end());
            names.insert(names.end(), kNames.begin(), kNames.end());
            names.insert(names.end(), kHeaders.begin(), kHeaders.end());
            std::string name = with_case(names[choice % names.size()], letters);
            std::string quote = shape & 0x80 ? "\\\"" : "\"";
            constexpr std::array<std::string_view, 4> kOpeners = {"{", ",", " ", "["};
            // Bits 6 and 5 decide separately on white space before and after the colon, so all
            // four spacings can occur.
            planted = std::string(at_start ? "" : kOpeners[(choice / 32) % 4]) + quote + name +
                      quote + ((shape & 0x40) ? std::string(space) : "") + ":" +
                      ((shape & 0x20) ? std::string(space2) : "") + quote + secret + quote;
            break;
        }
        case 2: {  // a header line
            std::vector<std::string_view> names(kNames.begin(), kNames.end());
            names.insert(names.end(), kHeaders.begin(), kHeaders.end());
            // Kept with its case unchanged, as ends_with below is case-sensitive and `name` may
            // have flipped letters.
            std::string_view raw = names[choice % names.size()];
            std::string name = with_case(raw, letters);
            std::string value = secret;
            if (raw.ends_with("Authorization")) {
                constexpr std::array<std::string_view, 4> kSchemes = {"Bearer", "Basic", "Token",
                                                                      ""};
                // A `choice` of 34 gives 34 % 19 = 15, "Authorization", and 34 / 32 = 1, "Basic";
                // the empty scheme leaves the secret bare.
                std::string_view scheme = kSchemes[(choice / 32) % 4];
                if (!scheme.empty()) value = std::string(scheme) + std::string(space2) + secret;
            } else if (raw.ends_with("Cookie")) {
                // The secret stands in both cookies, so a redaction that ends at the first ";"
                // leaks the second.
                value = "a=" + secret + "; b=" + secret;
            }
            constexpr std::array<std::string_view, 5> kOpeners = {" ", "> ", "\xC2\xA0", "\"", "'"};
            std::string_view opener = kOpeners[(shape / 8) % kOpeners.size()];
            // A quote is kept even at the line start, because the same character closes the
            // header; otherwise a space parts the secret from `after`.
            bool quoted = opener == "\"" || opener == "'";
            planted = std::string(at_start && !quoted ? "" : opener) + name + ":" +
                      ((shape & 0x80) ? std::string(space) : "") + value +
                      (quoted ? std::string(opener) : " ");
            break;
        }
        case 3: {  // a bearer token
            constexpr std::array<std::string_view, 4> kOpeners = {" ", "\xC2\xA0", "=", ":"};
            // One run of white space is always there and bit 7 adds a second. `letters` of 0x3E
            // gives "BEARER".
            planted = std::string(at_start ? "" : kOpeners[choice % 4]) +
                      with_case("Bearer", letters) + std::string(space) +
                      ((shape & 0x80) ? std::string(space2) : "") + secret;
            break;
        }
        default: {  // a URL's query, fragment or user information
            constexpr std::array<std::string_view, 4> kShapes = {
                "https://h.example/p?a=1&b=", "http://h/#", "https://u:", "ftp://"};
            std::string_view url = kShapes[choice % 4];
            // In the last two shapes the secret needs the "@" and host behind it, or it would
            // stand as a port or host instead of a password or user name.
            planted = std::string(at_start ? "" : " ") + std::string(url) + secret +
                      (url.starts_with("https://u") || url == "ftp://" ? "@h.example/p" : "");
            break;
        }
    }
    std::string line = (at_start ? std::string() : before) + planted + after;

    static const crash::record::Scrubber scrubber({"/home/fuzz", "/root/"});
    std::string out = scrubber.line(line);
    // One marked character is enough to fail, so a part of the secret counts as a leak too;
    // leftover punctuation does not.
    for (char c : out) {
        if (secret_char(c))
            fuzz::fail("a planted secret survived",
                       base::quoted(line, 2000) + " gave " + base::quoted(out, 2000));
    }
    return 0;
}
