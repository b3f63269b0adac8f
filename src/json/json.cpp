#include "json/json.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

namespace json {

namespace {

// Thrown by the parser callback to stop at the second occurrence of a key.
struct DuplicateKey {
    std::string key;
};

// nlohmann's exception text without its "[json.exception.kind.N] " prefix and without the
// "; last read: '...'" echo of the input, which can be long and can hold the very bytes that
// are not valid UTF-8. What is left is nlohmann's own ASCII text; anything else is masked so the
// error can always be sent on as a JSON string.
std::string clean_message(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    if (auto echo = text.find("; last read: '"); echo != std::string::npos) {
        auto expected = text.rfind("'; expected ");
        if (expected != std::string::npos && expected >= echo)
            text.erase(echo, expected + 1 - echo);
        else
            text.erase(echo);
    }
    for (char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80) c = '?';
    }
    return text;
}

base::Result<std::string> dump(const Value& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const nlohmann::json::exception& e) {
        return base::err(clean_message(e));
    }
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Value::value_t::number_float: {
            // dump() writes non-finite numbers as null.
            double number = value.get<double>();
            std::string text = std::isnan(number)   ? "NaN"
                               : std::isinf(number) ? (number < 0 ? "-inf" : "inf")
                                                    : value.dump();
            return "floating point `" + text + "`";
        }
        case Value::value_t::string:
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "byte array";
        case Value::value_t::discarded:
            break;
    }
    return "discarded value";
}

template <class T>
base::Result<T> as_integer(const Value& value, std::string_view name) {
    if (auto* n = value.get_ptr<const Value::number_unsigned_t*>()) {
        if (std::in_range<T>(*n)) return static_cast<T>(*n);
    } else if (auto* n = value.get_ptr<const Value::number_integer_t*>()) {
        if (std::in_range<T>(*n)) return static_cast<T>(*n);
    } else {
        return invalid_type(value, name);
    }
    return base::err("invalid value: " + describe(value) + ", expected " + std::string(name));
}

// 1-based line and column of byte `offset`, counted the way nlohmann counts them.
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

}  // namespace

base::Result<std::string> to_compact(const Value& value) {
    return dump(value, -1);
}

base::Result<std::string> to_pretty(const Value& value) {
    return dump(value, 2);
}

base::Result<Value> parse_strict(std::string_view text) {
    // nlohmann keeps the last of two equal keys, so the callback tracks the keys of each object
    // that is still open.
    std::vector<std::unordered_set<std::string>> open;
    auto check = [&open](int, Value::parse_event_t event, Value& parsed) {
        switch (event) {
            case Value::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Value::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            case Value::parse_event_t::object_end:
                open.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    Value value;
    try {
        value = Value::parse(text.begin(), text.end(), check, true, false);
    } catch (const DuplicateKey& duplicate) {
        return base::err("duplicate field `" + duplicate.key + "`");
    } catch (const nlohmann::json::exception& e) {
        return base::err(clean_message(e));
    }
    // nlohmann takes a NUL byte as the end of the input; anywhere but after the value it fails
    // the parse above, so one found here is trailing text.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return base::err("parse error at " + position(text, nul) +
                         ": syntax error while parsing value - unexpected NUL byte; expected end "
                         "of input");
    return value;
}

base::Result<Value> parse_object(std::string_view text) {
    auto value = parse_strict(text);
    if (value && !value->is_object()) return invalid_type(*value, "a map");
    return value;
}

base::Error invalid_type(const Value& value, std::string_view expected) {
    return base::err("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

base::Result<bool> as_bool(const Value& value) {
    if (auto* b = value.get_ptr<const Value::boolean_t*>()) return *b;
    return invalid_type(value, "a boolean");
}

base::Result<std::int32_t> as_i32(const Value& value) {
    return as_integer<std::int32_t>(value, "i32");
}

base::Result<std::uint32_t> as_u32(const Value& value) {
    return as_integer<std::uint32_t>(value, "u32");
}

base::Result<std::int64_t> as_i64(const Value& value) {
    return as_integer<std::int64_t>(value, "i64");
}

base::Result<std::uint64_t> as_u64(const Value& value) {
    return as_integer<std::uint64_t>(value, "u64");
}

base::Result<double> as_f64(const Value& value) {
    if (!value.is_number()) return invalid_type(value, "f64");
    return value.get<double>();
}

base::Result<std::string> as_string(const Value& value) {
    if (auto* s = value.get_ptr<const Value::string_t*>()) return *s;
    return invalid_type(value, "a string");
}

base::Result<std::vector<std::string>> as_string_list(const Value& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence of strings");
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        auto text = as_string(element);
        if (!text) return std::move(text).take_error();
        list.push_back(std::move(*text));
    }
    return list;
}

base::Result<std::map<std::string, std::string>> as_string_map(const Value& value) {
    if (!value.is_object()) return invalid_type(value, "a map of strings");
    std::map<std::string, std::string> map;
    for (const auto& [key, element] : value.items()) {
        auto text = as_string(element);
        if (!text) return std::move(text).take_error();
        map.emplace(key, std::move(*text));
    }
    return map;
}

base::Result<const Value*> member(const Value& object, std::string_view key) {
    if (!object.is_object()) return invalid_type(object, "a map");
    auto found = object.find(key);
    if (found == object.end()) return base::err("missing field `" + std::string(key) + "`");
    return &*found;
}

}  // namespace json
