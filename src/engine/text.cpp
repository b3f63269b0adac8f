/*
 * Converts between UTF-8 and UTF-16 and implements the ABI's string functions on top of that.
 * Converted text is first built in a standard string, then own_utf16 or own_utf8 copies it into
 * malloc'd memory and sets the matching dtor, which the clear functions later call. Because each
 * string carries its own dtor, the code that releases it need not know who allocated it. String
 * lists hold UTF-16, so their items go in and out without conversion.
 */
#include "engine/text.h"

#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/object.h"

// The string and string-list functions of the ABI. Strings own malloc'd text freed by their dtor;
// conversions go through ICU, which replaces invalid sequences.

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

void free_utf16(cef_char16_t* str) {
    std::free(str);
}
void free_utf8(char* str) {
    std::free(str);
}

// An owned, NUL-terminated copy of `count` elements.
template <class C>
C* copy_of(const C* src, std::size_t count) {
    // The extra element holds the terminator, so even an empty string gets a non-null pointer.
    auto* out = static_cast<C*>(std::malloc((count + 1) * sizeof(C)));
    if (!out) throw std::bad_alloc();
    // With a count of 0 `src` may be null, which memcpy must not be given.
    if (count) std::memcpy(out, src, count * sizeof(C));
    out[count] = C{};
    return out;
}

// `out` must be zeroed or hold a valid string, as its old text is released first. For the same
// reason `src` must not point into that text. If the copy throws, `out` is left empty.
void own_utf16(cef_string_utf16_t* out, const cef_char16_t* src, std::size_t count) {
    cef_string_utf16_clear(out);
    out->str = copy_of(src, count);
    out->length = count;
    out->dtor = &free_utf16;
}

void own_utf8(cef_string_utf8_t* out, const char* src, std::size_t count) {
    cef_string_utf8_clear(out);
    out->str = copy_of(src, count);
    out->length = count;
    out->dtor = &free_utf8;
}

// UTF-8 to UTF-16 with replacement; `valid` tells whether nothing was replaced.
std::u16string utf8_to_16(const char* src, std::size_t len, bool& valid) {
    valid = true;
    if (len == 0) return {};
    // ICU takes lengths as int32_t and reads -1 as "up to the NUL", so a longer input must not
    // reach the casts below.
    if (!src || len > INT32_MAX) {
        valid = false;
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    int32_t subs = 0;
    // The first call has no buffer and only measures: the two bytes of "é" need one UTF-16 unit.
    // The overflow status it reports is therefore expected.
    u_strFromUTF8WithSub(nullptr, 0, &needed, src, static_cast<int32_t>(len), kReplacement, &subs,
                         &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        valid = false;
        return {};
    }
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    // ICU does nothing when it is passed a failed status, so the overflow from measuring has to be
    // reset before the real conversion.
    status = U_ZERO_ERROR;
    // The buffer has no room for ICU's terminator, which gives a warning and not a failure; the
    // string keeps its own NUL.
    u_strFromUTF8WithSub(out.data(), needed, &needed, src, static_cast<int32_t>(len), kReplacement,
                         &subs, &status);
    if (U_FAILURE(status)) {
        valid = false;
        return {};
    }
    valid = subs == 0;
    return out;
}

// Measures and then converts, as utf8_to_16 does. An unpaired surrogate becomes the three UTF-8
// bytes of U+FFFD and makes `valid` false.
std::string utf16_to_8(const cef_char16_t* src, std::size_t len, bool& valid) {
    valid = true;
    if (len == 0) return {};
    if (!src || len > INT32_MAX) {
        valid = false;
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    int32_t subs = 0;
    u_strToUTF8WithSub(nullptr, 0, &needed, src, static_cast<int32_t>(len), kReplacement, &subs,
                       &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        valid = false;
        return {};
    }
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), needed, &needed, src, static_cast<int32_t>(len), kReplacement,
                       &subs, &status);
    if (U_FAILURE(status)) {
        valid = false;
        return {};
    }
    valid = subs == 0;
    return out;
}

}  // namespace

struct _cef_string_list_t {
    std::vector<std::u16string> items;
};

