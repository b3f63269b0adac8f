/*
 * Wraps WebKit requests, and the engine's empty menu objects, in counted C tables that the program
 * can hold and answer. A static slot in the table recovers the object with `from`, converts the
 * arguments and calls `answer`, where an atomic flag lets one answer through and the WebKit calls
 * are posted to the main thread. The destructor goes through the same `answer` with a refusal,
 * then posts the release of the WebKit reference. The posted tasks carry a raw pointer, so an
 * answer has to run before the release posted after it.
 */
#include "engine/callbacks.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/main_queue.h"
#include "engine/text.h"

namespace engine {
namespace {

struct JsDialogCallback : Counted<cef_jsdialog_callback_t, JsDialogCallback> {
    WebKitScriptDialog* dialog;
    std::atomic<bool> answered{false};

    explicit JsDialogCallback(WebKitScriptDialog* d) : dialog(webkit_script_dialog_ref(d)) {
        table.cont = &cont_slot;
    }
    // After a `cont` this answer does nothing, as the flag is already set. The unref is posted
    // rather than done here because the last reference may be dropped on another thread.
    ~JsDialogCallback() {
        answer(false, {});
        post_main([d = dialog] { webkit_script_dialog_unref(d); });
    }

    void answer(bool success, std::string input) {
        if (answered.exchange(true)) return;
        post_main([d = dialog, success, input = std::move(input)] {
            // An alert has no result to set, so it falls to the default case and is only closed. A
            // confirm refused by the destructor yields false.
            switch (webkit_script_dialog_get_dialog_type(d)) {
                case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                    webkit_script_dialog_confirm_set_confirmed(d, success ? TRUE : FALSE);
                    break;
                case WEBKIT_SCRIPT_DIALOG_PROMPT:
                    // Without a text the prompt returns null: dismissed.
                    if (success) webkit_script_dialog_prompt_set_text(d, input.c_str());
                    break;
                default:
                    break;
            }
            webkit_script_dialog_close(d);
        });
    }

    static void cont_slot(cef_jsdialog_callback_t* self, int success,
                          const cef_string_t* user_input) noexcept {
        from(self)->answer(success != 0, to_utf8(user_input));
    }
};

struct FileDialogCallback : Counted<cef_file_dialog_callback_t, FileDialogCallback> {
    WebKitFileChooserRequest* request;
    std::atomic<bool> answered{false};

    explicit FileDialogCallback(WebKitFileChooserRequest* r)
        : request(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(r))) {
        table.cont = &cont_slot;
    }
    ~FileDialogCallback() {
        answer({});
        post_main([r = request] { g_object_unref(r); });
    }

    void answer(std::vector<std::string> paths) {
        if (answered.exchange(true)) return;
        post_main([r = request, paths = std::move(paths)] {
            if (paths.empty()) {
                webkit_file_chooser_request_cancel(r);
                return;
            }
            std::vector<const char*> list;
            for (const auto& p : paths) list.push_back(p.c_str());
            // `paths` is not empty here, so the resize only shortens: two paths for a single-file
            // chooser leave the first. The null added next ends the list for WebKit.
            if (!webkit_file_chooser_request_get_select_multiple(r)) list.resize(1);
            list.push_back(nullptr);
            webkit_file_chooser_request_select_files(r, list.data());
        });
    }

    static void cont_slot(cef_file_dialog_callback_t* self, cef_string_list_t file_paths) noexcept {
        std::vector<std::string> paths;
        cef_string_t value{};
        for (std::size_t i = 0, n = cef_string_list_size(file_paths); i < n; ++i) {
            // Empty entries are skipped, so a list of nothing but empty strings arrives as no
            // paths and cancels the chooser.
            if (cef_string_list_value(file_paths, i, &value) && value.length > 0)
                paths.push_back(to_utf8(&value));
        }
        cef_string_utf16_clear(&value);
        from(self)->answer(std::move(paths));
    }
};

struct ContextMenuParams : Counted<cef_context_menu_params_t, ContextMenuParams> {};

struct MenuModel : Counted<cef_menu_model_t, MenuModel> {
    MenuModel() { table.clear = &clear_slot; }
    // Reports success: the model holds no items to remove.
    static int clear_slot(cef_menu_model_t*) noexcept { return 1; }
};

struct RunContextMenuCallback : Counted<cef_run_context_menu_callback_t, RunContextMenuCallback> {
    RunContextMenuCallback() { table.cancel = &cancel_slot; }
    static void cancel_slot(cef_run_context_menu_callback_t*) noexcept {}
};

}  // namespace

Ref<cef_jsdialog_callback_t> make_jsdialog_callback(WebKitScriptDialog* dialog) {
    return JsDialogCallback::adopt(new JsDialogCallback(dialog));
}

Ref<cef_file_dialog_callback_t> make_file_dialog_callback(WebKitFileChooserRequest* request) {
    return FileDialogCallback::adopt(new FileDialogCallback(request));
}

Ref<cef_context_menu_params_t> make_context_menu_params() {
    return ContextMenuParams::adopt(new ContextMenuParams);
}

Ref<cef_menu_model_t> make_menu_model() {
    return MenuModel::adopt(new MenuModel);
}

Ref<cef_run_context_menu_callback_t> make_run_context_menu_callback() {
    return RunContextMenuCallback::adopt(new RunContextMenuCallback);
}

}  // namespace engine
