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

}  // namespace framework::testing
