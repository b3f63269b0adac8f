// The compositor on a real GL 3.3 core context without any display (Mesa's llvmpipe), drawing
// into an offscreen target that is read back.

#include "render/gl/compositor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "render/gl_api/gl.h"
#include "render/loaders/loaders.h"
#include "support/headless_gl.h"

namespace {

using render::gl::Compositor;
using render::gl::Gl;
using render::gl::POPUP_LAYER;
using render::gl::Rect;
using render::gl::Texture;
using render::gl::VIEW_LAYER;
using testing_gl::HeadlessGl;
using testing_gl::Pixel;
using testing_gl::Target;

// A premultiplied BGRA frame of one colour, given as RGBA.
struct Frame {
    std::int32_t width, height;
    std::vector<std::uint8_t> bytes;

    Frame(std::int32_t w, std::int32_t h, Pixel p)
        : width(w), height(h), bytes(std::size_t(w) * std::size_t(h) * 4) {
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) set(x, y, p);
    }
    void set(std::int32_t x, std::int32_t y, Pixel p) {
        std::uint8_t* at =
            bytes.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
        at[0] = p.b;
        at[1] = p.g;
        at[2] = p.r;
        at[3] = p.a;
    }
};

constexpr Pixel RED{255, 0, 0, 255};
constexpr Pixel GREEN{0, 255, 0, 255};
constexpr Pixel BLUE{0, 0, 255, 255};
constexpr Pixel WHITE{255, 255, 255, 255};
constexpr Pixel BLACK{0, 0, 0, 255};

::testing::AssertionResult near(const Pixel& got, const Pixel& want, int tolerance = 1) {
    auto close = [&](int a, int b) { return std::abs(a - b) <= tolerance; };
    if (close(got.r, want.r) && close(got.g, want.g) && close(got.b, want.b) &&
        close(got.a, want.a)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << testing_gl::to_string(got) << ", want " << testing_gl::to_string(want);
}

class CompositorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = HeadlessGl::create();
        ASSERT_TRUE(made) << made.error();
        context_ = std::move(made).value();
        auto c = Compositor::create();
        ASSERT_TRUE(c) << c.error();
        compositor_.emplace(std::move(c).value());
    }
    void TearDown() override {
        compositor_.reset();
        context_.reset();
    }

    Compositor& c() { return *compositor_; }
    const Gl& gl() { return compositor_->gl(); }

    // Replaces a page layer's texture by one that streams through buffers or not.
    Texture& layer_with_streaming(int layer, bool streaming) {
        Texture& texture = c().layer(layer);
        texture.destroy(gl());
        texture = Texture::create(gl(), GL_LINEAR, streaming);
        return texture;
    }

    // The video layer as libmpv would leave it: the whole framebuffer in one colour.
    void fill_video(std::int32_t w, std::int32_t h, float r, float g, float b, float a) {
        auto fb = c().mpv_target(w, h);
        ASSERT_TRUE(fb) << fb.error();
        gl().Viewport(0, 0, w, h);
        gl().ClearColor(r, g, b, a);
        gl().Clear(GL_COLOR_BUFFER_BIT);
    }

    std::unique_ptr<HeadlessGl> context_;
    std::optional<Compositor> compositor_;
};

TEST_F(CompositorTest, PageLayerIsPremultipliedOverOpaqueVideo) {
    // libmpv may leave any alpha: the video layer is opaque all the same.
    fill_video(32, 32, 0, 1, 0, 0);
    Target target(32, 32);
    target.clear(1, 0, 0, 1);
    c().draw_video({0, 0, 32, 32}, 32, 32);
    EXPECT_TRUE(near(target.at(16, 16), GREEN));

    Frame page(32, 32, {64, 64, 64, 128});
    ASSERT_EQ(c().layer(VIEW_LAYER).upload(gl(), page.bytes, 32, 32, {}), 32u * 32 * 4);
    target.bind();
    c().draw_ui(VIEW_LAYER, {0, 0, 32, 32}, 32, 32);
    // 64 + 255 × (1 − 128/255) on green, 64 + 0 elsewhere.
    EXPECT_TRUE(near(target.at(16, 16), {64, 191, 64, 255}));
    EXPECT_TRUE(near(target.at(0, 0), {64, 191, 64, 255}));
}

