// libFuzzer target of the vector-ROI files: the input bytes become a ".vroi" file that is read by
// the reader alone and then loaded over a document's set of 8 x 6 x 4 voxels and two time points,
// as "Load Vector ROIs" does; any crash, leak, read past a buffer or allocation the file cannot
// account for is a finding. Built with clang when libFuzzer is at hand (see CMakeLists.txt);
// messages go to the silent default UI.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "CString.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "TwkMem.h"
#include "VectRoiFile.h"
#include "VectRois.h"
#include "Vol.h"
#include "volume/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/twk_fuzz_vroi_" + std::to_string(::getpid()) + ".vroi";
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  const CString p = CString::fromUtf8(path);

  uint32_t* colours = nullptr;
  uint32_t count = 0;
  CString why;
  HIGHOBJ* records = TW_ReadVectRoiFile(nullptr, p, &colours, &count, &why);
  pf_free(&records);
  pf_free(&colours);

  CDrawDoc doc;
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{8, 6, 4, 2}, true);
  vol->spc = SPC{1, 1, 2};
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(2 * int64_t(sizeof(DYNCRD))));
  auto* layer = new CDrawVol;
  PR_VIEWFILT filter;
  layer->Init(&vol, &filter, false);
  auto* set = new CDrawSet(&doc);
  set->AppendLayer(layer);
  CDrawObj* object = set;
  doc.AddObject(&object, true);
  twk::files::VectRoiLoad(*set, p);
  std::remove(path.c_str());
  return 0;
}
