// "Verify and Postprocess Kidney Segmentation result" in its window, offscreen: the candidates'
// refusal, the merge of a tissue's candidates (numpy's logical_or as the reference), the tissues
// not allowed, the constraint by the cortex's convex hull (scikit-image's convex_hull_image slice
// by slice as the reference), "Rerun", Cancel, and the controls that drive the view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QLabel>
#include <QCheckBox>
#include <QTimer>
#include <QWheelEvent>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "DlgKidneySegVerify.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "DynExpDialogsQt.h"
#include "KidneySegVerify.h"
#include "OperationsTestKit.h"
#include "QtTestApp.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "Vol.h"
#include "testdata/KidneyPhantom.h"

using twk::optest::Documents;

namespace {

QApplication& app() { return twk::testkit::qtApp(); }

const DIM3D kDims{16, 12, 3, 5};

using Shape = std::function<bool(int x, int y, int z)>;

CDrawVol* candidate(const wchar_t* name, const Shape& inside, COLORREF colour = 0x0000FF) {
  CVol* roi = twk::optest::makeVolume(FRM_ROI, 1, DIM3D{kDims.w, kDims.h, kDims.d, 1},
                                      [&](int x, int y, int z, int) { return inside(x, y, z) ? 1.0 : 0.0; }, name);
  CDrawVol* layer = twk::testkit::makeLayer(roi);
  layer->filter.roiColor = int32_t(colour);
  layer->opacity = 30;
  return layer;
}

CDrawDoc* openCandidates(Documents& docs, std::vector<CDrawVol*> candidates) {
  CVol* base = twk::optest::makeVolume(FRM_INT, 16, kDims, [](int x, int y, int z, int t) {
    return 100.0 + x + 2 * y + 3 * z + 40.0 * t;
  });
  candidates.insert(candidates.begin(), twk::testkit::makeLayer(base));
  return docs.open(candidates);
}

std::vector<CString> names(const CDrawSet* set) {
  std::vector<CString> out;
  for (int i = 0; i < set->NumLayers(); ++i) out.push_back(set->GetLayerVol(i)->name);
  return out;
}

std::vector<std::vector<uint8_t>> bytes(const CDrawSet* set) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < set->NumLayers(); ++i) {
    const FRAME* f = set->GetLayerVol(i)->frame;
    out.emplace_back(f->data, f->data + size_t(f->lineBytes) * size_t(f->dim.h) * size_t(f->dim.d) * size_t(f->dim.t));
  }
  return out;
}

// While installed, each modal window, once shown, runs the next queued step; a window the step
// leaves open is then closed with OK.
class ModalScript {
 public:
  ModalScript() {
    TW_InstallDynExpDialogs([this](const std::function<bool()>& run) {
      QTimer::singleShot(0, [this] {
        auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!window) return;
        titles.push_back(window->windowTitle());
        std::function<void(QDialog*)> step;
        if (!steps.empty()) step = std::move(steps.front()), steps.pop_front();
        if (step) step(window);
        if (window->isVisible()) window->accept();
      });
      return run();
    });
  }
  ~ModalScript() { TW_RemoveDynExpDialogs(); }
  std::deque<std::function<void(QDialog*)>> steps;
  std::vector<QString> titles;
};

CDlgKidneySegVerify* verifyWindow(QDialog* window) { return qobject_cast<CDlgKidneySegVerify*>(window); }

bool runVerify(CDrawDoc* doc, bool* rerun, bool collectingSystem = false) {
  CDrawSet* set = doc->GetActiveSet();
  return TW_DlgKidneySegVerify(Documents::viewOf(doc), set, set->GetBaseVol(), true, true, collectingSystem, rerun);
}

