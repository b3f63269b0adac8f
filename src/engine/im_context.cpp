/*
 * Defines a GObject subclass of WebKit's input-method context that does almost nothing by itself.
 * Focus notifications from WebKit go out through one callback, and committed text goes in by
 * emitting the "committed" signal. The remaining virtual methods are stubs that decline keys and
 * report an empty preedit. The type is registered on first use, and the callback is set right
 * after the object is created.
 */
#include "engine/im_context.h"

#include <webkit2/webkit2.h>

namespace engine {
namespace {

// The parent must stay the first member: GObject treats a pointer to the instance as a pointer to
// its parent, and `of` casts back the same way.
struct ImContext {
    WebKitInputMethodContext parent;
    EditableFn editable;
    gpointer data;
};

struct ImContextClass {
    WebKitInputMethodContextClass parent_class;
};

ImContext* of(WebKitInputMethodContext* context) {
    return reinterpret_cast<ImContext*>(context);
}

// FALSE tells WebKit that the key was not consumed, so it goes on to the page as an ordinary key
// event.
gboolean filter_key_event(WebKitInputMethodContext*, GdkEventKey*) noexcept {
    return FALSE;
}

void notify_focus_in(WebKitInputMethodContext* context) noexcept {
    ImContext* self = of(context);
    // GObject zeroes a new instance, so the callback is null until `new_im_context` has set it.
    if (self->editable) self->editable(true, self->data);
}

void notify_focus_out(WebKitInputMethodContext* context) noexcept {
    ImContext* self = of(context);
    if (self->editable) self->editable(false, self->data);
}

void get_preedit(WebKitInputMethodContext*, gchar** text, GList** underlines,
                 guint* cursor_offset) noexcept {
    // WebKit frees the text, so it gets an allocated empty string and not a literal.
    if (text) *text = g_strdup("");
    if (underlines) *underlines = nullptr;
    if (cursor_offset) *cursor_offset = 0;
}

void notify_cursor_area(WebKitInputMethodContext*, int, int, int, int) noexcept {}
void notify_surrounding(WebKitInputMethodContext*, const gchar*, guint, guint, guint) noexcept {}
void reset(WebKitInputMethodContext*) noexcept {}
void set_enable_preedit(WebKitInputMethodContext*, gboolean) noexcept {}

void class_init(gpointer klass, gpointer) noexcept {
    auto* c = static_cast<WebKitInputMethodContextClass*>(klass);
    c->filter_key_event = &filter_key_event;
    c->notify_focus_in = &notify_focus_in;
    c->notify_focus_out = &notify_focus_out;
    c->get_preedit = &get_preedit;
    c->notify_cursor_area = &notify_cursor_area;
    c->notify_surrounding = &notify_surrounding;
    c->reset = &reset;
    c->set_enable_preedit = &set_enable_preedit;
}

GType im_context_type() {
    // The static initialiser runs once, which matters because GObject refuses to register the same
    // type name twice.
    static GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(ImContextClass);
        info.class_init = &class_init;
        info.instance_size = sizeof(ImContext);
        return g_type_register_static(WEBKIT_TYPE_INPUT_METHOD_CONTEXT, "MirnEngineImContext",
                                      &info, static_cast<GTypeFlags>(0));
    }();
    return type;
}

}  // namespace

GObject* new_im_context(EditableFn editable, gpointer data) {
    auto* self = static_cast<ImContext*>(g_object_new(im_context_type(), nullptr));
    self->editable = editable;
    self->data = data;
    return G_OBJECT(self);
}

void im_context_commit(GObject* context, const char* utf8) {
    g_signal_emit_by_name(context, "committed", utf8);
}

}  // namespace engine
