// The CPU composition of the window: the video under the page's view and popup, blended exactly,
// and after each change only the part that changed composed again, with what lies under it back.
#include "render/linux/soft_compose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "render/page_frames/frame_store.h"

namespace {

using render::gl::Rect;
using render::linux::SoftCompositor;
using render::linux::SoftImage;
namespace frames = render::page_frames;

constexpr std::int32_t kW = 96;
constexpr std::int32_t kH = 64;

struct Bgr {
    int b, g, r;
    bool operator==(const Bgr&) const = default;
};

std::string describe(const Bgr& c) {
    return "(b " + std::to_string(c.b) + ", g " + std::to_string(c.g) + ", r " +
           std::to_string(c.r) + ")";
}

// A window image with a stride wider than its rows, as an X image may have.
struct Window {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>((kW * 4 + 32) * kH, 0x55);
    SoftImage image{bytes.data(), kW, kH, kW * 4 + 32};
    Bgr at(int x, int y) const {
        const std::uint8_t* p = bytes.data() + y * image.stride + x * 4;
        return {p[0], p[1], p[2]};
    }
};

// A premultiplied page: transparent but for the rectangles given.
struct Page {
    std::int32_t width, height;
    std::vector<std::uint8_t> pixels;
    Page(std::int32_t w, std::int32_t h) : width(w), height(h), pixels(std::size_t(w) * h * 4, 0) {}
    void paint(const Rect& r, std::uint8_t b, std::uint8_t g, std::uint8_t red, std::uint8_t a) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) {
                std::uint8_t* p = pixels.data() + (std::size_t(y) * width + x) * 4;
                p[0] = b;
                p[1] = g;
                p[2] = red;
                p[3] = a;
            }
        }
    }
    void deliver(frames::Store& store, std::vector<Rect> rects = {}) const {
        frames::store_paint(store, frames::VIEW_SLOT, pixels.data(), width, height, rects);
    }
};

// The video: its left half green, its right half blue, so a mirrored copy shows.
struct Video {
    int renders = 0;
    void operator()(SoftImage& image) {
        ++renders;
        for (int y = 0; y < image.height; ++y) {
            std::uint8_t* row = image.pixels + y * image.stride;
            for (int x = 0; x < image.width; ++x) {
                const bool left = x < image.width / 2;
                row[x * 4 + 0] = left ? 0 : 200;
                row[x * 4 + 1] = left ? 180 : 0;
                row[x * 4 + 2] = 0;
                row[x * 4 + 3] = 0;
            }
        }
    }
};

constexpr Bgr kGreen{0, 180, 0};
constexpr Bgr kBlue{200, 0, 0};
constexpr Bgr kBlack{0, 0, 0};
constexpr Bgr kMagenta{255, 0, 255};
constexpr Bgr kWhite{250, 250, 250};

// out = src + (dst × (255 − a) + 127) / 255, premultiplied.
int over(int src, int dst, int a) {
    return src + (dst * (255 - a) + 127) / 255;
}

struct Fixture {
    frames::Store store;
    Window window;
    Video video;
    SoftCompositor compositor;

    std::optional<Rect> compose(const SoftCompositor::Frame& frame) {
        return compositor.compose(
            window.image, frame, [this](SoftImage& image) { video(image); }, store);
    }
};

SoftCompositor::Frame with_video(Rect rect) {
    SoftCompositor::Frame f;
    f.video = rect;
    f.video_changed = true;
    f.page_changed = true;
    return f;
}

TEST(SoftCompose, TheVideoShowsUprightUnderAnOpaqueAndAHalfTransparentSquare) {
    Fixture t;
    Page page(kW, kH);
    page.paint({8, 8, 8, 8}, 250, 250, 250, 255);  // opaque white
    page.paint({60, 40, 8, 8}, 64, 0, 64, 128);    // half-transparent purple
    page.deliver(t.store);
    SoftCompositor::Frame frame = with_video({0, 0, 80, kH});
    frame.background = 0xffff00ff;
    auto changed = t.compose(frame);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Rect{0, 0, kW, kH}));

    struct Case {
        int x, y;
        Bgr want;
    };
    const Case cases[] = {
        {2, 2, kGreen},      // video, left half
        {70, 2, kBlue},      // video, right half
        {10, 10, kWhite},    // the opaque square over the video
        {90, 30, kMagenta},  // right of the video: the background
        {62, 42, Bgr{over(64, 200, 128), over(0, 0, 128), over(64, 0, 128)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.window.at(c.x, c.y), c.want)
            << "at (" << c.x << ", " << c.y << "): " << describe(t.window.at(c.x, c.y));
    }
    // Every row was written, none past the image's row: the stride's padding stays.
    EXPECT_EQ(t.window.bytes[kW * 4 + 5], 0x55);
}

