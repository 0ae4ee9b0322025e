// The kidney filtration windows offscreen: the GFR window's fields, its "Use standard T1" rule and
// range refusals, the concentration windows' captions, fields and ranges, and the result window's
// report.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DlgKidneyFiltration.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"

namespace {

// Turns a wide-character literal into a QString, so the aorta window's title can be compared as
// written.
QString qt(const wchar_t* text) { return QString::fromWCharArray(text); }

}  // namespace

// With rightKidney set, DerivePaths builds every path from caseFolder with an "RK_" prefix, so a
// kidneyPd that was stored elsewhere still shows as "/cases/k1/RK_PDtoPERF.twk".
TEST(KidneyWindows, GfrWindowShowsTheSidesPathsAndAppliesTheStandardT1Rule) {
  // The test application is obtained first, since Qt needs an application object before any widget
  // is constructed.
  twk::segtest::app();
  // Messages raised by OnOk are captured by this scripted UI, which ScopedUi keeps installed until
  // the end of the test, and are read back through lastMessage.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDlgPalvenGFR d;
  d.values.caseFolder = L"/cases/k1";
  d.values.kidneyPd = L"/elsewhere/stored.twk";  // stored paths are not shown
  d.values.relaxivity = 4.5;
  d.values.baselineEnd = 3;
  d.rightKidney = true;
  d.DerivePaths();
  CDlgPalvenGFRWindow window(&d);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("PALVEN GFR Calculation"));
  EXPECT_EQ(window.Field(QStringLiteral("Case folder"))->text(), QStringLiteral("/cases/k1"));
  EXPECT_EQ(window.Field(QStringLiteral("Kidney slice with ROI"))->text(), QStringLiteral("/cases/k1/RK_PERF_CtxMdl.twk"));
  EXPECT_EQ(window.Field(QStringLiteral("Kidney slice registered"))->text(), QStringLiteral("/cases/k1/RK_PDtoPERF.twk"));
  EXPECT_EQ(window.Field(QStringLiteral("Cortex and Medulla ROIs"))->text(),
            QStringLiteral("/cases/k1/RK_AnatomyRegistered.twk"));
  EXPECT_EQ(window.Field(QStringLiteral("Specific relaxivity  (L/(mmol*sec))"))->text(), QStringLiteral("4.5"));
  // "Use standard T1" disables both PD fields and their Browse buttons, and enables them again.
  QLineEdit* kidneyPd = window.Field(QStringLiteral("Kidney slice registered"));
  // The test stops here if the field is missing, because every later line dereferences it.
  ASSERT_NE(kidneyPd, nullptr);
  EXPECT_TRUE(kidneyPd->isEnabled());
  window.StandardT1()->setChecked(true);
  EXPECT_FALSE(kidneyPd->isEnabled());
  EXPECT_FALSE(window.Button(QStringLiteral("BrowseKidneyPd"))->isEnabled());
  EXPECT_FALSE(window.Button(QStringLiteral("BrowseAortaPd"))->isEnabled());
  // The anatomy Browse button is not tied to the checkbox and stays enabled.
  EXPECT_TRUE(window.Button(QStringLiteral("BrowseAnatomy"))->isEnabled());
  window.StandardT1()->setChecked(false);
  EXPECT_TRUE(window.Button(QStringLiteral("BrowseKidneyPd"))->isEnabled());

  // Out of range: the message, the dialog stays open and the values stay as they were.
  const struct {
    const char* field;
    const char* text;
    const wchar_t* message;
  } refusals[] = {
      {"Relaxivity", "101", L"Specific relaxivity  (L/(mmol*sec)) : enter a value from 0 to 100"},
      {"Relaxivity", "x", L"Specific relaxivity  (L/(mmol*sec)) : enter a value from 0 to 100"},
      {"BaselineEnd", "1001", L"Baseline (pre-contrast) frames [Start,End] : enter a whole number from 0 to 1000"},
      {"BaselineStart", "-1", L"Baseline (pre-contrast) frames [Start,End] : enter a whole number from 0 to 1000"},
  };
  for (const auto& r : refusals) {
    // The window is shown each round, so isVisible tells whether OnOk closed it.
    window.show();
    auto* edit = window.findChild<QLineEdit*>(QString::fromLatin1(r.field));
    ASSERT_NE(edit, nullptr) << r.field;
    const QString kept = edit->text();
    edit->setText(QString::fromLatin1(r.text));
    // Clearing first means lastMessage can only come from this OnOk.
    ui.clear();
    window.OnOk();
    EXPECT_TRUE(window.isVisible()) << r.field;
    EXPECT_EQ(ui.lastMessage(), CString(r.message)) << r.field;
    // Relaxivity stays at 4.5 even when a baseline field is refused, which shows a refused OK
    // writes nothing back.
    EXPECT_DOUBLE_EQ(d.values.relaxivity, 4.5);
    // The kept text goes back, so the next row fails only on its own field.
    edit->setText(kept);
  }
  // OK writes every value back, paths included.
  window.Field(QStringLiteral("Aorta slice with ROI"))->setText(QStringLiteral("/cases/k1/other aorta.twk"));
  // This field is found by its object name, while Field looks a field up by its label.
  window.findChild<QLineEdit*>(QStringLiteral("Relaxivity"))->setText(QStringLiteral("3.9"));
  window.StandardT1()->setChecked(true);
  window.OnOk();
  EXPECT_EQ(window.result(), int(QDialog::Accepted));
  EXPECT_EQ(d.values.aortaPerfusion, L"/cases/k1/other aorta.twk");
  EXPECT_DOUBLE_EQ(d.values.relaxivity, 3.9);
  // The baseline fields were restored after the refusals, so 3 comes back unchanged.
  EXPECT_EQ(d.values.baselineEnd, 3);
  EXPECT_TRUE(d.values.useStandardT1);
}

