/*
 * Runs windowless browsers behind a C function-table interface, with the program's callbacks on
 * the UI loop and the WebKit views on the GLib main thread. A call enters through `Host`,
 * `Browser` or `MainFrame`, and `BrowserCore` posts it to where the `View` or the handlers may be
 * touched; the view's reports travel back through `on_ui`. `Renderer` holds the browser list, the
 * loop pointer and the shared web context. Creation goes through `make_objects`, `start` and
 * `build_view`, in that order. Closing sets `closed_`, which makes queued tasks fall through, then
 * drops the handlers and frees the view.
 */
#include "engine/browser.h"

#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "engine/callbacks.h"
#include "engine/frames.h"
#include "engine/log.h"
#include "engine/loop.h"
#include "engine/main_queue.h"
#include "engine/resource.h"
#include "engine/test_control.h"
#include "engine/text.h"
#include "engine/view.h"
#include "engine/web_context.h"

// Read by pointer only: the engine offers no popup features.
struct _cef_popup_features_t {
    int unused;
};
// Read by pointer only: an image cursor's pixels are not offered.
struct _cef_cursor_info_t {
    int unused;
};

namespace engine {
namespace {

// The largest view side in device pixels.
constexpr int kMaxDeviceSide = 16384;
constexpr int kDefaultFrameRate = 30;
constexpr int kMaxFrameRate = 240;

// Zero or less selects the default: 0 gives 30, 60 stays 60 and 1000 gives 240.
int clamp_frame_rate(int rate) {
    if (rate <= 0) return kDefaultFrameRate;
    return std::min(rate, kMaxFrameRate);
}

// ---- The program's objects -------------------------------------------------------------

struct Browser : Counted<cef_browser_t, Browser> {
    std::shared_ptr<BrowserCore> core;
    // The table functions are static so that C can call them, and find their object again through
    // `from`. They are noexcept because no exception may cross into a C caller.
    explicit Browser(std::shared_ptr<BrowserCore> c) : core(std::move(c)) {
        table.get_host = &get_host;
        table.get_main_frame = &get_main_frame;
        table.reload = &reload;
    }
    // Null once the browser has closed, so the program has to test the result.
    static cef_browser_host_t* get_host(cef_browser_t* self) noexcept {
        return from(self)->core->new_host_ref();
    }
    static cef_frame_t* get_main_frame(cef_browser_t* self) noexcept {
        return from(self)->core->new_frame_ref();
    }
    static void reload(cef_browser_t* self) noexcept { from(self)->core->reload(); }
};

struct Host : Counted<cef_browser_host_t, Host> {
    std::shared_ptr<BrowserCore> core;
    explicit Host(std::shared_ptr<BrowserCore> c) : core(std::move(c)) {
        table.close_browser = &close_browser;
        table.set_focus = &set_focus;
        table.was_resized = &was_resized;
        table.notify_screen_info_changed = &notify_screen_info_changed;
        table.send_key_event = &send_key_event;
        table.send_mouse_click_event = &send_mouse_click_event;
        table.send_mouse_move_event = &send_mouse_move_event;
        table.send_mouse_wheel_event = &send_mouse_wheel_event;
        table.send_external_begin_frame = &send_external_begin_frame;
        table.set_windowless_frame_rate = &set_windowless_frame_rate;
        table.show_dev_tools = &show_dev_tools;
    }
    static BrowserCore& of(cef_browser_host_t* self) { return *from(self)->core; }

    static void close_browser(cef_browser_host_t* self, int force_close) noexcept {
        of(self).close(force_close != 0);
    }
    // The call carries no size: the new one is asked of the program's render handler, on the UI
    // thread.
    static void was_resized(cef_browser_host_t* self) noexcept { of(self).requery_geometry(); }
    static void notify_screen_info_changed(cef_browser_host_t* self) noexcept {
        of(self).requery_geometry();
    }
    static void send_external_begin_frame(cef_browser_host_t* self) noexcept {
        of(self).external_begin_frame();
    }
    static void set_windowless_frame_rate(cef_browser_host_t* self, int frame_rate) noexcept {
        of(self).set_frame_rate(frame_rate);
    }
    static void set_focus(cef_browser_host_t* self, int focus) noexcept {
        of(self).send_input(FocusInput{focus != 0});
    }
    static void send_key_event(cef_browser_host_t* self, const cef_key_event_t* e) noexcept {
        // The type comes from C and may hold any number, so values outside the known key events
        // are dropped here rather than carried to the view.
        if (!e || e->type < KEYEVENT_RAWKEYDOWN || e->type > KEYEVENT_CHAR) return;
        of(self).send_input(
            KeyInput{e->type, e->modifiers, e->windows_key_code, e->native_key_code, e->character});
    }
    static void send_mouse_click_event(cef_browser_host_t* self, const cef_mouse_event_t* e,
                                       cef_mouse_button_type_t type, int mouse_up,
                                       int click_count) noexcept {
        // An unknown button is dropped like a null event. A click count of 0 or less is raised to
        // 1 below, so the view gets at least a single click.
        if (!e || type < MBT_LEFT || type > MBT_RIGHT) return;
        of(self).send_input(
            ClickInput{e->x, e->y, e->modifiers, type, mouse_up != 0, std::max(click_count, 1)});
    }
    static void send_mouse_move_event(cef_browser_host_t* self, const cef_mouse_event_t* e,
                                      int mouse_leave) noexcept {
        if (!e) return;
        of(self).send_input(MoveInput{e->x, e->y, e->modifiers, mouse_leave != 0});
    }
    static void send_mouse_wheel_event(cef_browser_host_t* self, const cef_mouse_event_t* e,
                                       int delta_x, int delta_y) noexcept {
        if (!e) return;
        of(self).send_input(WheelInput{e->x, e->y, e->modifiers, delta_x, delta_y});
    }
    static void show_dev_tools(cef_browser_host_t* self, const cef_window_info_t* window_info,
                               cef_client_t*, const cef_browser_settings_t* settings,
                               const cef_point_t*) noexcept {
        // The client and the inspected point are not passed on; only the window info and the
        // settings have a say.
        of(self).show_dev_tools(window_info, settings);
    }
};

// The browser's main frame; one made for a load start answers the URL of the document it is for.
struct MainFrame : Counted<cef_frame_t, MainFrame> {
    std::shared_ptr<BrowserCore> core;
    std::optional<std::string> document_url;
    explicit MainFrame(std::shared_ptr<BrowserCore> c,
                       std::optional<std::string> document = std::nullopt)
        : core(std::move(c)), document_url(std::move(document)) {
        table.is_main = &is_main;
        table.get_url = &get_url;
        table.execute_java_script = &execute_java_script;
        table.get_identifier = &get_identifier;
    }
    static int is_main(cef_frame_t*) noexcept { return 1; }
    static cef_string_userfree_t get_identifier(cef_frame_t* self) noexcept {
        // An id of zero becomes an empty string, not "0".
        std::uint64_t id = from(self)->core->frames->main_id();
        return make_userfree(id ? std::to_string(id) : std::string());
    }
    static cef_string_userfree_t get_url(cef_frame_t* self) noexcept {
        const MainFrame* f = from(self);
        // A frame made for a load start keeps its own URL, because the core's `url_` changes as
        // soon as the view reports an address and may name another page by the time the callback
        // runs.
        return make_userfree(f->document_url ? *f->document_url : f->core->url());
    }
    static void execute_java_script(cef_frame_t* self, const cef_string_t* code,
                                    const cef_string_t* script_url, int start_line) noexcept {
        from(self)->core->execute({to_utf8(code), to_utf8(script_url), start_line});
    }
};

// An owned ABI string for the length of a callback.
class Arg {
  public:
    explicit Arg(std::string_view utf8) : value_(make_string(utf8)) {}
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    // The string ends with the callback it was made for, so a callee that wants it for longer must
    // copy it.
    ~Arg() { cef_string_utf16_clear(&value_); }
    const cef_string_t* get() const { return &value_; }

