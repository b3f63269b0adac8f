#pragma once

// Reading one object of a crash file. The files outlive the program version that wrote them, so
// the rules are lenient where versions differ and strict where a value would be misread:
//
// - keys come in any order; a key the reader does not list is skipped with its value, however
//   often it occurs (the text is parsed with json::DuplicateKeys::Keep);
// - a listed key given twice, a missing required key, a null for a required or defaulted key, or
//   a value of another type makes the object unreadable;
// - an optional key that is missing or null is absent;
// - integers are JSON integers (no fraction, no exponent), not negative, within their width.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

// Reads `expression` (a base::Result) into `target`, or returns its error from the enclosing
// reader.
#define CRASH_READ_INTO(target, expression)                                     \
    do {                                                                        \
        auto crash_read_value = (expression);                                   \
        if (!crash_read_value) return std::move(crash_read_value).take_error(); \
        (target) = std::move(*crash_read_value);                                \
    } while (0)

namespace crash::record {

// The whole text of a file as the one top-level object these readers start from.
base::Result<json::Value> parse_file(std::string_view bytes);

class Fields {
  public:
    // `value` must be an object in which none of `listed` occurs twice.
    static base::Result<Fields> of(const json::Value& value,
                                   std::initializer_list<std::string_view> listed);

    // The member `key`, or null when it is missing.
    const json::Value* find(std::string_view key) const;

    template <class T>
    base::Result<T> required(std::string_view key) const {
        const json::Value* value = find(key);
        if (!value) return base::err("missing field `" + std::string(key) + "`");
        return read<T>(*value, key);
    }
    template <class T>
    base::Result<T> defaulted(std::string_view key, T fallback) const {
        const json::Value* value = find(key);
        if (!value) return fallback;
        return read<T>(*value, key);
    }
    template <class T>
    base::Result<std::optional<T>> optional(std::string_view key) const {
        const json::Value* value = find(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto read_value = read<T>(*value, key);
        if (!read_value) return std::move(read_value).take_error();
        return std::optional<T>(std::move(*read_value));
    }

  private:
    explicit Fields(const json::Value& object) : object_(&object) {}
    template <class T>
    static base::Result<T> read(const json::Value& value, std::string_view key);
    const json::Value* object_;
};

// Instantiated for bool, std::uint32_t, std::uint64_t, std::string and std::vector<std::string>.
extern template base::Result<bool> Fields::read<bool>(const json::Value&, std::string_view);
extern template base::Result<std::uint32_t> Fields::read<std::uint32_t>(const json::Value&,
                                                                        std::string_view);
extern template base::Result<std::uint64_t> Fields::read<std::uint64_t>(const json::Value&,
                                                                        std::string_view);
extern template base::Result<std::string> Fields::read<std::string>(const json::Value&,
                                                                    std::string_view);
extern template base::Result<std::vector<std::string>> Fields::read<std::vector<std::string>>(
    const json::Value&, std::string_view);

// A JSON string of `text`, made valid UTF-8 first (captured texts may not be, and the writers
// refuse what is not).
json::Value text_value(std::string_view text);
// Null for none.
json::Value optional_text(const std::optional<std::string>& text);
// An array of `text_value`s.
json::Value text_list(const std::vector<std::string>& items);
template <class T>
json::Value optional_value(const std::optional<T>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace crash::record
