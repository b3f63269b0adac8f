/*
 * Shows CPU-composed frames in an X child window and keeps track of when their image may be
 * written again. For each frame the caller asks `busy`, takes `image`, writes its pixels and sends
 * the changed part with `put`. A shared-memory put sets `pending`, which the server's completion
 * event clears through the GDK event filter; `busy` clears it itself when that event fails to
 * come. The same filter records exposes for `take_exposed`. X errors are asynchronous, so requests
 * that may fail run inside GDK error traps, which would otherwise end the program.
 */
#include "render/linux/soft_output.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/io.h"
#include "render/linux/child_window.h"

// Last: Xlib's headers, with their macros.
#include "x11/libx11.h"

namespace render::linux {
namespace {

using Clock = std::chrono::steady_clock;

// How long a put may go unanswered before a round trip settles it: the completion event is lost
// only when something else took it, but then nothing would ever be drawn again.
constexpr auto PUT_PATIENCE = std::chrono::milliseconds(250);

// libXext's, which GDK has loaded: an empty input shape lets the pointer through the window.
using ShapeRectangles = void (*)(Display*, Window, int, int, int, XRectangle*, int, int, int);

}  // namespace

// All X resources and the state the event filter changes. It lives on the heap at a fixed address,
// because the filter holds a raw pointer to it and the shared image one to `segment`.
struct SoftOutput::Impl {
    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;
    Visual* visual = nullptr;
    Colormap colormap = 0;  // made for the visual when it is not the parent's
    Window window = 0;
    GC gc = nullptr;
    bool exposed = true;

    // MIT-SHM: on until an attach is refused.
    bool shm = false;
    // Event numbers of an extension are given out by the server at run time; -1 matches no event,
    // so without MIT-SHM `pending` is never touched by the filter.
    int completion_type = -1;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool pending = false;
    Clock::time_point put_at{};

    static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) noexcept {
        auto* self = static_cast<Impl*>(data);
        const auto* event = static_cast<const XEvent*>(native);
        // The filter is installed for all windows, so events of others are passed on. The
        // completion event can be tested the same way: its drawable sits where `xany` has the
        // window.
        if (event->xany.window != self->window) return GDK_FILTER_CONTINUE;
        if (event->type == Expose) self->exposed = true;
        if (event->type == self->completion_type) self->pending = false;
        // GDK did not create this window, so its events end here.
        return GDK_FILTER_REMOVE;
    }

    void free_image() {
        if (!image) return;
        if (pending) {
            XSync(display, False);  // the server may still read the segment
            pending = false;
        }
        // A set address means the image is shared: `make_shared` clears the record on each of its
        // failures, and plain images never fill it.
        if (segment.shmaddr) {
            gdk_x11_display_error_trap_push(gdk_display);
            XShmDetach(display, &segment);
            // The server must have handled the detach before the errors are dropped and the memory
            // is unmapped.
            XSync(display, False);
            gdk_x11_display_error_trap_pop_ignored(gdk_display);
            // The pixels belong to the segment, which `shmdt` releases below, not to the image.
            image->data = nullptr;
            XDestroyImage(image);
            shmdt(segment.shmaddr);
            segment = XShmSegmentInfo{};
        } else {
            XDestroyImage(image);  // frees the data too
        }
        image = nullptr;
        width = height = 0;
    }

