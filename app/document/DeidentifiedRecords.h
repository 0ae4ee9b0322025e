#pragma once
// De-identified copies of volumes' DICOM records, made and de-identified while the volumes' own
// records are held aside. Nothing of the volumes' own records changes until the work is done: when
// the scope ends their own records come back (a save that wrote the copies, a stop with Esc, a
// failure), unless Keep() made the de-identified copies theirs.

#include <cstdint>
#include <vector>

class CDrawDoc;
class CVol;
struct DICOMREC;

namespace twk::doc {

class DeidentifiedRecords {
 public:
  // The volume layers with DICOM records of every volume set of the document.
  explicit DeidentifiedRecords(CDrawDoc& doc);
  // The volumes given that hold DICOM records.
  explicit DeidentifiedRecords(const std::vector<CVol*>& vols);
  ~DeidentifiedRecords();
  DeidentifiedRecords(const DeidentifiedRecords&) = delete;
  DeidentifiedRecords& operator=(const DeidentifiedRecords&) = delete;

  // Whether any volume holds records to de-identify.
  bool Empty() const { return swapped_.empty(); }
  // De-identifies the copies, one bar over all volumes. False when a copy could not be made (said
  // under `where`), when a header was not de-identified (failed names its volume; the core said so
  // when show), or when Esc stopped it (stopped set, nothing said).
  bool Apply(const wchar_t* where, bool show, bool* stopped, CVol** failed = nullptr);
  // The de-identified copies stay the volumes' records; their own records are freed.
  void Keep();

 private:
  struct Swapped {
    CVol* vol;
    DICOMREC** own;
    int64_t count;
  };
  void swap(CVol* vol);

  std::vector<Swapped> swapped_;
  bool complete_ = true;
};

}  // namespace twk::doc
