// The program's dialogs fit a laptop's screen (1366 x 768 less a task bar): opened offscreen with
// their default records, none asks for more than 1366 x 740.
#include <gtest/gtest.h>

#include <QDialog>
#include <QSize>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AboutDlg.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "BrainDialogs.h"
#include "CtFatDialog.h"
#include "DlgCardiacOutput.h"
#include "DlgDicomExtractorCT.h"
#include "DlgKidneyFiltration.h"
#include "DlgLayerOpers.h"
#include "DlgLungDisplay.h"
#include "DlgMotionProfile.h"
#include "DlgRawVolume.h"
#include "DlgRoiStat4D.h"
#include "DlgRoiVolume4D.h"
#include "DrawApp.h"
#include "DlgUserOpt.h"
#include "DynExpDialogsQt.h"
#include "EdgeWaveDialog.h"
#include "FilterDialogs.h"
#include "FlexrDialogs.h"
#include "FlexrPresets.h"
#include "IdifPresets.h"
#include "RecordDialog.h"
#include "RoiDialogs.h"
#include "ShellQtTestKit.h"
#include "roi/LungSegRecords.h"

namespace {

// 740 leaves 28 of a 768-pixel-high screen for a task bar; both limits are compared with each
// dialog's size hint.
constexpr int kWidth = 1366, kHeight = 740;

// Every record dialog runs through the record-dialog route, and a script records its size hint and
// cancels it, so no real window waits for input.
TEST(DialogSizes, RecordDialogsWithTheirDefaultRecordsFitALaptopScreen) {
  twk::shelltest::app();
  // This must come before the table below, because each opener copies one of these preset records
  // when it runs.
  TW_InitParameterDefaults();  // the presets as the program fills them at start-up
  // Paired with TW_RemoveRecordDialog at the end, so later tests do not meet this route.
  TW_InstallRecordDialog();
  // The record dialogs with the most fields, each on a copy of its default record; the script
  // cancels every window once its size is taken.
  const SPC spacing{1, 1, 1};
  // A name for SCOPED_TRACE plus an opener that builds its record, so a failing size check names
  // its dialog.
  const struct {
    const char* name;
    std::function<void()> open;
  } dialogs[] = {
      {"AutoFocus 3D", [&] { VA_AF3D r = g_AF3DBuildTest; TW_DlgAutofocus3D(&r, nullptr, nullptr, &spacing, L"roi", false); }},
      {"AutoFocus 4D", [&] { VA_AF4D r = g_AF4DBuildTest; TW_DlgAutofocus4D(&r, 0, &spacing, false, false); }},
      {"FLEXR 3D", [&] { VA_FLEXR3D r = g_Flexr3dMenu; TW_DlgFLEXR3D(&r, nullptr, nullptr, nullptr, nullptr, false); }},
      {"CT fat", [&] { VA_CTFATMASKPARM r = g_CtFatSegParms; TW_DlgWholeFatCT(false, r); }},
      {"white matter lesions", [&] { VA_WMLVENTRSEG r = g_WmlVentrSeg; TW_DlgLVWMLSeg(false, &r, nullptr, nullptr, true); }},
      {"BiCal", [&] { VA_BICALZF r = g_BicalParms; TW_DlgBicalZF(false, nullptr, &r); }},
      {"N4", [&] { VA_N4PARAM r = g_N4Parms; TW_DlgAntsN4(&r); }},
      {"N3", [&] { VA_N3PARM r = g_N3Parms; TW_DlgN3(&r); }},
      {"EdgeWave", [&] { VA_EW r = g_EdgeWaveParms; const double s[3] = {1, 1, 1}; TW_DlgEdgeWave(false, nullptr, s, 0, nullptr, 0, &r); }},
      {"lung 4D", [&] { VA_SEGLUNG4D lung{}; VA_SEGTRACHEA4D trachea{}; TW_DlgLungSeg4D(&lung, &trachea, false); }},
      {"IDIF", [&] { VA_IDIFOMNIDIR r = g_IdifGeneral; TW_DlgBloodVesselFinderDir(&r, false); }},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.name);
    // A fresh script for each dialog, so sizeHints holds only this dialog's windows; the scoped
    // installer removes it when the iteration ends.
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    d.open();
    // Exactly one hint is expected; none means the opener returned without showing a dialog, and
    // the continue then keeps the next line from reading an empty vector.
    EXPECT_EQ(script.sizeHints.size(), 1u) << "the dialog did not open";
    if (script.sizeHints.empty()) continue;
    const QSize hint = script.sizeHints[0];
    EXPECT_LE(hint.width(), kWidth);
    EXPECT_LE(hint.height(), kHeight);
  }
  TW_RemoveRecordDialog();
}

