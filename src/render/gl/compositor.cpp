/*
 * Draws the window's layers as textured quads: a video quad that overwrites what is there and page
 * quads blended over it, so draw_video() has to come before draw_ui(). create() links both
 * programs and makes the quad and the textures; mpv_target() then sizes the video texture, and
 * layer() or import_accelerated() give access to the page ones. The draw calls never bind a
 * framebuffer, so the caller must bind the window's target after libmpv has rendered. Both go
 * through draw_quad(), which turns top-left window pixels into GL's bottom-left coordinates.
 */
#include "render/gl/compositor.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "render/egl/import.h"
#include "render/gl_api/gl.h"

namespace render::gl {
namespace {

// Both vertex shaders place the unit quad into u_rect (bottom-left, top-right, in NDC).
constexpr std::string_view VIDEO_VERTEX = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
uniform vec4 u_rect;
out vec2 v_uv;
void main() {
    // libmpv renders with its flip on: the texture's first row is the picture's bottom.
    v_uv = a_pos;
    gl_Position = vec4(mix(u_rect.xy, u_rect.zw, a_pos), 0.0, 1.0);
}
)";

constexpr std::string_view VIDEO_FRAGMENT = R"(#version 330 core
in vec2 v_uv;
uniform sampler2D u_tex;
out vec4 frag;
void main() {
    // Opaque whatever libmpv left in alpha.
    frag = vec4(texture(u_tex, v_uv).rgb, 1.0);
}
)";

// Unlike the video's, a page's first row belongs at the top: the quad's top edge, a_pos.y = 1,
// samples v = 0.
constexpr std::string_view UI_VERTEX = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
uniform vec4 u_rect;
out vec2 v_uv;
void main() {
    // Page rows were uploaded top row first.
    v_uv = vec2(a_pos.x, 1.0 - a_pos.y);
    gl_Position = vec4(mix(u_rect.xy, u_rect.zw, a_pos), 0.0, 1.0);
}
)";

constexpr std::string_view UI_FRAGMENT = R"(#version 330 core
in vec2 v_uv;
uniform sampler2D u_tex;
out vec4 frag;
void main() {
    // Premultiplied, and already RGBA: the upload declared BGRA with 8_8_8_8_REV.
    frag = texture(u_tex, v_uv);
}
)";

