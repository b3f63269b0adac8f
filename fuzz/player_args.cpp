// The player's argument records as the page sends them: any JSON value is read or refused with a
// one-line error, and what is read holds what the value held.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "json/json.h"
#include "mpv/types/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_strict(text);
    if (!value) return 0;
    auto rect = mpv::read_rect(*value);
    if (!rect) {
        fuzz::check_error(rect.error());
    } else if (value->is_object() && (*value)["x"].get<double>() != rect->x) {
        fuzz::fail("a rect read another x", base::quoted(text));
    }
    auto config = mpv::read_init_config(*value);
    if (!config) {
        fuzz::check_error(config.error());
    } else if (config->observe && value->is_object() &&
               config->observe->size() != (*value)["observe"].size()) {
        fuzz::fail("an observe list lost names", base::quoted(text));
    }
    return 0;
}