// The reference of a Python expression over the candidates' .npy files a, b, ... (z, y, x), as an
// ROI of the candidates' grid.
FramePtr reference(const std::vector<const FRAME*>& rois, const std::string& expression) {
  const std::string folder = twk::testing::testFolder("reference").string();
  std::string script = "import numpy as np\nfrom skimage.morphology import convex_hull_image\n";
  for (size_t i = 0; i < rois.size(); ++i) {
    const std::string path = folder + "/" + char('a' + i) + ".npy";
    EXPECT_TRUE(twk::kidneytest::saveRoiNpy(rois[i], 0, path));
    script += std::string(1, char('a' + i)) + " = np.load('" + path + "').astype(bool)\n";
  }
  script += "def hull(m):\n    return np.stack([convex_hull_image(s) if s.any() else s for s in m])\n";
  script += "np.save('" + folder + "/out.npy', np.asarray(" + expression + ").astype(np.uint8))\n";
  EXPECT_TRUE(twk::kidneytest::runPython(folder, script));
  FramePtr values = twk::kidneytest::loadNpy(folder + "/out.npy");
  if (!values) return nullptr;
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, values->dim, 0.0));
  for (int z = 0; z < values->dim.d; ++z)
    for (int y = 0; y < values->dim.h; ++y)
      for (int x = 0; x < values->dim.w; ++x)
        if (twk::voxelValue(values.get(), x, y, z, 0) != 0) twk::setRoiBit(roi.get(), x, y, z, 0, true);
  return roi;
}

bool sameVoxels(const FRAME* a, const FRAME* b) {
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x)
        if (twk::roiBit(a, x, y, z, 0) != twk::roiBit(b, x, y, z, 0)) return false;
  return true;
}

// Shapes: two overlapping cortex blocks, a medulla block between them.
const Shape kLeftBlock = [](int x, int y, int) { return x >= 2 && x <= 6 && y >= 2 && y <= 8; };
const Shape kRightBlock = [](int x, int y, int) { return x >= 5 && x <= 11 && y >= 4 && y <= 9; };
const Shape kMiddle = [](int x, int y, int z) { return x >= 7 && x <= 8 && y >= 1 && y <= 2 && z == 1; };
const Shape kLate = [](int x, int y, int) { return x >= 13 && y >= 9; };

}  // namespace

TEST(KidneySegVerify, SeventeenCandidatesAreRefused) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ModalScript script;
  std::vector<CDrawVol*> many;
  for (int k = 0; k < 17; ++k) many.push_back(candidate(L"MEDULLA", kLeftBlock));
  CDrawDoc* doc = openCandidates(docs, many);
  const auto before = names(doc->GetActiveSet());
  bool rerun = true;
  EXPECT_FALSE(runVerify(doc, &rerun));
  EXPECT_FALSE(rerun);
  EXPECT_EQ(ui.lastMessage(), L"CDlgKidneySegVerify::OnInitDialog : Invalid number of Layers");
  EXPECT_TRUE(script.titles.empty());  // no window opened
  EXPECT_EQ(names(doc->GetActiveSet()), before);
  // No candidate at all, likewise.
  CDrawDoc* bare = openCandidates(docs, {});
  EXPECT_FALSE(runVerify(bare, nullptr));
  EXPECT_EQ(ui.lastMessage(), L"CDlgKidneySegVerify::OnInitDialog : Invalid number of Layers");
}

TEST(KidneySegVerify, OkMergesEachTissueAndDropsWhatIsNotAllowed) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ModalScript script;
  CDrawDoc* doc = openCandidates(docs, {candidate(L"CORTEX", kLeftBlock), candidate(L"medulla", kMiddle),
                                        candidate(L"Cortex", kRightBlock), candidate(L"COLLECTING SYSTEM", kLate),
                                        candidate(L"something else", kLate)});
  CDrawSet* set = doc->GetActiveSet();
  FramePtr expected = reference({set->GetLayerVol(1)->frame, set->GetLayerVol(3)->frame}, "np.logical_or(a, b)");
  ASSERT_TRUE(expected);
  FramePtr medulla(VA_VolClone(set->GetLayerVol(2)->frame));
  std::vector<int> rows;
  script.steps.push_back([&](QDialog* window) {
    CDlgKidneySegVerify* w = verifyWindow(window);
    for (int k = 0; k < 16; ++k)
      for (int row = 0; row < 4; ++row)
        if (w->Radio(k, row)->isChecked()) rows.push_back(row);
    // Columns past the candidates are greyed.
    EXPECT_FALSE(w->Radio(5, 0)->isEnabled());
    EXPECT_FALSE(w->Swatch(5)->isEnabled());
    w->Constrain()->setChecked(false);
    w->Button(L"OK")->click();
  });
  bool rerun = true;
  ASSERT_TRUE(runVerify(doc, &rerun));
  EXPECT_FALSE(rerun);
  EXPECT_EQ(script.titles, (std::vector<QString>{QStringLiteral("Verify and Postprocess Kidney Segmentation result")}));
  // The rows came from the names, whatever their case; the rest are NONE.
  EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + 6), (std::vector<int>{0, 1, 0, 2, 3, 3}));
  // The collecting system is not allowed here: it goes with the NONE candidate.
  ASSERT_EQ(names(set), (std::vector<CString>{L"/data/vol.nii", L"CORTEX", L"MEDULLA"}));
  EXPECT_TRUE(sameVoxels(set->GetLayerVol(1)->frame, expected.get()));
  EXPECT_TRUE(sameVoxels(set->GetLayerVol(2)->frame, medulla.get()));
  EXPECT_EQ(set->GetActive(), 1);
}

