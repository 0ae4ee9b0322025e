#pragma once
// Digests of what the document file would hold of a document, made by the document writer itself
// into a digest file (MemFile.h) instead of memory: two digests differ exactly when saving would
// write something else, so they tell whether a step changed the document.
//
// Left out, as not the document's own content: the header line (the build), the background colour
// (a reader takes the option's), the saved view's projection record (the slice, time point and
// plane a view shows) with a vector ROI's world rectangle (the bounds of its last drawing, for the
// slice shown). The kinetic-model block is the document's own (KineticSetup.h). The DICOM headers that the writer
// makes for a volume without records of its own carry fresh UIDs in each file: a digest takes the
// facts they are made from (slice positions and dynamic coordinates besides the record) in their
// place, and gives headers made from records the same UIDs each time. A digest costs one pass over
// the voxels and no copy of them.

#include <cstdint>
#include <vector>

class CDrawDoc;
class CDrawObj;

namespace twk::files {

struct OBJECT_DIGEST {
  uint64_t digest = 0;           // the whole object record (a volume set with its layers)
  uint64_t own = 0;              // a volume set's own record without its entries; else digest
  std::vector<uint64_t> layers;  // a volume set's entries (its layers) in order
  bool written = false;          // the writer takes the object (a save of it would not fail)
};

struct DOCUMENT_DIGEST {
  uint64_t digest = 0;                 // the objects in drawing order and the kinetic-model block
  std::vector<OBJECT_DIGEST> objects;  // in drawing order
  uint64_t setup = 0;                  // the kinetic-model block with its 4D byte
};

OBJECT_DIGEST objectDigest(CDrawObj* obj);
DOCUMENT_DIGEST documentDigest(const CDrawDoc& doc);

}  // namespace twk::files
