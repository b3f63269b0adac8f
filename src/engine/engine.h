/*
 * The browser engine layer of mirn-desktop ("libmirn-engine.so"): a C ABI of reference-counted
 * callback tables. The program implements the app, its handlers, the client and the factories as
 * tables of function pointers; the engine implements the command line, the browser, its host and
 * frames, requests and responses the same way.
 *
 * Tables. Every table starts with a base: `cef_base_ref_counted_t` for counted objects,
 * `cef_base_scoped_t` for objects that live only for the call that passes them (the scheme
 * registrar). `size` holds the size of the whole table. Slots marked "optional" may be NULL;
 * every other slot of a program table must be set. Every function handed to the engine must
 * return normally: nothing may unwind across this ABI.
 *
 * References (the one rule for every counted object):
 *  - An object the program passes to an engine function stays the program's reference: the engine
 *    adds its own reference to each object argument it keeps and releases it when done with it.
 *  - Every reference the engine passes to a callback (an object argument) is the callee's to
 *    release, once it is done with it. `self` is not such a reference and is never released.
 *  - An object a callback returns (get_browser_process_handler, the client's get_*_handler
 *    getters, a factory's create) hands one reference to the engine. NULL means none.
 *  - An object an engine method returns (get_host, get_main_frame, get_post_data, get_elements)
 *    is a new reference for the caller to release.
 *  - An object out-parameter (`cef_client_t**`) holds the engine's proposed value, a reference
 *    that stays the engine's; a callee that replaces it stores a reference of its own there.
 * Strings and string lists that the engine passes to a callback belong to the engine and live for
 * the call; a NULL string means none. A `cef_string_userfree_t` the engine returns is the
 * caller's, freed with cef_string_userfree_utf16_free.
 *
 * Threads. cef_initialize starts the engine's two threads: the UI thread ("mirn-engine-ui") and
 * the IO thread ("mirn-engine-io"); the program never runs a message loop for the engine.
 * During cef_initialize the app's on_before_command_line_processing, on_register_custom_schemes
 * and get_browser_process_handler run synchronously on the calling thread (and the first two
 * inside cef_execute_process in a sub-process). Every other callback runs on the UI thread
 * (browser-process, client and browser handlers) or the IO thread (scheme handler factories and
 * resource handlers): never synchronously inside an engine function or method that the program
 * called. Every engine function and method may be called from any thread and never waits for
 * the GTK main thread. cef_shutdown waits for the engine threads to end: it refuses to run on
 * them, and a callback must not wait for the thread that calls it.
 *
 * Pages. The renderer, WebKitGTK, lives on the GTK main thread: GLib's default main context, which
 * the program's GTK main loop runs (GTK initialised by the program). The engine posts its WebKit
 * work there, so browsers load and paint only while that loop runs; closing a browser and
 * shutting down do not need it. The main thread never waits for the UI thread: a main-frame
 * document about to commit waits (at most 1 s) for on_load_start to return, so that the scripts
 * it runs precede the new document's own, while the main loop goes on.
 *
 * Integers used as flags are 1 for true and 0 for false.
 */
#ifndef MIRN_ENGINE_ENGINE_H_
#define MIRN_ENGINE_ENGINE_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CEF_EXPORT __attribute__((visibility("default")))

/* The one API version this engine offers; select it with cef_api_hash before any other call. */
#define CEF_API_VERSION 15101
/* The engine layer's own version; cef_version_text adds the renderer it runs on. */
#define CEF_VERSION "151.3.18"

/* Exit codes that cef_get_exit_code reports after a failed cef_initialize. */
typedef enum {
    CEF_RESULT_CODE_NORMAL_EXIT = 0,
    /* A call or setting the engine cannot honour, or a resource it could not create (the
       engine prints why). */
    CEF_RESULT_CODE_INIT_FAILED = 1,
    /* The root cache is held by a running instance that did not take this launch. */
    CEF_RESULT_CODE_PROFILE_IN_USE = 21,
    /* This launch was handed to the instance that already runs with the same root cache. */
    CEF_RESULT_CODE_HANDED_TO_RUNNING_INSTANCE = 24,
} cef_resultcode_t;

/* ---- Strings ---------------------------------------------------------------------------- */

typedef char16_t cef_char16_t;

/* UTF-16 text. `dtor` frees `str` (NULL when the string does not own it). */
typedef struct _cef_string_utf16_t {
    cef_char16_t* str;
    size_t length; /* in code units, without a terminator */
    void (*dtor)(cef_char16_t* str);
} cef_string_utf16_t;

/* UTF-8 text, owned the same way. */
typedef struct _cef_string_utf8_t {
    char* str;
    size_t length; /* in bytes, without a terminator */
    void (*dtor)(char* str);
} cef_string_utf8_t;

typedef cef_string_utf16_t cef_string_t;
/* A string the engine allocated for the caller. */
typedef cef_string_utf16_t* cef_string_userfree_utf16_t;
typedef cef_string_userfree_utf16_t cef_string_userfree_t;

/* Replaces `output` (clearing what it held) with a converted copy of `src_len` bytes or code
   units of `src`. Invalid sequences become U+FFFD. 1 when the input was valid, 0 when something
   was replaced or `output` is NULL. */
CEF_EXPORT int cef_string_utf8_to_utf16(const char* src, size_t src_len,
                                        cef_string_utf16_t* output);
CEF_EXPORT int cef_string_utf16_to_utf8(const cef_char16_t* src, size_t src_len,
                                        cef_string_utf8_t* output);
/* Replaces `output` with an owned copy of `src`; 0 only when `output` is NULL. */
CEF_EXPORT int cef_string_utf16_set(const cef_char16_t* src, size_t src_len,
                                    cef_string_utf16_t* output);
/* Frees what the string owns and leaves it empty. NULL is ignored. */
CEF_EXPORT void cef_string_utf16_clear(cef_string_utf16_t* str);
CEF_EXPORT void cef_string_utf8_clear(cef_string_utf8_t* str);
/* Frees a string the engine returned, with its text. NULL is ignored. */
CEF_EXPORT void cef_string_userfree_utf16_free(cef_string_userfree_utf16_t str);

/* An ordered list of strings. */
typedef struct _cef_string_list_t* cef_string_list_t;

/* A new empty list, the caller's to free. */
CEF_EXPORT cef_string_list_t cef_string_list_alloc(void);
/* Number of entries; 0 for NULL. */
CEF_EXPORT size_t cef_string_list_size(cef_string_list_t list);
/* Replaces `value` with a copy of entry `index`; 0 when out of range or an argument is NULL. */
CEF_EXPORT int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t* value);
/* Appends a copy of `value` (NULL: an empty string). */
CEF_EXPORT void cef_string_list_append(cef_string_list_t list, const cef_string_t* value);
/* Frees the list and its strings. NULL is ignored. */
CEF_EXPORT void cef_string_list_free(cef_string_list_t list);

/* ---- Bases ------------------------------------------------------------------------------ */

