#pragma once

// A mutex-guarded value that is poisoned for good when a panic propagates out of a critical
// section, so later holders never see a half-updated value.
//
//   auto guard = slot.lock();
//   if (!guard) return base::err("the desktop state is poisoned");
//   *guard = value;
//
// or, with the lock's scope spelled by a plain callable:
//
//   return slot.with("the desktop state is poisoned", [&](auto& value) { value = v; });
//
// Rules (docs/conventions.md): never hold a guard across a `co_await` (the task may resume on
// another thread, and unlocking a std::mutex from another thread is undefined); hold one across a
// blocking wait for the main thread only on a plain thread or a blocking-pool job, and only where
// the design asks for it, within its bound.

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "base/result.h"

namespace base {

template <class T>
class Slot {
  public:
    class [[nodiscard]] Guard {
      public:
        Guard(Guard&& other) noexcept
            : slot_(std::exchange(other.slot_, nullptr)),
              lock_(std::move(other.lock_)),
              uncaught_(other.uncaught_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (slot_ && std::uncaught_exceptions() > uncaught_) slot_->poisoned_ = true;
        }

        // False when the slot is poisoned; the guard then holds neither lock nor value.
        explicit operator bool() const { return slot_ != nullptr; }

        T& operator*() const { return checked(); }
        T* operator->() const { return &checked(); }

      private:
        friend class Slot;
        Guard() = default;
        explicit Guard(Slot* slot)
            : slot_(slot), lock_(slot->mutex_), uncaught_(std::uncaught_exceptions()) {
            if (slot_->poisoned_) {
                lock_.unlock();
                slot_ = nullptr;
            }
        }
        Guard(Slot* slot, std::unique_lock<std::mutex> held)
            : slot_(slot), lock_(std::move(held)), uncaught_(std::uncaught_exceptions()) {
            if (slot_->poisoned_) {
                lock_.unlock();
                slot_ = nullptr;
            }
        }
        T& checked() const {
            if (!slot_) panic("a poisoned slot was dereferenced");
            return slot_->value_;
        }

        Slot* slot_ = nullptr;
        std::unique_lock<std::mutex> lock_;
        int uncaught_ = 0;
    };

    Slot() = default;
    explicit Slot(T value) : value_(std::move(value)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    Guard lock() { return Guard(this); }
    // The guard when the lock is free at once (false when poisoned); none while another holds it.
    // For a thread that must not wait without a bound and does other work between tries.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    // Runs `fn(value)` under the lock. The result is `fn`'s, as a base::Result (a function that
    // already returns one is not wrapped twice); `poisoned` is the error when the slot is.
    template <class F>
    auto with(std::string_view poisoned, F&& fn) {
        auto guard = lock();
        if (!guard) return ResultOf<F, T>(err(std::string(poisoned)));
        return invoke_as_result(fn, *guard);
    }

    bool is_poisoned() {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_{};              // guarded by mutex_
};

}  // namespace base
