#pragma once
// "EdgeWave Live with Constraint ROI" (CDlgEWL): EdgeWave from one seed inside a constraint ROI
// (the blanket), tuned while the result is watched. It works on a temporary document cropped to
// the blanket's box; Accept writes the result into the source set at the crop box, Cancel leaves the
// source set alone; both close the temporary document.
//
// CEdgeWaveLiveSession is the dialog's logic without a window: the Qt window
// (qt/EdgeWaveLiveDialog.h) drives it with its buttons, edits and slider, tests drive it directly.
// The live range runs EdgeWave over a grid of peel distances x edge thresholds on the crop (one
// shared edge map and value caches), sorts the results by volume, drops empty and repeated ones and
// puts them on the slider.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "volume/Frame.h"
#include "AppOptions.h"
#include "DisplaySwitches.h"
#include "CString.h"
#include "TwkTypes.h"
#include "roi/EdgeWaveLive.h"

struct HIGHOBJ;

class CDrawDoc;
class CDrawObj;
class CDrawSet;
class CDrawVol;
class CDrawView;
class CVol;
enum class TW_OBJECT_REMOVAL;

// The records of the view command and of the kidney workflow.
extern VA_EWL g_EWLParms;
extern VA_EWL g_EWLParmsKidney;

class CEdgeWaveLiveSession {
 public:
  enum class Field { EdgeThreshold, Peel, GrowFactor, SiLow, SiHigh };
  struct Entry {
    FramePtr roi;
    int64_t count = 0;
    double edgeThreshold = 0, peel = 0;
  };

  CEdgeWaveLiveSession() = default;
  ~CEdgeWaveLiveSession();
  CEdgeWaveLiveSession(const CEdgeWaveLiveSession&) = delete;
  CEdgeWaveLiveSession& operator=(const CEdgeWaveLiveSession&) = delete;

  // The opening: the temporary set (of the cropped document) with its blanket ROI and seed, the
  // record, the result layer's name, the source set, its blanket ROI and the seed the crop carried
  // (null: none known), the crop box in the source volume and its time point. Checks the working volume, the blanket and isotropy, hides the
  // blanket layer and the seed, crops the working volume and blanket to the blanket's box widened by
  // up to 3 voxels, computes the edge map (the edge threshold starts at its maximum) and switches
  // the interpolated display off. False after its message (nothing kept); Process is not run yet.
  bool Open(CDrawSet* tempSet, CVol* blanket, CDrawSet* seed, VA_EWL* record, const CString& name, CDrawSet* sourceSet,
            CVol* sourceBlanket, CDrawSet* sourceSeed, const RECT3D& cropBox, int t);

