#pragma once

// Run-time lookup of GL and EGL entry points: the program links neither library, so a machine
// without them still starts (it only loses video and the compositor). Every GL and EGL call of
// the program goes through these two functions.

namespace render::linux {

// libGL's own symbol, then eglGetProcAddress, then glXGetProcAddressARB; the first non-null
// answer wins. Null when no step knows the name. Any thread.
void* gl_symbol(const char* name);
// libEGL's own symbol, then eglGetProcAddress, then the whole gl_symbol chain.
void* egl_symbol(const char* name);

}  // namespace render::linux
