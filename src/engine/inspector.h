#pragma once

// A browser's developer tools: WebKit's inspector for its page, in a window of its own (main
// thread only). The page is off-screen, so the inspector is never attached to it.

#include <webkit2/webkit2.h>

#include <string>

#include "engine/engine.h"

namespace engine {

class Inspector {
  public:
    Inspector(WebKitWebView* view, WebKitSettings* settings);
    Inspector(const Inspector&) = delete;
    Inspector& operator=(const Inspector&) = delete;
    // Closes the window.
    ~Inspector();

    // Shows the inspector in a top-level window titled `title` at `bounds` (a size of 0 keeps
    // WebKit's default); raises it when already open.
    void show(std::string title, cef_rect_t bounds);

  private:
    static gboolean on_attach(WebKitWebInspector* inspector, Inspector* self) noexcept;
    static gboolean on_open_window(WebKitWebInspector* inspector, Inspector* self) noexcept;
    static gboolean on_bring_to_front(WebKitWebInspector* inspector, Inspector* self) noexcept;
    static void on_closed(WebKitWebInspector* inspector, Inspector* self) noexcept;
    static gboolean on_detach_later(gpointer data) noexcept;

    WebKitWebView* view_;
    WebKitSettings* settings_;
    WebKitWebInspector* inspector_;  // the view's
    GtkWidget* window_ = nullptr;    // ours, while open
    std::string title_;
    cef_rect_t bounds_{};
    guint detach_ = 0;
};

}  // namespace engine
