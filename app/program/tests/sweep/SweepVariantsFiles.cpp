// The truths of the rows that open or load files (SweepClosedForms.h, FileTruths): what each file was
// written with, as the fixtures' writer recorded it beside the files (sweep_fixtures.py,
// write_truth: <root>/truths, which no picker offers), a Values truth on the grid and time points
// the opened document or the loaded layer must have. A file read wrongly (its slices reversed, an
// axis swapped, its rescale not applied, its time points lost) lies far from it or on another grid.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <map>
#include <set>

#include "CommandSweep.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "HighObj.h"
#include "SweepClosedForms.h"
#include "SweepJudge.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

struct FILE_TRUTH {
  const char* truth;     // its name, as the judge's entries name it
  const char* recorded;  // the record's name under <root>/truths (without ".truth")
  const char* document;  // the title of the document the voxels lie in; "" any
  // The file the state's user chose in the picker (its name holds `file chosen "<chosen>"`); "" a
  // state that chose none, where the picker offers its first file of the kind.
  const char* chosen = "";
  // The row writes the document and closes it: its voxels are held in the file it writes, read back
  // (GRID_TRUTH::file, SweepFilesOut.h), not in an open document.
  bool written = false;
};

const FILE_TRUTH kFileTruths[] = {
    // The NIfTI volume the image pickers offer first, as written (16-bit integers, 1 x 1 x 2 mm).
    {"fixture.nii as written max |difference|", "fixture.nii", ""},
    // The NumPy array of the fixtures' volume (z, y, x) laid out as its open's dialog offers it.
    {"fixture.npy as written max |difference|", "fixture.npy", ""},
    // The first slice file of the fixtures' DICOM series.
    {"IM1.dcm as written max |difference|", "dicom_IM1.dcm", "", "files/dicom/IM1.dcm"},
    // The curve file's values in every voxel of its open's own 32 x 32 x 1 grid, at the curve's times.
    {"tac.txt as a 4D volume max |difference|", "tac.txt", ""},
    // The MATLAB array of the fixtures' volume (doubles, x fastest) as a layer of the document's grid.
    {"fixture.mat as written max |difference|", "fixture.mat", ""},
    // The series of the first visit of the DICOM folder's first patient the browser loads first (its
    // T1, then its FLAIR), 16-bit pixels with a scanner's noise, slices in the order of their positions.
    {"dicom_patients' T1 as written max |difference|", "dicom_patients_ALPHA1_20200302_AX_T1", "2_AX T1"},
    {"dicom_patients' FLAIR as written max |difference|", "dicom_patients_ALPHA1_20200302_AX_FLAIR", "3_AX FLAIR"},
    // The PET study's series (sweep_fixtures.py, write_pet_study): integers stored under the rescale
    // slope 0.37, the activity their product, three frames a minute apart.
    {"PET study as rescaled max |difference|", "pet_PET01", ""},
    // The diffusion study's case the DWI study load builds and saves (its document read back): the
    // case's series, one b-value a time point.
    {"case1.twk's DWI series max |difference|", "dwi_images_case1", "case1.twk", "", true},
    // The documents the sweep saved as its users' files (RecordSavedDocument), and their copies
    // among the cases (the series' as doc1.twk, the GRASP volume's as doc2.twk).
    {"series.twk's series as saved max |difference|", "series.twk_series.nii", "series.twk"},
    {"series.twk's ball ROI as saved max |difference|", "series.twk_ROI_1", "series.twk"},
    {"ct.twk's CT as saved max |difference|", "ct.twk_ct.nii", "ct.twk"},
    {"doc1.twk's series as saved max |difference|", "series.twk_series.nii", "doc1.twk"},
    {"doc2.twk's volume as saved max |difference|", "grasp.twk_grasp.nii", "doc2.twk"},
    // The diffusion series' NIfTI images, one a b-value in the order the .bval file lists them.
    {"dwi_nii as written max |difference|", "dwi_nii", ""},
};

// The vector ROIs of the files the vector-ROI and landmark loads read (their records: a line a box).
struct FILE_BOXES {
  const char* truth;
  const char* recorded;
  bool labels;  // whether the labels are the file's
};
const FILE_BOXES kFileBoxes[] = {
    // The vector-ROI list's ROIs, each with its label, time range and box.
    {"fixture.vroi's vector ROIs max |difference|", "fixture.vroi", true},
    // A landmark at each of the file's points: a box two voxels about it in the plane, none across,
    // at the first time point (its label its number).
    {"landmarks.txt's landmarks max |difference|", "landmarks.txt", false},
};

}  // namespace