// Drawn 1:1, a page layer is blended only in the tiles that hold something: what shows must be
// what the whole quad would give, each pixel blended once, and nothing left switched on.
TEST_F(CompositorTest, APageDrawnByTileLooksAsTheWholeQuadWould) {
    constexpr std::int32_t W = 96, H = 64;
    constexpr Pixel HALF{64, 64, 64, 128};
    constexpr Pixel HALF_ON_GREEN{64, 191, 64, 255};
    auto composite = [&](Target& target) {
        target.clear(0, 0, 0, 1);
        c().draw_video({0, 0, W, H}, W, H);
        c().draw_ui(VIEW_LAYER, {0, 0, W, H}, W, H);
    };
    fill_video(W, H, 0, 1, 0, 1);
    Target target(W, H);

    // Transparent: the video shows everywhere.
    Frame clear(W, H, {0, 0, 0, 0});
    Texture& layer = c().layer(VIEW_LAYER);
    ASSERT_GT(layer.upload(gl(), clear.bytes, W, H, {}), 0u);
    ASSERT_TRUE(layer.tiles().known());
    EXPECT_TRUE(layer.tiles().covered().empty());
    composite(target);
    for (auto [x, y] : {std::pair{0, 0}, {48, 32}, {95, 63}}) {
        EXPECT_TRUE(near(target.at(x, y), GREEN)) << x << "," << y;
    }

    // Half-transparent pixels on both sides of the corner where three covered tiles meet (two
    // rectangles once merged), an opaque one inside a tile.
    Frame page(W, H, {0, 0, 0, 0});
    page.set(31, 31, HALF);
    page.set(32, 31, HALF);
    page.set(31, 32, HALF);
    page.set(40, 8, RED);
    ASSERT_GT(layer.upload(gl(), page.bytes, W, H, {}), 0u);
    EXPECT_EQ(layer.tiles().covered().size(), 2u);
    composite(target);
    for (auto [x, y] : {std::pair{31, 31}, {32, 31}, {31, 32}}) {
        EXPECT_TRUE(near(target.at(x, y), HALF_ON_GREEN)) << x << "," << y;
    }
    EXPECT_TRUE(near(target.at(40, 8), RED));
    for (auto [x, y] : {std::pair{39, 8}, {32, 32}, {80, 50}, {0, 63}}) {
        EXPECT_TRUE(near(target.at(x, y), GREEN)) << x << "," << y;
    }
    // The scissor is off again: a clear reaches every pixel.
    target.clear(0, 0, 1, 1);
    EXPECT_TRUE(near(target.at(80, 50), BLUE));
    EXPECT_TRUE(near(target.at(0, 63), BLUE));

    // A layer 1:1 at an offset: the corners of its one covered tile land where they belong.
    Frame popup(64, 64, {0, 0, 0, 0});
    popup.set(32, 32, RED);
    popup.set(63, 63, RED);
    ASSERT_GT(c().layer(POPUP_LAYER).upload(gl(), popup.bytes, 64, 64, {}), 0u);
    target.clear(0, 0, 0, 1);
    c().draw_video({0, 0, W, H}, W, H);
    c().draw_ui(POPUP_LAYER, {16, 0, 64, 64}, W, H);
    EXPECT_TRUE(near(target.at(48, 32), RED));
    EXPECT_TRUE(near(target.at(79, 63), RED));
    EXPECT_TRUE(near(target.at(47, 32), GREEN));
    EXPECT_TRUE(near(target.at(48, 31), GREEN));

    // A map that knows nothing (as after an accelerated import): the whole quad, same picture.
    layer.set_size(W, H);
    EXPECT_FALSE(layer.tiles().known());
    composite(target);
    EXPECT_TRUE(near(target.at(40, 8), RED));
    EXPECT_TRUE(near(target.at(31, 32), HALF_ON_GREEN));
    EXPECT_TRUE(near(target.at(80, 50), GREEN));
}

TEST_F(CompositorTest, LayersKeepTheirOrientation) {
    Target target(32, 32);
    Frame page(2, 2, RED);
    page.set(1, 0, GREEN);
    page.set(0, 1, BLUE);
    page.set(1, 1, WHITE);
    ASSERT_GT(c().layer(VIEW_LAYER).upload(gl(), page.bytes, 2, 2, {}), 0u);
    target.clear(0, 0, 0, 1);
    c().draw_ui(VIEW_LAYER, {0, 0, 32, 32}, 32, 32);
    // The frame's first row is the top of the window.
    EXPECT_TRUE(near(target.at(1, 1), RED));
    EXPECT_TRUE(near(target.at(30, 1), GREEN));
    EXPECT_TRUE(near(target.at(1, 30), BLUE));
    EXPECT_TRUE(near(target.at(30, 30), WHITE));

    // libmpv renders with its flip on: the framebuffer's first rows are the picture's bottom.
    fill_video(32, 32, 0, 0, 1, 1);
    testing_gl::clear_region(0, 0, 32, 8, 1, 0, 0, 1);
    target.clear(0, 0, 0, 1);
    c().draw_video({0, 0, 32, 32}, 32, 32);
    EXPECT_TRUE(near(target.at(16, 30), RED));
    EXPECT_TRUE(near(target.at(16, 1), BLUE));
}

