// The crash records' own costs: a start that collects five dead runs out of two near-16 MiB log
// files, and the redaction of one line at 1 KiB, 64 KiB and 16 MiB beside a plain memchr scan of
// the same bytes (the floor). A measurement, not a test.
//
//   BM_InitWithDeadRuns   `crash::init` in a fresh process (bench/crash_init_probe), timed inside
//                         it: five dead runs, each with a signal section, a 1 MiB memory map, a
//                         panic file and a memory history, and a log tail that starts in
//                         desktop.log.1 and runs through desktop.log
//   BM_ScrubberLine       `Scrubber::line`, `plain` text with nothing to redact, `dense` (1) with a
//                         URL, a home, a token and a bearer token every 80 bytes, or `dense` 2
//                         with a JSON member, bare and spaced assignments and a quoted one
//   BM_Memchr             one memchr over as many bytes
//
// `of_memchr` is a case's byte rate as a fraction of memchr's at the same size: the redaction is
// linear when it stays the same from 1 KiB to 16 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crash/record/files.h"
#include "crash/record/formats.h"
#include "crash/record/redact.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kLogSize = (16u << 20) - 4096;
constexpr int kDeadRuns = 5;

std::string repeated(std::string_view unit, std::size_t size) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) text.append(unit);
    text.resize(size);
    return text;
}

void write_file(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

std::string start_line(std::uint32_t pid) {
    return "mirn: desktop run started pid=" + std::to_string(pid) + " version=0.1.19\n";
}

// The log directory of a machine whose last five runs died, laid down afresh (the start rotates
// desktop.log and the collection removes what it used).
void lay_down(const fs::path& logs) {
    fs::remove_all(logs);
    fs::create_directories(logs / "crash" / "records");
    const std::string line = "mirn: cef paint 1440x900 dirty=3 from https://h.example/p?x=1\n";
    std::string rotated = repeated(line, kLogSize / 2);
    for (int run = 0; run < kDeadRuns; ++run) rotated += start_line(4000001 + run);
    rotated += repeated(line, kLogSize - rotated.size());
    write_file(logs / "desktop.log.1", rotated);
    write_file(logs / "desktop.log", repeated(line, kLogSize));

    std::string maps;
    for (int i = 0; maps.size() < (1u << 20); ++i) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "7f%010x-7f%010x r-xp 00000000 08:01 %d /usr/lib/x86_64-linux-gnu/lib%d.so\n",
                      i * 0x1000, i * 0x1000 + 0x1000, 1000 + i, i);
        maps += text;
    }
    for (int run = 0; run < kDeadRuns; ++run) {
        std::uint32_t pid = 4000001 + run;
        auto file = [&](const std::string& suffix) {
            return logs / "crash" / ("run-" + std::to_string(pid) + suffix);
        };
        crash::record::RunMarker marker;
        marker.pid = pid;
        marker.started_unix = 1772694000;
        marker.started_at = crash::record::rfc3339(marker.started_unix);
        marker.app_version = "0.1.19";
        marker.build_revision = "8bbd9082a75b";
        marker.backend = "cef";
        marker.os = "linux";
        marker.os_version = "Debian GNU/Linux 12 (bookworm); kernel 6.1.0";
        marker.boot_id = "an-earlier-boot";
        marker.log_captured = true;
        write_file(file(".json"), *crash::record::write_marker_file(marker));
        std::string raw =
            "kind=signal\nsignal=11\nname=SIGSEGV\ncode=1\naddr=0x0\ntid=1\n"
            "thread=mirn-desktop\nstate=9\n";
        for (int f = 0; f < 64; ++f)
            raw += "frame=0x7f" + std::to_string(1000000 + f * 4096) + "\n";
        raw += "statm=100000 50000 1000 10 0 60000 0\nmaps\n" + maps;
        write_file(file(".raw"), raw);
        crash::record::PanicInfo panic{repeated("m", 2000),
                                       "src/x.cpp:1:2",
                                       "main",
                                       "2026-03-05T07:08:09Z",
                                       std::vector<std::string>(64, "lib.so+0x10"),
                                       std::vector<std::string>(120, "0: mirn::function"),
                                       1};
        write_file(file(".panic.json"), *crash::record::write_panic_file(panic));
    }
}

void BM_InitWithDeadRuns(benchmark::State& state) {
    auto scratch = support::ScratchDir::create();
    if (!scratch) {
        state.SkipWithError(scratch.error().c_str());
        return;
    }
    fs::path logs = scratch->path() / "logs";
    for (auto _ : state) {
        lay_down(logs);
        auto child = support::Child::spawn({CRASH_INIT_PROBE,
                                            {},
                                            {{"MIRN_DESKTOP_LOG_DIR", logs.string()}},
                                            support::ErrTo::DevNull},
                                           scratch->path());
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        auto code = child->wait(120s);
        long us = -1;
        for (const auto& line : child->out_lines()) {
            if (line.starts_with("init_us ")) us = std::stol(line.substr(8));
        }
        if (!code || *code != 0 || us < 0) {
            state.SkipWithError("the probe did not report its start");
            return;
        }
        state.SetIterationTime(static_cast<double>(us) / 1e6);
    }
}
BENCHMARK(BM_InitWithDeadRuns)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

std::map<std::size_t, double> g_memchr_rate;  // bytes per second, by size

std::string line_of(std::int64_t kind, std::size_t size) {
    if (kind == 0)
        return repeated("plain words of a log line with nothing in them to redact ", size);
    if (kind == 2) {
        return repeated(
            R"({"refresh_token":"r","n":1} access_token=a key = k password="p q" x:y&code=c )",
            size);
    }
    return repeated("GET https://media.example/v?api_key=K from /home/bench/x Bearer abc &st=x ",
                    size);
}

void BM_Memchr(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::string text = line_of(0, size);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '\n', text.size()));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    if (seconds > 0) g_memchr_rate[size] = static_cast<double>(state.iterations() * size) / seconds;
}

void BM_ScrubberLine(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(1));
    std::string text = line_of(state.range(0), size);
    crash::record::Scrubber scrubber({"/home/bench"});
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(scrubber.line(text));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    if (auto memchr = g_memchr_rate.find(size); memchr != g_memchr_rate.end() && seconds > 0)
        state.counters["of_memchr"] =
            static_cast<double>(state.iterations() * size) / seconds / memchr->second;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {1 << 10, 64 << 10, 16 << 20}) b->Arg(size);
}
void kinds_and_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"dense", "bytes"});
    for (std::int64_t kind : {0, 1, 2}) {
        for (std::int64_t size : {1 << 10, 64 << 10, 16 << 20}) b->Args({kind, size});
    }
}

}  // namespace

BENCHMARK(BM_Memchr)->Apply(sizes)->ArgName("bytes");
BENCHMARK(BM_ScrubberLine)->Apply(kinds_and_sizes);

BENCHMARK_MAIN();
