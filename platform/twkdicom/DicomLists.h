#pragma once
// The lists of a DICOM data set walked once each: the toolkit's getElement(i) and getItem(i) walk
// their list from its start at every call, so a loop over them costs the square of the list (a
// pixel sequence of a million fragments, a sequence of a million records, never ended). Each walk
// here follows an object from the one before, one step each, and gives the list in order.

#include <vector>

class DcmElement;
class DcmItem;
class DcmPixelItem;
class DcmPixelSequence;
class DcmSequenceOfItems;

namespace twk::dicom {

std::vector<DcmElement*> elementsOf(DcmItem* item);
std::vector<DcmItem*> itemsOf(DcmSequenceOfItems* sequence);
// The fragments of a pixel sequence: its items after the offset table.
std::vector<DcmPixelItem*> fragmentsOf(DcmPixelSequence* sequence);

}  // namespace twk::dicom
