// dmabuf import without a GPU: there is no DRM node and no EGL_EXT_image_dma_buf_import here, so
// every import is refused, and eventfd descriptors stand in for the planes to show that each
// refusal closes them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "render/dmabuf_frame/dmabuf_frame.h"
#include "render/egl/egl.h"
#include "render/egl/egl_api.h"
#include "render/egl/import.h"
#include "render/gdk_display/gdk_display.h"
#include "render/gl/compositor.h"
#include "render/gl_api/gl.h"
#include "render/loaders/loaders.h"
#include "support/headless_gl.h"

namespace {

using render::egl::DmabufFrame;
using render::egl::FOURCC_AB24;
using render::egl::FOURCC_AR24;
using render::egl::MOD_INVALID;
using render::egl::Plane;
using render::gl::Compositor;
using render::gl::VIEW_LAYER;

// The directory iterator holds a descriptor of its own while it runs, and that one is counted too.
// Each call carries the same extra, so two counts can be compared, but one count alone is not
// exact.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// F_GETFD only reads the descriptor's flags, so asking changes nothing; on a closed number it
// fails with EBADF. The kernel reuses numbers, so the answer is about the number, not about the
// file it once named.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Planes backed by fresh eventfds.
std::vector<Plane> planes(std::size_t count) {
    // A Plane holds a bare number and does not close it. The caller has to hand the result to a
    // DmabufFrame, or the eventfds stay open and upset later counts.
    std::vector<Plane> out;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) ADD_FAILURE() << "eventfd failed";
        // Offset and pitch differ from plane to plane: the third plane, i = 2, gets offset 8192
        // and pitch 258.
        out.push_back({fd, 4096 * i, static_cast<std::uint32_t>(256 + i)});
    }
    return out;
}

// The whole vector is compared, so order and length count as well as values: size and fourcc, then
// fd, offset and pitch for each plane, then the closing pair and EGL_NONE.
TEST(DmabufAttributes, OnlyTheFramesOwnPlanesAreListed) {
    struct Case {
        const char* name;
        std::vector<Plane> planes;
        // EGL attributes are 32 bits wide, so the modifier is split and repeated for each plane:
        // 0x0100000000000001 becomes LO 1 and HI 0x01000000. With MOD_INVALID both entries are
        // left out altogether.
        std::uint64_t modifier;
        std::vector<std::int32_t> want;
    };
    const Case cases[] = {
        {"one plane, no modifier",
         {{7, 0, 5120}},
         MOD_INVALID,
         {EGL_WIDTH, 1280, EGL_HEIGHT, 720, EGL_LINUX_DRM_FOURCC_EXT, int(FOURCC_AR24),
          EGL_DMA_BUF_PLANE0_FD_EXT, 7, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
          EGL_DMA_BUF_PLANE0_PITCH_EXT, 5120, EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE}},
        // A linear modifier (0) is a modifier all the same.
        {"two planes, linear",
         {{7, 0, 5120}, {8, 3686400, 2560}},
         0,
         {EGL_WIDTH,
          1280,
          EGL_HEIGHT,
          720,
          EGL_LINUX_DRM_FOURCC_EXT,
          int(FOURCC_AR24),
          EGL_DMA_BUF_PLANE0_FD_EXT,
          7,
          EGL_DMA_BUF_PLANE0_OFFSET_EXT,
          0,
          EGL_DMA_BUF_PLANE0_PITCH_EXT,
          5120,
          EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT,
          0,
          EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT,
          0,
          EGL_DMA_BUF_PLANE1_FD_EXT,
          8,
          EGL_DMA_BUF_PLANE1_OFFSET_EXT,
          3686400,
          EGL_DMA_BUF_PLANE1_PITCH_EXT,
          2560,
          EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT,
          0,
          EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT,
          0,
          EGL_IMAGE_PRESERVED_KHR,
          EGL_TRUE,
          EGL_NONE}},
        {"four planes, tiled",
         {{1, 0, 10}, {2, 20, 30}, {3, 40, 50}, {4, 60, 70}},
         0x0100000000000001ull,
         {EGL_WIDTH,
          1280,
          EGL_HEIGHT,
          720,
          EGL_LINUX_DRM_FOURCC_EXT,
          int(FOURCC_AR24),
          EGL_DMA_BUF_PLANE0_FD_EXT,
          1,
          EGL_DMA_BUF_PLANE0_OFFSET_EXT,
          0,
          EGL_DMA_BUF_PLANE0_PITCH_EXT,
          10,
          EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT,
          1,
          EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT,
          0x01000000,
          EGL_DMA_BUF_PLANE1_FD_EXT,
          2,
          EGL_DMA_BUF_PLANE1_OFFSET_EXT,
          20,
          EGL_DMA_BUF_PLANE1_PITCH_EXT,
          30,
          EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT,
          1,
          EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT,
          0x01000000,
          EGL_DMA_BUF_PLANE2_FD_EXT,
          3,
          EGL_DMA_BUF_PLANE2_OFFSET_EXT,
          40,
          EGL_DMA_BUF_PLANE2_PITCH_EXT,
          50,
          EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT,
          1,
          EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT,
          0x01000000,
          EGL_DMA_BUF_PLANE3_FD_EXT,
          4,
          EGL_DMA_BUF_PLANE3_OFFSET_EXT,
          60,
          EGL_DMA_BUF_PLANE3_PITCH_EXT,
          70,
          EGL_DMA_BUF_PLANE3_MODIFIER_LO_EXT,
          1,
          EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT,
          0x01000000,
          EGL_IMAGE_PRESERVED_KHR,
          EGL_TRUE,
          EGL_NONE}},
    };
    for (const Case& c : cases) {
        DmabufFrame frame(FOURCC_AR24, c.modifier, 1280, 720, c.planes);
        // This has to be an EXPECT: an ASSERT would return before the loop below runs, and the
        // frame's destructor would close numbers such as 1 and 2, which are the test process's own
        // stdout and stderr.
        EXPECT_EQ(render::egl::dmabuf_attributes(frame), c.want) << c.name;
        // The descriptors are made up: the frame must not close them.
        for (Plane& p : frame.planes) p.fd = -1;
    }
}

