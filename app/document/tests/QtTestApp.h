#pragma once
// The one QApplication of a test binary whose tests show widgets: made at the first call, on the
// offscreen platform unless the environment names another.

#include <QApplication>

#include <cstdlib>

namespace twk::testkit {

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "tarnwick_test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!QApplication::instance()) new QApplication(argc, argv);
  return *static_cast<QApplication*>(QApplication::instance());
}

}  // namespace twk::testkit
