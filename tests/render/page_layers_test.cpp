// The page layers of a composite on a real GL 3.3 core context without any display (Mesa's
// llvmpipe): what the frame store holds reaches the compositor's textures and the target, and
// what it takes is consumed. The store is the process's own, as the render handler uses it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/browser_ops/browser_ops.h"
#include "render/gl/compositor.h"
#include "render/layers/layers.h"
#include "render/page_frames/frame_store.h"
#include "support/headless_gl.h"

namespace {

namespace frames = render::page_frames;
using render::gl::Compositor;
using render::gl::POPUP_LAYER;
using render::gl::VIEW_LAYER;
using render::linux::draw_cef_layers;
using testing_gl::Pixel;
using testing_gl::Target;

constexpr Pixel RED{255, 0, 0, 255};
constexpr Pixel GREEN{0, 255, 0, 255};
constexpr Pixel BLUE{0, 0, 255, 255};
// Fully transparent: a view painted with it hides nothing, so the popup test can look through it
// at the target's green.
constexpr Pixel CLEAR{0, 0, 0, 0};

// Premultiplied BGRA pixels of one colour, given as RGBA.
std::vector<std::uint8_t> frame(std::int32_t width, std::int32_t height, Pixel p) {
    // Each side is widened before the multiplication, so the product is computed in size_t rather
    // than in 32 bits.
    std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(height) * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // RED (255, 0, 0, 255) is written as the bytes 0, 0, 255, 255. Nothing is multiplied by
        // alpha here, so the caller must give a premultiplied colour; the constants above qualify,
        // being opaque or all zero.
        bytes[i] = p.b;
        bytes[i + 1] = p.g;
        bytes[i + 2] = p.r;
        bytes[i + 3] = p.a;
    }
    return bytes;
}

// The buffer always has the full frame size and one colour, even when rects names a small part.
// Pixels outside the rectangles therefore carry the new colour too, and a test can tell whether
// they were wrongly taken over. An empty list delivers a whole frame.
void paint(std::size_t slot, std::int32_t width, std::int32_t height, Pixel p,
           std::vector<frames::DirtyRect> rects = {}) {
    auto bytes = frame(width, height, p);
    frames::store_paint(frames::store(), slot, bytes.data(), width, height, rects);
}

// What a slot still has to upload. {false, 0} means nothing is pending and {true, 0} a whole
// frame. Only the number of rectangles is compared, not where they lie.
struct Pending {
    bool full;
    std::size_t rects;
    bool operator==(const Pending&) const = default;
};
// Returns a copy, so the slot's lock is released before the test goes on to draw or paint.
Pending pending(std::size_t slot) {
    auto buf = frames::store().frames[slot].lock();
    return {buf->full, buf->rects.size()};
}

