#pragma once

// The GL area's frames shown without GTK's copy, under X11: an X child window over the area,
// drawn with the area's own GLX context and shown by a buffer swap of that window. GTK would
// copy the area's framebuffer into its toplevel for every frame (a full-window blit, or at a
// scale of 2 a read-back into cairo on the main thread); the child window takes libmpv's and the
// compositor's output directly, as a video player's own window does. Its input region is empty,
// so the pointer and the keys still reach the widgets under it. Main thread only.
//
// MIRN_DESKTOP_X11_OUTPUT=0 keeps GTK's presentation.

#include <cstdint>
#include <memory>

typedef struct _GtkGLArea GtkGLArea;

namespace render::linux {

class X11Output {
  public:
    // The child window for `area` (realized, its context current, the display X11); none when
    // any of it is missing or refused, and the area goes on presenting through GTK.
    static std::unique_ptr<X11Output> create(GtkGLArea* area);
    ~X11Output();
    X11Output(const X11Output&) = delete;
    X11Output& operator=(const X11Output&) = delete;

    // Follows the area's allocation and scale.
    void place(GtkGLArea* area);
    // With the area's context current: draws go to the child window. False, with nothing
    // changed, when the context cannot be made current on it. The context stays on the window
    // after the frame: each time Mesa's software driver took it back from another drawable, the
    // window's back buffer came back as fresh memory that its threads faulted in page by page
    // (a whole buffer's worth every frame). GDK's drawable goes back when the window goes.
    bool begin();
    // Shows what was drawn since `begin`.
    void present();
    // Set by an expose of the child window, cleared by reading: its content must be drawn again.
    bool take_exposed();

  private:
    X11Output() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace render::linux