// An info log as one text: UTF-8 with replacement, trailing NULs dropped.
std::string info_log(std::vector<char> log) {
    // The callers size the buffer from GL_INFO_LOG_LENGTH, which counts the terminator, so a log
    // "ok" arrives as three chars and leaves as two. With no log at all the buffer is a single
    // zero and the text ends up empty.
    std::string text(log.begin(), log.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return base::to_utf8_lossy(text);
}

// Maps a pixel rectangle with y counted downwards to NDC corners with y upwards. In an 800 x 600
// target, the rectangle at 0,0 of size 400 x 150 gives left -1, bottom 1 - 300/600 = 0.5, right 0
// and top 1. A zero or negative target size counts as 1, which avoids a division by zero.
void set_rect(const Gl& gl, const Program& program, const Rect& r, std::int32_t W, std::int32_t H) {
    const float w = static_cast<float>(std::max(W, 1));
    const float h = static_cast<float>(std::max(H, 1));
    gl.Uniform4f(program.u_rect, 2.0f * static_cast<float>(r.x) / w - 1.0f,
                 1.0f - 2.0f * static_cast<float>(r.y + r.height) / h,
                 2.0f * static_cast<float>(r.x + r.width) / w - 1.0f,
                 1.0f - 2.0f * static_cast<float>(r.y) / h);
}

// The quad over `rect`; with `parts` (rectangles of `rect`, not overlapping), only those parts of
// it, each exactly as the whole quad would draw it there.
void draw_quad(const Gl& gl, const Program& program, unsigned vertex_array, unsigned texture,
               const Rect& rect, std::int32_t W, std::int32_t H, std::span<const Rect> parts = {}) {
    gl.UseProgram(program.name);
    set_rect(gl, program, rect, W, H);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.Uniform1i(program.u_tex, 0);
    gl.BindVertexArray(vertex_array);
    // Empty parts mean the whole quad, not nothing; a caller with nothing to draw must return
    // before this.
    if (parts.empty()) {
        gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    } else {
        // The same full quad is drawn for each part and only clipped, so texture coordinates stay
        // those of the whole rectangle.
        gl.Enable(GL_SCISSOR_TEST);
        // With H = 600, rect.y = 100 and a part at y = 64 of height 64, the box starts at 600 -
        // 228 = 372 from the bottom. H is clamped as in set_rect() so that both agree.
        for (const auto& part : parts) {
            // The scissor box counts from the bottom left.
            gl.Scissor(rect.x + part.x, std::max(H, 1) - (rect.y + part.y + part.height),
                       part.width, part.height);
            gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        gl.Disable(GL_SCISSOR_TEST);
    }
    // Unbound so that later vertex set-up elsewhere in this context cannot alter the quad's vertex
    // array.
    gl.BindVertexArray(0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.UseProgram(0);
}

std::string hex_upper(unsigned value) {
    // Eight digits and the terminator fit a 32-bit value; 255 gives "FF", without a prefix.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", value);
    return buf;
}

}  // namespace

base::Result<unsigned> compile(const Gl& gl, unsigned kind, std::string_view source) {
    if (source.find('\0') != std::string_view::npos) {
        return base::err("shader source has an interior nul");
    }
    const GLuint shader = gl.CreateShader(kind);
    const GLchar* text = source.data();
    // The length is passed explicitly because a string_view need not end in a NUL.
    const GLint length = static_cast<GLint>(source.size());
    gl.ShaderSource(shader, 1, &text, &length);
    gl.CompileShader(shader);
    GLint ok = GL_FALSE;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    GLint size = 0;
    gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &size);
    // At least one char, so the log call gets a real buffer even when GL reports a length of 0.
    std::vector<char> log(static_cast<std::size_t>(std::max(size, 1)));
    gl.GetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
    // On failure the shader is deleted here, after its log was read; only on success does the
    // caller own it.
    gl.DeleteShader(shader);
    return base::err("a compositor shader did not compile: " + info_log(std::move(log)));
}

base::Result<Program> link(const Gl& gl, std::string_view vertex, std::string_view fragment) {
    auto vs = compile(gl, GL_VERTEX_SHADER, vertex);
    if (!vs) return std::move(vs).take_error();
    auto fs = compile(gl, GL_FRAGMENT_SHADER, fragment);
    if (!fs) {
        // The vertex shader already compiled and nobody else holds its name, so it has to be
        // deleted before this return.
        gl.DeleteShader(*vs);
        return std::move(fs).take_error();
    }
    const GLuint program = gl.CreateProgram();
    gl.AttachShader(program, *vs);
    gl.AttachShader(program, *fs);
    gl.LinkProgram(program);
    GLint ok = GL_FALSE;
    gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    // The program keeps attached shaders alive as long as it needs them, so they can go before the
    // link result is looked at.
    gl.DeleteShader(*vs);
    gl.DeleteShader(*fs);
    if (ok != GL_TRUE) {
        GLint size = 0;
        gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &size);
        std::vector<char> log(static_cast<std::size_t>(std::max(size, 1)));
        gl.GetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
        if (gl.DeleteProgram) gl.DeleteProgram(program);
        return base::err("the compositor program did not link: " + info_log(std::move(log)));
    }
    // A uniform that GL does not find has location -1, and setting that location is silently
    // ignored.
    return Program{program, gl.GetUniformLocation(program, "u_rect"),
                   gl.GetUniformLocation(program, "u_tex")};
}