  private:
    cef_string_t value_;
};

// "scheme://host[:port]" of a URL; the URL itself when it has no host.
std::string origin_of(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return url;
    // Remains the answer for a URL that parses but has no host, such as about:blank.
    std::string origin = url;
    if (const char* host = g_uri_get_host(uri); host && *host) {
        origin = std::string(g_uri_get_scheme(uri)) + "://" + host;
        // GLib gives -1 for a URL without a port, so only a port written in the URL is appended.
        if (g_uri_get_port(uri) > 0) origin += ":" + std::to_string(g_uri_get_port(uri));
    }
    g_uri_unref(uri);
    return origin;
}

}  // namespace

// ---- LoadStart -------------------------------------------------------------------------

void LoadStart::add(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

// Leaves the list empty, so a second call returns nothing. The lock is needed because scripts are
// added on the UI thread, while the taking happens on whichever thread drops the last reference to
// the load start's answer.
std::vector<Script> LoadStart::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(scripts_, {});
}

// ---- Renderer --------------------------------------------------------------------------

Renderer::Renderer(RendererSettings settings, Loop* ui, std::thread::id init_thread)
    : settings_(std::move(settings)), init_thread_(init_thread), ui_(ui) {}

Renderer::~Renderer() = default;

// A return of 1 means that the browser was registered and its start posted, not that it exists:
// the view is built later on the main thread, and `on_after_created` tells the program. Refused
// arguments, or a renderer already stopped, give 0.
int Renderer::create_browser(const cef_window_info_t* window_info, cef_client_t* client,
                             const cef_string_t* url, const cef_browser_settings_t* settings) {
    // The size tells whether the caller was built with the same struct layout; with another one,
    // the fields read below would lie at the wrong offsets.
    if (!window_info || window_info->size != sizeof(cef_window_info_t)) {
        log("cef_browser_host_create_browser needs window info with size ",
            std::to_string(sizeof(cef_window_info_t)));
        return 0;
    }
    if (!settings || settings->size != sizeof(cef_browser_settings_t)) {
        log("cef_browser_host_create_browser needs browser settings with size ",
            std::to_string(sizeof(cef_browser_settings_t)));
        return 0;
    }
    if (!window_info->windowless_rendering_enabled || !settings_.windowless_rendering) {
        log("this engine makes windowless browsers only: windowless_rendering_enabled must be 1 "
            "in the settings and in the window info");
        return 0;
    }
    BrowserCore::Options options;
    options.url = to_utf8(url);
    if (options.url.empty()) options.url = "about:blank";
    options.bounds = window_info->bounds;
    options.shared_texture = window_info->shared_texture_enabled != 0;
    options.external_begin_frame = window_info->external_begin_frame_enabled != 0;
    // Zero counts as not set and falls back to the colour from the engine-wide settings.
    options.background =
        settings->background_color ? settings->background_color : settings_.background_color;
    if (options.shared_texture) {
        // "memfd" makes `deliver_paint` hand over a file descriptor, while "cpu" leaves it with
        // the plain `on_paint` call.
        std::string mode = test_control::choice(test_control::ACCEL_PAINT, {"none", "memfd", "cpu"})
                               .value_or("none");
        options.accelerated = mode == "memfd" ? AcceleratedPaint::Memfd
                              : mode == "cpu" ? AcceleratedPaint::Cpu
                                              : AcceleratedPaint::Nothing;
        if (options.accelerated == AcceleratedPaint::Nothing)
            log("shared textures were asked for, but this engine has no dmabuf path: the browser "
                "paints nothing");
    }
    std::shared_ptr<BrowserCore> core;
    {
        // One lock covers the test of `ui_` and the insertion, so `stop` either finds this browser
        // in its copy of the list or has already made this call fail.
        std::lock_guard lock(mutex_);
        if (!ui_) return 0;
        options.id = next_id_++;
        core = std::make_shared<BrowserCore>(shared_from_this(), Ref<cef_client_t>::retain(client),
                                             std::move(options),
                                             clamp_frame_rate(settings->windowless_frame_rate));
        browsers_.push_back(core);
    }
    // Must come after `make_shared`, since the objects take `shared_from_this`, and before `start`
    // is posted, since that already passes the browser object to the program's handlers.
    core->make_objects();
    post_ui([core] { core->start(); });
    return 1;
}

// Clearing `ui_` under the lock means that no method here touches the loop afterwards. The
// browsers are then marked closed, so that tasks still in a queue skip their work; their
// references stay until `release`.
void Renderer::stop() {
    std::vector<std::shared_ptr<BrowserCore>> browsers;
    {
        std::lock_guard lock(mutex_);
        ui_ = nullptr;
        browsers = browsers_;
    }
    for (const auto& core : browsers) core->halt();
}

// Needs the UI loop to have finished its tasks, because `drop` resets `handlers_`, which those
// tasks read without a lock.
void Renderer::release() {
    std::vector<std::shared_ptr<BrowserCore>> browsers;
    {
        std::lock_guard lock(mutex_);
        browsers.swap(browsers_);
    }
    // WebKit's objects belong to the main thread: torn down here when this thread is the one
    // that started the engine and nobody else runs the main loop, else posted there.
    GMainContext* main = g_main_context_default();
    bool inline_main = on_main_thread();
    bool acquired = false;
    // Acquiring succeeds only when no other thread owns the main context. Owning it lets the
    // thread that started the engine tear WebKit down here, even when the main loop no longer runs
    // and a posted task would never be reached.
    if (!inline_main && std::this_thread::get_id() == init_thread_ &&
        g_main_context_acquire(main)) {
        inline_main = acquired = true;
    }
    // Views go first, then the spare page, then the context they were made with. The captured
    // `self` and list keep the renderer and the browsers alive until a posted teardown has run.
    auto teardown = [self = shared_from_this(), browsers] {
        for (const auto& core : browsers) core->view.reset();
        if (WebKitWebView* warm = std::exchange(self->warm_, nullptr)) g_object_unref(warm);
        if (WebKitWebContext* context = std::exchange(self->context_, nullptr))
            g_object_unref(context);
    };
    // Before the teardown, so that a `build_view` still queued on the main thread sees the browser
    // closed and makes no new view.
    for (const auto& core : browsers) core->drop();
    if (inline_main)
        teardown();
    else
        post_main(std::move(teardown));
    // Only a context acquired above is released, to keep the two calls balanced.
    if (acquired) g_main_context_release(main);
}

void Renderer::post_ui(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (!ui_) {
        lock.unlock();
        return;  // the task and what it holds are dropped outside the lock
    }
    // Posted while the lock is held: otherwise `stop` could clear the pointer, and the loop could
    // end, between the test and this call.
    ui_->post(std::move(task));
}

bool Renderer::on_ui_thread() const {
    std::lock_guard lock(mutex_);
    return ui_ && ui_->on_thread();
}

// Made on first use and shared by the browsers of this renderer. There is no lock, so callers must
// stay on the main thread.
WebKitWebContext* Renderer::web_context() {
    if (!context_) {
        ContextOptions options;
        options.sandbox = settings_.sandbox;
        options.sandbox_helper_path = settings_.sandbox_helper_path;
        options.profile_dir = settings_.profile_dir;
        options.schemes = settings_.schemes;
        options.switches = settings_.switches;
        context_ = make_web_context(options);
    }
    return context_;
}

// Does nothing when a spare page exists or when the first browser has already asked for one. The
// floating reference of the new widget is sunk into an owned one, which `release` gives back.
void Renderer::warm_up() {
    if (warm_ || warm_taken_) return;
    warm_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), nullptr)));
    // WebKit keeps a process that committed nothing but about:blank for the page's first
    // navigation, wherever it goes.
    webkit_web_view_load_uri(warm_, "about:blank");
}

