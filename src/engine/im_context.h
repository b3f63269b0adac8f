#pragma once

// The layer's own input-method context for a web view (main thread only). It consumes no key
// (the host filters keys through its own input method before they arrive) and has no preedit;
// it carries committed text into the page and tells when WebKit asks for an input method, that
// is when an element that takes text gains focus in a focused view, and when it no longer does.

#include <glib-object.h>

namespace engine {

using EditableFn = void (*)(bool editable, gpointer data);

// A new context (the caller's reference) reporting to `editable` with `data`.
GObject* new_im_context(EditableFn editable, gpointer data);
// Commits `utf8` to the focused element, as an input method's commit.
void im_context_commit(GObject* context, const char* utf8);

}  // namespace engine
