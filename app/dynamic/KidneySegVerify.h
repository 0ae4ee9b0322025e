#pragma once
// "Verify and Postprocess Kidney Segmentation result" (CDlgKidneySegVerify): the candidate ROI
// layers of a kidney segmentation (layers 1 .. n of the result set, layer 0 its 4D base volume,
// 1 <= n <= 16) checked one by one against their mean curves and the image, each assigned to a
// tissue ("CORTEX", "MEDULLA", "COLLECTING SYSTEM") or discarded ("NONE"), then merged into one ROI
// layer per tissue. The dialog is modal but drives the document's view: the time and alpha
// sliders, "<" and ">", the arrow keys and the mouse wheel move the view.
//
// CKidneySegVerifySession is the dialog's logic without a window: the Qt window
// (qt/DlgKidneySegVerify.h) drives it, tests drive it directly.

#include <functional>
#include <vector>

#include "CString.h"
#include "TwkTypes.h"

class CDrawSet;
class CDrawView;
class CVol;

// The tissue rows of a candidate.
enum TW_KIDNEYTISSUE : int {
  TW_TISSUE_CORTEX = 0,
  TW_TISSUE_MEDULLA = 1,
  TW_TISSUE_COLLECTING_SYSTEM = 2,
  TW_TISSUE_NONE = 3,
};
// "CORTEX", "MEDULLA", "COLLECTING SYSTEM", "NONE".
const wchar_t* TW_KidneyTissueName(int row);
// The row of a layer name (ignoring case); anything but the three tissues gives NONE.
int TW_KidneyTissueOfName(const CString& name);

class CKidneySegVerifySession {
 public:
  static constexpr int kMaxCandidates = 16;

  // The opening: the set must be a volume set ("Volumetric Entity is required") of 2 to 17 layers
  // ("Invalid number of Layers"), both under "CDlgKidneySegVerify::OnInitDialog"; the time index
  // is the view's, the alpha the opacity of layer 1; each candidate's curve is the mean of the
  // base volume inside it ("Calculate Tac curves"; Esc or a failed curve cancels) and its row comes
  // from its layer name. False when the dialog is to close as cancelled.
  bool Open(CDrawView* view, CDrawSet* set, CVol* base, bool cortexAllowed, bool medullaAllowed,
            bool collectingSystemAllowed);

  int Candidates() const { return int(rows_.size()); }
  int Row(int k) const { return rows_[size_t(k)]; }
  void SetRow(int k, int row) { rows_[size_t(k)] = row; }
  COLORREF Colour(int k) const { return colours_[size_t(k)]; }
  // Candidate k's curve in the order of the base volume's dynamic dimension, and those values.
  const std::vector<double>& Curve(int k) const { return curves_[size_t(k)]; }
  const std::vector<double>& Times() const { return times_; }

  int TimeIndex() const { return time_; }
  int TimeCount() const { return timeCount_; }
  // The time slider: the view's time point of the set, the voxel read-out, the view redrawn.
  void SetTimeIndex(int t);
  // "<" and ">": one time point back or forward through the view's scrolling.
  void StepTime(bool forward);
  int Alpha() const { return alpha_; }
  // The alpha slider: the opacity of every ROI layer of the set.
  void SetAlpha(int alpha);
  // The arrow keys (37 .. 40) and the wheel (one slice per notch, down for a negative turn).
  void Key(int key);
  void Wheel(int delta);
  CString TimeText() const;   // "Time index = %u"
  CString AlphaText() const;  // "Alpha = %u"

  // "Constrain result by Cortex ROI" (initially on).
  bool constrain = true;

  // OK: the rows of tissues not allowed become NONE; with every row NONE the set stays as it is.
  // Otherwise the candidates of each tissue are merged into its first one (union), the others and
  // the NONE layers deleted, the kept layers named by their tissue, and with the constraint every
  // kept ROI but the first cortex is cut to the cortex's slice-by-slice convex hull. The merges and
  // the hull are made on copies first: the set changes only when all of them succeeded (true);
  // a failure leaves the set as it was (false).
  bool Ok();

  CDrawView* View() const { return view_; }
  CDrawSet* Set() const { return set_; }

 private:
  void redraw();
  CDrawView* view_ = nullptr;
  CDrawSet* set_ = nullptr;
  CVol* base_ = nullptr;
  bool allowed_[3] = {true, true, false};
  std::vector<int> rows_;
  std::vector<COLORREF> colours_;
  std::vector<std::vector<double>> curves_;
  std::vector<double> times_;
  int time_ = 0, timeCount_ = 1, alpha_ = 20;
};

// Runs the dialog modally: true on OK (Ok's result). "Rerun" returns false with *rerun set; Cancel
// returns false. Callers delete the candidate layers when it returns false and run the
// segmentation again when the rerun flag is set. Without the program's window the rows are asked
// as a prompt (one choice per candidate, the constraint and "Rerun").
bool TW_DlgKidneySegVerify(CDrawView* view, CDrawSet* set, CVol* base, bool cortexAllowed, bool medullaAllowed,
                           bool collectingSystemAllowed, bool* rerun);

// The window: runs modally over an open session; OK (1), Cancel (0) or Rerun (2).
enum TW_KIDNEYSEGVERIFYRESULT : int { TW_VERIFY_CANCEL = 0, TW_VERIFY_OK = 1, TW_VERIFY_RERUN = 2 };
using TW_KIDNEYSEGVERIFYVIEW = std::function<int(CKidneySegVerifySession& session)>;
void TW_SetKidneySegVerifyView(TW_KIDNEYSEGVERIFYVIEW view);
