// The engine's paint frames on their own: a frame taken from the pool always equals the surface,
// though each take copies only what changed since that buffer was last used, while leases end
// on another thread; what the pool does at a size change or with every buffer lent out; and the
// comparison with the delivered pixels that finds which tiles of a drawing really changed.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/paint/paint.h"

namespace {

using engine::FramePool;
using engine::PixelRect;

// The longest either side of the paint loop waits for the other.
constexpr auto kLimit = std::chrono::seconds(30);

struct Surface {
    int width, height;
    std::vector<std::uint8_t> pixels;
    Surface(int w, int h) : width(w), height(h), pixels(std::size_t(w) * h * 4, 0) {}
    int stride() const { return width * 4; }

    // Paints `r` with `value` and tells the pool.
    void paint(FramePool& pool, cairo_rectangle_int_t r, std::uint8_t value) {
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < 4; ++c) pixels[(std::size_t(y) * width + x) * 4 + c] = value;
        cairo_region_t* region = cairo_region_create_rectangle(&r);
        pool.damage(region);
        cairo_region_destroy(region);
    }
};

struct Lent {
    std::unique_ptr<FramePool::Lease> lease;
    std::vector<std::uint8_t> expected;
};

TEST(EnginePaint, FramesEqualTheSurfaceWhileLeasesEndElsewhere) {
    Surface surface(97, 61);
    FramePool pool(3);
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable drained;
    bool busy = false;
    std::deque<Lent> queue;
    bool done = false;
    int mismatches = 0;
    int checked = 0;
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!cv.wait_for(lock, kLimit, [&] { return done || !queue.empty(); })) return;
            if (queue.empty()) return;
            Lent lent = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            if (lent.lease->frame().pixels != lent.expected) ++mismatches;
            ++checked;
            lent.lease.reset();  // the buffer comes back on this thread
            lock.lock();
            busy = false;
            drained.notify_all();
        }
    });
    std::mt19937 random(7);
    int refused = 0;
    for (int step = 0; step < 2000; ++step) {
        std::uniform_int_distribution<int> x(0, surface.width - 1), y(0, surface.height - 1);
        int x0 = x(random), y0 = y(random);
        cairo_rectangle_int_t r{x0, y0,
                                std::uniform_int_distribution<int>(1, surface.width - x0)(random),
                                std::uniform_int_distribution<int>(1, surface.height - y0)(random)};
        surface.paint(pool, r, static_cast<std::uint8_t>(step));
        auto lease =
            pool.take(surface.pixels.data(), surface.stride(), surface.width, surface.height);
        if (!lease) {
            // All three are with the consumer: the change waits for the next take, once the
            // consumer has given them back.
            ++refused;
            std::unique_lock lock(mutex);
            if (!drained.wait_for(lock, kLimit, [&] { return queue.empty() && !busy; })) {
                ADD_FAILURE() << "the consumer never gave the buffers back";
                break;
            }
            continue;
        }
        std::lock_guard lock(mutex);
        queue.push_back({std::move(lease), surface.pixels});
        cv.notify_one();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
    }
    consumer.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(checked + refused, 2000);
    EXPECT_GE(checked, 1000);  // every refusal is followed by a take that succeeds
}

TEST(EnginePaint, AllLentOutRefusesAndANewSizeStartsOver) {
    Surface small(8, 4);
    FramePool pool(2);
    small.paint(pool, {0, 0, 8, 4}, 1);
    auto a = pool.take(small.pixels.data(), small.stride(), 8, 4);
    auto b = pool.take(small.pixels.data(), small.stride(), 8, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool.take(small.pixels.data(), small.stride(), 8, 4), nullptr);

    // A new size: the lent frames stay intact for their holders; new buffers take over.
    Surface big(16, 8);
    big.paint(pool, {0, 0, 16, 8}, 9);
    auto c = pool.take(big.pixels.data(), big.stride(), 16, 8);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->frame().width, 16);
    EXPECT_EQ(c->frame().pixels, big.pixels);
    EXPECT_EQ(a->frame().width, 8);
    EXPECT_EQ(a->frame().pixels, small.pixels);
    a.reset();
    b.reset();
    EXPECT_NE(pool.take(big.pixels.data(), big.stride(), 16, 8), nullptr);

    // A source shorter than its width, or empty, is no frame.
    EXPECT_EQ(pool.take(big.pixels.data(), 8, 16, 8), nullptr);
    EXPECT_EQ(pool.take(nullptr, 64, 16, 8), nullptr);
}

