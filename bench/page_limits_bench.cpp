// The worst call a page can still make over a playing clip: each kind of text the page filter
// bounds (mpv/filter/filter.h) at its longest allowed, and how long libmpv then takes to answer
// "time-pos". The core is set up as the player sets it for these (vo=libmpv, osd-level 0, no
// configuration; the audio goes to ao=null) and plays a 1280 × 720 30 fps clip made with ffmpeg,
// looped, while its render context draws 1440 × 900 frames (the main window's size) at up to 60 a
// second on a thread of its own with a display-less GL context current (EGL's surfaceless
// platform: Mesa's llvmpipe without a GPU), as the window's main thread does. libass lays the OSD
// out there, holding the OSD lock that the core also takes.
//
// Each iteration makes the call (which the filter must let pass as it is), then asks for time-pos
// every 2 ms for a second. Its time (manual) is the longest answer within that second; counters:
//   worst_ms         the longest answer of all iterations
//   median_worst_ms  the median of the iterations' longest answers
//   p50_ms           the median answer of all iterations
//   call_ms          the median time of the call itself
// Every case changes its text each iteration, so libmpv does its work again. The cases:
//   none           no call: the floor
//   osd_latin      show-text of 1024 bytes of words, shown for 100 s at level 0
//   osd_cjk        show-text of 341 CJK ideographs (1024 bytes), which need a fallback font
//   osd_marks      show-text of one letter under 511 combining accents (1024 bytes), which
//                  shaping stacks
//   title          force-media-title of 1024 bytes
//   value_font     sub-font of 1024 bytes, which fontconfig matches
//   value_langs    alang of 1024 bytes of language codes
//   cycle_values   cycle-values through 62 values of 1024 bytes (the most words a command has)
//   observe        64 names of 256 bytes observed
//   url            sub-add of a 4096-byte URL, which the loopback server answers with 404
//   headers        the same with 3584 bytes of request headers
// and, for comparison, two calls the filter refuses, given to libmpv directly:
//   refused_osd_marks_16k   show-text of one letter under 8191 combining accents (16 KiB)
//   refused_osd_latin_64k   show-text of 64 KiB of words
//
//   page_limits_bench [--benchmark_filter=REGEX]
//
// A measurement, not a test; needs ffmpeg, no display. The only server is on loopback.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "mpv/ffi/ffi.h"
#include "mpv/filter/filter.h"
#include "render/loaders/loaders.h"
#include "support/clip.h"
#include "support/headless_gl.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace filter = mpv::filter;

constexpr std::int32_t kWidth = 1440;
constexpr std::int32_t kHeight = 900;

void check(const base::Result<void>& done, const std::string& what) {
    if (!done) base::panic(what + ": " + done.error());
}