    // The image keeps a pointer to its segment's record (`segment`), which must outlive it.
    XImage* make_shared(std::int32_t w, std::int32_t h) {
        XShmSegmentInfo& info = segment;
        info = XShmSegmentInfo{};
        XImage* made = XShmCreateImage(display, visual, 24, ZPixmap, nullptr, &info,
                                       static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (!made) return nullptr;
        // The size follows the row length Xlib chose, which may include padding, rather than `w`
        // times 4.
        const std::size_t bytes = static_cast<std::size_t>(made->bytes_per_line) * h;
        info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (info.shmid < 0) {
            XDestroyImage(made);
            info = XShmSegmentInfo{};
            return nullptr;
        }
        info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        if (info.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(info.shmid, IPC_RMID, nullptr);
            XDestroyImage(made);
            info = XShmSegmentInfo{};
            return nullptr;
        }
        info.readOnly = False;
        made->data = info.shmaddr;
        gdk_x11_display_error_trap_push(gdk_display);
        const Bool attached = XShmAttach(display, &info);
        // `XShmAttach` only queues the request. The round trip brings a refusal, as from a server
        // on another machine, back while the trap is still open.
        XSync(display, False);
        const bool refused = gdk_x11_display_error_trap_pop(gdk_display) != 0 || !attached;
        // Gone with the last detach, whoever ends first: the program or the server.
        shmctl(info.shmid, IPC_RMID, nullptr);
        if (refused) {
            shmdt(info.shmaddr);
            made->data = nullptr;
            XDestroyImage(made);
            info = XShmSegmentInfo{};
            return nullptr;
        }
        return made;
    }

    XImage* make_plain(std::int32_t w, std::int32_t h) {
        const int stride = w * 4;
        void* data = std::malloc(static_cast<std::size_t>(stride) * h);
        if (!data) return nullptr;
        XImage* made = XCreateImage(display, visual, 24, ZPixmap, 0, static_cast<char*>(data),
                                    static_cast<unsigned>(w), static_cast<unsigned>(h), 32, stride);
        // Once the image exists it owns `data`, and `XDestroyImage` frees both; before that the
        // buffer has to be freed by hand.
        if (!made) std::free(data);
        return made;
    }

    // Makes `image` fit `w` × `h`, shared if possible, else plain. On failure no image is left and
    // the size is 0 × 0, so the next call tries again.
    bool ensure(std::int32_t w, std::int32_t h) {
        if (image && width == w && height == h) return true;
        free_image();
        if (shm) {
            image = make_shared(w, h);
            if (!image) {
                // Not tried again: later sizes go straight to the plain image.
                shm = false;
                base::log_line(
                    "[render] the X server refused a shared-memory image; frames go by XPutImage");
            }
        }
        if (!image) image = make_plain(w, h);
        if (!image) return false;
        // Little-endian B G R X in memory is what the composition writes.
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst ||
            image->red_mask != 0xff0000 || image->green_mask != 0xff00 ||
            image->blue_mask != 0xff) {
            free_image();
            return false;
        }
        width = w;
        height = h;
        return true;
    }
};

std::unique_ptr<SoftOutput> SoftOutput::create(GtkGLArea* area) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(area));
    if (!window || !GDK_IS_X11_WINDOW(window)) return nullptr;
    GdkWindow* toplevel = gdk_window_get_toplevel(window);
    // Looked up at run time, so that there is no link dependency on libXext for this call; without
    // it the window would catch the pointer, so no output is made.
    auto shape = reinterpret_cast<ShapeRectangles>(dlsym(RTLD_DEFAULT, "XShapeCombineRectangles"));
    if (!shape) return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->gdk_display = gdk_window_get_display(toplevel);
    impl->display = gdk_x11_display_get_xdisplay(impl->gdk_display);
    Display* display = impl->display;
    const Window parent = gdk_x11_window_get_xid(toplevel);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, parent, &attributes)) return nullptr;
    // 24 bits: the fourth byte of a pixel is padding, whatever a compositor would make of it.
    XVisualInfo info;
    if (!XMatchVisualInfo(display, XScreenNumberOfScreen(attributes.screen), 24, TrueColor,
                          &info)) {
        return nullptr;
    }
    impl->visual = info.visual;
    Colormap colormap = attributes.colormap;
    if (info.visual != attributes.visual) {
        // A window needs a colormap of its own visual, and the parent's fits only when the visuals
        // are the same, which they are not under a 32-bit toplevel.
        impl->colormap = XCreateColormap(display, parent, info.visual, AllocNone);
        colormap = impl->colormap;
    }

    gdk_x11_display_error_trap_push(impl->gdk_display);
    XSetWindowAttributes set{};
    set.background_pixmap = None;  // the server clears nothing: every pixel is ours
    // Border and colormap are given explicitly: by default they are copied from the parent, and
    // the server answers BadMatch when depth or visual differ.
    set.border_pixel = 0;
    set.colormap = colormap;
    set.event_mask = ExposureMask;
    // Starts as 1 × 1, since X refuses an empty window; `place` below moves it over the area.
    impl->window = XCreateWindow(display, parent, 0, 0, 1, 1, 0, 24, InputOutput, info.visual,
                                 CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask, &set);
    shape(display, impl->window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    impl->gc = XCreateGC(display, impl->window, 0, nullptr);
    XMapWindow(display, impl->window);
    // The pop waits for the server, so one test covers all requests since the push.
    if (gdk_x11_display_error_trap_pop(impl->gdk_display) != 0 || !impl->gc) {
        // Xlib hands out the window's id before the server has agreed to it, so destroying it may
        // fail too and needs a trap of its own.
        gdk_x11_display_error_trap_push(impl->gdk_display);
        if (impl->gc) XFreeGC(display, impl->gc);
        if (impl->window) XDestroyWindow(display, impl->window);
        if (impl->colormap) XFreeColormap(display, impl->colormap);
        gdk_x11_display_error_trap_pop_ignored(impl->gdk_display);
        return nullptr;
    }
    int major = 0, minor = 0;
    Bool pixmaps = False;
    impl->shm = XShmQueryExtension(display) && XShmQueryVersion(display, &major, &minor, &pixmaps);
    if (impl->shm) impl->completion_type = XShmGetEventBase(display) + ShmCompletion;
    // The pointer stays valid when `impl` is moved below, as only its owner changes. The
    // destructor must remove the filter with the same pair of arguments.
    gdk_window_add_filter(nullptr, Impl::on_event, impl.get());

    std::unique_ptr<SoftOutput> out(new SoftOutput());
    out->impl_ = std::move(impl);
    out->place(area);
    base::log_line(out->impl_->shm ? "[render] frames go to an X child window through MIT-SHM"
                                   : "[render] frames go to an X child window through XPutImage "
                                     "(the X server has no MIT-SHM)");
    return out;
}

