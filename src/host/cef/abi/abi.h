#pragma once

// The program's side of the engine layer's C ABI: counted tables of our own, owned engine
// references and engine strings. It includes the engine's header, so only .cpp files of host::cef
// include it; their own headers name the engine's tables by forward declaration.
//
// The reference rule is the one at the top of engine/engine.h: every object argument a callback
// receives is the callee's to release (wrap it with `Ref::adopt`), an object a callback returns
// hands one reference to the engine (`Ref::share`, `Counted::create`).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace host::cef::abi {

// A value of no data, for tables whose object carries none.
struct Empty {};

// One counted engine table of ours: the table first (the engine holds pointers to it), the
// object's value, then the count, which starts at 1. The value is destroyed with the last
// reference, on whichever thread drops it.
template <class Table, class Value = Empty>
struct Counted {
    Table table{};
    Value value;
    std::atomic<int> refs{1};

    explicit Counted(Value v) : value(std::move(v)) {}

    // A new object with one reference, the caller's; its slots are for the caller to fill.
    static Table* create(Value value = Value{}) {
        static_assert(std::is_standard_layout_v<Counted>, "the table must lie at the start");
        auto* self = new Counted(std::move(value));  // out of memory: the standard abort
        cef_base_ref_counted_t& base = self->table.base;
        base.size = sizeof(Table);
        base.add_ref = &add_ref;
        base.release = &release;
        base.has_one_ref = &has_one_ref;
        base.has_at_least_one_ref = &has_at_least_one_ref;
        return &self->table;
    }
    // The value of an object `create` made.
    static Value& value_of(Table* table) { return of(&table->base)->value; }

  private:
    static Counted* of(cef_base_ref_counted_t* base) { return reinterpret_cast<Counted*>(base); }
    static void add_ref(cef_base_ref_counted_t* base) noexcept {
        of(base)->refs.fetch_add(1, std::memory_order_relaxed);
    }
    static int release(cef_base_ref_counted_t* base) noexcept {
        Counted* self = of(base);
        if (self->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
        delete self;
        return 1;
    }
    static int has_one_ref(cef_base_ref_counted_t* base) noexcept {
        return of(base)->refs.load(std::memory_order_acquire) == 1;
    }
    static int has_at_least_one_ref(cef_base_ref_counted_t* base) noexcept {
        return of(base)->refs.load(std::memory_order_acquire) >= 1;
    }
};

// Drops one reference; null is ignored.
template <class T>
void release(T* object) noexcept {
    if (object) object->base.release(&object->base);
}

// One owned reference to a counted engine object (the engine's or ours), released when it goes.
// Usable from any thread, as the engine's objects are.
template <class T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller owns (a callback's argument, an engine method's result).
    static Ref adopt(T* object) { return Ref(object); }
    // Adds a reference of its own to `object`.
    static Ref retain(T* object) {
        if (object) object->base.add_ref(&object->base);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // A new reference to hand out (a getter's result); null when empty.
    T* share() const {
        if (object_) object_->base.add_ref(&object_->base);
        return object_;
    }
    void reset() { release(std::exchange(object_, nullptr)); }

  private:
    explicit Ref(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// An engine string made from UTF-8 (invalid sequences become U+FFFD), cleared when it goes.
class Text {
  public:
    explicit Text(std::string_view utf8) {
        cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &value_);
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { cef_string_utf16_clear(&value_); }
    const cef_string_t* get() const { return &value_; }

  private:
    cef_string_t value_{};
};

// The UTF-8 form of an engine string (invalid UTF-16 becomes U+FFFD); empty for none.
inline std::string utf8(const cef_string_t* text) {
    if (!text || !text->str) return {};
    cef_string_utf8_t out{};
    cef_string_utf16_to_utf8(text->str, text->length, &out);
    std::string result(out.str ? out.str : "", out.length);
    cef_string_utf8_clear(&out);
    return result;
}

// The UTF-8 form of a string the engine returned for the caller, which is freed here.
inline std::string take_utf8(cef_string_userfree_t text) {
    std::string result = utf8(text);
    cef_string_userfree_utf16_free(text);
    return result;
}

// A resource handler's `read` of a body held in memory: the next piece of at most `bytes_to_read`
// bytes from `position` on, which it advances; 0 at the end of the body (or with nowhere to copy).
inline int read_piece(std::string_view body, std::size_t& position, void* data_out,
                      int bytes_to_read, int* bytes_read) {
    std::size_t n = 0;
    if (data_out) {
        const std::size_t left = body.size() - std::min(position, body.size());
        n = std::min(static_cast<std::size_t>(std::max(bytes_to_read, 0)), left);
    }
    if (bytes_read) *bytes_read = static_cast<int>(n);
    if (n == 0) return 0;
    std::memcpy(data_out, body.data() + position, n);
    position += n;
    return 1;
}

// The bytes of a request's post data, its file elements left out; empty without any. None when
// the body is larger than `limit` or the engine left part of it out: nothing is copied then.
inline std::optional<std::string> post_body(cef_request_t* request, std::size_t limit) {
    std::string bytes;
    auto post = abi::Ref<cef_post_data_t>::adopt(request->get_post_data(request));
    if (!post) return bytes;
    if (post->has_excluded_elements(post.get())) return std::nullopt;
    std::size_t count = post->get_element_count(post.get());
    if (count == 0) return bytes;
    std::vector<abi::Ref<cef_post_data_element_t>> elements;
    {
        std::vector<cef_post_data_element_t*> raw(count, nullptr);
        post->get_elements(post.get(), &count, raw.data());
        raw.resize(std::min(count, raw.size()));
        for (cef_post_data_element_t* e : raw)
            elements.push_back(abi::Ref<cef_post_data_element_t>::adopt(e));
    }
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (const auto& element : elements) {
        std::size_t size = element ? element->get_bytes_count(element.get()) : 0;
        if (size > limit - total) return std::nullopt;
        total += size;
        sizes.push_back(size);
    }
    bytes.reserve(total);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (sizes[i] == 0) continue;  // a file element
        std::size_t old = bytes.size();
        bytes.resize(old + sizes[i]);
        std::size_t copied =
            elements[i]->get_bytes(elements[i].get(), sizes[i], bytes.data() + old);
        bytes.resize(old + std::min(copied, sizes[i]));
    }
    return bytes;
}

// `process_request` for handlers that answer through `open`: declined.
inline int no_process_request(cef_resource_handler_t*, cef_request_t* request,
                              cef_callback_t* callback) noexcept {
    release(request);
    release(callback);
    return 0;
}

// `skip` for handlers that deliver their bodies from the start only: nothing skipped.
inline int no_skip(cef_resource_handler_t*, int64_t, int64_t*,
                   cef_resource_skip_callback_t* callback) noexcept {
    release(callback);
    return 0;
}

// `read_response` for handlers whose bodies go through `read`: nothing, the end.
inline int no_read_response(cef_resource_handler_t*, void*, int, int* bytes_read,
                            cef_callback_t* callback) noexcept {
    release(callback);
    if (bytes_read) *bytes_read = 0;
    return 0;
}

}  // namespace host::cef::abi