// A playing core and its render thread.
class Rig {
  public:
    Rig(const std::filesystem::path& clip) {
        auto created = mpv::ffi::create();
        if (!created) base::panic(created.error());
        core_ = *created;
        mpv_handle* h = core_.get();
        for (auto [name, value] :
             std::map<std::string, std::string>{{"vo", "libmpv"},
                                                {"ao", "null"},
                                                {"hwdec", "no"},
                                                {"terminal", "no"},
                                                {"idle", "yes"},
                                                {"keep-open", "yes"},
                                                {"osd-level", "0"},
                                                {"config", "no"},
                                                {"input-default-bindings", "no"},
                                                {"loop-file", "inf"},
                                                {"ytdl", "no"},
                                                {"load-unsafe-playlists", "no"}}) {
            check(mpv::ffi::set_option(h, name, value), name);
        }
        check(mpv::ffi::initialize(h), "mpv_initialize");
        (void)mpv::ffi::request_log_messages(h, "warn");
        events_ = std::thread([this] {
            while (!stop_.load()) {
                if (mpv::ffi::wait_event(core_.get(), 0.1).kind ==
                    mpv::ffi::Event::Kind::Shutdown) {
                    break;
                }
            }
        });
        renderer_ = std::thread([this] { render(); });
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return attached_; });
        }
        check(mpv::ffi::command(h, {"loadfile", clip.string(), "replace"}), "loadfile");
        const auto deadline = Clock::now() + 60s;
        for (;;) {
            auto pos = mpv::ffi::get_property(h, "time-pos");
            if (pos && pos->is_number() && pos->get<double>() > 1) break;
            if (Clock::now() > deadline) base::panic("the clip did not play within 60 s");
            std::this_thread::sleep_for(10ms);
        }
    }

    ~Rig() {
        stop_.store(true);
        {
            std::lock_guard lock(mutex_);
            due_ = true;
        }
        changed_.notify_all();
        renderer_.join();
        mpv::ffi::wakeup(core_.get());
        events_.join();
    }

    mpv_handle* handle() const { return core_.get(); }

  private:
    void render() {
        auto gl = testing_gl::HeadlessGl::create();
        if (!gl) base::panic(gl.error());
        testing_gl::Target target(kWidth, kHeight);
        mpv::ffi::RenderContext::Gl table;
        table.get_proc_address = [](void*, const char* name) {
            return render::linux::gl_symbol(name);
        };
        auto context = mpv::ffi::RenderContext::create(core_, table);
        if (!context) base::panic(context.error());
        context->set_update_callback(
            [](void* data) {
                auto* rig = static_cast<Rig*>(data);
                {
                    std::lock_guard lock(rig->mutex_);
                    rig->due_ = true;
                }
                rig->changed_.notify_all();
            },
            this);
        {
            std::lock_guard lock(mutex_);
            attached_ = true;
        }
        changed_.notify_all();
        auto next = Clock::now();
        while (!stop_.load()) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, 50ms, [this] { return due_; });
                due_ = false;
            }
            if (stop_.load()) break;
            if (context->update()) {
                context->render(static_cast<int>(target.framebuffer()), kWidth, kHeight, 1);
                testing_gl::finish();
            }
            // A 60 Hz display's pace.
            next += 16667us;
            std::this_thread::sleep_until(next);
            if (Clock::now() > next + 100ms) next = Clock::now();
        }
        context->set_update_callback(nullptr, nullptr);
        context->reset();
    }

    mpv::ffi::Core core_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool due_ = false;       // guarded by mutex_
    bool attached_ = false;  // guarded by mutex_
    std::thread renderer_;
    std::thread events_;
};

std::unique_ptr<Rig> g_rig;
std::unique_ptr<support::HttpServer> g_server;

filter::Context page_context() {
    filter::Context context;
    context.audio_devices = [] { return std::vector<std::string>{"auto"}; };
    return context;
}

// `args` as the page sends them: the filter must pass them unchanged but for its rewriting.
void run_checked(const std::vector<std::string>& args) {
    auto checked = filter::command_allowed(args, page_context());
    if (!checked) base::panic("the filter refused " + args.front() + ": " + checked.error());
    (void)mpv::ffi::command(g_rig->handle(), *checked);  // a failed load is part of the case
}

// Exactly `bytes`: a letter that changes with `round`, then `unit` as often as it fits, then "x"s.
std::string fill(const std::string& unit, std::size_t bytes, int round) {
    std::string out(1, static_cast<char>('a' + round % 26));
    while (out.size() + unit.size() <= bytes) out += unit;
    out.resize(bytes, 'x');
    return out;
}