typedef struct _cef_base_ref_counted_t {
    size_t size;
    /* Adds a reference. */
    void (*add_ref)(struct _cef_base_ref_counted_t* self);
    /* Drops a reference, freeing the object at zero; 1 when that freed it. */
    int (*release)(struct _cef_base_ref_counted_t* self);
    /* 1 when exactly one reference is held. */
    int (*has_one_ref)(struct _cef_base_ref_counted_t* self);
    /* 1 when at least one reference is held. */
    int (*has_at_least_one_ref)(struct _cef_base_ref_counted_t* self);
} cef_base_ref_counted_t;

/* An object valid only for the call that passes it; never freed by the callee. */
typedef struct _cef_base_scoped_t {
    size_t size;
} cef_base_scoped_t;

/* Tables that the program only returns as NULL, passes on or releases: the base alone. */
#define CEF_BASE_ONLY_(name)         \
    typedef struct _##name {         \
        cef_base_ref_counted_t base; \
    } name
CEF_BASE_ONLY_(cef_resource_bundle_handler_t);
CEF_BASE_ONLY_(cef_render_process_handler_t);
CEF_BASE_ONLY_(cef_request_context_handler_t);
CEF_BASE_ONLY_(cef_request_context_t);
CEF_BASE_ONLY_(cef_dictionary_value_t);
CEF_BASE_ONLY_(cef_audio_handler_t);
CEF_BASE_ONLY_(cef_command_handler_t);
CEF_BASE_ONLY_(cef_download_handler_t);
CEF_BASE_ONLY_(cef_drag_handler_t);
CEF_BASE_ONLY_(cef_find_handler_t);
CEF_BASE_ONLY_(cef_focus_handler_t);
CEF_BASE_ONLY_(cef_frame_handler_t);
CEF_BASE_ONLY_(cef_permission_handler_t);
CEF_BASE_ONLY_(cef_keyboard_handler_t);
CEF_BASE_ONLY_(cef_print_handler_t);
CEF_BASE_ONLY_(cef_accessibility_handler_t);
CEF_BASE_ONLY_(cef_resource_request_handler_t);
CEF_BASE_ONLY_(cef_process_message_t);
CEF_BASE_ONLY_(cef_drag_data_t);
CEF_BASE_ONLY_(cef_auth_callback_t);
CEF_BASE_ONLY_(cef_sslinfo_t);
CEF_BASE_ONLY_(cef_select_client_certificate_callback_t);
CEF_BASE_ONLY_(cef_unresponsive_process_callback_t);
CEF_BASE_ONLY_(cef_context_menu_params_t);
CEF_BASE_ONLY_(cef_run_quick_menu_callback_t);
CEF_BASE_ONLY_(cef_resource_skip_callback_t);
CEF_BASE_ONLY_(cef_resource_read_callback_t);
#undef CEF_BASE_ONLY_

/* Records the program never reads: passed by pointer, contents private to the engine. */
typedef struct _cef_preference_registrar_t cef_preference_registrar_t;
typedef struct _cef_popup_features_t cef_popup_features_t;
typedef struct _cef_touch_handle_state_t cef_touch_handle_state_t;
typedef struct _cef_cursor_info_t cef_cursor_info_t;

/* ---- Plain values ----------------------------------------------------------------------- */

typedef struct _cef_rect_t {
    int x, y, width, height;
} cef_rect_t;

typedef struct _cef_point_t {
    int x, y;
} cef_point_t;

typedef struct _cef_size_t {
    int width, height;
} cef_size_t;

typedef struct _cef_range_t {
    uint32_t from, to;
} cef_range_t;

/* ARGB, 8 bits per channel; alpha 0 is fully transparent. */
typedef uint32_t cef_color_t;
typedef unsigned long cef_window_handle_t; /* an X11 window; 0 for none */
typedef unsigned long cef_cursor_handle_t;

typedef enum {
    LOGSEVERITY_DEFAULT = 0,
    LOGSEVERITY_VERBOSE = 1,
    LOGSEVERITY_INFO = 2,
    LOGSEVERITY_WARNING = 3,
    LOGSEVERITY_ERROR = 4,
} cef_log_severity_t;

typedef enum {
    LOG_ITEMS_DEFAULT = 0,
} cef_log_items_t;

/* Option bits of cef_scheme_registrar_t::add_custom_scheme. SECURE and CORS_ENABLED become
   WebKit's secure and CORS-enabled schemes; STANDARD gives the scheme's URLs a
   "scheme://host[:port]" origin. CSP_BYPASSING: a page's fetch and XMLHttpRequest calls to the
   scheme reach its handler whatever the page's Content-Security-Policy says; the engine carries
   them itself (not through WebKit's loader), sends no preflight, sets Origin to the calling
   document's security origin as its scripts see `self.origin` ("null" for an opaque one, as a
   sandboxed document has, whatever its URL; a value the page gives is dropped, as are the other
   headers a page may not set), passes the calling frame to the factory, and hands the page the
   response only when it is same-origin or its Access-Control-Allow-Origin is "*" or that Origin;
   a cross-origin page then sees the safelisted response headers and those
   Access-Control-Expose-Headers names. */
typedef enum {
    CEF_SCHEME_OPTION_NONE = 0,
    CEF_SCHEME_OPTION_STANDARD = 1,
    CEF_SCHEME_OPTION_SECURE = 8,
    CEF_SCHEME_OPTION_CORS_ENABLED = 16,
    CEF_SCHEME_OPTION_CSP_BYPASSING = 32,
    CEF_SCHEME_OPTION_FETCH_ENABLED = 64,
} cef_scheme_options_t;

/* Modifier and state bits of key, mouse and wheel events. */
typedef uint32_t cef_event_flags_t;
enum {
    EVENTFLAG_NONE = 0,
    EVENTFLAG_CAPS_LOCK_ON = 1,
    EVENTFLAG_SHIFT_DOWN = 2,
    EVENTFLAG_CONTROL_DOWN = 4,
    EVENTFLAG_ALT_DOWN = 8,
    EVENTFLAG_LEFT_MOUSE_BUTTON = 16,
    EVENTFLAG_MIDDLE_MOUSE_BUTTON = 32,
    EVENTFLAG_RIGHT_MOUSE_BUTTON = 64,
    EVENTFLAG_COMMAND_DOWN = 128,
    EVENTFLAG_NUM_LOCK_ON = 256,
    EVENTFLAG_ALTGR_DOWN = 4096,
    EVENTFLAG_PRECISION_SCROLLING_DELTA = 16384,
};

typedef enum {
    KEYEVENT_RAWKEYDOWN = 0,
    KEYEVENT_KEYDOWN = 1, /* accepted for completeness; the program never sends it */
    KEYEVENT_KEYUP = 2,
    KEYEVENT_CHAR = 3,
} cef_key_event_type_t;

typedef struct _cef_key_event_t {
    cef_key_event_type_t type;
    cef_event_flags_t modifiers;
    int windows_key_code; /* Windows virtual-key code; 0 when the key has none */
    int native_key_code;  /* the GDK hardware key code */
    int is_system_key;
    cef_char16_t character;
    cef_char16_t unmodified_character;
    int focus_on_editable_field;
} cef_key_event_t;

typedef enum {
    MBT_LEFT = 0,
    MBT_MIDDLE = 1,
    MBT_RIGHT = 2,
} cef_mouse_button_type_t;

