// The "Specify RAW Volume" dialog over its record, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <functional>
#include <vector>

#include "DlgRawVolume.h"
#include "ScriptedUi.h"

namespace {

// Creates the QApplication only when none exists yet, so every test can call this first; argc and
// argv are static because QApplication keeps references to them for as long as it lives.
QApplication& app() {
  static int argc = 1;
  static char name[] = "raw_volume_dialog_test";
  static char* argv[] = {name, nullptr};
  // The static initializer runs once: if an application already exists, nullptr is stored and the
  // existing instance is returned below.
  static QApplication* instance = QApplication::instance() ? nullptr : new QApplication(argc, argv);
  (void)instance;
  return *static_cast<QApplication*>(QApplication::instance());
}

// A four-dimensional record of shape {1, 2, 3, 4} with one dynamic value; the first test expects
// the dialog to show the order "tzyx" for it.
RawVolumeSettings spec4() {
  RawVolumeSettings settings;
  const uint64_t shape[4] = {1, 2, 3, 4};
  std::copy(shape, shape + 4, settings.shape);
  settings.type = DTYPE_UINT16;
  settings.width = 4;
  settings.height = 3;
  settings.depth = 2;
  settings.timePoints = 1;
  settings.dynamicKind = 2;
  settings.dynamicValues = L"0.01";
  return settings;
}

TEST(RawVolumeDialog, UpdateRecomputesTheDimensionsFromTheOrder) {
  app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDlgSpecifyRawVolume dialog(spec4());
  EXPECT_EQ(dialog.order->text(), QStringLiteral("tzyx"));
  EXPECT_EQ(dialog.dynamicKind->currentIndex(), 2);
  // With "xyzt" the shape is read in that order: dims[0] takes shape[0] = 1 and dims[3] takes
  // shape[3] = 4.
  dialog.order->setText(QStringLiteral("xyzt"));
  dialog.update->click();
  EXPECT_EQ(dialog.dims[0]->value(), 1);
  EXPECT_EQ(dialog.dims[3]->value(), 4);
  // A repeated axis is refused and the dimensions stay.
  dialog.order->setText(QStringLiteral("xxzt"));
  dialog.update->click();
  EXPECT_EQ(ui.lastMessage(), L"Order should be a permutation of axis : xyzt");
  EXPECT_EQ(dialog.dims[3]->value(), 4);

  dialog.voxel[2]->setText(QStringLiteral("2.5"));
  dialog.dynamicValues->setText(QStringLiteral("1,2,3,4"));
  // Settings() reads the controls even after a refused order, so the record still holds "xxzt",
  // and RawVolumeAccept returns false for it.
  const RawVolumeSettings edited = dialog.Settings();
  EXPECT_EQ(edited.order, L"xxzt");
  EXPECT_EQ(edited.voxel[2], 2.5);
  EXPECT_EQ(edited.dynamicValues, L"1,2,3,4");
  EXPECT_EQ(edited.timePoints, 4);
  EXPECT_FALSE(RawVolumeAccept(edited));
}

// The dialog as the array opening runs it, its controls worked by the user: "Values" that are not
// finite numbers are refused by name and the dialog comes back; Cancel then leaves the caller's
// values alone. Finite values, one per time point, are taken.
TEST(RawVolumeDialog, ValuesThatAreNotFiniteNumbersAreRefused) {
  app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // After this install, TW_SpecifyRawVolume shows the dialog modally and blocks until it closes.
  TW_InstallRawVolumeDialog();
  const uint64_t shape[4] = {3, 1, 2, 2};  // three time points
  // Builds a step that types the given text into Values and presses OK.
  auto typeValues = [](const char* text) {
    return [text](CDlgSpecifyRawVolume* dialog) {
      dialog->dynamicValues->setText(QString::fromUtf8(text));
      dialog->accept();
    };
  };
  const struct {
    const char* typed;
    const wchar_t* message;
  } cases[] = {
      {"nan, 1, 2", L"Values : \"nan\" is not a finite number"},
      {"0 1 inf", L"Values : \"inf\" is not a finite number"},
      {"-inf,0,1", L"Values : \"-inf\" is not a finite number"},
      {"1e309 2 3", L"Values : \"1e309\" is not a finite number"},
      {"1, 2", L"Values : 2 values are given for 3 timepoints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ui.clear();
    // Sentinel values, so a cancelled run that wrote into any output shows up in the checks below.
    int dims[4] = {-1, -1, -1, -1};
    double voxel[3] = {1, 1, 1};
    int kind = 0;
    CString values = L"keep", order = L"keep";
    size_t next = 0;
    QTimer timer;
    const std::vector<std::function<void(CDlgSpecifyRawVolume*)>> steps = {
        typeValues(c.typed), [](CDlgSpecifyRawVolume* dialog) { dialog->reject(); }};
    // The modal call runs its own event loop, so a 5 ms timer polls for the visible dialog; the
    // "handled" property keeps one shown dialog from being worked on successive ticks.
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<CDlgSpecifyRawVolume*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible() || dialog->property("handled").toBool()) return;
      dialog->setProperty("handled", true);
      // The index is clamped to the last step, so any further showing is cancelled rather than
      // read past the end.
      steps[std::min(next++, steps.size() - 1)](dialog);
    });
    timer.start(5);
    // The first step's values are refused and the dialog comes back, then the second step cancels
    // it, so the call returns false.
    EXPECT_FALSE(TW_SpecifyRawVolume(shape, DTYPE_UINT16, dims, voxel, &kind, &values, &order));
    timer.stop();
    EXPECT_EQ(next, 2u);  // shown again after the refusal, then cancelled
    EXPECT_EQ(ui.lastMessage(), c.message);
    EXPECT_EQ(dims[0], -1);
    EXPECT_EQ(values, L"keep");
  }
  ui.clear();
  // Three finite values for three time points: shape[0] = 3 is the time axis here, so dims[3]
  // becomes 3.
  int dims[4] = {};
  double voxel[3] = {1, 1, 1};
  int kind = 0;
  CString values, order;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<CDlgSpecifyRawVolume*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || dialog->property("handled").toBool()) return;
    dialog->setProperty("handled", true);
    typeValues("0, 2.5, 5")(dialog);
  });
  timer.start(5);
  EXPECT_TRUE(TW_SpecifyRawVolume(shape, DTYPE_UINT16, dims, voxel, &kind, &values, &order));
  timer.stop();
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(values, L"0, 2.5, 5");
  EXPECT_EQ(dims[3], 3);
  // Leaves no raw-volume view set for later tests.
  TW_SetRawVolumeView(nullptr);
}

}  // namespace