// Only the first caller can get the spare page. The flag is set even when there is none, which
// also stops a later `warm_up` from making a page that nobody would take. `warm_` keeps its
// pointer and its reference.
WebKitWebView* Renderer::take_warm_page() {
    if (warm_taken_) return nullptr;
    warm_taken_ = true;
    return warm_;
}

// Locals are destroyed in reverse order, so `gone` has to be declared before the lock to outlive
// it. A core that is not in the list, for instance after `release` emptied it, is ignored.
void Renderer::forget(const BrowserCore* core) {
    std::shared_ptr<BrowserCore> gone;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::find_if(browsers_.begin(), browsers_.end(),
                           [&](const auto& b) { return b.get() == core; });
    if (it == browsers_.end()) return;
    gone = std::move(*it);
    browsers_.erase(it);
}

// ---- BrowserCore -----------------------------------------------------------------------

struct BrowserCore::Handlers {
    // Each of these may be empty, since the program need not offer every handler; hence the null
    // tests before each use. They are fetched once, in `start`, and reused for the browser's whole
    // life.
    Ref<cef_render_handler_t> render;
    Ref<cef_life_span_handler_t> life_span;
    Ref<cef_load_handler_t> load;
    Ref<cef_display_handler_t> display;
    Ref<cef_jsdialog_handler_t> jsdialog;
    Ref<cef_context_menu_handler_t> context_menu;
    Ref<cef_dialog_handler_t> dialog;
    Ref<cef_request_handler_t> request;
};

BrowserCore::BrowserCore(std::shared_ptr<Renderer> renderer, Ref<cef_client_t> client,
                         Options options, int frame_rate)
    : frames(std::make_shared<FrameTable>()),
      renderer_(std::move(renderer)),
      options_(std::move(options)),
      frame_rate_(frame_rate),
      client_(std::move(client)) {}

BrowserCore::~BrowserCore() = default;

// Not part of the constructor, because `shared_from_this` needs an owner to exist already. Each
// object holds the core and the core holds each object; `drop` breaks that cycle, and without it
// neither side would be freed.
void BrowserCore::make_objects() {
    std::lock_guard lock(mutex_);
    browser_ = Browser::adopt(new Browser(shared_from_this()));
    host_ = Host::adopt(new Host(shared_from_this()));
    frame_ = MainFrame::adopt(new MainFrame(shared_from_this()));
}

