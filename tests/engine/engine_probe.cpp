// A small program on the engine layer alone, as the two programs use it, for tests that need real
// processes. It reports on standard output, one line per event:
//
//   engine_probe init [--cache=DIR] [--port=N] [--chdir=DIR] [--no-hash] [--hold] [other args]
//     "initialized" or "init failed <exit code>"; "context initialized thread=<name>";
//     "relaunch thread=<name> cwd=<dir> url=<--url value or -> flag=<0|1>" for each launch handed
//     over. With --hold it runs until SIGTERM (at most 60 s), then shuts down: "shutdown".
//   engine_probe execute [--no-hash] [args]
//     "command line type=<type> thread=<main|name>" and "schemes <n>" for the callbacks that ran,
//     then "result <n>".
// Every argument reaches the engine unchanged, the probe's own options included.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace {

// Starts the engine from a plain main() and turns its callbacks into lines on standard output that
// a parent process can wait for. main picks a mode by the first argument; both modes build an app
// with new_app, whose function tables lead the engine to the callbacks, and drop their reference
// after the call. Callbacks may run on an engine thread while the main thread prints, so output
// goes through say under this mutex. Unless --no-hash is given, cef_api_hash runs before the
// engine is entered.
std::mutex g_out_mutex;
// The SIGTERM handler writes to [1] and run_init polls [0]. The pipe is made before the handler is
// installed, so the handler never sees -1.
int g_term_pipe[2] = {-1, -1};

void say(const std::string& line) {
    std::lock_guard lock(g_out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    // Output to a file or pipe is buffered in blocks; without the flush a waiting parent would not
    // see the line, and a killed probe would lose it.
    std::fflush(stdout);
}

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::string utf8(const cef_string_t* text) {
    if (!text) return "-";
    cef_string_utf8_t out{};
    cef_string_utf16_to_utf8(text->str, text->length, &out);
    // Empty text may leave `str` null, from which a std::string must not be built.
    std::string result(out.str ? out.str : "", out.length);
    cef_string_utf8_clear(&out);
    return result;
}

// The caller owns the result's buffer and has to clear it with cef_string_utf16_clear.
cef_string_t text(std::string_view utf8) {
    cef_string_t out{};
    cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &out);
    return out;
}

// The value of `name` on `line`, "-" when absent.
std::string switch_value(cef_command_line_t* line, const char* name) {
    cef_string_t key = text(name);
    cef_string_userfree_t value = line->get_switch_value(line, &key);
    cef_string_utf16_clear(&key);
    std::string out = value ? utf8(value) : "-";
    // The returned string belongs to the caller and is freed only after its text has been copied.
    cef_string_userfree_utf16_free(value);
    return out;
}

bool has(cef_command_line_t* line, const char* name) {
    cef_string_t key = text(name);
    bool out = line->has_switch(line, &key);
    cef_string_utf16_clear(&key);
    return out;
}

// Counted objects of the probe: a table first, then the count.
template <class T>
struct Object {
    T table{};
    // Starts at 1 for whoever created the object.
    std::atomic<int> refs{1};

    // The engine holds only a pointer to the base at the start of `table`. The cast back works
    // because `table` is the first member; a field or virtual function before it would break it.
    static Object* of(cef_base_ref_counted_t* base) { return reinterpret_cast<Object*>(base); }
    static void add_ref(cef_base_ref_counted_t* base) { of(base)->refs++; }
    static int release(cef_base_ref_counted_t* base) {
        // The atomic decrement returns the new value, so exactly one caller sees 0 and deletes.
        if (--of(base)->refs != 0) return 0;
        delete of(base);
        return 1;
    }
    static int has_one(cef_base_ref_counted_t* base) { return of(base)->refs == 1; }
    static int has_any(cef_base_ref_counted_t* base) { return of(base)->refs >= 1; }

    Object() {
        auto* base = reinterpret_cast<cef_base_ref_counted_t*>(&table);
        base->size = sizeof(T);
        base->add_ref = &add_ref;
        base->release = &release;
        base->has_one_ref = &has_one;
        base->has_at_least_one_ref = &has_any;
    }
};

void release(cef_base_ref_counted_t* base) {
    base->release(base);
}

int on_relaunch(cef_browser_process_handler_t*, cef_command_line_t* line, const cef_string_t* cwd) {
    say("relaunch thread=" + thread_name() + " cwd=" + utf8(cwd) +
        " url=" + switch_value(line, "url") + " flag=" + (has(line, "flag") ? "1" : "0"));
    // The callback owns a reference to the command line and gives it up once everything has been
    // read from it.
    release(&line->base);
    // 1 tells the engine that the relaunch has been handled.
    return 1;
}

void on_context_initialized(cef_browser_process_handler_t*) {
    say("context initialized thread=" + thread_name());
}

cef_browser_process_handler_t* get_handler(cef_app_t*) {
    // Each call makes a new handler whose single reference passes to the caller.
    auto* handler = new Object<cef_browser_process_handler_t>;
    handler->table.on_context_initialized = &on_context_initialized;
    handler->table.on_already_running_app_relaunch = &on_relaunch;
    return &handler->table;
}

