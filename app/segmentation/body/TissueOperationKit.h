#pragma once
// Steps that the abdominal fat and the lung operations share: the working volume, the view's
// current slice, result layers and the layer lookup of the reports.

#include "CString.h"
#include "volume/Frame.h"

class CDrawSet;
class CDrawView;
class CVol;

namespace twk::tissue {

// "<where> : <text>" in a message box.
void Message(const wchar_t* where, const CString& text);

// The signal volume by the operand rule; without one (and no ambiguity, which the rule reports)
// "Signal Intensity volume is required".
CVol* WorkVolume(CDrawSet& set, const wchar_t* where);

// The slice the view shows of the set; false with "Single slice processing is not availble in
// Film View mode" for a film view (and false without a view or projection).
bool ViewSlice(CDrawSet& set, CDrawView* view, const wchar_t* where, int* slice);

// The frame as the last layer, made like templateVol; the layer takes the frame (what it did not
// take stays held). percent -1 and colour -1 leave the defaults.
bool AddLayer(CDrawSet& set, const CString& name, CVol* templateVol, FramePtr& frame, int percent = -1,
              int colour = -1);

// The last volume layer whose file title contains the text, ignoring case (the newest result);
// null when none does, with "Layer containing %s not found" when report is set.
CVol* LastLayerContaining(const CDrawSet& set, bool report, const wchar_t* text);

}  // namespace twk::tissue
