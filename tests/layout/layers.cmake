# The module map of src/: one module is one folder, built by one CMake target defined in that
# folder's CMakeLists.txt, and every folder that holds sources is a module listed here (a
# subfolder is a module of its own, never part of its parent's). Checked at configure time
# (cmake/Layout.cmake: the targets) and by a test (check_layers.cmake: the includes).
#
# The layers, from the bottom up: a file may include files of its own module and of modules in
# lower layers only, never of its own layer or above. A new module gets the lowest layer above
# everything it includes. A name whose folder does not exist yet is a home reserved for a module
# that is coming.
#
# The surface stack and the browser: the frame tick calls the browser host's operations
# (host/cef/surface/browser) and the browser's shutdown (host/cef/surface) stops the native
# presenter through the video path (render/linux), so the browser host's operations sit below the
# stack and its lifecycle above. The presenter (render/wayland_present) sits between the page
# layers it draws (render/linux/layers) and the stack and video path that call it; what the
# browser's paint callbacks write of it is in render/wayland_present/flags.
set(MIRN_LAYERS
  "base engine/paint engine/web_extension"
  "engine json url runtime host/cef/keymap host/cef/sandbox render/linux/loaders render/egl/dmabuf_frame render/wayland_present/flags commands/opener commands/install_kind host/cef/gdk_input/last_press crash/state host/cef/bootstrap/mallinfo"
  "framework host/cef/abi mpv/types mpv/ffi mpv/filter host/cef/input discovery/registry crash/record crash/unix host/cef/surface/frame_store crash/commands"
  "host/cef/dialog assets crash/log crash/memory lib/state lib/server_url host paint_fallback render/linux/main_thread auth trailer discovery/advert framework/testing"
  "host/cef/ipc/schemes events render/gl/api discovery/avahi crash/glib_log"
  "render/gl/texture host/cef/nav host/cef/ipc/config crash"
  "render/egl host/cef/assets"
  "host/cef/bootstrap host/cef/ipc update discovery window_state wakelock render/gl render/egl/gdk_display"
  "host/cef/surface/browser"
  "host/cef/gdk_input render/linux/layers"
  "render/wayland_present"
  "render/linux"
  "host/cef/surface mpv"
  "host/cef/host"
  "commands"
  "lib"
  "main helper"
)

# Folders whose targets must not link GTK, WebKit, libsoup, GLib or X11, however indirectly: the
# helper program and what it shares with the main program, and the leaves the services and the
# compositor build on.
set(MIRN_GTK_FREE
  helper host/cef/bootstrap host/cef/bootstrap/mallinfo host/cef/ipc/schemes host/cef/sandbox
  lib/server_url lib/state host/cef/surface/frame_store host/cef/nav host/cef/dialog
  render/wayland_present/flags
)
