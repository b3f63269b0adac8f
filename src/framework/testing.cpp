/*
 * Makes the AppInner of an app handle and a page message with a null window directly, with no
 * event loop or GTK call.
 */
#include "framework/testing.h"

#include <memory>
#include <utility>

#include "framework/detail.h"

namespace framework::testing {

AppHandle headless_app(Context context) {
    auto inner = std::make_shared<AppInner>(std::move(context));
    inner->self = inner;
    return detail::Access::app_handle(std::move(inner));
}

InvokeMessage message(std::string command, InvokeBody payload) {
    return detail::Access::message(std::move(command), std::move(payload), nullptr);
}

}  // namespace framework::testing
