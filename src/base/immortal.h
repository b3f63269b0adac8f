#pragma once

// Process-wide objects that background threads or exit hooks may still touch while the process
// ends are never destroyed: `static base::Immortal<T> x;` constructs on first use and skips the
// destructor at exit.

#include <new>
#include <utility>

namespace base {

template <class T>
class Immortal {
  public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    ~Immortal() = default;  // T's destructor deliberately never runs

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &get(); }
    T& operator*() { return get(); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