// Locked and returned as a copy, because the view's reports replace `url_` while other threads may
// be reading it.
std::string BrowserCore::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

// The caller owns the returned reference. Once the browser is closed the answer is null, even
// while `browser_` is still held for the last callbacks.
cef_browser_t* BrowserCore::new_browser_ref() const {
    std::lock_guard lock(mutex_);
    return closed() ? nullptr : browser_.share();
}

cef_browser_host_t* BrowserCore::new_host_ref() const {
    std::lock_guard lock(mutex_);
    return closed() ? nullptr : host_.share();
}

cef_frame_t* BrowserCore::new_frame_ref() const {
    std::lock_guard lock(mutex_);
    return closed() ? nullptr : frame_.share();
}

cef_frame_t* BrowserCore::new_document_frame_ref(std::string document_url) {
    if (closed()) return nullptr;
    // The reference is leaked to the caller, who has to release it.
    return MainFrame::adopt(new MainFrame(shared_from_this(), std::move(document_url))).leak();
}

// For callback arguments: a new reference for the callee. Unlike `new_browser_ref` it does not
// look at `closed_`, because `on_before_close` is called after that flag was set and still needs
// its browser.
cef_browser_t* BrowserCore::browser_arg() {
    std::lock_guard lock(mutex_);
    return browser_.share();
}

cef_frame_t* BrowserCore::frame_arg() {
    std::lock_guard lock(mutex_);
    return frame_.share();
}

// The tests are made when the task runs, not when it is posted, so a browser closed in between
// gets no callback. They also let each body use `handlers_` without testing it again. The captured
// `self` keeps the core alive while the task waits.
void BrowserCore::on_ui(std::function<void(BrowserCore&)> body) {
    renderer_->post_ui([self = shared_from_this(), body = std::move(body)] {
        if (!self->closed() && self->handlers_) body(*self);
    });
}

// Runs on the UI thread, where the program's getters are called and where `handlers_` is used from
// then on.
void BrowserCore::start() {
    handlers_ = std::make_unique<Handlers>();
    // Without a client `handlers_` still exists with empty members, so `on_ui` goes on running its
    // bodies and each one finds no handler.
    if (cef_client_t* c = client_.get()) {
        Handlers& h = *handlers_;
        if (c->get_render_handler)
            h.render = Ref<cef_render_handler_t>::adopt(c->get_render_handler(c));
        if (c->get_life_span_handler)
            h.life_span = Ref<cef_life_span_handler_t>::adopt(c->get_life_span_handler(c));
        if (c->get_load_handler) h.load = Ref<cef_load_handler_t>::adopt(c->get_load_handler(c));
        if (c->get_display_handler)
            h.display = Ref<cef_display_handler_t>::adopt(c->get_display_handler(c));
        if (c->get_jsdialog_handler)
            h.jsdialog = Ref<cef_jsdialog_handler_t>::adopt(c->get_jsdialog_handler(c));
        if (c->get_context_menu_handler)
            h.context_menu = Ref<cef_context_menu_handler_t>::adopt(c->get_context_menu_handler(c));
        if (c->get_dialog_handler)
            h.dialog = Ref<cef_dialog_handler_t>::adopt(c->get_dialog_handler(c));
        if (c->get_request_handler)
            h.request = Ref<cef_request_handler_t>::adopt(c->get_request_handler(c));
    }
    // `stop` may have marked the browser closed from another thread while the getters ran.
    if (closed()) return;
    // The size is asked here because the render handler is called on the UI thread; the main
    // thread gets the answer by value.
    Geometry geometry = query_geometry();
    post_main([self = shared_from_this(), geometry] { self->build_view(geometry); });
}

// Runs on the main thread. A browser closed in the meantime gets no view, and an existing view is
// not replaced.
void BrowserCore::build_view(const Geometry& geometry) {
    if (closed() || view) return;
    view = std::make_unique<View>(*this, renderer_->web_context(), renderer_->take_warm_page(),
                                  geometry);
    // Posted before the load starts, so that the program is told of the browser ahead of the
    // reports this load causes.
    on_ui([](BrowserCore& c) {
        cef_life_span_handler_t* h = c.handlers_->life_span.get();
        if (h && h->on_after_created) h->on_after_created(h, c.browser_arg());
    });
    view->load(options_.url);
}

// Starts from the bounds given at creation, lets the render handler replace size and scale, and
// keeps both sides between 1 and the device limit. UI thread only, since it reads `handlers_`.
Geometry BrowserCore::query_geometry() {
    Geometry g;
    g.width = std::max(options_.bounds.width, 1);
    g.height = std::max(options_.bounds.height, 1);
    cef_render_handler_t* h = handlers_ ? handlers_->render.get() : nullptr;
    if (h && h->get_view_rect) {
        // Filled in beforehand, so a handler that writes nothing leaves the creation size in
        // force.
        cef_rect_t rect{0, 0, g.width, g.height};
        h->get_view_rect(h, browser_arg(), &rect);
        g.width = std::max(rect.width, 1);
        g.height = std::max(rect.height, 1);
    }
    if (h && h->get_screen_info) {
        cef_screen_info_t info{};
        info.device_scale_factor = 1.0f;
        // A refusal, or a scale that is zero, negative, infinite or not a number, leaves the
        // default scale in place; it would spoil the division below.
        if (h->get_screen_info(h, browser_arg(), &info) &&
            std::isfinite(info.device_scale_factor) && info.device_scale_factor > 0.0f) {
            g.scale = std::clamp(info.device_scale_factor, 0.25f, 8.0f);
        }
    }
    // The limit is in device pixels and the sides are not: at scale 2 it is 16384 / 2 = 8192, so a
    // width of 10000 becomes 8192. At scale 8 it is 2048.
    const int limit = static_cast<int>(kMaxDeviceSide / g.scale);
    g.width = std::min(g.width, limit);
    g.height = std::min(g.height, limit);
    return g;
}

