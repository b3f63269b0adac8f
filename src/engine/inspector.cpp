/*
 * Hosts WebKit's inspector in a GTK top-level window by answering the inspector's signals. When no
 * window is open, `show` stores title and bounds and asks WebKit to show the inspector; the window
 * itself is built in `on_open_window`. A request to attach is refused and followed by a detach
 * from an idle callback. `window_` is the state they share: a weak pointer nulls it when the
 * window is destroyed, so non-null means open.
 */
#include "engine/inspector.h"

namespace engine {

Inspector::Inspector(WebKitWebView* view, WebKitSettings* settings)
    : view_(view), settings_(settings), inspector_(webkit_web_view_get_inspector(view)) {
    g_signal_connect(inspector_, "attach", G_CALLBACK(&Inspector::on_attach), this);
    g_signal_connect(inspector_, "open-window", G_CALLBACK(&Inspector::on_open_window), this);
    g_signal_connect(inspector_, "bring-to-front", G_CALLBACK(&Inspector::on_bring_to_front), this);
    g_signal_connect(inspector_, "closed", G_CALLBACK(&Inspector::on_closed), this);
}

// The handlers go first, so closing the inspector cannot call back into an object being destroyed.
// `on_closed` therefore no longer runs, and the window is destroyed by hand if closing left it
// there.
Inspector::~Inspector() {
    if (detach_) g_source_remove(detach_);
    g_signal_handlers_disconnect_by_data(inspector_, this);
    if (window_) {
        webkit_web_inspector_close(inspector_);
        if (window_) gtk_widget_destroy(window_);
    }
}

void Inspector::show(std::string title, cef_rect_t bounds) {
    // With a window already open, the new title and bounds wait for the next `on_open_window`.
    title_ = std::move(title);
    bounds_ = bounds;
    if (window_) {
        gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    webkit_settings_set_enable_developer_extras(settings_, TRUE);
    webkit_web_inspector_show(inspector_);
}

gboolean Inspector::on_attach(WebKitWebInspector*, Inspector* self) noexcept {
    // Attached, it would be drawn into the page. Refused here; once WebKit is done with the
    // request it is detached, which opens it in a window.
    if (!self->detach_) self->detach_ = g_idle_add(&Inspector::on_detach_later, self);
    return TRUE;
}

gboolean Inspector::on_detach_later(gpointer data) noexcept {
    auto* self = static_cast<Inspector*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; the destructor
    // must not remove a stale one.
    self->detach_ = 0;
    webkit_web_inspector_detach(self->inspector_);
    return G_SOURCE_REMOVE;
}

gboolean Inspector::on_open_window(WebKitWebInspector* inspector, Inspector* self) noexcept {
    GtkWidget* page = GTK_WIDGET(webkit_web_inspector_get_web_view(inspector));
    if (!page) return FALSE;
    if (self->window_) gtk_widget_destroy(self->window_);
    self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_add_weak_pointer(G_OBJECT(self->window_), reinterpret_cast<gpointer*>(&self->window_));
    gtk_window_set_title(GTK_WINDOW(self->window_), self->title_.c_str());
    if (self->bounds_.width > 0 && self->bounds_.height > 0)
        gtk_window_set_default_size(GTK_WINDOW(self->window_), self->bounds_.width,
                                    self->bounds_.height);
    gtk_window_move(GTK_WINDOW(self->window_), self->bounds_.x, self->bounds_.y);
    if (GtkWidget* parent = gtk_widget_get_parent(page))
        gtk_container_remove(GTK_CONTAINER(parent), page);
    // A GTK widget has one parent at a time, hence the removal above.
    gtk_container_add(GTK_CONTAINER(self->window_), page);
    // Closing the window closes the inspector.
    g_signal_connect_swapped(self->window_, "delete-event", G_CALLBACK(+[](Inspector* s) noexcept {
                                 webkit_web_inspector_close(s->inspector_);
                                 // TRUE stops GTK from destroying the window itself; `on_closed`
                                 // does that.
                                 return TRUE;
                             }),
                             self);
    gtk_widget_show_all(self->window_);
    return TRUE;
}

gboolean Inspector::on_bring_to_front(WebKitWebInspector*, Inspector* self) noexcept {
    if (!self->window_) return FALSE;
    gtk_window_present(GTK_WINDOW(self->window_));
    return TRUE;
}

void Inspector::on_closed(WebKitWebInspector*, Inspector* self) noexcept {
    if (self->window_) gtk_widget_destroy(self->window_);
}

}  // namespace engine
