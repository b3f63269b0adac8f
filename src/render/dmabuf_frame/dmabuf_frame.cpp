/*
 * Hands a frame's plane descriptors from one owner to the next and closes those still held.
 */
#include "render/dmabuf_frame/dmabuf_frame.h"

#include <unistd.h>

#include <utility>

namespace render::egl {

DmabufFrame::DmabufFrame(DmabufFrame&& other) noexcept
    : fourcc(other.fourcc),
      modifier(other.modifier),
      width(other.width),
      height(other.height),
      planes(std::exchange(other.planes, {})) {}

DmabufFrame& DmabufFrame::operator=(DmabufFrame&& other) noexcept {
    if (this != &other) {
        // Must come before planes is overwritten, or the old descriptor numbers would be lost and
        // leak.
        close_planes();
        fourcc = other.fourcc;
        modifier = other.modifier;
        width = other.width;
        height = other.height;
        planes = std::exchange(other.planes, {});
    }
    return *this;
}

void DmabufFrame::close_planes() noexcept {
    for (Plane& plane : planes) {
        // Not retried on EINTR: on Linux the descriptor is gone whatever close answers.
        if (plane.fd >= 0) ::close(plane.fd);
        // Makes a second call, such as the destructor's, close nothing; the number may by then
        // belong to another open file.
        plane.fd = -1;
    }
}

}  // namespace render::egl
