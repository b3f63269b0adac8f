#include "framework/app.h"

#include <cxxabi.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/io.h"
#include "base/main.h"
#include "base/panic.h"
#include "base/process.h"
#include "base/text.h"
#include "framework/detail.h"
#include "runtime/runtime.h"

namespace framework {
namespace {

// Closes every descriptor from `first` on but `keep`. Plain system calls only: runs between fork
// and exec.
void close_all_from(int first, int keep, unsigned max_fd) noexcept {
    auto close_range_of = [max_fd](unsigned from, unsigned to) {
        if (from > to) return;
        if (syscall(SYS_close_range, from, to, 0) == 0) return;
        // Kernels before 5.9: one by one, up to the descriptor limit.
        for (unsigned fd = from; fd <= to && fd < max_fd; ++fd) close(static_cast<int>(fd));
    };
    auto from = static_cast<unsigned>(first);
    if (keep >= first) {
        close_range_of(from, static_cast<unsigned>(keep) - 1);
        close_range_of(static_cast<unsigned>(keep) + 1, ~0U);
    } else {
        close_range_of(from, ~0U);
    }
}

// Starts a child that waits for this process to end, then executes `program` again. Waiting
// matters: the new instance must not find the old one still holding the single-instance lock.
void spawn_relauncher(const std::filesystem::path& program,
                      const std::vector<base::EnvVar>& extra_env) {
    if (program.empty()) {
        base::log_line("mirn: restart failed: the running executable cannot be found");
        return;
    }
    const std::string exe = program.string();

    std::vector<std::string> args = base::arguments();
    if (args.empty()) args.emplace_back(exe);
    std::vector<std::string> env = base::environment_with(extra_env);
    // The successor's failure to start is the relauncher's last word, on the standard error this
    // process had at its start (the exit gave it back).
    const std::string failed = "mirn: restart failed: cannot execute " + base::quoted(exe) + ": ";

    // Everything the child touches is prepared before fork: it may only make plain system calls.
    std::vector<char*> argv = base::exec_vector(args);
    std::vector<char*> envp = base::exec_vector(env);
    pid_t parent = getpid();
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    rlimit files{};
    unsigned max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<unsigned>(files.rlim_cur)
                          : 65536;

    pid_t child = fork();
    if (child < 0) {
        base::log_line("mirn: restart failed: fork failed");
        if (pidfd >= 0) close(pidfd);
        return;
    }
    if (child == 0) {
        // Nothing of the parent stays open while it ends (a lock, a socket, a pipe a reader waits
        // on): only the standard streams, which the successor writes to, and the pidfd.
        close_all_from(3, pidfd, max_fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            close(pidfd);
        } else {
            while (getppid() == parent) usleep(10000);
        }
        execve(exe.c_str(), argv.data(), envp.data());
        const char* reason = strerrordesc_np(errno);
        (void)base::write_all(STDERR_FILENO, failed);
        (void)base::write_all(STDERR_FILENO, reason ? reason : "unknown error");
        (void)base::write_all(STDERR_FILENO, "\n");
        _exit(127);
    }
    if (pidfd >= 0) close(pidfd);
}

// Every window's icon: the icon theme's of the application's name (an installed desktop
// program), else the configuration's own images.
void set_default_icon(const Config& config) {
    const char* name = config.identifier.c_str();
    if (!config.identifier.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) {
        gtk_window_set_default_icon_name(name);
        return;
    }
    GList* images = nullptr;
    for (const auto& path : config.icons) {
        GError* error = nullptr;
        if (GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), &error)) {
            images = g_list_append(images, image);
        } else {
            base::log_line("mirn: window icon ", path, ": ", error->message);
            g_error_free(error);
        }
    }
    if (images) gtk_window_set_default_icon_list(images);
    g_list_free_full(images, g_object_unref);
}

}  // namespace

