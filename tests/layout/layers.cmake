# The module map of src/: one module is one folder, built by one CMake target defined in that
# folder's CMakeLists.txt, and every folder that holds sources is a module listed here (a
# subfolder is a module of its own, never part of its parent's). Checked at configure time
# (cmake/Layout.cmake: the targets) and by a test (check_layers.cmake: the includes).
#
# The layers, from the bottom up: a file may include files of its own module and of modules in
# lower layers only, never of its own layer or above. A new module gets the lowest layer above
# everything it includes. A name whose folder does not exist yet is a home reserved for a module
# that is coming. The HTTP client (http) sits on the async runtime, and sign-in, the updater and
# the quit-time teardown above it; the updater's wrappers of libsodium (update/sodium, the
# package signatures) and libarchive (update/archive) sit under the updater plug-in
# (update/plugin), which sits on the HTTP client. libwayland's run-time lookup for the native
# presenter (render/libwayland) sits beside the GL and EGL lookup, and Xlib's (x11) beside both. Each C library
# sits behind one wrapper header in its own folder, included from .cpp files only.
#
# Placed for what comes: the trailer window and sign-in (auth) above the system-browser opener
# and the command rows, the trailer window above the crash records' window-state bits, sign-in
# above the event pump, and the crash-record commands above the server URL rules.
#
# The page host above the surface stack: nothing in render/ includes host/. The page's frames are
# the stack's own: the host writes them into the frame store (render/page_frames, beneath the
# table, whose view geometry it keeps), and the layers, the stack and the presenter read it
# directly and wait on its notice. The stack reaches the browser's operations only through the
# table of render/browser_ops, which the start-up fills (lib/browser_ops), and the exit path
# stops the native presenter before the browser closes. The presenter (render/wayland_present,
# the page subsurface) sits between the page layers it draws (render/layers) and the stack and
# video path that call it; below it the video subsurface
# (render/video_subsurface), which the page subsurface tells where the page is, and below both
# what a subsurface is made of (render/subsurface: the Wayland requests, the EGL set-up on
# render/egl's one table, the reports). What the browser host reads of the presenter is in
# render/present_flags.
set(MIRN_LAYERS
  "base engine/paint engine/gl_renderer engine/web_extension"
  "engine json url runtime crash/state install_kind opener host/cef/keymap host/cef/sandbox host/cef/bootstrap/mallinfo host/cef/gdk_input/last_press render/loaders render/libwayland x11 render/dmabuf_frame render/present_flags update/sodium update/archive"
  "http auth/wire"
  "framework page_host host/cef/abi host/cef/input mpv/types mpv/ffi mpv/filter discovery/registry crash/record crash/unix render/gl_api update/plugin"
  "host/cef/dialog assets crash/log crash/memory state server_url paint_fallback render/main_thread discovery/advert framework/testing render/texture command_rows"
  "host/cef/schemes events discovery/avahi crash/glib_log render/egl render/page_frames crash/records render/cpu"
  "host/cef/nav host/cef/ipc_config crash render/gl render/subsurface auth render/browser_ops"
  "host/cef/assets render/gdk_display render/layers render/video_subsurface crash/commands trailer"
  "host/cef/bootstrap host/cef/ipc update discovery window_state host/cef/browser render/wayland_present"
  "host/cef/gdk_input render/linux wakelock"
  "host/cef/surface lib/browser_ops player"
  "host/cef/host"
  "commands"
  "lib"
  "main helper"
)

# Trees kept apart whatever their layers: no file under the first folder includes one under the
# second.
set(MIRN_NEVER_INCLUDES
  "render host"
)

# Folders whose targets must not link GTK, WebKit, libsoup, GLib or X11, however indirectly: the
# helper program and what it shares with the main program, and the leaves the services and the
# compositor build on.
set(MIRN_GTK_FREE
  helper host/cef/bootstrap host/cef/bootstrap/mallinfo host/cef/schemes host/cef/sandbox
  server_url state render/page_frames host/cef/nav host/cef/dialog
  render/present_flags render/subsurface render/cpu
)
