#pragma once

// The one place the GL and EGL headers come in, for their constants and function-pointer types
// only: nothing links libGL or libEGL, every entry point is looked up at run time
// (render/loaders/loaders.h). Included from .cpp files only.

// Keeps <EGL/eglplatform.h> from pulling in Xlib: native handles stay plain pointers.
#ifndef EGL_NO_X11
#define EGL_NO_X11
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

// From OES_EGL_image, which the core-profile header does not carry.
using PfnGlEglImageTargetTexture2D = void (*)(GLenum target, void* image);