/* A pointer event: position in logical pixels of the view. */
typedef struct _cef_mouse_event_t {
    int x;
    int y;
    cef_event_flags_t modifiers;
} cef_mouse_event_t;

/* Which layer a paint is for. */
typedef enum {
    PET_VIEW = 0,
    PET_POPUP = 1,
} cef_paint_element_type_t;

/* Pixel layout of accelerated frames. */
typedef enum {
    CEF_COLOR_TYPE_RGBA_8888 = 0,
    CEF_COLOR_TYPE_BGRA_8888 = 1,
} cef_color_type_t;

#define CEF_ACCELERATED_PAINT_MAX_PLANES 4

typedef struct _cef_accelerated_paint_plane_t {
    int fd; /* a dmabuf descriptor owned by the engine; duplicate it to keep it */
    uint32_t stride;
    uint64_t offset;
} cef_accelerated_paint_plane_t;

/* One accelerated (dmabuf) frame, valid for the on_accelerated_paint call. */
typedef struct _cef_accelerated_paint_info_t {
    int plane_count;
    cef_accelerated_paint_plane_t planes[CEF_ACCELERATED_PAINT_MAX_PLANES];
    uint64_t modifier; /* DRM format modifier */
    cef_color_type_t format;
    cef_rect_t visible_rect; /* the painted part of the coded frame */
    cef_size_t coded_size;
} cef_accelerated_paint_info_t;

typedef enum {
    CEF_TEXT_INPUT_MODE_DEFAULT = 0,
    CEF_TEXT_INPUT_MODE_NONE = 1, /* the focused element takes no text */
} cef_text_input_mode_t;

typedef enum {
    CT_POINTER = 0,
    CT_CROSS = 1,
    CT_HAND = 2,
    CT_IBEAM = 3,
    CT_WAIT = 4,
    CT_HELP = 5,
    CT_EASTRESIZE = 6,
    CT_NORTHRESIZE = 7,
    CT_NORTHEASTRESIZE = 8,
    CT_NORTHWESTRESIZE = 9,
    CT_SOUTHRESIZE = 10,
    CT_SOUTHEASTRESIZE = 11,
    CT_SOUTHWESTRESIZE = 12,
    CT_WESTRESIZE = 13,
    CT_NORTHSOUTHRESIZE = 14,
    CT_EASTWESTRESIZE = 15,
    CT_NORTHEASTSOUTHWESTRESIZE = 16,
    CT_NORTHWESTSOUTHEASTRESIZE = 17,
    CT_COLUMNRESIZE = 18,
    CT_ROWRESIZE = 19,
    CT_MIDDLEPANNING = 20,
    CT_EASTPANNING = 21,
    CT_NORTHPANNING = 22,
    CT_NORTHEASTPANNING = 23,
    CT_NORTHWESTPANNING = 24,
    CT_SOUTHPANNING = 25,
    CT_SOUTHEASTPANNING = 26,
    CT_SOUTHWESTPANNING = 27,
    CT_WESTPANNING = 28,
    CT_MOVE = 29,
    CT_VERTICALTEXT = 30,
    CT_CELL = 31,
    CT_CONTEXTMENU = 32,
    CT_ALIAS = 33,
    CT_PROGRESS = 34,
    CT_NODROP = 35,
    CT_COPY = 36,
    CT_NONE = 37,
    CT_NOTALLOWED = 38,
    CT_ZOOMIN = 39,
    CT_ZOOMOUT = 40,
    CT_GRAB = 41,
    CT_GRABBING = 42,
    CT_MIDDLE_PANNING_VERTICAL = 43,
    CT_MIDDLE_PANNING_HORIZONTAL = 44,
    CT_CUSTOM = 45,
    CT_DND_NONE = 46,
    CT_DND_MOVE = 47,
    CT_DND_COPY = 48,
    CT_DND_LINK = 49,
} cef_cursor_type_t;

/* Why a page's web process ended. */
typedef enum {
    TS_ABNORMAL_TERMINATION = 0,
    TS_PROCESS_WAS_KILLED = 1,
    TS_PROCESS_CRASHED = 2,
    TS_PROCESS_OOM = 3,
    TS_LAUNCH_FAILED = 4,
    TS_INTEGRITY_FAILURE = 5,
} cef_termination_status_t;

typedef enum {
    FILE_DIALOG_OPEN = 0,
    FILE_DIALOG_OPEN_MULTIPLE = 1,
    FILE_DIALOG_OPEN_FOLDER = 2,
    FILE_DIALOG_SAVE = 3,
} cef_file_dialog_mode_t;

typedef enum {
    JSDIALOGTYPE_ALERT = 0,
    JSDIALOGTYPE_CONFIRM = 1,
    JSDIALOGTYPE_PROMPT = 2,
} cef_jsdialog_type_t;

typedef enum {
    CEF_RUNTIME_STYLE_DEFAULT = 0,
    CEF_RUNTIME_STYLE_ALLOY = 2,
} cef_runtime_style_t;

/* ---- Start-up: arguments, settings, command line, schemes, app --------------------------- */

typedef struct _cef_main_args_t {
    int argc;
    char** argv; /* the program name first; must outlive the engine */
} cef_main_args_t;

/* Every field not set is zero or an empty string. The strings stay the caller's. */
typedef struct _cef_settings_t {
    size_t size; /* sizeof(cef_settings_t) */
    /* 1: web content runs without a sandbox. 0: sandboxed, through `sandbox_helper_path` when it
       is set, else through unprivileged user namespaces. */
    int no_sandbox;
    /* The root-owned setuid sandbox helper the program found usable; ignored when no_sandbox
       is 1. */
    cef_string_t sandbox_helper_path;
    cef_string_t browser_subprocess_path; /* the sub-process program, kept for reference */
    int multi_threaded_message_loop;      /* must be 1: the engine runs its own threads */
    int external_message_pump;            /* must be 0 */
    int windowless_rendering_enabled;
    /* 1: the process's arguments do not reach the command line of
       on_before_command_line_processing (it holds the program name only). */
    int command_line_args_disabled;
    /* The directory of everything the engine keeps on disk, and of the single-instance lock and
       hand-off socket; empty: nothing on disk and no single-instance check. Created 0700. */
    cef_string_t root_cache_path;
    cef_string_t cache_path; /* the profile; empty: root_cache_path. Created 0700. */
    int persist_session_cookies;
    cef_log_severity_t log_severity; /* the renderer's; the engine's own warnings always print */
    cef_log_items_t log_items;
    cef_string_t resources_dir_path;
    cef_string_t locales_dir_path;
    /* This engine has no remote debugger: 0. Any other port is reported in one line and nothing
       listens on it (the renderer's inspector opens in a window: show_dev_tools). */
    int remote_debugging_port;
    cef_color_t background_color;
} cef_settings_t;

