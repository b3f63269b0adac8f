/*
 * Keeps one process-wide browser table that starts with do-nothing functions and is later
 * overwritten in place, so callers can use a slot without a null check.
 */
#include "render/browser_ops/browser_ops.h"

#include "base/panic.h"

namespace render::linux {
namespace {

BrowserOps none() {
    BrowserOps ops;
    ops.note_view = [](const page_frames::ViewGeometry&) {};
    ops.note_refresh_rate = [](std::int32_t) {};
    ops.tick_begin_frame = [] {};
    ops.connect_input = [](GtkWidget*, GtkWindow*) {};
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
        !ops.warn_once) {
        base::panic("the surface stack's browser table is missing an operation");
    }
    // Copied into the same object browser_ops() refers to, so a reference taken before the install
    // sees the new slots too.
    installed() = ops;
}

const BrowserOps& browser_ops() {
    return installed();
}

}  // namespace render::linux