TEST_F(CompositorTest, RectanglesAreCountedFromTheTopLeft) {
    Target target(32, 32);
    Frame popup(4, 4, GREEN);
    ASSERT_GT(c().layer(POPUP_LAYER).upload(gl(), popup.bytes, 4, 4, {}), 0u);
    target.clear(0, 0, 0, 1);
    c().draw_ui(POPUP_LAYER, {8, 4, 8, 4}, 32, 32);
    EXPECT_TRUE(near(target.at(8, 4), GREEN));
    EXPECT_TRUE(near(target.at(15, 7), GREEN));
    for (auto [x, y] : {std::pair{7, 4}, {16, 4}, {8, 3}, {8, 8}}) {
        EXPECT_TRUE(near(target.at(x, y), BLACK)) << x << "," << y;
    }
}

struct DirtyCase {
    const char* name;
    std::vector<Rect> rects;
    std::uint64_t bytes;        // what the upload reports
    std::vector<Rect> changed;  // the clipped rectangles that must show the new frame
};

class DirtyUploadTest : public CompositorTest,
                        public ::testing::WithParamInterface<std::tuple<bool, DirtyCase>> {};

TEST_P(DirtyUploadTest, OnlyTheClippedRectanglesChange) {
    const auto& [streaming, dirty] = GetParam();
    constexpr std::int32_t N = 16;
    Texture& texture = layer_with_streaming(VIEW_LAYER, streaming);
    ASSERT_EQ(texture.streaming(), streaming);

    Frame white(N, N, WHITE);
    ASSERT_EQ(texture.upload(gl(), white.bytes, N, N, {}), std::uint64_t(N) * N * 4);
    Frame black(N, N, BLACK);
    EXPECT_EQ(texture.upload(gl(), black.bytes, N, N, dirty.rects), dirty.bytes);
    EXPECT_EQ(texture.streaming(), streaming) << "streaming must not fall back here";

    Target target(N, N);
    target.clear(1, 0, 0, 1);
    c().draw_ui(VIEW_LAYER, {0, 0, N, N}, N, N);
    for (std::int32_t y = 0; y < N; ++y) {
        for (std::int32_t x = 0; x < N; ++x) {
            bool inside = false;
            for (const Rect& r : dirty.changed) {
                inside |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
            }
            ASSERT_TRUE(near(target.at(x, y), inside ? BLACK : WHITE)) << x << "," << y;
        }
    }
}

const DirtyCase DIRTY_CASES[] = {
    {"inside", {{4, 4, 2, 3}}, 2 * 3 * 4, {{4, 4, 2, 3}}},
    {"past_right_and_bottom", {{12, 14, 10, 10}}, 4 * 2 * 4, {{12, 14, 4, 2}}},
    // A negative x starts at 0 with its width, then is cut at the right edge.
    {"negative_x", {{-3, 0, 5, 2}}, 5 * 2 * 4, {{0, 0, 5, 2}}},
    {"negative_y", {{0, -5, 2, 2}}, 2 * 2 * 4, {{0, 0, 2, 2}}},
    {"outside", {{16, 0, 4, 4}, {0, 16, 1, 1}}, 0, {}},
    {"empty", {{3, 3, 0, 5}}, 0, {}},
    {"two", {{1, 1, 1, 1}, {10, 10, 2, 1}}, 4 + 8, {{1, 1, 1, 1}, {10, 10, 2, 1}}},
    // No rectangles at the same size: the whole frame again.
    {"none", {}, 16 * 16 * 4, {{0, 0, 16, 16}}},
};

INSTANTIATE_TEST_SUITE_P(Uploads, DirtyUploadTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(DIRTY_CASES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "pbo_" : "client_") +
                                    std::get<1>(info.param).name;
                         });

