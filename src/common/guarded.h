#pragma once
// A value that lives with its mutex, so it cannot be reached without the lock.
#include <mutex>
#include <utility>

namespace vidlark {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  // Copy out, replace, or take out (leaving a default value), each under the lock.
  T get() {
    std::lock_guard l(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard l(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard l(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace vidlark