// The kidney struct leaves relaxivity and inversion time unset, so their fields show the window's
// defaults of 4.1 and 300.
TEST(KidneyWindows, ConcentrationWindowsCaptionsFieldsAndRanges) {
  twk::segtest::app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_KIDNEYCONCDCEDLG kidney;
  kidney.caseFolder = L"/cases/k1";
  kidney.perfusion = L"/cases/k1/LK_Perfusion.time";
  kidney.cortexRoi = L"/cases/k1/LK_CortexRoi.im";
  kidney.caption = L"Left Kidney Concentration Conversion at time=4";
  CDlgKidneyConcDCE k(&kidney);
  EXPECT_EQ(k.windowTitle(), QStringLiteral("Left Kidney Concentration Conversion at time=4"));
  EXPECT_EQ(k.Field(QStringLiteral("Perfusion registered"))->text(), QStringLiteral("/cases/k1/LK_Perfusion.time"));
  // Without a medullaRoi, the field starts empty.
  EXPECT_EQ(k.Field(QStringLiteral("Medula ROI"))->text(), QString());
  EXPECT_EQ(k.Field(QStringLiteral("Gadoteridol specific relaxivity  (L/(mmol*sec))"))->text(), QStringLiteral("4.1"));
  EXPECT_EQ(k.Field(QStringLiteral("Inversion time (msec)"))->text(), QStringLiteral("300"));
  k.Field(QStringLiteral("Inversion time (msec)"))->setText(QStringLiteral("250"));
  k.Field(QStringLiteral("Medula ROI"))->setText(QStringLiteral("/cases/k1/LK_MedulaRoi.im"));
  // findChild returns the first checkbox found; unchecking it is written back as voxelBased false.
  k.findChild<QCheckBox*>()->setChecked(false);
  k.OnOk();
  EXPECT_EQ(k.result(), int(QDialog::Accepted));
  EXPECT_DOUBLE_EQ(kidney.inversionTime, 250.0);
  EXPECT_EQ(kidney.medullaRoi, L"/cases/k1/LK_MedulaRoi.im");
  EXPECT_FALSE(kidney.voxelBased);

  TW_AORTACONCDCEDLG aorta;
  aorta.aortaRoi = L"/cases/k1/AoRoi.im";
  CDlgAortaConcDCE a(&aorta);
  EXPECT_EQ(a.windowTitle(), qt(L"Aorta DCR: Calculate Concentration"));
  EXPECT_EQ(a.Field(QStringLiteral("Aorta ROI"))->text(), QStringLiteral("/cases/k1/AoRoi.im"));
  a.show();
  // 1000.5 is just over the aorta window's upper bound of 1000, which is wider than the GFR
  // window's bound of 100.
  a.Field(QStringLiteral("Gadoteridol specific relaxivity  (L/(mmol*sec))"))->setText(QStringLiteral("1000.5"));
  a.OnOk();
  EXPECT_TRUE(a.isVisible());
  EXPECT_EQ(ui.lastMessage(), L"Gadoteridol specific relaxivity : enter a value from 0 to 1000");
  a.Field(QStringLiteral("Gadoteridol specific relaxivity  (L/(mmol*sec))"))->setText(QStringLiteral("5"));
  // Relaxivity is now a valid 5, so only the inversion time, whose bound is 100000, is refused.
  a.Field(QStringLiteral("Inversion time (msec)"))->setText(QStringLiteral("100001"));
  a.OnOk();
  EXPECT_EQ(ui.lastMessage(), L"Inversion time : enter a value from 0 to 100000");
  // Even the valid relaxivity of 5 is not written while another field is refused.
  EXPECT_DOUBLE_EQ(aorta.relaxivity, 4.1);
  a.Field(QStringLiteral("Inversion time (msec)"))->setText(QStringLiteral("400"));
  a.OnOk();
  EXPECT_EQ(a.result(), int(QDialog::Accepted));
  EXPECT_DOUBLE_EQ(aorta.relaxivity, 5.0);
  EXPECT_DOUBLE_EQ(aorta.inversionTime, 400.0);
}

TEST(KidneyWindows, ResultWindowShowsTheReport) {
  twk::segtest::app();
  TW_GFRRESULT result;
  result.report = L"Kidney GFR = 45.123 mL/min";
  CDlgGfrResult window(result);
  // The expected title ends with a space.
  EXPECT_EQ(window.windowTitle(), QStringLiteral("GFR "));
  EXPECT_EQ(window.Report()->text(), QStringLiteral("Kidney GFR = 45.123 mL/min"));
  bool cortex = false, medulla = false;
  // Both fit buttons are found by their captions, and the test passes only if both exist.
  for (QPushButton* b : window.findChildren<QPushButton*>()) {
    cortex |= b->text() == QStringLiteral("Show cortex fit");
    medulla |= b->text() == QStringLiteral("Show medulla fit");
  }
  EXPECT_TRUE(cortex && medulla);
}