TEST_F(CompositorTest, FirstUploadSendsTheWholeFrame) {
    for (bool streaming : {false, true}) {
        Texture& texture = layer_with_streaming(VIEW_LAYER, streaming);
        Frame frame(1280, 720, BLUE);
        const Rect rects[] = {{0, 0, 10, 10}};
        // The size changed from 0 × 0: the rectangles do not matter yet.
        EXPECT_EQ(texture.upload(gl(), frame.bytes, 1280, 720, rects), 3'686'400u);
        EXPECT_EQ(texture.width(), 1280);
        EXPECT_EQ(texture.height(), 720);
        EXPECT_EQ(texture.upload(gl(), frame.bytes, 1280, 720, rects), 400u);
        // A new size sends everything again.
        EXPECT_EQ(texture.upload(gl(), frame.bytes, 1000, 720, rects), 2'880'000u);
    }
}

TEST_F(CompositorTest, StreamedUploadsAlternateTheirBuffers) {
    Texture& texture = layer_with_streaming(VIEW_LAYER, true);
    Frame frame(8, 8, GREEN);
    const Rect rects[] = {{0, 0, 2, 2}};
    std::vector<int> used;
    for (int i = 0; i < 3; ++i) {
        used.push_back(texture.next_buffer());
        ASSERT_GT(texture.upload(gl(), frame.bytes, 8, 8,
                                 i == 0 ? std::span<const Rect>{} : std::span(rects)),
                  0u);
    }
    EXPECT_EQ(used, (std::vector<int>{0, 1, 0}));
    EXPECT_TRUE(texture.streaming());
    // Nothing uploaded touches no buffer.
    const Rect outside[] = {{8, 8, 1, 1}};
    EXPECT_EQ(texture.upload(gl(), frame.bytes, 8, 8, outside), 0u);
    EXPECT_EQ(texture.next_buffer(), 1);
}

TEST_F(CompositorTest, UnusableFramesUploadNothing) {
    Texture& texture = c().layer(VIEW_LAYER);
    std::vector<std::uint8_t> small(16);
    struct Case {
        std::int32_t w, h;
        std::size_t bytes;
    };
    // 65536 × 65536 × 4 is 2^34: a 32-bit product would wrap to 0 and pass the length check.
    for (auto [w, h, bytes] : {Case{0, 2, 16}, Case{2, 0, 16}, Case{-1, 2, 16}, Case{2, 2, 15},
                               Case{65536, 65536, 16}, Case{1 << 30, 4, 16}}) {
        EXPECT_EQ(texture.upload(gl(), std::span(small).first(bytes), w, h, {}), 0u)
            << w << "x" << h;
    }
    EXPECT_EQ(texture.width(), 0);
    EXPECT_EQ(testing_gl::take_gl_error(), unsigned(GL_NO_ERROR));
}

TEST_F(CompositorTest, EmptyLayersAreNotDrawn) {
    Target target(16, 16);
    target.clear(1, 0, 0, 1);
    // Nothing uploaded, no video target yet.
    c().draw_ui(VIEW_LAYER, {0, 0, 16, 16}, 16, 16);
    c().draw_ui(POPUP_LAYER, {0, 0, 16, 16}, 16, 16);
    c().draw_video({0, 0, 16, 16}, 16, 16);
    EXPECT_TRUE(near(target.at(8, 8), RED));

    Frame page(16, 16, WHITE);
    ASSERT_GT(c().layer(VIEW_LAYER).upload(gl(), page.bytes, 16, 16, {}), 0u);
    fill_video(16, 16, 0, 1, 0, 1);
    target.clear(1, 0, 0, 1);
    for (Rect empty : {Rect{0, 0, 0, 16}, Rect{0, 0, 16, 0}, Rect{0, 0, -4, 16}}) {
        c().draw_ui(VIEW_LAYER, empty, 16, 16);
        c().draw_video(empty, 16, 16);
    }
    EXPECT_TRUE(near(target.at(8, 8), RED));
}

