#pragma once

// The thin layer between the program and libmpv's client and render API: texts and JSON values
// in, texts and JSON values out, and every negative libmpv status as one readable error text.
// Every libmpv call of the program is made here; libmpv's own headers stay in ffi.cpp. It keeps
// no state: each operation works on the handle or render context its caller owns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

struct mpv_handle;
struct mpv_node;
struct mpv_render_context;

namespace mpv::ffi {

// The one owner of a libmpv core: shared by the player, its event thread and the render context
// attached to it, and destroyed with mpv_terminate_destroy when the last of them lets go. The
// render path holds its reference until its render context is freed, so the core always outlives
// the context, as libmpv demands. Once destroyed, the heap the core freed is given back to the
// system (base/memory.h), off the thread that let go.
using Core = std::shared_ptr<mpv_handle>;

// mpv_create; "mpv_create() returned null" when libmpv gives no handle. The first call opens
// libmpv: "libmpv could not be loaded: " and why, for this and every later call, when it cannot.
base::Result<Core> create();

// A copy of `text` for libmpv (c_str() is the C string); `text` quoted and " contains an interior
// NUL" when it holds a NUL byte.
base::Result<std::string> cstr(std::string_view text);
// libmpv's text for `code`, then " (mpv error {code})"; "mpv error {code}" without a text.
std::string error_string(int code);

// mpv_set_option_string; "{name}={value}: {error}" on failure.
base::Result<void> set_option(mpv_handle* handle, std::string_view name, std::string_view value);
// The same, except that an option libmpv does not know counts as success.
base::Result<void> set_option_if_present(mpv_handle* handle, std::string_view name,
                                         std::string_view value);
// The property as a node, converted to JSON.
base::Result<json::Value> get_property(mpv_handle* handle, std::string_view name);
// The property set from a node built out of `value`.
base::Result<void> set_property(mpv_handle* handle, std::string_view name,
                                const json::Value& value);
// The same queued with mpv_set_property_async (reply id 0): libmpv applies the requests of one
// handle in order, and nothing waits for the outcome.
base::Result<void> set_property_async(mpv_handle* handle, std::string_view name,
                                      const json::Value& value);
// The property as a string (invalid UTF-8 replaced); "{name} is unavailable" for a null string.
base::Result<std::string> get_string_property(mpv_handle* handle, std::string_view name);
// mpv_command; "mpv command needs at least one argument" for an empty list.
base::Result<void> command(mpv_handle* handle, const std::vector<std::string>& args);
// mpv_command_ret: the command's result as JSON (null for a command that answers nothing).
base::Result<json::Value> command_ret(mpv_handle* handle, const std::vector<std::string>& args);
// mpv_observe_property with reply id 0, in node format.
base::Result<void> observe(mpv_handle* handle, std::string_view name);
// mpv_initialize.
base::Result<void> initialize(mpv_handle* handle);
// mpv_request_log_messages at `level` (libmpv's level names).
base::Result<void> request_log_messages(mpv_handle* handle, std::string_view level);
// mpv_wakeup: a thread waiting in `wait_event` returns at once.
void wakeup(mpv_handle* handle);
// mpv_hook_add with reply id 0: libmpv waits at every `name` hook until this handle continues it.
base::Result<void> hook_add(mpv_handle* handle, std::string_view name, int priority);
// mpv_hook_continue: the hook event `id` is done.
void hook_continue(mpv_handle* handle, std::uint64_t id);

// MPV_ERROR_PROPERTY_UNAVAILABLE, for `error_string`.
inline constexpr int PROPERTY_UNAVAILABLE = -10;
// MPV_ERROR_LOADING_FAILED: a file that could not be opened or played.
inline constexpr int LOADING_FAILED = -13;

// Why a file ended (mpv_end_file_reason).
enum class EndReason { Eof, Stop, Quit, Error, Redirect, Unknown };

// One libmpv event as the player reads it. Texts are copies with invalid UTF-8 replaced.
struct Event {
    enum class Kind {
        None,  // nothing within the time-out
        Shutdown,
        LogMessage,
        StartFile,
        EndFile,
        FileLoaded,
        PlaybackRestart,
        PropertyChange,
        Hook,   // a hook this handle added: continue it with `hook_continue`
        Other,  // any other event, or one that came without its data
    };
    Kind kind = Kind::None;
    // LogMessage.
    std::string level;
    std::string prefix;
    std::string text;
    // EndFile (Unknown and 0 when libmpv gave no details): the reason, and libmpv's status when
    // the file ended in an error (negative), else 0.
    EndReason reason = EndReason::Unknown;
    int error = 0;
    // EndFile of a playlist that libmpv read: how many entries it put in its place.
    int inserted = 0;
    // PropertyChange: the property and its value, null unless libmpv gave a node. Hook: the
    // hook's name, and its id for `hook_continue`.
    std::string name;
    json::Value value;
    std::uint64_t hook_id = 0;
};
// mpv_wait_event for at most `timeout` seconds; a null event reads as Shutdown.
Event wait_event(mpv_handle* handle, double timeout);

// libmpv's render context for one core: the one owner of an mpv_render_context, which it frees
// in `reset` (and its destructor) only. An OpenGL one is created, used and freed on the main
// thread with the GL context it was made on current (making that context current is the caller's
// part); a software one renders into memory and needs no GL at all. It holds a reference to its
// core, which libmpv demands outlive the context.
class RenderContext {
  public:
    // What the context is made with: GL's entry points by name, and the window system's display
    // (at most one), which hardware decoding needs.
    struct Gl {
        void* (*get_proc_address)(void* context, const char* name) = nullptr;
        void* wayland_display = nullptr;
        void* x11_display = nullptr;
    };

