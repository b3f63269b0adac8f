// The engine-facing half of the page's input without a display: the key table, key events and
// modifier flags, click counting, resize edges, precise-scroll accumulation, wheel smoothing, the
// wheel settings and the cursor names.
#include "host/cef/input/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/cef/keymap/keymap.h"

namespace {

using host::cef::input::Edge;
using host::cef::input::KeyKind;
using host::cef::input::KeyOut;
using host::cef::input::WheelDelta;

// Keys are X11 key values and results are Windows virtual key codes. A value outside the table
// gives an empty result and not 0, so the caller can tell that there was no match.
TEST(Keymap, TableCovesPrintableFunctionAndMediaKeys) {
    struct Case {
        std::uint32_t keyval;
        std::optional<std::uint16_t> vkey;
    };
    // Both cases of a letter share one code, and a shifted sign has the code of its key on a US
    // keyboard: ')' is 0x30 like '0'. Function keys run in step: 0xFFBE gives 0x70, so 0xFFD5, 23
    // further, gives 0x87, and 0xFFD6 is past the end. 0x1000041 is 'A' in its Unicode form, which
    // the table does not take.
    const Case cases[] = {
        {'a', 0x41},
        {'z', 0x5A},
        {'Q', 0x51},
        {'0', 0x30},
        {'9', 0x39},
        {')', 0x30},
        {'!', 0x31},
        {'(', 0x39},
        {'^', 0x36},
        {' ', 0x20},
        {0xFF80, 0x20},
        {':', 0xBA},
        {'+', 0xBB},
        {'<', 0xBC},
        {'_', 0xBD},
        {'>', 0xBE},
        {'?', 0xBF},
        {'~', 0xC0},
        {'{', 0xDB},
        {'|', 0xDC},
        {'}', 0xDD},
        {'"', 0xDE},
        {0xFF08, 0x08},
        {0xFE20, 0x09},
        {0xFF89, 0x09},
        {0xFF9D, 0x0C},
        {0xFF0D, 0x0D},
        {0xFF8D, 0x0D},
        {0xFF6B, 0x13},
        {0xFF1B, 0x1B},
        {0xFF69, 0x03},
        {0xFF9A, 0x21},
        {0xFF56, 0x22},
        {0xFF9C, 0x23},
        {0xFF50, 0x24},
        {0xFF96, 0x25},
        {0xFF52, 0x26},
        {0xFF98, 0x27},
        {0xFF54, 0x28},
        {0xFF60, 0x29},
        {0xFF62, 0x2B},
        {0xFF15, 0x2C},
        {0xFF9E, 0x2D},
        {0xFFFF, 0x2E},
        {0xFF9F, 0x2E},
        {0xFF6A, 0x2F},
        {0xFF67, 0x5D},
        {0xFFB0, 0x60},
        {0xFFB9, 0x69},
        {0xFFAA, 0x6A},
        {0xFFAB, 0x6B},
        {0xFFAC, 0x6E},
        {0xFFAE, 0x6E},
        {0xFFAD, 0x6D},
        {0xFFAF, 0x6F},
        {0xFFBE, 0x70},
        {0xFFC2, 0x74},
        {0xFFD5, 0x87},
        {0xFF91, 0x70},
        {0xFF94, 0x73},
        {0xFF7F, 0x90},
        {0xFF14, 0x91},
        {0xFFE2, 0x10},
        {0xFFE4, 0x11},
        {0xFFEA, 0x12},
        {0xFE03, 0x12},
        {0xFFE6, 0x14},
        {0xFFE7, 0x5B},
        {0xFFEB, 0x5B},
        {0xFFE8, 0x5C},
        {0xFFEC, 0x5C},
        {0x1008FF2F, 0x5F},
        {0x1008FF26, 0xA6},
        {0x1008FF28, 0xA9},
        {0x1008FF12, 0xAD},
        {0x1008FF31, 0xB3},
        {0x1008FF5D, 0xB6},
        {0x1008FF1D, 0xB7},
        // Not in the table.
        {0xE9, std::nullopt},
        {0x20AC, std::nullopt},
        {0xFFD6, std::nullopt},
        {0xFFE0, std::nullopt},
        {0x1008FF01, std::nullopt},
        {0x7F, std::nullopt},
        {0xFFB, std::nullopt},
        {0x1000041, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::cef::keymap::vkey_from_keyval(c.keyval), c.vkey) << std::hex << c.keyval;
    }
}

// The three helpers build expected events in KeyOut's field order. Raw and key-up events carry no
// character here; that belongs to the char event.
KeyOut raw(std::int32_t vkey, std::int32_t hw, std::uint32_t mods) {
    return {vkey, hw, mods, 0, KeyKind::RawKeyDown};
}
KeyOut chr(std::int32_t vkey, std::int32_t hw, std::uint32_t mods, char16_t c) {
    return {vkey, hw, mods, c, KeyKind::Char};
}
KeyOut up(std::int32_t vkey, std::int32_t hw, std::uint32_t mods) {
    return {vkey, hw, mods, 0, KeyKind::KeyUp};
}

TEST(TranslateKey, PressesAndReleases) {
    struct Case {
        const char* what;
        std::uint32_t keyval;
        std::uint16_t hw;
        bool pressed;
        std::uint32_t state;
        std::vector<KeyOut> out;
    };
    // A release gives one event, a press one or two. Tab, Escape, BackSpace and Delete get no char
    // event, but Return does. Control+c keeps the letter 'c' and is not turned into a control
    // code. A character without a virtual key, such as the euro sign, is still sent, with key 0.
    const Case cases[] = {
        {"a", 'a', 38, true, 0, {raw(0x41, 38, 0), chr(0x41, 38, 0, u'a')}},
        {"a released", 'a', 38, false, 0, {up(0x41, 38, 0)}},
        {"Return", 0xFF0D, 36, true, 0, {raw(0x0D, 36, 0), chr(0x0D, 36, 0, 13)}},
        // GDK gives the keypad Enter no character.
        {"keypad Enter", 0xFF8D, 104, true, 0, {raw(0x0D, 104, 0)}},
        {"Tab", 0xFF09, 23, true, 0, {raw(0x09, 23, 0)}},
        {"Escape", 0xFF1B, 9, true, 0, {raw(0x1B, 9, 0)}},
        {"BackSpace", 0xFF08, 22, true, 0, {raw(0x08, 22, 0)}},
        {"Delete", 0xFFFF, 119, true, 0, {raw(0x2E, 119, 0)}},
        {"F5", 0xFFC2, 71, true, 0, {raw(0x74, 71, 0)}},
        {"space", ' ', 65, true, 0, {raw(0x20, 65, 0), chr(0x20, 65, 0, u' ')}},
        {"Shift+A", 'A', 38, true, 1, {raw(0x41, 38, 2), chr(0x41, 38, 2, u'A')}},
        {"Control+c", 'c', 54, true, 4, {raw(0x43, 54, 4), chr(0x43, 54, 4, u'c')}},
        {"left Shift pressed", 0xFFE1, 50, true, 0, {raw(0x10, 50, 2)}},
        {"left Shift released", 0xFFE1, 50, false, 1, {up(0x10, 50, 2)}},
        {"right Control pressed", 0xFFE4, 105, true, 0, {raw(0x11, 105, 4)}},
        {"right Control released bare", 0xFFE4, 105, false, 0, {up(0x11, 105, 0)}},
        {"Alt pressed", 0xFFE9, 64, true, 0, {raw(0x12, 64, 8)}},
        {"Super pressed", 0xFFEB, 133, true, 0, {raw(0x5B, 133, 128)}},
        {"AltGr pressed", 0xFE03, 108, true, 0, {raw(0x12, 108, 4096)}},
        {"Caps Lock pressed", 0xFFE5, 66, true, 0, {raw(0x14, 66, 0)}},
        {"Meta pressed", 0xFFE7, 0, true, 0, {raw(0x5B, 0, 0)}},
        {"e acute", 0xE9, 0, true, 0, {raw(0, 0, 0), chr(0, 0, 0, u'\u00E9')}},
        {"euro sign", 0x20AC, 26, true, 0x80, {raw(0, 26, 4096), chr(0, 26, 4096, u'\u20AC')}},
        {"no-break space", 0xA0, 0, true, 0, {raw(0, 0, 0), chr(0, 0, 0, 0xA0)}},
        {"emoji key value", 0x101F600, 0, true, 0, {raw(0, 0, 0)}},
        {"no code point", 0x1008FF14, 172, true, 0, {raw(0xB3, 172, 0)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::cef::input::translate_key(c.keyval, c.hw, c.pressed, c.state), c.out)
            << c.what;
    }
}

TEST(TranslateKey, ModifierStateToEngineFlags) {
    struct Case {
        std::uint32_t state;
        std::uint32_t flags;
    };
    // The bits are tried one at a time first. Bit 64 and bit 26 both mean the flag 128, and bits
    // 32, 2048, 4096 and 30 have no flag. The last row shows that flags add up: 2, 4, 8, 16 and
    // 128 from five bits at once.
    const Case cases[] = {
        {0, 0},        {1, 2},
        {2, 1},        {4, 4},
        {8, 8},        {16, 256},
        {64, 128},     {1u << 26, 128},
        {128, 4096},   {256, 16},
        {512, 32},     {1024, 64},
        {32, 0},       {2048 | 4096, 0},
        {1u << 30, 0}, {1 | 4 | 8 | 256 | (1u << 26), 2 | 4 | 8 | 16 | 128},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::cef::input::modifiers_from_state(c.state), c.flags) << c.state;
    }
}

TEST(ClickTracker, CountsRepeatsUpToThreeAndRestartsOnAnotherButton) {
    host::cef::input::ClickTracker t;
    struct Press {
        std::uint32_t button;
        std::uint32_t time;
        double x, y;
        std::int32_t count;
    };
    // A press is compared with the one just before it, not with the first of the series. The
    // limits themselves still count: 1500 is exactly 400 after 1100, and y 15 is exactly 5 from
    // 10. 2101 is 401 after 1700 and x 16 is 6 from 10, so both start over. The right press at
    // 1650 breaks the left series.
    const Press presses[] = {
        {1, 1000, 10, 10, 1}, {1, 1100, 11, 10, 2}, {1, 1500, 10, 15, 3}, {1, 1600, 10, 10, 3},
        {3, 1650, 10, 10, 1}, {1, 1700, 10, 10, 1}, {1, 2101, 10, 10, 1},  // too late
        {1, 2200, 16, 10, 1},                                              // too far
        {1, 2300, 16, 10, 2},
    };
    for (const Press& p : presses) {
        // The tracker carries its state from row to row, so the rows cannot be reordered.
        EXPECT_EQ(t.press(p.button, p.time, p.x, p.y, 400, 5), p.count) << p.time;
    }
    // A release takes the count of the last press if it is the same button, here 2 from the press
    // at 2300. Another button gets 1.
    EXPECT_EQ(t.release_count(1), 2);
    EXPECT_EQ(t.release_count(2), 1);

    // The event time wraps.
    host::cef::input::ClickTracker wrap;
    EXPECT_EQ(wrap.press(1, 0xFFFFFF00u, 0, 0, 400, 5), 1);
    // In unsigned arithmetic 0x10 less 0xFFFFFF00 is 0x110, or 272 ms, within the limit of 400.
    EXPECT_EQ(wrap.press(1, 0x10, 0, 0, 400, 5), 2);
    // Nothing before the first press: a release counts as one click.
    EXPECT_EQ(host::cef::input::ClickTracker{}.release_count(0), 1);
}

TEST(ResizeEdge, BorderOfFivePixels) {
    struct Case {
        double x, y;
        std::optional<Edge> edge;
    };
    // For a window of 800 by 600. The border includes its own limit: 5 and 795 are on it, 5.5 and
    // 794.5 are not. A corner is where both directions are within the border.
    const Case cases[] = {
        {3, 3, Edge::NorthWest},    {400, 3, Edge::North},       {797, 3, Edge::NorthEast},
        {3, 300, Edge::West},       {797, 300, Edge::East},      {3, 597, Edge::SouthWest},
        {400, 597, Edge::South},    {797, 597, Edge::SouthEast}, {10, 10, std::nullopt},
        {5, 300, Edge::West},       {5.5, 300, std::nullopt},    {795, 300, Edge::East},
        {794.5, 300, std::nullopt}, {400, 595, Edge::South},     {400, 5, Edge::North},
        {0, 0, Edge::NorthWest},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::cef::input::resize_edge(c.x, c.y, 800, 600), c.edge) << c.x << "," << c.y;
    }
}

