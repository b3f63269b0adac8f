/*
 * Assembles the app, window and message objects by hand, with no GTK call, so that a test can send
 * page calls to a handler of its own.
 */
#include "framework/testing/testing.h"

#include <memory>
#include <utility>

#include "framework/detail.h"

namespace framework::testing {

AppHandle headless_app(Context context) {
    return headless_app(std::move(context), nullptr);
}

AppHandle headless_app(Context context, InvokeHandler handler) {
    auto inner = std::make_shared<AppInner>(std::move(context));
    inner->self = inner;
    inner->invoke_handler = std::move(handler);
    return detail::Access::app_handle(std::move(inner));
}

// Sets just the label and the app; it adds nothing to the app's `windows`, so labels are not
// checked for duplicates here.
Window headless_window(const AppHandle& app, std::string label) {
    auto inner = std::make_shared<WindowInner>();
    inner->label = std::move(label);
    inner->app = detail::Access::inner(app);
    return detail::Access::window(std::move(inner));
}

InvokeMessage message(std::string command, InvokeBody payload) {
    return detail::Access::message(std::move(command), std::move(payload), nullptr);
}

}  // namespace framework::testing
