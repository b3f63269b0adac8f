// The page's own controls in the real program with real X input, read back through the page's
// reports and the X server's view of the window: a <select> list chosen with the mouse and with
// the keys, and text typed through temporary key mappings, as typing tools and on-screen
// keyboards do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/page_server.h"
#include "startup/program.h"

namespace {

using namespace std::chrono_literals;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;

// A list over a box that reports presses, a field, and a button that reports the list's value.
// Every report carries its place in the page's order.
constexpr char kPage[] = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;background:#fff;font:16px sans-serif}
#pick{position:fixed;left:40px;top:40px;width:220px;height:30px;font-size:16px}
#under{position:fixed;left:40px;top:72px;width:400px;height:400px;background:#eef}
#field{position:fixed;left:500px;top:40px;width:500px;height:30px;font-size:18px}
#mark{position:fixed;left:500px;top:120px;width:120px;height:40px}
</style></head><body>
<select id=pick><option>Alpha</option><option selected>Bravo</option><option>Charlie</option>
<option>Delta</option><option>Echo</option></select>
<div id=under></div><input id=field autocomplete=off><button id=mark type=button>mark</button>
<script>
var seq = 0;
function report(o) { o.seq = seq++; fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
var pick = document.getElementById('pick'), field = document.getElementById('field');
function box(e) {
  var r = e.getBoundingClientRect(), s = window.devicePixelRatio;
  return {left: Math.round(r.left * s), top: Math.round(r.top * s),
          right: Math.round(r.right * s), bottom: Math.round(r.bottom * s)};
}
pick.addEventListener('change', function () { report({kind: 'change', value: pick.value}); });
['mousedown', 'click'].forEach(function (name) {
  document.getElementById('under').addEventListener(name, function () {
    report({kind: 'under', event: name});
  });
});
document.addEventListener('keydown', function (e) {
  if (e.target === field) {
    if (e.key === 'Enter') { report({kind: 'typed', value: field.value}); field.value = ''; }
    return;
  }
  report({kind: 'key', key: e.key});
}, true);
document.getElementById('mark').addEventListener('click', function () {
  report({kind: 'mark', value: pick.value});
});
window.addEventListener('load', function () {
  report({kind: 'ready', pick: box(pick), field: box(field),
          mark: box(document.getElementById('mark'))});
});
</script></body></html>)HTML";

// The list's highlight (the engine's drawing of the item under the pointer or the keys).
constexpr support::x11::Rgb kHighlight{54, 133, 227};

// The shape is tested before the lookup, so a report that is no object or has no kind does not
// match.
bool of_kind(const json::Value& report, std::string_view kind) {
    return report.is_object() && report.contains("kind") && report["kind"] == kind;
}

// Each test gets a fresh page server and program. SetUp keeps the page's ready report, which gives
// the helpers their click positions. The helpers act through the X server and then wait for the
// effect in the program's stderr, in a capture of the window or in the page's reports. Helpers
// that assert return only from themselves, so tests wrap them in ASSERT_NO_FATAL_FAILURE to stop
// as well.
class PageControls : public testing::Test {
  protected:
    void SetUp() override {
        if (startup::skip_without_display())
            GTEST_SKIP() << "needs an X server: DISPLAY is not set";
        server_ = std::make_unique<PageServer>(kPage);
        // The server is made first because its URL goes on the command line. GTK_IM_MODULE selects
        // GTK's built-in input context, so keys do not pass through an external input method.
        ASSERT_NO_FATAL_FAILURE(startup::start_shown(
            p_,
            {{"--url", server_->url()},
             startup::with(startup::posture_env(), {{"GTK_IM_MODULE", "gtk-im-context-simple"}})}));
        auto ready = server_->wait_for_report(
            [](const json::Value& r) { return of_kind(r, "ready"); }, kDeadline);
        ASSERT_TRUE(ready) << "the page never loaded\n" << p_.child->err();
        ready_ = *ready;
        // The ready report's place is the starting point: the first mark() returns only what came
        // after it.
        seen_ = ready_["seq"].get<int>();
        // Key presses are sent without naming a window, so the program's window must hold the
        // focus before a test types.
        auto focused = p_.x->focus(p_.window);
        ASSERT_TRUE(focused) << focused.error();
    }

