#pragma once

// The off-screen frame store: where the engine's paint callbacks (engine UI thread) leave page
// frames and the compositor (GTK main thread) takes them. GTK-free and engine-free, so both sides
// include it.
//
// Locks: every slot below is its own plain mutex, and no code holds two at once (popup_show
// releases `popup` before it takes `frames[1]`; the compositor takes slots one after another).
// `dirty` and `painted` are set after the slot's mutex is released.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/immortal.h"
#include "base/slot.h"
#include "render/browser_ops/geometry.h"
#include "render/dmabuf_frame/dmabuf_frame.h"
#include "render/page_frames/view_state.h"
#include "render/texture/rect.h"

namespace host::cef::surface {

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

// The engine's popup widget (a select list), in logical pixels of the view: the rectangle the
// compositor draws it at.
using PopupState = render::linux::PopupRect;

// Slot indices of `frames` and `accel`.
inline constexpr std::size_t VIEW_SLOT = 0;
inline constexpr std::size_t POPUP_SLOT = 1;
// The engine's element type 0 is the view; every other type is the popup.
constexpr std::size_t slot_for(int element_type) {
    return element_type == 0 ? VIEW_SLOT : POPUP_SLOT;
}

struct Osr {
    std::array<base::Slot<FrameBuf>, 2> frames;
    // A newer frame replaces one the compositor has not taken; the taker owns what it took.
    std::array<base::Slot<std::optional<render::egl::DmabufFrame>>, 2> accel;
    // Bytes uploaded since the compositor's last bandwidth report (it adds and swaps).
    std::atomic<std::uint64_t> uploaded_bytes{0};
    // Frames delivered since that report (the store adds, the report swaps).
    std::atomic<std::uint64_t> frames_delivered{0};
    base::Slot<ViewState> view;
    base::Slot<PopupState> popup;
    // Something new is in the store; consumers swap it back to false.
    std::atomic<bool> dirty{false};
    // A CPU frame arrived, or the compositor imported an accelerated one; never reset.
    std::atomic<bool> painted{false};
};

// The process's store, created on first use and never destroyed. Any thread.
Osr& osr();

// The paint rules. Each leaves waking the native presenter to its caller.

// A CPU paint of `width` × `height` premultiplied BGRA pixels (`buffer`, stride width × 4) into
// `slot`. Of the same size, the dirty rectangles are clipped and copied and added to the slot's
// pending ones while at most MAX_PENDING_RECTS are pending and no full upload is; otherwise
// (no rectangles, a new size, a full upload pending, too many rectangles) the whole frame is
// copied and marked full. A paint without buffer or size does nothing at all; a poisoned slot
// skips only the copy. Counts the frame and sets `painted` and `dirty`.
void store_paint(Osr& store, std::size_t slot, const void* buffer, std::int32_t width,
                 std::int32_t height, std::span<const DirtyRect> rects);

// An accelerated frame into `slot`, dropping (and closing) one the compositor has not taken; a
// poisoned slot drops the new one. Counts the frame and sets `dirty`, not `painted`: that waits
// for a successful import.
void store_accelerated(Osr& store, std::size_t slot, render::egl::DmabufFrame frame);

// The popup shown or hidden. Hiding zeroes its size (x and y stay) and the popup slot's frame
// size, so it is neither uploaded nor drawn until it paints again. Prints "mirn: cef popup shown"
// or "... hidden" and sets `dirty`.
void popup_show(Osr& store, bool visible);
// The popup's rectangle (the engine's callback without one changes nothing and calls nothing).
// Sets `dirty`.
void popup_size(Osr& store, std::int32_t x, std::int32_t y, std::int32_t width,
                std::int32_t height);

// Prints "mirn: " + text the first time a text is given in the run; true when it printed.
bool warn_once(std::string_view text);

// True while the focused page element takes text input (engine UI thread writes, the keyboard
// input reads; no ordering with other data).
extern std::atomic<bool> EDITABLE;
// The page's last reported text selection.
extern base::Immortal<base::Slot<std::string>> SELECTION;

}  // namespace host::cef::surface