void BrowserCore::close(bool force) {
    if (test_control::integer(test_control::NEVER_CLOSE).value_or(0) == 1) {
        log("close_browser ignored, as ", test_control::NEVER_CLOSE, " asks");
        return;
    }
    // Only posts, so the program may ask for a close from any thread; the question to its handler
    // and the teardown follow on the UI thread.
    renderer_->post_ui([self = shared_from_this(), force] { self->close_on_ui(force); });
}

void BrowserCore::close_on_ui(bool force) {
    // A second close request finds the browser closed or `handlers_` gone and ends here, so
    // `on_before_close` is not repeated.
    if (closed() || closing_ || !handlers_) return;
    cef_life_span_handler_t* life = handlers_->life_span.get();
    if (!force && life && life->do_close) {
        // Guards against a nested close, should the program run UI tasks from inside `do_close`. A
        // nonzero answer keeps the browser open; a forced close does not ask.
        closing_ = true;
        int keep = life->do_close(life, browser_arg());
        closing_ = false;
        if (keep) return;
    }
    // Requests that still wait for the program end now, with its handler's cancel.
    if (const auto& s = schemes())
        s->cancel_browser(Ref<cef_browser_t>::adopt(new_browser_ref()).get());
    // Set only after the pending requests were cancelled, because `new_browser_ref` answers null
    // from here on. Reports still queued are skipped from now on as well, which makes
    // `on_before_close` the last life span callback.
    closed_.store(true, std::memory_order_release);
    if (life && life->on_before_close) life->on_before_close(life, browser_arg());
    // Frees the handlers, so `life` must not be used below. The core itself survives `forget`
    // because the running task holds a reference.
    drop();
    renderer_->forget(this);
    // The view belongs to the main thread and is freed there; tasks queued after this one find no
    // view.
    post_main([self = shared_from_this()] { self->view.reset(); });
}

// Sets the atomic flag and releases nothing, so `stop` can call it while a UI task is still using
// the handlers.
void BrowserCore::halt() {
    closed_.store(true, std::memory_order_release);
}

// Releases all that the core holds of the program and its own three objects. Only for the UI
// thread, or once that thread's tasks are over. A second call finds everything empty.
void BrowserCore::drop() {
    halt();
    handlers_.reset();
    client_.reset();
    // Declared outside the locked block so that the references are released after the lock: a last
    // release runs a destructor, which should not happen while `mutex_` is held.
    Ref<cef_browser_t> browser;
    Ref<cef_browser_host_t> host;
    Ref<cef_frame_t> frame;
    {
        std::lock_guard lock(mutex_);
        browser = std::move(browser_);
        host = std::move(host_);
        frame = std::move(frame_);
    }
}

// Takes two hops, since the program is asked on the UI thread and the view may be changed only on
// the main thread.
void BrowserCore::requery_geometry() {
    on_ui([](BrowserCore& c) {
        Geometry geometry = c.query_geometry();
        post_main([self = c.shared_from_this(), geometry] {
            if (self->view) self->view->set_geometry(geometry);
        });
    });
}

void BrowserCore::external_begin_frame() {
    if (!options_.external_begin_frame || closed()) return;
    // The flag says that a task is already queued: ten calls before the main loop gets to run
    // cause one frame, not ten.
    if (begin_frame_posted_.exchange(true)) return;
    post_main([self = shared_from_this()] {
        // Cleared before the frame is begun, so that a call arriving during it queues another one
        // instead of being lost.
        self->begin_frame_posted_.store(false);
        if (self->view) self->view->begin_frame();
    });
}

void BrowserCore::reload() {
    if (closed()) return;
    post_main([self = shared_from_this()] {
        // There may be no view: the task can run before `build_view` or after a close.
        if (self->view) self->view->reload();
    });
}

// The rate is stored first and the task carries no value, so after several quick changes the view
// finds the latest one.
void BrowserCore::set_frame_rate(int rate) {
    frame_rate_.store(clamp_frame_rate(rate), std::memory_order_relaxed);
    if (closed()) return;
    post_main([self = shared_from_this()] {
        if (self->view) self->view->frame_rate_changed();
    });
}

// Usually evaluated by the view on the main thread. During `on_load_start` the script is collected
// instead, to be returned with that load's answer.
void BrowserCore::execute(Script script) {
    if (closed()) return;
    // capture_ belongs to the UI thread: read only there.
    if (renderer_->on_ui_thread() && capture_) {
        // Keeps the order of the calls. A separately posted script could reach the view apart from
        // the answer that the load start is to give.
        capture_->add(std::move(script));
        return;
    }
    post_main([self = shared_from_this(), script = std::move(script)] {
        if (self->view) self->view->evaluate(script);
    });
}

void BrowserCore::send_input(InputEvent event) {
    if (closed()) return;
    // Now, while the GDK event that caused the call is still the current one.
    const InputTime time = input_time_now();
    post_main([self = shared_from_this(), event = std::move(event), time]() mutable {
        if (self->view) self->view->input(std::move(event), time);
    });
}

// Copies what it needs at once, because the caller's structs may be gone when the UI task runs.
void BrowserCore::show_dev_tools(const cef_window_info_t* window_info,
                                 const cef_browser_settings_t* settings) {
    cef_window_info_t window{};
    window.size = sizeof window;
    std::string title;
    // A struct of another size is ignored as a whole and leaves zero bounds and an empty title.
    if (window_info && window_info->size == sizeof window) {
        window.bounds = window_info->bounds;
        window.parent_window = window_info->parent_window;
        window.runtime_style = window_info->runtime_style;
        title = to_utf8(&window_info->window_name);
    }
    cef_browser_settings_t chosen{};
    chosen.size = sizeof chosen;
    if (settings && settings->size == sizeof chosen) chosen = *settings;
    on_ui([window, title, chosen](BrowserCore& c) mutable {
        // The program may edit what the window will be; its strings are the engine's.
        cef_string_t name = make_string(title);
        window.window_name = name;
        if (cef_life_span_handler_t* h = c.handlers_->life_span.get();
            h && h->on_before_dev_tools_popup) {
            cef_client_t* proposed = c.client_.get();
            cef_client_t* client = proposed;
            cef_dictionary_value_t* extra = nullptr;
            h->on_before_dev_tools_popup(h, c.browser_arg(), &window, &client, &chosen, &extra);
            // A client put in place of the proposed one came with a reference; adopting it
            // releases it at the end of this block. The engine makes no use of it.
            Ref<cef_client_t> replaced =
                Ref<cef_client_t>::adopt(client != proposed ? client : nullptr);
            Ref<cef_dictionary_value_t> extra_info = Ref<cef_dictionary_value_t>::adopt(extra);
        }
        // Copied out before the strings behind it are freed.
        std::string shown = to_utf8(&window.window_name);
        // An unchanged pointer means both structs name the same buffer, and clearing both would
        // free it twice. Only a string the program put there needs a clear of its own.
        if (window.window_name.str != name.str) cef_string_utf16_clear(&window.window_name);
        cef_string_utf16_clear(&name);
        post_main([self = c.shared_from_this(), shown, bounds = window.bounds] {
            if (self->view) self->view->show_dev_tools(shown, bounds);
        });
    });
}

