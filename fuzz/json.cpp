// The strict JSON reader: what it accepts is written and read back as the same value by both
// writers; what it refuses gets a one-line error.

#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_strict(text);
    if (!value) {
        fuzz::check_error(value.error());
        return 0;
    }
    for (auto write : {&json::to_compact, &json::to_pretty}) {
        auto written = write(*value);
        if (!written) fuzz::fail("an accepted value is not written", written.error());
        auto again = json::parse_strict(*written);
        if (!again) fuzz::fail("a written value is not read back", again.error());
        if (*again != *value) fuzz::fail("a value read back differs", base::quoted(*written));
    }
    // The typed readers refuse with one-line errors too.
    auto check = [](const auto& result) {
        if (!result) fuzz::check_error(result.error());
    };
    check(json::as_bool(*value));
    check(json::as_i32(*value));
    check(json::as_u64(*value));
    check(json::as_f64(*value));
    check(json::as_string(*value));
    check(json::as_string_list(*value));
    check(json::as_string_map(*value));
    check(json::field<std::string>(*value, "k"));
    return 0;
}
