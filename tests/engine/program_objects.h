#pragma once

// The program's side of the engine ABI for in-process tests: counted tables whose references
// and destruction the tests can watch, and string helpers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace engine_test {

// A counted table of the program: `table` first, then the count.
template <class T>
struct Counted {
    T table{};
    std::atomic<int> refs{1};
    std::atomic<int>* destroyed = nullptr;  // incremented when freed

    explicit Counted(std::atomic<int>* destroyed_counter = nullptr) : destroyed(destroyed_counter) {
        auto* base = reinterpret_cast<cef_base_ref_counted_t*>(&table);
        base->size = sizeof(T);
        base->add_ref = [](cef_base_ref_counted_t* b) { of(b)->refs++; };
        base->release = [](cef_base_ref_counted_t* b) -> int {
            Counted* self = of(b);
            if (--self->refs != 0) return 0;
            if (self->destroyed) ++*self->destroyed;
            delete self;
            return 1;
        };
        base->has_one_ref = [](cef_base_ref_counted_t* b) -> int { return of(b)->refs == 1; };
        base->has_at_least_one_ref = [](cef_base_ref_counted_t* b) -> int {
            return of(b)->refs >= 1;
        };
    }
    static Counted* of(cef_base_ref_counted_t* base) { return reinterpret_cast<Counted*>(base); }
    static Counted* of(T* table) { return reinterpret_cast<Counted*>(table); }
    int count() const { return refs.load(); }
};

template <class T>
void release(T* table) {
    auto* base = reinterpret_cast<cef_base_ref_counted_t*>(table);
    base->release(base);
}

inline std::string utf8(const cef_string_t* text) {
    if (!text) return "<null>";
    cef_string_utf8_t out{};
    cef_string_utf16_to_utf8(text->str, text->length, &out);
    std::string result(out.str ? out.str : "", out.length);
    cef_string_utf8_clear(&out);
    return result;
}

// An owned ABI string, cleared when it goes.
class Text {
  public:
    explicit Text(std::string_view utf8) {
        cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &value_);
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { cef_string_utf16_clear(&value_); }
    const cef_string_t* get() const { return &value_; }
    cef_string_t* get() { return &value_; }

  private:
    cef_string_t value_{};
};

// The value of a switch: "<absent>" when the command line lacks it.
inline std::string switch_value(cef_command_line_t* line, std::string_view name) {
    Text key(name);
    cef_string_userfree_t value = line->get_switch_value(line, key.get());
    if (!value) return "<absent>";
    std::string out = utf8(value);
    cef_string_userfree_utf16_free(value);
    return out;
}

inline bool has_switch(cef_command_line_t* line, std::string_view name) {
    Text key(name);
    return line->has_switch(line, key.get()) == 1;
}

// A one-shot event one thread signals and another waits for, with a deadline.
class Signal {
  public:
    void set(std::string value = {}) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        set_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return set_; });
    }
    std::string value() {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
    std::string value_;
};

}  // namespace engine_test