// ---- Reports from the view -------------------------------------------------------------

void BrowserCore::report_paint(cef_paint_element_type_t type,
                               std::shared_ptr<FramePool::Lease> frame,
                               std::vector<PixelRect> rects) {
    // The task holds the lease, so the frame stays reachable until the callback has returned or
    // the task is dropped.
    on_ui([type, frame = std::move(frame), rects = std::move(rects)](BrowserCore& c) {
        c.deliver_paint(type, frame->frame(), rects);
    });
}

// Hands one frame to the program, either as a file descriptor or as a pointer to the pixels. The
// changed rectangles are copied into the interface's own type first, and the array lasts only for
// the call.
void BrowserCore::deliver_paint(cef_paint_element_type_t type, const Frame& frame,
                                const std::vector<PixelRect>& rects) {
    cef_render_handler_t* h = handlers_->render.get();
    if (!h) return;
    std::vector<cef_rect_t> dirty;
    dirty.reserve(rects.size());
    for (const PixelRect& r : rects) dirty.push_back({r.x, r.y, r.width, r.height});
    if (options_.shared_texture && options_.accelerated == AcceleratedPaint::Memfd) {
        if (!h->on_accelerated_paint) return;
        int fd = memfd_create("mirn-engine-frame", MFD_CLOEXEC);
        if (fd < 0) {
            log("accelerated paint: memfd_create failed: ", error_text(errno));
            return;
        }
        const std::uint8_t* p = frame.pixels.data();
        std::size_t left = frame.pixels.size();
        // A write may take only part of the data, so it goes on from where the last one ended. An
        // interrupted write is repeated; a result of zero counts as a failure, so the loop cannot
        // spin.
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                log("accelerated paint: writing the frame failed: ", error_text(errno));
                ::close(fd);
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        cef_accelerated_paint_info_t info{};
        info.plane_count = 1;
        // Four bytes per pixel and no padding: a frame 1920 wide has a stride of 7680 bytes,
        // starting at offset 0.
        info.planes[0] = {fd, static_cast<uint32_t>(frame.width * 4), 0};
        info.modifier = 0;  // DRM_FORMAT_MOD_LINEAR
        info.format = CEF_COLOR_TYPE_BGRA_8888;
        info.visible_rect = {0, 0, frame.width, frame.height};
        info.coded_size = {frame.width, frame.height};
        // The descriptor is closed right after the callback, so a program that wants the frame
        // later has to duplicate or map it before returning.
        h->on_accelerated_paint(h, browser_arg(), type, dirty.size(), dirty.data(), &info);
        ::close(fd);
        return;
    }
    if (h->on_paint)
        h->on_paint(h, browser_arg(), type, dirty.size(), dirty.data(), frame.pixels.data(),
                    frame.width, frame.height);
}

void BrowserCore::report_popup_show(bool show) {
    on_ui([show](BrowserCore& c) {
        cef_render_handler_t* h = c.handlers_->render.get();
        if (h && h->on_popup_show) h->on_popup_show(h, c.browser_arg(), show ? 1 : 0);
    });
}

void BrowserCore::report_popup_size(PixelRect rect) {
    on_ui([rect](BrowserCore& c) {
        cef_render_handler_t* h = c.handlers_->render.get();
        cef_rect_t r{rect.x, rect.y, rect.width, rect.height};
        if (h && h->on_popup_size) h->on_popup_size(h, c.browser_arg(), &r);
    });
}

void BrowserCore::report_loading(bool loading, bool can_go_back, bool can_go_forward) {
    on_ui([=](BrowserCore& c) {
        cef_load_handler_t* h = c.handlers_->load.get();
        if (h && h->on_loading_state_change)
            h->on_loading_state_change(h, c.browser_arg(), loading, can_go_back, can_go_forward);
    });
}

void BrowserCore::report_load_start(std::string url,
                                    std::function<void(std::vector<Script>)> done) {
    // Answers however the task ends: run, skipped as closed, or dropped unrun.
    struct Finisher {
        std::function<void(std::vector<Script>)> done;
        LoadStart capture;
        // Runs when the last reference goes, on whatever thread that happens, and so posts the
        // answer to the main thread instead of calling `done` directly.
        ~Finisher() {
            post_main([done = std::move(done), scripts = capture.take()]() mutable {
                done(std::move(scripts));
            });
        }
    };
    // Shared because a `std::function` must be copyable: copies of the task then refer to one
    // `Finisher`, and `done` is answered once.
    auto finisher = std::make_shared<Finisher>();
    finisher->done = std::move(done);
    renderer_->post_ui([self = shared_from_this(), finisher, url = std::move(url)] {
        if (!self->closed() && self->handlers_) self->deliver_load_start(finisher->capture, url);
    });
}

