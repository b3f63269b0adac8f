/*
 * Checks the store that keeps painted frames until a consumer takes them. A paint copies its
 * pixels into the view or popup slot under that slot's lock and records what changed, either as a
 * list of rectangles or as one full frame, then raises flags and a counter that both slots share.
 * Accelerated frames go into separate slots that own their descriptors, and an open notice is
 * written at each change. A pending full frame swallows later rectangles, so tests that look at
 * rectangles must call take() first. Tests work on a Store of their own, apart from the one about
 * the process-wide store.
 */
#include "render/page_frames/frame_store.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace render::page_frames;
using render::egl::DmabufFrame;

// A frame of `width` × `height` whose every byte is `value`.
std::vector<std::uint8_t> frame(std::int32_t width, std::int32_t height, std::uint8_t value) {
    // Four bytes a pixel; both sides are widened before the multiplication, so it is not done in
    // 32 bits.
    return std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4, value);
}

// The consumer's side: take what is pending.
void take(Store& store, std::size_t slot) {
    // Pixels and size stay in place, so the next paint of the same size can copy its rectangles
    // alone. The lock is released on return.
    auto buf = store.frames[slot].lock();
    buf->full = false;
    buf->rects.clear();
}

void clear_flags(Store& store) {
    // Resets only the shared flags and counter, not what is pending in the slots, so that what a
    // test reads next was caused by its next paint.
    store.dirty = false;
    store.painted = false;
    store.frames_delivered = 0;
}

