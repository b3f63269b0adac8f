// What the page names for libmpv. Its loadfile options as libmpv reads them: whatever the text,
// what the filter passes on reads back as exactly the pairs it checked, and a pair the filter
// refuses never gets through. Its media sources: what passes for a web page is an http or https
// URL that reads back as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mpv/filter/filter.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mpv::filter::Context context;
    context.audio_devices = [] { return std::vector<std::string>{"auto"}; };

    if (auto source = mpv::filter::source(text, mpv::filter::Sources::Web)) {
        auto again = url::parse(*source);
        if (!again || (again->scheme != "http" && again->scheme != "https") ||
            again->href() != *source) {
            fuzz::fail("a web source is no http URL that reads back as itself", base::quoted(text));
        }
    } else if (source.error() != mpv::filter::NOT_ALLOWED) {
        fuzz::fail("a web source refused with another text", base::quoted(text));
    }

    auto pairs = mpv::filter::read_key_values(text);
    auto checked = mpv::filter::command_allowed(
        {"loadfile", "https://media.example/v.mp4", "replace", text}, context);
    if (!pairs) {
        if (checked) fuzz::fail("unreadable options passed", base::quoted(text));
        return 0;
    }
    const std::string written = mpv::filter::write_key_values(*pairs);
    if (mpv::filter::read_key_values(written) != pairs) {
        fuzz::fail("written options read back differently", base::quoted(text));
    }
    if (!checked) {
        if (checked.error() != mpv::filter::NOT_ALLOWED) fuzz::check_error(checked.error());
        return 0;
    }
    if ((*checked)[3] != written) fuzz::fail("passed options differ from the checked ones");
    for (const auto& [key, value] : *pairs) {
        if (!mpv::filter::value_allowed(key, value, context)) {
            fuzz::fail("a refused option passed", base::quoted(text));
        }
    }
    return 0;
}
