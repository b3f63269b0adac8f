// A dead run's raw record as it may lie on disk (cut short, spliced, rewritten by anyone who can
// write the user's files): its sections read back consistently, and the record built from it
// (or its note) is well formed: a size-capped compact form that reads back as the same record.
//
// Input: the raw record, optionally followed by a NUL byte and the run's image list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.h"
#include "check.h"
#include "crash/record/raw.h"
#include "crash/records/build.h"

namespace {

crash::record::RunMarker fuzz_marker() {
    crash::record::RunMarker marker;
    marker.pid = 4242;
    marker.started_at = "2026-03-05T07:00:00Z";
    marker.started_unix = 1772694000;
    marker.app_version = "0.1.19";
    marker.build_revision = "8bbd9082a75b";
    marker.backend = "cef";
    marker.os = "linux";
    marker.os_version = "Linux; kernel 6.1";
    marker.log_captured = true;
    return marker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nul = input.find('\0');
    // What the collection hands over: both texts made valid UTF-8.
    std::string raw = base::to_utf8_lossy(input.substr(0, nul));
    std::string images =
        nul == std::string_view::npos ? std::string() : base::to_utf8_lossy(input.substr(nul + 1));

    auto sections = crash::record::parse_raw(raw);
    for (const auto& section : sections) {
        if (base::trim_unicode(section.kind) != section.kind) fuzz::fail("an untrimmed kind");
        for (const auto& [key, value] : section.fields) {
            if (key.find('=') != std::string::npos) fuzz::fail("a key holding \"=\"");
            if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
                fuzz::fail("a field across lines");
        }
        if (!section.maps.empty() && section.maps.back() != '\n') fuzz::fail("a map line unended");
    }
    const auto* deciding = crash::record::worst(sections);
    if (deciding && deciding->kind != "signal" && deciding->kind != "exit" &&
        deciding->kind != "terminated" && deciding->kind != "clean_exit") {
        fuzz::fail("an unranked section decides", base::quoted(deciding->kind));
    }

    static const auto marker = fuzz_marker();
    static const crash::record::Scrubber scrubber({"/home/fuzz"});
    crash::record::RunTraces traces;
    traces.occurred_unix = 1772694489;
    traces.log.lines = {"mirn: desktop run started pid=4242 version=0.1.19"};
    traces.marker = &marker;
    traces.raw = raw;
    traces.images = images;
    traces.now_unix = 1772697600;
    auto built = crash::record::build_record(traces, scrubber);
    if (auto* note = std::get_if<std::string>(&built)) {
        if (note->find('\n') != std::string::npos) fuzz::fail("a note across lines", *note);
        return 0;
    }
    const auto& record = std::get<crash::record::CrashRecord>(built);
    if (record.backtrace.size() > crash::record::RESOLVED_FRAMES) fuzz::fail("too many frames");
    auto compact = crash::record::write_record_compact(record);
    if (!compact) fuzz::fail("a record that is not written", compact.error());
    if (compact->size() > crash::record::RECORD_CAP && !record.log_tail.empty())
        fuzz::fail("over the cap with log lines left");
    auto again = crash::record::read_record_file(*compact);
    if (!again) fuzz::fail("a record that does not read back", again.error());
    if (*again != record) fuzz::fail("a record read back differs", base::quoted(*compact, 2000));
    return 0;
}
