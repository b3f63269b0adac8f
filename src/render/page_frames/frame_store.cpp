/*
 * Keeps the newest page frame of a slot between the thread that paints and the one that draws. A
 * CPU paint copies pixels into the slot's buffer under its lock and either collects rectangles or
 * marks the frame full; take_frame lends that buffer to the uploader under the same lock, then
 * clears the marks. Accelerated frames are moved in and out instead of copied. Paints and popup
 * changes unlock their slot first, then set the dirty flag and write the notice last.
 */
#include "render/page_frames/frame_store.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/immortal.h"
#include "base/io.h"

namespace render::page_frames {

Store& store() {
    static base::Immortal<Store> STORE;
    return STORE.get();
}

int Notice::open() {
    if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) return -1;
    // A failed exchange overwrites this with the descriptor that won, which is what the losing
    // caller returns.
    int expected = -1;
    if (fd_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    // Another caller opened it first: theirs is the notice.
    ::close(made);
    return expected;
}

void Notice::notify() const noexcept {
    const int to = fd();
    if (to < 0) return;
    // An eventfd refuses writes shorter than eight bytes, hence the 64-bit type. The value is
    // added to its counter, so several notices before a read merge into one wake-up.
    const std::uint64_t one = 1;
    // A full counter already wakes the reader; nothing else can go wrong that matters here.
    [[maybe_unused]] ssize_t written = ::write(to, &one, sizeof one);
}

namespace {

// Copies the whole frame and marks it for a full upload.
void copy_full(FrameBuf& buf, const std::uint8_t* src, std::size_t bytes) {
    // The buffer must already hold `bytes`: store_paint has compared or resized it before the
    // call.
    std::memcpy(buf.pixels.data(), src, bytes);
    buf.rects.clear();
    buf.full = true;
}

// The source has the buffer's size and stride, so one offset serves both. In a frame 100 wide, a
// rectangle at x 90 with width 20 is cut to 10; one that starts at x 100 has nothing left and is
// skipped.
void copy_rects(FrameBuf& buf, const std::uint8_t* src, std::span<const DirtyRect> rects) {
    const std::int32_t w = buf.width;
    const std::int32_t h = buf.height;
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    for (const DirtyRect& r : rects) {
        const std::int32_t x = std::clamp(r.x, 0, w);
        const std::int32_t rw = std::min(r.width, w - x);
        if (rw <= 0) continue;
        const std::int32_t y = std::clamp(r.y, 0, h);
        const std::int32_t rh = std::min(r.height, h - y);
        if (rh <= 0) continue;
        const std::size_t run = static_cast<std::size_t>(rw) * 4;
        for (std::int32_t line = y; line < y + rh; ++line) {
            const std::size_t at =
                static_cast<std::size_t>(line) * stride + static_cast<std::size_t>(x) * 4;
            std::memcpy(buf.pixels.data() + at, src + at, run);
        }
        buf.rects.push_back({x, y, rw, rh});
    }
}

}  // namespace

void store_paint(Store& store, std::size_t slot, const void* buffer, std::int32_t width,
                 std::int32_t height, std::span<const DirtyRect> rects) {
    if (width <= 0 || height <= 0 || !buffer) return;
    const auto* src = static_cast<const std::uint8_t*>(buffer);
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (auto buf = store.frames.at(slot).lock()) {
        if (buf->width == width && buf->height == height && buf->pixels.size() == bytes) {
            // The limit counts the new rectangles before clipping: 30 pending and 3 new make 33,
            // so the whole frame is copied instead.
            if (!rects.empty() && !buf->full &&
                buf->rects.size() + rects.size() <= MAX_PENDING_RECTS) {
                copy_rects(*buf, src, rects);
            } else {
                copy_full(*buf, src, bytes);
            }
        } else {
            // Rows of another size have another stride or count, so the old contents cannot be
            // patched by rectangles.
            buf->pixels.resize(bytes);
            buf->width = width;
            buf->height = height;
            copy_full(*buf, src, bytes);
        }
    }
    store.frames_delivered.fetch_add(1);
    store.painted.store(true, std::memory_order_release);
    store.dirty.store(true, std::memory_order_release);
    // Written after `dirty`, so a reader woken by it finds the flag already set.
    store.notice.notify();
}

void store_accelerated(Store& store, std::size_t slot, render::egl::DmabufFrame frame) {
    if (auto held = store.accel.at(slot).lock()) {
        // Assigning drops the untaken frame, closing its descriptors.
        *held = std::move(frame);
    }
    // A poisoned slot leaves `frame` here, whose descriptors close when it goes.
    store.frames_delivered.fetch_add(1);
    store.dirty.store(true, std::memory_order_release);
    store.notice.notify();
}

void popup_show(Store& store, bool visible) {
    if (auto popup = store.popup.lock()) {
        popup->visible = visible;
        if (!visible) {
            popup->width = 0;
            popup->height = 0;
        }
    }
    if (!visible) {
        // Its bytes stay allocated for the next popup of the same size.
        if (auto buf = store.frames[POPUP_SLOT].lock()) {
            buf->rects.clear();
            // A zero size can never match in store_paint, so the popup's next paint takes the full
            // copy even if it returns at its former size.
            buf->width = 0;
            buf->height = 0;
            buf->full = false;
        }
    }
    base::log_line("mirn: cef popup ", visible ? "shown" : "hidden");
    store.dirty.store(true, std::memory_order_release);
    store.notice.notify();
}

void popup_size(Store& store, std::int32_t x, std::int32_t y, std::int32_t width,
                std::int32_t height) {
    if (auto popup = store.popup.lock()) {
        popup->x = x;
        popup->y = y;
        popup->width = width;
        popup->height = height;
    }
    store.dirty.store(true, std::memory_order_release);
    store.notice.notify();
}

std::uint64_t take_frame(Store& store, std::size_t slot,
                         const std::function<std::uint64_t(const PendingFrame&)>& upload) {
    // The lock is held while `upload` runs, because the spans it gets point into this buffer. The
    // callback must not keep them or lock the same slot again, and a paint into the slot waits
    // until it returns.
    auto buf = store.frames.at(slot).lock();
    if (!buf) return 0;
    const std::uint64_t sent =
        upload({buf->pixels, buf->width, buf->height, buf->full, buf->rects});
    buf->full = false;
    buf->rects.clear();
    return sent;
}

std::optional<render::egl::DmabufFrame> take_accelerated(Store& store, std::size_t slot) {
    auto held = store.accel.at(slot).lock();
    if (!held) return std::nullopt;
    // Moving from an optional leaves it engaged with a moved-from frame; the exchange writes
    // nullopt back, so a second take finds none.
    return std::exchange(*held, std::nullopt);
}

std::optional<PopupRect> popup(Store& store) {
    auto state = store.popup.lock();
    if (!state) return std::nullopt;
    return *state;
}

void mark_whole(Store& store) {
    for (auto& frame : store.frames) {
        auto buf = frame.lock();
        // A slot that was never painted has no bytes to send. A hidden popup keeps its bytes, so
        // it is marked too, with its size still zero.
        if (!buf || buf->pixels.empty()) continue;
        buf->full = true;
        buf->rects.clear();
    }
    store.dirty.store(true);
}

PaintCounts take_counts(Store& store) {
    // Each exchange reads and zeroes in one step, so a concurrent addition lands in this report or
    // the next and is not lost.
    const std::uint64_t bytes = store.uploaded_bytes.exchange(0);
    const std::uint64_t paints = store.frames_delivered.exchange(0);
    return {bytes, paints};
}

PaintCounts take_counts() {
    return take_counts(store());
}

}  // namespace render::page_frames
