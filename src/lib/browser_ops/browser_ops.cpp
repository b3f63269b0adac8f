/*
 * Fills a table of browser operations with functions of the browser host, so that code holding the
 * table reaches them through its slots; warn_once goes through a local forwarder that takes a
 * string view.
 */
#include "lib/browser_ops/browser_ops.h"

#include "host/cef/browser/browser.h"
#include "host/cef/gdk_input/gdk_input.h"

namespace shell {
namespace {

namespace surface = host::cef::surface;

void warn_once(std::string_view text) {
    surface::warn_once(text);
}

}  // namespace

render::linux::BrowserOps browser_ops() {
    render::linux::BrowserOps ops;
    ops.note_view = surface::note_view;
    ops.note_refresh_rate = surface::note_refresh_rate;
    ops.tick_begin_frame = surface::tick_external_begin_frame;
    ops.connect_input = host::cef::gdk_input::connect;
    ops.warn_once = warn_once;
    return ops;
}

}  // namespace shell
