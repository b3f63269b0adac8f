#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  # playback: libmpv (build and run time); tests: clips made with ffmpeg at test time
  libmpv-dev ffmpeg
  # build; libgcc-12-dev carries GCC's libbacktrace, which symbolises a panic's stack
  cmake ninja-build g++ libgcc-12-dev pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev libglib2.0-dev-bin libx11-dev
  # the software video output: MIT-SHM's header and libXext
  libxext-dev
  nlohmann-json3-dev libasio-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # GL and EGL headers (constants and types only: both libraries are looked up at run time)
  libgl-dev libegl-dev
  # tests and benchmarks: a GL 3.3 core context without a display (EGL's surfaceless platform on
  # Mesa's llvmpipe)
  libegl1 libgl1 libegl-mesa0 libgl1-mesa-dri
  # fuzzing: libFuzzer needs clang; clang 14 cannot compile libstdc++ 12's <source_location>
  clang-16 libclang-rt-16-dev
  # tests: a private X server and session bus; GLX on it for the surface stack's GLArea
  xvfb xauth dbus-daemon libglx-mesa0
  # run time: WebKitGTK's web-process sandbox, onto which the engine layer maps its sandbox posture
  bubblewrap xdg-dbus-proxy
  # the native Wayland presenter: libwayland's headers (types and signatures only: libwayland-client
  # and libwayland-egl are looked up at run time); the page tests use the client library to see
  # when weston has taken a window's frame
  libwayland-dev
  # tests: a compositor that manages windows (maximise, fullscreen), on its headless backend; its
  # screenshots are read with gdk-pixbuf (GTK's own dependency)
  weston
  # tests: a loopback HTTP server that serves the pages the browser tests show
  libcpp-httplib-dev
  # network services: the HTTP client (src/http) on libcurl's multi interface, with OpenSSL
  # (libssl-dev: the client keeps OpenSSL from tearing itself down at exit)
  libcurl4-openssl-dev libssl-dev
  # tests: the loopback HTTPS server's certificates, made at test time (cpp-httplib is built with
  # OpenSSL, which its package pulls in)
  openssl
  # tests: addr2line resolves the frames the crash records write
  binutils
  # tests: real keyboard and pointer input to the program's window through the XTEST extension
  libxtst-dev
  # self-update: minisign signatures of update packages checked with libsodium, and an install
  # tree's package (a .tar.gz) unpacked with libarchive
  libsodium-dev libarchive-dev
  # tests: update keys and package signatures made by the real minisign tool at test time
  minisign
  # the bundle icons, rendered from their source image at build time: the PNG images
  # (rsvg-convert), the macOS icon file (png2icns) and the Windows one (icotool)
  librsvg2-bin icnsutils icoutils
  # releases: the Debian package's dependencies (dpkg-shlibdeps); tests: the desktop entry and the
  # AppStream metadata checked by their validators, the package read back with dpkg-deb
  dpkg-dev desktop-file-utils appstream
  # LAN discovery: the Avahi client library (run time: the system's avahi-daemon); tests: a private
  # avahi-daemon and system bus in a network namespace of their own, and adverts published on it
  libavahi-client-dev avahi-daemon avahi-utils dbus iproute2
  # benchmarks: a real web UI to paint first (Transmission's), served by a daemon the benchmark
  # starts on loopback ports with no torrents and every peer service off (Debian's own system
  # service of the package is not used)
  transmission-daemon
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
# Debian's package enables and starts its own system service, which would talk to peers off the
# machine; the benchmark starts a daemon of its own on loopback.
if [[ " ${missing[*]} " == *" transmission-daemon "* ]] && [ -d /run/systemd/system ]; then
  "${sudo[@]}" systemctl disable --now transmission-daemon.service || true
fi
