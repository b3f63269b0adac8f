#pragma once

// JSON values and their strict reading.
//
// Everything the program writes is an `ordered_json`: key order is part of several file and wire
// formats. Records read from files and from the page go through `parse_strict` (no duplicate keys,
// no trailing text) and the typed readers below, which accept a value only when it fits the target
// type exactly. Nothing here throws; every failure is one plain, single-line, valid UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace json {

using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects read or written ("[[]]" is two levels). Walks of a
// value (the writers here, comparisons, conversions to other representations) recurse once per
// level, so a limit keeps them far from the end of any thread's stack, sanitizer builds
// included; no record or page message comes near it.
inline constexpr std::size_t MAX_DEPTH = 256;

// No whitespace at all. Both writers refuse strings that are not UTF-8 and nesting deeper than
// MAX_DEPTH ("nesting deeper than 256 levels").
base::Result<std::string> to_compact(const Value& value);
// Two-space indentation, one key or element per line, no line feed at the end.
base::Result<std::string> to_pretty(const Value& value);

// What a key given twice in one object does to a parse.
enum class DuplicateKeys {
    // The parse fails ("duplicate field `key`").
    Refuse,
    // Every member is kept, in order; `find` and `member` see the first. For formats whose
    // readers decide per key (a record skips keys it does not know, however often they come, and
    // refuses a key it knows given twice): `count_members` tells them.
    Keep,
};

// One JSON text, whitespace around it allowed, nothing else after it; no key twice in any object
// (unless `duplicates` keeps them); no nesting deeper than MAX_DEPTH ("nesting deeper than 256
// levels"). An error quotes no more than a short, escaped part of the input.
base::Result<Value> parse_strict(std::string_view text,
                                 DuplicateKeys duplicates = DuplicateKeys::Refuse);
// The same, and the text must be an object.
base::Result<Value> parse_object(std::string_view text,
                                 DuplicateKeys duplicates = DuplicateKeys::Refuse);

// How many members of `object` are named `key` (more than one only in a value parsed with
// DuplicateKeys::Keep); 0 for anything but an object.
std::size_t count_members(const Value& object, std::string_view key);

// Readers of one value. Integers must be written as JSON integers (no fraction, no exponent) and
// fit the type; `as_f64` also takes integers.
base::Result<bool> as_bool(const Value& value);
base::Result<std::int32_t> as_i32(const Value& value);
base::Result<std::uint32_t> as_u32(const Value& value);
base::Result<std::int64_t> as_i64(const Value& value);
base::Result<std::uint64_t> as_u64(const Value& value);
base::Result<double> as_f64(const Value& value);
base::Result<std::string> as_string(const Value& value);
base::Result<std::vector<std::string>> as_string_list(const Value& value);
base::Result<std::map<std::string, std::string>> as_string_map(const Value& value);

// "invalid type: {what value is}, expected {expected}", for readers of other shapes built on these.
base::Error invalid_type(const Value& value, std::string_view expected);
// "invalid length {size}, expected {expected}", for an array of the wrong length.
base::Error invalid_length(const Value& array, std::string_view expected);

// The member `key` of `object`: "missing field `key`" when it has none.
base::Result<const Value*> member(const Value& object, std::string_view key);

// The member `key` of `object` read as T (one of the readers' types).
template <class T>
base::Result<T> field(const Value& object, std::string_view key) {
    auto found = member(object, key);
    if (!found) return std::move(found).take_error();
    const Value& value = **found;
    if constexpr (std::is_same_v<T, bool>)
        return as_bool(value);
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return as_i32(value);
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return as_u32(value);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return as_i64(value);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return as_u64(value);
    else if constexpr (std::is_same_v<T, double>)
        return as_f64(value);
    else if constexpr (std::is_same_v<T, std::string>)
        return as_string(value);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return as_string_list(value);
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>)
        return as_string_map(value);
    else
        static_assert(!sizeof(T), "json::field: no reader for this type");
}

}  // namespace json
