#pragma once

// libmpv's C headers: the one place they are included, and only from .cpp files.

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>
