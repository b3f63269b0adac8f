// One browser of the engine layer in a process of its own, for what depends on the process's
// environment (the engine's test controls, WebKit's sandbox switch). It reports on standard
// output, one line per finding:
//
//   engine_render_probe URL [--sandbox] [--shared-texture] [--frames=N] [--close]
//     "loaded <status>" once the page loaded;
//     "web process sandboxed <yes|no>" (whether bubblewrap runs it);
//     with --frames=N, after N paints or 3 s: "cpu paints <n>", "accelerated paints <n>",
//     "memfd planes <all|not all>", "last pixel <B,G,R,A>" (of a plane) and, from the 3rd and the
//     last accelerated paint, "descriptors <stable|grew from a to b>" (stable: no more at
//     the last), "llvmpipe threads <here>, <in its web processes>" (Mesa's software GL);
//     with --close, a forced close
//     and 2 s without the main loop: "before_close <yes|no>"; then shutdown: "client released
//     <yes|no>".

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "render_support.h"

namespace {

using namespace engine_test;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the directory's own
}

// Whether a web process of ours runs inside bubblewrap; none found: "none".
std::string web_process_sandboxed() {
    auto all = processes();
    for (const auto& [pid, entry] : all) {
        if (entry.second.rfind("WebKitWebProces", 0) != 0) continue;
        bool sandboxed = false;
        for (pid_t up = entry.first; up > 1 && all.count(up); up = all[up].first) {
            if (up == getpid()) return sandboxed ? "yes" : "no";
            if (all[up].second == "bwrap") sandboxed = true;
        }
    }
    return "none";
}

// Threads of `pid` named llvmpipe-N: each GL context of Mesa's software rasteriser has its own.
int llvmpipe_threads(pid_t pid) {
    int count = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("llvmpipe", 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

int web_process_llvmpipe_threads() {
    int count = 0;
    auto all = processes();
    for (const auto& [pid, entry] : all) {
        if (entry.second.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t up = entry.first; up > 1 && all.count(up); up = all[up].first) {
            if (up != getpid()) continue;
            count += llvmpipe_threads(pid);
            break;
        }
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
    std::string url = argv[1];
    bool sandbox = false, shared = false, close = false;
    int frames = 0;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--sandbox") sandbox = true;
        if (arg == "--shared-texture") shared = true;
        if (arg == "--close") close = true;
        if (arg.rfind("--frames=", 0) == 0) frames = std::atoi(argv[i] + 9);
    }
    if (!start_engine(!sandbox)) return 3;

    Recorder& r = recorder();
    bool memfd_planes = true;
    int accelerated = 0;
    int descriptors_at_third = -1;
    int descriptors_at_last = -1;
    std::string last_pixel = "none";
    r.on_accelerated = [&](int fd, const cef_accelerated_paint_info_t& info) {
        // As the program does: its own duplicate, closed when the frame is done.
        int own = dup(fd);
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0 ||
            std::string_view(target).rfind("/memfd:", 0) != 0)
            memfd_planes = false;
        ++accelerated;
        if (void* map = mmap(nullptr, 4, PROT_READ, MAP_SHARED, own, 0); map != MAP_FAILED) {
            auto* p = static_cast<const unsigned char*>(map);
            last_pixel = std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                         std::to_string(p[2]) + "," + std::to_string(p[3]);
            munmap(map, 4);
        }
        if (info.planes[0].stride != static_cast<uint32_t>(info.coded_size.width * 4))
            memfd_planes = false;
        ::close(own);
        if (accelerated == 3) descriptors_at_third = open_descriptors();
        if (accelerated == frames) descriptors_at_last = open_descriptors();
    };

    std::atomic<int> freed{0};
    Counted<cef_client_t>* client = new_client(&freed);
    BrowserOptions options;
    options.shared_texture = shared;
    if (create_browser(&client->table, url, options) != 1) return 4;
    if (!pump_until([&] { return r.count_starting("load_end") > 0; }, 20s)) return 5;
    say("loaded " + r.event_starting("load_end ").substr(9));
    say("web process sandboxed " + web_process_sandboxed());

    if (frames > 0) {
        pump_until([&] { return r.paint_count() >= static_cast<std::size_t>(frames); }, 3s);
        std::size_t cpu = 0;
        for (const PaintRecord& p : r.paints())
            if (!p.accelerated) ++cpu;
        say("cpu paints " + std::to_string(cpu));
        say("accelerated paints " + std::to_string(accelerated));
        say("llvmpipe threads " + std::to_string(llvmpipe_threads(getpid())) + ", " +
            std::to_string(web_process_llvmpipe_threads()));
        if (accelerated > 0) {
            say(std::string("memfd planes ") + (memfd_planes ? "all" : "not all"));
            say("last pixel " + last_pixel);
        }
        if (descriptors_at_last >= 0) {
            // A leak keeps one per frame, 37 between the two counts; WebKit's own descriptors
            // come and go meanwhile, a few at a time.
            say(descriptors_at_last <= descriptors_at_third + 8
                    ? std::string("descriptors stable")
                    : "descriptors grew from " + std::to_string(descriptors_at_third) + " to " +
                          std::to_string(descriptors_at_last));
        }
    }
    if (close) {
        with_host([](cef_browser_host_t* h) { h->close_browser(h, 1); });
        say(std::string("before_close ") + (r.wait_event("before_close", 2s) ? "yes" : "no"));
    }
    cef_shutdown();
    pump_for(100ms);
    say(std::string("client released ") + (client->count() == 1 ? "yes" : "no"));
    release(&client->table);
    return 0;
}
