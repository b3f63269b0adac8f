#pragma once

// The page's frame store: where the browser host's paint callbacks (engine UI thread) leave page
// frames and the page layers, the surface stack and the native presenter (GTK main thread) take
// them. GTK-free and engine-free: the surface stack's own, written from above by the host.
//
// Locks: every slot below is its own plain mutex, and no code holds two at once (popup_show
// releases `popup` before it takes `frames[1]`; the compositor takes slots one after another).
// `dirty` and `painted` are set, and the notice written, after the slot's mutex is released.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/slot.h"
#include "render/dmabuf_frame/dmabuf_frame.h"
#include "render/page_frames/geometry.h"
#include "render/texture/rect.h"

namespace render::page_frames {

// In pixels of the frame: the compositor's rectangle, which the pending ones are uploaded as.
using DirtyRect = render::gl::Rect;

// More pending rectangles than this turn a slot into one full-frame upload.
inline constexpr std::size_t MAX_PENDING_RECTS = 32;

// One CPU frame slot.
struct FrameBuf {
    // The latest whole frame: premultiplied BGRA, rows top to bottom, stride width × 4;
    // width × height × 4 bytes once a frame has arrived.
    std::vector<std::uint8_t> pixels;
    // Changed since the consumer last took the slot, clipped to the frame; at most
    // MAX_PENDING_RECTS. Empty when `full` is set.
    std::vector<DirtyRect> rects;
    std::int32_t width = 0;  // device pixels
    std::int32_t height = 0;
    bool full = false;  // the whole frame must be uploaded
};

// A CPU frame and what changed in it since the compositor last took it, lent to the compositor
// under the slot's lock.
struct PendingFrame {
    // Premultiplied BGRA, rows top to bottom, stride width × 4.
    std::span<const std::uint8_t> pixels;
    std::int32_t width = 0;  // device pixels
    std::int32_t height = 0;
    // The whole frame must be uploaded; else only `rects` (none: nothing changed).
    bool full = false;
    std::span<const gl::Rect> rects;
};

// Page bytes sent to textures and frames the browser delivered, since the last take.
struct PaintCounts {
    std::uint64_t bytes = 0;
    std::uint64_t paints = 0;
};

// Slot indices of `frames` and `accel`.
inline constexpr std::size_t VIEW_SLOT = 0;
inline constexpr std::size_t POPUP_SLOT = 1;
// The engine's element type 0 is the view; every other type is the popup.
constexpr std::size_t slot_for(int element_type) {
    return element_type == 0 ? VIEW_SLOT : POPUP_SLOT;
}

// The store's notification: an eventfd that every change of the store writes once the native
// presenter opened it, so its main loop wakes for the page (libmpv's update callback writes it
// too: the presenter draws the video subsurface on the same wake-up). -1 until opened, then that
// descriptor for the rest of the process (never closed). Any thread writes; the presenter opens
// and reads it on the main thread.
class Notice {
  public:
    // The descriptor, made on the first call (non-blocking, close-on-exec); -1 when eventfd fails,
    // and the next call tries again.
    int open();
    // The descriptor once opened, else -1.
    int fd() const { return fd_.load(std::memory_order_acquire); }
    // Adds 1 once opened (a full counter already wakes its reader); nothing before.
    void notify() const noexcept;

  private:
    std::atomic<int> fd_{-1};
};

struct Store {
    std::array<base::Slot<FrameBuf>, 2> frames;
    // A newer frame replaces one the compositor has not taken; the taker owns what it took.
    std::array<base::Slot<std::optional<render::egl::DmabufFrame>>, 2> accel;
    // Bytes uploaded since the compositor's last bandwidth report (it adds and swaps).
    std::atomic<std::uint64_t> uploaded_bytes{0};
    // Frames delivered since that report (the store adds, the report swaps).
    std::atomic<std::uint64_t> frames_delivered{0};
    base::Slot<ViewGeometry> view;
    base::Slot<PopupRect> popup;
    // Something new is in the store; consumers swap it back to false.
    std::atomic<bool> dirty{false};
    // A CPU frame arrived, or the compositor imported an accelerated one; never reset.
    std::atomic<bool> painted{false};
    // The browser paints through dmabuf frames (`accel`), not CPU frames (`frames`): set by the
    // host when it creates the browser, fixed for the process after.
    std::atomic<bool> accelerated{false};
    Notice notice;
};

// The process's store, created on first use and never destroyed. Any thread.
Store& store();

// The paint rules, the host's side. Each writes the notice after it changed the store.

// A CPU paint of `width` × `height` premultiplied BGRA pixels (`buffer`, stride width × 4) into
// `slot`. Of the same size, the dirty rectangles are clipped and copied and added to the slot's
// pending ones while at most MAX_PENDING_RECTS are pending and no full upload is; otherwise
// (no rectangles, a new size, a full upload pending, too many rectangles) the whole frame is
// copied and marked full. A paint without buffer or size does nothing at all; a poisoned slot
// skips only the copy. Counts the frame and sets `painted` and `dirty`.
void store_paint(Store& store, std::size_t slot, const void* buffer, std::int32_t width,
                 std::int32_t height, std::span<const DirtyRect> rects);

// An accelerated frame into `slot`, dropping (and closing) one the compositor has not taken; a
// poisoned slot drops the new one. Counts the frame and sets `dirty`, not `painted`: that waits
// for a successful import.
void store_accelerated(Store& store, std::size_t slot, render::egl::DmabufFrame frame);

// The popup shown or hidden. Hiding zeroes its size (x and y stay) and the popup slot's frame
// size, so it is neither uploaded nor drawn until it paints again. Prints "mirn: cef popup shown"
// or "... hidden" and sets `dirty`.
void popup_show(Store& store, bool visible);
// The popup's rectangle. Sets `dirty`.
void popup_size(Store& store, std::int32_t x, std::int32_t y, std::int32_t width,
                std::int32_t height);

// The compositor's side (main thread, with its GL context current where it uploads).

// Runs `upload` on the slot's CPU frame under its lock, then marks it taken (nothing pending);
// the bytes `upload` answers. 0, without running it, when the slot's lock is poisoned.
std::uint64_t take_frame(Store& store, std::size_t slot,
                         const std::function<std::uint64_t(const PendingFrame&)>& upload);
// The slot's dmabuf frame not taken yet, taken; none when there is none or its lock is poisoned.
std::optional<render::egl::DmabufFrame> take_accelerated(Store& store, std::size_t slot);
// The popup's rectangle; none when it cannot be read.
std::optional<PopupRect> popup(Store& store);
// Marks every CPU frame held for a whole upload and the store dirty: a compositor that starts
// late (the native presenter's) has none of the page that was already taken.
void mark_whole(Store& store);
// The counts since the last take, set back to zero.
PaintCounts take_counts(Store& store);
// The same of the process's store (a report's counter).
PaintCounts take_counts();

}  // namespace render::page_frames