void RecordSavedDocument(CDrawDoc* doc, const std::filesystem::path& truths) {
  std::error_code error;
  std::filesystem::create_directories(truths, error);
  const std::string title = doc->GetTitle().toUtf8();
  for (CDrawObj* obj : doc->objects) {
    if (!obj || obj->Kind() != DRAWOBJ_SET) continue;
    auto* set = static_cast<CDrawSet*>(obj);
    for (int i = 0; set && i < set->NumLayers(); ++i) {
      const CVol* v = set->GetLayerVol(i);
      if (!v || !v->frame) continue;
      std::ofstream out(truths / (title + "_" + v->name.toUtf8() + ".truth"), std::ios::binary);
      out << v->W() << ' ' << v->H() << ' ' << v->D() << ' ' << v->T() << ' ' << v->spc.x << ' ' << v->spc.y << ' ' << v->spc.z << '\n';
      for (int t = 0; v->dyn && t < v->T(); ++t) out << (t ? " " : "") << v->dyn[t].time;
      out << '\n';
      for (int t = 0; t < v->T(); ++t)
        for (int z = 0; z < v->D(); ++z)
          for (int y = 0; y < v->H(); ++y)
            for (int x = 0; x < v->W(); ++x) {
              const double e = twk::voxelValue(v->frame, x, y, z, t);
              const float f = !std::isfinite(e) || twk::isVoidVoxel(v->frame, e) ? std::nanf("") : float(e);
              out.write(reinterpret_cast<const char*>(&f), sizeof f);
            }
    }
  }
}

std::vector<GRID_TRUTH> FileTruths(const std::filesystem::path& root, const std::vector<CDrawDoc*>& docs, const std::string& state,
                                   const std::vector<std::string>& names) {
  std::vector<GRID_TRUTH> out;
  for (const FILE_TRUTH& file : kFileTruths) {
    if (std::find(names.begin(), names.end(), file.truth) == names.end()) continue;
    // The file the state gives the picker: the one its user chose, or the picker's own.
    if (*file.chosen ? state.find("file chosen \"" + std::string(file.chosen) + "\"") == std::string::npos
                     : state.find("file chosen") != std::string::npos)
      continue;
    // A document of the title open already: an open of its file shows it, and reads nothing.
    if (*file.document && std::any_of(docs.begin(), docs.end(), [&file](CDrawDoc* d) { return d && d->GetTitle().toUtf8() == file.document; }))
      continue;
    GRID_TRUTH truth;
    if (!ReadRecordedValues(root / "truths" / (std::string(file.recorded) + ".truth"), &truth)) continue;
    truth.name = file.truth;
    if (file.written)
      truth.file = "*/" + std::string(file.document);
    else
      truth.document = file.document;
    out.push_back(std::move(truth));
  }
  return out;
}

}  // namespace twk::sweep

namespace twk::sweep {

std::vector<BOXES_TRUTH> FileBoxTruths(const std::filesystem::path& root, const std::vector<std::string>& names) {
  std::vector<BOXES_TRUTH> out;
  for (const FILE_BOXES& file : kFileBoxes) {
    if (std::find(names.begin(), names.end(), file.truth) == names.end()) continue;
    BOXES_TRUTH truth;
    if (!ReadRecordedBoxes(root / "truths" / (std::string(file.recorded) + ".boxes"), &truth)) continue;
    truth.name = file.truth;
    truth.labels = file.labels;
    out.push_back(std::move(truth));
  }
  return out;
}

void MeasureFileBoxes(const std::vector<BOXES_TRUTH>& truths, const std::vector<DOC_PRINT>& before,
                      const std::vector<DOC_PRINT>& after, std::vector<MEASURED>* out) {
  std::map<const CDrawObj*, uint64_t> had;
  for (const DOC_PRINT& d : before)
    for (const OBJECT_PRINT& o : d.objects) had[o.id] = o.hash;
  for (const BOXES_TRUTH& truth : truths)
    for (const DOC_PRINT& d : after) {
      if (!truth.document.empty() && truth.document != d.title) continue;
      // The document's vector ROIs the run made (or, where the truth says so, changed), in the
      // document's order.
      std::vector<VECTOR_BOX> made;
      for (const OBJECT_PRINT& o : d.objects) {
        const auto was = had.find(o.id);
        const bool old = was != had.end() && !(truth.changed && was->second != o.hash);
        if (!o.id || old || o.id->Kind() != DRAWOBJ_SET) continue;
        const auto* set = static_cast<const CDrawSet*>(o.id);
        const HIGHOBJ* h = set->IsVectorRoi() ? set->vroi : nullptr;
        if (!h) continue;
        VECTOR_BOX b;
        b.label = std::string(h->label, strnlen(h->label, sizeof h->label));
        b.t0 = h->t0;
        b.t1 = h->t1;
        const double box[6] = {h->x0, h->y0, h->z0, h->x1, h->y1, h->z1};
        std::copy(box, box + 6, b.box);
        made.push_back(std::move(b));
      }
      if (!made.empty()) out->push_back({truth.name, d.title + ": " + d.title + " > vector ROIs", MeasureBoxes(truth, made)});
    }
}

}  // namespace twk::sweep
