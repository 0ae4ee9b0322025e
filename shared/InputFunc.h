#pragma once
// INPUTFUNC, one input-function curve of the kinetic models: values, then times (seconds, the first
// 0), then the number of points. The layout is shared with the model plug-in, which reads arrays of
// these records (its interface header defines the same record under the same guard); the
// kinetic-model host (CDynExp) keeps four of them, and the curve tools and vessel maps read them.

#include <cstdint>

constexpr int INPUTFUNC_MAX_POINTS = 20000;

#ifndef TWK_INPUTFUNC_DEFINED
#define TWK_INPUTFUNC_DEFINED
struct INPUTFUNC {
  double values[20000];
  double times[20000];
  int32_t count;
};
#endif
static_assert(sizeof(INPUTFUNC{}.values) / sizeof(double) == INPUTFUNC_MAX_POINTS, "input-function capacity");
