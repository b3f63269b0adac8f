/*
 * Reads the raw crash text into sections, picks the section that decides the outcome, and extracts
 * the end of one run's log. parse_raw and log_tail both cut their input with split_lines, whose
 * views point into the caller's text, so that text must live until the parts are copied. worst
 * returns a pointer into the vector it was given, valid only while that vector is unchanged.
 */
#include "crash/record/raw.h"

#include "base/text.h"
#include "crash/state/state.h"

namespace crash::record {
namespace {

// A higher rank wins in worst; 0 marks an unknown kind, which is never chosen, even when it stands
// alone.
int rank(std::string_view kind) {
    if (kind == "signal") return 4;
    if (kind == "exit") return 3;
    if (kind == "terminated") return 2;
    if (kind == "clean_exit") return 1;
    return 0;
}

// Where the last line that begins with `needle` begins in `text`; npos when none does.
std::size_t last_start(std::string_view text, std::string_view needle) {
    std::size_t last = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        // Compares only at line starts, so the needle inside a line does not count. Later matches
        // overwrite earlier ones, which selects the newest run when a pid was used again.
        if (text.substr(at, needle.size()) == needle) last = at;
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return last;
}

}  // namespace

// The first of several equal keys wins.
const std::string* RawSection::field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The carriage return goes only where a line feed ended the line; an unfinished last line
        // keeps its own. "a\r\nb\n" gives "a" and "b", with no empty line after the last feed.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::vector<RawSection> parse_raw(std::string_view text) {
    std::vector<RawSection> sections;
    bool in_map = false;
    for (auto line : split_lines(text)) {
        // Tested before in_map, because a maps block has no end mark of its own: the next section
        // or the end of the text closes it.
        if (line.starts_with("kind=")) {
            sections.push_back({std::string(base::trim_unicode(line.substr(5))), {}, {}, {}});
            in_map = false;
            continue;
        }
        if (sections.empty()) continue;
        RawSection& section = sections.back();
        // Inside the block lines are kept whole, even those that contain "=" or begin with
        // "frame=".
        if (in_map) {
            section.maps.append(line);
            section.maps += '\n';
        } else if (line == "maps") {
            in_map = true;
        } else if (line.size() >= 6 && line.starts_with("frame=")) {
            // An address that does not parse is dropped and does not become a field either.
            if (auto address = parse_hex(line.substr(6))) section.frames.push_back(*address);
        } else if (auto equals = line.find('='); equals != std::string_view::npos) {
            // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c".
            section.fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return sections;
}

const RawSection* worst(const std::vector<RawSection>& sections) {
    const RawSection* deciding = nullptr;
    for (const auto& section : sections) {
        int r = rank(section.kind);
        // With >= the later of two equally ranked sections wins: exit, signal, terminated gives
        // the signal, and two signals give the second.
        if (r > 0 && (!deciding || r >= rank(deciding->kind))) deciding = &section;
    }
    return deciding;
}

LogTail log_tail(const std::optional<std::string>& current,
                 const std::optional<std::string>& rotated, std::uint32_t pid,
                 const Scrubber& scrubber) {
    // The space keeps pid 12 from matching pid 123.
    std::string needle = std::string(START_LINE_PREFIX) + std::to_string(pid) + " ";
    // Declared out here because lines may hold views into it until the scrubber has run.
    std::string joined;
    std::vector<std::string_view> lines;
    if (std::size_t at; current && (at = last_start(*current, needle)) != std::string::npos) {
        lines = split_lines(std::string_view(*current).substr(at));
    } else if (rotated && (at = last_start(*rotated, needle)) != std::string::npos) {
        // Nothing between them, so that a line the rotation split is whole again; when the
        // current file alone holds more lines than are kept, that line is not among them.
        if (current) lines = split_lines(*current);
        if (lines.size() <= LOG_TAIL_LINES) {
            joined = rotated->substr(at) + current.value_or("");
            lines = split_lines(joined);
        }
    } else {
        bool none = !current && !rotated;
        return {{}, none ? "no log file" : "the run's start line is no longer in the log"};
    }
    // Keeps the last LOG_TAIL_LINES lines, so the start line itself drops out of a longer run.
    std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    LogTail tail;
    for (std::size_t i = first; i < lines.size(); ++i)
        tail.lines.push_back(scrubber.line(lines[i]));
    return tail;
}

}  // namespace crash::record