TEST(WheelAccumulator, SendsWholeUnitsAndKeepsTheFraction) {
    host::cef::input::WheelAccumulator acc;
    // Half a unit of delta times 120, with the sign turned round for the engine.
    EXPECT_EQ(acc.add_smooth(0, 0.5), (WheelDelta{0, -60}));
    EXPECT_TRUE(acc.smooth_seen);
    EXPECT_EQ(acc.add_smooth(0, 0.004), std::nullopt);  // -0.48
    EXPECT_EQ(acc.add_smooth(0, 0.004), std::nullopt);  // -0.96
    // -1.44 by now: one whole unit goes out and -0.44 stays for the next call.
    EXPECT_EQ(acc.add_smooth(0, 0.004), (WheelDelta{0, -1}));
    // The axes are kept apart, so the fraction waiting in y does not appear here.
    EXPECT_EQ(acc.add_smooth(-0.25, 0), (WheelDelta{30, 0}));

    // Tenths add up to whole units without losing one to rounding.
    host::cef::input::WheelAccumulator tenths;
    int sum = 0;
    // Each tenth is 12 units, but 0.1 has no exact binary form, so a sum can end just short of a
    // whole number. Dropping that last bit would leave the total at -119.
    for (int i = 0; i < 10; ++i) {
        if (auto d = tenths.add_smooth(0, 0.1)) sum += d->second;
    }
    EXPECT_EQ(sum, -120);

    // A non-finite delta leaves its axis as it was.
    host::cef::input::WheelAccumulator odd;
    EXPECT_EQ(odd.add_smooth(std::nan(""), 1.0 / 0.0), std::nullopt);
    // Exactly -60, so neither the NaN nor the infinity of the call before was added to what is
    // pending.
    EXPECT_EQ(odd.add_smooth(std::nan(""), 0.5), (WheelDelta{0, -60}));
}

