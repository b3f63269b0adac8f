#pragma once

// GLib's messages straight into "desktop.log": one line each, "{domain}-{LEVEL}: {message}",
// written past the pipe so that a message logged just before a crash is not left in it.

#include <glib.h>

#include <atomic>

namespace crash::glib_log {

inline constexpr std::size_t LINE_LIMIT = 1024;  // bytes, the final line feed included

extern std::atomic<bool> INSTALLED;

// GLib's structured-log writer. INFO and DEBUG alone, and anything without a message, go to
// GLib's default writer; so does a line that finds no log file to write to.
GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                        gpointer user_data) noexcept;

// The line `writer` writes for a message (without the writing); `out` has LINE_LIMIT bytes.
std::size_t format_line(GLogLevelFlags level, const char* domain, gssize domain_length,
                        const char* message, gssize message_length, char* out) noexcept;

// Installs `writer` once per process.
void install();

}  // namespace crash::glib_log