    void TearDown() override {
        // googletest runs TearDown even after a skipped or failed SetUp, when there may be no X
        // connection and so no window to close.
        if (p_.x) startup::close_by_delete(p_);
    }

    // Edges are in device pixels, as the page multiplies them by devicePixelRatio, and serve
    // directly as window coordinates. They are measured once, at load, and stay valid because the
    // elements have fixed positions.
    int at(const char* element, const char* edge) { return ready_[element][edge].get<int>(); }

    void click_at(int x, int y) {
        auto moved = p_.x->move_pointer(p_.window, x, y);
        ASSERT_TRUE(moved) << moved.error();
        auto clicked = p_.x->click(1);
        ASSERT_TRUE(clicked) << clicked.error();
    }

    void move_to(int x, int y) {
        auto moved = p_.x->move_pointer(p_.window, x, y);
        ASSERT_TRUE(moved) << moved.error();
    }

    // Sends the press, then the release; a press that fails returns before any release.
    void tap(std::string_view keysym) {
        for (bool pressed : {true, false}) {
            auto sent = p_.x->key(keysym, pressed);
            ASSERT_TRUE(sent) << sent.error();
        }
    }

    // Counts over the whole stderr since the program started, so a caller compares with a count
    // taken before its action. The whole line must match.
    std::size_t popup_lines(std::string_view which) {
        std::size_t n = 0;
        for (const auto& line : p_.child->err_lines())
            n += line == std::string("mirn: cef popup ") + std::string(which);
        return n;
    }

    // Opens the list with a click on the element and waits for it to show.
    void open_list() {
        // The count is taken before the click: the list opens several times in one program, and an
        // older line would end the wait at once. On the second opening the count is 1 and the wait
        // is for 2.
        const std::size_t shown = popup_lines("shown");
        ASSERT_NO_FATAL_FAILURE(click_at((at("pick", "left") + at("pick", "right")) / 2,
                                         (at("pick", "top") + at("pick", "bottom")) / 2));
        ASSERT_TRUE(startup::poll_until([&] { return popup_lines("shown") > shown; }, kDeadline))
            << "the list did not open\n"
            << what_happened();
    }

    // `hidden_before` must be read before the action that closes the list, or the new line may
    // already be counted and the wait runs out.
    void wait_closed(std::size_t hidden_before) {
        ASSERT_TRUE(
            startup::poll_until([&] { return popup_lines("hidden") > hidden_before; }, kDeadline))
            << "the list did not close\n"
            << what_happened();
    }

    // The top of the highlighted row in the drawn list; none when nothing shows highlighted.
    std::optional<int> highlight_top() {
        auto image = p_.x->capture(p_.window);
        if (!image) return std::nullopt;
        // One column, 20 pixels inside the element's right edge, is enough: a highlighted row
        // spans it, and the short item names at the left stay clear of it.
        const int x = at("pick", "right") - 20;
        for (int y = at("pick", "bottom"); y < image->height && y < at("pick", "bottom") + 400;
             ++y) {
            const auto c = image->at(x, y);
            // The three channel differences together may reach 12: (58,137,231) is 4 off in each
            // and matches, (54,133,240) is 13 off in one and does not.
            if (std::abs(c.r - kHighlight.r) + std::abs(c.g - kHighlight.g) +
                    std::abs(c.b - kHighlight.b) <=
                12)
                return y;
        }
        return std::nullopt;
    }

    // The drawing lags behind the input, so captures repeat until the highlight stands where
    // `where` accepts it. The last position is tested again after the wait, so a timeout gives
    // none, not a stale row.
    std::optional<int> wait_highlight(const std::function<bool(int)>& where) {
        std::optional<int> top;
        startup::poll_until(
            [&] {
                top = highlight_top();
                return top && where(*top);
            },
            kDeadline);
        return top && where(*top) ? top : std::nullopt;
    }

