// The render handler as the engine calls it: accelerated paints with real memfd planes (the
// frame's size and fourcc, the plane cap, refusals, and no descriptor left behind), the geometry
// answers from the view state, the popup, the selection and the editable flag.
#include "host/cef/surface/render_handler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/cef/abi/abi.h"
#include "host/cef/browser/browser.h"
#include "render/page_frames/frame_store.h"

namespace {

using namespace host::cef::surface;
using namespace render::page_frames;
namespace abi = host::cef::abi;

// Counts this process's open descriptors. The directory iterator's own descriptor is in the count
// as well, but equally in each call, so two counts can be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The engine's side of one accelerated frame: `planes` memfds it owns and closes after the call.
struct EngineFrame {
    cef_accelerated_paint_info_t info{};
    // `plane_count` keeps the number asked for even when it exceeds the array. With five planes
    // the struct claims five while four entries are filled, which is the case the handler has to
    // cap.
    explicit EngineFrame(int planes, cef_color_type_t format = CEF_COLOR_TYPE_BGRA_8888) {
        info.plane_count = planes;
        for (int i = 0; i < std::min(planes, CEF_ACCELERATED_PAINT_MAX_PLANES); ++i) {
            // The memfds are never given a size, as only their descriptors matter here. Stride is
            // 64 * 4 = 256 bytes, and the offsets differ by plane (0, 4096, 8192), so a mixed-up
            // plane shows.
            info.planes[i] = {memfd_create("plane", MFD_CLOEXEC), 64 * 4,
                              static_cast<std::uint64_t>(i) * 4096};
        }
        info.modifier = 0x00ffffffffffffffULL;
        info.format = format;
        // Visible and coded size differ in height, 48 against 64, so a test can tell which of them
        // a frame took.
        info.visible_rect = {0, 0, 64, 48};
        info.coded_size = {64, 64};
    }
    // Closes the engine's descriptors as soon as the call is over. A frame that is to outlive this
    // has to hold duplicates.
    ~EngineFrame() {
        for (int i = 0; i < std::min(info.plane_count, CEF_ACCELERATED_PAINT_MAX_PLANES); ++i)
            close(info.planes[i].fd);
    }
};

struct Handler {
    // Takes over the reference that `new_render_handler` returns, so no test releases the handler
    // by hand.
    abi::Ref<cef_render_handler_t> h = abi::Ref<cef_render_handler_t>::adopt(new_render_handler());
    void accelerated(cef_paint_element_type_t type, const cef_accelerated_paint_info_t* info) {
        // No browser and no dirty rectangles: the count is 0 and the list null.
        h->on_accelerated_paint(h.get(), nullptr, type, 0, nullptr, info);
    }
};

// Moves the frame out under the slot's lock and leaves the slot empty, as a consumer would. The
// caller then owns the frame's descriptors, and dropping the result closes them.
std::optional<render::egl::DmabufFrame> take(std::size_t slot) {
    auto held = store().accel[slot].lock();
    return std::exchange(*held, std::nullopt);
}

TEST(RenderHandler, AcceleratedFramesOfMemfdsLeakNoDescriptor) {
    Handler handler;
    // Counted after the handler exists, so that descriptors it might open for itself are not
    // mistaken for a leak.
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        // Two frames per slot before the compositor takes one: the older is dropped.
        for (int i = 0; i < 2; ++i) {
            // Both engine frames end with the loop body, which closes their descriptors while the
            // store still holds the frame made from them.
            EngineFrame view(2);
            handler.accelerated(PET_VIEW, &view.info);
            EngineFrame popup(1);
            handler.accelerated(PET_POPUP, &popup.info);
        }
        // Only the view slot is emptied in each round. The popup slot's frame is replaced by the
        // next paint instead, so both ways of letting go of a frame are covered.
        auto taken = take(VIEW_SLOT);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->planes.size(), 2u);
    }
    // A frame left in a slot holds its own duplicates until it is taken and dropped.
    EXPECT_GT(open_descriptors(), before);
    // Already empty after the last round; taken again so that the final count does not depend on
    // that.
    take(VIEW_SLOT);
    take(POPUP_SLOT);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(RenderHandler, AcceleratedFrameShapes) {
    struct Case {
        const char* name;
        int planes;
        cef_color_type_t format;
        cef_rect_t visible;
        std::optional<std::uint32_t> fourcc;  // none: dropped
        std::int32_t width, height;
        std::size_t kept_planes;
    };
    // The visible size counts only if the rectangle starts at the origin and is not empty. {8, 0,
    // 56, 48} and a width of 0 both fall back to the coded 64 x 64. The fourcc names follow the
    // little-endian pixel word, so BGRA bytes are AR24 and RGBA bytes are AB24.
    const Case cases[] = {
        {"bgra, visible from the origin",
         1,
         CEF_COLOR_TYPE_BGRA_8888,
         {0, 0, 64, 48},
         render::egl::FOURCC_AR24,
         64,
         48,
         1},
        {"rgba, visible off the origin: coded size",
         2,
         CEF_COLOR_TYPE_RGBA_8888,
         {8, 0, 56, 48},
         render::egl::FOURCC_AB24,
         64,
         64,
         2},
        {"empty visible rectangle: coded size",
         1,
         CEF_COLOR_TYPE_BGRA_8888,
         {0, 0, 0, 48},
         render::egl::FOURCC_AR24,
         64,
         64,
         1},
        {"five planes: four kept",
         5,
         CEF_COLOR_TYPE_BGRA_8888,
         {0, 0, 64, 48},
         render::egl::FOURCC_AR24,
         64,
         48,
         4},
    };
    const std::size_t before = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFrame engine(c.planes, c.format);
        engine.info.visible_rect = c.visible;
        // Converts directly, without the handler or the store, so the result belongs to this loop
        // pass and is closed at its end.
        auto frame = accelerated_frame(engine.info);
        ASSERT_EQ(frame.has_value(), c.fourcc.has_value());
        if (!frame) continue;
        EXPECT_EQ(frame->fourcc, *c.fourcc);
        EXPECT_EQ(frame->modifier, engine.info.modifier);
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        ASSERT_EQ(frame->planes.size(), c.kept_planes);
        for (std::size_t i = 0; i < c.kept_planes; ++i) {
            // The engine's descriptor is still open here, so equal numbers would mean that the
            // frame borrowed it and would lose it when the engine closes its own.
            EXPECT_NE(frame->planes[i].fd, engine.info.planes[i].fd) << "a duplicate";
            EXPECT_EQ(frame->planes[i].offset, engine.info.planes[i].offset);
            EXPECT_EQ(frame->planes[i].pitch, engine.info.planes[i].stride);
        }
    }
    // Covers the five-plane case too: nothing may stay open for the plane that is not kept.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(RenderHandler, PaintsWithoutPlanesOrBufferChangeNothing) {
    Handler handler;
    // The store is shared by the whole process and other tests paint into it, so the counter and
    // the flag are reset first.
    store().frames_delivered = 0;
    store().dirty = false;
    EngineFrame none(0);
    // Three empty paints: a frame without planes, no frame info at all, and a software paint
    // without a buffer.
    handler.accelerated(PET_VIEW, &none.info);
    handler.accelerated(PET_VIEW, nullptr);
    handler.h->on_paint(handler.h.get(), nullptr, PET_VIEW, 0, nullptr, nullptr, 10, 10);
    EXPECT_EQ(store().frames_delivered.load(), 0u);
    EXPECT_FALSE(store().dirty.load());

    // A real paint goes to the view slot and counts.
    std::vector<std::uint8_t> pixels(4 * 8 * 2, 0x7f);
    handler.h->on_paint(handler.h.get(), nullptr, PET_VIEW, 0, nullptr, pixels.data(), 8, 2);
    EXPECT_EQ(store().frames_delivered.load(), 1u);
    EXPECT_TRUE(store().dirty.load());
    EXPECT_TRUE(store().painted.load());
    EXPECT_EQ(store().frames[VIEW_SLOT].lock()->pixels, pixels);
}