TEST_F(CompositorTest, MpvTargetIsAtLeastOnePixelAndStaysTheSame) {
    auto first = c().mpv_target(0, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(c().video().width(), 1);
    EXPECT_EQ(c().video().height(), 1);
    EXPECT_EQ(unsigned(testing_gl::get_integer(GL_FRAMEBUFFER_BINDING)), *first);
    auto again = c().mpv_target(-5, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    auto bigger = c().mpv_target(640, 360);
    ASSERT_TRUE(bigger);
    EXPECT_EQ(*bigger, *first);
    EXPECT_EQ(c().video().width(), 640);
}

TEST_F(CompositorTest, IncompleteMpvTargetFailsEveryTime) {
    // Storage larger than the implementation allows is never made: the attachment has no image.
    const std::int32_t too_wide = testing_gl::get_integer(GL_MAX_TEXTURE_SIZE) + 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto fb = c().mpv_target(too_wide, 4);
        ASSERT_FALSE(fb) << "attempt " << attempt;
        EXPECT_EQ(fb.error().rfind("the mpv framebuffer is incomplete (0x", 0), 0u) << fb.error();
        EXPECT_EQ(testing_gl::get_integer(GL_FRAMEBUFFER_BINDING), 0);
    }
    testing_gl::take_gl_error();
    auto fb = c().mpv_target(64, 4);
    ASSERT_TRUE(fb) << fb.error();
    EXPECT_EQ(c().mpv_target(64, 4).value(), *fb);
}

TEST_F(CompositorTest, ShaderAndProgramErrorsCarryTheirText) {
    using namespace std::string_view_literals;
    auto nul = render::gl::compile(gl(), GL_VERTEX_SHADER, "#version 330 core\0void main(){}"sv);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "shader source has an interior nul");

    auto bad = render::gl::compile(gl(), GL_FRAGMENT_SHADER, "#version 330 core\nnot glsl");
    ASSERT_FALSE(bad);
    const std::string compile_prefix = "a compositor shader did not compile: ";
    EXPECT_EQ(bad.error().rfind(compile_prefix, 0), 0u) << bad.error();
    EXPECT_GT(bad.error().size(), compile_prefix.size());
    EXPECT_EQ(bad.error().find('\0'), std::string::npos);

    // Both compile; the fragment stage has no main.
    auto unlinked =
        render::gl::link(gl(), "#version 330 core\nvoid main() { gl_Position = vec4(0.0); }",
                         "#version 330 core\nout vec4 frag;\nvoid helper() { frag = vec4(1.0); }");
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error().rfind("the compositor program did not link: ", 0), 0u)
        << unlinked.error();
}

TEST_F(CompositorTest, CompositorsComeAndGoOnOneContext) {
    // The native presenter drops its compositor and makes another on the same context.
    compositor_.reset();
    for (int i = 0; i < 2; ++i) {
        auto made = Compositor::create();
        ASSERT_TRUE(made) << made.error();
        Compositor moved = std::move(made).value();
        Frame page(4, 4, GREEN);
        ASSERT_GT(moved.layer(VIEW_LAYER).upload(moved.gl(), page.bytes, 4, 4, {}), 0u);
        Target target(4, 4);
        target.clear(0, 0, 0, 1);
        moved.draw_ui(VIEW_LAYER, {0, 0, 4, 4}, 4, 4);
        EXPECT_TRUE(near(target.at(2, 2), GREEN));
    }
    EXPECT_EQ(testing_gl::take_gl_error(), unsigned(GL_NO_ERROR));
}

TEST(GlTable, FirstMissingEntryPointIsNamed) {
    // Table order decides which of several missing names is reported.
    struct Case {
        std::set<std::string> missing;
        const char* text;
    };
    const Case cases[] = {
        {{"glUnmapBuffer"}, "the GL entry point glUnmapBuffer is missing"},
        {{"glMapBufferRange"}, "the GL entry point glMapBufferRange is missing"},
        {{"glGetString"}, "the GL entry point glGetString is missing"},
        {{"glUnmapBuffer", "glClear"}, "the GL entry point glClear is missing"},
    };
    for (const Case& c : cases) {
        auto table = Gl::load([&](const char* name) -> void* {
            if (c.missing.count(name)) return nullptr;
            return render::linux::gl_symbol(name);
        });
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error(), c.text);
    }
    // Without glDeleteProgram the table still loads.
    auto table = Gl::load([](const char* name) -> void* {
        if (std::string_view(name) == "glDeleteProgram") return nullptr;
        return render::linux::gl_symbol(name);
    });
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->DeleteProgram, nullptr);
}

TEST(GlTable, RealLookupFindsEverything) {
    auto table = Gl::process();
    ASSERT_TRUE(table) << table.error();
    EXPECT_NE((*table)->Scissor, nullptr);
    EXPECT_NE(render::linux::egl_symbol("eglGetProcAddress"), nullptr);
    EXPECT_NE(render::linux::egl_symbol("eglCreateImageKHR"), nullptr);
}

}  // namespace
