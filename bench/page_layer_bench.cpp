// The page-layer path, paint to texture: the frame store's copy of a paint and the compositor's
// upload, each at 1920 × 1080 and 3840 × 2160, for a whole frame and for 1, 8 and 32 dirty
// rectangles. Every case also reports `of_memcpy`: its byte rate as a fraction of a plain memcpy
// of the same number of bytes on this machine, the memory-bandwidth limit it cannot beat. The
// `BM_Memcpy` rows show that limit itself.
//
// The GL cases run on a display-less Mesa context (llvmpipe, no GPU), where an upload is itself
// a CPU copy and re-specifying a streaming buffer costs a fresh zeroed allocation: compare the
// two upload paths with each other and with memcpy here, and measure on the target GPU for
// absolute figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "host/cef/surface/frame_store/frame_store.h"
#include "render/gl/api/gl.h"
#include "render/gl/texture/texture.h"
#include "support/headless_gl.h"

namespace {

using host::cef::surface::DirtyRect;

// `count` non-overlapping rectangles of an eighth of the frame's width and height each, on the
// 8 × 8 grid: 1 is 1/64 of the frame, 8 is 1/8, 32 is half. None (0) means the whole frame.
std::vector<DirtyRect> rectangles(std::int32_t w, std::int32_t h, int count) {
    std::vector<DirtyRect> out;
    const std::int32_t rw = w / 8;
    const std::int32_t rh = h / 8;
    for (int i = 0; i < count; ++i) {
        const int cell = (i * 2) % 64 + ((i * 2) / 64);  // every other cell, then the rest
        out.push_back({(cell % 8) * rw, (cell / 8) * rh, rw, rh});
    }
    return out;
}

std::uint64_t bytes_of(std::int32_t w, std::int32_t h, const std::vector<DirtyRect>& rects) {
    if (rects.empty()) return std::uint64_t(w) * std::uint64_t(h) * 4;
    std::uint64_t total = 0;
    for (const DirtyRect& r : rects) total += std::uint64_t(r.width) * std::uint64_t(r.height) * 4;
    return total;
}

std::vector<std::uint8_t> page(std::int32_t w, std::int32_t h) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * std::size_t(h) * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    return bytes;
}

// Bytes per second of a plain memcpy of `bytes` bytes, measured for about 50 ms.
double memcpy_rate(std::uint64_t bytes) {
    std::vector<std::uint8_t> from(bytes, 1), to(bytes, 2);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::uint64_t copied = 0;
    while (clock::now() - start < std::chrono::milliseconds(50)) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
        copied += bytes;
    }
    return double(copied) / std::chrono::duration<double>(clock::now() - start).count();
}

// Times the benchmark loop itself, for the fraction of memcpy's rate.
class Stopwatch {
  public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

// Reports the byte rate, and that rate as a fraction of memcpy's.
void report(benchmark::State& state, std::uint64_t bytes_per_iteration, double memcpy,
            double seconds) {
    const double total = double(bytes_per_iteration) * double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    if (seconds > 0) state.counters["of_memcpy"] = total / seconds / memcpy;
}

// Args: width, height, rectangles (0: the whole frame).
void BM_Memcpy(benchmark::State& state) {
    const auto w = static_cast<std::int32_t>(state.range(0));
    const auto h = static_cast<std::int32_t>(state.range(1));
    const std::uint64_t bytes = bytes_of(w, h, rectangles(w, h, int(state.range(2))));
    std::vector<std::uint8_t> from(bytes, 1), to(bytes, 2);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// The engine's paint callback storing into its slot, and the consumer taking it, per frame.
void BM_StorePaint(benchmark::State& state) {
    const auto w = static_cast<std::int32_t>(state.range(0));
    const auto h = static_cast<std::int32_t>(state.range(1));
    const auto rects = rectangles(w, h, int(state.range(2)));
    const auto pixels = page(w, h);
    const std::uint64_t bytes = bytes_of(w, h, rects);
    const double memcpy = memcpy_rate(bytes);

    auto store = std::make_unique<host::cef::surface::Osr>();
    auto& slot = store->frames[host::cef::surface::VIEW_SLOT];
    host::cef::surface::store_paint(*store, 0, pixels.data(), w, h, {});
    const Stopwatch clock;
    for (auto _ : state) {
        {
            auto buf = slot.lock();
            buf->full = false;
            buf->rects.clear();
        }
        host::cef::surface::store_paint(*store, 0, pixels.data(), w, h, rects);
        benchmark::ClobberMemory();
    }
    report(state, bytes, memcpy, clock.seconds());
}

// The compositor's upload of a stored frame into its texture, finished (glFinish) every time.
// Args: width, height, rectangles (0: the whole frame), streaming through buffers (0 or 1).
void BM_GlUpload(benchmark::State& state) {
    auto table = render::gl::Gl::process();
    if (!table) {
        state.SkipWithError(table.error().c_str());
        return;
    }
    const render::gl::Gl& gl = **table;
    const auto w = static_cast<std::int32_t>(state.range(0));
    const auto h = static_cast<std::int32_t>(state.range(1));
    const auto rects = rectangles(w, h, int(state.range(2)));
    const bool streaming = state.range(3) != 0;
    const auto pixels = page(w, h);
    const std::uint64_t bytes = bytes_of(w, h, rects);
    const double memcpy = memcpy_rate(bytes);

    auto texture = render::gl::Texture::create(gl, GL_LINEAR, streaming);
    texture.upload(gl, pixels, w, h, {});  // allocates the storage
    testing_gl::finish();
    const Stopwatch clock;
    for (auto _ : state) {
        if (texture.upload(gl, pixels, w, h, rects) != bytes) {
            state.SkipWithError("the upload sent an unexpected number of bytes");
            break;
        }
        testing_gl::finish();
    }
    const double seconds = clock.seconds();
    if (streaming && !texture.streaming()) state.SkipWithError("buffer streaming fell back");
    texture.destroy(gl);
    report(state, bytes, memcpy, seconds);
}

void frames(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1920, 1080}, {3840, 2160}})
        for (int rects : {0, 1, 8, 32}) b->Args({w, h, rects});
}

void uploads(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1920, 1080}, {3840, 2160}})
        for (int rects : {0, 1, 8, 32})
            for (int streaming : {0, 1}) b->Args({w, h, rects, streaming});
}

BENCHMARK(BM_Memcpy)->Apply(frames)->ArgNames({"w", "h", "rects"})->UseRealTime();
BENCHMARK(BM_StorePaint)->Apply(frames)->ArgNames({"w", "h", "rects"})->UseRealTime();
BENCHMARK(BM_GlUpload)->Apply(uploads)->ArgNames({"w", "h", "rects", "pbo"})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // One context for the whole run, current on this thread, where every benchmark runs.
    auto context = testing_gl::HeadlessGl::create();
    if (!context) {
        std::fprintf(stderr, "page_layer_bench: %s\n", context.error().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
