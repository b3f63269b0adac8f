/*
 * Turns GLib's structured log messages into single lines of the log file. GLib calls `writer`,
 * which picks the message and the domain out of the fields, has `format_line` build the line in a
 * stack buffer and passes it to `log::write_direct`. What can't be placed there goes to GLib's
 * default writer with the arguments unchanged. None of this takes effect before `install` has run.
 */
#include "crash/glib_log/glib_log.h"

#include <cstring>
#include <string_view>

#include "crash/log/log.h"

namespace crash::glib_log {

std::atomic<bool> INSTALLED{false};

namespace {

constexpr GLogLevelFlags kShown = static_cast<GLogLevelFlags>(
    G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE);

// GLib marks nul-terminated text with a negative length; otherwise `length` counts the bytes and
// no terminator is needed. A null value gives a view whose data pointer is null as well, which
// `format_line` treats as absent.
std::string_view field_text(const GLogField& field) {
    const char* value = static_cast<const char*>(field.value);
    if (!value) return {};
    return field.length < 0 ? std::string_view(value)
                            : std::string_view(value, static_cast<std::size_t>(field.length));
}

// `level` is a set of bits, so the gravest is tested first: WARNING and INFO together give
// "WARNING". A level with none of the named bits ends as "DEBUG".
const char* level_word(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR) return "ERROR";
    if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
    if (level & G_LOG_LEVEL_WARNING) return "WARNING";
    if (level & G_LOG_LEVEL_MESSAGE) return "Message";
    if (level & G_LOG_LEVEL_INFO) return "INFO";
    return "DEBUG";
}

// Appends what fits of `text` below the 1023-byte text limit.
struct Line {
    char* out;
    std::size_t length = 0;
    void add(std::string_view text) {
        // `length` stays at or below 1023, so the subtraction can't wrap. The byte held back is
        // for the line feed: at length 1020 there is room for 3 more.
        std::size_t room = LINE_LIMIT - 1 - length;
        std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(out + length, text.data(), n);
        length += n;
    }
};

std::string_view view(const char* text, gssize length) {
    if (!text) return {};
    return length < 0 ? std::string_view(text)
                      : std::string_view(text, static_cast<std::size_t>(length));
}

}  // namespace

std::size_t format_line(GLogLevelFlags level, const char* domain, gssize domain_length,
                        const char* message, gssize message_length, char* out) noexcept {
    Line line{out};
    std::string_view domain_text = view(domain, domain_length);
    // A null domain becomes "GLib"; an empty one stays empty, and the line then starts with "-".
    line.add(domain ? domain_text : std::string_view("GLib"));
    line.add("-");
    line.add(level_word(level));
    line.add(": ");
    std::string_view rest = view(message, message_length);
    while (!rest.empty()) {
        // A line break would split the entry, so each run of them becomes one space: "a\r\n\nb"
        // comes out as "a b".
        auto cut = rest.find_first_of("\r\n");
        std::string_view segment = rest.substr(0, cut);
        if (!segment.empty()) {
            line.add(segment);
            line.add(" ");
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    // Removes the space added after the last segment or, for an empty message, the one after the
    // colon.
    if (line.length > 0 && out[line.length - 1] == ' ') --line.length;
    out[line.length++] = '\n';
    return line.length;
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                        gpointer user_data) noexcept {
    if (!fields || (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG) && !(level & kShown)))
        return g_log_writer_default(level, fields, count, user_data);
    const GLogField* message = nullptr;
    const GLogField* domain = nullptr;
    // The loop runs to the end, so the last of several fields with the same key wins.
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = &fields[i];
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = &fields[i];
    }
    if (!message) return g_log_writer_default(level, fields, count, user_data);
    char out[LINE_LIMIT];
    std::string_view domain_text = domain ? field_text(*domain) : std::string_view();
    std::string_view message_text = field_text(*message);
    std::size_t length = format_line(level, domain ? domain_text.data() : nullptr,
                                     static_cast<gssize>(domain_text.size()), message_text.data(),
                                     static_cast<gssize>(message_text.size()), out);
    if (log::write_direct(std::string_view(out, length))) return G_LOG_WRITER_HANDLED;
    return g_log_writer_default(level, fields, count, user_data);
}

void install() {
    // The exchange lets one caller through even when several race; GLib takes a single writer
    // function per process.
    if (INSTALLED.exchange(true)) return;
    g_log_set_writer_func(writer, nullptr, nullptr);
}

}  // namespace crash::glib_log