::testing::AssertionResult near(const Pixel& got, const Pixel& want) {
    // Allows one step per channel for rounding: 254 passes for 255, 253 does not. The int
    // parameters let the difference go negative before abs.
    auto close = [](int a, int b) { return std::abs(a - b) <= 1; };
    if (close(got.r, want.r) && close(got.g, want.g) && close(got.b, want.b) &&
        close(got.a, want.a)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << testing_gl::to_string(got) << ", want " << testing_gl::to_string(want);
}

class PageLayers : public ::testing::Test {
  protected:
    // The context has to exist before the compositor is created on it. A failed ASSERT leaves
    // SetUp early; googletest then skips the test body but still runs TearDown, which copes with
    // empty members.
    void SetUp() override {
        render::linux::set_browser_ops(shell::browser_ops());
        auto made = testing_gl::HeadlessGl::create();
        ASSERT_TRUE(made) << made.error();
        context_ = std::move(made).value();
        auto c = Compositor::create();
        ASSERT_TRUE(c) << c.error();
        compositor_.emplace(std::move(c).value());
        // The store outlives each test, so a popup left shown by an earlier one must not leak into
        // this one.
        frames::popup_show(frames::store(), false);
    }
    void TearDown() override {
        // The compositor goes first, while the GL context its objects belong to still exists.
        compositor_.reset();
        context_.reset();
    }

    std::unique_ptr<testing_gl::HeadlessGl> context_;
    std::optional<Compositor> compositor_;
};

TEST_F(PageLayers, AWholeFrameOnceThenOnlyItsDirtyRectanglesThenNothing) {
    Target target(64, 32);
    paint(frames::VIEW_SLOT, 64, 32, BLUE);
    auto first = draw_cef_layers(*compositor_, 64, 32, 1);
    EXPECT_EQ(first.bytes, 64u * 32u * 4u);
    EXPECT_EQ(pending(frames::VIEW_SLOT), (Pending{false, 0}));
    EXPECT_TRUE(near(target.at(10, 10), BLUE));

    // The rectangle covers x 8 to 11 and y 4 to 5, so 4 × 2 × 4 = 32 bytes are uploaded. The
    // probes at (12, 5) and (8, 6) are the first pixels beyond it and must stay blue, although the
    // painted buffer is red everywhere.
    paint(frames::VIEW_SLOT, 64, 32, RED, {{8, 4, 4, 2}});
    // Wiping the target first proves that the colours read below come from this draw and not from
    // the one before.
    target.clear(0, 0, 0, 1);
    EXPECT_EQ(draw_cef_layers(*compositor_, 64, 32, 1).bytes, 4u * 2u * 4u);
    EXPECT_EQ(pending(frames::VIEW_SLOT), (Pending{false, 0}));
    EXPECT_TRUE(near(target.at(8, 4), RED));
    EXPECT_TRUE(near(target.at(11, 5), RED));
    EXPECT_TRUE(near(target.at(12, 5), BLUE));
    EXPECT_TRUE(near(target.at(8, 6), BLUE));

    // Nothing pending: no upload, and the layer is drawn from the texture it has.
    target.clear(0, 0, 0, 1);
    EXPECT_EQ(draw_cef_layers(*compositor_, 64, 32, 1).bytes, 0u);
    EXPECT_TRUE(near(target.at(9, 5), RED));
    EXPECT_TRUE(near(target.at(30, 20), BLUE));
}

// A compositor that starts after another one took the page (the native presenter's) would see
// only the dirty rectangles that come after; marking the page whole gives it everything.
TEST_F(PageLayers, ASecondCompositorGetsTheWholePageOnceItIsMarkedWhole) {
    Target target(64, 32);
    paint(frames::VIEW_SLOT, 64, 32, BLUE);
    (void)draw_cef_layers(*compositor_, 64, 32, 1);
    paint(frames::VIEW_SLOT, 64, 32, RED, {{8, 4, 4, 2}});
    // Lowered by hand, so that the check after mark_whole shows that the call itself raises the
    // flag.
    frames::store().dirty.store(false);

    auto late = Compositor::create();
    ASSERT_TRUE(late) << late.error();
    frames::mark_whole(frames::store());
    EXPECT_TRUE(frames::store().dirty.load());
    // The waiting rectangle is replaced by the whole-frame mark, not kept beside it.
    EXPECT_EQ(pending(frames::VIEW_SLOT), (Pending{true, 0}));
    target.clear(0, 0, 0, 1);
    EXPECT_EQ(draw_cef_layers(*late, 64, 32, 1).bytes, 64u * 32u * 4u);
    // The store's own copy is a merge of both paints: red inside the rectangle, blue outside it,
    // because the second paint changed only its rectangle.
    EXPECT_TRUE(near(target.at(9, 5), RED));
    EXPECT_TRUE(near(target.at(30, 20), BLUE));
}

TEST_F(PageLayers, ThePopupIsDrawnAtItsRectangleTimesTheScaleOnlyWhileShownWithASize) {
    Target target(128, 96);
    paint(frames::VIEW_SLOT, 128, 96, CLEAR);
    // Logical units: at scale 2 the rectangle (10, 20, 20, 10) becomes 40 × 20 device pixels at
    // (20, 40), that is x 20 to 59 and y 40 to 59. The probes below sit on its inner corners and
    // just past its edges.
    frames::popup_size(frames::store(), 10, 20, 20, 10);
    frames::popup_show(frames::store(), true);
    paint(frames::POPUP_SLOT, 40, 20, RED);
    target.clear(0, 1, 0, 1);
    EXPECT_EQ(draw_cef_layers(*compositor_, 128, 96, 2).bytes, (128u * 96u + 40u * 20u) * 4u);
    EXPECT_TRUE(near(target.at(20, 40), RED));
    EXPECT_TRUE(near(target.at(59, 59), RED));
    EXPECT_TRUE(near(target.at(19, 40), GREEN));
    EXPECT_TRUE(near(target.at(60, 40), GREEN));
    EXPECT_TRUE(near(target.at(20, 60), GREEN));

    // Hidden: its size is gone, so a new popup frame is neither uploaded nor drawn, even once it
    // is shown again without a size.
    for (bool shown : {false, true}) {
        // The first round hides the popup, which drops its size; the second shows it with no new
        // size. The view has nothing pending either, so zero bytes are expected both times.
        frames::popup_show(frames::store(), shown);
        paint(frames::POPUP_SLOT, 40, 20, BLUE);
        target.clear(0, 1, 0, 1);
        EXPECT_EQ(draw_cef_layers(*compositor_, 128, 96, 2).bytes, 0u) << shown;
        // A frame that cannot be placed is not consumed: it stays pending as a whole.
        EXPECT_EQ(pending(frames::POPUP_SLOT), (Pending{true, 0})) << shown;
        EXPECT_TRUE(near(target.at(30, 45), GREEN)) << shown;
    }
    frames::popup_show(frames::store(), false);
}

TEST_F(PageLayers, AnAcceleratedFrameIsTakenAndARefusedImportIsWarnedOnce) {
    // A valid descriptor that is not a dmabuf, so the import is refused while its closing can
    // still be observed.
    const int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Each frame gets its own duplicate, since the frame's descriptor is closed when it is
    // consumed and the original is needed for the next round.
    auto make = [fd] {
        return render::egl::DmabufFrame(render::egl::FOURCC_AB24, render::egl::MOD_INVALID, 64, 32,
                                        {{fcntl(fd, F_DUPFD_CLOEXEC, 0), 0, 256}});
    };
    auto& slot = frames::store().accel[frames::VIEW_SLOT];
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        render::egl::DmabufFrame frame = make();
        // The number is noted before the frame is moved into the store; afterwards it serves only
        // to ask whether that descriptor is still open.
        const int plane = frame.planes[0].fd;
        frames::store_accelerated(frames::store(), frames::VIEW_SLOT, std::move(frame));
        render::linux::take_accel(frames::VIEW_SLOT, *compositor_, VIEW_LAYER);
        // The slot is emptied even though the import failed, so a refused frame is not tried
        // again.
        EXPECT_FALSE(slot.lock()->has_value()) << round;
        EXPECT_EQ(fcntl(plane, F_GETFD), -1) << "the plane stayed open in round " << round;
    }
    // An empty slot: nothing to take, nothing to say.
    render::linux::take_accel(frames::VIEW_SLOT, *compositor_, POPUP_LAYER);
    // Two refusals, yet one line: the capture spans both rounds and the empty take.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mirn: cef dmabuf import failed: eglCreateImageKHR refused a 64x32 fourcc "
              "0x34324241 modifier 0x00ffffffffffffff dmabuf\n");
    EXPECT_EQ(compositor_->layer(VIEW_LAYER).width(), 0);
    close(fd);
}

}  // namespace