base::Result<Compositor> Compositor::create(egl::DisplaySource fallback) {
    auto table = Gl::process();
    if (!table) return std::move(table).take_error();
    const Gl& gl = **table;

    const auto* version = reinterpret_cast<const char*>(gl.GetString(GL_VERSION));
    base::log_line("[render] GL context ready: ", version ? version : "<null>");

    Compositor c;
    // Set before the first step that can fail: the destructor does nothing while gl_ is null, so
    // objects made before an early return would leak.
    c.gl_ = &gl;
    c.fallback_ = std::move(fallback);
    auto video = link(gl, VIDEO_VERTEX, VIDEO_FRAGMENT);
    if (!video) return std::move(video).take_error();
    c.video_program_ = *video;
    // A half-made compositor is torn down by its destructor like a whole one.
    auto ui = link(gl, UI_VERTEX, UI_FRAGMENT);
    if (!ui) return std::move(ui).take_error();
    c.ui_program_ = *ui;

    // Corners in triangle strip order: bottom left, bottom right, top left, top right. They are
    // both position and texture coordinate source.
    static constexpr float QUAD[] = {0, 0, 1, 0, 0, 1, 1, 1};
    gl.GenVertexArrays(1, &c.vertex_array_);
    gl.BindVertexArray(c.vertex_array_);
    gl.GenBuffers(1, &c.vertex_buffer_);
    gl.BindBuffer(GL_ARRAY_BUFFER, c.vertex_buffer_);
    gl.BufferData(GL_ARRAY_BUFFER, sizeof QUAD, QUAD, GL_STATIC_DRAW);
    // Takes its data from the buffer bound at this moment and records it in the bound vertex
    // array, so both must be bound first. Each vertex is two floats, 8 bytes apart.
    gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
    gl.EnableVertexAttribArray(0);
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);

    c.layers_[VIEW_LAYER] = Texture::create(gl, GL_LINEAR);
    c.layers_[POPUP_LAYER] = Texture::create(gl, GL_LINEAR);
    c.video_ = Texture::create(gl, GL_NEAREST);
    return c;
}

// Object names are copied, not cleared. Nulling gl_ is what makes the source's destructor return
// early, so each GL object is deleted once.
Compositor::Compositor(Compositor&& other) noexcept
    : gl_(std::exchange(other.gl_, nullptr)),
      layers_(std::move(other.layers_)),
      video_(std::move(other.video_)),
      imports_(std::move(other.imports_)),
      fallback_(std::move(other.fallback_)),
      video_program_(other.video_program_),
      ui_program_(other.ui_program_),
      vertex_array_(other.vertex_array_),
      vertex_buffer_(other.vertex_buffer_),
      video_framebuffer_(other.video_framebuffer_),
      video_complete_(other.video_complete_) {}

Compositor::~Compositor() {
    if (!gl_) return;
    const Gl& gl = *gl_;
    if (video_framebuffer_) gl.DeleteFramebuffers(1, &video_framebuffer_);
    layers_[VIEW_LAYER].destroy(gl);
    layers_[POPUP_LAYER].destroy(gl);
    video_.destroy(gl);
    // GL ignores the name 0 here, so a compositor that failed before making its buffers needs no
    // check.
    gl.DeleteBuffers(1, &vertex_buffer_);
    gl.DeleteVertexArrays(1, &vertex_array_);
    if (gl.DeleteProgram) {
        if (video_program_.name) gl.DeleteProgram(video_program_.name);
        if (ui_program_.name) gl.DeleteProgram(ui_program_.name);
    }
    // The images are released after the textures that were bound to them.
    for (egl::Importer& import : imports_) import.reset();
}

Texture& Compositor::layer(int layer) {
    // Checked before the cast below, which would turn -1 into a huge index.
    if (layer != VIEW_LAYER && layer != POPUP_LAYER) {
        base::panic("the compositor has no page layer " + std::to_string(layer));
    }
    return layers_[static_cast<std::size_t>(layer)];
}

