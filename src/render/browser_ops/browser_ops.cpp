#include "render/browser_ops/browser_ops.h"

#include "base/panic.h"

namespace render::linux {
namespace {

BrowserOps none() {
    BrowserOps ops;
    ops.note_view = [](const ViewGeometry&) {};
    ops.note_refresh_rate = [](std::int32_t) {};
    ops.tick_begin_frame = [] {};
    ops.connect_input = [](GtkWidget*, GtkWindow*) {};
    ops.page_dirty = [] { return false; };
    ops.take_page_dirty = [] { return false; };
    ops.accelerated_paint = [] { return false; };
    ops.upload_frame = [](PageLayer, const std::function<std::uint64_t(const PendingFrame&)>&) {
        return std::uint64_t{0};
    };
    ops.take_accelerated = [](PageLayer) { return std::optional<egl::DmabufFrame>(); };
    ops.popup = [] { return std::optional<PopupRect>(PopupRect{}); };
    ops.mark_painted = [] {};
    ops.mark_page_whole = [] {};
    ops.add_uploaded = [](std::uint64_t) {};
    ops.take_paint_counts = [] { return PaintCounts{}; };
    ops.warn_once = [](std::string_view) {};
    return ops;
}

BrowserOps& installed() {
    static BrowserOps OPS = none();
    return OPS;
}

}  // namespace

void set_browser_ops(const BrowserOps& ops) {
    if (!ops.note_view || !ops.note_refresh_rate || !ops.tick_begin_frame || !ops.connect_input ||
        !ops.page_dirty || !ops.take_page_dirty || !ops.accelerated_paint || !ops.upload_frame ||
        !ops.take_accelerated || !ops.popup || !ops.mark_painted || !ops.mark_page_whole ||
        !ops.add_uploaded || !ops.take_paint_counts || !ops.warn_once) {
        base::panic("the surface stack's browser table is missing an operation");
    }
    installed() = ops;
}

const BrowserOps& browser_ops() {
    return installed();
}

}  // namespace render::linux
