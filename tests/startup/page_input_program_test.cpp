// Real X input to the real program, read back through the page it shows: the page posts what
// happened in it to its loopback server. In order: typing into a field, a click on a button,
// wheel notches, the mouse's back button.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "startup/page_server.h"
#include "startup/program.h"
#include "startup/shared_page.h"

namespace {

using startup::kDeadline;
using startup::PageServer;
using startup::Program;

// A field in a form, a button, both fixed in place, and a page tall enough to scroll. Every
// report is one JSON object with its "kind".
constexpr char kPage[] = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;background:#fff}
#form{position:fixed;left:40px;top:40px;margin:0}
#field{width:300px;height:30px;font-size:20px}
#go{position:fixed;left:40px;top:120px;width:120px;height:40px}
#tall{height:6000px}
</style></head><body>
<form id=form><input id=field autocomplete=off></form>
<button id=go type=button>go</button><div id=tall></div>
<script>
function report(o) { fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
var field = document.getElementById('field'), go = document.getElementById('go');
function centre(e) {
  var r = e.getBoundingClientRect(), s = window.devicePixelRatio;
  return {x: Math.round((r.left + r.width / 2) * s), y: Math.round((r.top + r.height / 2) * s)};
}
document.getElementById('form').addEventListener('submit', function (e) {
  e.preventDefault();
  report({kind: 'submit', value: field.value});
});
go.addEventListener('click', function (e) {
  report({kind: 'click', trusted: e.isTrusted, detail: e.detail});
});
window.addEventListener('scroll', function () { report({kind: 'scroll', y: window.scrollY}); });
window.addEventListener('mirn:back', function (e) {
  e.preventDefault();
  report({kind: 'back', cancelable: e.cancelable});
});
window.addEventListener('load', function () {
  report({kind: 'ready', field: centre(field), go: centre(go)});
});
</script></body></html>)HTML";

bool of_kind(const json::Value& report, std::string_view kind) {
    return report.is_object() && report.contains("kind") && report["kind"] == kind;
}

class PageInput : public startup::SharedPage<kPage> {
  protected:
    static void SetUpTestSuite() {
        start(startup::with(startup::posture_env(), {{"GTK_IM_MODULE", "gtk-im-context-simple"},
                                                     {"MIRN_DESKTOP_TRACE_INPUT", "1"}}));
    }

    // Clicks button 1 on the centre of the page's element `name` ("field", "go").
    void click_on(const std::string& name) {
        const json::Value& at = shared_->ready[name];
        auto moved = x().move_pointer(program().window, at["x"].get<int>(), at["y"].get<int>());
        ASSERT_TRUE(moved) << moved.error();
        auto clicked = x().click(1);
        ASSERT_TRUE(clicked) << clicked.error();
    }

    void tap(std::string_view keysym) {
        auto down = x().key(keysym, true);
        ASSERT_TRUE(down) << down.error();
        auto up = x().key(keysym, false);
        ASSERT_TRUE(up) << up.error();
    }

    void hold(std::string_view keysym, bool pressed) {
        auto sent = x().key(keysym, pressed);
        ASSERT_TRUE(sent) << sent.error();
    }

    void wheel(unsigned button) {
        auto moved = x().move_pointer(program().window, 400, 400);
        ASSERT_TRUE(moved) << moved.error();
        auto turned = x().click(button);
        ASSERT_TRUE(turned) << turned.error();
    }

    std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& match) {
        return shared_->server.wait_for_report(match, kDeadline);
    }

    std::string what_happened() {
        return "reports:\n" + shared_->server.reports() + "stderr:\n" + program().child->err();
    }
};

// One test, so that ctest (which runs each test in a process of its own) starts one program.
TEST_F(PageInput, TypingClicksTheWheelAndTheBackButtonReachThePage) {
    {
        SCOPED_TRACE("typing into a field, Return submitting it");
        ASSERT_NO_FATAL_FAILURE(click_on("field"));
        // A capital with Shift held, small letters, a space, a digit.
        ASSERT_NO_FATAL_FAILURE(hold("Shift_L", true));
        ASSERT_NO_FATAL_FAILURE(tap("m"));
        ASSERT_NO_FATAL_FAILURE(hold("Shift_L", false));
        for (const char* key : {"i", "r", "n", "space", "4"}) ASSERT_NO_FATAL_FAILURE(tap(key));
        ASSERT_NO_FATAL_FAILURE(tap("Return"));
        auto submitted = wait_for([](const json::Value& r) { return of_kind(r, "submit"); });
        ASSERT_TRUE(submitted) << what_happened();
        EXPECT_EQ((*submitted)["value"], "Mirn 4") << what_happened();
    }
    {
        SCOPED_TRACE("a click on a button");
        ASSERT_NO_FATAL_FAILURE(click_on("go"));
        auto clicked = wait_for([](const json::Value& r) { return of_kind(r, "click"); });
        ASSERT_TRUE(clicked) << what_happened();
        EXPECT_EQ((*clicked)["trusted"], true);
        EXPECT_EQ((*clicked)["detail"], 1);
    }
    {
        SCOPED_TRACE("a wheel notch down, then one up");
        ASSERT_NO_FATAL_FAILURE(wheel(5));
        auto down = wait_for([](const json::Value& r) {
            return of_kind(r, "scroll") && r["y"].is_number() && r["y"].get<double>() > 0;
        });
        ASSERT_TRUE(down) << what_happened();
        ASSERT_NO_FATAL_FAILURE(wheel(4));
        // The only way back to the top: a scroll report at 0 comes after the page left it.
        auto up = wait_for([](const json::Value& r) {
            return of_kind(r, "scroll") && r["y"].is_number() && r["y"].get<double>() == 0;
        });
        EXPECT_TRUE(up) << what_happened();
    }
    {
        SCOPED_TRACE("the back button");
        auto moved = x().move_pointer(program().window, 400, 400);
        ASSERT_TRUE(moved) << moved.error();
        auto clicked = x().click(8);
        ASSERT_TRUE(clicked) << clicked.error();
        auto back = wait_for([](const json::Value& r) { return of_kind(r, "back"); });
        ASSERT_TRUE(back) << what_happened();
        EXPECT_EQ((*back)["cancelable"], true);
    }
}

}  // namespace
