# The layers of src/, from the bottom up: a file may include files of its own module and of
# modules in lower layers only, never of its own layer or above. A module is a folder or a file
# stem under src/ (the longest one that matches a path wins: "host/cef/ipc/schemes" holds
# schemes.h and schemes.cpp, "host/cef/ipc" the rest of that folder). Every source file belongs to
# a module; a new module gets the lowest layer above everything it includes.
#
# The surface stack and the browser: the frame tick calls the browser host's operations
# (host/cef/surface/browser) and the browser's shutdown (host/cef/surface) stops the native
# presenter through the video path (render/linux), so the browser host's operations sit below the
# stack and its lifecycle above. The presenter (render/wayland_present) sits between the page
# layers it draws (render/linux/layers) and the stack and video path that call it; what the
# browser's paint callbacks write of it is in render/wayland_present/flags.
set(MIRN_LAYERS
  "base engine"
  "json url runtime host/cef/abi host/cef/keymap host/cef/sandbox render/linux/loaders render/linux/gl_headers render/egl/dmabuf_frame host/cef/surface/view_state render/wayland_present/flags commands/opener commands/install_kind host/cef/gdk_input/last_press crash/state update/sodium update/archive"
  "framework http mpv/types host/cef/dialog mpv/ffi mpv/filter host/cef/input discovery/registry crash/record crash/unix"
  "assets crash/log crash/memory lib/state lib/server_url host/webview_host host/cef/surface/frame_store paint_fallback render/linux/main_thread auth trailer discovery/advert update/plugin"
  "host/cef/ipc/schemes events render/gl/gl render/gl/tile_map discovery/avahi crash/glib_log crash/records"
  "render/gl/texture host/cef/nav host/cef/ipc/config crash"
  "render/egl host/cef/assets crash/commands"
  "host/cef/bootstrap host/cef/ipc update discovery window_state wakelock render/gl host/cef/surface/browser"
  "host/cef/gdk_input render/linux/layers"
  "render/wayland_present"
  "render/linux"
  "host/cef/surface mpv"
  "host/cef/host"
  "commands"
  "lib"
  "main helper"
)
