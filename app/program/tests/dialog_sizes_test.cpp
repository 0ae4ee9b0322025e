// The program's dialogs fit a laptop's screen (1366 x 768 less a task bar): opened offscreen with
// their default records (those that work on a document, over one shown in a view), none asks for
// more than 1366 x 740.
#include <gtest/gtest.h>

#include <QDialog>
#include <QSize>

#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../../files/tests/DicomTestKit.h"
#include "../../commands/tests/OperationsTestKit.h"

#include "AboutDlg.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "BrainDialogs.h"
#include "CtFatDialog.h"
#include "DlgCardiacOutput.h"
#include "DlgDiduSingleCurveResult.h"
#include "DlgDicomExtractorCT.h"
#include "DlgKidneyFiltration.h"
#include "DlgKidneySegVerify.h"
#include "DlgLayerCtrl.h"
#include "DlgLayerOpers.h"
#include "DlgLungDisplay.h"
#include "DlgMotionProfile.h"
#include "DlgOpenDicomDir.h"
#include "DlgPolyline.h"
#include "DlgRawVolume.h"
#include "DlgRoiStat4D.h"
#include "DlgRoiVolume4D.h"
#include "DlgVROI.h"
#include "DlgViewTac.h"
#include "DlgVolInfo.h"
#include "DlgVolIntWin.h"
#include "DlgVolProj.h"
#include "DrawApp.h"
#include "DrawShapes.h"
#include "DrawViewWidget.h"
#include "DlgUserOpt.h"
#include "DynExpDialogs.h"
#include "DynExpDialogsQt.h"
#include "EdgeWaveDialog.h"
#include "EdgeWaveLive.h"
#include "EdgeWaveLiveDialog.h"
#include "FilterDialogs.h"
#include "FlexrDialogs.h"
#include "FlexrPresets.h"
#include "IdifPresets.h"
#include "KidneySegVerify.h"
#include "OpenDicomDir.h"
#include "PalvenGfr.h"
#include "RecordDialog.h"
#include "RoiDialogs.h"
#include "RoiStat3D.h"
#include "RoiStat3DWindow.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "SplitThrDialog.h"
#include "SplitThreshold.h"
#include "VectorRois.h"
#include "VolInfo.h"
#include "roi/LungSegRecords.h"

namespace {

constexpr int kWidth = 1366, kHeight = 740;

// A dialog as its command builds it, named for the failure trace.
struct NamedDialog {
  const char* name;
  std::function<std::unique_ptr<QDialog>()> make;
};

// Each dialog, built in turn, asks for no more than the screen; so does the minimum size that a
// dialog fixes itself.
void expectEachFitsTheScreen(std::span<const NamedDialog> dialogs) {
  for (const NamedDialog& d : dialogs) {
    SCOPED_TRACE(d.name);
    const std::unique_ptr<QDialog> dialog = d.make();
    ASSERT_NE(dialog, nullptr);
    const QSize hint = dialog->sizeHint();
    EXPECT_LE(hint.width(), kWidth);
    EXPECT_LE(hint.height(), kHeight);
    EXPECT_LE(dialog->minimumSizeHint().height(), kHeight);
  }
}

TEST(DialogSizes, RecordDialogsWithTheirDefaultRecordsFitALaptopScreen) {
  twk::shelltest::app();
  TW_InitParameterDefaults();  // the presets as the program fills them at start-up
  TW_InstallRecordDialog();
  // The record dialogs with the most fields, each on a copy of its default record; the script
  // cancels every window once its size is taken.
  const SPC spacing{1, 1, 1};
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
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    d.open();
    EXPECT_EQ(script.sizeHints.size(), 1u) << "the dialog did not open";
    if (script.sizeHints.empty()) continue;
    const QSize hint = script.sizeHints[0];
    EXPECT_LE(hint.width(), kWidth);
    EXPECT_LE(hint.height(), kHeight);
  }
  TW_RemoveRecordDialog();
}

