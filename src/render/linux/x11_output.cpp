/*
 * Shows GL frames in an X child window laid over the GL area, using the area's own GLX context.
 * Creation looks up the entry points, makes the window and installs an event filter; each frame
 * then runs begin, the drawing and present, with place called to follow the area. The context
 * stays current on the child window between frames, and the destructor hands it back to the
 * drawables it came from before destroying the window. Expose events and moves set one flag, which
 * tells the reader to draw again.
 */
#include "render/linux/x11_output.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "base/env.h"
#include "base/io.h"
#include "render/linux/child_window.h"
#include "render/loaders/loaders.h"

// Last: Xlib's headers, with their macros.
#include <GL/glx.h>

#include "x11/libx11.h"

namespace render::linux {
namespace {

constexpr base::Switch X11_OUTPUT{"MIRN_DESKTOP_X11_OUTPUT"};

using GetContext = GLXContext (*)();
using GetDisplay = Display* (*)();
using GetDrawable = GLXDrawable (*)();
using MakeCurrent = Bool (*)(Display*, GLXDrawable, GLXContext);
using MakeContextCurrent = Bool (*)(Display*, GLXDrawable, GLXDrawable, GLXContext);
using SwapBuffers = void (*)(Display*, GLXDrawable);
using SwapIntervalExt = void (*)(Display*, GLXDrawable, int);
using SwapIntervalMesa = int (*)(unsigned);
// libXext's, which GDK has loaded: an empty input shape lets the pointer through the window.
using ShapeRectangles = void (*)(Display*, Window, int, int, int, XRectangle*, int, int, int);

template <class F>
F gl_entry(const char* name) {
    // A missing symbol comes back as a null function pointer, so the result must be tested before
    // it is called.
    return reinterpret_cast<F>(gl_symbol(name));
}

}  // namespace

struct X11Output::Impl {
    GetContext get_context = nullptr;
    GetDrawable get_drawable = nullptr;
    GetDrawable get_read_drawable = nullptr;
    MakeCurrent make_current = nullptr;
    MakeContextCurrent make_context_current = nullptr;
    SwapBuffers swap_buffers = nullptr;

    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;
    Window window = 0;
    bool exposed = true;
    bool interval_set = false;
    // What `begin` replaced, put back when the window goes.
    GLXContext context = nullptr;
    GLXDrawable draw = 0;
    GLXDrawable read = 0;

    // Installed without a GdkWindow, so it sees the events of the whole application and must pass
    // on those of other windows. Events of the child window stop here, as GDK did not create it.
    static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) noexcept {
        auto* self = static_cast<Impl*>(data);
        const auto* event = static_cast<const XEvent*>(native);
        if (event->xany.window != self->window) return GDK_FILTER_CONTINUE;
        if (event->type == Expose) self->exposed = true;
        return GDK_FILTER_REMOVE;
    }
};