TEST(SmoothWheel, StepsAddUpToTheNotchExactly) {
    for (double notch : {-70.0, 70.0, -400.0, -20.0, 1.0, -233.0}) {
        host::cef::input::SmoothWheel s;
        s.pending_y = notch;
        // Runs the other axis in the opposite direction and at another size, so a mix-up of the
        // two shows. -233 gives 116.
        s.pending_x = std::trunc(-notch / 2);
        std::int64_t sum_x = 0, sum_y = 0;
        int steps = 0;
        // An elapsed time of 6 against a time constant of 80. The loop ends when nothing is
        // pending any more; a step of zero is still a result and keeps it going.
        while (auto d = s.step(6, 80)) {
            sum_x += d->first;
            sum_y += d->second;
            // Stops the test if the remainder never runs out, which would otherwise hang it.
            ASSERT_LT(++steps, 10000);
        }
        EXPECT_EQ(sum_y, static_cast<std::int64_t>(notch));
        EXPECT_EQ(sum_x, static_cast<std::int64_t>(std::trunc(-notch / 2)));
        // A single unit cannot be divided, so the notch of 1 is left out of the check for gradual
        // release.
        if (std::abs(notch) > 1) {
            EXPECT_GT(steps, 2) << notch;
        }
    }
    // Nothing pending: nothing to send.
    host::cef::input::SmoothWheel idle;
    EXPECT_EQ(idle.step(6, 80), std::nullopt);
    // A long pause or a negative time is clamped: everything or nothing released.
    host::cef::input::SmoothWheel late;
    late.pending_y = -70;
    EXPECT_EQ(late.step(1e9, 80), (WheelDelta{0, -70}));
    host::cef::input::SmoothWheel early;
    early.pending_y = -70;
    // Zeros and not an empty result, because the notch is still waiting to be sent.
    EXPECT_EQ(early.step(-5, 80), (WheelDelta{0, 0}));
    EXPECT_EQ(early.pending_y, -70);
}

