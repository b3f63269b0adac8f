find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 javascriptcoregtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 glib-2.0 gobject-2.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# MIT-SHM, for the software video output's shared-memory images.
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)

find_package(nlohmann_json 3.11 REQUIRED)

# Standalone Asio is header-only; it has no CMake or pkg-config file in Debian.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

# GL and EGL headers for constants and function-pointer types; neither library is linked.
find_path(GL_HEADERS_DIR GL/glcorearb.h REQUIRED)
find_path(EGL_HEADERS_DIR EGL/eglext.h REQUIRED)
# libwayland's headers for its types and signatures; libwayland-client and libwayland-egl are
# looked up at run time by the native presenter.
find_path(WAYLAND_HEADERS_DIR wayland-client-core.h REQUIRED)
find_path(WAYLAND_EGL_HEADERS_DIR wayland-egl-core.h REQUIRED)

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

if(MIRN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MIRN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