TEST(EnginePaint, RegionsBecomeRectanglesOrTheirExtents) {
    cairo_region_t* region = cairo_region_create();
    for (int i = 0; i < 5; ++i) {
        cairo_rectangle_int_t r{i * 10, i * 10, 5, 5};
        cairo_region_union_rectangle(region, &r);
    }
    EXPECT_EQ(engine::rects_of(region, 16).size(), 5u);
    EXPECT_EQ(engine::rects_of(region, 4), (std::vector<PixelRect>{{0, 0, 45, 45}}));
    cairo_region_destroy(region);
    cairo_region_t* empty = cairo_region_create();
    EXPECT_TRUE(engine::rects_of(empty, 4).empty());
    cairo_region_destroy(empty);
}

// A drawing reported whole yields only the tiles whose pixels differ, within the damage, tiles at
// the edges clipped to the surface; the first one after a reset, or at a new size, is all of it.
TEST(EnginePaint, DeliveredPixelsGiveTheChangedTilesOnly) {
    using engine::Delivered;
    const int w = 150, h = 100;  // not whole tiles
    std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4, 7);
    auto set = [&](int x, int y, std::uint8_t v) { pixels[(std::size_t(y) * w + x) * 4 + 3] = v; };
    cairo_rectangle_int_t all{0, 0, w, h};
    cairo_region_t* whole = cairo_region_create_rectangle(&all);
    auto changes = [&](const Delivered& d, const cairo_region_t* pending) {
        cairo_region_t* r = d.changes(pixels.data(), w * 4, w, h, pending);
        std::vector<PixelRect> out = engine::rects_of(r, 100);
        cairo_region_destroy(r);
        return out;
    };

    Delivered delivered;
    EXPECT_EQ(changes(delivered, whole), (std::vector<PixelRect>{{0, 0, w, h}}));
    delivered.commit(pixels.data(), w * 4, w, h, whole);
    EXPECT_TRUE(changes(delivered, whole).empty()) << "drawn again, the same";

    set(70, 10, 1);   // second tile of the first row
    set(149, 99, 1);  // the clipped corner tile
    EXPECT_EQ(changes(delivered, whole),
              (std::vector<PixelRect>{{64, 0, 64, 64}, {128, 64, 22, 36}}));
    // Outside the damage nothing is looked at.
    cairo_rectangle_int_t left{0, 0, 60, h};
    cairo_region_t* pending = cairo_region_create_rectangle(&left);
    EXPECT_TRUE(changes(delivered, pending).empty());
    cairo_region_destroy(pending);

    // Once delivered, a tile compares equal again; the other still differs.
    cairo_rectangle_int_t tile{64, 0, 64, 64};
    cairo_region_t* sent = cairo_region_create_rectangle(&tile);
    delivered.commit(pixels.data(), w * 4, w, h, sent);
    cairo_region_destroy(sent);
    EXPECT_EQ(changes(delivered, whole), (std::vector<PixelRect>{{128, 64, 22, 36}}));

    // Changes side by side merge into one rectangle.
    set(0, 70, 9);
    set(64, 70, 9);
    EXPECT_EQ(changes(delivered, whole), (std::vector<PixelRect>{{0, 64, w, 36}}));

    delivered.reset();
    EXPECT_EQ(changes(delivered, whole), (std::vector<PixelRect>{{0, 0, w, h}}));
    delivered.commit(pixels.data(), w * 4, w, h, whole);
    // Another size: the whole surface again.
    cairo_region_t* resized = delivered.changes(pixels.data(), w * 4, w - 1, h, whole);
    EXPECT_EQ(engine::rects_of(resized, 100), (std::vector<PixelRect>{{0, 0, w - 1, h}}));
    cairo_region_destroy(resized);
    cairo_region_destroy(whole);
}

}  // namespace
