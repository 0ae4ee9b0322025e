// Lists a DICOM folder into its series tree and prints one line per series (its images and the
// volume they form), as the benchmarks run the tree as a whole process beside dcm2niix.
// Usage: bench_dicom_tree_tool <folder>
#include <cstdio>
#include <vector>

#include "CString.h"
#include "DicomRec.h"
#include "TwkDicom.h"
#include "dicom/DicomTree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  TWKDCM_Initialize();
  VA_DICOMTREE tree;
  if (!VA_FolderFullDicomTree(true, nullptr, CString::fromUtf8(argv[1]), nullptr, false, nullptr, &tree, nullptr, 0,
                              nullptr, nullptr, nullptr, nullptr, false))
    return 1;
  std::vector<VA_DICOMTREEITEM*> series;
  VA_EnumerateAllSimpleSeries(&tree, &series);
  for (const VA_DICOMTREEITEM* s : series) {
    CString dimensions, echo, time, bvalues;
    VA_GetSimpleSeriesInfoLine(s->IsSubSeries(), nullptr, s->rec.get(), s->NumChildren(), &dimensions, &echo, &time,
                               &bvalues);
    std::printf("%s\n", dimensions.toUtf8().c_str());
  }
  std::printf("%lld images, %lld skipped\n", static_cast<long long>(tree.imageCount),
              static_cast<long long>(tree.skippedCount));
  return 0;
}