void BrowserCore::deliver_load_start(LoadStart& capture, const std::string& url) {
    cef_load_handler_t* h = handlers_->load.get();
    if (!h || !h->on_load_start) return;
    auto frame = MainFrame::adopt(new MainFrame(shared_from_this(), url));
    // Set just for the length of the callback, so that `execute` collects only the scripts the
    // program sends from inside it. The pointer leads into the `Finisher`, which the running task
    // keeps alive.
    capture_ = &capture;
    h->on_load_start(h, browser_arg(), frame.leak(), 0);
    capture_ = nullptr;
}

void BrowserCore::report_load_end(int status) {
    on_ui([status](BrowserCore& c) {
        cef_load_handler_t* h = c.handlers_->load.get();
        if (h && h->on_load_end) h->on_load_end(h, c.browser_arg(), c.frame_arg(), status);
    });
}

void BrowserCore::report_load_error(int code, std::string text, std::string url) {
    on_ui([code, text = std::move(text), url = std::move(url)](BrowserCore& c) {
        cef_load_handler_t* h = c.handlers_->load.get();
        if (!h || !h->on_load_error) return;
        Arg error(text), failed(url);
        h->on_load_error(h, c.browser_arg(), c.frame_arg(), code, error.get(), failed.get());
    });
}

void BrowserCore::report_address(std::string url) {
    {
        // Stored before the callback is posted, so `url()` already gives the new address when the
        // program hears of it. The copy must come before the move below.
        std::lock_guard lock(mutex_);
        url_ = url;
    }
    on_ui([url = std::move(url)](BrowserCore& c) {
        cef_display_handler_t* h = c.handlers_->display.get();
        if (!h || !h->on_address_change) return;
        Arg address(url);
        h->on_address_change(h, c.browser_arg(), c.frame_arg(), address.get());
    });
}

void BrowserCore::report_title(std::string title) {
    on_ui([title = std::move(title)](BrowserCore& c) {
        cef_display_handler_t* h = c.handlers_->display.get();
        if (!h || !h->on_title_change) return;
        Arg text(title);
        h->on_title_change(h, c.browser_arg(), text.get());
    });
}

void BrowserCore::report_progress(double progress) {
    on_ui([progress](BrowserCore& c) {
        cef_display_handler_t* h = c.handlers_->display.get();
        if (h && h->on_loading_progress_change)
            h->on_loading_progress_change(h, c.browser_arg(), progress);
    });
}

void BrowserCore::report_console(cef_log_severity_t level, std::string message, std::string source,
                                 int line) {
    on_ui([=, message = std::move(message), source = std::move(source)](BrowserCore& c) {
        cef_display_handler_t* h = c.handlers_->display.get();
        if (h && h->on_console_message) {
            Arg text(message), where(source);
            // A nonzero answer means that the program took care of the message, and the engine
            // then logs nothing.
            if (h->on_console_message(h, c.browser_arg(), level, text.get(), where.get(), line))
                return;
        }
        cef_log_severity_t shown = c.renderer_->settings().log_severity;
        // The default setting counts as the information level: a warning is then printed and a
        // verbose message is not.
        if (shown == LOGSEVERITY_DEFAULT) shown = LOGSEVERITY_INFO;
        if (level >= shown) log("console: ", message, " (", source, ":", std::to_string(line), ")");
    });
}

void BrowserCore::report_dialog(cef_jsdialog_type_t type, bool before_unload, std::string message,
                                std::string default_text, Ref<cef_jsdialog_callback_t> callback) {
    on_ui(
        [=, message = std::move(message), default_text = std::move(default_text)](BrowserCore& c) {
            // A nonzero answer from the handler means that it will answer through the callback
            // itself. In the other cases the callback is answered here, so the page's dialog does
            // not stay pending.
            cef_jsdialog_handler_t* h = c.handlers_->jsdialog.get();
            cef_jsdialog_callback_t* cb = callback.get();
            Arg text(message);
            if (before_unload) {
                // `share` gives the handler a reference of its own; `callback` keeps the one
                // behind `cb` for the fallback below.
                if (h && h->on_before_unload_dialog &&
                    h->on_before_unload_dialog(h, c.browser_arg(), text.get(), 0, callback.share()))
                    return;
                // The engine has no dialog of its own: the page is left without asking.
                cb->cont(cb, 1, nullptr);
                return;
            }
            if (h && h->on_jsdialog) {
                Arg origin(origin_of(c.url())), prompt(default_text);
                int suppress = 0;
                if (h->on_jsdialog(h, c.browser_arg(), origin.get(), type, text.get(), prompt.get(),
                                   callback.share(), &suppress))
                    return;
            }
            // Suppressed or not, the engine shows no dialog: it is answered as dismissed.
            cb->cont(cb, 0, nullptr);
        });
}

void BrowserCore::report_file_chooser(bool multiple, std::vector<std::string> filters,
                                      Ref<cef_file_dialog_callback_t> callback) {
    on_ui([=, filters = std::move(filters)](BrowserCore& c) {
        cef_dialog_handler_t* h = c.handlers_->dialog.get();
        if (h && h->on_file_dialog) {
            // The list stays the engine's and is freed once the handler returns, even when the
            // handler took over, so the handler must copy what it keeps.
            cef_string_list_t accept = cef_string_list_alloc();
            for (const auto& f : filters) {
                Arg entry(f);
                cef_string_list_append(accept, entry.get());
            }
            int handled = h->on_file_dialog(
                h, c.browser_arg(), multiple ? FILE_DIALOG_OPEN_MULTIPLE : FILE_DIALOG_OPEN,
                nullptr, nullptr, accept, nullptr, nullptr, callback.share());
            cef_string_list_free(accept);
            if (handled) return;
        }
        // No dialog of the engine's own: nothing is chosen.
        cef_string_list_t none = cef_string_list_alloc();
        // An empty list answers the chooser as cancelled instead of leaving the page waiting.
        callback->cont(callback.get(), none);
        cef_string_list_free(none);
    });
}