namespace engine {

std::string to_utf8(const cef_string_t* text) {
    // The length decides where the text ends, so embedded NULs are kept.
    if (!text || !text->str) return {};
    bool valid = true;
    return utf16_to_8(text->str, text->length, valid);
}

std::u16string to_utf16(std::string_view utf8) {
    bool valid = true;
    return utf8_to_16(utf8.data(), utf8.size(), valid);
}

cef_string_t make_string(std::string_view utf8) {
    // Zeroed because own_utf16 clears its target first and would otherwise call a garbage dtor.
    cef_string_t out{};
    std::u16string text = to_utf16(utf8);
    own_utf16(&out, text.data(), text.size());
    return out;
}

cef_string_userfree_t make_userfree(std::string_view utf8) {
    // The struct and its text are separate allocations; cef_string_userfree_utf16_free releases
    // both.
    auto* out = static_cast<cef_string_t*>(std::calloc(1, sizeof(cef_string_t)));
    if (!out) throw std::bad_alloc();
    *out = make_string(utf8);
    return out;
}

}  // namespace engine

extern "C" {

CEF_EXPORT int cef_string_utf8_to_utf16(const char* src, size_t src_len,
                                        cef_string_utf16_t* output) {
    if (!output) return 0;
    return engine::nothrow([&] {
        bool valid = true;
        std::u16string text = utf8_to_16(src, src_len, valid);
        own_utf16(output, text.data(), text.size());
        // A result of 0 does not mean no output: text with replaced sequences is still stored. A
        // null `src` with a nonzero length stores an empty string and also gives 0.
        return valid ? 1 : 0;
    });
}

CEF_EXPORT int cef_string_utf16_to_utf8(const cef_char16_t* src, size_t src_len,
                                        cef_string_utf8_t* output) {
    if (!output) return 0;
    return engine::nothrow([&] {
        bool valid = true;
        std::string text = utf16_to_8(src, src_len, valid);
        own_utf8(output, text.data(), text.size());
        return valid ? 1 : 0;
    });
}

CEF_EXPORT int cef_string_utf16_set(const cef_char16_t* src, size_t src_len,
                                    cef_string_utf16_t* output) {
    if (!output) return 0;
    // A null source sets an empty string, whatever length came with it.
    if (!src) src_len = 0;
    // `src` may be the output's own text: copy before clearing.
    cef_char16_t* copy = engine::nothrow([&] { return copy_of(src, src_len); });
    cef_string_utf16_clear(output);
    output->str = copy;
    output->length = src_len;
    output->dtor = &free_utf16;
    return 1;
}

CEF_EXPORT void cef_string_utf16_clear(cef_string_utf16_t* str) {
    if (!str) return;
    // Text without a dtor is not owned by the string and is only forgotten. Resetting all three
    // fields makes a second clear harmless.
    if (str->dtor && str->str) str->dtor(str->str);
    str->str = nullptr;
    str->length = 0;
    str->dtor = nullptr;
}

CEF_EXPORT void cef_string_utf8_clear(cef_string_utf8_t* str) {
    if (!str) return;
    if (str->dtor && str->str) str->dtor(str->str);
    str->str = nullptr;
    str->length = 0;
    str->dtor = nullptr;
}

CEF_EXPORT void cef_string_userfree_utf16_free(cef_string_userfree_utf16_t str) {
    if (!str) return;
    // The text goes first, while the struct that points to it still exists.
    cef_string_utf16_clear(str);
    std::free(str);
}

CEF_EXPORT cef_string_list_t cef_string_list_alloc(void) {
    return engine::nothrow([] { return new _cef_string_list_t; });
}

CEF_EXPORT size_t cef_string_list_size(cef_string_list_t list) {
    return list ? list->items.size() : 0;
}

CEF_EXPORT int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t* value) {
    // A refused call leaves `value` as it was.
    if (!list || !value || index >= list->items.size()) return 0;
    const std::u16string& item = list->items[index];
    // The caller gets a copy, which stays valid after the list changes or is freed.
    engine::nothrow([&] { own_utf16(value, item.data(), item.size()); });
    return 1;
}

CEF_EXPORT void cef_string_list_append(cef_string_list_t list, const cef_string_t* value) {
    if (!list) return;
    engine::nothrow([&] {
        if (value && value->str)
            list->items.emplace_back(value->str, value->length);
        else
            list->items.emplace_back();
    });
}

CEF_EXPORT void cef_string_list_free(cef_string_list_t list) {
    delete list;
}

}  // extern "C"