    // Clicks the mark button and returns every report the page made since the last mark, once
    // all of them arrived.
    std::vector<json::Value> mark() {
        // Marks are numbered from the program's start, since the server's list still holds the
        // earlier ones.
        const int nth = ++marks_;
        click_at((at("mark", "left") + at("mark", "right")) / 2,
                 (at("mark", "top") + at("mark", "bottom")) / 2);
        int last = -1;
        auto all = server_->wait_for_reports(
            [&](const std::vector<json::Value>& reports) {
                int marks = 0, count = 0;
                // The predicate runs again on a growing list, so the result of the previous round
                // is cleared.
                last = -1;
                for (const auto& r : reports)
                    if (of_kind(r, "mark") && ++marks == nth) last = r["seq"].get<int>();
                if (last < 0) return false;
                for (const auto& r : reports) count += r["seq"].get<int>() <= last;
                // Each report is its own request and may overtake another. Places start at 0, so a
                // mark at place 2 is complete once three reports with places up to 2 are there.
                return count == last + 1;
            },
            kDeadline);
        if (!all) {
            ADD_FAILURE() << "the mark or a report before it never came\n" << what_happened();
            return {};
        }
        // Sorts the reports by place, the mark itself last. With `seen_` 0, a change at 1 and the
        // mark at 2, the vector has two entries and the change goes to index 0.
        std::vector<json::Value> since(static_cast<std::size_t>(last - seen_));
        for (const auto& r : *all) {
            const int s = r["seq"].get<int>();
            if (s > seen_ && s <= last) since[static_cast<std::size_t>(s - seen_ - 1)] = r;
        }
        seen_ = last;
        return since;
    }

    std::string what_happened() {
        return "reports:\n" + server_->reports() + "stderr:\n" + p_.child->err();
    }

    // Declared before the program, so it is destroyed after it.
    std::unique_ptr<PageServer> server_;
    Program p_;
    json::Value ready_;
    int marks_ = 0;
    // The place of the last report already handed out; -1 until the page is ready.
    int seen_ = -1;
};

std::vector<std::string> kinds(const std::vector<json::Value>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r["kind"].get<std::string>());
    return out;
}

