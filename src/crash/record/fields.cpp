/*
 * Gives checked access to the members of one parsed JSON object and turns captured text into JSON
 * values. Readers parse bytes with parse_file and hand the object to Fields::of, which refuses
 * repeated listed keys; required, defaulted and optional then look a member up with find and
 * convert it with read. A Fields holds only a pointer to the object, so the json::Value must
 * outlive it.
 */
#include "crash/record/fields.h"

#include "base/text.h"

namespace crash::record {

base::Result<json::Value> parse_file(std::string_view bytes) {
    return json::parse_object(bytes, json::DuplicateKeys::Keep);
}

base::Result<Fields> Fields::of(const json::Value& value,
                                std::initializer_list<std::string_view> listed) {
    if (!value.is_object()) return json::invalid_type(value, "a map");
    for (auto key : listed) {
        // The parser keeps repeated members, so they can still be counted here; afterwards a
        // listed key names at most one member, which find relies on.
        if (json::count_members(value, key) > 1)
            return base::err("duplicate field `" + std::string(key) + "`");
    }
    return Fields(value);
}

// A member that is present but null still gives a non-null pointer: optional turns it into
// absence, while defaulted passes it on to read.
const json::Value* Fields::find(std::string_view key) const {
    auto found = object_->find(key);
    return found == object_->end() ? nullptr : &*found;
}

template <class T>
base::Result<T> Fields::read(const json::Value& value, std::string_view key) {
    auto read_value = [&]() -> base::Result<T> {
        if constexpr (std::is_same_v<T, bool>)
            return json::as_bool(value);
        else if constexpr (std::is_same_v<T, std::uint32_t>)
            return json::as_u32(value);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
            return json::as_u64(value);
        else if constexpr (std::is_same_v<T, std::string>)
            return json::as_string(value);
        else
            return json::as_string_list(value);
    }();
    // The key goes in front so that the error tells which member failed, as in "pid: " followed by
    // the converter's text.
    if (!read_value) return base::err(std::string(key) + ": " + read_value.error());
    return read_value;
}

// The body of read is visible only here, so another T needs a line here and an extern declaration
// in the header. It also needs its own branch above, since the last one treats what remains as a
// string list.
template base::Result<bool> Fields::read<bool>(const json::Value&, std::string_view);
template base::Result<std::uint32_t> Fields::read<std::uint32_t>(const json::Value&,
                                                                 std::string_view);
template base::Result<std::uint64_t> Fields::read<std::uint64_t>(const json::Value&,
                                                                 std::string_view);
template base::Result<std::string> Fields::read<std::string>(const json::Value&, std::string_view);
template base::Result<std::vector<std::string>> Fields::read<std::vector<std::string>>(
    const json::Value&, std::string_view);

json::Value text_value(std::string_view text) {
    return base::is_valid_utf8(text) ? json::Value(std::string(text))
                                     : json::Value(base::to_utf8_lossy(text));
}

json::Value text_list(const std::vector<std::string>& items) {
    json::Value list = json::Value::array();
    for (const auto& item : items) list.push_back(text_value(item));
    return list;
}

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? text_value(*text) : json::Value(nullptr);
}

}  // namespace crash::record