/* A process's command line: switches ("--name" or "--name=value") and arguments; "--" ends the
   switches. Methods may be called from any thread.
   What the engine reads of the browser process's line once on_before_command_line_processing
   returned, each turning off its renderer counterpart: "no-pings" (hyperlink-auditing pings),
   "disable-spell-checking", "disable-notifications" (the Notifications and Push APIs), and in
   "disable-features" SpellCheck, SpellCheckService, PushMessaging, SafeBrowsing, PasswordManager
   (stored HTTP credentials) and LocalNetworkAccessChecks. Every other switch means nothing to
   it. */
typedef struct _cef_command_line_t {
    cef_base_ref_counted_t base;
    /* 1 when the switch is present. */
    int (*has_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
    /* The switch's value (empty when it has none), the caller's to free; NULL when absent. */
    cef_string_userfree_t (*get_switch_value)(struct _cef_command_line_t* self,
                                              const cef_string_t* name);
    /* Sets the switch without a value, replacing a value it had. */
    void (*append_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
    /* Sets the switch to `value`, replacing the value it had. */
    void (*append_switch_with_value)(struct _cef_command_line_t* self, const cef_string_t* name,
                                     const cef_string_t* value);
} cef_command_line_t;

/* Scoped: valid during on_register_custom_schemes only. */
typedef struct _cef_scheme_registrar_t {
    cef_base_scoped_t base;
    /* Registers a custom scheme (lower-case URL scheme syntax, not a built-in web scheme) with
       cef_scheme_options_t bits; 1 when registered, 0 for a bad name, unknown option bits or a
       scheme already registered. */
    int (*add_custom_scheme)(struct _cef_scheme_registrar_t* self, const cef_string_t* scheme_name,
                             int options);
} cef_scheme_registrar_t;

struct _cef_client_t;

/* Browser-process events (UI thread). */
typedef struct _cef_browser_process_handler_t {
    cef_base_ref_counted_t base;
    /* Optional; never called by this engine, which keeps no preferences of its own. */
    void (*on_register_custom_preferences)(struct _cef_browser_process_handler_t* self,
                                           int preferences_type,
                                           cef_preference_registrar_t* registrar);
    /* Optional; the engine runs: its functions work from here on. */
    void (*on_context_initialized)(struct _cef_browser_process_handler_t* self);
    /* Optional; never called: the engine starts no sub-process of its own. */
    void (*on_before_child_process_launch)(struct _cef_browser_process_handler_t* self,
                                           cef_command_line_t* command_line);
    /* Optional; another launch with the same root cache handed its command line and working
       directory to this instance. 1 when handled. */
    int (*on_already_running_app_relaunch)(struct _cef_browser_process_handler_t* self,
                                           cef_command_line_t* command_line,
                                           const cef_string_t* current_directory);
    /* Optional; never called: there is no external message pump. */
    void (*on_schedule_message_pump_work)(struct _cef_browser_process_handler_t* self,
                                          int64_t delay_ms);
    /* Optional; never called: browsers always get their client at creation. */
    struct _cef_client_t* (*get_default_client)(struct _cef_browser_process_handler_t* self);
    /* Optional; never called. */
    cef_request_context_handler_t* (*get_default_request_context_handler)(
        struct _cef_browser_process_handler_t* self);
} cef_browser_process_handler_t;

/* The program's app object. */
typedef struct _cef_app_t {
    cef_base_ref_counted_t base;
    /* Optional; edits the command line of the process before the engine reads it. `process_type`
       is NULL in the browser process, else the --type value. Calling thread, once per process. */
    void (*on_before_command_line_processing)(struct _cef_app_t* self,
                                              const cef_string_t* process_type,
                                              cef_command_line_t* command_line);
    /* Optional; registers the custom schemes. Calling thread, once per process. */
    void (*on_register_custom_schemes)(struct _cef_app_t* self, cef_scheme_registrar_t* registrar);
    /* Optional; never called: the engine has no resource bundle of its own. */
    cef_resource_bundle_handler_t* (*get_resource_bundle_handler)(struct _cef_app_t* self);
    /* Optional; the browser-process handler, asked once in cef_initialize. */
    cef_browser_process_handler_t* (*get_browser_process_handler)(struct _cef_app_t* self);
    /* Optional; never called: web processes are the renderer's own. */
    cef_render_process_handler_t* (*get_render_process_handler)(struct _cef_app_t* self);
} cef_app_t;

/* ---- Requests, responses and scheme handlers (IO thread) --------------------------------- */

typedef struct _cef_post_data_element_t {
    cef_base_ref_counted_t base;
    /* Bytes the element holds (0 for a file element). */
    size_t (*get_bytes_count)(struct _cef_post_data_element_t* self);
    /* Copies up to `size` bytes into `bytes`; the number copied. */
    size_t (*get_bytes)(struct _cef_post_data_element_t* self, size_t size, void* bytes);
} cef_post_data_element_t;

/* A request body. The engine carries a body of up to 16 MiB whole, as one bytes element; of a
   larger one it keeps nothing (it stops reading it there): no elements, and
   has_excluded_elements answers 1. */
typedef struct _cef_post_data_t {
    cef_base_ref_counted_t base;
    /* 1 when the body has parts these elements do not hold. */
    int (*has_excluded_elements)(struct _cef_post_data_t* self);
    size_t (*get_element_count)(struct _cef_post_data_t* self);
    /* Fills up to *elements_count new element references (the caller releases each) and sets
     *elements_count to the number filled. */
    void (*get_elements)(struct _cef_post_data_t* self, size_t* elements_count,
                         cef_post_data_element_t** elements);
} cef_post_data_t;

typedef struct _cef_request_t {
    cef_base_ref_counted_t base;
    cef_string_userfree_t (*get_url)(struct _cef_request_t* self);
    cef_string_userfree_t (*get_method)(struct _cef_request_t* self);
    /* The body, a new reference; NULL without one. */
    cef_post_data_t* (*get_post_data)(struct _cef_request_t* self);
    /* The header's value, the caller's to free; NULL when absent. */
    cef_string_userfree_t (*get_header_by_name)(struct _cef_request_t* self,
                                                const cef_string_t* name);
} cef_request_t;

typedef struct _cef_response_t {
    cef_base_ref_counted_t base;
    void (*set_status)(struct _cef_response_t* self, int status);
    void (*set_mime_type)(struct _cef_response_t* self, const cef_string_t* mime_type);
    /* Sets a header; with `overwrite` 1 it replaces an earlier value, else it is added. */
    void (*set_header_by_name)(struct _cef_response_t* self, const cef_string_t* name,
                               const cef_string_t* value, int overwrite);
} cef_response_t;

/* Continues a request that a resource handler deferred; callable once, from any thread. */
typedef struct _cef_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_callback_t* self);
} cef_callback_t;

