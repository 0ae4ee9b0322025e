// The lists of a DICOM data set walked once each (DicomLists.h).

#include "DicomLists.h"

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcsequen.h"

namespace twk::dicom {

namespace {

// Every object of a container, each found from the one before: the toolkit keeps its place in the
// list, so each step is one move.
template <class T>
std::vector<T*> objectsOf(DcmObject* container) {
  std::vector<T*> out;
  if (!container) return out;
  for (DcmObject* o = container->nextInContainer(nullptr); o; o = container->nextInContainer(o)) out.push_back(static_cast<T*>(o));
  return out;
}

}  // namespace

std::vector<DcmElement*> elementsOf(DcmItem* item) { return objectsOf<DcmElement>(item); }

std::vector<DcmItem*> itemsOf(DcmSequenceOfItems* sequence) { return objectsOf<DcmItem>(sequence); }

std::vector<DcmPixelItem*> fragmentsOf(DcmPixelSequence* sequence) {
  std::vector<DcmPixelItem*> all = objectsOf<DcmPixelItem>(sequence);
  if (!all.empty()) all.erase(all.begin());
  return all;
}

}  // namespace twk::dicom
