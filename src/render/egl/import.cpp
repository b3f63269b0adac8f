/*
 * Checks a dmabuf frame, makes an EGL image of it and points a layer's GL texture at that image.
 * Every error return comes before the texture or the importer is touched, so a refused frame
 * leaves the layer with what it had.
 */
#include "render/egl/import.h"

#include <cstdio>
#include <string>

#include "render/egl/egl_api.h"
#include "render/gl_api/gl.h"
#include "render/texture/texture.h"

namespace render::egl {

base::Result<void> import_frame(const EglApi* api, const gl::Gl& gl, gl::Texture& texture,
                                Importer& importer, DmabufFrame frame,
                                const DisplaySource& fallback) {
    // `frame` is ours now: its destructor closes whatever is still open on every return below.
    if (!api) return base::err("no EGL");
    if (frame.planes.empty() || frame.planes.size() > MAX_PLANES) {
        return base::err(std::to_string(frame.planes.size()) + " planes is not importable");
    }
    if (frame.width < 1 || frame.height < 1) return base::err("the frame has no size");

    void* display = api->eglGetCurrentDisplay();
    if (display == EGL_NO_DISPLAY) {
        // The fallback is asked only when no display is current; an empty std::function would
        // throw if called, so it is tested first.
        if (!fallback) return base::err("no EGL context is current and no EGL display is known");
        auto found = fallback();
        if (!found) return std::move(found).take_error();
        display = *found;
    }

    const std::vector<std::int32_t> attributes = dmabuf_attributes(frame);
    // The descriptors travel inside the attribute list, so the buffer argument is null and the
    // planes must stay open until this call returns.
    EGLImageKHR image = api->eglCreateImageKHR(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT,
                                               nullptr, attributes.data());
    if (image == EGL_NO_IMAGE_KHR) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "eglCreateImageKHR refused a %dx%d fourcc 0x%08x modifier 0x%016llx dmabuf",
                      frame.width, frame.height, frame.fourcc,
                      static_cast<unsigned long long>(frame.modifier));
        return base::err(text);
    }
    // EGL holds its own reference to the buffers now.
    frame.close_planes();
    gl.BindTexture(GL_TEXTURE_2D, texture.name());
    api->glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    // Comes after the texture was pointed at the new image, so the old one is not destroyed while
    // this texture still refers to it.
    importer.replace(display, image);
    texture.set_size(frame.width, frame.height);
    return {};
}

}  // namespace render::egl