/* One request's response (IO thread). */
typedef struct _cef_resource_handler_t {
    cef_base_ref_counted_t base;
    /* Starts the request. Return 1 and set *handle_request to 1 when the response is ready now;
       set it to 0 to answer later through `callback` (keep a reference); return 0 to cancel. */
    int (*open)(struct _cef_resource_handler_t* self, struct _cef_request_t* request,
                int* handle_request, cef_callback_t* callback);
    /* Optional; only used when `open` is NULL; same meaning without handle_request. */
    int (*process_request)(struct _cef_resource_handler_t* self, struct _cef_request_t* request,
                           cef_callback_t* callback);
    /* Fills the response; *response_length the body length (-1 unknown). This engine does not
       redirect: a non-empty *redirect_url fails the request. */
    void (*get_response_headers)(struct _cef_resource_handler_t* self, cef_response_t* response,
                                 int64_t* response_length, cef_string_t* redirect_url);
    /* Optional; skips bytes of the body: 1 with *bytes_skipped set, 0 to fail. */
    int (*skip)(struct _cef_resource_handler_t* self, int64_t bytes_to_skip, int64_t* bytes_skipped,
                cef_resource_skip_callback_t* callback);
    /* Copies up to bytes_to_read body bytes into data_out: 1 with *bytes_read > 0, or 0 with
     *bytes_read 0 at the end of the body. `callback` is NULL in this engine: a read answers
     at once (1 with no bytes also ends the body). The engine gathers the whole body before the
     page sees any of it. */
    int (*read)(struct _cef_resource_handler_t* self, void* data_out, int bytes_to_read,
                int* bytes_read, cef_resource_read_callback_t* callback);
    /* Optional; only used when `read` is NULL; same meaning. */
    int (*read_response)(struct _cef_resource_handler_t* self, void* data_out, int bytes_to_read,
                         int* bytes_read, cef_callback_t* callback);
    /* The request ended before the body was read (open returned 0, the browser closed or the
       engine shut down while it waited); the handler may be released next. */
    void (*cancel)(struct _cef_resource_handler_t* self);
} cef_resource_handler_t;

struct _cef_browser_t;
struct _cef_frame_t;

/* Makes a resource handler for each request of its scheme and domain (IO thread). */
typedef struct _cef_scheme_handler_factory_t {
    cef_base_ref_counted_t base;
    /* A new handler (a reference for the engine); NULL lets the request fail. `browser` and
       `frame` are NULL when unknown: WebKit does not say which frame asks for a resource, so
       only the page requests of a CSP_BYPASSING scheme carry their frame. */
    cef_resource_handler_t* (*create)(struct _cef_scheme_handler_factory_t* self,
                                      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
                                      const cef_string_t* scheme_name,
                                      struct _cef_request_t* request);
} cef_scheme_handler_factory_t;

/* ---- Browsers --------------------------------------------------------------------------- */

typedef struct _cef_window_info_t {
    size_t size; /* sizeof(cef_window_info_t) */
    cef_string_t window_name;
    cef_rect_t bounds; /* the view until get_view_rect answers */
    cef_window_handle_t parent_window;
    /* Must be 1 (and windowless_rendering_enabled in the settings): the engine makes windowless
       browsers only. */
    int windowless_rendering_enabled;
    /* Accelerated (dmabuf) paints instead of CPU paints. This engine has no dmabuf path: such a
       browser paints nothing at all, unless a test control says otherwise. */
    int shared_texture_enabled;
    /* One paint per send_external_begin_frame (when anything changed), none without. */
    int external_begin_frame_enabled;
    cef_runtime_style_t runtime_style;
} cef_window_info_t;

typedef struct _cef_browser_settings_t {
    size_t size;               /* sizeof(cef_browser_settings_t) */
    int windowless_frame_rate; /* at most this many paints per second, 1..240; 0: 30 */
    /* ARGB of what the page leaves unpainted; 0: the settings' background_color. Alpha 0 leaves
       it fully transparent in the paints. */
    cef_color_t background_color;
} cef_browser_settings_t;

/* What get_screen_info reports about the view's screen. */
typedef struct _cef_screen_info_t {
    float device_scale_factor;
    int depth;
    int depth_per_component;
    int is_monochrome;
    cef_rect_t rect;
    cef_rect_t available_rect;
} cef_screen_info_t;

typedef struct _cef_frame_t {
    cef_base_ref_counted_t base;
    int (*is_main)(struct _cef_frame_t* self);
    /* The frame's URL, the caller's to free (empty before the first load). */
    cef_string_userfree_t (*get_url)(struct _cef_frame_t* self);
    /* Runs a script in the frame's document later (never inside this call). */
    void (*execute_java_script)(struct _cef_frame_t* self, const cef_string_t* code,
                                const cef_string_t* script_url, int start_line);
    /* The frame's identifier, unique in its browser, the caller's to free (empty for the main
       frame before its first document). */
    cef_string_userfree_t (*get_identifier)(struct _cef_frame_t* self);
} cef_frame_t;

/* The browser's host side. Every method returns at once; its effects and the callbacks they
   cause follow on the engine's threads.

   Input (set_focus and the send_*_event methods) reaches the page in the order of the calls,
   across kinds (a key sent after a click is handled after it), each event once the page handled
   the one before (at most 1 s each when the page does not answer). Positions are logical pixels
   of the view. Keys: a raw key-down with the char event that follows it (same key codes) is one
   key press, typing that character; a key-up is its release; the key value comes from the
   Windows key code for keys without a character, else from the character. Char events of their
   own (no raw key-down before them) are text committed to the focused editable element,
   consecutive ones as one commit with surrogate pairs joined; elsewhere they are dropped. Mouse
   clicks carry their own click count (1 to 3; more counts as 3). Wheel deltas of 120 scroll what
   one notch of a mouse wheel scrolls, without animation. While the popup (an open <select> list)
   shows, it takes the input as its own window would: the pointer over it highlights the item
   under it, a click there chooses that item, a press elsewhere only closes it, the wheel over it
   scrolls it; every key goes to it (arrows, Page Up and Down, Home and End move the highlight,
   Return chooses, Escape closes it), and the page gets neither those events nor the rest of a
   key or click that began on the popup. */
typedef struct _cef_browser_host_t {
    cef_base_ref_counted_t base;
    /* Closes the browser: do_close (unless forced) then on_before_close follow. */
    void (*close_browser)(struct _cef_browser_host_t* self, int force_close);
    /* Gives the view keyboard focus (1) or takes it (0). */
    void (*set_focus)(struct _cef_browser_host_t* self, int focus);
    /* The view's size changed: the engine asks get_view_rect and get_screen_info again. */
    void (*was_resized)(struct _cef_browser_host_t* self);
    void (*notify_screen_info_changed)(struct _cef_browser_host_t* self);
    void (*send_key_event)(struct _cef_browser_host_t* self, const cef_key_event_t* event);
    void (*send_mouse_click_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                   cef_mouse_button_type_t type, int mouse_up, int click_count);
    void (*send_mouse_move_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                  int mouse_leave);
    /* Deltas in wheel units, 120 per notch; positive scrolls up and left. */
    void (*send_mouse_wheel_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                   int delta_x, int delta_y);
    /* With external begin-frames: paint one frame now. */
    void (*send_external_begin_frame)(struct _cef_browser_host_t* self);
    void (*set_windowless_frame_rate)(struct _cef_browser_host_t* self, int frame_rate);
    /* Opens the developer tools (the renderer's inspector of this page) in a top-level window of
       their own, titled `window_info`'s window_name at its bounds, after the life-span handler's
       on_before_dev_tools_popup (which may edit them); a second call raises the window. `client`,
       `settings` and `inspect_element_at` may be NULL and are not used: the tools are not a
       browser of this engine. */
    void (*show_dev_tools)(struct _cef_browser_host_t* self, const cef_window_info_t* window_info,
                           struct _cef_client_t* client, const cef_browser_settings_t* settings,
                           const cef_point_t* inspect_element_at);
} cef_browser_host_t;