TEST(WheelSettings, StepScale) {
    struct Case {
        std::optional<std::string_view> value;
        double step;
    };
    // The step is kept between 20 and 400, infinities included. Text that is not entirely a
    // number, even one with a space around it, gives the default 70, and so does NaN.
    const Case cases[] = {
        {std::nullopt, 70}, {"70", 70},   {"1000", 400},  {"10", 20},   {"120", 120},
        {"+150", 150},      {"1e2", 100}, {"33.5", 33.5}, {"inf", 400}, {"-inf", 20},
        {"NaN", 70},        {"abc", 70},  {" 100", 70},   {"100 ", 70}, {"", 70},
        {"+-5", 70},        {"\xFF", 70},
    };
    for (const Case& c : cases) {
        // The function returns a factor for a notch of 120 units, so the default is 70 / 120.
        EXPECT_DOUBLE_EQ(host::cef::input::wheel_step_scale_of(c.value), c.step / 120)
            << (c.value ? std::string(*c.value) : "unset");
    }
}

TEST(WheelSettings, SmoothingTimeConstant) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<double> tau;
    };
    // An empty result means no smoothing. Numbers are kept between 5 and 200. Only the exact text
    // "0" switches it off: "0.0" is read as a number and raised to 5. Unlike the step, text that
    // cannot be read gives no smoothing and not the default of 80.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"0", std::nullopt},
        {"off", std::nullopt},
        {"OfF", std::nullopt},
        {"default", 80},
        {"DEFAULT", 80},
        {"40", 40},
        {"2", 5},
        {"500", 200},
        {"0.0", 5},
        {"-3", 5},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"nan", std::nullopt},
        {" 40", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::cef::input::wheel_smooth_tau_of(c.value), c.tau)
            << (c.value ? std::string(*c.value) : "unset");
    }
}