TEST(KidneySegVerify, TheCortexHullConstrainsTheOtherTissues) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ModalScript script;
  // A cortex ring on each slice; the medulla fills it and has one voxel far outside, and the
  // collecting system (allowed here) sits partly outside.
  const Shape ring = [](int x, int y, int) {
    const bool outer = x >= 2 && x <= 10 && y >= 2 && y <= 9, inner = x >= 4 && x <= 8 && y >= 4 && y <= 7;
    return outer && !inner;
  };
  const Shape medullaShape = [](int x, int y, int z) {
    return (x >= 4 && x <= 8 && y >= 4 && y <= 7) || (x == 14 && y == 1 && z == 2);
  };
  const Shape systemShape = [](int x, int y, int) { return x >= 7 && x <= 13 && y >= 5 && y <= 6; };
  CDrawDoc* doc = openCandidates(docs, {candidate(L"CORTEX", ring), candidate(L"MEDULLA", medullaShape),
                                        candidate(L"COLLECTING SYSTEM", systemShape)});
  CDrawSet* set = doc->GetActiveSet();
  const FRAME* c = set->GetLayerVol(1)->frame;
  FramePtr medulla = reference({c, set->GetLayerVol(2)->frame}, "b & hull(a)");
  FramePtr system = reference({c, set->GetLayerVol(3)->frame}, "b & hull(a)");
  FramePtr cortex(VA_VolClone(c));
  ASSERT_TRUE(medulla && system);
  EXPECT_FALSE(twk::roiBit(medulla.get(), 14, 1, 2, 0));
  script.steps.push_back([](QDialog* window) {
    EXPECT_TRUE(verifyWindow(window)->Constrain()->isChecked());  // on at first
  });
  ASSERT_TRUE(runVerify(doc, nullptr, true));
  ASSERT_EQ(names(set), (std::vector<CString>{L"/data/vol.nii", L"CORTEX", L"MEDULLA", L"COLLECTING SYSTEM"}));
  EXPECT_TRUE(sameVoxels(set->GetLayerVol(1)->frame, cortex.get()));
  EXPECT_TRUE(sameVoxels(set->GetLayerVol(2)->frame, medulla.get()));
  EXPECT_TRUE(sameVoxels(set->GetLayerVol(3)->frame, system.get()));
}