  // One EdgeWave with the present values; the result becomes the live layer. Nothing while busy.
  bool Process();
  // The live range (peel steps x edge steps of the values); false when refused or stopped.
  bool Range();
  // The slider picked range entry i.
  void SelectEntry(int i);
  // "<<" (down) and ">>" (up): x 0.9 (floor 0) and x 1.1, rounded to 0.01, then Process.
  void StepField(Field field, bool up);
  // The spin arrows: + or - 0.01 (floor 0), then Process; nothing while busy.
  void SpinField(Field field, bool up);
  // An edit changed: the value is taken; range cleared, live layer removed, Process enabled.
  void SetField(Field field, double value);
  double FieldValue(Field field) const;
  // The check boxes "peel and grow" and "use edges" (both run Process) and "Correct nonuniformity".
  void SetPeelAndGrow(bool on);
  void SetUseEdges(bool on);
  void SetCorrectNonuniformity(bool on);
  // The two check boxes taken together as values typed at once: range cleared, live layer removed,
  // Process enabled (not run).
  void SetPeelAndGrowAndEdges(bool peelAndGrow, bool useEdges);
  // "Settings": the texture-edge dialog on the edge settings (the map is computed again when its
  // radii, metric or weights changed); on OK the range is cleared and Process runs.
  bool EdgeSettings();
  // "N3  Options": the N3 dialog; on OK the corrected values are dropped with the live layer.
  bool N3Options();
  // Accept writes the live ROI into the source set (when there is one) in place of its blanket ROI,
  // and takes the seed out of the source; the source's other vector ROIs stay. Cancel does not. Both
  // ask first the temporary document's save question, its window shown: Cancel there (or a save
  // that failed) keeps the session and both documents as they were, and the answer is false. Then
  // both close the temporary document and restore the display options, call the end callback, and
  // answer true. Accept also refuses, saying so, a live ROI that changed since its volume was shown
  // (a tool drew in it), or whose change was first shown by ShowChangedResultOnReturn: the volume
  // shown is then the one the next Accept takes.
  bool Accept();
  bool Cancel();
  // Called once when the session ends (accepted or not; a session dropped unfinished counts as not
  // accepted), after the source set took the result: the caller's clean-up of what it prepared.
  void SetOnEnd(std::function<void(bool accepted)> onEnd) { onEnd_ = std::move(onEnd); }
  // Called once when what the session works on went away under it: the temporary or the source
  // document closed (the session has then ended as cancelled, at once, while that document's
  // objects still existed), or either set, the blanket ROI of either or the live layer was deleted
  // or taken out (a menu row ran meanwhile; the session goes on no further and ends as cancelled at
  // its next step, Verify). The window closes itself, after the caller. The seed's box is taken at
  // the opening: the seed may go. Told again when a session that lost something ends later (its
  // temporary document's question was cancelled first).
  void SetOnLost(std::function<void()> onLost) { onLost_ = std::move(onLost); }
  // Whether both sets, their blanket ROIs and the live layer are still in their sets and
  // documents. When one is gone the session says what went, once, and ends as cancelled (Cancel,
  // whose question may keep it until the next Cancel), and the answer is false. Every step of the
  // session checks it first.
  bool Verify();
  // Something the session works on went: nothing but Cancel is left to do.
  bool Lost() const { return lost_ != nullptr; }
  // Called after a menu row changed the live ROI in place: the volume text shows it as it is now.
  void SetOnResultChanged(std::function<void()> onChanged) { onResultChanged_ = std::move(onChanged); }
  // The live ROI as Accept would take it, counted again: when it is not what the volume text
  // shows, the text follows it and the answer is true.
  bool ShowChangedResult();
  // The same when the user comes back into the window: the click that brings the user back may be
  // the one on Accept, which then has not been seen to show the change. A change found here is
  // refused once by the next Accept, which says so.
  bool ShowChangedResultOnReturn();