// The four blocks share one program, and each starts from the value the one before left: Bravo,
// Alpha, Charlie, Charlie. The exact lists of kinds are the leak check: a press that reached the
// box or a key that reached the document would add an "under" or "key" report.
TEST_F(PageControls, ASelectListIsChosenWithThePointerOrTheKeysAndNothingLeaksToThePage) {
    const int row_x = at("pick", "right") - 20;
    const int below = at("pick", "bottom");
    {
        SCOPED_TRACE("the item under the pointer is highlighted and a click chooses it");
        ASSERT_NO_FATAL_FAILURE(open_list());
        // The chosen item (Bravo, the second) shows highlighted first.
        auto first = wait_highlight([&](int top) { return top > below + 8; });
        ASSERT_TRUE(first) << what_happened();
        // Six pixels under the element's edge lies in the first row, and also over the box below
        // the list, which would report a press that went through.
        ASSERT_NO_FATAL_FAILURE(move_to(row_x, below + 6));
        auto hovered = wait_highlight([&](int top) { return top < *first; });
        ASSERT_TRUE(hovered) << "hovering the first item did not highlight it";
        const std::size_t hidden = popup_lines("hidden");
        ASSERT_NO_FATAL_FAILURE(click_at(row_x, below + 6));
        ASSERT_NO_FATAL_FAILURE(wait_closed(hidden));
        auto since = mark();
        ASSERT_EQ(kinds(since), (std::vector<std::string>{"change", "mark"})) << what_happened();
        EXPECT_EQ(since[0]["value"], "Alpha");
        EXPECT_EQ(since[1]["value"], "Alpha");
    }
    {
        SCOPED_TRACE("arrows move the highlight in the drawn list and Return chooses");
        ASSERT_NO_FATAL_FAILURE(open_list());
        // The list now opens on Alpha, the first row. The opening click left the pointer on the
        // element, above the rows, so only the keys move the highlight.
        auto alpha = wait_highlight([&](int top) { return top <= below + 8; });
        ASSERT_TRUE(alpha) << what_happened();
        ASSERT_NO_FATAL_FAILURE(tap("Down"));
        auto bravo = wait_highlight([&](int top) { return top > *alpha; });
        ASSERT_TRUE(bravo) << what_happened();
        ASSERT_NO_FATAL_FAILURE(tap("Down"));
        auto charlie = wait_highlight([&](int top) { return top > *bravo; });
        ASSERT_TRUE(charlie) << what_happened();
        // With tops at 71, 91 and 111, for example, both sides are 40; a skipped row would make
        // the left side 60.
        EXPECT_EQ(*charlie - *alpha, 2 * (*bravo - *alpha)) << "the highlight skipped a row";
        const std::size_t hidden = popup_lines("hidden");
        ASSERT_NO_FATAL_FAILURE(tap("Return"));
        ASSERT_NO_FATAL_FAILURE(wait_closed(hidden));
        auto since = mark();
        ASSERT_EQ(kinds(since), (std::vector<std::string>{"change", "mark"})) << what_happened();
        EXPECT_EQ(since[0]["value"], "Charlie");
    }
    {
        SCOPED_TRACE("Escape closes the list only");
        ASSERT_NO_FATAL_FAILURE(open_list());
        // Moves the highlight off Charlie, so the unchanged value below shows that Escape dropped
        // the move.
        ASSERT_NO_FATAL_FAILURE(tap("Down"));
        const std::size_t hidden = popup_lines("hidden");
        ASSERT_NO_FATAL_FAILURE(tap("Escape"));
        ASSERT_NO_FATAL_FAILURE(wait_closed(hidden));
        auto since = mark();
        ASSERT_EQ(kinds(since), (std::vector<std::string>{"mark"})) << what_happened();
        EXPECT_EQ(since[0]["value"], "Charlie");
    }
    {
        SCOPED_TRACE("a click beside the list closes it and reaches nothing below");
        ASSERT_NO_FATAL_FAILURE(open_list());
        const std::size_t hidden = popup_lines("hidden");
        // This point is outside the list but inside the box, so a click passed on to the page
        // would be reported.
        ASSERT_NO_FATAL_FAILURE(click_at(at("pick", "right") + 100, below + 200));
        ASSERT_NO_FATAL_FAILURE(wait_closed(hidden));
        auto since = mark();
        ASSERT_EQ(kinds(since), (std::vector<std::string>{"mark"})) << what_happened();
        EXPECT_EQ(since[0]["value"], "Charlie");
    }
}

TEST_F(PageControls, TextTypedThroughTemporaryKeyMappingsArrivesWhole) {
    const std::string line = "Hello wörld – ünïcode ✓ ñ é";
    // The click puts the caret in the field. The closing newline is the Enter on which the page
    // reports the field's whole text.
    ASSERT_NO_FATAL_FAILURE(click_at((at("field", "left") + at("field", "right")) / 2,
                                     (at("field", "top") + at("field", "bottom")) / 2));
    // Most of these characters are on no key of the test keyboard: each is bound to a spare
    // key for its press, at the pace of a quick typing tool.
    auto typed = p_.x->type_text(line + "\n", 20ms);
    ASSERT_TRUE(typed) << typed.error();
    auto got = server_->wait_for_report([](const json::Value& r) { return of_kind(r, "typed"); },
                                        kDeadline);
    ASSERT_TRUE(got) << what_happened();
    // Compares the complete text, so a lost, doubled or swapped character fails.
    EXPECT_EQ((*got)["value"], line) << what_happened();
}

}  // namespace
