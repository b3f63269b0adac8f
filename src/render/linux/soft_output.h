#pragma once

// The window's frames composed on the CPU and shown without GL, under X11, where GL is only
// Mesa's software rasteriser: an X child window over the GL area (which then never draws), and
// one image of the window's size in device pixels that the compositor writes and the X server
// reads. With MIT-SHM the image lives in shared memory and goes to the window with XShmPutImage,
// whose completion event says when the server has read it, so the next frame is not written into
// it before; without MIT-SHM (a remote display) the image is plain memory sent with XPutImage.
// The window's input region is empty, so the pointer and the keys still reach the widgets under
// it. Main thread only.

#include <cstdint>
#include <memory>

#include "render/texture/rect.h"

typedef struct _GtkGLArea GtkGLArea;

namespace render::linux {

// 32-bit pixels, B G R X bytes, rows top to bottom, `stride` bytes apart.
struct SoftImage {
    std::uint8_t* pixels = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t stride = 0;
};

class SoftOutput {
  public:
    // The child window for `area` (realized, on X11, with a 24-bit TrueColor visual); none when
    // any of it is missing or refused.
    static std::unique_ptr<SoftOutput> create(GtkGLArea* area);
    ~SoftOutput();
    SoftOutput(const SoftOutput&) = delete;
    SoftOutput& operator=(const SoftOutput&) = delete;

    // Follows the area's allocation and scale.
    void place(GtkGLArea* area);
    // The window image, `width` × `height`: kept while the size stays, made anew (its content
    // undefined) when it changes. Never while `busy`. No pixels when it cannot be made.
    SoftImage image(std::int32_t width, std::int32_t height);
    // The server has not yet read the last image put: it must not be written. A put that is not
    // answered within a quarter of a second is waited for once (a round trip) and counted done.
    bool busy();
    // Sends `rect` of the image to the same place of the window.
    void put(const gl::Rect& rect);
    // Set by an expose of the window (and by every move or resize), cleared by reading: its
    // whole content must be drawn again.
    bool take_exposed();
    // The images go through shared memory.
    bool shared() const;

  private:
    SoftOutput() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace render::linux
