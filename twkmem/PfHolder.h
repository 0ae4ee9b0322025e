#pragma once
// Arrays from pf_malloc owned for the life of a scope, where a C interface hands them out.
#include <cstdint>

#include "TwkMem.h"

namespace twk {

// Frees the array with pf_free on every way out of the scope. It reads as the pointer it holds
// (as ITK's smart pointers do), so it passes straight to the C interfaces; an interface that fills
// an array takes &holder.p.
template <class T>
struct PfHolder {
  T* p = nullptr;
  PfHolder() = default;
  explicit PfHolder(T* q) : p(q) {}
  PfHolder(const PfHolder&) = delete;
  PfHolder& operator=(const PfHolder&) = delete;
  ~PfHolder() { pf_free(&p); }
  T* get() const { return p; }
  operator T*() const { return p; }  // NOLINT: the raw pointer for the C interfaces
};

// An array of n pf_malloc blocks (strings, curves), freed block by block and then itself
// (pf_free_parr) on every way out of the scope.
template <class T>
struct PfArrayHolder {
  T** p = nullptr;
  int64_t n = 0;
  PfArrayHolder() = default;
  PfArrayHolder(const PfArrayHolder&) = delete;
  PfArrayHolder& operator=(const PfArrayHolder&) = delete;
  ~PfArrayHolder() { pf_free_parr(&p, n); }
  T* operator[](int64_t i) const { return p[i]; }
};

}  // namespace twk