TEST(DialogSizes, HandBuiltDialogsWithTheirDefaultStateFitALaptopScreen) {
  twk::shelltest::app();
  // The dialogs laid out by hand, each on its default state as a command first opens it.
  TW_CARDIACOUTPUT cardiac;
  TW_ROISTAT4D roiStat;
  TW_ROIVOLUME4D roiVolume;
  TW_CONCCONVDLG conc;
  CDynExp host;  // no models loaded: the dialog's longest texts are its own
  TW_PPMCALC ppm;
  ppm.host = &host;
  TW_KIDNEYCONCDCEDLG kidney;
  TW_AORTACONCDCEDLG aorta;
  TW_LUNGDISPLAY lung;
  TW_GFRRESULT gfr;
  TW_LAYEROPERS operations;
  const NamedDialog dialogs[] = {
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
  expectEachFitsTheScreen(dialogs);
}

namespace {

// A volume of w x h x d x t voxels of 1 mm (16 bits, dynamic times 0, 10, ...) whose values are a
// ball of 100 (radius r about the centre) over 20 inside the blanket ball (radius 1.5 r) and 0
// outside, rising by 5 per time point; or the ROI of the ball (kind ROI) or of the blanket (blanket).
enum class Fill { Signal, Ball, Blanket };
CVol* ballVolume(DIM3D dims, double r, Fill fill, const wchar_t* name) {
  const double cx = (dims.w - 1) / 2.0, cy = (dims.h - 1) / 2.0, cz = (dims.d - 1) / 2.0;
  auto inside = [&](int x, int y, int z, double radius) {
    return std::hypot(x - cx, y - cy, z - cz) <= radius;
  };
  CVol* vol = twk::optest::makeVolume(fill == Fill::Signal ? FRM_INT : FRM_ROI, fill == Fill::Signal ? 16 : 1, dims,
                                      [&](int x, int y, int z, int t) {
                                        if (fill == Fill::Ball) return inside(x, y, z, r) ? 1.0 : 0.0;
                                        if (fill == Fill::Blanket) return inside(x, y, z, 1.5 * r) ? 1.0 : 0.0;
                                        return inside(x, y, z, r) ? 100.0 + 5 * t : inside(x, y, z, 1.5 * r) ? 20.0 : 0.0;
                                      },
                                      name);
  vol->spc = SPC{1, 1, 1};
  return vol;
}

}  // namespace

// The dialogs that work on a document shown in a view: a document of a 4D volume with a ball ROI
// and a vector ROI, shown in a view window, and each dialog opened over it as its command opens it
// (the kidney check over candidates of a kidney, the live EdgeWave over a blanket with a seed).
TEST(DialogSizes, DialogsOverADocumentInAViewFitALaptopScreen) {
  twk::shelltest::app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  twk::optest::Documents docs;
  const DIM3D dims{40, 36, 24, 4};
  CDrawDoc* doc = docs.open({twk::shelltest::makeLayer(ballVolume(dims, 8, Fill::Signal, L"/data/ball.nii")),
                             twk::shelltest::makeLayer(ballVolume(dims, 8, Fill::Ball, L"/data/ball_roi.nii"))});
  CDrawSet* set = doc->GetActiveSet();
  CDrawViewWidget view(doc);
  view.resize(400, 400);
  view.OnInitialUpdate();
  view.show();
  const double box[6] = {10, 10, 5, 20, 20, 12};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, box, 0, 3, "A"));
  auto* vectorRoi = static_cast<CDrawSet*>(doc->objects.back());
  const double plane[3] = {0, 0, 0};
  auto* poly = new CDrawPoly(1, 3, false, 0.5, true, 1, plane);
  poly->pointsPerContour[0] = 3;
  poly->points[0] = {1, 1};
  poly->points[1] = {20, 1};
  poly->points[2] = {20, 15};
  CDrawObj* polyObject = poly;
  doc->AddObject(&polyObject, true);

  // The kidney check: a 4D kidney and three candidate regions.
  CDrawDoc* kidney = docs.open({twk::shelltest::makeLayer(ballVolume(dims, 8, Fill::Signal, L"/data/kidney.nii")),
                                twk::shelltest::makeLayer(ballVolume(dims, 4, Fill::Ball, L"cortex")),
                                twk::shelltest::makeLayer(ballVolume(dims, 6, Fill::Ball, L"medulla")),
                                twk::shelltest::makeLayer(ballVolume(dims, 8, Fill::Ball, L"pelvis"))});
  CKidneySegVerifySession kidneyCheck;
  ASSERT_TRUE(kidneyCheck.Open(twk::optest::Documents::viewOf(kidney), kidney->GetActiveSet(),
                               kidney->GetActiveSet()->GetBaseVol(), true, true, true))
      << ui.lastMessage().toUtf8();

  // The live EdgeWave: a 3D ball in its blanket with a seed inside; the command opens a cropped
  // document and hands its session to the window.
  const DIM3D cube{40, 40, 40, 1};
  CDrawDoc* edges = docs.open({twk::shelltest::makeLayer(ballVolume(cube, 8, Fill::Signal, L"/data/edges.nii")),
                               twk::shelltest::makeLayer(ballVolume(cube, 8, Fill::Blanket, L"/data/blanket.nii"))});
  const double seed[6] = {18, 18, 18, 21, 21, 21};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(edges->GetActiveSet(), seed, 0, 0, "seed"));
  std::unique_ptr<CEdgeWaveLiveSession> live;
  TW_EWLVIEW liveView;
  liveView.open = [&](std::unique_ptr<CEdgeWaveLiveSession> session) {
    live = std::move(session);
    return true;
  };
  TW_SetEdgeWaveLiveView(liveView);
  VA_EWL edgeRecord = g_EWLParms;
  edgeRecord.correctNonuniformity = 0;
  ASSERT_TRUE(TW_EdgeWaveLive(edges->GetActiveSet(), twk::optest::Documents::viewOf(edges), &edgeRecord, L"ROI"))
      << ui.lastMessage().toUtf8();
  TW_SetEdgeWaveLiveView(TW_EWLVIEW{});
  ASSERT_TRUE(live);

  CSplitThrSession split;
  VA_SPLITTHRVALUE splitRecord;
  const double spacing[3] = {1, 1, 1};
  ASSERT_TRUE(split.Open(&view, set, L"A", L"B", 0x0000FF, 0xFFFF00, nullptr, spacing, &splitRecord))
      << ui.lastMessage().toUtf8();
  CDlgRoiStat3D roiStats(set->GetBaseVol(), 0, set->GetLayerVol(1)->frame, L"/data/ball_roi.nii", 0x00FF00, nullptr);
  ASSERT_TRUE(roiStats.OnInitDialog()) << ui.lastMessage().toUtf8();
  // The DICOM dialogs over the browser tests' folders: two patients' studies, an enhanced file.
  const auto& dicom = twk::dicomtest::fixtures();
  VolInfo fileInfo(twk::dicomtest::wide(dicom / "tree" / "A" / "enh" / "enhanced.dcm"));
  OpenDicomDir browser(twk::dicomtest::wide(dicom / "tree"), nullptr, nullptr, false, true, nullptr, false, true);
  CDlgPalvenGFR gfr;
  gfr.values.caseFolder = L"/cases/k1";
  gfr.DerivePaths();
  const double fitted[6] = {100, 110, 120, 130, 140, 0};
  const double intervals[8] = {1e60, 1e60, 1e60, 0, 0.25, 0.2, 0.3, 0};
  const CString names[2] = {L"Ktrans", L"ve"}, units[2] = {L"1/min", L""};
  TW_SINGLECURVE curves;
  curves.vol = set->GetBaseVol();
  curves.fitted = fitted;
  curves.intervals = intervals;
  curves.names = names;
  curves.units = units;
  curves.nReq = 2;

  const NamedDialog dialogs[] = {
      {"layers", [&] {
         auto panel = std::make_unique<CDlgLayerCtrl>(&view);
         EXPECT_TRUE(panel->OnInitDialog());
         return std::unique_ptr<QDialog>(std::move(panel));
       }},
      {"display window", [&] { return std::make_unique<CDlgVolIntWin>(set->GetLayer(0)); }},
      {"projection", [&] { return std::make_unique<CDlgVolProj>(&view, view.GetProjection()); }},
      {"polyline", [&] { return std::make_unique<CDlgPolyline>(poly); }},
      {"vector ROI", [&] { return std::make_unique<CDlgVROI>(vectorRoi); }},
      {"split threshold", [&] { return std::make_unique<CSplitThrDialog>(split); }},
      {"ROI statistics 3D", [&] { return std::make_unique<CRoiStat3DWindow>(roiStats); }},
      {"DICOM information", [&] {
         auto info = std::make_unique<CDlgVolInfo>(&fileInfo);
         EXPECT_TRUE(info->OnInitDialog());
         return std::unique_ptr<QDialog>(std::move(info));
       }},
      {"DICOM folder", [&] {
         auto dialog = std::make_unique<CDlgOpenDicomDir>(&browser);
         // Its study tree is built once it shows.
         dialog->show();
         for (int i = 0; i < 10000 && !dialog->Opened(); ++i) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
         EXPECT_TRUE(dialog->Opened());
         return std::unique_ptr<QDialog>(std::move(dialog));
       }},
      {"kidney check", [&] { return std::make_unique<CDlgKidneySegVerify>(&kidneyCheck); }},
      {"live EdgeWave", [&] {
         ui.answerMessage(IDNO);  // closed, it cancels: the cropped document's save question
         return std::make_unique<CEdgeWaveLiveDialog>(std::move(live));
       }},
      {"curves", [] {
         return std::make_unique<CDlgViewTac>(nullptr, L"t", L"Conc", L"mM", L"Time", L"sec", nullptr, nullptr, true);
       }},
      {"single curve results", [&] { return std::make_unique<CDlgDiduSingleCurveResult>(curves, L"report"); }},
      {"PALVEN GFR", [&] { return std::make_unique<CDlgPalvenGFRWindow>(&gfr); }},
  };
  expectEachFitsTheScreen(dialogs);
  split.Cancel();
  for (CDrawDoc* d : twk::optest::Documents::openedAfter(0)) d->SetModifiedFlag(false);
}

TEST(DialogSizes, OptionsDialogFitsALaptopScreen) {
  twk::shelltest::app();
  CDlgUserOpt options;
  EXPECT_LE(options.sizeHint().width(), kWidth);
  EXPECT_LE(options.sizeHint().height(), kHeight);
}

}  // namespace
