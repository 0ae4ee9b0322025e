// A std::vector whose sizing leaves new elements unwritten (default-initialised, so plain numbers
// hold whatever the fresh pages hold). Volume-sized work buffers use it when a parallel pass writes
// every element next: zeroing them first would be a pass of its own over fresh memory, made by one
// thread, whose page faults would then all fall before the work starts. Large buffers ask for huge
// pages, so that the pass that fills them takes one fault per 2 MB instead of one per 4 KB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

void pf_advise_hugepages(void* buffer, int64_t bytes);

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
  // Buffers of 4 MiB and more are asked for huge pages before their first touch, as pf_malloc's
  // are: their first touch then faults a few hundred pages, not hundreds of thousands.
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>::allocate(n);
    if (n * sizeof(T) >= (std::size_t(4) << 20)) pf_advise_hugepages(p, int64_t(n * sizeof(T)));
    return p;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UnfilledVector = std::vector<T, Unfilled<T>>;

}  // namespace twk
