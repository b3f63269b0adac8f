/*
 * Sends CPU frames to a GL texture, either straight from the caller's memory or through one of two
 * pixel-unpack buffers used in turn. An upload is first planned without GL as a list of pieces for
 * the texture and a list of byte runs for the buffer, both in the same order, so an upload with
 * nothing to send ends before any GL call. When the buffer path fails, the same plan is sent from
 * memory. The bindings and unpack settings that an upload changes are put back to 0 at its end,
 * apart from the alignment.
 */
#include "render/texture/texture.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "render/gl_api/gl.h"

namespace render::gl {
namespace {

inline constexpr base::Switch PBO{"MIRN_DESKTOP_PBO"};

// A rectangle of the upload, clipped, with where its first row starts in the packed stream.
struct Piece {
    std::int32_t x, y, width, height;
    std::uint64_t stream_offset;
};

// The rows are copied back to back, so their lengths add up to `total`, and each piece's
// stream_offset is the total reached before its own rows.
struct Plan {
    std::vector<Row> rows;
    std::vector<Piece> pieces;
    std::uint64_t total = 0;
};

// Example: in a 100 × 50 frame the rectangle (90, 10, 20, 2) is cut to a width of 10, so a run is
// 40 bytes. Its rows start at (10 × 100 + 90) × 4 = 4360 and at 4760, and the next piece starts at
// stream offset 80. Overlapping rectangles are not merged: their shared pixels are sent and
// counted twice.
Plan plan(std::int32_t w, std::int32_t h, bool resize, std::span<const Rect> rects) {
    Plan p;
    if (resize || rects.empty()) {
        const std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(h) * 4;
        p.rows.push_back({0, bytes});
        p.pieces.push_back({0, 0, w, h, 0});
        p.total = bytes;
        return p;
    }
    for (const Rect& r : rects) {
        const std::int32_t x = std::clamp(r.x, 0, w);
        const std::int32_t y = std::clamp(r.y, 0, h);
        // An origin beyond the right or bottom edge was clamped onto it, which leaves a width or
        // height of 0 here, and the rectangle is skipped.
        const std::int32_t rw = std::min(r.width, w - x);
        const std::int32_t rh = std::min(r.height, h - y);
        if (rw <= 0 || rh <= 0) continue;
        p.pieces.push_back({x, y, rw, rh, p.total});
        const std::uint64_t run = std::uint64_t(rw) * 4;
        for (std::int32_t line = y; line < y + rh; ++line) {
            p.rows.push_back(
                {(std::uint64_t(line) * std::uint64_t(w) + std::uint64_t(x)) * 4, run});
            p.total += run;
        }
    }
    return p;
}

void set_unpack(const Gl& gl, GLint row_length, GLint skip_pixels, GLint skip_rows) {
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    gl.PixelStorei(GL_UNPACK_SKIP_PIXELS, skip_pixels);
    gl.PixelStorei(GL_UNPACK_SKIP_ROWS, skip_rows);
}

}  // namespace

Texture Texture::create(const Gl& gl, unsigned filter) {
    return create(gl, filter, PBO.equals("1"));
}

Texture Texture::create(const Gl& gl, unsigned filter, bool streaming) {
    Texture t;
    t.filter_ = filter;
    gl.GenTextures(1, &t.texture_);
    gl.BindTexture(GL_TEXTURE_2D, t.texture_);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.GenBuffers(2, t.buffers_.data());
    // The buffers are made even when streaming is off; destroy deletes them either way.
    t.streaming_off_ = !(streaming && t.buffers_[0] != 0 && t.buffers_[1] != 0);
    return t;
}

std::uint64_t Texture::upload(const Gl& gl, std::span<const std::uint8_t> pixels,
                              std::int32_t width, std::int32_t height,
                              std::span<const Rect> rects) {
    if (width <= 0 || height <= 0) return 0;
    if (pixels.size() < std::uint64_t(width) * 4 * std::uint64_t(height)) return 0;

    const bool resize = width != width_ || height != height_;
    const Plan p = plan(width, height, resize, rects);
    if (p.pieces.empty()) return 0;

    // Through a buffer: orphaned and mapped unsynchronised, so the copy never waits for the GPU.
    bool from_buffer = false;
    bool buffer_bound = false;
    if (p.total > 0 && !streaming_off_) {
        gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers_[next_buffer_]);
        buffer_bound = true;
        gl.BufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(p.total), nullptr,
                      GL_STREAM_DRAW);
        void* mapped = gl.MapBufferRange(
            GL_PIXEL_UNPACK_BUFFER, 0, static_cast<GLsizeiptr>(p.total),
            GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT | GL_MAP_UNSYNCHRONIZED_BIT);
        if (mapped) {
            auto* out = static_cast<std::uint8_t*>(mapped);
            for (const Row& row : p.rows) {
                std::memcpy(out, pixels.data() + row.offset, row.length);
                out += row.length;
            }
            // A false result means the buffer's contents were lost. Only this upload then falls
            // back to memory, and the next one tries the same buffer again, whereas a refused
            // mapping turns streaming off for this texture.
            if (gl.UnmapBuffer(GL_PIXEL_UNPACK_BUFFER)) {
                from_buffer = true;
                next_buffer_ = 1 - next_buffer_;
            }
        } else {
            streaming_off_ = true;
            base::log_line(
                "[render] glMapBufferRange refused a pixel-unpack buffer; falling back to "
                "synchronous uploads");
        }
        if (!from_buffer) {
            // While an unpack buffer is bound, GL reads the source pointer as an offset into it,
            // so it must be unbound before pixels.data() is passed.
            gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
            buffer_bound = false;
        }
    }

    gl.BindTexture(GL_TEXTURE_2D, texture_);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (resize) {
        set_unpack(gl, 0, 0, 0);
        // A resize is planned as one piece at stream offset 0, so the null pointer here means the
        // start of the buffer.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA,
                      GL_UNSIGNED_INT_8_8_8_8_REV, from_buffer ? nullptr : pixels.data());
        width_ = width;
        height_ = height;
    } else {
        for (const Piece& piece : p.pieces) {
            const void* source;
            if (from_buffer) {
                // The pieces lie packed one after another in the buffer.
                set_unpack(gl, 0, 0, 0);
                source =
                    reinterpret_cast<const void*>(static_cast<std::uintptr_t>(piece.stream_offset));
            } else {
                // Straight out of the frame: no repacking.
                set_unpack(gl, width, piece.x, piece.y);
                // GL finds the piece itself from the row length and skips, starting (y × width +
                // x) × 4 bytes into the frame.
                source = pixels.data();
            }
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, piece.x, piece.y, piece.width, piece.height, GL_BGRA,
                             GL_UNSIGNED_INT_8_8_8_8_REV, source);
        }
    }
    // Unpack settings belong to the context, so leftover skips would shift the next upload of
    // another texture.
    set_unpack(gl, 0, 0, 0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    if (buffer_bound) gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // After a resize the whole frame was sent, so the caller's rectangles are not passed on.
    tiles_.update(pixels, width, height, resize ? std::span<const Rect>() : rects);
    return p.total;
}

void Texture::destroy(const Gl& gl) {
    if (texture_) gl.DeleteTextures(1, &texture_);
    // GL ignores buffer names of 0, so a second destroy, or one on a default-made Texture, deletes
    // nothing.
    gl.DeleteBuffers(2, buffers_.data());
    texture_ = 0;
    buffers_ = {};
    width_ = 0;
    height_ = 0;
    tiles_.forget();
}

}  // namespace render::gl
