// The software video path's CPU work per composed frame, at 1440 × 900 and 2880 × 1800 (a
// 1440 × 900 window at scale 2): the video's image copied into the window's image (`BM_Copy`,
// the memcpy every frame pays), and the page blended over it (`BM_Blend`), of three pages:
//
//   bar    a transparent page with a control bar at the bottom (64 px at scale 1: a 60 % dark
//          strip with a track and an opaque progress part), as a player shows while playing
//   clear  a transparent page with one small opaque badge near a corner: what an idle page holds
//   veil   a page dimmed all over at half alpha: every pixel takes the formula, the slow path
//
// each over the tiles its TileMap finds covered (`tiles:1`, what the path blends) or over the
// whole page (`tiles:0`, what it blends when the map knows nothing). `Mpix_per_s` counts the
// pixels of the rectangles blended; `blended_px` is that count per frame.
//
//   cpu_blend_bench [--benchmark_filter=REGEX]
//
// Needs no display.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "render/cpu/blend.h"
#include "render/texture/tile_map.h"

namespace {

using render::gl::Rect;

enum Page { BAR, CLEAR, VEIL };

struct Frame {
    std::int32_t width, height;
    std::vector<std::uint8_t> bytes;

    Frame(std::int32_t w, std::int32_t h)
        : width(w), height(h), bytes(std::size_t(w) * std::size_t(h) * 4, 0) {}
    void paint(const Rect& r, std::uint32_t premultiplied) {
        for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
            for (std::int32_t x = r.x; x < r.x + r.width; ++x) {
                std::memcpy(bytes.data() + (std::size_t(y) * std::size_t(width) + x) * 4,
                            &premultiplied, 4);
            }
        }
    }
    render::cpu::ConstImage view() const { return {bytes.data(), width, height, width * 4}; }
    render::cpu::Image image() { return {bytes.data(), width, height, width * 4}; }
};

// Premultiplied 0xAARRGGBB.
std::uint32_t premultiply(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

Frame page_of(Page kind, std::int32_t w, std::int32_t h, std::int32_t scale) {
    Frame page(w, h);
    switch (kind) {
        case BAR: {
            const std::int32_t bar = 64 * scale;
            page.paint({0, h - bar, w, bar}, premultiply(153, 20, 20, 20));
            const std::int32_t track_x = 40 * scale, track_w = w - 80 * scale;
            page.paint({track_x, h - bar + 28 * scale, track_w, 8 * scale}, 0xff3c3c3cu);
            page.paint({track_x, h - bar + 28 * scale, track_w / 3, 8 * scale}, 0xffffa028u);
            break;
        }
        case CLEAR:
            page.paint({w - 120 * scale, 24 * scale, 96 * scale, 32 * scale}, 0xff202020u);
            break;
        case VEIL:
            page.paint({0, 0, w, h}, premultiply(128, 0, 0, 0));
            break;
    }
    return page;
}

// A video frame with something in every channel, so no byte is zero.
Frame video_of(std::int32_t w, std::int32_t h) {
    Frame video(w, h);
    for (std::size_t i = 0; i < video.bytes.size(); ++i) video.bytes[i] = std::uint8_t(i * 7 + 1);
    return video;
}

void BM_Copy(benchmark::State& state) {
    const auto w = std::int32_t(state.range(0)), h = std::int32_t(state.range(1));
    const Frame video = video_of(w, h);
    Frame window(w, h);
    render::cpu::Image to = window.image();
    for (auto _ : state) {
        render::cpu::copy(video.view(), {0, 0, w, h}, to, 0, 0);
        benchmark::DoNotOptimize(window.bytes.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix_per_s"] = benchmark::Counter(
        double(w) * h * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Blend(benchmark::State& state) {
    const auto w = std::int32_t(state.range(0)), h = std::int32_t(state.range(1));
    const auto kind = Page(state.range(2));
    const bool tiles = state.range(3) != 0;
    const Frame page = page_of(kind, w, h, w / 1440);
    std::vector<Rect> rects{{0, 0, w, h}};
    if (tiles) {
        render::gl::TileMap map;
        map.update(page.bytes, w, h, {});
        rects = map.covered();
    }
    std::int64_t blended = 0;
    for (const Rect& r : rects) blended += std::int64_t(r.width) * r.height;
    const Frame video = video_of(w, h);
    Frame window = video;
    render::cpu::Image to = window.image();
    for (auto _ : state) {
        // The video's fresh frame under every blend, as each composed frame has it; not timed.
        state.PauseTiming();
        for (const Rect& r : rects) render::cpu::copy(video.view(), r, to, r.x, r.y);
        state.ResumeTiming();
        render::cpu::blend_over(page.view(), rects, to, 0, 0);
        benchmark::DoNotOptimize(window.bytes.data());
        benchmark::ClobberMemory();
    }
    state.counters["blended_px"] = double(blended);
    state.counters["Mpix_per_s"] = benchmark::Counter(
        double(blended) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h"});
    b->Args({1440, 900})->Args({2880, 1800});
}

void pages(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "page", "tiles"});
    for (const auto& [w, h] : {std::pair{1440, 900}, std::pair{2880, 1800}}) {
        for (int page : {BAR, CLEAR, VEIL}) {
            for (int tiles : {1, 0}) b->Args({w, h, page, tiles});
        }
    }
}

BENCHMARK(BM_Copy)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Blend)->Apply(pages)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
