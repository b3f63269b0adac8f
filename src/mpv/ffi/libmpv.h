#pragma once

// libmpv's C headers: the one place they are included, by the binding's ffi.cpp only (and the
// binding's own test).

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>