    // mpv_render_context_create on the current GL context: the OpenGL API, `gl`'s entry points,
    // advanced control, then the display given. libmpv's error text when it refuses.
    static base::Result<RenderContext> create(const Core& core, const Gl& gl);
    // mpv_render_context_create with libmpv's software renderer (frames scaled and converted on
    // the CPU into memory the caller owns), advanced control on. libmpv's error text when it
    // refuses.
    static base::Result<RenderContext> create_software(const Core& core);

    RenderContext() = default;
    RenderContext(RenderContext&& other) noexcept;
    RenderContext& operator=(RenderContext&& other) noexcept;
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;
    ~RenderContext() { reset(); }

    explicit operator bool() const { return context_ != nullptr; }

    // mpv_render_context_free, then lets go of the core; nothing without a context.
    void reset();
    // Gives the context up unfreed, and its core with it (never destroyed): for a context whose
    // GL context is gone, which must not be freed on another.
    void leak();

    // mpv_render_context_set_update_callback; null removes it. libmpv calls it on its threads.
    void set_update_callback(void (*callback)(void* data), void* data);
    // mpv_render_context_update: true when a new frame is due.
    bool update();
    // mpv_render_context_render into `framebuffer` of `width` × `height`, its first row at the
    // bottom unless `flip_y` is 0, never waiting for the frame's display time.
    void render(int framebuffer, std::int32_t width, std::int32_t height, int flip_y);
    // Software contexts: the current frame scaled into `width` × `height` pixels at `pixels`, rows
    // `stride` bytes apart, top row first, as B G R X bytes ("bgr0"), never waiting for the frame's
    // display time. libmpv writes every byte from `pixels` to `pixels + stride × height`, and is
    // fastest when both `pixels` and `stride` are multiples of 64.
    void render_software(std::int32_t width, std::int32_t height, std::size_t stride, void* pixels);
    // Takes the due frame as shown without drawing it.
    void skip();

  private:
    RenderContext(mpv_render_context* context, Core core)
        : context_(context), core_(std::move(core)) {}

    mpv_render_context* context_ = nullptr;
    Core core_;
};

// A node tree as JSON; never fails. Deeper than json::MAX_DEPTH, a level becomes null.
json::Value node_to_value(const mpv_node& node);

// Owns everything a node tree built from one JSON value points into, for one libmpv call.
class NodeArena {
  public:
    NodeArena();
    ~NodeArena();
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    // The tree of `value`, valid while the arena lives. Objects go to libmpv with their keys in
    // byte order. Fails on an interior NUL in a string or key, and on nesting deeper than
    // json::MAX_DEPTH.
    base::Result<mpv_node*> build(const json::Value& value);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mpv::ffi