std::unique_ptr<X11Output> X11Output::create(GtkGLArea* area) {
    if (X11_OUTPUT.equals("0")) return nullptr;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(area));
    if (!window || !GDK_IS_X11_WINDOW(window)) return nullptr;
    GdkWindow* toplevel = gdk_window_get_toplevel(window);

    auto impl = std::make_unique<Impl>();
    impl->get_context = gl_entry<GetContext>("glXGetCurrentContext");
    auto get_display = gl_entry<GetDisplay>("glXGetCurrentDisplay");
    impl->get_drawable = gl_entry<GetDrawable>("glXGetCurrentDrawable");
    impl->get_read_drawable = gl_entry<GetDrawable>("glXGetCurrentReadDrawable");
    impl->make_current = gl_entry<MakeCurrent>("glXMakeCurrent");
    impl->make_context_current = gl_entry<MakeContextCurrent>("glXMakeContextCurrent");
    impl->swap_buffers = gl_entry<SwapBuffers>("glXSwapBuffers");
    // Searches what the process has already loaded; without the Shape extension's function no
    // window is made, since it would swallow the pointer.
    auto shape = reinterpret_cast<ShapeRectangles>(dlsym(RTLD_DEFAULT, "XShapeCombineRectangles"));
    if (!impl->get_context || !get_display || !impl->get_drawable || !impl->get_read_drawable ||
        !impl->make_current || !impl->make_context_current || !impl->swap_buffers || !shape) {
        return nullptr;
    }
    impl->gdk_display = gdk_window_get_display(toplevel);
    impl->display = gdk_x11_display_get_xdisplay(impl->gdk_display);
    // The area's context, current on this display: GDK's GLX, not an EGL context.
    if (!impl->get_context() || get_display() != impl->display) return nullptr;

    const Window parent = gdk_x11_window_get_xid(toplevel);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(impl->display, parent, &attributes)) return nullptr;
    // X reports errors asynchronously. The trap covers creating, shaping and mapping, and popping
    // it waits for the server, so a refusal of any of them shows up as a non-zero code below.
    gdk_x11_display_error_trap_push(impl->gdk_display);
    XSetWindowAttributes set{};
    set.background_pixmap = None;  // the server clears nothing: every pixel is ours
    set.border_pixel = 0;
    set.colormap = attributes.colormap;
    set.event_mask = ExposureMask;
    // X refuses a window of zero width or height, so it starts at 1 × 1 until place runs below.
    // Depth and visual are the toplevel's: GLX makes a context current only on a window with a
    // compatible visual.
    impl->window = XCreateWindow(impl->display, parent, 0, 0, 1, 1, 0, attributes.depth,
                                 InputOutput, attributes.visual,
                                 CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask, &set);
    shape(impl->display, impl->window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XMapWindow(impl->display, impl->window);
    if (gdk_x11_display_error_trap_pop(impl->gdk_display) != 0) {
        // Xlib picks the window id on the client side, so it is non-zero even when the server
        // refused the window; the destroy may therefore fail, and its error is ignored.
        if (impl->window) {
            gdk_x11_display_error_trap_push(impl->gdk_display);
            XDestroyWindow(impl->display, impl->window);
            gdk_x11_display_error_trap_pop_ignored(impl->gdk_display);
        }
        return nullptr;
    }
    // The filter keeps the raw Impl pointer. Moving the unique_ptr below does not move the Impl,
    // so the pointer holds until the destructor removes the filter with the same pair of
    // arguments.
    gdk_window_add_filter(nullptr, Impl::on_event, impl.get());
    std::unique_ptr<X11Output> out(new X11Output());
    out->impl_ = std::move(impl);
    out->place(area);
    base::log_line("[render] frames go to an X child window of their own");
    return out;
}

X11Output::~X11Output() {
    if (!impl_) return;
    Impl& s = *impl_;
    // Restores the drawables only while our context is still current on our window; if something
    // else has been made current since, that is left alone. It must come before XDestroyWindow, or
    // the context would stay bound to a dead window.
    if (s.context && s.get_context() == s.context && s.get_drawable() == s.window) {
        s.make_context_current(s.display, s.draw, s.read, s.context);
    }
    gdk_window_remove_filter(nullptr, Impl::on_event, impl_.get());
    gdk_x11_display_error_trap_push(impl_->gdk_display);
    XDestroyWindow(impl_->display, impl_->window);
    gdk_x11_display_error_trap_pop_ignored(impl_->gdk_display);
}

void X11Output::place(GtkGLArea* area) {
    place_over(area, impl_->window);
    // A moved or resized window may have lost its content, so the next take_exposed asks for a
    // redraw even if no expose arrives.
    impl_->exposed = true;
}

bool X11Output::begin() {
    Impl& s = *impl_;
    const GLXContext context = s.get_context();
    if (!context) return false;
    const GLXDrawable draw = s.get_drawable();
    if (context == s.context && draw == s.window) return true;  // still there since the last frame
    // Read before the switch, because glXMakeCurrent sets both the draw and the read drawable to
    // the window.
    const GLXDrawable read = s.get_read_drawable();
    if (!s.make_current(s.display, s.window, context)) {
        s.make_context_current(s.display, draw, read, context);
        return false;
    }
    // Saved only after success and again on each switch, so the destructor restores the latest
    // drawables, not those of the first frame.
    s.context = context;
    s.draw = draw;
    s.read = read;
    // Done once per window, and only after it is current: the MESA call takes no drawable and acts
    // on the current context.
    if (!s.interval_set) {
        s.interval_set = true;
        // The main thread must not wait for a vertical blank: the frame clock paces the draws.
        gdk_x11_display_error_trap_push(s.gdk_display);
        if (auto ext = gl_entry<SwapIntervalExt>("glXSwapIntervalEXT")) {
            ext(s.display, s.window, 0);
        } else if (auto mesa = gl_entry<SwapIntervalMesa>("glXSwapIntervalMESA")) {
            mesa(0);
        }
        gdk_x11_display_error_trap_pop_ignored(s.gdk_display);
    }
    return true;
}

void X11Output::present() {
    Impl& s = *impl_;
    // Needs the context still current on the window from begin: the swap then flushes the pending
    // GL commands itself.
    s.swap_buffers(s.display, s.window);
}

bool X11Output::take_exposed() {
    // The flag starts out true, so the first read asks for a draw; a second read in a row gives
    // false unless an expose or a place came between.
    return std::exchange(impl_->exposed, false);
}

}  // namespace render::linux
