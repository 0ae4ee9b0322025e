// A std::vector whose sizing leaves new elements unwritten (default-initialised, so plain numbers
// hold whatever the fresh pages hold). Volume-sized work buffers use it when a parallel pass writes
// every element next: zeroing them first would be a pass of its own over fresh memory, made by one
// thread, whose page faults would then all fall before the work starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace twk {

template <class T>
struct Unfilled : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = Unfilled<U>;
  };
  Unfilled() = default;
  template <class U>
  Unfilled(const Unfilled<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UnfilledVector = std::vector<T, Unfilled<T>>;

}  // namespace twk
