// The page's loadfile options as libmpv reads them: whatever the text, what the filter passes on
// reads back as exactly the pairs it checked, and a pair the filter refuses never gets through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mpv/filter/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto pairs = mpv::filter::read_key_values(text);
    auto checked = mpv::filter::command_allowed({"loadfile", "media.mp4", "replace", text});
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
        if (!mpv::filter::property_allowed(key, value)) {
            fuzz::fail("a refused option passed", base::quoted(text));
        }
    }
    return 0;
}
