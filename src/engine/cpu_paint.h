#pragma once

// Whether this process's pages are painted on the CPU: decided once, as WebKit's web processes
// are the same for every view.

namespace engine {

// Pages painted on the CPU (views with WebKit's hardware acceleration never, paints delivered as
// snapshots): where GL is software, or as MIRN_ENGINE_TEST_PAGE_PAINT asks. Decided at the first
// call, which says so in one line. Main thread, GTK initialised.
bool cpu_paint();

// WebKit's accelerated compositing is off in this process and its web processes
// (WEBKIT_DISABLE_COMPOSITING_MODE), set by the engine before any thread ran: where pages are
// painted on the CPU as far as that can be told before GTK starts. Otherwise WebKit makes a GL
// context for its DMA-BUF renderer when a web context is made, and its web processes a GL
// compositor, for views that never composite with GL.
bool compositing_off();

}  // namespace engine