std::filesystem::path program_at_start() {
    // Any value counts as an AppImage install, but only a path can be started.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

std::shared_ptr<AppInner> app_of(const WindowInner& window) {
    return window.app.lock();
}

void AppInner::emit(const RunEvent& event) {
    if (on_event) on_event(detail::Access::app_handle(self.lock()), event);
}

void AppInner::request_exit(std::optional<int> code) {
    if (exiting) return;
    auto prevented = std::make_shared<bool>(false);
    emit(RunEvent::exit_requested(code, prevented));
    if (*prevented) return;
    exiting = true;
    emit(RunEvent::exit());
    // Last, so the successor starts only after the player and the engine were shut down; it
    // waits for this process to end, exit hooks included.
    if (restart_env) spawn_relauncher(program, *restart_env);
    runtime::stop_for_exit();
    std::exit(code.value_or(0));
}

void RunEvent::prevent_exit() const {
    if (prevented_) *prevented_ = true;
}

RunEvent RunEvent::exit_requested(std::optional<int> code, std::shared_ptr<bool> prevented) {
    RunEvent e(Kind::ExitRequested);
    e.code_ = code;
    e.prevented_ = std::move(prevented);
    return e;
}

RunEvent RunEvent::window(std::string label, const framework::WindowEvent* event) {
    RunEvent e(Kind::WindowEvent);
    e.label_ = std::move(label);
    e.event_ = event;
    return e;
}

const Context& AppHandle::context() const {
    return inner_->context;
}

bool AppHandle::insert_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
    std::lock_guard lock(inner_->state_mutex);
    auto it = inner_->states.find(type);
    return it == inner_->states.end() ? nullptr : it->second;
}

void AppHandle::missing_state(const char* type, std::source_location location) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(type, nullptr, nullptr, &status), &std::free);
    base::fatal(std::string("state not managed for ") + (readable ? readable.get() : type) +
                    "; register it with manage() before using it",
                location);
}

void AppHandle::spawn(asio::awaitable<void> task) const {
    runtime::spawn(std::move(task));
}

void AppHandle::spawn_blocking(std::function<void()> job) const {
    runtime::spawn_blocking(std::move(job));
}

void AppHandle::exit(int code) const {
    auto inner = inner_;
    post_main([inner, code] { inner->request_exit(code); });
}

void AppHandle::restart(std::vector<std::pair<std::string, std::string>> extra_env) const {
    // Posted from the main thread too: the caller may hold what the exit path takes.
    auto inner = inner_;
    post_main([inner, extra_env = std::move(extra_env)]() mutable {
        if (inner->exiting) return;
        if (!inner->restart_env) inner->restart_env = std::move(extra_env);
        inner->request_exit(0);
    });
}

const std::filesystem::path& AppHandle::program_path() const {
    return inner_->program;
}

base::Result<std::filesystem::path> AppHandle::app_data_dir() const {
    const char* data = g_get_user_data_dir();
    if (!data || !*data) return base::err("the user has no data directory");
    if (inner_->context.config().identifier.empty()) {
        return base::err("the application has no identifier");
    }
    return std::filesystem::path(data) / inner_->context.config().identifier;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    std::lock_guard lock(inner_->windows_mutex);
    auto it = inner_->windows.find(label);
    if (it == inner_->windows.end() || !it->second->alive) return std::nullopt;
    return detail::Access::window(it->second);
}

Builder::Builder() = default;

Builder& Builder::plugin_updater(UpdaterSettings settings) {
    updater_ = std::move(settings);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupFn setup) {
    setup_ = std::move(setup);
    return *this;
}

base::Result<App> Builder::build(Context context) {
    if (!base::is_main_thread()) base::panic("the app must be built on the main thread");
    if (!gtk_init_check(nullptr, nullptr)) {
        return base::err("failed to initialize gtk: the display cannot be opened");
    }
    set_default_icon(context.config());
    auto inner = std::make_shared<AppInner>(std::move(context));
    inner->self = inner;
    inner->invoke_handler = std::move(invoke_handler_);
    inner->setup = std::move(setup_);
    for (auto& [type, value] : states_) inner->states.emplace(type, std::move(value));
    if (updater_) {
        inner->states.emplace(typeid(UpdaterPlugin),
                              std::make_shared<UpdaterPlugin>(UpdaterPlugin{std::move(*updater_)}));
    }
    return detail::Access::app(std::move(inner));
}

AppHandle App::handle() const {
    return detail::Access::app_handle(inner_);
}

void App::run(RunEventFn on_event) {
    auto inner = inner_;
    inner->on_event = std::move(on_event);
    post_main([inner] {
        if (inner->setup) {
            auto result = inner->setup(detail::Access::app_handle(inner));
            if (!result) base::panic("Failed to setup app: " + result.error());
        }
        inner->emit(RunEvent::ready());
    });
    gtk_main();
    if (auto panic = detail::take_main_panic()) std::rethrow_exception(panic);
    base::panic("the event loop ended without an exit");
}

}  // namespace framework
