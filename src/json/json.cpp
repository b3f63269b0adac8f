#include "json/json.h"

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace json {

namespace {

const std::string& too_deep() {
    static const std::string text = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
    return text;
}

// nlohmann's exception text without its "[json.exception.kind.N] " prefix and without its echo
// of the input: `marker` followed by `token` (the input's bytes, of any length) and a closing
// quote. The marker's first occurrence is in nlohmann's own text, ahead of any input, and the
// echo is cut by the length of the token nlohmann reported, so nothing in the input can move the
// cut. What is left is nlohmann's own ASCII text; anything else is masked so the error can
// always be sent on as a JSON string and logged as one line.
std::string clean_message(const nlohmann::json::exception& e, std::string_view marker = {},
                          std::string_view token = {}) {
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    if (auto echo = marker.empty() ? std::string::npos : text.find(marker);
        echo != std::string::npos) {
        std::size_t token_at = echo + marker.size();
        if (text.compare(token_at, token.size(), token) == 0 &&
            text.compare(token_at + token.size(), 1, "'") == 0)
            text.erase(echo, marker.size() + token.size() + 1);
        else
            text.erase(echo);
    }
    for (char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) c = '?';
    }
    return text;
}

// 1-based line and column of byte `offset`, counted the way nlohmann counts them.
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Builds the value from nlohmann's parse events without recursion, refusing a key that its
// object already has and nesting deeper than MAX_DEPTH.
class Reader {
  public:
    Reader(std::string_view text, DuplicateKeys duplicates)
        : text_(text), duplicates_(duplicates) {}

    bool null() { return put(nullptr); }
    bool boolean(bool b) { return put(b); }
    bool number_integer(Value::number_integer_t n) { return put(n); }
    bool number_unsigned(Value::number_unsigned_t n) { return put(n); }
    bool number_float(Value::number_float_t n, const Value::string_t&) { return put(n); }
    bool string(Value::string_t& s) { return put(std::move(s)); }
    bool binary(Value::binary_t& b) { return put(Value::binary(std::move(b))); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Value::string_t& key) {
        if (duplicates_ == DuplicateKeys::Refuse && !keys_.back().insert(key).second) {
            error_ = "duplicate field `" + base::escaped(key) + "`";
            return false;
        }
        // Known to be new, or kept beside its twin: appended without the ordered map's linear
        // search for it.
        auto& members = open_.back()->get_ref<Value::object_t&>();
        members.Container::emplace_back(std::move(key), nullptr);
        member_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t offset, const std::string& token,
                     const nlohmann::json::exception& e) {
        if (e.id == 406)  // "number overflow parsing '<token>'"
            error_ = "parse error at " + position(text_, offset) + ": " +
                     clean_message(e, " parsing '", token);
        else
            error_ = clean_message(e, "; last read: '", token);
        return false;
    }

    std::optional<std::string>& error() { return error_; }
    Value& root() { return root_; }

  private:
    // The slot of the next value: the root, the end of the innermost array, or the member that
    // the last key named.
    Value* put(Value value) {
        Value* slot = &root_;
        if (!open_.empty()) {
            if (auto* array = open_.back()->get_ptr<Value::array_t*>()) {
                array->push_back(std::move(value));
                return &array->back();
            }
            slot = member_;
        }
        *slot = std::move(value);
        return slot;
    }

    bool open(Value container) {
        if (open_.size() >= MAX_DEPTH) {
            error_ = too_deep();
            return false;
        }
        bool object = container.is_object();
        open_.push_back(put(std::move(container)));
        if (object) keys_.emplace_back();
        return true;
    }

    bool close() {
        if (open_.back()->is_object()) keys_.pop_back();
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    DuplicateKeys duplicates_;
    Value root_;
    // Containers still open, innermost last; each lives in its parent, which grows only once
    // the child is closed.
    std::vector<Value*> open_;
    std::vector<std::unordered_set<std::string>> keys_;  // of each open object
    Value* member_ = nullptr;
    std::optional<std::string> error_;
};

// Deeper than MAX_DEPTH, found without recursion.
bool too_deep_to_write(const Value& value) {
    std::vector<std::pair<const Value*, std::size_t>> todo{{&value, 1}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (!node->is_structured()) continue;
        if (depth > MAX_DEPTH) return true;
        for (const auto& child : *node) {
            if (child.is_structured()) todo.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

base::Result<std::string> dump(const Value& value, int indent) {
    // nlohmann writes recursively.
    if (too_deep_to_write(value)) return base::err(too_deep());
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
            return "string " + base::quoted(value.get_ref<const std::string&>());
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

}  // namespace

base::Result<std::string> to_compact(const Value& value) {
    return dump(value, -1);
}

base::Result<std::string> to_pretty(const Value& value) {
    return dump(value, 2);
}

base::Result<Value> parse_strict(std::string_view text, DuplicateKeys duplicates) {
    Reader reader(text, duplicates);
    Value::sax_parse(text.begin(), text.end(), &reader, Value::input_format_t::json, true, false);
    if (auto& error = reader.error()) return base::err(std::move(*error));
    // nlohmann takes a NUL byte as the end of the input; anywhere but after the value it fails
    // the parse above, so one found here is trailing text.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return base::err("parse error at " + position(text, nul) +
                         ": syntax error while parsing value - unexpected NUL byte; expected end "
                         "of input");
    return std::move(reader.root());
}

base::Result<Value> parse_object(std::string_view text, DuplicateKeys duplicates) {
    auto value = parse_strict(text, duplicates);
    if (value && !value->is_object()) return invalid_type(*value, "a map");
    return value;
}

std::size_t count_members(const Value& object, std::string_view key) {
    auto* members = object.get_ptr<const Value::object_t*>();
    if (!members) return 0;
    std::size_t count = 0;
    for (const auto& member : *members) count += member.first == key ? 1 : 0;
    return count;
}

base::Error invalid_type(const Value& value, std::string_view expected) {
    return base::err("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

base::Error invalid_length(const Value& array, std::string_view expected) {
    return base::err("invalid length " + std::to_string(array.size()) + ", expected " +
                     std::string(expected));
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
    if (found == object.end()) return base::err("missing field `" + base::escaped(key) + "`");
    return &*found;
}

}  // namespace json
