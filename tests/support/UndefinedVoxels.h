#pragma once
// The kinds of voxel that hold no value, each with the frame kind that holds it, for tests that
// run one fixture over every kind: NaN, either infinity and the void value 1e60 of a real frame,
// and the void 16777215 of a 32-bit integer frame (written as 1e60, which setVoxelValue turns into
// it).

#include <cmath>
#include <vector>

#include "TwkTypes.h"

namespace twk::testing {

struct UndefinedVoxelKind {
  const char* what;
  FRMTYPE type;
  int bpv;
  double value;
};

inline const std::vector<UndefinedVoxelKind>& undefinedVoxelKinds() {
  static const std::vector<UndefinedVoxelKind> kinds{{"NaN", FRM_REAL, 64, std::nan("")},
                                                     {"+infinity", FRM_REAL, 64, HUGE_VAL},
                                                     {"-infinity", FRM_REAL, 64, -HUGE_VAL},
                                                     {"void value", FRM_REAL, 64, VOID_VALUE},
                                                     {"integer void", FRM_INT, 32, VOID_VALUE}};
  return kinds;
}

}  // namespace twk::testing
