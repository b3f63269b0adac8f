#pragma once

// A GL 3.3 core context with no display at all (EGL on Mesa's surfaceless platform, llvmpipe
// without a GPU), and a colour target to render into and read back.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace testing_gl {

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Pixel&) const = default;
};
std::string to_string(const Pixel& p);

// Made current on creation; released and destroyed when dropped.
class HeadlessGl {
  public:
    static base::Result<std::unique_ptr<HeadlessGl>> create();
    ~HeadlessGl();
    HeadlessGl(const HeadlessGl&) = delete;
    HeadlessGl& operator=(const HeadlessGl&) = delete;

    void make_current();
    // Leaves no context current on this thread.
    void release();
    void* display() const { return display_; }

  private:
    HeadlessGl() = default;
    void* display_ = nullptr;
    void* context_ = nullptr;
};

// An RGBA8 framebuffer of width × height; bound as the framebuffer on creation and by `bind`.
class Target {
  public:
    Target(std::int32_t width, std::int32_t height);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    void bind() const;
    unsigned framebuffer() const { return framebuffer_; }
    // Clears the whole target to one colour (0..1 per channel).
    void clear(float r, float g, float b, float a) const;
    // The pixel at (x, y), counted from the top left like the compositor's rectangles.
    Pixel at(std::int32_t x, std::int32_t y) const;

  private:
    std::int32_t width_, height_;
    unsigned texture_ = 0;
    unsigned framebuffer_ = 0;
};

// Clears the rectangle (x, y, width, height), counted from the bottom left as GL does, of the
// bound framebuffer.
void clear_region(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, float r,
                  float g, float b, float a);
// glGetIntegerv.
std::int32_t get_integer(unsigned name);
// glGetError, and every error after it, so the next check starts clean.
unsigned take_gl_error();
void finish();

}  // namespace testing_gl
