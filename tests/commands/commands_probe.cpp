// Runs one opener or dispatcher call in a process of its own, so that the test sets its
// environment, prints the answer, then waits until it has no child left (a child it failed to
// reap would stay, a zombie) and says so.
//
//   commands_probe spawn URL... | checked URL | dispatch COMMAND JSON
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/main.h"
#include "json/json.h"
#include "opener/opener.h"
#include "support/dispatch.h"
#include "support/wait.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The states of this process's children ("Z" for a zombie), from /proc.
std::string children() {
    std::string out;
    std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return "unreadable";
    while (dirent* entry = readdir(proc)) {
        std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read: read with plain calls, which
        // just fail then (a stream would throw).
        std::string stat;
        if (FILE* in = std::fopen(("/proc/" + name + "/stat").c_str(), "r")) {
            char buf[512];
            std::size_t n = std::fread(buf, 1, sizeof buf, in);
            stat.assign(buf, n);
            std::fclose(in);
        }
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (std::to_string(ppid) == self) out += (out.empty() ? "" : " ") + name + ":" + state;
    }
    closedir(proc);
    return out;
}

void report_children() {
    std::string left;
    auto gone = support::wait_until(
        "this process's children to be reaped",
        [&] {
            left = children();
            return left.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    say("children: " + (gone ? std::string("none") : left + " (" + gone.error() + ")"));
}

}  // namespace

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [&]() -> int {
        std::string mode = argc > 1 ? argv[1] : "";
        std::string arg = argc > 2 ? argv[2] : "";
        if (mode == "spawn") {
            for (int i = 2; i < argc; ++i) {
                auto child = commands::spawn_system_opener(argv[i]);
                say(child ? "ok" : "error: " + child.error());
            }
        } else if (mode == "checked") {
            auto done = commands::open_in_system_browser_checked(arg);
            say(done ? "ok" : "error: " + done.error());
        } else if (mode == "dispatch") {
            auto payload = json::parse_strict(argc > 3 ? argv[3] : "{}");
            if (!payload) return 2;
            auto call = support::dispatch(arg, std::move(payload).value());
            auto answers = call.answers();
            std::string answer = "unanswered";
            if (!call.handled) {
                answer = "unknown";
            } else if (!answers.empty()) {
                auto text = json::to_compact(answers.front().value);
                answer = std::string(answers.front().kind == framework::InvokeResponse::Kind::Error
                                         ? "error: "
                                         : "answer: ") +
                         (text ? *text : "?");
            }
            say(answer);
        } else {
            return 2;
        }
        report_children();
        return 0;
    });
}