// 64 CJK ideographs from U+6F22 on, 3 bytes each.
std::string ideographs() {
    std::string out;
    for (char32_t cp = 0x6F22; cp < 0x6F22 + 64; ++cp) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string long_url(int round) {
    std::string path = "/";  // built in steps: g++ 12 warns wrongly of "/" + std::string
    path += std::to_string(round);
    path += '/';
    const std::string head = g_server->url(path);
    return head + std::string(filter::limit(filter::Use::Url) - head.size(), 'u');
}

// Straight to libmpv, past the filter.
void run_unchecked(const std::vector<std::string>& args) {
    (void)mpv::ffi::command(g_rig->handle(), args);
}

void sub_add_missing(int round) {
    run_checked({"sub-add", long_url(round), "auto"});
}

struct Case {
    const char* name;
    std::function<void(int round)> call;
    std::function<void()> after = [] {};
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"none", [](int) {}},
        {"osd_latin",
         [](int round) {
             run_checked({"show-text", fill(" word", 1024, round), "100000", "0"});
         },
         [] {
             run_checked({"show-text", "", "1", "0"});
         }},
        {"osd_cjk",
         [](int round) {
             run_checked({"show-text", fill(ideographs(), 1024, round), "100000", "0"});
         },
         [] {
             run_checked({"show-text", "", "1", "0"});
         }},
        {"osd_marks",
         [](int round) {
             run_checked({"show-text", fill("\xcc\x81", 1024, round), "100000", "0"});  // U+0301
         },
         [] {
             run_checked({"show-text", "", "1", "0"});
         }},
        {"title",
         [](int round) {
             run_checked({"set", "force-media-title", fill("t", 1024, round)});
         }},
        {"value_font",
         [](int round) {
             run_checked({"set", "sub-font", fill("f", 1024, round)});
         },
         [] {
             run_checked({"set", "sub-font", "sans-serif"});
         }},
        {"value_langs",
         [](int round) {
             run_checked({"set", "alang", fill(",de", 1024, round)});
         }},
        {"cycle_values",
         [](int round) {
             std::vector<std::string> args = {"cycle-values", "alang"};
             while (args.size() < filter::MAX_LIST) args.push_back(fill("l", 1024, round));
             run_checked(args);
         }},
        {"observe",
         [](int round) {
             std::vector<std::string> names;
             for (std::size_t i = 0; i < filter::MAX_LIST; ++i) {
                 const std::string head =
                     "metadata/by-key/" + std::to_string(round) + "-" + std::to_string(i) + "-";
                 names.push_back(head + std::string(256 - head.size(), 'k'));
             }
             check(filter::read_allowed(names, filter::Sources::Web), "observe");
             for (const std::string& name : names) {
                 check(mpv::ffi::observe(g_rig->handle(), name), "observe");
             }
         }},
        {"url", [](int round) { sub_add_missing(round); }},
        {"headers",
         [](int round) {
             std::map<std::string, std::string> headers;
             std::size_t block = 0;
             for (int i = 0; block < filter::limit(filter::Use::Headers); ++i) {
                 const std::string name = "X-Pad-" + std::to_string(i);
                 const std::size_t room = filter::limit(filter::Use::Headers) - block;
                 if (room < name.size() + 5) break;
                 const std::size_t size = std::min<std::size_t>(1000, room - name.size() - 4);
                 headers[name] = std::string(size, static_cast<char>('a' + round % 26));
                 block += name.size() + size + 4;
             }
             check(filter::headers_allowed(headers), "headers");
             json::Value fields = json::Value::array();
             for (const auto& [name, value] : headers) fields.push_back(name + ": " + value);
             check(mpv::ffi::set_property(g_rig->handle(), "http-header-fields", fields),
                   "headers");
             sub_add_missing(round);
         },
         [] {
             (void)mpv::ffi::set_property(g_rig->handle(), "http-header-fields",
                                          json::Value::array());
         }},
        {"refused_osd_marks_16k",
         [](int round) {
             run_unchecked({"show-text", fill("\xcc\x81", 16384, round), "100000", "0"});
         },
         [] {
             run_checked({"show-text", "", "1", "0"});
         }},
        {"refused_osd_latin_64k",
         [](int round) {
             run_unchecked({"show-text", fill(" word", 65536, round), "100000", "0"});
         },
         [] {
             run_checked({"show-text", "", "1", "0"});
         }},
    };
    return all;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_WorstCall(benchmark::State& state, const Case* c) {
    std::vector<double> answers, calls, longests;
    int round = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        c->call(round++);
        calls.push_back(ms(Clock::now() - began));
        double longest = 0;
        const auto until = Clock::now() + 1s;
        while (Clock::now() < until) {
            const auto asked = Clock::now();
            auto pos = mpv::ffi::get_property(g_rig->handle(), "time-pos");
            const double took = ms(Clock::now() - asked);
            if (!pos) base::panic("time-pos: " + pos.error());
            answers.push_back(took);
            longest = std::max(longest, took);
            std::this_thread::sleep_for(2ms);
        }
        longests.push_back(longest);
        state.SetIterationTime(longest / 1000);
    }
    c->after();
    state.counters["worst_ms"] =
        longests.empty() ? 0 : *std::max_element(longests.begin(), longests.end());
    state.counters["median_worst_ms"] = median(longests);
    state.counters["p50_ms"] = median(answers);
    state.counters["call_ms"] = median(calls);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto dir =
        std::filesystem::temp_directory_path() / ("page-limits-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto clip = dir / "clip.mkv";
    auto made = support::make_clip(
        clip,
        "-f lavfi -i testsrc=s=1280x720:r=30:d=20 -f lavfi -i sine=f=440:d=20 -c:v libx264 "
        "-preset veryfast -pix_fmt yuv420p -c:a aac");
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    g_server = std::make_unique<support::HttpServer>();
    g_server->fallback(
        [](const support::RecordedRequest&) { return support::Answer{.status = 404}; });
    g_rig = std::make_unique<Rig>(clip);
    for (const Case& c : cases()) {
        benchmark::RegisterBenchmark(c.name, BM_WorstCall, &c)
            ->Iterations(7)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rig.reset();
    g_server.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
