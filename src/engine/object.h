#pragma once

// Counted objects on both sides of the ABI: `Ref` holds a reference to any table (the program's
// or the engine's own), `Counted` is the base of the engine's own objects.

#include <atomic>
#include <type_traits>
#include <utility>

#include "engine/engine.h"

namespace engine {

// Runs an entry point's body where nothing may unwind across the ABI: an exception (out of
// memory) ends the process through std::terminate.
template <class F>
decltype(auto) nothrow(F&& body) noexcept {
    return body();
}

// The base of a counted table: its first member, so the two share an address.
template <class T>
cef_base_ref_counted_t* base_of(T* table) {
    static_assert(std::is_standard_layout_v<T>);
    return reinterpret_cast<cef_base_ref_counted_t*>(table);
}

// One reference to a counted table.
template <class T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller owned (a callback's result, a new engine object).
    static Ref adopt(T* table) { return Ref(table); }
    // Adds a reference of its own (an argument the engine keeps).
    static Ref retain(T* table) {
        if (table) base_of(table)->add_ref(base_of(table));
        return Ref(table);
    }

    Ref(const Ref& other) : table_(other.table_) {
        if (table_) base_of(table_)->add_ref(base_of(table_));
    }
    Ref(Ref&& other) noexcept : table_(std::exchange(other.table_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(table_, other.table_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        if (T* table = std::exchange(table_, nullptr)) base_of(table)->release(base_of(table));
    }
    T* get() const { return table_; }
    T* operator->() const { return table_; }
    explicit operator bool() const { return table_ != nullptr; }
    // Gives the reference away (to a callee that releases it).
    T* leak() { return std::exchange(table_, nullptr); }
    // A new reference for a callee, this one kept.
    T* share() const {
        if (table_) base_of(table_)->add_ref(base_of(table_));
        return table_;
    }

  private:
    explicit Ref(T* table) : table_(table) {}
    T* table_ = nullptr;
};

// The engine's own counted objects: `struct X : Counted<cef_x_t, X>`, starting with one
// reference. The table comes first (`Counted` is standard layout), so the table pointer handed to
// the program converts back to the object.
template <class Table, class Self>
struct Counted {
    Table table{};
    std::atomic<int> refs{1};

    Counted() {
        cef_base_ref_counted_t* base = base_of(&table);
        base->size = sizeof(Table);
        base->add_ref = &add_ref_slot;
        base->release = &release_slot;
        base->has_one_ref = &has_one_ref_slot;
        base->has_at_least_one_ref = &has_at_least_one_ref_slot;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    static Self* from(Table* table) {
        return static_cast<Self*>(reinterpret_cast<Counted*>(table));
    }
    // The first reference, as a `Ref` of the table.
    static Ref<Table> adopt(Self* self) { return Ref<Table>::adopt(&self->table); }

  private:
    static Counted* from_base(cef_base_ref_counted_t* base) {
        return reinterpret_cast<Counted*>(base);
    }
    static void add_ref_slot(cef_base_ref_counted_t* base) noexcept {
        from_base(base)->refs.fetch_add(1, std::memory_order_relaxed);
    }
    static int release_slot(cef_base_ref_counted_t* base) noexcept {
        Counted* self = from_base(base);
        if (self->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
        delete static_cast<Self*>(self);
        return 1;
    }
    static int has_one_ref_slot(cef_base_ref_counted_t* base) noexcept {
        return from_base(base)->refs.load(std::memory_order_acquire) == 1;
    }
    static int has_at_least_one_ref_slot(cef_base_ref_counted_t* base) noexcept {
        return from_base(base)->refs.load(std::memory_order_acquire) >= 1;
    }
};

}  // namespace engine