TEST(DmabufFrame, OwnsItsDescriptorsUntilMovedOrDropped) {
    const std::size_t before = open_descriptors();
    std::vector<Plane> made = planes(3);
    const int first = made[0].fd;
    {
        // Copying the vector copies numbers, not descriptors. The frame is now the owner, and the
        // numbers left in `made` are closed by nobody.
        DmabufFrame frame(FOURCC_AB24, MOD_INVALID, 64, 32, made);
        DmabufFrame moved(std::move(frame));
        // The moved-from frame must hold no planes, otherwise two destructors would close the same
        // descriptors.
        EXPECT_TRUE(frame.planes.empty());
        EXPECT_TRUE(is_open(first));

        DmabufFrame replaced(FOURCC_AB24, MOD_INVALID, 64, 32, planes(2));
        // Three descriptors held by `moved` and two by `replaced`. The assignment below closes
        // those two, which leaves three.
        EXPECT_EQ(open_descriptors(), before + 5);
        // Assigning over a frame closes the one it held.
        replaced = std::move(moved);
        EXPECT_EQ(open_descriptors(), before + 3);
        EXPECT_TRUE(is_open(first));
    }
    // All three frames are destroyed by now, but only `replaced` still held planes, so each
    // descriptor was closed exactly once.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(is_open(first));
}

TEST(EglApi, FirstMissingEntryPointIsNamed) {
    // The lookup is a parameter, so a single name can be hidden while the rest resolve as usual.
    // The error must then name just that entry point.
    auto api = render::egl::EglApi::load([](const char* name) -> void* {
        if (std::string_view(name) == "eglCreateImageKHR") return nullptr;
        return render::linux::egl_symbol(name);
    });
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error(), "EGL entry point eglCreateImageKHR is missing");
    EXPECT_NE(render::egl::api(), nullptr);
}

TEST(GdkDisplay, NoGdkDisplayMeansNoImport) {
    // Nothing in this process opened a GDK display.
    auto display = render::egl::gdk_egl_display();
    ASSERT_FALSE(display);
    EXPECT_EQ(display.error(), "no GDK display");
    // The availability check passes on the display lookup's error unchanged.
    auto available = render::egl::dmabuf_import_available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error(), "no GDK display");
}

// Gives each test a current GL context, a compositor made on first use, and `baseline_`, the
// descriptor count that a refused import has to return to.
class ImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = testing_gl::HeadlessGl::create();
        // A fatal failure here skips the test body, but TearDown still runs; its resets do nothing
        // on members that are still empty.
        ASSERT_TRUE(made) << made.error();
        context_ = std::move(made).value();
        baseline_ = open_descriptors();
    }
    void TearDown() override {
        // The compositor goes first, while the context that its GL objects belong to still exists.
        compositor_.reset();
        context_.reset();
    }
    // The fallback counts only on the first call; later calls return the existing compositor and
    // ignore the argument. Call this before making any planes, because the baseline is taken again
    // here and would include them.
    Compositor& compositor(render::egl::DisplaySource fallback = {}) {
        if (!compositor_) {
            auto c = Compositor::create(std::move(fallback));
            if (!c) ADD_FAILURE() << c.error();
            compositor_.emplace(std::move(c).value());
            // Creating the compositor may itself open descriptors, so the earlier count no longer
            // serves.
            baseline_ = open_descriptors();
        }
        return *compositor_;
    }

    std::unique_ptr<testing_gl::HeadlessGl> context_;
    std::optional<Compositor> compositor_;
    std::size_t baseline_ = 0;
};

