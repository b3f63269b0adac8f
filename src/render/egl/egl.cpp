/*
 * Fills the process's table of EGL entry points on first use and builds what a dmabuf import needs
 * around it. api() runs EglApi::load once and gives later callers the same pointer or null;
 * extensions() and Importer::replace() go through it and make no EGL call while it is null.
 * dmabuf_attributes() only turns a frame into a list and needs no table. Importer keeps an image
 * together with its display, since both are needed to destroy it.
 */
#include "render/egl/egl.h"

#include <string>
#include <utility>

#include "base/io.h"
#include "base/text.h"
#include "render/egl/egl_api.h"
#include "render/loaders/loaders.h"

namespace render::egl {

base::Result<EglApi> EglApi::load(const Lookup& lookup) {
    EglApi api;
#define MIRN_EGL_LOAD(name, type)                                                  \
    if (void* p = lookup(#name)) {                                                 \
        api.name = reinterpret_cast<type>(p);                                      \
    } else {                                                                       \
        return base::err(std::string("EGL entry point ") + #name + " is missing"); \
    }
    // Expands to one lookup per table entry. A null result returns from load() at once, so a
    // half-filled table never leaves it.
    MIRN_EGL_ENTRY_POINTS(MIRN_EGL_LOAD)
#undef MIRN_EGL_LOAD
    return api;
}

const EglApi* api() {
    static const EglApi* const loaded = []() -> const EglApi* {
        // Static so that the pointer returned below stays valid after the lambda ends. The result
        // is kept either way: a failed load is logged once and not tried again.
        static base::Result<EglApi> table = EglApi::load(render::linux::egl_symbol);
        if (!table) {
            base::log_line("[render] ", table.error());
            return nullptr;
        }
        return &table.value();
    }();
    return loaded;
}

std::string extensions(void* display) {
    const EglApi* egl = api();
    if (!egl) return {};
    const char* text = egl->eglQueryString(display, EGL_EXTENSIONS);
    if (!text) return {};
    return base::to_utf8_lossy(text);
}

std::vector<std::int32_t> dmabuf_attributes(const DmabufFrame& frame) {
    struct PlaneKeys {
        EGLint fd, offset, pitch, modifier_lo, modifier_hi;
    };
    static constexpr PlaneKeys KEYS[MAX_PLANES] = {
        {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
         EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT},
        {EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
         EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT},
        {EGL_DMA_BUF_PLANE2_FD_EXT, EGL_DMA_BUF_PLANE2_OFFSET_EXT, EGL_DMA_BUF_PLANE2_PITCH_EXT,
         EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT},
        {EGL_DMA_BUF_PLANE3_FD_EXT, EGL_DMA_BUF_PLANE3_OFFSET_EXT, EGL_DMA_BUF_PLANE3_PITCH_EXT,
         EGL_DMA_BUF_PLANE3_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT},
    };
    // EGL attributes are 32-bit: offsets, pitches and the fourcc are passed as their low 32 bits.
    auto attr = [](auto value) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    };

    std::vector<std::int32_t> out = {
        EGL_WIDTH,         frame.width, EGL_HEIGHT, frame.height, EGL_LINUX_DRM_FOURCC_EXT,
        attr(frame.fourcc)};
    const bool modifier = frame.modifier != MOD_INVALID;
    const std::size_t count = std::min(frame.planes.size(), MAX_PLANES);
    for (std::size_t i = 0; i < count; ++i) {
        const Plane& plane = frame.planes[i];
        out.insert(out.end(), {KEYS[i].fd, plane.fd, KEYS[i].offset, attr(plane.offset),
                               KEYS[i].pitch, attr(plane.pitch)});
        // The frame's one 64-bit modifier is repeated for each plane, split in halves:
        // 0x0000000500000007 gives low 7 and high 5.
        if (modifier) {
            out.insert(out.end(), {KEYS[i].modifier_lo, attr(frame.modifier & 0xffffffffu),
                                   KEYS[i].modifier_hi, attr(frame.modifier >> 32)});
        }
    }
    // EGL reads the list up to EGL_NONE, so that must stay last. Two planes make 6 + 2 * 10 + 3 =
    // 29 entries with a modifier and 6 + 2 * 6 + 3 = 21 without one.
    out.insert(out.end(), {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE});
    return out;
}

Importer::Importer(Importer&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)),
      image_(std::exchange(other.image_, nullptr)) {}

Importer& Importer::operator=(Importer&& other) noexcept {
    if (this != &other) {
        replace(other.display_, other.image_);
        // Ownership has moved here; left set, the other holder's destructor would destroy the same
        // image again.
        other.display_ = nullptr;
        other.image_ = nullptr;
    }
    return *this;
}

void Importer::replace(void* display, void* image) {
    if (display_ && image_) {
        if (const EglApi* egl = api()) egl->eglDestroyImageKHR(display_, image_);
    }
    display_ = display;
    image_ = image;
}

}  // namespace render::egl
