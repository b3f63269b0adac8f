#pragma once

// An accelerated browser frame: a Linux dmabuf described plane by plane. The browser host fills
// one in its accelerated-paint callback, the frame store keeps it, the compositor imports it.

#include <cstdint>
#include <vector>

namespace render::egl {

// DRM format codes are four ASCII characters, the first in the lowest byte.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}
// DRM ABGR8888 (the engine's RGBA frames) and ARGB8888 (its BGRA frames).
inline constexpr std::uint32_t FOURCC_AB24 = fourcc('A', 'B', '2', '4');
inline constexpr std::uint32_t FOURCC_AR24 = fourcc('A', 'R', '2', '4');
// "No explicit modifier" (DRM_FORMAT_MOD_INVALID).
inline constexpr std::uint64_t MOD_INVALID = (std::uint64_t{1} << 56) - 1;
inline constexpr std::size_t MAX_PLANES = 4;

struct Plane {
    int fd = -1;  // owned by the frame
    std::uint64_t offset = 0;
    std::uint32_t pitch = 0;  // bytes per row
};

// Owns its planes' descriptors (duplicates the browser host made): they are closed exactly once,
// by the import once EGL holds its own reference, or by the destructor when the frame is dropped
// unimported. Moved, never copied; a moved-from frame owns nothing.
struct DmabufFrame {
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = MOD_INVALID;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // 1 to 4 in a frame the host made; the import refuses any other count.
    std::vector<Plane> planes;

    DmabufFrame() = default;
    DmabufFrame(std::uint32_t fourcc, std::uint64_t modifier, std::int32_t width,
                std::int32_t height, std::vector<Plane> planes)
        : fourcc(fourcc),
          modifier(modifier),
          width(width),
          height(height),
          planes(std::move(planes)) {}
    DmabufFrame(DmabufFrame&& other) noexcept;
    DmabufFrame& operator=(DmabufFrame&& other) noexcept;
    DmabufFrame(const DmabufFrame&) = delete;
    DmabufFrame& operator=(const DmabufFrame&) = delete;
    ~DmabufFrame() { close_planes(); }

    // Closes every descriptor that is 0 or more and forgets it.
    void close_planes() noexcept;
};

}  // namespace render::egl
