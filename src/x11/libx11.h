#pragma once

// Xlib, its XKB, SHAPE and MIT-SHM extensions, System V shared memory (which MIT-SHM's images
// live in) and GDK's X11 backend: the one place the program includes them, from .cpp files only
// and after every other header (Xlib's macros, None and Bool among them, would rename what
// follows). GLX stays with the GL entry points (render/loaders).

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <sys/ipc.h>
#include <sys/shm.h>
