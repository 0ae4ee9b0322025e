#pragma once
// The offscreen application of the segmentation tests' Qt windows.

#include "QtTestApp.h"

namespace twk::segtest {

inline QApplication& app() { return twk::testkit::qtApp(); }

}  // namespace twk::segtest