// These dialogs are built directly as QDialog objects and measured without being shown.
TEST(DialogSizes, HandBuiltDialogsWithTheirDefaultStateFitALaptopScreen) {
  twk::shelltest::app();
  // The dialogs laid out by hand, each on its default state as a command first opens it.
  TW_CARDIACOUTPUT cardiac;
  TW_ROISTAT4D roiStat;
  TW_ROIVOLUME4D roiVolume;
  TW_CONCCONVDLG conc;
  CDynExp host;  // no models loaded: the dialog's longest texts are its own
  TW_PPMCALC ppm;
  // The ppm dialog reaches the experiment through this host pointer, so the host must outlive the
  // dialog made in the table.
  ppm.host = &host;
  TW_KIDNEYCONCDCEDLG kidney;
  TW_AORTACONCDCEDLG aorta;
  TW_LUNGDISPLAY lung;
  TW_GFRRESULT gfr;
  TW_LAYEROPERS operations;
  // Each maker returns a unique_ptr, so every dialog is destroyed at the end of its own iteration.
  const struct {
    const char* name;
    std::function<std::unique_ptr<QDialog>()> make;
  } dialogs[] = {
      {"options", [] { return std::make_unique<CDlgUserOpt>(); }},
      {"About", [] { return std::make_unique<CAboutDlg>(nullptr); }},
      {"layer operations", [&] { return std::make_unique<CDlgLayerOpers>(operations, nullptr); }},
      {"cardiac output", [&] { return std::make_unique<CDlgCardiacOutput>(&cardiac); }},
      {"ROI statistics 4D", [&] { return std::make_unique<CDlgRoiStat4D>(&roiStat); }},
      {"ROI volume 4D", [&] { return std::make_unique<CDlgRoiVolume4D>(&roiVolume); }},
      {"concentration conversion", [&] { return std::make_unique<CDlgConcConv>(&conc); }},
      {"relaxivity", [] { return std::make_unique<CDlgRelaxivity>(); }},
      {"ppm", [&] { return std::make_unique<CDlgPpmCalc>(&ppm); }},
      {"DICOM CT extractor", [] { return std::make_unique<CDlgDicomExtractorCT>(DicomExtractorCTSettings{}); }},
      {"raw volume", [] { return std::make_unique<CDlgSpecifyRawVolume>(RawVolumeSettings{}); }},
      {"motion profile", [] { return std::make_unique<CDlgMotionProfile>(); }},
      {"kidney concentration", [&] { return std::make_unique<CDlgKidneyConcDCE>(&kidney); }},
      {"aorta concentration", [&] { return std::make_unique<CDlgAortaConcDCE>(&aorta); }},
      {"GFR result", [&] { return std::make_unique<CDlgGfrResult>(gfr); }},
      {"lung display", [&] { return std::make_unique<CDlgLungDisplay>(&lung); }},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.name);
    const std::unique_ptr<QDialog> dialog = d.make();
    // ASSERT stops this test at the first maker that returns null, before sizeHint is called on
    // it.
    ASSERT_NE(dialog, nullptr);
    // sizeHint is read without showing the dialog, from its layout as constructed.
    const QSize hint = dialog->sizeHint();
    EXPECT_LE(hint.width(), kWidth);
    EXPECT_LE(hint.height(), kHeight);
    // A dialog that fixes its own minimum must fit too.
    EXPECT_LE(dialog->minimumSizeHint().height(), kHeight);
  }
}

// The options dialog is also measured on its own, as a stack object rather than through a
// unique_ptr.
TEST(DialogSizes, OptionsDialogFitsALaptopScreen) {
  twk::shelltest::app();
  CDlgUserOpt options;
  EXPECT_LE(options.sizeHint().width(), kWidth);
  EXPECT_LE(options.sizeHint().height(), kHeight);
}

}  // namespace
