/*
 * Translates a key value by splitting the number range in three: values below 0x80 go to a
 * character table, 0xFE00 to 0xFFFF to a table of non-character keys, and the rest to a media-key
 * table. The tables hold no state, and a value they do not list comes out as none. Several key
 * values can share one code, so the mapping cannot be reversed.
 */
#include "host/cef/keymap/keymap.h"

namespace host::cef::keymap {
namespace {

// The shifted symbols of the digit row, by digit: ")!@#$%^&*(".
constexpr char DIGIT_SYMBOLS[] = ")!@#$%^&*(";

// The codes stand for keys rather than characters, so both characters of a key give the same
// result: `a` and `A` give 0x41, `;` and `:` give 0xBA. The pairing of symbols is that of the US
// layout.
std::optional<std::uint16_t> printable(std::uint32_t k) {
    if (k >= 'A' && k <= 'Z') return static_cast<std::uint16_t>(k);
    if (k >= 'a' && k <= 'z') return static_cast<std::uint16_t>(k - 'a' + 'A');
    if (k >= '0' && k <= '9') return static_cast<std::uint16_t>(k);
    // A shifted symbol gets the code of its digit: `%` sits at index 5, so it gives 0x30 + 5 =
    // 0x35, the same as `5`. Stopping at ten keeps the string's terminating zero out of the
    // comparison, so key value 0 is not taken for a digit.
    for (std::uint16_t digit = 0; digit < 10; ++digit) {
        if (k == static_cast<unsigned char>(DIGIT_SYMBOLS[digit])) return 0x30 + digit;
    }
    switch (k) {
        case ' ':
            return 0x20;
        case ';':
        case ':':
            return 0xBA;
        case '=':
        case '+':
            return 0xBB;
        case ',':
        case '<':
            return 0xBC;
        case '-':
        case '_':
            return 0xBD;
        case '.':
        case '>':
            return 0xBE;
        case '/':
        case '?':
            return 0xBF;
        case '`':
        case '~':
            return 0xC0;
        case '[':
        case '{':
            return 0xDB;
        case '\\':
        case '|':
            return 0xDC;
        case ']':
        case '}':
            return 0xDD;
        case '\'':
        case '"':
            return 0xDE;
        default:
            return std::nullopt;
    }
}

// Runs whose codes follow the same order are computed by offset; the switch lists the others one
// by one.
std::optional<std::uint16_t> function_keys(std::uint32_t k) {
    if (k >= 0xFFB0 && k <= 0xFFB9) return static_cast<std::uint16_t>(0x60 + (k - 0xFFB0));
    // These 24 values land on 0x70 to 0x87; 0xFFC9, for instance, is 11 past the start and gives
    // 0x7B.
    if (k >= 0xFFBE && k <= 0xFFD5) return static_cast<std::uint16_t>(0x70 + (k - 0xFFBE));
    // These four share the first four codes of the block above: 0xFF92 gives 0x71, just as 0xFFBF
    // does.
    if (k >= 0xFF91 && k <= 0xFF94) return static_cast<std::uint16_t>(0x70 + (k - 0xFF91));
    switch (k) {
        case 0xFF80:
            return 0x20;
        case 0xFF08:
            return 0x08;
        case 0xFF09:
        case 0xFE20:
        case 0xFF89:
            return 0x09;
        case 0xFF0B:
        case 0xFF58:
        case 0xFF9D:
            return 0x0C;
        case 0xFF0D:
        case 0xFF8D:
            return 0x0D;
        case 0xFF13:
        case 0xFF6B:
            return 0x13;
        case 0xFF1B:
            return 0x1B;
        case 0xFF69:
            return 0x03;
        // From here on, many labels come in pairs from different parts of the key value range, and
        // the caller cannot tell from the code which of the two was pressed.
        case 0xFF55:
        case 0xFF9A:
            return 0x21;
        case 0xFF56:
        case 0xFF9B:
            return 0x22;
        case 0xFF57:
        case 0xFF9C:
            return 0x23;
        case 0xFF50:
        case 0xFF95:
            return 0x24;
        case 0xFF51:
        case 0xFF96:
            return 0x25;
        case 0xFF52:
        case 0xFF97:
            return 0x26;
        case 0xFF53:
        case 0xFF98:
            return 0x27;
        case 0xFF54:
        case 0xFF99:
            return 0x28;
        case 0xFF60:
            return 0x29;
        case 0xFF62:
            return 0x2B;
        case 0xFF61:
        case 0xFF15:
            return 0x2C;
        case 0xFF63:
        case 0xFF9E:
            return 0x2D;
        case 0xFFFF:
        case 0xFF9F:
            return 0x2E;
        case 0xFF6A:
            return 0x2F;
        case 0xFF67:
            return 0x5D;
        case 0xFFAA:
            return 0x6A;
        case 0xFFAB:
            return 0x6B;
        case 0xFFAC:
        case 0xFFAE:
            return 0x6E;
        case 0xFFAD:
            return 0x6D;
        case 0xFFAF:
            return 0x6F;
        case 0xFF7F:
            return 0x90;
        case 0xFF14:
            return 0x91;
        // The left and right variants of a modifier fold into one code that names no side.
        case 0xFFE1:
        case 0xFFE2:
            return 0x10;
        case 0xFFE3:
        case 0xFFE4:
            return 0x11;
        case 0xFFE9:
        case 0xFFEA:
        case 0xFE03:
            return 0x12;
        case 0xFFE5:
        case 0xFFE6:
            return 0x14;
        // Unlike the modifiers above, these keep left and right apart, as 0x5B and 0x5C.
        case 0xFFE7:
        case 0xFFEB:
            return 0x5B;
        case 0xFFE8:
        case 0xFFEC:
            return 0x5C;
        default:
            return std::nullopt;
    }
}

// Each value is listed singly because the codes do not follow the order of the key values:
// 0x1008FF11, 0x1008FF12 and 0x1008FF13 give 0xAE, 0xAD and 0xAF.
std::optional<std::uint16_t> media_keys(std::uint32_t k) {
    switch (k) {
        case 0x1008FF10:
        case 0x1008FF2F:
            return 0x5F;
        case 0x1008FF26:
            return 0xA6;
        case 0x1008FF27:
            return 0xA7;
        case 0x1008FF29:
            return 0xA8;
        case 0x1008FF28:
            return 0xA9;
        case 0x1008FF1B:
            return 0xAA;
        case 0x1008FF30:
            return 0xAB;
        case 0x1008FF18:
            return 0xAC;
        case 0x1008FF12:
            return 0xAD;
        case 0x1008FF11:
            return 0xAE;
        case 0x1008FF13:
            return 0xAF;
        case 0x1008FF17:
            return 0xB0;
        case 0x1008FF16:
            return 0xB1;
        case 0x1008FF15:
            return 0xB2;
        case 0x1008FF14:
        case 0x1008FF31:
            return 0xB3;
        case 0x1008FF19:
            return 0xB4;
        case 0x1008FF32:
            return 0xB5;
        case 0x1008FF33:
        case 0x1008FF5D:
            return 0xB6;
        case 0x1008FF1D:
            return 0xB7;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::uint16_t> vkey_from_keyval(std::uint32_t keyval) {
    if (keyval < 0x80) return printable(keyval);
    // The lower bound takes in the few listed values below 0xFF00, such as 0xFE03 and 0xFE20.
    if (keyval >= 0xFE00 && keyval <= 0xFFFF) return function_keys(keyval);
    // Values from 0x80 to 0xFDFF arrive here too, match no case and give none; 0xE9 is one of
    // them.
    return media_keys(keyval);
}

}  // namespace host::cef::keymap