typedef struct _cef_browser_t {
    cef_base_ref_counted_t base;
    /* New references; NULL once the browser is closed. */
    cef_browser_host_t* (*get_host)(struct _cef_browser_t* self);
    cef_frame_t* (*get_main_frame)(struct _cef_browser_t* self);
    /* Loads the main frame's document again, from its URL; after its web process ended, in a
       new one. Returns at once; nothing on a closed browser. */
    void (*reload)(struct _cef_browser_t* self);
} cef_browser_t;

/* ---- The client's handlers (UI thread) -------------------------------------------------- */

typedef struct _cef_render_handler_t {
    cef_base_ref_counted_t base;
    cef_accessibility_handler_t* (*get_accessibility_handler)(struct _cef_render_handler_t* self);
    /* 1 when the screen rectangle was filled. */
    int (*get_root_screen_rect)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                                cef_rect_t* rect);
    /* The view in logical pixels; width and height at least 1. */
    void (*get_view_rect)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                          cef_rect_t* rect);
    /* 1 when the screen position of a view point was filled. */
    int (*get_screen_point)(struct _cef_render_handler_t* self, cef_browser_t* browser, int view_x,
                            int view_y, int* screen_x, int* screen_y);
    /* 1 when `screen_info` was filled (paints are then at view size x device scale). */
    int (*get_screen_info)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                           cef_screen_info_t* screen_info);
    void (*on_popup_show)(struct _cef_render_handler_t* self, cef_browser_t* browser, int show);
    /* The popup's rectangle in view coordinates. The popup is the open list of a <select>
       element, drawn by the engine. */
    void (*on_popup_size)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                          const cef_rect_t* rect);
    /* A CPU frame: premultiplied BGRA, width x 4 bytes per row, valid for the call; the dirty
       rectangles say what changed. */
    void (*on_paint)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                     cef_paint_element_type_t type, size_t dirty_rects_count,
                     const cef_rect_t* dirty_rects, const void* buffer, int width, int height);
    /* An accelerated frame (window info's shared_texture_enabled). */
    void (*on_accelerated_paint)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                                 cef_paint_element_type_t type, size_t dirty_rects_count,
                                 const cef_rect_t* dirty_rects,
                                 const cef_accelerated_paint_info_t* info);
    void (*get_touch_handle_size)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                                  int orientation, cef_size_t* size);
    void (*on_touch_handle_state_changed)(struct _cef_render_handler_t* self,
                                          cef_browser_t* browser,
                                          const cef_touch_handle_state_t* state);
    /* 1 when the program runs the drag itself; 0 cancels it. */
    int (*start_dragging)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                          cef_drag_data_t* drag_data, uint32_t allowed_operations, int x, int y);
    void (*update_drag_cursor)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                               uint32_t operation);
    void (*on_scroll_offset_changed)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                                     double x, double y);
    void (*on_ime_composition_range_changed)(struct _cef_render_handler_t* self,
                                             cef_browser_t* browser,
                                             const cef_range_t* selected_range,
                                             size_t character_bounds_count,
                                             const cef_rect_t* character_bounds);
    /* The main frame's text selection changed; NULL text for none (an empty selection). Inside
       a text field `selected_range` holds its start and end offsets in UTF-16 code units, else
       0 and the text's length. */
    void (*on_text_selection_changed)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                                      const cef_string_t* selected_text,
                                      const cef_range_t* selected_range);
    /* An element that takes text gained focus in the focused view (DEFAULT), or the focus left
       it, or the view lost focus (NONE); reported on each change. */
    void (*on_virtual_keyboard_requested)(struct _cef_render_handler_t* self,
                                          cef_browser_t* browser, cef_text_input_mode_t input_mode);
} cef_render_handler_t;

typedef struct _cef_life_span_handler_t {
    cef_base_ref_counted_t base;
    /* A page asks for a new window. 1 cancels it; 0 lets the engine open it with the (possibly
       edited) window info, client and settings. */
    int (*on_before_popup)(struct _cef_life_span_handler_t* self, cef_browser_t* browser,
                           cef_frame_t* frame, const cef_string_t* target_url,
                           int target_disposition, int user_gesture,
                           const cef_popup_features_t* features, cef_window_info_t* window_info,
                           struct _cef_client_t** client, cef_browser_settings_t* settings,
                           cef_dictionary_value_t** extra_info);
    /* A popup allowed by on_before_popup was not created. */
    void (*on_before_popup_aborted)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
    /* The developer tools are about to open; the arguments may be edited. */
    void (*on_before_dev_tools_popup)(struct _cef_life_span_handler_t* self, cef_browser_t* browser,
                                      cef_window_info_t* window_info, struct _cef_client_t** client,
                                      cef_browser_settings_t* settings,
                                      cef_dictionary_value_t** extra_info);
    /* The browser exists; from now on its host methods act. */
    void (*on_after_created)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
    /* A non-forced close: 0 proceeds, 1 keeps the browser open. */
    int (*do_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
    /* The browser is closed: the last callback for it. */
    void (*on_before_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
} cef_life_span_handler_t;

typedef struct _cef_load_handler_t {
    cef_base_ref_counted_t base;
    void (*on_loading_state_change)(struct _cef_load_handler_t* self, cef_browser_t* browser,
                                    int is_loading, int can_go_back, int can_go_forward);
    /* A frame's next document is about to commit: its response has come, after any redirects
       (this engine reports the main frame only). `frame`'s get_url answers that document's URL.
       Scripts run in `frame` during this call run in that document before its own scripts, and
       in no other document; when the call takes longer than 1 s, the document commits without
       them. A document WebKit makes without a response (its error pages) gets no call. */
    void (*on_load_start)(struct _cef_load_handler_t* self, cef_browser_t* browser,
                          cef_frame_t* frame, int transition_type);
    void (*on_load_end)(struct _cef_load_handler_t* self, cef_browser_t* browser,
                        cef_frame_t* frame, int http_status_code);
    /* The main frame's document could not be loaded (`error_text` and `failed_url` may be
       NULL). Unless the load was aborted (ERR_ABORTED), the engine's error page follows as a
       load of its own: opaque, with the URL, the error and a button that loads it again. A
       document that an HTTP error status answers without a body gets that page too. */
    void (*on_load_error)(struct _cef_load_handler_t* self, cef_browser_t* browser,
                          cef_frame_t* frame, int error_code, const cef_string_t* error_text,
                          const cef_string_t* failed_url);
} cef_load_handler_t;

typedef struct _cef_display_handler_t {
    cef_base_ref_counted_t base;
    void (*on_address_change)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                              cef_frame_t* frame, const cef_string_t* url);
    void (*on_title_change)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                            const cef_string_t* title);
    void (*on_favicon_urlchange)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                                 cef_string_list_t icon_urls);
    void (*on_fullscreen_mode_change)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                                      int fullscreen);
    /* 1: the engine shows no tooltip. */
    int (*on_tooltip)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                      cef_string_t* text);
    void (*on_status_message)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                              const cef_string_t* value);
    /* 1: the engine does not log the message itself. */
    int (*on_console_message)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                              cef_log_severity_t level, const cef_string_t* message,
                              const cef_string_t* source, int line);
    /* 1 when the program resized the view itself. */
    int (*on_auto_resize)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                          const cef_size_t* new_size);
    void (*on_loading_progress_change)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                                       double progress);
    /* The cursor over the page changed. `cursor` is 0 (no native handle); `custom_cursor_info`
       is NULL unless `type` is CT_CUSTOM (an image cursor of the page, whose pixels are not
       offered). 1 when the program applied the cursor. */
    int (*on_cursor_change)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                            cef_cursor_handle_t cursor, cef_cursor_type_t type,
                            const cef_cursor_info_t* custom_cursor_info);
    void (*on_media_access_change)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                                   int has_video_access, int has_audio_access);
    /* 1 when the program moved or resized the view itself. */
    int (*on_contents_bounds_change)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                                     const cef_rect_t* new_bounds);
    /* 1 when `rect` was filled. */
    int (*get_root_window_screen_rect)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                                       cef_rect_t* rect);
} cef_display_handler_t;

