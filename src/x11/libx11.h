#pragma once

// Xlib, its XKB and SHAPE extensions and GDK's X11 backend: the one place the program includes
// them, from .cpp files only and after every other header (Xlib's macros, None and Bool among
// them, would rename what follows). GLX stays with the GL entry points (render/loaders).

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
