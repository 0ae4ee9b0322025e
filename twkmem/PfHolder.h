#pragma once
// An array from pf_malloc owned for the life of a scope.
#include "TwkMem.h"

namespace twk {

// Frees the array with pf_free on every way out of the scope.
template <class T>
struct PfHolder {
  T* p = nullptr;
  PfHolder() = default;
  PfHolder(const PfHolder&) = delete;
  PfHolder& operator=(const PfHolder&) = delete;
  ~PfHolder() { pf_free(&p); }
};

}  // namespace twk