/* Continues a JavaScript or before-unload dialog; callable once, from any thread. */
typedef struct _cef_jsdialog_callback_t {
    cef_base_ref_counted_t base;
    void (*cont)(struct _cef_jsdialog_callback_t* self, int success,
                 const cef_string_t* user_input);
} cef_jsdialog_callback_t;

typedef struct _cef_jsdialog_handler_t {
    cef_base_ref_counted_t base;
    /* 1 when the program runs the dialog and will continue `callback`; 0 with
     *suppress_message 1 answers it as dismissed at once. */
    int (*on_jsdialog)(struct _cef_jsdialog_handler_t* self, cef_browser_t* browser,
                       const cef_string_t* origin_url, cef_jsdialog_type_t dialog_type,
                       const cef_string_t* message_text, const cef_string_t* default_prompt_text,
                       cef_jsdialog_callback_t* callback, int* suppress_message);
    /* 1 when the program answers through `callback` (now or later). */
    int (*on_before_unload_dialog)(struct _cef_jsdialog_handler_t* self, cef_browser_t* browser,
                                   const cef_string_t* message_text, int is_reload,
                                   cef_jsdialog_callback_t* callback);
    void (*on_reset_dialog_state)(struct _cef_jsdialog_handler_t* self, cef_browser_t* browser);
    void (*on_dialog_closed)(struct _cef_jsdialog_handler_t* self, cef_browser_t* browser);
} cef_jsdialog_handler_t;

/* The items of a context menu about to be shown. */
typedef struct _cef_menu_model_t {
    cef_base_ref_counted_t base;
    /* Removes every item; 1 on success. */
    int (*clear)(struct _cef_menu_model_t* self);
} cef_menu_model_t;

/* Answers run_context_menu; callable once, from any thread. */
typedef struct _cef_run_context_menu_callback_t {
    cef_base_ref_counted_t base;
    void (*cancel)(struct _cef_run_context_menu_callback_t* self);
} cef_run_context_menu_callback_t;

typedef struct _cef_context_menu_handler_t {
    cef_base_ref_counted_t base;
    void (*on_before_context_menu)(struct _cef_context_menu_handler_t* self, cef_browser_t* browser,
                                   cef_frame_t* frame, cef_context_menu_params_t* params,
                                   cef_menu_model_t* model);
    /* 1 when the program shows the menu itself and answers through `callback`. */
    int (*run_context_menu)(struct _cef_context_menu_handler_t* self, cef_browser_t* browser,
                            cef_frame_t* frame, cef_context_menu_params_t* params,
                            cef_menu_model_t* model, cef_run_context_menu_callback_t* callback);
    /* 1 when the program handled the command. */
    int (*on_context_menu_command)(struct _cef_context_menu_handler_t* self, cef_browser_t* browser,
                                   cef_frame_t* frame, cef_context_menu_params_t* params,
                                   int command_id, cef_event_flags_t event_flags);
    void (*on_context_menu_dismissed)(struct _cef_context_menu_handler_t* self,
                                      cef_browser_t* browser, cef_frame_t* frame);
    /* 1 when the program shows the quick menu itself. */
    int (*run_quick_menu)(struct _cef_context_menu_handler_t* self, cef_browser_t* browser,
                          cef_frame_t* frame, const cef_point_t* location, const cef_size_t* size,
                          int edit_state_flags, cef_run_quick_menu_callback_t* callback);
    int (*on_quick_menu_command)(struct _cef_context_menu_handler_t* self, cef_browser_t* browser,
                                 cef_frame_t* frame, int command_id, cef_event_flags_t event_flags);
    void (*on_quick_menu_dismissed)(struct _cef_context_menu_handler_t* self,
                                    cef_browser_t* browser, cef_frame_t* frame);
} cef_context_menu_handler_t;

/* Answers a file dialog; callable once, from any thread. */
typedef struct _cef_file_dialog_callback_t {
    cef_base_ref_counted_t base;
    /* The chosen paths (empty: nothing chosen); the list stays the caller's. */
    void (*cont)(struct _cef_file_dialog_callback_t* self, cef_string_list_t file_paths);
} cef_file_dialog_callback_t;

typedef struct _cef_dialog_handler_t {
    cef_base_ref_counted_t base;
    /* 1 when the program answers through `callback` (now or later); 0 for the engine's own
       dialog. The filter lists may be NULL. */
    int (*on_file_dialog)(struct _cef_dialog_handler_t* self, cef_browser_t* browser,
                          cef_file_dialog_mode_t mode, const cef_string_t* title,
                          const cef_string_t* default_file_path, cef_string_list_t accept_filters,
                          cef_string_list_t accept_extensions,
                          cef_string_list_t accept_descriptions,
                          cef_file_dialog_callback_t* callback);
} cef_dialog_handler_t;