TEST(KidneySegVerify, RerunCancelAndNothingChosenLeaveTheSet) {
  app();
  const struct {
    const char* what;
    std::function<void(CDlgKidneySegVerify*)> act;
    bool result, rerun;
  } cases[] = {
      {"Rerun", [](CDlgKidneySegVerify* w) { w->Button(L"Rerun")->click(); }, false, true},
      {"Cancel", [](CDlgKidneySegVerify* w) { w->Button(L"Cancel")->click(); }, false, false},
      {"every row NONE",
       [](CDlgKidneySegVerify* w) {
         w->Radio(0, 3)->click();
         w->Radio(1, 3)->click();
         w->Button(L"OK")->click();
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    ModalScript script;
    CDrawDoc* doc = openCandidates(docs, {candidate(L"CORTEX", kLeftBlock), candidate(L"MEDULLA", kMiddle)});
    CDrawSet* set = doc->GetActiveSet();
    const auto n = names(set);
    const auto b = bytes(set);
    script.steps.push_back([&](QDialog* window) { c.act(verifyWindow(window)); });
    bool rerun = !c.rerun;
    EXPECT_EQ(runVerify(doc, &rerun), c.result);
    EXPECT_EQ(rerun, c.rerun);
    EXPECT_EQ(names(set), n);
    EXPECT_TRUE(bytes(set) == b);
  }
}

TEST(KidneySegVerify, ControlsDriveTheView) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ModalScript script;
  CDrawDoc* doc = openCandidates(docs, {candidate(L"CORTEX", kLeftBlock, 0x0000FF), candidate(L"MEDULLA", kMiddle, 0x00FF00)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const VA_VOLPROJ* projection = set->FindViewProjection(view);
  set->VolChangeSlice(view, 1 | 2 | 4, 1, 1, 3);
  script.steps.push_back([&](QDialog* window) {
    CDlgKidneySegVerify* w = verifyWindow(window);
    // The sliders start at the view's time point and layer 1's opacity.
    EXPECT_EQ(w->TimeSlider()->maximum(), 4);
    EXPECT_EQ(w->TimeSlider()->value(), 1);
    EXPECT_EQ(w->TimeLabel()->text(), QStringLiteral("Time index = 1"));
    EXPECT_EQ(w->AlphaSlider()->value(), 30);
    w->TimeSlider()->setValue(3);
    EXPECT_EQ(projection->timeIndex, 3);
    EXPECT_EQ(w->TimeLabel()->text(), QStringLiteral("Time index = 3"));
    w->Button(L">")->click();
    EXPECT_EQ(projection->timeIndex, 4);
    EXPECT_EQ(w->TimeSlider()->value(), 4);
    w->Button(L"<")->click();
    EXPECT_EQ(projection->timeIndex, 3);
    // The arrow keys reach the view from any control: left and right step in time, up and down
    // through the slices; the wheel scrolls the slices.
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QApplication::sendEvent(w->AlphaSlider(), &left);
    EXPECT_EQ(projection->timeIndex, 2);
    EXPECT_EQ(w->TimeLabel()->text(), QStringLiteral("Time index = 2"));
    const int slice = projection->slice;
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(w, &up);
    EXPECT_NE(projection->slice, slice);
    const int afterKey = projection->slice;
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &wheel);
    EXPECT_NE(projection->slice, afterKey);
    // Alpha: every ROI layer's opacity.
    w->AlphaSlider()->setValue(40);
    EXPECT_EQ(w->AlphaLabel()->text(), QStringLiteral("Alpha = 40"));
    EXPECT_EQ(set->GetLayer(1)->opacity, 40);
    EXPECT_EQ(set->GetLayer(2)->opacity, 40);
    EXPECT_EQ(set->GetLayer(0)->opacity, 100);
    // A swatch opens its candidate's curve.
    w->Swatch(1)->click();
    w->Button(L"Cancel")->click();
  });
  script.steps.push_back(nullptr);  // the curve window: closed with OK
  EXPECT_FALSE(runVerify(doc, nullptr));
  ASSERT_EQ(script.titles.size(), 2u);
  // The curve window's title carries its curve kind after the caller's title.
  EXPECT_TRUE(script.titles[1].startsWith(QStringLiteral("Cortex model fit"))) << script.titles[1].toStdString();
}

// A merge that fails part-way (the cortex candidates merge, then a 4D medulla candidate cannot join
// the 3D one) leaves every candidate as it was: the merges are made on copies and the set takes
// all of them or none.
TEST(KidneySegVerify, AFailedMergeChangesNothing) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ModalScript script;
  CVol* roi4D = twk::optest::makeVolume(FRM_ROI, 1, kDims, [](int x, int y, int z, int) {
    return kRightBlock(x, y, z) ? 1.0 : 0.0;
  }, L"MEDULLA");
  CDrawDoc* doc = openCandidates(docs, {candidate(L"CORTEX", kLeftBlock), candidate(L"CORTEX", kRightBlock),
                                        candidate(L"MEDULLA", kMiddle), twk::testkit::makeLayer(roi4D)});
  CDrawSet* set = doc->GetActiveSet();
  const auto n = names(set);
  const auto b = bytes(set);
  script.steps.push_back([](QDialog* window) {
    verifyWindow(window)->Constrain()->setChecked(false);
    verifyWindow(window)->Button(L"OK")->click();
  });
  bool rerun = true;
  EXPECT_FALSE(runVerify(doc, &rerun));
  EXPECT_FALSE(rerun);
  EXPECT_EQ(script.titles.size(), 1u);
  EXPECT_EQ(names(set), n);
  EXPECT_TRUE(bytes(set) == b);
}