base::Result<unsigned> Compositor::mpv_target(std::int32_t width, std::int32_t height) {
    const Gl& gl = *gl_;
    const std::int32_t w = std::max(width, 1);
    const std::int32_t h = std::max(height, 1);
    // Storage is reallocated only when the size changes; a request for 0 x 0 counts as 1 x 1, so a
    // hidden window does not ask GL for an empty texture.
    const bool resized = w != video_.width() || h != video_.height();
    if (resized) {
        gl.BindTexture(GL_TEXTURE_2D, video_.name());
        // A null pointer reserves storage without filling it, so the pixels are undefined until
        // libmpv renders.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(video_.filter()));
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(video_.filter()));
        gl.BindTexture(GL_TEXTURE_2D, 0);
        video_.set_size(w, h);
    }
    if (!video_framebuffer_) {
        gl.GenFramebuffers(1, &video_framebuffer_);
    } else if (!resized && video_complete_) {
        return video_framebuffer_;
    }
    // Checked again after every failure, not only on a size change: a framebuffer found
    // incomplete once is never handed out as a target.
    gl.BindFramebuffer(GL_FRAMEBUFFER, video_framebuffer_);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, video_.name(), 0);
    const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    // Stored before the return, so a failed check makes the next call run it again even at the
    // same size.
    video_complete_ = status == GL_FRAMEBUFFER_COMPLETE;
    if (video_complete_) return video_framebuffer_;
    const std::string text = "the mpv framebuffer is incomplete (0x" + hex_upper(status) + ")";
    base::log_line("[render] ", text);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    return base::err(text);
}

void Compositor::draw_video(const Rect& rect, std::int32_t W, std::int32_t H) {
    if (video_.width() <= 0 || video_.height() <= 0 || rect.width <= 0 || rect.height <= 0) return;
    const Gl& gl = *gl_;
    // The video replaces what is under it, so blending left on by earlier drawing must be off.
    gl.Disable(GL_BLEND);
    draw_quad(gl, video_program_, vertex_array_, video_.name(), rect, W, H);
}

void Compositor::draw_ui(int which, const Rect& rect, std::int32_t W, std::int32_t H) {
    const Texture& texture = layer(which);
    if (texture.width() <= 0 || texture.height() <= 0 || rect.width <= 0 || rect.height <= 0) {
        return;
    }
    const Gl& gl = *gl_;
    // Blending an all-zero premultiplied pixel changes nothing, so only the tiles that hold
    // something are drawn, while the texture maps 1:1 onto the rectangle (a scaled one would
    // filter across tile edges). Otherwise, and for content the map does not know, the whole
    // quad.
    const TileMap& tiles = texture.tiles();
    // A 1280 x 720 texture on a 1280 x 720 rectangle can go by tile if its map has that size too;
    // on a 1920 x 1080 rectangle it is drawn whole. Scissor is tested as well because the tile
    // path cannot clip without it.
    const bool by_tile = gl.Scissor && tiles.known() && tiles.width() == texture.width() &&
                         tiles.height() == texture.height() && rect.width == texture.width() &&
                         rect.height == texture.height();
    // A known map with no covered tile means a fully transparent page. Going on would pass an
    // empty span, which draw_quad() takes as the whole quad.
    if (by_tile && tiles.covered().empty()) return;
    gl.Enable(GL_BLEND);
    // Colour is already multiplied by alpha, so the source factor is one. Half-transparent red
    // (0.5, 0, 0, 0.5) over white gives 0.5 + 0.5 = 1 for red and 0 + 0.5 = 0.5 for green and
    // blue.
    gl.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    draw_quad(gl, ui_program_, vertex_array_, texture.name(), rect, W, H,
              by_tile ? std::span(tiles.covered()) : std::span<const Rect>());
    gl.Disable(GL_BLEND);
}

base::Result<void> Compositor::import_accelerated(int which, egl::DmabufFrame frame) {
    // layer() also validates the index, so it must run before imports_ is indexed with the same
    // number.
    Texture& texture = layer(which);
    return egl::import_frame(egl::api(), *gl_, texture, imports_[static_cast<std::size_t>(which)],
                             std::move(frame), fallback_);
}

}  // namespace render::gl