  const VA_EWL& Values() const { return values_; }
  bool Busy() const { return busy_; }
  bool ProcessEnabled() const { return processEnabled_; }
  bool AcceptEnabled() const { return acceptEnabled_; }
  bool Finished() const { return finished_; }
  // The live ROI's volume ("%8.2lf cm3") as Accept takes it; empty without one.
  const CString& VolumeText() const { return volumeText_; }
  // "%8.2lf,%8.2lf" of the range's edge thresholds and peel distances (empty: no spread).
  const CString& EdgeRangeText() const { return edgeRangeText_; }
  const CString& PeelRangeText() const { return peelRangeText_; }
  bool HasRange() const { return rangeCount_ >= 2; }
  int SliderMaximum() const { return HasRange() ? rangeCount_ - 1 : 0; }
  int SliderPosition() const { return sliderPosition_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  double EdgeMapMaximum() const { return edgeMax_; }
  CVol* LiveRoi() const;
  CDrawDoc* TemporaryDocument() const { return tempDoc_; }
  const wchar_t* Caption() const { return L"EdgeWave Live with Constraint ROI"; }

 private:
  FramePtr runOnce(const VA_EWL& record, bool show);
  void show(const FRAME* roi);
  void removeLiveLayer();
  void clearRange();
  void changed();
  void rangeTexts();
  bool askAboutTemporary();
  FramePtr acceptedPart(bool showErrors) const;
  void setVolumeText(int64_t count);
  void closeTemporary();
  void release();
  void documentClosing(CDrawDoc* doc);
  void endAfterClosing();
  void objectRemoved(const CDrawObj* object, TW_OBJECT_REMOVAL how);
  void lose(const wchar_t* what);
  void setValue(Field f, double v);

  CDrawDoc* tempDoc_ = nullptr;
  CDrawSet* tempSet_ = nullptr;
  CDrawVol* blanketLayer_ = nullptr;
  CDrawSet* seed_ = nullptr;
  VA_EWL* record_ = nullptr;
  VA_EWL values_;
  CString name_;
  CDrawSet* sourceSet_ = nullptr;
  CDrawDoc* sourceDoc_ = nullptr;
  int closingWatch_ = 0;
  int removalWatch_ = 0;
  int commandWatch_ = 0;
  std::function<void()> onLost_;
  std::function<void()> onResultChanged_;
  // What went under the session (the message of its end), null while everything is there; told
  // once.
  const wchar_t* lost_ = nullptr;
  bool lostTold_ = false;
  CDrawVol* sourceBlanketLayer_ = nullptr;
  RECT3D cropBox_{};
  int t_ = 0;
  CDrawVol* live_ = nullptr;
  // The voxels of the live ROI that the volume text shows (-1: none).
  int64_t shownCount_ = -1;
  // The text changed on the user's return to the window and no Accept has refused it yet.
  bool changeUnseen_ = false;
  // The source's vector ROI that the seed was cropped from: the one Accept takes out.
  CDrawSet* sourceSeed_ = nullptr;
  int liveColour_ = -1, liveOpacity_ = 20;
  // The display switches held off while the session is open, given back when it ends.
  std::unique_ptr<TW_DISPLAY_SWITCHES_HELD> displaySwitches_;
  // The working crop (the blanket's box + 3 voxels in the temporary document).
  FramePtr cropVolume_;
  FramePtr cropBlanket_;
  RECT3D workBox_{};
  SPC spc_{1, 1, 1};
  DRECT3D seedBox_{};
  double* edgeMap_ = nullptr;
  double edgeMax_ = 0;
  VA_EWLCACHE plain_, corrected_;
  std::vector<Entry> entries_;
  int rangeCount_ = 0, sliderPosition_ = 0;
  bool busy_ = false, processEnabled_ = true, acceptEnabled_ = false, finished_ = false;
  std::function<void(bool)> onEnd_;
  CString volumeText_, edgeRangeText_, peelRangeText_;
};

// Opens the dialog over a new session: the program's modeless window (TW_SetEdgeWaveLiveView), or
// headless the values as a prompt, then Process and Accept (Cancel cancels). True when it opened.
// onEnd (may be empty) is the session's end callback (CEdgeWaveLiveSession::SetOnEnd).
bool TW_OpenDlgEWL(CDrawSet* tempSet, CVol* blanket, CDrawSet* seed, VA_EWL* record, const CString& name,
                   CDrawSet* sourceSet, CVol* sourceBlanket, CDrawSet* sourceSeed, const RECT3D& cropBox, int t,
                   std::function<void(bool accepted)> onEnd = {});

// The program's window: whether any floating dialog is open, and the opener of the modeless window
// that takes the opened session (false: it could not open).
struct TW_EWLVIEW {
  std::function<bool()> anyFloatingOpen;
  std::function<bool(std::unique_ptr<CEdgeWaveLiveSession> session)> open;
};
void TW_SetEdgeWaveLiveView(TW_EWLVIEW view);
// The N3 dialog of "N3  Options" (the filter commands install theirs).
void TW_SetEdgeWaveLiveN3Dialog(std::function<bool(VA_N3PARM*)> dialog);
bool TW_AnyFloatingDialogOpen();

// Whether a seed (a vector ROI's box: voxel i covers [i, i + 1); a box of no extent on an axis
// stands for the voxel it lies in) holds at least one voxel of time point t of the ROI frame. A seed
// outside the region it is to grow in is no seed: a landmark of the user's, say.
bool TW_SeedMeetsRoi(const HIGHOBJ& seed, const FRAME* roi, int t);

// "EdgeWave-Live with Single Seed and Constraint ROI": checks the set, crops the document to the
// blanket ROI's box at the view's time point and opens the dialog there. The single vector ROI of
// the crop is the seed only when it meets the blanket ROI. The source document's
// modified flag is left as it was: only Accept changes it. True when it opened; onEnd as
// TW_OpenDlgEWL's (called only when it opened).
bool TW_EdgeWaveLive(CDrawSet* set, CDrawView* view, VA_EWL* record, const CString& name,
                     std::function<void(bool accepted)> onEnd = {});
