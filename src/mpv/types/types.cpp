/*
 * Turns JSON values from the page into the player's argument records, or into an error naming what
 * did not fit. Each reader accepts two shapes, an object with named members or an array of four
 * positions. Both shapes of the config end in init_config_of, so they share the same member
 * checks, while the rectangle reads each shape on its own. The first member that fails ends the
 * read, and no partly filled record is returned.
 */
#include "mpv/types/types.h"

namespace mpv {
namespace {

template <class T>
using Reader = base::Result<T> (*)(const json::Value&);

// A member that may be absent or null.
template <class T>
base::Result<std::optional<T>> optional_field(const json::Value* value, Reader<T> read) {
    // Absent and null both succeed as an empty optional; a present value that `read` refuses is
    // still an error.
    if (!value || value->is_null()) return std::optional<T>();
    auto r = read(*value);
    if (!r) return std::move(r).take_error();
    return std::optional<T>(std::move(r).value());
}

const json::Value* find(const json::Value& object, const char* key) {
    auto it = object.find(key);
    // The pointer refers into `object`, so it must not outlive it.
    return it == object.end() ? nullptr : &*it;
}

base::Error invalid_length(const json::Value& array, const char* record) {
    return json::invalid_length(array, std::string("struct ") + record + " with 4 elements");
}

base::Result<MpvInitConfig> init_config_of(const json::Value* hwdec, const json::Value* volume,
                                           const json::Value* muted, const json::Value* observe) {
    MpvInitConfig config;
    auto h = optional_field<std::string>(hwdec, json::as_string);
    if (!h) return std::move(h).take_error();
    auto v = optional_field<double>(volume, json::as_f64);
    if (!v) return std::move(v).take_error();
    auto m = optional_field<bool>(muted, json::as_bool);
    if (!m) return std::move(m).take_error();
    auto o = optional_field<std::vector<std::string>>(observe, json::as_string_list);
    if (!o) return std::move(o).take_error();
    config.hwdec = std::move(*h);
    config.volume = *v;
    config.muted = *m;
    config.observe = std::move(*o);
    return config;
}

}  // namespace

base::Result<MpvInitConfig> read_init_config(const json::Value& value) {
    if (value.is_object()) {
        return init_config_of(find(value, "hwdec"), find(value, "volume"), find(value, "muted"),
                              find(value, "observe"));
    }
    if (value.is_array()) {
        // Checked before indexing. A member is left out by null, not by a shorter array: [null,
        // 50, null, null] sets only the volume.
        if (value.size() != 4) return invalid_length(value, "MpvInitConfig");
        return init_config_of(&value[0], &value[1], &value[2], &value[3]);
    }
    return json::invalid_type(value, "struct MpvInitConfig");
}

base::Result<MpvRect> read_rect(const json::Value& value) {
    if (value.is_array()) {
        if (value.size() != 4) return invalid_length(value, "MpvRect");
        MpvRect rect;
        // Array positions follow this order: [10, 20, 640, 360] gives x 10, y 20, width 640,
        // height 360.
        double* out[] = {&rect.x, &rect.y, &rect.width, &rect.height};
        for (std::size_t i = 0; i < 4; ++i) {
            auto n = json::as_f64(value[i]);
            if (!n) return std::move(n).take_error();
            *out[i] = *n;
        }
        return rect;
    }
    if (!value.is_object()) return json::invalid_type(value, "struct MpvRect");
    MpvRect rect;
    auto x = json::field<double>(value, "x");
    if (!x) return std::move(x).take_error();
    auto y = json::field<double>(value, "y");
    if (!y) return std::move(y).take_error();
    auto width = json::field<double>(value, "width");
    if (!width) return std::move(width).take_error();
    auto height = json::field<double>(value, "height");
    if (!height) return std::move(height).take_error();
    // Filled by position, so this relies on the declaration order in MpvRect.
    rect = {*x, *y, *width, *height};
    return rect;
}

}  // namespace mpv
