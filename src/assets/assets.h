#pragma once

// The program's resource bundle: the embedded page bundle under PAGE_PREFIX, the shell's own
// scripts under SHELL_PREFIX and the window icons.

#include <array>
#include <string>
#include <string_view>

struct _GResource;  // GLib's GResource, kept out of this header

namespace assets {

inline constexpr char PAGE_PREFIX[] = "/app/page";
inline constexpr char SHELL_PREFIX[] = "/app/shell";
// The bundle's PNG icons (32, 128 and 256 pixels square), by resource path.
inline constexpr std::array<const char*, 3> WINDOW_ICONS = {
    "/app/icons/32x32.png", "/app/icons/128x128.png", "/app/icons/128x128@2x.png"};

// The bundle (static, owned by the generated resource code).
_GResource* bundle();

// A text of the bundle, by resource path ("/app/shell/layout_probe.js"). The bundle is compiled
// in, so a missing path is a programming error (panic).
std::string text(std::string_view path);

}  // namespace assets
