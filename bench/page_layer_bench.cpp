// The page-layer path, paint to texture: the frame store's copy of a paint and the compositor's
// upload, each at 1920 × 1080 and 3840 × 2160, for a whole frame and for 1, 8 and 32 dirty
// rectangles, the uploads of an opaque page and of a transparent one (`alpha:0`, all-zero pixels:
// the tile map's rescan of the tiles an upload touched finds nothing to stop at early there).
//
// Every case reports `of_memcpy`: its byte rate as a fraction of a plain memcpy of the same work,
// the memory-bandwidth limit it cannot beat. That copy takes the same rectangles, row by row, out
// of the same source frame into a frame of the same size, and runs in the same loop: each
// iteration times one of each, in alternating order, and `of_memcpy` is the ratio of the medians
// (`memcpy_us` and `case_us` the medians themselves). The `BM_Memcpy` rows show that copy alone.
//
// The GL cases run on a display-less Mesa context (llvmpipe, no GPU), where an upload is itself
// a CPU copy and re-specifying a streaming buffer costs a fresh zeroed allocation: compare the
// two upload paths with each other and with memcpy here, and measure on the target GPU for
// absolute figures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "render/gl_api/gl.h"
#include "render/page_frames/frame_store.h"
#include "render/texture/texture.h"
#include "support/headless_gl.h"

namespace {

using render::page_frames::DirtyRect;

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

// A frame of premultiplied BGRA: a pattern whose every pixel has some alpha, or all zero.
std::vector<std::uint8_t> page(std::int32_t w, std::int32_t h, bool opaque = true) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * std::size_t(h) * 4, 0);
    if (!opaque) return bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] |= 0x80;
    return bytes;
}

// The baseline: the rectangles' rows (the whole frame when there are none) copied from `from`
// into the same places of `to`, a frame of the same size.
void copy_rects(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to,
                std::int32_t w, std::int32_t h, const std::vector<DirtyRect>& rects) {
    if (rects.empty()) {
        std::memcpy(to.data(), from.data(), std::size_t(w) * std::size_t(h) * 4);
    } else {
        for (const DirtyRect& r : rects) {
            for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
                const std::size_t at = (std::size_t(y) * std::size_t(w) + std::size_t(r.x)) * 4;
                std::memcpy(to.data() + at, from.data() + at, std::size_t(r.width) * 4);
            }
        }
    }
    benchmark::ClobberMemory();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the benchmark loop over `work`, alternated with the baseline copy of the same rectangles
// out of the same frame; the iteration time is `work`'s alone.
template <class Work>
void against_memcpy(benchmark::State& state, const std::vector<std::uint8_t>& pixels,
                    std::int32_t w, std::int32_t h, const std::vector<DirtyRect>& rects,
                    Work work) {
    using clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> to(pixels.size(), 2);
    std::vector<double> work_s, copy_s;
    bool work_first = true, failed = false;
    for (auto _ : state) {
        double worked = 0, copied = 0;
        for (int turn = 0; turn < 2 && !failed; ++turn) {
            const bool is_work = (turn == 0) == work_first;
            const auto start = clock::now();
            if (is_work) {
                failed = !work();
            } else {
                copy_rects(pixels, to, w, h, rects);
            }
            const double s = std::chrono::duration<double>(clock::now() - start).count();
            (is_work ? worked : copied) = s;
        }
        if (failed) break;
        work_first = !work_first;
        state.SetIterationTime(worked);
        work_s.push_back(worked);
        copy_s.push_back(copied);
    }
    const std::uint64_t bytes = bytes_of(w, h, rects);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    const double work_median = median(work_s), copy_median = median(copy_s);
    state.counters["case_us"] = work_median * 1e6;
    state.counters["memcpy_us"] = copy_median * 1e6;
    if (work_median > 0) state.counters["of_memcpy"] = copy_median / work_median;
}

// Args: width, height, rectangles (0: the whole frame).
void BM_Memcpy(benchmark::State& state) {
    const auto w = static_cast<std::int32_t>(state.range(0));
    const auto h = static_cast<std::int32_t>(state.range(1));
    const auto rects = rectangles(w, h, int(state.range(2)));
    const auto pixels = page(w, h);
    std::vector<std::uint8_t> to(pixels.size(), 2);
    for (auto _ : state) copy_rects(pixels, to, w, h, rects);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes_of(w, h, rects) * state.iterations()));
}

// The engine's paint callback storing into its slot, per frame.
void BM_StorePaint(benchmark::State& state) {
    const auto w = static_cast<std::int32_t>(state.range(0));
    const auto h = static_cast<std::int32_t>(state.range(1));
    const auto rects = rectangles(w, h, int(state.range(2)));
    const auto pixels = page(w, h);

    auto store = std::make_unique<render::page_frames::Store>();
    auto& slot = store->frames[render::page_frames::VIEW_SLOT];
    render::page_frames::store_paint(*store, 0, pixels.data(), w, h, {});
    against_memcpy(state, pixels, w, h, rects, [&] {
        {
            auto buf = slot.lock();
            buf->full = false;
            buf->rects.clear();
        }
        render::page_frames::store_paint(*store, 0, pixels.data(), w, h, rects);
        benchmark::ClobberMemory();
        return true;
    });
}

// The compositor's upload of a stored frame into its texture, finished (glFinish) every time.
// Args: width, height, rectangles (0: the whole frame), streaming through buffers (0 or 1),
// an opaque page (1) or a transparent one (0).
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
    const auto pixels = page(w, h, state.range(4) != 0);
    const std::uint64_t bytes = bytes_of(w, h, rects);

    auto texture = render::gl::Texture::create(gl, GL_LINEAR, streaming);
    texture.upload(gl, pixels, w, h, {});  // allocates the storage
    testing_gl::finish();
    against_memcpy(state, pixels, w, h, rects, [&] {
        if (texture.upload(gl, pixels, w, h, rects) != bytes) {
            state.SkipWithError("the upload sent an unexpected number of bytes");
            return false;
        }
        testing_gl::finish();
        return true;
    });
    if (streaming && !texture.streaming()) state.SkipWithError("buffer streaming fell back");
    texture.destroy(gl);
}

void frames(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1920, 1080}, {3840, 2160}})
        for (int rects : {0, 1, 8, 32}) b->Args({w, h, rects});
}

void uploads(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1920, 1080}, {3840, 2160}})
        for (int rects : {0, 1, 8, 32})
            for (int streaming : {0, 1})
                for (int opaque : {1, 0}) b->Args({w, h, rects, streaming, opaque});
}

BENCHMARK(BM_Memcpy)->Apply(frames)->ArgNames({"w", "h", "rects"})->UseRealTime();
BENCHMARK(BM_StorePaint)->Apply(frames)->ArgNames({"w", "h", "rects"})->UseManualTime();
BENCHMARK(BM_GlUpload)
    ->Apply(uploads)
    ->ArgNames({"w", "h", "rects", "pbo", "alpha"})
    ->UseManualTime();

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