TEST(SoftCompose, APageChangeAloneComposesItsRectangleWithTheVideoBackUnderIt) {
    Fixture t;
    Page page(kW, kH);
    page.paint({8, 8, 8, 8}, 250, 250, 250, 255);
    page.deliver(t.store);
    ASSERT_TRUE(t.compose(with_video({0, 0, kW, kH})));
    ASSERT_EQ(t.window.at(10, 10), kWhite);

    // The square goes: only its rectangle changes, and the video shows there again without
    // libmpv drawing anew.
    page.paint({8, 8, 8, 8}, 0, 0, 0, 0);
    page.deliver(t.store, {{8, 8, 8, 8}});
    SoftCompositor::Frame frame = with_video({0, 0, kW, kH});
    frame.video_changed = false;
    const int renders = t.video.renders;
    auto changed = t.compose(frame);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Rect{8, 8, 8, 8}));
    EXPECT_EQ(t.video.renders, renders);
    EXPECT_EQ(t.window.at(10, 10), kGreen);

    // Nothing changed: nothing is composed.
    frame.page_changed = false;
    EXPECT_FALSE(t.compose(frame));
}

TEST(SoftCompose, ANewVideoFrameComposesTheVideoRectangleWithThePageOverIt) {
    Fixture t;
    Page page(kW, kH);
    page.paint({20, 20, 4, 4}, 250, 250, 250, 255);
    page.deliver(t.store);
    ASSERT_TRUE(t.compose(with_video({16, 16, 32, 32})));

    SoftCompositor::Frame frame = with_video({16, 16, 32, 32});
    frame.page_changed = false;
    auto changed = t.compose(frame);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Rect{16, 16, 32, 32}));
    EXPECT_EQ(t.window.at(21, 21), kWhite);
    EXPECT_EQ(t.window.at(17, 40), kGreen);
    EXPECT_EQ(t.window.at(46, 40), kBlue);
    EXPECT_EQ(t.window.at(2, 2), kBlack);

    // The video moves: everything again, the old place back to the background.
    frame.video = Rect{48, 16, 32, 32};
    changed = t.compose(frame);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Rect{0, 0, kW, kH}));
    EXPECT_EQ(t.window.at(30, 40), kBlack);
    EXPECT_EQ(t.window.at(50, 40), kGreen);
}

TEST(SoftCompose, APopupCoversTheViewAtItsScaledRectangleAndLeavesItWhenHidden) {
    Fixture t;
    Page page(kW, kH);
    page.deliver(t.store);
    frames::popup_size(t.store, 4, 4, 8, 8);
    frames::popup_show(t.store, true);
    // At scale 2 the popup's frame is 16 × 16 device pixels at (8, 8).
    Page popup(16, 16);
    popup.paint({0, 0, 16, 16}, 10, 20, 30, 255);
    frames::store_paint(t.store, frames::POPUP_SLOT, popup.pixels.data(), 16, 16, {});
    SoftCompositor::Frame frame = with_video({0, 0, kW, kH});
    frame.scale = 2;
    ASSERT_TRUE(t.compose(frame));
    EXPECT_EQ(t.window.at(8, 8), (Bgr{10, 20, 30}));
    EXPECT_EQ(t.window.at(23, 23), (Bgr{10, 20, 30}));
    EXPECT_EQ(t.window.at(24, 24), kGreen);

    frames::popup_show(t.store, false);
    frame.video_changed = false;
    auto changed = t.compose(frame);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Rect{8, 8, 16, 16}));
    EXPECT_EQ(t.window.at(8, 8), kGreen);
}

TEST(SoftCompose, AResizedWindowOrAnExposeComposesEverything) {
    Fixture t;
    Page page(kW, kH);
    page.deliver(t.store);
    ASSERT_TRUE(t.compose(with_video({0, 0, kW, kH})));

    SoftCompositor::Frame frame = with_video({0, 0, kW, kH});
    frame.video_changed = false;
    frame.page_changed = false;
    frame.redraw_all = true;
    auto changed = t.compose(frame);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Rect{0, 0, kW, kH}));

    // A smaller image, as after a resize, and a page of the old size until it paints anew: the
    // page is cut to the image.
    Window smaller;
    smaller.image.width = kW / 2;
    smaller.image.height = kH / 2;
    frame.redraw_all = false;
    frame.video = Rect{0, 0, kW / 2, kH / 2};
    changed = t.compositor.compose(
        smaller.image, frame, [&](SoftImage& image) { t.video(image); }, t.store);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Rect{0, 0, kW / 2, kH / 2}));
    EXPECT_EQ(smaller.at(2, 2), kGreen);
    EXPECT_EQ(smaller.at(kW / 2 - 2, 2), kBlue);
}

}  // namespace
