#pragma once

// Objects handed to the program with a callback it answers later, from any thread. Those with a
// WebKit request behind them touch it only on the main thread: the answer, and the "no" that a
// callback dropped unanswered gives, hop there.

#include "engine/object.h"

typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;

namespace engine {

// Main thread; each keeps its own reference to the WebKit object.
Ref<cef_jsdialog_callback_t> make_jsdialog_callback(WebKitScriptDialog* dialog);
Ref<cef_file_dialog_callback_t> make_file_dialog_callback(WebKitFileChooserRequest* request);

// For the context-menu callbacks: the engine never shows a menu, so these only answer.
Ref<cef_context_menu_params_t> make_context_menu_params();
Ref<cef_menu_model_t> make_menu_model();
Ref<cef_run_context_menu_callback_t> make_run_context_menu_callback();

}  // namespace engine
