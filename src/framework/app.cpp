#include "framework/app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/immortal.h"
#include "base/panic.h"
#include "base/process.h"
#include "framework/detail.h"
#include "runtime/runtime.h"

namespace framework {
namespace {

// Main thread only: the panic that ended the main loop.
std::exception_ptr& main_panic() {
    static base::Immortal<std::exception_ptr> slot;
    return slot.get();
}

gboolean run_posted(gpointer data) noexcept {
    auto* fn = static_cast<std::function<void()>*>(data);
    guard_main(*fn);
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) noexcept {
    delete static_cast<std::function<void()>*>(data);
}

// Argument vector of this process as the kernel recorded it.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Starts a child that waits for this process to end, then executes the program again. Waiting
// matters: the new instance must not find the old one still holding the single-instance lock.
void spawn_relauncher(const std::vector<std::pair<std::string, std::string>>& extra_env) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        std::fputs("mirn: restart failed: the running executable cannot be found\n", stderr);
        return;
    }
    exe[n] = '\0';

    std::vector<std::string> args = own_arguments();
    if (args.empty()) args.emplace_back(exe);
    std::vector<std::string> env = base::environment_with(extra_env);

    // Everything the child touches is prepared before fork: it may only make plain system calls.
    std::vector<char*> argv = base::exec_vector(args);
    std::vector<char*> envp = base::exec_vector(env);
    pid_t parent = getpid();
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));

    pid_t child = fork();
    if (child < 0) {
        std::fputs("mirn: restart failed: fork failed\n", stderr);
        if (pidfd >= 0) close(pidfd);
        return;
    }
    if (child == 0) {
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
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execve(exe, argv.data(), envp.data());
        _exit(127);
    }
    if (pidfd >= 0) close(pidfd);
}

}  // namespace

void guard_main(const std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const base::Panic&) {
        // The hook has reported it; the loop ends and `App::run` rethrows it.
        if (!main_panic()) main_panic() = std::current_exception();
        gtk_main_quit();
    }
}

void post_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
}

std::shared_ptr<AppInner> app_of(const WindowInner& window) {
    return window.app.lock();
}

void AppInner::emit(const RunEvent& event) {
    if (on_event) on_event(AppHandle(self.lock()), event);
}

void AppInner::request_exit(std::optional<int> code) {
    if (exiting) return;
    auto prevented = std::make_shared<bool>(false);
    emit(RunEvent::exit_requested(code, prevented));
    if (*prevented) return;
    exiting = true;
    emit(RunEvent::exit());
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

void AppHandle::missing_state(const char* type) {
    base::panic(std::string("state not managed for ") + type +
                "; register it with manage() before using it");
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
    auto inner = inner_;
    auto job = [inner, extra_env = std::move(extra_env)] {
        inner->exiting = true;
        inner->emit(RunEvent::exit());
        spawn_relauncher(extra_env);
        std::exit(0);
    };
    if (base::is_main_thread()) job();  // does not return
    post_main(std::move(job));
    for (;;) pause();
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
    return Window(it->second);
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
    auto inner = std::make_shared<AppInner>(std::move(context));
    inner->self = inner;
    inner->invoke_handler = std::move(invoke_handler_);
    inner->setup = std::move(setup_);
    for (auto& [type, value] : states_) inner->states.emplace(type, std::move(value));
    if (updater_) {
        inner->states.emplace(typeid(UpdaterPlugin),
                              std::make_shared<UpdaterPlugin>(UpdaterPlugin{std::move(*updater_)}));
    }
    return App(std::move(inner));
}

void App::run(RunEventFn on_event) {
    auto inner = inner_;
    inner->on_event = std::move(on_event);
    post_main([inner] {
        if (inner->setup) {
            auto result = inner->setup(AppHandle(inner));
            if (!result) base::panic("Failed to setup app: " + result.error());
        }
        inner->emit(RunEvent::ready());
    });
    gtk_main();
    if (main_panic()) std::rethrow_exception(main_panic());
    base::panic("the event loop ended without an exit");
}

}  // namespace framework