TEST_F(ImportTest, RefusalsCloseTheDescriptors) {
    struct Case {
        const char* name;
        std::size_t planes;
        std::int32_t width, height;
        std::uint64_t modifier;
        const char* error;
    };
    // The fourcc in the messages is AB24 with its first letter in the lowest byte: 0x41 'A', 0x42
    // 'B', 0x32 '2', 0x34 '4' give 0x34324241.
    const Case cases[] = {
        {"no planes", 0, 64, 32, MOD_INVALID, "0 planes is not importable"},
        {"five planes", 5, 64, 32, MOD_INVALID, "5 planes is not importable"},
        {"no width", 1, 0, 32, MOD_INVALID, "the frame has no size"},
        {"negative height", 2, 64, -1, MOD_INVALID, "the frame has no size"},
        // The surfaceless display has no dmabuf import: EGL itself says no.
        {"refused by EGL", 1, 64, 32, MOD_INVALID,
         "eglCreateImageKHR refused a 64x32 fourcc 0x34324241 modifier 0x00ffffffffffffff dmabuf"},
        {"refused with a modifier", 2, 1920, 1080, 0x0100000000000002ull,
         "eglCreateImageKHR refused a 1920x1080 fourcc 0x34324241 modifier 0x0100000000000002 "
         "dmabuf"},
    };
    Compositor& c = compositor();
    for (const Case& k : cases) {
        DmabufFrame frame(FOURCC_AB24, k.modifier, k.width, k.height, planes(k.planes));
        // Shows that the planes really are open before the import, so the later return to the
        // baseline means they were closed.
        EXPECT_EQ(open_descriptors(), baseline_ + k.planes) << k.name;
        auto imported = c.import_accelerated(VIEW_LAYER, std::move(frame));
        ASSERT_FALSE(imported) << k.name;
        EXPECT_EQ(imported.error(), k.error) << k.name;
        // `frame` is still in scope here, so the descriptors must have been closed by the import
        // and not by the end of the loop body.
        EXPECT_EQ(open_descriptors(), baseline_) << k.name;
        // Nothing was ever uploaded to this layer; a refused import must not leave the frame's
        // size on it.
        EXPECT_EQ(c.layer(VIEW_LAYER).width(), 0) << k.name;
    }
}

TEST_F(ImportTest, WithoutEglNothingIsImported) {
    Compositor& c = compositor();
    DmabufFrame frame(FOURCC_AB24, MOD_INVALID, 64, 32, planes(2));
    render::egl::Importer importer;
    // The null first argument stands for a missing EGL. The refusal comes before any EGL call
    // could be made, and the two descriptors must be closed on that path too.
    auto imported = render::egl::import_frame(nullptr, c.gl(), c.layer(VIEW_LAYER), importer,
                                              std::move(frame), {});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "no EGL");
    EXPECT_EQ(open_descriptors(), baseline_);
}

TEST_F(ImportTest, WithoutCurrentContextTheFallbackDisplayDecides) {
    // GTK's GLX context leaves EGL without a current display: the fallback's error ends the
    // import.
    Compositor& c = compositor(render::egl::gdk_egl_display);
    // Released only after the compositor has been created with the context current. From here EGL
    // has no current display, so the import has to ask the fallback.
    context_->release();
    auto imported =
        c.import_accelerated(VIEW_LAYER, DmabufFrame(FOURCC_AB24, MOD_INVALID, 64, 32, planes(1)));
    // Made current again before the assertions: a failed ASSERT returns at once, and TearDown
    // would then destroy the compositor without a current context.
    context_->make_current();
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "no GDK display");
    EXPECT_EQ(open_descriptors(), baseline_);
}

TEST_F(ImportTest, FailedImportKeepsThePreviousFrame) {
    Compositor& c = compositor();
    std::vector<std::uint8_t> green(8 * 8 * 4);
    // Four bytes a pixel, all zero at first; setting bytes 1 and 3 makes each pixel opaque green.
    for (std::size_t i = 0; i < green.size(); i += 4) {
        green[i + 1] = 255;
        green[i + 3] = 255;
    }
    ASSERT_GT(c.layer(VIEW_LAYER).upload(c.gl(), green, 8, 8, {}), 0u);
    auto imported =
        c.import_accelerated(VIEW_LAYER, DmabufFrame(FOURCC_AB24, MOD_INVALID, 64, 32, planes(1)));
    ASSERT_FALSE(imported);
    // Still the 8 of the upload, not the 64 of the refused frame.
    EXPECT_EQ(c.layer(VIEW_LAYER).width(), 8);
    testing_gl::Target target(8, 8);
    // The red background tells a drawn layer from a missing one: the pixel turns green only if the
    // old texture is still there.
    target.clear(1, 0, 0, 1);
    c.draw_ui(VIEW_LAYER, {0, 0, 8, 8}, 8, 8);
    EXPECT_EQ(target.at(4, 4), (testing_gl::Pixel{0, 255, 0, 255}));
}

}  // namespace