void on_command_line(cef_app_t*, const cef_string_t* type, cef_command_line_t* line) {
    std::string name = thread_name();
    // A null type stands for the browser process, where utf8 would print "-". On Linux the process
    // and thread ids are equal only on the main thread, which is printed as "main" because its
    // real name follows the executable.
    say("command line type=" + (type ? utf8(type) : std::string("browser")) +
        " thread=" + (getpid() == gettid() ? std::string("main") : name));
    release(&line->base);
}

void on_schemes(cef_app_t*, cef_scheme_registrar_t* registrar) {
    cef_string_t ipc = text("mirn-ipc");
    cef_string_t app = text("mirn-app");
    // Adds up the two results, so "schemes 2" means that both were accepted.
    int n = registrar->add_custom_scheme(registrar, &ipc, 121) +
            registrar->add_custom_scheme(registrar, &app, 25);
    cef_string_utf16_clear(&ipc);
    cef_string_utf16_clear(&app);
    say("schemes " + std::to_string(n));
}

cef_app_t* new_app() {
    auto* app = new Object<cef_app_t>;
    app->table.on_before_command_line_processing = &on_command_line;
    app->table.on_register_custom_schemes = &on_schemes;
    app->table.get_browser_process_handler = &get_handler;
    return &app->table;
}

// Starts at 2 to skip the program and the mode. For "port", "--port=9000" yields "9000"; the first
// match wins, and an absent option looks the same as an empty one.
std::string option(int argc, char** argv, std::string_view name) {
    std::string prefix = "--" + std::string(name) + "=";
    for (int i = 2; i < argc; ++i)
        if (std::string_view(argv[i]).substr(0, prefix.size()) == prefix)
            return argv[i] + prefix.size();
    return {};
}

// Compares whole arguments: "--flag=1" does not set "flag".
bool flag(int argc, char** argv, std::string_view name) {
    std::string full = "--" + std::string(name);
    for (int i = 2; i < argc; ++i)
        if (argv[i] == full) return true;
    return false;
}

// write is one of the few calls allowed in a signal handler; the printing and the shutdown are
// left to run_init.
void on_term(int) {
    char byte = 1;
    (void)!write(g_term_pipe[1], &byte, 1);
}

int run_init(int argc, char** argv) {
    std::string chdir_to = option(argc, argv, "chdir");
    // Comes before the engine starts, so the directory it sees, and any relative cache path,
    // follow --chdir.
    if (!chdir_to.empty() && chdir(chdir_to.c_str()) != 0) {
        say("chdir failed");
        return 2;
    }
    if (pipe(g_term_pipe) != 0) return 2;
    struct sigaction sa {};
    sa.sa_handler = &on_term;
    sigaction(SIGTERM, &sa, nullptr);
    if (!flag(argc, argv, "no-hash")) cef_api_hash(CEF_API_VERSION, 0);

    cef_settings_t settings{};
    settings.size = sizeof settings;
    settings.no_sandbox = 1;
    settings.multi_threaded_message_loop = 1;
    settings.windowless_rendering_enabled = 1;
    std::string cache = option(argc, argv, "cache");
    settings.root_cache_path = text(cache);
    // With --cache=/tmp/c the root is /tmp/c and the profile /tmp/c/default. Without a cache both
    // stay empty, not "/default".
    settings.cache_path = text(cache.empty() ? cache : cache + "/default");
    // Without --port, atoi of the empty string gives 0.
    settings.remote_debugging_port = std::atoi(option(argc, argv, "port").c_str());
    cef_main_args_t args{argc, argv};
    cef_app_t* app = new_app();
    int ok = cef_initialize(&args, &settings, app, nullptr);
    release(&app->base);
    cef_string_utf16_clear(&settings.root_cache_path);
    cef_string_utf16_clear(&settings.cache_path);
    if (!ok) {
        // A refused start is a result to report, so the status stays 0. Status 2 is kept for the
        // probe's own failures.
        say("init failed " + std::to_string(cef_get_exit_code()));
        return 0;
    }
    say("initialized");
    if (flag(argc, argv, "hold")) {
        pollfd p{g_term_pipe[0], POLLIN, 0};
        // SIGTERM itself interrupts poll with -1; the repeated call then finds the handler's byte
        // and returns. A byte written before the first poll is not lost either. After 60 s poll
        // returns 0, which also ends the loop.
        while (poll(&p, 1, 60000) < 0) {
        }
    }
    cef_shutdown();
    say("shutdown");
    return 0;
}

int run_execute(int argc, char** argv) {
    if (!flag(argc, argv, "no-hash")) cef_api_hash(CEF_API_VERSION, 0);
    cef_main_args_t args{argc, argv};
    cef_app_t* app = new_app();
    int result = cef_execute_process(&args, app, nullptr);
    release(&app->base);
    // The engine's result goes out as a line, since an exit status could not carry -1.
    say("result " + std::to_string(result));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "init") return run_init(argc, argv);
    if (mode == "execute") return run_execute(argc, argv);
    std::fputs("usage: engine_probe init|execute [args]\n", stderr);
    return 2;
}