TEST(RenderHandler, GeometryComesFromTheViewState) {
    Handler handler;
    *store().view.lock() = ViewState{0, 0, 2.0f, 100, 50};
    cef_rect_t rect{};
    // A view without a size yet is reported as 1 x 1, because the engine needs a rectangle that is
    // not empty.
    handler.h->get_view_rect(handler.h.get(), nullptr, &rect);
    EXPECT_EQ(rect.width, 1);
    EXPECT_EQ(rect.height, 1);

    *store().view.lock() = ViewState{960, 600, 2.0f, 100, 50};
    // The size is passed on as 960 x 600; the scale factor of 2 is not multiplied in. The origin
    // stays 0 although the view state has an offset.
    handler.h->get_view_rect(handler.h.get(), nullptr, &rect);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.width, 960);
    EXPECT_EQ(rect.height, 600);
    int sx = 0, sy = 0;
    // The view's position is added without scaling: 5 + 100 = 105 and 7 + 50 = 57.
    EXPECT_TRUE(handler.h->get_screen_point(handler.h.get(), nullptr, 5, 7, &sx, &sy));
    EXPECT_EQ(sx, 105);
    EXPECT_EQ(sy, 57);
    // Null output pointers are skipped, and the answer is still yes.
    EXPECT_TRUE(handler.h->get_screen_point(handler.h.get(), nullptr, 5, 7, nullptr, nullptr));
    cef_screen_info_t info{};
    ASSERT_TRUE(handler.h->get_screen_info(handler.h.get(), nullptr, &info));
    EXPECT_EQ(info.device_scale_factor, 2.0f);
    EXPECT_EQ(info.depth, 32);
    EXPECT_EQ(info.depth_per_component, 8);
    // Unlike the view rectangle, the screen rectangle starts at the view's offset, 100.
    EXPECT_EQ(info.rect.x, 100);
    EXPECT_EQ(info.rect.width, 960);
    EXPECT_EQ(info.available_rect.height, 600);
    // Without a struct to fill, the answer is no.
    EXPECT_FALSE(handler.h->get_screen_info(handler.h.get(), nullptr, nullptr));
}

TEST(RenderHandler, SelectionAndEditableFlag) {
    Handler handler;
    // Non-ASCII text in UTF-8, so the check covers the way into the engine's string type and back.
    abi::Text text("gr\xC3\xBC\xC3\x9F");
    handler.h->on_text_selection_changed(handler.h.get(), nullptr, text.get(), nullptr);
    EXPECT_EQ(selected_text(), "gr\xC3\xBC\xC3\x9F");
    // A null selection clears the stored text and does not leave the old one in place.
    handler.h->on_text_selection_changed(handler.h.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(selected_text(), "");

    // The flag follows the input mode the engine reports: any wrong default shows, as it is set
    // first and then cleared.
    handler.h->on_virtual_keyboard_requested(handler.h.get(), nullptr, CEF_TEXT_INPUT_MODE_DEFAULT);
    EXPECT_TRUE(EDITABLE.load());
    handler.h->on_virtual_keyboard_requested(handler.h.get(), nullptr, CEF_TEXT_INPUT_MODE_NONE);
    EXPECT_FALSE(EDITABLE.load());
}

}  // namespace