TEST(Cursor, NamesOfEngineCursorTypes) {
    // The position in the list is the engine's cursor type number, so an entry added or removed in
    // the middle shifts the ones after it.
    const std::vector<std::string> names = {
        "default",       "crosshair",  "pointer",      "text",      "wait",        "help",
        "e-resize",      "n-resize",   "ne-resize",    "nw-resize", "s-resize",    "se-resize",
        "sw-resize",     "w-resize",   "ns-resize",    "ew-resize", "nesw-resize", "nwse-resize",
        "col-resize",    "row-resize", "default",      "default",   "default",     "default",
        "default",       "default",    "default",      "default",   "default",     "move",
        "vertical-text", "cell",       "context-menu", "alias",     "progress",    "not-allowed",
        "copy",          "none",       "not-allowed",  "zoom-in",   "zoom-out",    "grab",
        "grabbing",      "default",    "default",      "default",   "default",     "move",
        "copy",          "alias",
    };
    for (std::uint32_t type = 0; type < names.size(); ++type) {
        EXPECT_EQ(host::cef::input::cursor_name(type), names[type]) << type;
    }
    // The list covers 0 to 49, and 50 is the first number past it. Larger ones, up to the highest
    // 32-bit value, have to give a name too.
    EXPECT_STREQ(host::cef::input::cursor_name(50), "default");
    EXPECT_STREQ(host::cef::input::cursor_name(60), "default");
    EXPECT_STREQ(host::cef::input::cursor_name(0xFFFFFFFF), "default");
}

TEST(ToI32, TruncatesClampsAndZeroesNaN) {
    EXPECT_EQ(host::cef::input::to_i32(12.9), 12);
    EXPECT_EQ(host::cef::input::to_i32(-12.9), -12);
    // Converting a double that does not fit an int is undefined in C++, so values out of range
    // have to be limited before the conversion.
    EXPECT_EQ(host::cef::input::to_i32(1e12), 2147483647);
    // The lowest int is written as a subtraction because 2147483648 itself does not fit an int.
    EXPECT_EQ(host::cef::input::to_i32(-1e12), -2147483647 - 1);
    EXPECT_EQ(host::cef::input::to_i32(std::nan("")), 0);
}

}  // namespace
