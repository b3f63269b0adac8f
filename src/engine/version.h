#pragma once

namespace engine {

// "<CEF_VERSION>+webkitgtk-<major>.<minor>.<micro>", with the version of the WebKitGTK library
// this process runs; made once, valid for the process's life. Any thread.
const char* version_text();

}  // namespace engine