template <class T>
void poison(base::Slot<T>& slot) {
    try {
        auto guard = slot.lock();
        // The exception has to leave the block while the guard is alive: it is the guard's
        // destruction during unwinding that marks the slot as poisoned.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(slot.is_poisoned());
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    // The iterator's own descriptor is included, so only the difference between two counts is
    // meaningful.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

DmabufFrame eventfd_frame(std::size_t planes) {
    std::vector<render::egl::Plane> out;
    // An eventfd is enough here: these tests only look at how many planes there are and whether
    // they get closed.
    for (std::size_t i = 0; i < planes; ++i) out.push_back({eventfd(0, EFD_CLOEXEC), 0, 256});
    return DmabufFrame(render::egl::FOURCC_AR24, render::egl::MOD_INVALID, 64, 64, std::move(out));
}

TEST(FrameStore, FirstPaintFillsTheSlot) {
    auto store = std::make_unique<Store>();
    const auto pixels = frame(800, 600, 7);
    const DirtyRect rects[] = {{0, 0, 10, 10}};
    // The slot starts at 0x0, so this paint changes its size and is stored whole: 800 * 600 * 4 =
    // 1,920,000 bytes. The rectangle passed with it is dropped.
    store_paint(*store, slot_for(0), pixels.data(), 800, 600, rects);
    auto buf = store->frames[VIEW_SLOT].lock();
    EXPECT_EQ(buf->pixels.size(), 1'920'000u);
    EXPECT_EQ(buf->pixels, pixels);
    EXPECT_TRUE(buf->full);
    EXPECT_TRUE(buf->rects.empty());
    EXPECT_EQ(buf->width, 800);
    EXPECT_EQ(buf->height, 600);
    EXPECT_EQ(store->frames_delivered, 1u);
    EXPECT_TRUE(store->painted);
    EXPECT_TRUE(store->dirty);
    // Each slot has its own lock, so the popup's can be taken while `buf` still holds the view's.
    EXPECT_EQ(store->frames[POPUP_SLOT].lock()->width, 0);
}

TEST(FrameStore, BadPaintsChangeNothing) {
    auto store = std::make_unique<Store>();
    const auto pixels = frame(4, 4, 1);
    // A zero side, a negative side and null pixels are each turned away before the counter or a
    // flag is touched, so the consumer is not sent after a frame that does not exist.
    store_paint(*store, VIEW_SLOT, pixels.data(), 0, 4, {});
    store_paint(*store, VIEW_SLOT, pixels.data(), 4, -1, {});
    store_paint(*store, VIEW_SLOT, nullptr, 4, 4, {});
    EXPECT_EQ(store->frames_delivered, 0u);
    EXPECT_FALSE(store->painted);
    EXPECT_FALSE(store->dirty);
    EXPECT_EQ(store->frames[VIEW_SLOT].lock()->width, 0);
}

TEST(FrameStore, DirtyRectanglesAreClippedAndCopiedAlone) {
    struct Case {
        const char* name;
        std::vector<DirtyRect> given;
        std::vector<DirtyRect> stored;
        bool full;
    };
    // The frame is 100x100. In the first case x = -10 becomes 0 and the width stays 50, so columns
    // 0 to 49 are copied although the given rectangle ended at column 39. In the second, 90 + 20
    // and 95 + 20 pass the edge, leaving 10 by 5.
    const Case cases[] = {
        // The left edge moves to 0; the width is limited only by the right edge.
        {"negative x", {{-10, 5, 50, 20}}, {{0, 5, 50, 20}}, false},
        {"past the corner", {{90, 95, 20, 20}}, {{90, 95, 10, 5}}, false},
        {"at the right edge", {{100, 0, 5, 5}}, {}, false},
        {"below the bottom", {{0, 100, 5, 5}}, {}, false},
        {"empty", {{5, 5, 0, 3}}, {}, false},
        {"two", {{1, 2, 3, 4}, {50, 50, 1, 1}}, {{1, 2, 3, 4}, {50, 50, 1, 1}}, false},
        // A list of length zero is a whole frame.
        {"no list", {}, {}, true},
    };
    for (const Case& c : cases) {
        auto store = std::make_unique<Store>();
        const auto old_frame = frame(100, 100, 1);
        store_paint(*store, VIEW_SLOT, old_frame.data(), 100, 100, {});
        // Without this the first paint would still be pending as a full frame and would absorb the
        // rectangles under test.
        take(*store, VIEW_SLOT);
        clear_flags(*store);

        const auto new_frame = frame(100, 100, 2);
        store_paint(*store, VIEW_SLOT, new_frame.data(), 100, 100, c.given);
        // Even a paint that copies nothing counts and raises the flags.
        EXPECT_EQ(store->frames_delivered, 1u) << c.name;
        EXPECT_TRUE(store->painted) << c.name;
        EXPECT_TRUE(store->dirty) << c.name;

        auto buf = store->frames[VIEW_SLOT].lock();
        EXPECT_EQ(buf->rects, c.stored) << c.name;
        EXPECT_EQ(buf->full, c.full) << c.name;
        for (std::int32_t y = 0; y < 100; ++y) {
            for (std::int32_t x = 0; x < 100; ++x) {
                // Works out for each pixel which frame it should come from: 2 inside a stored
                // rectangle or after a full paint, 1 from the old frame elsewhere. Only the first
                // byte of the pixel is compared.
                bool inside = c.full;
                for (const DirtyRect& r : c.stored) {
                    inside |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                }
                const std::uint8_t got = buf->pixels[(std::size_t(y) * 100 + std::size_t(x)) * 4];
                ASSERT_EQ(got, inside ? 2 : 1) << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(FrameStore, PendingFullFrameAbsorbsRectangles) {
    auto store = std::make_unique<Store>();
    const auto first = frame(100, 100, 1);
    store_paint(*store, VIEW_SLOT, first.data(), 100, 100, {});
    const auto second = frame(100, 100, 2);
    const DirtyRect rects[] = {{0, 0, 1, 1}, {5, 5, 1, 1}};
    store_paint(*store, VIEW_SLOT, second.data(), 100, 100, rects);
    auto buf = store->frames[VIEW_SLOT].lock();
    EXPECT_TRUE(buf->full);
    EXPECT_TRUE(buf->rects.empty());
    // The rectangles cover two pixels, yet the whole second frame must be there: while a full
    // frame is pending, a paint copies everything.
    EXPECT_EQ(buf->pixels, second);
}

TEST(FrameStore, MoreThan32PendingRectanglesBecomeOneFullFrame) {
    struct Case {
        std::size_t pending, added;
        bool full;
    };
    // 32 rectangles are still kept as a list: 30 + 2 stays, 30 + 3 = 33 becomes a full frame. The
    // limit holds within one paint as well as across two. Identical rectangles are counted one by
    // one, not merged.
    for (auto [pending, added, full] : {Case{30, 2, false}, Case{30, 3, true}, Case{0, 32, false},
                                        Case{0, 33, true}, Case{32, 1, true}}) {
        auto store = std::make_unique<Store>();
        const auto pixels = frame(100, 100, 1);
        store_paint(*store, VIEW_SLOT, pixels.data(), 100, 100, {});
        take(*store, VIEW_SLOT);
        std::vector<DirtyRect> one_each(pending, DirtyRect{1, 1, 1, 1});
        // Skipped for zero, because an empty list means a whole frame; that would leave a full
        // frame pending and the second paint's list would never be kept.
        if (pending) store_paint(*store, VIEW_SLOT, pixels.data(), 100, 100, one_each);
        std::vector<DirtyRect> more(added, DirtyRect{2, 2, 1, 1});
        store_paint(*store, VIEW_SLOT, pixels.data(), 100, 100, more);
        auto buf = store->frames[VIEW_SLOT].lock();
        EXPECT_EQ(buf->full, full) << pending << " + " << added;
        EXPECT_EQ(buf->rects.size(), full ? 0 : pending + added) << pending << " + " << added;
    }
}

TEST(FrameStore, NewSizeReplacesTheFrame) {
    auto store = std::make_unique<Store>();
    const auto small = frame(10, 10, 1);
    store_paint(*store, VIEW_SLOT, small.data(), 10, 10, {});
    take(*store, VIEW_SLOT);
    const DirtyRect rects[] = {{0, 0, 1, 1}};
    // Leaves a rectangle pending for the 10x10 frame. It must not outlive the change of size
    // below, which turns the paint into a full frame in spite of its own rectangle.
    store_paint(*store, VIEW_SLOT, small.data(), 10, 10, rects);
    const auto wide = frame(20, 10, 3);
    store_paint(*store, VIEW_SLOT, wide.data(), 20, 10, rects);
    auto buf = store->frames[VIEW_SLOT].lock();
    EXPECT_EQ(buf->width, 20);
    EXPECT_EQ(buf->pixels, wide);
    EXPECT_TRUE(buf->full);
    EXPECT_TRUE(buf->rects.empty());
}

TEST(FrameStore, PoisonedSlotStillCountsThePaint) {
    auto store = std::make_unique<Store>();
    poison(store->frames[POPUP_SLOT]);
    const auto pixels = frame(4, 4, 1);
    store_paint(*store, slot_for(1), pixels.data(), 4, 4, {});
    // The flags and the counter are not part of the poisoned slot, so the paint is still
    // announced.
    EXPECT_EQ(store->frames_delivered, 1u);
    EXPECT_TRUE(store->painted);
    EXPECT_TRUE(store->dirty);
}

TEST(FrameStore, NewerAcceleratedFrameReplacesAnUntakenOne) {
    const std::size_t before = open_descriptors();
    auto store = std::make_unique<Store>();
    store_accelerated(*store, slot_for(0), eventfd_frame(2));
    store_accelerated(*store, slot_for(0), eventfd_frame(1));
    // The first frame's two descriptors are closed; only the second's is left.
    EXPECT_EQ(open_descriptors(), before + 1);
    // Replacing a frame nobody took does not undo its count; deliveries are counted, not frames
    // shown.
    EXPECT_EQ(store->frames_delivered, 2u);
    EXPECT_TRUE(store->dirty);
    EXPECT_FALSE(store->painted) << "painted waits for the compositor's import";
    {
        // The block ends the guard's life before the store that owns the slot is destroyed further
        // down.
        auto slot = store->accel[VIEW_SLOT].lock();
        ASSERT_TRUE(slot->has_value());
        EXPECT_EQ((*slot)->planes.size(), 1u);
        EXPECT_FALSE(store->accel[POPUP_SLOT].lock()->has_value());
    }

    poison(store->accel[POPUP_SLOT]);
    store_accelerated(*store, POPUP_SLOT, eventfd_frame(3));
    EXPECT_EQ(open_descriptors(), before + 1) << "a poisoned slot drops the new frame";
    EXPECT_EQ(store->frames_delivered, 3u);
    // The untaken view frame goes with the store, and its last descriptor is closed.
    store.reset();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(FrameStore, HidingThePopupZeroesItsSize) {
    auto store = std::make_unique<Store>();
    ::testing::internal::CaptureStderr();
    popup_show(*store, true);
    popup_size(*store, 10, 20, 100, 50);
    EXPECT_EQ(*store->popup.lock(), (PopupRect{10, 20, 100, 50, true}));
    const auto pixels = frame(100, 50, 9);
    const DirtyRect rects[] = {{0, 0, 1, 1}};
    store_paint(*store, POPUP_SLOT, pixels.data(), 100, 50, {});
    take(*store, POPUP_SLOT);
    // After take() this leaves one rectangle pending, so that hiding has something to clear
    // besides the size.
    store_paint(*store, POPUP_SLOT, pixels.data(), 100, 50, rects);

    store->dirty = false;
    popup_show(*store, false);
    EXPECT_TRUE(store->dirty);
    // The position stays; only the size and the visible flag are reset.
    EXPECT_EQ(*store->popup.lock(), (PopupRect{10, 20, 0, 0, false}));
    {
        auto buf = store->frames[POPUP_SLOT].lock();
        EXPECT_EQ(buf->width, 0);
        EXPECT_EQ(buf->height, 0);
        EXPECT_FALSE(buf->full);
        EXPECT_TRUE(buf->rects.empty());
        EXPECT_EQ(buf->pixels.size(), pixels.size()) << "the bytes stay for the next popup";
    }
    store->dirty = false;
    // A size that arrives while the popup is hidden is stored but does not show it. It also logs
    // nothing: the captured text holds only the two lines from popup_show.
    popup_size(*store, 10, 20, 100, 50);
    EXPECT_TRUE(store->dirty);
    EXPECT_EQ(*store->popup.lock(), (PopupRect{10, 20, 100, 50, false}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mirn: cef popup shown\nmirn: cef popup hidden\n");

    // Its next paint is a whole frame again.
    store_paint(*store, POPUP_SLOT, pixels.data(), 100, 50, rects);
    // The same 100x50 as before, but hiding set the slot's size to 0x0, so this counts as a new
    // size and the rectangle is dropped.
    EXPECT_TRUE(store->frames[POPUP_SLOT].lock()->full);
}

TEST(FrameStore, ProcessStoreStartsEmpty) {
    // Relies on no earlier test in this process having changed the shared store.
    Store& process = store();
    EXPECT_EQ(&process, &store());
    EXPECT_EQ(*process.view.lock(), (ViewGeometry{1, 1, 1.0f, 0, 0}));
    EXPECT_EQ(*process.popup.lock(), PopupRect{});
    EXPECT_FALSE(process.dirty);
    EXPECT_FALSE(process.painted);
    EXPECT_FALSE(process.accelerated);
}

// What the presenter waits on: nothing is written before it opens the notice, and after that
// every change of the store is, once read, one wake-up.
TEST(FrameStore, EveryChangeWritesTheNoticeOnceItIsOpen) {
    auto store = std::make_unique<Store>();
    const auto pixels = frame(4, 2, 0x11);
    EXPECT_EQ(store->notice.fd(), -1);
    store_paint(*store, VIEW_SLOT, pixels.data(), 4, 2, {});

    const int fd = store->notice.open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(store->notice.open(), fd) << "one descriptor for good";
    std::uint64_t count = 0;
    // The descriptor does not block, so reading an eventfd whose counter is zero returns -1 at
    // once instead of hanging the test.
    EXPECT_EQ(::read(fd, &count, sizeof count), -1) << "the paint before the open wrote nothing";

    // Kept as functions so that each change is made inside the loop, after the wake-up of the one
    // before has been read.
    const struct {
        const char* change;
        std::function<void()> make;
    } changes[] = {
        {"a paint", [&] { store_paint(*store, VIEW_SLOT, pixels.data(), 4, 2, {}); }},
        {"an accelerated frame", [&] { store_accelerated(*store, VIEW_SLOT, eventfd_frame(1)); }},
        {"the popup shown", [&] { popup_show(*store, true); }},
        {"the popup's size", [&] { popup_size(*store, 1, 2, 3, 4); }},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : changes) {
        c.make();
        count = 0;
        // Reading an eventfd yields its 8-byte counter and sets it back to zero. A count of 1
        // therefore means that this change wrote exactly once; a second write before the read
        // would give 2.
        EXPECT_EQ(::read(fd, &count, sizeof count), 8) << c.change;
        EXPECT_EQ(count, 1u) << c.change;
    }
    (void)::testing::internal::GetCapturedStderr();
    store_paint(*store, VIEW_SLOT, nullptr, 4, 2, {});
    EXPECT_EQ(::read(fd, &count, sizeof count), -1) << "a paint without pixels changes nothing";
    ::close(fd);
}

}  // namespace