typedef struct _cef_request_handler_t {
    cef_base_ref_counted_t base;
    /* Every navigation of every frame; 1 cancels it. WebKit does not say which frame navigates:
       the main frame is named for the engine's own loads, for the main frame's trusted link
       clicks and form submissions, for history steps and reloads, and for redirects while the
       main frame's load runs; every other navigation (a frame's src, a script moving a frame or
       the page) gets a sub-frame whose identifier and URL are empty, and a sub-frame's link
       click or submission gets that frame with its identifier and URL. */
    int (*on_before_browse)(struct _cef_request_handler_t* self, cef_browser_t* browser,
                            cef_frame_t* frame, cef_request_t* request, int user_gesture,
                            int is_redirect);
    /* A link the page wants opened elsewhere (`target_url` may be NULL); 1 cancels it. */
    int (*on_open_urlfrom_tab)(struct _cef_request_handler_t* self, cef_browser_t* browser,
                               cef_frame_t* frame, const cef_string_t* target_url,
                               int target_disposition, int user_gesture);
    /* NULL: the engine's default handling of the request. */
    cef_resource_request_handler_t* (*get_resource_request_handler)(
        struct _cef_request_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
        cef_request_t* request);
    /* 1 when the program answers through `callback`; 0 cancels the authentication. */
    int (*get_auth_credentials)(struct _cef_request_handler_t* self, cef_browser_t* browser,
                                const cef_string_t* origin_url, int is_proxy,
                                const cef_string_t* host, int port, const cef_string_t* realm,
                                const cef_string_t* scheme, cef_auth_callback_t* callback);
    /* 1 when the program answers through `callback`; 0 cancels the request. */
    int (*on_certificate_error)(struct _cef_request_handler_t* self, cef_browser_t* browser,
                                int cert_error, const cef_string_t* request_url,
                                cef_sslinfo_t* ssl_info, cef_callback_t* callback);
    /* 1 when the program answers through `callback`; 0: the engine's default. */
    int (*on_select_client_certificate)(struct _cef_request_handler_t* self, cef_browser_t* browser,
                                        int is_proxy, const cef_string_t* host, int port,
                                        cef_select_client_certificate_callback_t* callback);
    void (*on_render_view_ready)(struct _cef_request_handler_t* self, cef_browser_t* browser);
    /* 1 when the program answers through `callback`; 0: the engine's default. */
    int (*on_render_process_unresponsive)(struct _cef_request_handler_t* self,
                                          cef_browser_t* browser,
                                          cef_unresponsive_process_callback_t* callback);
    void (*on_render_process_responsive)(struct _cef_request_handler_t* self,
                                         cef_browser_t* browser);
    /* `error_string` may be NULL. */
    void (*on_render_process_terminated)(struct _cef_request_handler_t* self,
                                         cef_browser_t* browser, cef_termination_status_t status,
                                         int error_code, const cef_string_t* error_string);
    void (*on_document_available_in_main_frame)(struct _cef_request_handler_t* self,
                                                cef_browser_t* browser);
} cef_request_handler_t;

/* The browser's client: each getter returns a new reference to its handler, or NULL. */
typedef struct _cef_client_t {
    cef_base_ref_counted_t base;
    cef_audio_handler_t* (*get_audio_handler)(struct _cef_client_t* self);
    cef_command_handler_t* (*get_command_handler)(struct _cef_client_t* self);
    cef_context_menu_handler_t* (*get_context_menu_handler)(struct _cef_client_t* self);
    cef_dialog_handler_t* (*get_dialog_handler)(struct _cef_client_t* self);
    cef_display_handler_t* (*get_display_handler)(struct _cef_client_t* self);
    cef_download_handler_t* (*get_download_handler)(struct _cef_client_t* self);
    cef_drag_handler_t* (*get_drag_handler)(struct _cef_client_t* self);
    cef_find_handler_t* (*get_find_handler)(struct _cef_client_t* self);
    cef_focus_handler_t* (*get_focus_handler)(struct _cef_client_t* self);
    cef_frame_handler_t* (*get_frame_handler)(struct _cef_client_t* self);
    cef_permission_handler_t* (*get_permission_handler)(struct _cef_client_t* self);
    cef_jsdialog_handler_t* (*get_jsdialog_handler)(struct _cef_client_t* self);
    cef_keyboard_handler_t* (*get_keyboard_handler)(struct _cef_client_t* self);
    cef_life_span_handler_t* (*get_life_span_handler)(struct _cef_client_t* self);
    cef_load_handler_t* (*get_load_handler)(struct _cef_client_t* self);
    cef_print_handler_t* (*get_print_handler)(struct _cef_client_t* self);
    cef_render_handler_t* (*get_render_handler)(struct _cef_client_t* self);
    cef_request_handler_t* (*get_request_handler)(struct _cef_client_t* self);
    /* 1 when the program handled the message. */
    int (*on_process_message_received)(struct _cef_client_t* self, cef_browser_t* browser,
                                       cef_frame_t* frame, int source_process,
                                       cef_process_message_t* message);
} cef_client_t;

/* ---- Functions -------------------------------------------------------------------------- */

/* The running engine's version text: CEF_VERSION, "+", and its renderer with the version of the
   renderer library in use ("151.3.18+webkitgtk-2.50.6"). Valid for the whole process; may be
   called at any time, before cef_api_hash too. */
CEF_EXPORT const char* cef_version_text(void);

/* Selects the API version; must come before every other engine call except cef_version_text and
   the string and string-list functions. `entry` 0 answers the API hash (a hex digest of this
   header); NULL for another entry or a version this engine does not offer. The first selection
   stays. */
CEF_EXPORT const char* cef_api_hash(int version, int entry);

/* Starts the engine in the browser process: the app callbacks, the switches they leave on the
   command line, the cache directories, the single-instance check and the engine threads. 1 on
   success; 0 on failure, with the reason in cef_get_exit_code
   (CEF_RESULT_CODE_HANDED_TO_RUNNING_INSTANCE when another instance with the same root cache took
   this launch). `sandbox_info` must be NULL. Once shut down, the engine may be initialised again.
 */
CEF_EXPORT int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings,
                              cef_app_t* application, void* sandbox_info);

/* The exit code of the last failed cef_initialize; 0 after a success. */
CEF_EXPORT int cef_get_exit_code(void);

/* Stops the engine threads (callbacks in flight finish first), releases every object the engine
   kept and the single-instance lock. Does nothing when the engine is not initialised, or when
   called on an engine thread. */
CEF_EXPORT void cef_shutdown(void);

/* Runs a sub-process: with a non-empty --type switch, the app's
   on_before_command_line_processing and on_register_custom_schemes for that type, then the
   sub-process's result (0; see the test controls). Without one (the browser process) it returns
   -1 and calls nothing. The engine starts no sub-process of its own: sub-processes run only when
   started by hand. `sandbox_info` must be NULL. */
CEF_EXPORT int cef_execute_process(const cef_main_args_t* args, cef_app_t* application,
                                   void* sandbox_info);

/* Requests a windowless browser for `url` (empty: about:blank) with `client` (may be NULL); it
   arrives in the life-span handler's on_after_created on the UI thread, before its first load
   starts. 1 when requested, 0 when refused (with the reason on standard error). `extra_info` and
   `request_context` must be NULL. The engine keeps a reference to `client` until the browser
   is closed; browsers still open at cef_shutdown are dropped there without further callbacks. */
CEF_EXPORT int cef_browser_host_create_browser(const cef_window_info_t* window_info,
                                               cef_client_t* client, const cef_string_t* url,
                                               const cef_browser_settings_t* settings,
                                               cef_dictionary_value_t* extra_info,
                                               cef_request_context_t* request_context);

/* Serves requests of a scheme registered with add_custom_scheme, for one domain (empty: every
   domain), through `factory`, replacing the factory registered before; a NULL factory removes
   it. 1 on success; 0 when the engine is not initialised or the scheme is not registered. */
CEF_EXPORT int cef_register_scheme_handler_factory(const cef_string_t* scheme_name,
                                                   const cef_string_t* domain_name,
                                                   cef_scheme_handler_factory_t* factory);

#ifdef __cplusplus
}
#endif

#endif /* MIRN_ENGINE_ENGINE_H_ */