SoftOutput::~SoftOutput() {
    if (!impl_) return;
    Impl& s = *impl_;
    // First, so that no event reaches an `Impl` that is being taken apart.
    gdk_window_remove_filter(nullptr, Impl::on_event, impl_.get());
    gdk_x11_display_error_trap_push(s.gdk_display);
    s.free_image();
    XFreeGC(s.display, s.gc);
    XDestroyWindow(s.display, s.window);
    if (s.colormap) XFreeColormap(s.display, s.colormap);
    gdk_x11_display_error_trap_pop_ignored(s.gdk_display);
}

void SoftOutput::place(GtkGLArea* area) {
    place_over(area, impl_->window);
    // The server paints no background here, so pixels uncovered by a move or resize are undefined
    // until drawn.
    impl_->exposed = true;
}

SoftImage SoftOutput::image(std::int32_t width, std::int32_t height) {
    Impl& s = *impl_;
    if (width <= 0 || height <= 0 || !s.ensure(width, height)) return {};
    return {reinterpret_cast<std::uint8_t*>(s.image->data), s.width, s.height,
            s.image->bytes_per_line};
}

bool SoftOutput::busy() {
    Impl& s = *impl_;
    if (!s.pending) return false;
    // For a put at 0 ms, a call at 100 ms still answers busy; one at 300 ms makes the round trip,
    // after which the server has handled the put.
    if (Clock::now() - s.put_at < PUT_PATIENCE) return true;
    XSync(s.display, False);
    s.pending = false;
    return false;
}

void SoftOutput::put(const gl::Rect& rect) {
    Impl& s = *impl_;
    if (!s.image) return;
    // Clipped to the image: x = -5 with a width of 20 becomes x = 0 and a width of 15. What lies
    // wholly outside sends nothing.
    const int x = std::max(0, rect.x), y = std::max(0, rect.y);
    const int w = std::min(rect.x + rect.width, s.width) - x;
    const int h = std::min(rect.y + rect.height, s.height) - y;
    if (w <= 0 || h <= 0) return;
    gdk_x11_display_error_trap_push(s.gdk_display);
    if (s.segment.shmaddr) {
        // The last argument, True, asks for the completion event that ends `pending`.
        XShmPutImage(s.display, s.window, s.gc, s.image, x, y, x, y, static_cast<unsigned>(w),
                     static_cast<unsigned>(h), True);
        s.pending = true;
        s.put_at = Clock::now();
    } else {
        // Xlib copies the pixels into its request: the image is free again at once.
        XPutImage(s.display, s.window, s.gc, s.image, x, y, x, y, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
    }
    // Without it the request could sit in Xlib's buffer until something else flushes it.
    XFlush(s.display);
    gdk_x11_display_error_trap_pop_ignored(s.gdk_display);
}

bool SoftOutput::take_exposed() {
    return std::exchange(impl_->exposed, false);
}

bool SoftOutput::shared() const {
    // Before the first image `shm` alone answers, telling what will be tried; after a refusal both
    // are unset.
    return impl_->segment.shmaddr != nullptr || impl_->shm;
}

}  // namespace render::linux
