#pragma once
// "Extract ROIs from LabelMap": the label-map split of the layer sets.

class CDrawSet;
class CVol;
struct FRAME;

namespace twk::seg {

// One ROI layer "atlas region <label>" per region of the operand label map, all of them or those of
// the entered list. True when every asked layer was added; false (silently) for a set that is not a
// volume set.
bool AtlasSplit(CDrawSet& set);

// One ROI layer per label value present in the label map (values 1 to its rounded maximum over all
// time points), on the template's geometry, opacity 33 % and a new ROI colour each. A value below
// nameCount takes names[value] and is skipped when that entry is null; any other value (or every
// value without names) is named "region <value>". The first failed insertion ends the loop. True
// in every case, also when no label is present; the label map stays the caller's.
bool AtlasSplitToLayers(CDrawSet& set, CVol* templateVol, const FRAME* labels, const wchar_t* const* names,
                        int nameCount);

}  // namespace twk::seg