void BrowserCore::report_context_menu() {
    on_ui([](BrowserCore& c) {
        cef_context_menu_handler_t* h = c.handlers_->context_menu.get();
        if (!h) return;
        // Made anew for each request. The callbacks get shared references, so a program that keeps
        // one can outlast this task with it.
        Ref<cef_context_menu_params_t> params = make_context_menu_params();
        Ref<cef_menu_model_t> model = make_menu_model();
        if (h->on_before_context_menu)
            h->on_before_context_menu(h, c.browser_arg(), c.frame_arg(), params.share(),
                                      model.share());
        // Whatever the answer, the engine shows no menu of its own.
        if (h->run_context_menu)
            h->run_context_menu(h, c.browser_arg(), c.frame_arg(), params.share(), model.share(),
                                make_run_context_menu_callback().leak());
    });
}

// Asks the program as if a popup could open, but opens none whatever the answer; that answer only
// decides whether the refusal is logged and reported.
void BrowserCore::report_popup_request(std::string url, int disposition, bool user_gesture) {
    on_ui([url = std::move(url), disposition, user_gesture](BrowserCore& c) {
        cef_life_span_handler_t* h = c.handlers_->life_span.get();
        if (!h || !h->on_before_popup) return;
        Arg target(url);
        // Describes a windowless window at the opener's own frame rate as the proposal which the
        // program may edit.
        cef_window_info_t window{};
        window.size = sizeof window;
        window.windowless_rendering_enabled = 1;
        window.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
        cef_browser_settings_t settings{};
        settings.size = sizeof settings;
        settings.windowless_frame_rate = c.frame_rate();
        cef_popup_features_t features{};
        cef_client_t* proposed = c.client_.get();
        cef_client_t* client = proposed;
        cef_dictionary_value_t* extra = nullptr;
        int cancel = h->on_before_popup(h, c.browser_arg(), c.frame_arg(), target.get(),
                                        disposition, user_gesture ? 1 : 0, &features, &window,
                                        &client, &settings, &extra);
        // What the callee stored in the out-parameters is a reference it gave the engine.
        Ref<cef_client_t> replaced =
            Ref<cef_client_t>::adopt(client != proposed ? client : nullptr);
        Ref<cef_dictionary_value_t> extra_info = Ref<cef_dictionary_value_t>::adopt(extra);
        if (cancel) return;
        log("this engine opens no popup windows; ", url, " was not opened");
        // Only for a popup that the program had allowed: one it cancelled itself needs no further
        // notice.
        if (h->on_before_popup_aborted) h->on_before_popup_aborted(h, c.browser_arg());
    });
}

void BrowserCore::report_navigation(FrameTable::Origin origin, HttpRequest request,
                                    bool user_gesture, bool redirect,
                                    std::function<void(bool)> answer) {
    on_ui([origin = std::move(origin), request = std::move(request), user_gesture, redirect,
           answer = std::move(answer)](BrowserCore& c) {
        cef_request_handler_t* h = c.handlers_->request.get();
        // With nobody to ask, the navigation goes ahead. `answer` is called on the UI thread, here
        // as well as below.
        if (!h || !h->on_before_browse) return answer(true);
        // The main frame is the browser's own object, while a sub-frame is looked up by its id and
        // URL in `frames`.
        Ref<cef_frame_t> frame = origin.main ? Ref<cef_frame_t>::adopt(c.frame_arg())
                                             : c.frames->sub_frame(origin.id, origin.frame_url);
        int cancel =
            h->on_before_browse(h, c.browser_arg(), frame.leak(), make_request(request).leak(),
                                user_gesture ? 1 : 0, redirect ? 1 : 0);
        // The callback's sense is reversed: a nonzero result cancels, and `answer` takes whether
        // to go on.
        answer(cancel == 0);
    });
}

void BrowserCore::report_terminated(Termination why) {
    on_ui([why](BrowserCore& c) {
        cef_request_handler_t* h = c.handlers_->request.get();
        if (!h || !h->on_render_process_terminated) return;
        // A crash is the fallback for reasons other than the two tested below. The exit code
        // passed on is a fixed 0.
        cef_termination_status_t status = TS_PROCESS_CRASHED;
        const char* text = "the web process crashed";
        if (why == Termination::OutOfMemory) {
            status = TS_PROCESS_OOM;
            text = "the web process exceeded its memory limit";
        } else if (why == Termination::ByRequest) {
            status = TS_PROCESS_WAS_KILLED;
            text = "the web process was terminated";
        }
        Arg error(text);
        h->on_render_process_terminated(h, c.browser_arg(), status, 0, error.get());
    });
}

// ---- Input reports ---------------------------------------------------------------------

void BrowserCore::report_editable(bool editable) {
    on_ui([editable](BrowserCore& c) {
        cef_render_handler_t* h = c.handlers_->render.get();
        if (h && h->on_virtual_keyboard_requested)
            h->on_virtual_keyboard_requested(
                h, c.browser_arg(),
                editable ? CEF_TEXT_INPUT_MODE_DEFAULT : CEF_TEXT_INPUT_MODE_NONE);
    });
}

void BrowserCore::report_selection(std::string text, uint32_t from, uint32_t to) {
    on_ui([text = std::move(text), from, to](BrowserCore& c) {
        cef_render_handler_t* h = c.handlers_->render.get();
        if (!h || !h->on_text_selection_changed) return;
        cef_range_t range{from, to};
        // An empty selection is told with a null string, not an empty one; the range is still
        // passed.
        if (text.empty()) {
            h->on_text_selection_changed(h, c.browser_arg(), nullptr, &range);
            return;
        }
        Arg selected(text);
        h->on_text_selection_changed(h, c.browser_arg(), selected.get(), &range);
    });
}

void BrowserCore::report_cursor(cef_cursor_type_t type) {
    on_ui([type](BrowserCore& c) {
        cef_display_handler_t* h = c.handlers_->display.get();
        if (!h || !h->on_cursor_change) return;
        // An image cursor of the page: the engine keeps what it looks like to itself.
        static cef_cursor_info_t custom{};
        // The info pointer is null except for a custom cursor, which gets the zeroed struct. That
        // one is static, so its address stays valid after the callback.
        h->on_cursor_change(h, c.browser_arg(), 0, type, type == CT_CUSTOM ? &custom : nullptr);
    });
}

}  // namespace engine
