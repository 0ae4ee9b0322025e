// The body-composition and lung commands on pydicom-written CT phantoms (tissue_phantoms.py) and a
// breathing 4D MR phantom: whole fat, the cavity separation of one slice and of several, the tissue
// and ratio reports, lungs and trachea, sections of a lung ROI, the chest wall's table, and the
// "CT Fat Segmentation" dialog with its records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AbdominalFatOperations.h"
#include "BoundedRun.h"
#include "CommandTable.h"
#include "CtFatDialog.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "DicomLoad.h"
#include "LungOperations.h"
#include "LungPresets.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "RecordDialog.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "Vol.h"
#include "VolProj.h"
#include "dicom/DicomVolume.h"
#include "roi/RoiComponents.h"
#include "roi/RoiSetOps.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;
namespace fs = std::filesystem;
namespace tissue = twk::tissue;

namespace {

// Runs a shell command through popen and returns everything it wrote to standard output. If popen
// fails the result is an empty string. The exit status is discarded, so a caller sees a failing
// command only as missing or short output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  // Reads in chunks of up to 4096 bytes until fread returns 0 at end of stream. Only the n bytes
  // each read produced are appended, so a short last chunk adds no stale buffer contents.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Path of the Python phantom generator, built from the TWK_SOURCE_DIR macro rather than the
// working directory. The same script generates the phantoms and also computes the numpy counts for
// the chest-wall table.
std::string phantomScript() {
  std::string path = TWK_SOURCE_DIR;
  return path.append("/app/segmentation/body/tests/tissue_phantoms.py");
}

// The phantom folders, written once per process.
const fs::path& phantoms() {
  // A function-local static set up by an immediately invoked lambda. The first call generates both
  // phantoms; every later call returns the same root without starting Python again. Phantoms are
  // therefore shared by all tests in the process.
  static const fs::path root = [] {
    const fs::path r = twk::testing::testFolder("tissue_phantoms");
    // The script takes a mode (abdomen or chest) and a target folder. Its output and exit status
    // are ignored, so a failed generation surfaces later as missing series files or as reference
    // lookups that throw.
    run("/usr/bin/python3 " + phantomScript() + " abdomen " + (r / "abdomen").string());
    run("/usr/bin/python3 " + phantomScript() + " chest " + (r / "chest").string());
    return r;
  }();
  return root;
}

// The numbers of a phantom's reference.json (flat keys with numbers or lists of numbers).
std::map<std::string, std::vector<double>> reference(const fs::path& folder) {
  // Reads the whole file into one string. A missing file gives an empty string and therefore an
  // empty map, and the first ref.at() on that map throws std::out_of_range.
  std::ifstream in(folder / "reference.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::vector<double>> out;
  // Matches a quoted word key followed by either a bracketed run without a closing bracket inside
  // it, or a bare number. Keys whose values are strings, booleans or objects match neither
  // alternative and are skipped.
  const std::regex entry(R"re("(\w+)"\s*:\s*(\[[^\]]*\]|[-0-9.eE+]+))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
    std::string values = (*it)[2];
    // Brackets and commas become spaces, so a list and a bare number read through the same stream
    // extraction: "[12.5, 30]" gives {12.5, 30} and "7" gives {7}.
    std::replace_if(values.begin(), values.end(), [](char c) { return c == '[' || c == ']' || c == ','; }, ' ');
    std::istringstream numbers(values);
    // Uses out[key].push_back, so a key that appears twice appends its numbers to the same vector
    // instead of replacing them.
    for (double v; numbers >> v;) out[(*it)[1]].push_back(v);
  }
  return out;
}

// The series as the program loads it: Hounsfield units made unsigned with the bias 1024 that the
// loader offers a CT (stored value = HU + 1024).
CVol* loadSeries(twk::ScriptedUi& ui, const fs::path& folder) {
  // Every directory entry goes into the list, with no filtering by extension or file type. The
  // folder must therefore hold the series files and nothing else.
  std::vector<CString> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(CString::fromUtf8(e.path().string()));
  // directory_iterator yields entries in an unspecified order. Sorting by the UTF-8 bytes gives
  // the loader the same file order on every run and every machine.
  std::sort(files.begin(), files.end(), [](const CString& a, const CString& b) { return a.toUtf8() < b.toUtf8(); });
  // The pointers come from the CStrings held in files, which stays alive until the function
  // returns, so the pointers stay valid through the load call.
  std::vector<const wchar_t*> list;
  for (const CString& f : files) list.push_back(f);
  CVol* vol = VA_LoadDicomVolume(list.data(), int(list.size()), false);
  // Queues the bias answer before the conversion call that asks for it. The scripted UI answers
  // prompts only from values queued in advance.
  ui.answerValues({1024});
  // Short-circuit && skips the conversion when the load returned null. The failure is recorded,
  // but the pointer, possibly null, is still returned, so callers ASSERT on it before using it.
  EXPECT_TRUE(vol && TW_DicomSignedToInteger(vol, true));
  return vol;
}

// A uint8 .npy array (z, y, x) as written by numpy.save.
struct Npy {
  // Dimensions in the order of the header's shape tuple (depth, height, width). data holds one
  // byte per voxel in C order, with x varying fastest.
  int d = 0, h = 0, w = 0;
  std::vector<uint8_t> data;
  // The flat index is (z*h + y)*w + x. For a 20x30x40 array, voxel x=2, y=1, z=0 is byte 1*40 + 2
  // = 42. There is no bounds check.
  bool at(int x, int y, int z) const { return data[(size_t(z) * h + y) * w + x] != 0; }
};

// Reads only the npy version 1 layout. Bytes 0-7 are the magic and version, bytes 8-9 hold a
// 16-bit header length, and the header text and raw data follow.
Npy readNpy(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Npy a;
  // The header length is little-endian. Bytes 0x76 0x00 give 118, so the header spans bytes
  // 10..127 and the data starts at byte 128.
  const size_t headerLength = uint8_t(bytes[8]) | size_t(uint8_t(bytes[9])) << 8;
  const std::string header = bytes.substr(10, headerLength);
  std::smatch m;
  // Takes the first three-number tuple in the header as the shape. A header without one leaves d,
  // h and w at 0. The dtype and fortran_order are not read, so the array must be uint8 in C order
  // for at() to be right.
  if (std::regex_search(header, m, std::regex(R"(\((\d+), (\d+), (\d+)\))"))) {
    a.d = std::stoi(m[1]);
    a.h = std::stoi(m[2]);
    a.w = std::stoi(m[3]);
  }
  // Everything after the header is taken as data. Its size is not compared with d*h*w.
  a.data.assign(bytes.begin() + std::ptrdiff_t(10 + headerLength), bytes.end());
  return a;
}

// Time point t of an ROI frame as a uint8 .npy array (z, y, x).
void writeNpy(const fs::path& path, const FRAME* roi, int t) {
  // Builds an npy version 1.0 header for a uint8 C-order array of shape (d, h, w). The following
  // loop pads it with spaces until the 10-byte preamble, the header and its newline add up to a
  // multiple of 64.
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(roi->dim.d) + ", " +
                       std::to_string(roi->dim.h) + ", " + std::to_string(roi->dim.w) + "), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  // The newline ends the header text. It was counted in the padding loop through the "+ 1", so the
  // total still lands on a multiple of 64.
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  // Writes the magic string and then version bytes 1 and 0. The explicit length of 8 makes the
  // embedded zero byte part of the output.
  out.write("\x93NUMPY\x01\x00", 8);
  // The header length is written low byte first, matching what readNpy decodes. For three integer
  // dimensions the padded header is short, so 16 bits are enough.
  const uint16_t length = uint16_t(header.size());
  out.put(char(length & 0xFF)).put(char(length >> 8));
  out << header;
  // Writes z, then y, with x innermost, matching the C-order shape (d, h, w) in the header. Only
  // time point t of the ROI is written, as 0 or 1 bytes.
  for (int z = 0; z < roi->dim.d; ++z)
    for (int y = 0; y < roi->dim.h; ++y)
      for (int x = 0; x < roi->dim.w; ++x) out.put(twk::roiBit(roi, x, y, z, t) ? 1 : 0);
}

// Counts set ROI bits across every time point. With a where filter, a voxel counts only if the
// filter also returns true. Callers pass the complement of an expected region and expect 0, which
// proves the mask stays inside that region.
int64_t voxelCount(const FRAME* roi, const std::function<bool(int x, int y, int z, int t)>& where = nullptr) {
  int64_t n = 0;
  for (int t = 0; t < roi->dim.t; ++t)
    for (int z = 0; z < roi->dim.d; ++z)
      for (int y = 0; y < roi->dim.h; ++y)
        for (int x = 0; x < roi->dim.w; ++x)
          if (twk::roiBit(roi, x, y, z, t) && (!where || where(x, y, z, t))) ++n;
  return n;
}

// Dice coefficient 2|A∩B|/(|A|+|B|) on one time point. For example, 60 shared voxels with 80 in
// the mask and 70 in the truth give 120/150 = 0.8.
double dice(const FRAME* roi, int t, const std::function<bool(int x, int y, int z)>& truth) {
  int64_t both = 0, ours = 0, theirs = 0;
  for (int z = 0; z < roi->dim.d; ++z)
    for (int y = 0; y < roi->dim.h; ++y)
      for (int x = 0; x < roi->dim.w; ++x) {
        const bool a = twk::roiBit(roi, x, y, z, t), b = truth(x, y, z);
        both += a && b;
        ours += a;
        theirs += b;
      }
  // When both the mask and the truth are empty, the division by zero is avoided and the overlap is
  // scored as perfect (1.0).
  return ours + theirs ? 2.0 * double(both) / double(ours + theirs) : 1.0;
}

// Volume names in layer order, with index 0 being the volume the document was opened with. Tests
// use this to compare the whole layer stack at once.
std::vector<CString> layerNames(const CDrawSet* set) {
  std::vector<CString> names;
  for (int i = 0; i < set->NumLayers(); ++i) names.push_back(set->GetLayerVol(i)->name);
  return names;
}

// Returns the first layer whose volume carries the name, or null when none does. Callers ASSERT on
// the result or test the pointer before reading its frame.
CVol* layerNamed(const CDrawSet* set, const wchar_t* name) {
  for (int i = 0; i < set->NumLayers(); ++i)
    if (set->GetLayerVol(i)->name == name) return set->GetLayerVol(i);
  return nullptr;
}

// The same search as layerNamed, but it returns the drawing layer, which holds display settings
// such as the filter colour and opacity, rather than its volume.
CDrawVol* drawLayerNamed(const CDrawSet* set, const wchar_t* name) {
  for (int i = 0; i < set->NumLayers(); ++i)
    if (set->GetLayerVol(i)->name == name) return set->GetLayer(i);
  return nullptr;
}

// The PfHolder takes the buffer returned by PR_LoadStrFromClipboard. A null buffer yields an empty
// CString rather than a conversion of null.
CString clipboard() {
  twk::PfHolder<char> text(PR_LoadStrFromClipboard());
  const CString out = text ? CString::fromUtf8(text.get()) : CString();
  return out;
}

// A document of one volume whose view shows the given slice.
struct Opened {
  CDrawDoc* doc = nullptr;
  CDrawSet* set = nullptr;
  CDrawView* view = nullptr;
  CVol* vol = nullptr;
  // Changes only the projection's slice index. Commands that work on the current slice, and the
  // names they give their layers, read it from there.
  void showSlice(int slice) const { set->FindViewProjection(view)->slice = slice; }
};

// Opens a document with one layer made from vol. The set's world rectangle is set to span 0..W by
// 0..H, which is the frame ellipseContour's coordinate conversion works against.
Opened openVolume(Documents& docs, CVol* vol) {
  Opened o;
  o.vol = vol;
  o.doc = docs.open({twk::testkit::makeLayer(vol)});
  o.set = o.doc->GetActiveSet();
  o.view = Documents::viewOf(o.doc);
  o.set->position = DRECT{0, 0, double(vol->W()), double(vol->H())};
  o.set->FindViewProjection(o.view)->filmView = 0;  // one slice shown, not the film
  return o;
}

// A closed polygon (an ellipse sampled every 5 degrees) on a slice, drawn in the volume's own
// slices, in the view's world coordinates.
CDrawPoly* ellipseContour(const Opened& o, int slice, double cx, double cy, double a, double b, bool select) {
  // Uses 72 points, one every 5 degrees. This is enough that the polygon stays close to the
  // analytic ellipse whose areas the phantom's reference gives.
  const int n = 72;
  const double plane[3] = {0, 0, 0};
  auto* poly = new CDrawPoly(1, n, false, 0, true, slice, plane);
  // A single contour that holds all n points.
  poly->pointsPerContour[0] = n;
  for (int i = 0; i < n; ++i) {
    const double angle = 2 * std::numbers::pi * i / n;
    const double x = cx + a * std::cos(angle), y = cy + b * std::sin(angle);
    // A zero-size box at the voxel point on the given slice. The centre of its world rectangle is
    // taken as the point's world position, which converts voxel coordinates to world coordinates
    // through the view.
    const DRECT3D box{x, y, double(slice), x, y, double(slice)};
    DRECT r;
    EXPECT_TRUE(o.set->VolBoxToWorldRect(o.view, &box, 0, &r));
    poly->points[i] = DPOINT{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
  }
  CDrawObj* obj = poly;
  // Added to the document. The single-slice command finds contours on the shown slice without any
  // selection. The multi-slice command reads only selected contours, hence the select flag.
  o.doc->AddObject(&obj, true);
  if (select) o.doc->selection.push_back(poly);
  return poly;
}

// The abdomen phantom, its reference numbers and its cavity (the truth of the contour's inside).
struct Abdomen {
  // Members initialise in declaration order. folder comes first, and evaluating it triggers
  // phantom generation, so reference.json already exists when ref reads it.
  fs::path folder = phantoms() / "abdomen";
  std::map<std::string, std::vector<double>> ref = reference(folder);
  // Reference values are stored as doubles, so slice and lung_base are truncated to int. at()
  // throws if reference.json lacks the key.
  int slice() const { return int(ref.at("slice")[0]); }
  int lungBase() const { return int(ref.at("lung_base")[0]); }
  double cx() const { return ref.at("centre")[0]; }
  double cy() const { return ref.at("centre")[1]; }
  double a() const { return ref.at("cavity_a")[0]; }
  double b() const { return ref.at("cavity_b")[0]; }
};

class TissueOperations : public testing::Test {
 protected:
  // Starts the test application and resets both parameter records. TearDown resets them again, so
  // a test that edits g_CtFatSegParms or a lung preset does not leak into the next test.
  void SetUp() override {
    twk::segtest::app();
    TW_InitWholeFatCTDefaults();
    TW_InitLungSegDefaults();
  }
  void TearDown() override {
    TW_InitWholeFatCTDefaults();
    TW_InitLungSegDefaults();
  }
  // The signal layer active on the slice shown, the document unmodified and nothing said yet: what
  // a row's run is held against.
  void readyOnSlice(const Opened& o, int slice) {
    // Layer 0 is the signal volume; making it active makes it the row's operand. Clearing the
    // modified flag and the UI log lets a later snapshot and lastMessage see only what the row
    // does.
    o.set->SetActive(0);
    o.showSlice(slice);
    o.doc->SetModifiedFlag(false);
    ui_.clear();
  }
  // Members are constructed in order: docs_, then ui_, then installed_, which routes prompts and
  // messages to ui_. Destruction runs in reverse, so installed_ is removed before ui_ goes away.
  Documents docs_;
  twk::ScriptedUi ui_;
  twk::ScopedUi installed_{ui_};
};

}  // namespace

TEST_F(TissueOperations, WholeFatIsTheFatWindowInsideTheBodyCroppedAtTheLungBases) {
  const Abdomen abdomen;
  Opened o = openVolume(docs_, loadSeries(ui_, abdomen.folder / "series"));
  ASSERT_TRUE(o.vol && o.vol->IsCT3D());
  // The corner voxel lies in air. -1024 HU plus the bias of 1024 stores 0, which shows the
  // conversion applied the bias.
  EXPECT_EQ(twk::voxelValue(o.vol->frame, 0, 0, 0, 0), 0) << "air: -1024 HU";
  ui_.answerValues({});  // the dialog's OK on the defaults
  // false runs over the whole volume. The later call with true runs only on the slice shown. The
  // failure message is printed with the assertion.
  ASSERT_TRUE(tissue::CTsegmentAbdomenWholeFat(*o.set, o.view, false)) << ui_.lastMessage().toUtf8();
  EXPECT_FALSE(ui_.pendingAnswers());
  // The layer stack after a whole-volume run: the fat layer, then the body layer, both with names
  // ending in 3D.
  EXPECT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"auto whole fat 3D", L"auto body 3D"}));
  EXPECT_TRUE(o.set->IsLayerMarked(layerNamed(o.set, L"auto whole fat 3D")));
  EXPECT_FALSE(o.set->IsLayerMarked(layerNamed(o.set, L"auto body 3D")));
  const FRAME* fat = layerNamed(o.set, L"auto whole fat 3D")->frame;
  const double expected = abdomen.ref.at("fat_below_lungs")[0];
  // The fat count must lie within 2% of the phantom's fat count below the lungs, because the mask
  // is cropped at the lung bases.
  EXPECT_NEAR(double(voxelCount(fat)), expected, 0.02 * expected);
  // The crop: the first slice without fat from which every slice up is empty.
  std::vector<int64_t> perSlice(size_t(fat->dim.d));
  // Fills one count per slice for time point 0, so the vector needs D entries.
  ASSERT_TRUE(VA_RoiSliceNumVox(fat, 0, perSlice.data()));
  // Walks down from the top slice while the slice below is empty. With counts {5,7,3,0,0}, the
  // loop starts at 5, passes indices 4 and 3, and stops at cropFrom = 3, the first of the trailing
  // empty slices.
  int cropFrom = fat->dim.d;
  while (cropFrom > 0 && perSlice[size_t(cropFrom - 1)] == 0) --cropFrom;
  // Allows one slice of slack either way around the reference lung base.
  EXPECT_LE(std::abs(cropFrom - abdomen.lungBase()), 1) << cropFrom;

  // The current slice: its names count from 1, and only that slice is filled.
  o.showSlice(3);
  ui_.answerValues({});
  ASSERT_TRUE(tissue::CTsegmentAbdomenWholeFat(*o.set, o.view, true));
  // z = 3 is looked up as #4. A null pointer fails the ASSERT before any frame is read.
  CVol* one = layerNamed(o.set, L"auto whole fat slice #4");
  ASSERT_TRUE(one && layerNamed(o.set, L"auto body slice #4"));
  EXPECT_EQ(voxelCount(one->frame, [](int, int, int z, int) { return z != 3; }), 0);
  // The slice run's count must equal the volume run's count on that same slice, voxel for voxel in
  // number.
  EXPECT_EQ(voxelCount(one->frame), perSlice[3]);
}

TEST_F(TissueOperations, SingleSliceContourGivesTheWallsTissuesWithinTheirAnalyticAreas) {
  const Abdomen abdomen;
  Opened o = openVolume(docs_, loadSeries(ui_, abdomen.folder / "series"));
  const int k = abdomen.slice();
  o.showSlice(k);
  // Each message begins with the function's qualified name and " : ". The prefix is kept here to
  // build every expected text of this command.
  const wchar_t* where = L"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice : ";
  const CString single = CString(where) + L"Single Spline is expected on this slice";
  // None on the slice (one on the next slice does not count), then two: refused, nothing added.
  ellipseContour(o, k + 1, abdomen.cx(), abdomen.cy(), abdomen.a(), abdomen.b(), false);
  EXPECT_FALSE(tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(*o.set, false, o.view, true,
                                                                                    &g_CtFatSegParms));
  EXPECT_EQ(ui_.lastMessage(), single);
  ellipseContour(o, k, abdomen.cx(), abdomen.cy(), abdomen.a(), abdomen.b(), false);
  // A second, smaller contour on slice k makes two. The run is refused with the same message as
  // when there is none.
  CDrawPoly* second = ellipseContour(o, k, abdomen.cx(), abdomen.cy(), 20, 20, false);
  EXPECT_FALSE(tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(*o.set, false, o.view, true,
                                                                                    &g_CtFatSegParms));
  EXPECT_EQ(ui_.lastMessage(), single);
  // Neither refusal added a layer.
  EXPECT_EQ(o.set->NumLayers(), 1);
  // The second contour is taken out of the document before it is deleted. The first one remains as
  // the single contour on slice k for the runs below.
  o.doc->RemoveObject(second);
  delete second;
  // Film view refuses the slice.
  o.set->FindViewProjection(o.view)->filmView = 1;
  // With filmView set to 1, the run is refused with its own message even though exactly one
  // contour now lies on the slice.
  EXPECT_FALSE(tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(*o.set, false, o.view, true,
                                                                                    &g_CtFatSegParms));
  EXPECT_EQ(ui_.lastMessage(), CString(where) + L"Single slice processing is not availble in Film View mode");
  // Restored to a single-slice view for the successful run below.
  o.set->FindViewProjection(o.view)->filmView = 0;

  // An empty answer set: the parameter dialog is accepted with its defaults.
  ui_.answerValues({});
  ASSERT_TRUE(tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(*o.set, false, o.view, true,
                                                                                   &g_CtFatSegParms))
      << ui_.lastMessage().toUtf8();
  // Four tissue layers after the volume, in this order: subcutaneous fat, visceral fat, muscle,
  // muscle fat.
  EXPECT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"manual subcutaneous fat slice #7",
                                                     L"manual visceral fat slice #7", L"manual muscle slice #7",
                                                     L"manual muscle fat slice #7"}));
  // Pixel area in cm2. The x and y spacings multiply to mm2 and 0.01 converts, so a 0.8 x 0.8 mm
  // pixel gives 0.64 mm2, or 0.0064 cm2.
  const double pixel = o.vol->spc.x * o.vol->spc.y * 0.01;
  const struct {
    const wchar_t* layer;
    const char* reference;
  } areas[] = {{L"manual subcutaneous fat slice #7", "sat_cm2"},
               {L"manual visceral fat slice #7", "vat_cm2"},
               {L"manual muscle slice #7", "muscle_cm2"},
               {L"manual muscle fat slice #7", "imat_cm2"}};
  std::map<std::string, double> measured;
  // Each mask must lie on slice k only, and its area must fall within 8% of the phantom's analytic
  // area.
  for (const auto& area : areas) {
    SCOPED_TRACE(area.reference);
    const FRAME* mask = layerNamed(o.set, area.layer)->frame;
    EXPECT_EQ(voxelCount(mask, [k](int, int, int z, int) { return z != k; }), 0);
    // The measured areas are kept so that the report text and the clipboard can be rebuilt from
    // them below.
    measured[area.reference] = double(voxelCount(mask)) * pixel;
    const double expected = abdomen.ref.at(area.reference)[0];
    EXPECT_NEAR(measured[area.reference], expected, 0.08 * expected);
  }
  // The report of one slice: areas, in the box and on the clipboard.
  const double sfat = measured["sat_cm2"], vfat = measured["vat_cm2"], mfat = measured["imat_cm2"],
               muscle = measured["muscle_cm2"];
  // Exact string equality with %lf formatting holds only if the command's areas equal voxel count
  // times pixel area as computed here. Note the order: MFAT comes before Muscle, unlike the layer
  // order.
  EXPECT_EQ(ui_.lastMessage(),
            FmtStr(L"Tissue area in cm2\nSFAT = %lf\nVFAT = %lf\nMFAT = %lf\nMuscle = %lf\n", sfat, vfat, mfat, muscle));
  // The clipboard holds the same four figures on one line, separated by tabs and ending with a
  // trailing tab.
  EXPECT_EQ(clipboard(), FmtStr(L"SFAT = %lf\tVFAT = %lf\tMFAT = %lf\tMuscle = %lf\t", sfat, vfat, mfat, muscle));

  // The row without a menu entry: the "abdominal cavity" layer instead of the contour (the layer is
  // unmarked). With the measurement off no report follows.
  FramePtr cavity(PR_FrameCreate(FRM_ROI, 1, DIM3D{o.vol->W(), o.vol->H(), o.vol->D(), 1}, true));
  const Npy truth = readNpy(abdomen.folder / "cavity.npy");
  for (int z = 0; z < truth.d; ++z)
    for (int y = 0; y < truth.h; ++y)
      for (int x = 0; x < truth.w; ++x)
        if (truth.at(x, y, z)) twk::setRoiBit(cavity.get(), x, y, z, 0, true);
  // The layer must carry exactly the name "abdominal cavity" for the row that runs without a
  // contour to find it.
  ASSERT_TRUE(o.set->AddResultLayer(false, false, L"abdominal cavity", o.vol, FrameHandOff(cavity), -1, 0, -1));
  // With the measurement turned off, the run's only message is the dialog title and no tissue
  // report appears.
  g_CtFatSegParms.displayMeasurement = 0;
  const int before = o.set->NumLayers();
  ui_.clear();
  // Confirms the row is bound before it is dispatched by its numeric id.
  EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(36451)));
  ui_.answerValues({});
  ASSERT_TRUE(TW_DispatchCommand(36451, o.view));
  // The earlier clear leaves exactly one message, the dialog's title.
  EXPECT_EQ(ui_.messages, std::vector<CString>{L"CT Fat Segmentation"}) << "the dialog, no report";
  EXPECT_FALSE(o.set->IsLayerMarked(layerNamed(o.set, L"abdominal cavity")));
  // At least four layers are added. The first of the last four is compared as subcutaneous fat,
  // matching the order of the contour run.
  ASSERT_GE(o.set->NumLayers(), before + 4);
  const FRAME* again = o.set->GetLayerVol(o.set->NumLayers() - 4)->frame;
  // The cavity layer's SFAT must come within 3% of the contour run's SFAT on the same slice.
  EXPECT_NEAR(double(voxelCount(again)) * pixel, sfat, 0.03 * sfat);
}

// The cavity-layer row refusing a volume that is no CT leaves the "abdominal cavity" layer marked
// (before, it was unmarked before the refusal).
TEST_F(TissueOperations, CavityLayerRowRefusingTheVolumeLeavesTheLayerMarked) {
  Documents docs;
  // A 16-bit integer volume with values 100 + x + y and MR modality. The cavity row must refuse it
  // because it is not CT.
  CVol* mr = twk::optest::makeVolume(FRM_INT, 16, DIM3D{16, 16, 4, 1}, [](int x, int y, int, int) { return 100.0 + x + y; },
                                     L"/data/mr.nii");
  mr->modality = MODALITY_MR;
  Opened o = openVolume(docs, mr);
  FramePtr cavity(PR_FrameCreate(FRM_ROI, 1, DIM3D{16, 16, 4, 1}, true));
  // A line of eight voxels on slice 2, which is enough to make the cavity non-empty.
  for (int x = 4; x < 12; ++x) twk::setRoiBit(cavity.get(), x, 8, 2, 0, true);
  ASSERT_TRUE(o.set->AddResultLayer(false, false, L"abdominal cavity", o.vol, FrameHandOff(cavity), -1, 0, -1));
  readyOnSlice(o, 2);
  // The snapshot is taken after the layer is added and readyOnSlice has run, so ChangesSince
  // reports only what the row itself changes.
  const twk::optest::DocumentsSnapshot before;
  // The return value is ignored. Only the message, the cavity layer's mark and the snapshot are
  // checked.
  TW_DispatchCommand(36451, o.view);
  EXPECT_EQ(ui_.lastMessage(),
            CString(L"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice : 3D CT volume is required"));
  EXPECT_TRUE(o.set->IsLayerMarked(layerNamed(o.set, L"abdominal cavity")));
  EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
}

// The split of the whole fat mask by the cavity: the fat inside the cavity is visceral, the rest
// subcutaneous, and the two masks read are unmarked once the parts are added. A whole fat mask
// with no voxel where the split is made (the volume, or the slice shown) is refused and changes
// nothing, marks included (before, the masks were unmarked and two empty layers added).
TEST_F(TissueOperations, CavitySplitOfTheWholeFatRefusesAFatMaskWithoutAVoxelThere) {
  const DIM3D dims{16, 16, 4, 1};
  const struct {
    const char* label;
    int fatSlice;    // the slice the fat lies on; -1: none
    bool currentSlice;
    bool splits;
  } cases[] = {
      {"fat in the volume", 2, false, true},
      {"fat on the slice shown", 2, true, true},
      {"no fat at all", -1, false, false},
      {"fat on another slice than the one shown", 3, true, false},
  };
  // Each case gets a fresh Documents, so layers and marks from one case never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Documents docs;
    CVol* ct = twk::optest::makeVolume(FRM_INT, 16, dims, [](int x, int y, int, int) { return 100.0 + x + y; },
                                       L"/data/abdomen.nii");
    ct->modality = MODALITY_CT;
    Opened o = openVolume(docs, ct);
    FramePtr fat(PR_FrameCreate(FRM_ROI, 1, dims, true)), cavity(PR_FrameCreate(FRM_ROI, 1, dims, true));
    // A ring of fat around the cavity's square on the fat's slice: 8 voxels inside, the rest out.
    if (c.fatSlice >= 0)
      for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x) twk::setRoiBit(fat.get(), x, y, c.fatSlice, 0, x < 6 || x >= 10 || y < 6 || y >= 10);
    // The cavity is the 6x6 square with x and y in 5..10, on every slice. Only the fat's own slice
    // therefore decides whether the split finds voxels.
    for (int z = 0; z < dims.d; ++z)
      for (int y = 5; y < 11; ++y)
        for (int x = 5; x < 11; ++x) twk::setRoiBit(cavity.get(), x, y, z, 0, true);
    ASSERT_TRUE(o.set->AddResultLayer(false, false, L"auto whole fat 3D", o.vol, FrameHandOff(fat), -1, 0, -1));
    ASSERT_TRUE(o.set->AddResultLayer(false, false, L"abdominal cavity", o.vol, FrameHandOff(cavity), -1, 0, -1));
    // Slice 2 is shown. In the last case the fat lies on slice 3, so the current-slice row finds
    // none where it looks.
    readyOnSlice(o, 2);
    const twk::optest::DocumentsSnapshot before;
    // Both rows are found by their menu path under Workflows. The slice variant names its parts
    // with "slice #", the other with "3D".
    const char* row = c.currentSlice ? "CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI (current slice)"
                                     : "CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI";
    TW_DispatchCommand(twk::optest::rowId("Workflows", row), o.view);
    // A refusal must name the whole fat layer as empty and leave no change at all in the
    // documents.
    if (!c.splits) {
      EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::CtFatSegmentation_AbdominalCavity : auto whole fat 3D - ROI is empty"));
      EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
      continue;
    }
    // Five layers: the volume, the two inputs and the two parts.
    ASSERT_EQ(o.set->NumLayers(), 5) << ui_.lastMessage().toUtf8();
    // Parts made for slice index 2 are named #3, counting from 1.
    const wchar_t* sfatName = c.currentSlice ? L"manual subcutaneous fat slice #3" : L"manual subcutaneous fat 3D";
    const wchar_t* vfatName = c.currentSlice ? L"manual visceral fat slice #3" : L"manual visceral fat 3D";
    // The ring holds 64 - 16 = 48 fat voxels. Of these, the 36 - 16 = 20 inside the cavity square
    // are visceral and the other 28 are subcutaneous.
    EXPECT_EQ(voxelCount(layerNamed(o.set, sfatName)->frame), 64 - 16 - 20);
    EXPECT_EQ(voxelCount(layerNamed(o.set, vfatName)->frame), 20);
    // Both input masks end unmarked once the parts are added.
    EXPECT_FALSE(o.set->IsLayerMarked(layerNamed(o.set, L"auto whole fat 3D")));
    EXPECT_FALSE(o.set->IsLayerMarked(layerNamed(o.set, L"abdominal cavity")));
  }
}

// Runs of the contour rows that end without a result leave the document as it was, its modified
// flag too (before, the layer the contour is traced in, made and deleted again, marked it): the
// single-slice row cancelled at its dialog, the multi-slice row given a contour beside the image.
TEST_F(TissueOperations, ContourRowsEndingWithoutAResultLeaveTheDocumentAlone) {
  const Abdomen abdomen;
  const struct {
    const char* row;
    bool beside;  // the contour lies wholly beside the image
    bool select;
    const wchar_t* said;
  } cases[] = {
      {"CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity "
       "contour (MagTrace)",
       false, false, nullptr},
      {"CT Abdominal Segmentation > Multiple slices 3D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity "
       "contour (MagTrace) and Morphing",
       true, true, L"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice : ROI is empty"},
  };
  // A fresh document and a freshly loaded series for each row, so the two runs are judged
  // independently.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    Documents docs;
    Opened o = openVolume(docs, loadSeries(ui_, abdomen.folder / "series"));
    o.showSlice(abdomen.slice());
    // Beside the image: the centre moves to minus the semi-axis minus 4 on each axis. The ellipse
    // then reaches at most -4 in x and y, so no point falls on the image.
    const double cx = c.beside ? -abdomen.a() - 4 : abdomen.cx(), cy = c.beside ? -abdomen.b() - 4 : abdomen.cy();
    ellipseContour(o, abdomen.slice(), cx, cy, abdomen.a(), abdomen.b(), c.select);
    // Cleared after the contour is added, so only the row's own work could set the flag again.
    o.doc->SetModifiedFlag(false);
    ui_.clear();
    // The multi-slice case accepts its dialog and then meets an empty ROI. The single-slice case
    // cancels at the dialog itself.
    if (c.said) {
      ui_.answerValues({});
    } else {
      ui_.cancelValues();
    }
    const twk::optest::DocumentsSnapshot before;
    TW_DispatchCommand(twk::optest::rowId("Workflows", c.row), o.view);
    // Every queued answer was consumed, which shows that each row reached its dialog.
    EXPECT_FALSE(ui_.pendingAnswers());
    if (c.said) {
      EXPECT_EQ(ui_.lastMessage(), CString(c.said));
    }
    // No layer, mark or modified flag differs from the snapshot.
    EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
  }
}

// The cavity traced on two slices and morphed between them; a user's ROI layer (the set's last
// layer and an ROI operand) is neither drawn into nor deleted.
TEST_F(TissueOperations, MultiSliceContoursSpanTheirSlicesAndLeaveTheUsersRoiAlone) {
  const Abdomen abdomen;
  Opened o = openVolume(docs_, loadSeries(ui_, abdomen.folder / "series"));
  // Ten voxels at y = 12, x from 10 to 19, on slice 2. The checks below require exactly these and
  // nothing more to survive.
  FramePtr user(PR_FrameCreate(FRM_ROI, 1, DIM3D{o.vol->W(), o.vol->H(), o.vol->D(), 1}, true));
  for (int x = 10; x < 20; ++x) twk::setRoiBit(user.get(), x, 12, 2, 0, true);
  ASSERT_TRUE(o.set->AddResultLayer(false, false, L"user roi", o.vol, FrameHandOff(user), -1, 0, -1));
  const wchar_t* where = L"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice : ";
  // Nothing selected.
  ui_.answerValues({});
  // No contour is selected yet, so the run stops with its message.
  EXPECT_FALSE(tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice(*o.set, o.view));
  EXPECT_EQ(ui_.lastMessage(), CString(where) + L"Contours of the abdominal cavity should be selected");
  // Selected contours on slices 3 and 9. The layer names give the range counted from 1, so slices
  // 3 to 9 become [4,10].
  ellipseContour(o, 3, abdomen.cx(), abdomen.cy(), abdomen.a(), abdomen.b(), true);
  ellipseContour(o, 9, abdomen.cx(), abdomen.cy(), abdomen.a(), abdomen.b(), true);
  ui_.answerValues({});
  ASSERT_TRUE(tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice(*o.set, o.view))
      << ui_.lastMessage().toUtf8();
  // The names must match exactly, including the double space before the bracket in every name but
  // the first.
  EXPECT_EQ(layerNames(o.set),
            (std::vector<CString>{o.vol->name, L"user roi", L"manual subcutaneous fat slices [4,10]",
                                  L"manual visceral fat slices  [4,10]", L"manual muscle slices  [4,10]",
                                  L"manual muscle fat slices  [4,10]"}));
  const FRAME* kept = layerNamed(o.set, L"user roi")->frame;
  // The same 10 voxels and none elsewhere: the command neither drew into the user's layer nor
  // cleared it.
  EXPECT_EQ(voxelCount(kept), 10);
  EXPECT_EQ(voxelCount(kept, [](int x, int y, int z, int) { return !(y == 12 && z == 2 && x >= 10 && x < 20); }), 0);
  // Every slice of the range has its tissues, the others none; the visceral fat lies in the cavity.
  const Npy cavity = readNpy(abdomen.folder / "cavity.npy");
  // Per-slice counts of the four tissue masks, in layer order: SFAT, VFAT, muscle, muscle fat.
  std::vector<int64_t> counts[4];
  const wchar_t* names[4] = {L"manual subcutaneous fat slices [4,10]", L"manual visceral fat slices  [4,10]",
                             L"manual muscle slices  [4,10]", L"manual muscle fat slices  [4,10]"};
  for (int i = 0; i < 4; ++i) {
    counts[i].resize(size_t(o.vol->D()));
    ASSERT_TRUE(VA_RoiSliceNumVox(layerNamed(o.set, names[i])->frame, 0, counts[i].data()));
    // Each mask must be non-empty exactly on slices 3 to 9 inclusive and empty on every other
    // slice.
    for (int z = 0; z < o.vol->D(); ++z) EXPECT_EQ(counts[i][size_t(z)] > 0, z >= 3 && z <= 9) << i << " " << z;
  }
  // Visceral fat outside the phantom's cavity must be empty.
  EXPECT_EQ(voxelCount(layerNamed(o.set, names[1])->frame, [&](int x, int y, int z, int) { return !cavity.at(x, y, z); }), 0);
  // A multi-slice report gives volumes.
  const double voxel = o.vol->spc.x * o.vol->spc.y * o.vol->spc.z * 0.001;
  double total[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    for (int64_t c : counts[i]) total[i] += double(c) * voxel;
  // The report order is SFAT, VFAT, MFAT, Muscle, so total[3] (muscle fat) is printed before
  // total[2] (muscle).
  EXPECT_EQ(ui_.lastMessage(), FmtStr(L"Tissue volume in cm3\nSFAT = %lf\nVFAT = %lf\nMFAT = %lf\nMuscle = %lf\n",
                                      total[0], total[1], total[3], total[2]));
}

// On a CT of one value the slices' steps find no body to segment: the multi-slice row names the
// slice in words (it once ended in silence) and adds nothing.
TEST_F(TissueOperations, MultiSliceRowNamesASliceItCannotSegment) {
  // Two constant volumes, with every voxel at the same stored value, so there is no body to
  // segment.
  for (const double value : {0.0, -1024.0}) {
    SCOPED_TRACE(value);
    Documents docs;
    CVol* ct = twk::optest::makeVolume(FRM_INT, 16, DIM3D{40, 30, 12, 1}, [value](int, int, int, int) { return value; });
    ct->modality = MODALITY_CT;
    Opened o = openVolume(docs, ct);
    o.showSlice(4);
    // A selected contour on slice 4, centred in the 40x30 image. The message names it slice 5,
    // counting from 1.
    ellipseContour(o, 4, 20, 15, 12, 9, true);
    o.doc->SetModifiedFlag(false);
    ui_.clear();
    ui_.answerValues({});
    const twk::optest::DocumentsSnapshot before;
    TW_DispatchCommand(twk::optest::rowId("Workflows", "CT Abdominal Segmentation > Multiple slices 3D : Segment SAT, "
                                                       "VAT, MAT and Muscle using Abdominal Cavity contour (MagTrace) and Morphing"),
                       o.view);
    // Every answer was consumed: the dialog ran before the segmentation failed.
    EXPECT_FALSE(ui_.pendingAnswers());
    EXPECT_EQ(ui_.lastMessage(),
              L"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice : Slice 5 could not be segmented");
    EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
  }
}

TEST_F(TissueOperations, RatioReportShowsThePairsThatArePresentAndNaForAZeroDivisor) {
  const Abdomen abdomen;
  Opened o = openVolume(docs_, loadSeries(ui_, abdomen.folder / "series"));
  const wchar_t* where = L"CDrawSet::CtFatSegmentation_MeasureFatRatio : ";
  // Before any fat mask exists, the report is refused by name.
  EXPECT_FALSE(tissue::CtFatSegmentation_MeasureFatRatio(*o.set, o.view, false));
  EXPECT_EQ(ui_.lastMessage(), CString(where) + L"required layers are not present");

  ui_.answerValues({});
  // Three automatic masks in a fixed order. The ratio report reads the subcutaneous and visceral
  // ones.
  ASSERT_TRUE(tissue::CTproduceFatMasks(*o.set)) << ui_.lastMessage().toUtf8();
  EXPECT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"auto subcutaneous fat", L"auto visceral fat",
                                                     L"auto intra-muscular fat"}));
  const double voxel = o.vol->spc.x * o.vol->spc.y * o.vol->spc.z * 0.001;
  const double sfat = double(voxelCount(layerNamed(o.set, L"auto subcutaneous fat")->frame)) * voxel;
  const double vfat = double(voxelCount(layerNamed(o.set, L"auto visceral fat")->frame)) * voxel;
  // A positive SFAT keeps the automatic ratio vfat/(sfat+vfat) finite.
  ASSERT_GT(sfat, 0);
  ASSERT_TRUE(tissue::CtFatSegmentation_MeasureFatRatio(*o.set, o.view, false));
  // With no manual layers, only the automatic block appears. Volumes are printed with %8.4lf and
  // the ratio with %e, followed by a dotted separator line.
  const CString autoBlock = FmtStr(L"Auto segmentation :\nVFAT volume : %8.4lf cm3\nSFAT volume : %8.4lf cm3\n"
                                   L"VAT\\(SAT+VAT) ratio : %e\n...........\n",
                                   vfat, sfat, vfat / (sfat + vfat));
  EXPECT_EQ(ui_.lastMessage(), autoBlock) << "the automatic block only";

  // The current slice needs the original projection.
  o.set->FindViewProjection(o.view)->rotation[1] = 30;
  // A rotation of 30 on the projection's second axis makes it non-original, so the current-slice
  // report is refused.
  EXPECT_FALSE(tissue::CtFatSegmentation_MeasureFatRatio(*o.set, o.view, true));
  EXPECT_EQ(ui_.lastMessage(), CString(where) + L"Original Projection is required");
  // Restored for the whole-volume reports that follow.
  o.set->FindViewProjection(o.view)->rotation[1] = 0;

  // A manual pair whose subcutaneous fat is empty: the figures divided by it read "n/a".
  const DIM3D dims{o.vol->W(), o.vol->H(), o.vol->D(), 1};
  // An empty SAT frame and a VAT line of 10 voxels on slice 5.
  FramePtr emptySat(PR_FrameCreate(FRM_ROI, 1, dims, true)), someVat(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int x = 100; x < 110; ++x) twk::setRoiBit(someVat.get(), x, 120, 5, 0, true);
  ASSERT_TRUE(o.set->AddResultLayer(false, false, L"manual subcutaneous fat 3D", o.vol, FrameHandOff(emptySat), -1, 0, -1));
  ASSERT_TRUE(o.set->AddResultLayer(false, false, L"manual visceral fat 3D", o.vol, FrameHandOff(someVat), -1, 0, -1));
  ASSERT_TRUE(tissue::CtFatSegmentation_MeasureFatRatio(*o.set, o.view, false));
  // Manual VFAT is 10 voxels times the voxel volume. With SFAT at 0, the manual ratio is 10v/(0 +
  // 10v) = 1.
  const double vfatManual = 10 * voxel;
  const double ratioAuto = vfat / (sfat + vfat);
  // Manual block first, then the automatic block, then accuracy. Each accuracy figure is |auto -
  // manual| / manual; SFAT's divisor is 0, so it reads n/a.
  EXPECT_EQ(ui_.lastMessage(),
            FmtStr(L"Manual segmentation:\nVFAT volume : %8.4lf cm3\nSFAT volume : %8.4lf cm3\n"
                   L"VAT\\(SAT+VAT) ratio : %e\n...........\n",
                   vfatManual, 0.0, 1.0) +
                autoBlock +
                FmtStr(L"Auto vs. Manual accuracy:\nSFAT = n/a\nVFAT = %lf\nRatio = %lf",
                       std::fabs(vfat - vfatManual) / vfatManual, std::fabs(1.0 - ratioAuto) / 1.0));
  // Both manual masks empty: the manual ratio itself is "n/a", and so is the ratio's accuracy.
  FramePtr cleared(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // After this empty layer is added, the report reads an empty manual visceral fat, as the checks
  // below show. Both manual volumes are then 0, and 0/(0+0) prints n/a.
  ASSERT_TRUE(o.set->AddResultLayer(false, false, L"manual visceral fat 3D (2)", o.vol, FrameHandOff(cleared), -1, 0, -1));
  ASSERT_TRUE(tissue::CtFatSegmentation_MeasureFatRatio(*o.set, o.view, false));
  // Find returns -1 when the text is absent, so each check requires the fragment to be present.
  EXPECT_NE(ui_.lastMessage().Find(L"VAT\\(SAT+VAT) ratio : n/a\n"), -1) << ui_.lastMessage().toUtf8();
  EXPECT_NE(ui_.lastMessage().Find(L"VFAT = n/a\nRatio = n/a"), -1) << ui_.lastMessage().toUtf8();
}

TEST_F(TissueOperations, CtOnlyCommandsRefuseA4dOrMrVolumeAndAddNothing) {
  const struct {
    int modality, t;
    const char* label;
  } volumes[] = {{MODALITY_CT, 2, "4D CT"}, {MODALITY_MR, 1, "MR"}};
  // A 4D CT with two time points and a 3D MR. Each must be refused by all three commands, with
  // nothing added.
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.label);
    CVol* vol = twk::optest::makeVolume(FRM_INT, 16, DIM3D{24, 20, 6, v.t}, [](int, int, int, int) { return 1000.0; });
    vol->modality = v.modality;
    Opened o = openVolume(docs_, vol);
    ui_.answerValues({});
    EXPECT_FALSE(tissue::CTproduceFatMasks(*o.set));
    EXPECT_EQ(ui_.lastMessage(), L"CDrawSet::CTproduceFatMasks : 3D CT volume is required");
    EXPECT_FALSE(tissue::CTsegmentAbdomenWholeFat(*o.set, o.view, false));
    EXPECT_EQ(ui_.lastMessage(), L"CDrawSet::CTsegmentAbdomenWholeFat : 3D CT volume is required");
    EXPECT_FALSE(tissue::CTlung_SegmentMuscleFatOutsideTheLung(*o.set));
    // The lung command words the 4D case as a "3D volume" and the MR case as a "3D CT volume".
    EXPECT_EQ(ui_.lastMessage(), v.t > 1 ? CString(L"CDrawSet::CTlung_SegmentMuscleFatOutsideTheLung : 3D volume is required")
                                         : CString(L"CDrawSet::CTlung_SegmentMuscleFatOutsideTheLung : 3D CT volume is required"));
    EXPECT_FALSE(ui_.pendingAnswers());
    EXPECT_EQ(o.set->NumLayers(), 1);
  }
  // A CT without spacing: the imaging core's message, nothing added.
  CVol* flat = twk::optest::makeVolume(FRM_INT, 16, DIM3D{24, 20, 6, 1}, [](int, int, int, int) { return 1000.0; });
  flat->modality = MODALITY_CT;
  // With the spacing zeroed, the refusal comes from the imaging core's own check, not from the
  // command.
  flat->spc = SPC{0, 0, 0};
  Opened o = openVolume(docs_, flat);
  ui_.answerValues({});
  EXPECT_FALSE(tissue::CTsegmentAbdomenWholeFat(*o.set, o.view, false));
  EXPECT_EQ(ui_.lastMessage(), L"VA_CTsegmentAbdomenWholeFat : Invalid or missing resolution info");
  EXPECT_EQ(o.set->NumLayers(), 1);
  // Missing layers of the cavity step and of the report.
  EXPECT_FALSE(tissue::CtFatSegmentation_AbdominalCavity(*o.set, o.view, false));
  EXPECT_EQ(ui_.lastMessage(), L"Layer containing AUTO WHOLE FAT not found");
  EXPECT_FALSE(tissue::ReportFatTissue(*o.set));
  EXPECT_EQ(ui_.lastMessage(), L"Layer containing MANUAL VISCERAL FAT SLICE not found");
}

TEST_F(TissueOperations, ChestCtLungSegmentationMatchesTheLungsAndFindsTheTracheaInItsTube) {
  const fs::path folder = phantoms() / "chest";
  Opened o = openVolume(docs_, loadSeries(ui_, folder / "series"));
  // Truth masks written by the phantom script: each lung and the tube the trachea must lie in.
  const Npy left = readNpy(folder / "left.npy"), right = readNpy(folder / "right.npy"),
            tube = readNpy(folder / "trachea.npy");
  // Set after SetUp has reset the preset; TearDown resets it again.
  g_LungSegParms.trachea.outputTracheaMask = 1;  // the preset leaves the trachea out
  ui_.answerValues({});
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (CT) > Lung segmentation"), o.view));
  EXPECT_FALSE(ui_.pendingAnswers());
  // The layer order is fixed: left lung, right lung, then trachea.
  ASSERT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"left lung", L"right lung", L"trachea"}));
  EXPECT_EQ(drawLayerNamed(o.set, L"left lung")->filter.roiColor, 0x0000FF);
  EXPECT_EQ(drawLayerNamed(o.set, L"right lung")->filter.roiColor, 0xFF0000);
  EXPECT_EQ(drawLayerNamed(o.set, L"trachea")->filter.roiColor, 0x00FF00);
  // A Dice score of at least 0.93 against each lung's truth at time point 0.
  EXPECT_GE(dice(layerNamed(o.set, L"left lung")->frame, 0, [&](int x, int y, int z) { return left.at(x, y, z); }), 0.93);
  EXPECT_GE(dice(layerNamed(o.set, L"right lung")->frame, 0, [&](int x, int y, int z) { return right.at(x, y, z); }),
            0.93);
  const FRAME* trachea = layerNamed(o.set, L"trachea")->frame;
  EXPECT_GT(voxelCount(trachea), 0);
  // Every trachea voxel must lie inside the tube mask, though the trachea need not fill it.
  EXPECT_EQ(voxelCount(trachea, [&](int x, int y, int z, int) { return !tube.at(x, y, z); }), 0) << "inside the tube";
}

namespace {

// A breathing 4D MR phantom (magnitude, noise sigma 10): tissue 300, lungs 30, air 0; the lungs'
// height follows a sine over the time points (the diaphragm moves). depth 1: the middle slice.
struct Breathing {
  // 64 x 56 voxels, 20 slices, 6 time points.
  static constexpr int W = 64, H = 56, D = 20, T = 6;
  static constexpr double cx = 31.5, cy = 27.5;
  // The lungs' half-height in slices. Over t = 0..5 it runs 6.5, about 7.80, 7.80, 6.5, 5.20,
  // 5.20.
  static double height(int t) { return 6.5 + 1.5 * std::sin(2 * std::numbers::pi * t / T); }
  // An ellipsoid with semi-axes 9, 13 and height(t), centred 13 voxels to either side of cx and at
  // z = 9.5. The tests compare the left lung with side +1 and the right lung with side -1.
  static bool lung(int x, int y, int z, int t, int side) {
    return std::pow((x - (cx + side * 13)) / 9.0, 2) + std::pow((y - cy) / 13.0, 2) +
               std::pow((z - 9.5) / height(t), 2) <= 1;
  }
  // The body is an ellipse with semi-axes 28 and 22 around the centre. It is the same on every
  // slice and at every time point.
  static bool body(int x, int y) { return std::pow((x - cx) / 28, 2) + std::pow((y - cy) / 22, 2) <= 1; }
  static CVol* make(int depth = D) {
    // The fixed seed makes the noise repeat from call to call, given the same order of voxel
    // visits.
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 10.0);
    // With depth 1, z0 is 9, so the single slice samples the lungs at z = 9.
    const int z0 = depth == D ? 0 : 9;
    CVol* v = twk::optest::makeVolume(FRM_INT, 16, DIM3D{W, H, depth, T}, [&](int x, int y, int z, int t) {
      const double s = !body(x, y) ? 0 : lung(x, y, z + z0, t, -1) || lung(x, y, z + z0, t, 1) ? 30 : 300;
      // The magnitude of a complex value with noise on both parts, so even air (signal 0) gets a
      // positive noise floor, as in an MR magnitude image.
      return std::round(std::hypot(s + noise(random), noise(random)));
    }, L"/data/breathing.nii");
    v->spc = SPC{3.0, 3.0, 6.0};
    v->modality = MODALITY_MR;
    return v;
  }
};

}  // namespace

TEST_F(TissueOperations, BreathingMrLungsAtEveryTimePointAndOnTheOtherPresets) {
  Opened o = openVolume(docs_, Breathing::make());
  ui_.answerValues({});
  // The 4D preset also adds a body mask and the trachea layer.
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (MR) > Segment lung from 4D MRI"), o.view));
  ASSERT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"body", L"left lung", L"right lung", L"trachea"}));
  EXPECT_EQ(drawLayerNamed(o.set, L"body")->filter.roiColor, 0xFF00FF);
  const FRAME* left = layerNamed(o.set, L"left lung")->frame;
  const FRAME* right = layerNamed(o.set, L"right lung")->frame;
  // The lung masks keep all six time points.
  ASSERT_EQ(left->dim.t, Breathing::T);
  for (int t = 0; t < Breathing::T; ++t) {
    SCOPED_TRACE(t);
    // Each time point is scored against the ellipsoid at its own height.
    EXPECT_GE(dice(left, t, [t](int x, int y, int z) { return Breathing::lung(x, y, z, t, 1); }), 0.9);
    EXPECT_GE(dice(right, t, [t](int x, int y, int z) { return Breathing::lung(x, y, z, t, -1); }), 0.9);
  }

  // The view's time point on its preset: masks of that time point.
  Opened now = openVolume(docs_, Breathing::make());
  // timeIndex 2 picks the time point that the current-timepoint row segments.
  now.set->FindViewProjection(now.view)->timeIndex = 2;
  ui_.answerValues({});
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (MR) > Segment Lungs On Current Timepoint"),
                                 now.view));
  ASSERT_EQ(layerNames(now.set), (std::vector<CString>{now.vol->name, L"left lung", L"right lung"}));
  const FRAME* leftNow = layerNamed(now.set, L"left lung")->frame;
  // A mask of one time point, scored against the phantom at t = 2.
  EXPECT_EQ(leftNow->dim.t, 1);
  EXPECT_GE(dice(leftNow, 0, [](int x, int y, int z) { return Breathing::lung(x, y, z, 2, 1); }), 0.9);

  // A single-slice series on its preset.
  Opened slice = openVolume(docs_, Breathing::make(1));
  ui_.answerValues({});
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (MR) > Segment lung from Single Slice 4D MRI"),
                                 slice.view));
  ASSERT_TRUE(layerNamed(slice.set, L"left lung") && layerNamed(slice.set, L"right lung"));
  // A floor of 0.85 for the single slice, below the 0.9 of the runs over the volume.
  for (int t = 0; t < Breathing::T; ++t)
    EXPECT_GE(dice(layerNamed(slice.set, L"right lung")->frame, t,
                   [t](int x, int y, int) { return Breathing::lung(x, y, 9, t, -1); }),
              0.85)
        << t;
  EXPECT_FALSE(ui_.pendingAnswers());
}

TEST_F(TissueOperations, SectionsOfALungRoiAreDisjointEqualHalvesAtOpacity30) {
  const DIM3D dims{40, 30, 20, 1};
  CVol* ct = twk::optest::makeVolume(FRM_INT, 16, dims, [](int, int, int, int) { return 1000.0; });
  ct->modality = MODALITY_CT;
  Opened o = openVolume(docs_, ct);
  // A solid ellipsoid with semi-axes 15, 11 and 8, centred in the 40x30x20 grid.
  FramePtr lung(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x)
        if (std::pow((x - 19.5) / 15, 2) + std::pow((y - 14.5) / 11, 2) + std::pow((z - 9.5) / 8, 2) <= 1)
          twk::setRoiBit(lung.get(), x, y, z, 0, true);
  // A clone goes into the set. The original stays with the test as the reference for the coverage
  // checks.
  FramePtr copy(VA_VolClone(lung.get()));
  ASSERT_TRUE(o.set->AddResultLayer(false, false, L"lung", o.vol, FrameHandOff(copy), -1, 0, -1));
  // Counts below 1 are asked again, each time from 1, 1, 2; then the static split.
  ui_.answerValues({0, 1, 2}).answerValues({1, -3, 2}).answerValues({1, 1, 2});
  ASSERT_TRUE(tissue::LungSplitSections(*o.set, false)) << ui_.lastMessage().toUtf8();
  EXPECT_FALSE(ui_.pendingAnswers());
  // Each of the three prompts shows fields labelled X, Y and Z offering 1, 1 and 2, which encode
  // here as 1 + 10*1 + 100*2 = 211.
  ASSERT_EQ(ui_.prompts.size(), 3u);
  for (const auto& prompt : ui_.prompts) {
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt[0].label + prompt[1].label + prompt[2].label, L"XYZ");
    EXPECT_EQ(prompt[0].number + 10 * prompt[1].number + 100 * prompt[2].number, 211);
  }
  // The prompt's title appears once per prompt, three times in all.
  EXPECT_EQ(std::count(ui_.messages.begin(), ui_.messages.end(),
                       CString(L"Split selected lung ROI  across {X,Y,Z} axis")),
            3);
  // The refusal for counts below 1 appears twice, once for each bad answer set.
  EXPECT_EQ(std::count(ui_.messages.begin(), ui_.messages.end(),
                       CString(L"CDrawSet::LungSplitSections : Section counts should be at least 1")),
            2);
  // Two sections along Z, named from 0.
  ASSERT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"lung", L"lung section 0", L"lung section 1"}));
  const FRAME* halves[2] = {layerNamed(o.set, L"lung section 0")->frame, layerNamed(o.set, L"lung section 1")->frame};
  // Opacity 30 on each section's drawing layer.
  for (const wchar_t* name : {L"lung section 0", L"lung section 1"}) EXPECT_EQ(drawLayerNamed(o.set, name)->opacity, 30);
  // The union of the two halves, used by the coverage checks below.
  FramePtr both(VA_RoisOR(halves[0], halves[1])), common(VA_RoisAandNotB(halves[0], both.get()));
  // The counts add up to the ROI's count only if no voxel lies in both halves.
  EXPECT_EQ(voxelCount(halves[0]) + voxelCount(halves[1]), voxelCount(lung.get())) << "disjoint";
  FramePtr missing(VA_RoisAandNotB(lung.get(), both.get())), extra(VA_RoisAandNotB(both.get(), lung.get()));
  // Nothing of the ROI is missing from the union, and the union holds nothing extra.
  EXPECT_EQ(voxelCount(missing.get()) + voxelCount(extra.get()), 0) << "the union is the ROI";
  std::vector<int64_t> perSlice(size_t(dims.d));
  ASSERT_TRUE(VA_RoiSliceNumVox(lung.get(), 0, perSlice.data()));
  // The halves may differ by at most the largest per-slice count, that is, by at most one slice's
  // worth of voxels.
  EXPECT_LE(std::llabs(voxelCount(halves[0]) - voxelCount(halves[1])), *std::max_element(perSlice.begin(), perSlice.end()));

  // Two ROIs marked: the operand is ambiguous. With the sections unmarked, the dynamic split of the
  // same ROI (one time point) from the row; Cancel adds nothing.
  EXPECT_FALSE(tissue::LungSplitSections(*o.set, true));
  // The ROI and both sections are all marked, so the run stops. Only the 30-character function
  // prefix of the message is checked.
  EXPECT_EQ(ui_.lastMessage().Left(30), L"CDrawSet::LungSplitSections : ");
  EXPECT_EQ(o.set->NumLayers(), 4);
  // Each section is unmarked by finding the layer that holds its frame, which leaves the original
  // ROI as the only marked layer.
  for (const FRAME* half : halves)
    for (int i = 0; i < o.set->NumLayers(); ++i)
      if (o.set->GetLayerVol(i)->frame == half) o.set->SetLayerMarked(o.set->GetLayerVol(i), false);
  // The answers for the dynamic row: the same 1, 1, 2 split along Z.
  ui_.answerValues({1, 1, 2});
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (MR) > Dynamic split Lung into sections"), o.view));
  // The dynamic row added two sections.
  EXPECT_EQ(o.set->NumLayers(), 6);
  EXPECT_FALSE(ui_.pendingAnswers());
  // Layers 4 and 5 are the new sections. Unmarking them lets the next run again see one operand.
  for (int i = 4; i < 6; ++i) o.set->SetLayerMarked(o.set->GetLayerVol(i), false);
  // Cancel at the prompt adds nothing.
  ui_.cancelValues();
  EXPECT_FALSE(tissue::LungSplitSections(*o.set, true));
  EXPECT_EQ(o.set->NumLayers(), 6);

  // A 3D ROI in a set with a 4D layer is refused.
  CVol* series = twk::optest::makeVolume(FRM_INT, 16, DIM3D{40, 30, 20, 3}, [](int, int, int, int) { return 5.0; });
  // A 4D series with three time points. The 3D ROI added to it becomes layer 1.
  Opened dynamic = openVolume(docs_, series);
  FramePtr flat(VA_VolClone(lung.get()));
  ASSERT_TRUE(dynamic.set->AddResultLayer(false, false, L"lung", dynamic.vol, FrameHandOff(flat), -1, 0, -1));
  // Makes the ROI layer the active operand.
  dynamic.set->SetActive(1);
  EXPECT_FALSE(tissue::LungSplitSections(*dynamic.set, false));
  EXPECT_EQ(ui_.lastMessage(), L"CDrawSet::LungSplitSections : 4D ROI is required");
  EXPECT_EQ(dynamic.set->NumLayers(), 2);
}

// From the rows: an empty lung ROI is refused in words (the split once ended in silence), and a
// single-slice ROI is offered one section along Z, which its defaults then split.
TEST_F(TissueOperations, LungSplitOfAnEmptyOrSingleSliceRoi) {
  for (const char* path : {"Lung (MR) > Static split Lung into sections", "Lung (MR) > Dynamic split Lung into sections"}) {
    SCOPED_TRACE(path);
    const DIM3D dims{16, 12, 1, 1};
    CVol* image = twk::optest::makeVolume(FRM_INT, 16, dims, [](int, int, int, int) { return 7.0; });
    Opened o = openVolume(docs_, image);
    FramePtr empty(PR_FrameCreate(FRM_ROI, 1, dims, true));
    ASSERT_TRUE(o.set->AddResultLayer(false, false, L"lung", o.vol, FrameHandOff(empty), -1, 0, -1));
    ui_.clear();
    ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", path), o.view));
    // The empty ROI is refused with a message before any prompt appears.
    EXPECT_EQ(ui_.lastMessage(), L"CDrawSet::LungSplitSections : ROI is empty");
    EXPECT_TRUE(ui_.prompts.empty());
    ASSERT_EQ(o.set->NumLayers(), 2);

    // Fills a 10 x 8 rectangle on the only slice of the ROI in layer 1: 80 voxels.
    for (int y = 2; y < 10; ++y)
      for (int x = 3; x < 13; ++x) twk::setRoiBit(o.set->GetLayerVol(1)->frame, x, y, 0, 0, true);
    ui_.clear();
    // Accepts 1, 1, 1. The prompt offers 1 along Z because the ROI has a single slice.
    ui_.answerValues({1, 1, 1});
    ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", path), o.view));
    ASSERT_EQ(ui_.prompts.size(), 1u);
    EXPECT_EQ(ui_.prompts[0][2].number, 1);
    EXPECT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"lung", L"lung section 0"}));
    // The one section holds the whole ROI, 80 voxels.
    EXPECT_EQ(voxelCount(layerNamed(o.set, L"lung section 0")->frame), 80);
  }
}

// Section counts beyond the ROI's voxels along their axis are refused with the count and asked
// again, as counts below 1 are; Cancel then leaves the document as it was. The largest counts the
// ROI allows still split. Run from the rows with little memory and time: each section is a frame
// of the ROI's size, and such counts once asked for gigabytes or never ended.
TEST_F(TissueOperations, SectionCountsBeyondTheRoiAreRefusedAndAskedAgain) {
  // A prepared document. According to the expected messages, its ROI measures 32 voxels along X
  // and Y and 16 along Z, and the ball inside spans 12 columns.
  CDrawDoc* doc = twk::optest::openBallCase(docs_);
  CDrawView* view = Documents::viewOf(doc);
  CDrawSet* set = doc->GetActiveSet();
  // The whole block runs under the bound: both the refusals and the largest splits.
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      std::vector<double> counts;
      const wchar_t* message;
    } cases[] = {
        {{3000, 3000, 1}, L"CDrawSet::LungSplitSections : X = 3000 is more sections than the ROI's 32 voxels along X"},
        {{2147483647, 1, 1},
         L"CDrawSet::LungSplitSections : X = 2147483647 is more sections than the ROI's 32 voxels along X"},
        {{1291, 1291, 1291}, L"CDrawSet::LungSplitSections : X = 1291 is more sections than the ROI's 32 voxels along X"},
        {{1, 33, 1}, L"CDrawSet::LungSplitSections : Y = 33 is more sections than the ROI's 32 voxels along Y"},
        {{32, 32, 17}, L"CDrawSet::LungSplitSections : Z = 17 is more sections than the ROI's 16 voxels along Z"},
    };
    // Both rows, each with every case: the bad counts first, then Cancel at the prompt that is
    // asked again.
    for (const char* path : {"Lung (MR) > Static split Lung into sections", "Lung (MR) > Dynamic split Lung into sections"})
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(path) + " " + std::to_string(c.counts[0]));
        ui_.clear();
        // One answer set with the bad counts, then a cancel for the repeated prompt.
        ui_.answerValues(c.counts).cancelValues();
        const twk::optest::DocumentsSnapshot before;
        ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", path), view));
        EXPECT_FALSE(ui_.pendingAnswers());
        // Two prompts: the one refused and the one cancelled.
        EXPECT_EQ(ui_.prompts.size(), 2u);
        // Only the first axis that is too large is named. With 1291 on all three axes, the message
        // reports X.
        EXPECT_EQ(std::count(ui_.messages.begin(), ui_.messages.end(), CString(c.message)), 1);
        EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
      }
    // A section per column of the volume: the dynamic split keeps all 32, the static one only
    // those that hold a voxel of the ball, which spans 12 columns.
    ui_.answerValues({32, 1, 1});
    // 32 along X, one section per column of the ROI.
    ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (MR) > Dynamic split Lung into sections"), view));
    // The dynamic split keeps all 32 sections, even where the ball has no voxel.
    EXPECT_EQ(set->NumLayers(), 2 + 32);
    // The 32 sections are unmarked, so the ROI is again the only marked operand.
    for (int i = 2; i < set->NumLayers(); ++i) set->GetLayer(i)->SetMarked(false);
    ui_.answerValues({32, 1, 1});
    ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (MR) > Static split Lung into sections"), view));
    // The static split keeps only non-empty sections: at least one and at most 12, one for each
    // column the ball spans.
    EXPECT_GT(set->NumLayers(), 2 + 32);
    EXPECT_LE(set->NumLayers(), 2 + 32 + 12);
  });
}

TEST_F(TissueOperations, ChestWallTableListsTheLungSlicesWithNumpysVolumes) {
  const fs::path folder = phantoms() / "chest";
  Opened o = openVolume(docs_, loadSeries(ui_, folder / "series"));
  ui_.answerValues({}).answerValues({});  // the lung dialog, then "CT Fat Segmentation"
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (CT) > Segment Lung Muscle and Fat"), o.view))
      << ui_.lastMessage().toUtf8();
  EXPECT_FALSE(ui_.pendingAnswers());
  ASSERT_EQ(layerNames(o.set), (std::vector<CString>{o.vol->name, L"left lung", L"right lung", L"chest area",
                                                     L"subcutaneous fat", L"muscle", L"muscle fat"}));
  EXPECT_EQ(drawLayerNamed(o.set, L"chest area")->filter.roiColor, 0x00FF00);
  EXPECT_EQ(drawLayerNamed(o.set, L"left lung")->filter.roiColor, 0x0000FF);
  EXPECT_EQ(drawLayerNamed(o.set, L"right lung")->filter.roiColor, 0xFF0000);
  // The table is shown as file text, and the last text shown is this run's table.
  ASSERT_FALSE(ui_.shownFileTexts.empty());
  const std::string table = ui_.shownFileTexts.back().toUtf8();
  // The header uses tab separators. Each row follows as slice number, muscle, fat and muscle fat.
  const std::string header = "slice#\t muscle (cm3)\t   FAT (cm3)\t   MFAT (cm3)\n";
  ASSERT_EQ(table.substr(0, header.size()), header);

  // numpy's per-slice volumes of our masks.
  const fs::path scratch = twk::testing::testFolder("chest_wall");
  // The table's column order after the slice number. The masks are written in this order for the
  // script.
  const char* columns[3] = {"muscle", "subcutaneous fat", "muscle fat"};
  std::string masks;
  for (const char* name : columns) {
    const fs::path npy = scratch / (std::string(name) + ".npy");
    // Each mask is written at time point 0 as a uint8 npy array.
    writeNpy(npy, layerNamed(o.set, CString::fromUtf8(name))->frame, 0);
    // Each path is put in single quotes so the shell passes it as one argument.
    masks += " '" + npy.string() + "'";
  }
  const SPC& s = o.vol->spc;
  // The script's counts mode receives 0, the spacing as x,y,z, and the three mask paths. It prints
  // one line of volumes per slice.
  std::istringstream numpy(run("/usr/bin/python3 " + phantomScript() + " counts 0 " + std::to_string(s.x) + "," +
                               std::to_string(s.y) + "," + std::to_string(s.z) + masks));
  std::vector<std::vector<double>> expected;
  for (std::string line; std::getline(numpy, line);) {
    std::istringstream values(line);
    // The whitespace-separated numbers on each line become one row of expected volumes.
    expected.emplace_back(std::istream_iterator<double>(values), std::istream_iterator<double>());
  }
  // One numpy line per slice of the volume.
  ASSERT_EQ(int(expected.size()), o.vol->D());

  // Indices, counted from 0, of the slices that hold lung.
  const std::vector<double> lungSlices = reference(folder).at("lung_slices");
  std::istringstream rows(table.substr(header.size()));
  std::vector<int> listed;
  for (std::string line; std::getline(rows, line);) {
    unsigned number = 0;
    double muscle = 0, fat = 0, mfat = 0;
    // Every row must parse to a slice number and three volumes.
    ASSERT_EQ(std::sscanf(line.c_str(), "%u\t%lf\t%lf\t%lf", &number, &muscle, &fat, &mfat), 4) << line;
    // Table numbers count from 1, so row n is compared with numpy line n - 1.
    ASSERT_GE(number, 1u);
    const std::vector<double>& e = expected[number - 1];
    // An absolute tolerance of 0.0005 for each volume.
    EXPECT_NEAR(muscle, e[0], 0.0005) << line;
    EXPECT_NEAR(fat, e[1], 0.0005) << line;
    EXPECT_NEAR(mfat, e[2], 0.0005) << line;
    listed.push_back(int(number) - 1);
  }
  // The listed slices, made zero-based, must equal the lung slices, in the same order.
  EXPECT_EQ(std::vector<double>(listed.begin(), listed.end()), lungSlices) << "rows for the slices with lungs only";
  // Fat and muscle lie outside the lungs' hull, on the lungs' slices only.
  for (const char* name : columns)
    EXPECT_EQ(voxelCount(layerNamed(o.set, CString::fromUtf8(name))->frame, [&](int, int, int z, int) {
                // A voxel on any slice not in lung_slices counts as a failure.
                return std::find(lungSlices.begin(), lungSlices.end(), double(z)) == lungSlices.end();
              }),
              0)
        << name;
  EXPECT_GT(voxelCount(layerNamed(o.set, L"muscle")->frame), 0);
  EXPECT_GT(voxelCount(layerNamed(o.set, L"subcutaneous fat")->frame), 0);

  // A CT without lungs: "Lung ROI is empty", nothing added.
  CVol* solid = twk::optest::makeVolume(FRM_INT, 16, DIM3D{64, 64, 8, 1}, [](int x, int y, int, int) {
    // A solid disc of radius 26 on every slice with 0 outside: a body with nothing darker inside,
    // so there is no lung.
    return std::hypot(x - 31.5, y - 31.5) < 26 ? 1064.0 : 0.0;
  });
  solid->modality = MODALITY_CT;
  Opened none = openVolume(docs_, solid);
  ui_.answerValues({}).answerValues({});
  EXPECT_FALSE(tissue::CTlung_SegmentMuscleFatOutsideTheLung(*none.set));
  EXPECT_EQ(ui_.lastMessage(), L"CDrawSet::CTlung_SegmentMuscleFatOutsideTheLung : Lung ROI is empty");
  EXPECT_EQ(none.set->NumLayers(), 1);
}

TEST_F(TissueOperations, CtFatRecordsStartWithTheirDefaultsAtTheirPlaces) {
  // The record must stay 192 bytes, because the offsets in the table below assume that size.
  static_assert(sizeof(VA_CTFATMASKPARM) == 192);
  // The preset registry returns the global record itself for its name and type.
  EXPECT_EQ(TW_FindPreset("g_CtFatSegParms", typeid(VA_CTFATMASKPARM)), &g_CtFatSegParms);
  // Both records are changed before initialisation, which must restore fatLow and the lung
  // record's displayMeasurement.
  g_CtFatSegParms.fatLow = 1;
  g_CtFatLungParms.displayMeasurement = 0;
  TW_InitWholeFatCTDefaults();
  const struct {
    const char* field;
    size_t offset;
    double value;
    std::function<double(const VA_CTFATMASKPARM&)> read;
  } table[] = {
      {"bodyMode", 0, 1, [](const VA_CTFATMASKPARM& r) { return double(r.bodyMode); }},
      {"bodyRadius", 20, 100.0, [](const VA_CTFATMASKPARM& r) { return r.bodyRadius; }},
      {"bodyRelativeThreshold", 28, 0.01, [](const VA_CTFATMASKPARM& r) { return r.bodyRelativeThreshold; }},
      {"bodyPeelGrow", 36, 3.0, [](const VA_CTFATMASKPARM& r) { return r.bodyPeelGrow; }},
      {"bodyPeelGrowApplied", 44, 5.0, [](const VA_CTFATMASKPARM& r) { return r.bodyPeelGrowApplied; }},
      {"bodyPasses", 52, 1, [](const VA_CTFATMASKPARM& r) { return double(r.bodyPasses); }},
      {"fatLow", 56, 874, [](const VA_CTFATMASKPARM& r) { return double(r.fatLow); }},
      {"fatHigh", 60, 1014, [](const VA_CTFATMASKPARM& r) { return double(r.fatHigh); }},
      {"fatReserved", 64, 3.0, [](const VA_CTFATMASKPARM& r) { return r.fatReserved; }},
      {"smoothRadius", 72, 2.0, [](const VA_CTFATMASKPARM& r) { return r.smoothRadius; }},
      {"muscleLow", 80, 1015, [](const VA_CTFATMASKPARM& r) { return double(r.muscleLow); }},
      {"muscleHigh", 84, 1097, [](const VA_CTFATMASKPARM& r) { return double(r.muscleHigh); }},
      {"reserved1", 88, 10, [](const VA_CTFATMASKPARM& r) { return double(r.reserved1); }},
      {"reserved2", 92, 10, [](const VA_CTFATMASKPARM& r) { return double(r.reserved2); }},
      {"reserved3", 96, 5.0, [](const VA_CTFATMASKPARM& r) { return r.reserved3; }},
      {"reserved5", 112, 2.0, [](const VA_CTFATMASKPARM& r) { return r.reserved5; }},
      {"reserved6", 120, 1100, [](const VA_CTFATMASKPARM& r) { return double(r.reserved6); }},
      {"superiorCropping", 124, 1, [](const VA_CTFATMASKPARM& r) { return double(r.superiorCropping); }},
      {"reserved7", 125, 100, [](const VA_CTFATMASKPARM& r) { return double(r.reserved7); }},
      {"lungHigh", 129, 430, [](const VA_CTFATMASKPARM& r) { return double(r.lungHigh); }},
      {"lungPortionThreshold", 133, 0.02, [](const VA_CTFATMASKPARM& r) { return r.lungPortionThreshold; }},
      {"inferiorCropping", 141, 1, [](const VA_CTFATMASKPARM& r) { return double(r.inferiorCropping); }},
      {"boneLow", 142, 1400, [](const VA_CTFATMASKPARM& r) { return double(r.boneLow); }},
      {"pelvicBonePercent", 146, 7.5, [](const VA_CTFATMASKPARM& r) { return r.pelvicBonePercent; }},
      {"holeRemoval", 154, 10, [](const VA_CTFATMASKPARM& r) { return double(r.holeRemoval); }},
      {"sfatMaxThickness", 158, 70.0, [](const VA_CTFATMASKPARM& r) { return r.sfatMaxThickness; }},
      {"sfatExternalSurfaceMaxDepth", 166, 15.0, [](const VA_CTFATMASKPARM& r) { return r.sfatExternalSurfaceMaxDepth; }},
      {"sfatStructureMaxDepth", 174, 6.5, [](const VA_CTFATMASKPARM& r) { return r.sfatStructureMaxDepth; }},
      {"segmentIMAT", 182, 1, [](const VA_CTFATMASKPARM& r) { return double(r.segmentIMAT); }},
      {"imatMaxThickness", 183, 10.0, [](const VA_CTFATMASKPARM& r) { return r.imatMaxThickness; }},
      {"displayMeasurement", 191, 1, [](const VA_CTFATMASKPARM& r) { return double(r.displayMeasurement); }},
  };
  // Each field at its byte: a record whose bytes are all 0xFF except the field's own.
  for (const auto& row : table) {
    SCOPED_TRACE(row.field);
    // Both records must hold each default value.
    for (const VA_CTFATMASKPARM* record : {&g_CtFatSegParms, &g_CtFatLungParms}) EXPECT_DOUBLE_EQ(row.read(*record), row.value);
    VA_CTFATMASKPARM probe;
    // The probe starts as all 0xFF bytes and receives only this field's bytes from the initialised
    // record. Reading the default from the probe proves the field sits at that offset.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&g_CtFatSegParms);
    auto* out = reinterpret_cast<unsigned char*>(&probe);
    std::fill(out, out + sizeof probe, 0xFF);
    // Up to 8 bytes from the offset, capped at the record's end. For a one-byte flag at 124, the
    // neighbouring bytes copied along are initialised values, which reading the flag ignores.
    const size_t width = row.offset == 191 ? 1 : std::min<size_t>(8, 192 - row.offset);
    std::memcpy(out + row.offset, bytes + row.offset, width);
    EXPECT_DOUBLE_EQ(row.read(probe), row.value);
  }
  // The reserved arrays are zero after initialisation.
  for (size_t k = 0; k < 16; ++k) EXPECT_EQ(g_CtFatSegParms.bodyReserved[k], 0);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(g_CtFatSegParms.reserved4[k], 0);

  // The lung presets: the four pairs' own values.
  const struct {
    const char* preset;
    TW_LUNGSEGPRESET* pair;
    int nonuniformity;
    double bias, smooth, air, bodyRadius, bodyThreshold;
    int fringes, trachea;
  } presets[] = {{"g_LungSegCurrentTimeParms", &g_LungSegCurrentTimeParms, 0, 200, 4, 10, 100, 0.001, 0, 0},
                 {"g_LungSegParms", &g_LungSegParms, 0, 50, 8, 1000, 100, 0.001, 1, 0},
                 {"g_MriLungSliceParms", &g_MriLungSliceParms, 0, 50, 8, 1000, 400, 0.6, 0, 0},
                 {"g_MriLung4dParms", &g_MriLung4dParms, 1, 50, 8, 1000, 100, 0.001, 1, 1}};
  // For each preset: the registry lookup, its own values, then the fields all four presets share.
  for (const auto& p : presets) {
    SCOPED_TRACE(p.preset);
    EXPECT_EQ(TW_FindPreset(p.preset, typeid(TW_LUNGSEGPRESET)), p.pair);
    const VA_SEGLUNG4D& l = p.pair->lung;
    EXPECT_EQ(l.nonuniformityCorrection, p.nonuniformity);
    EXPECT_DOUBLE_EQ(l.biasFieldPrecision, p.bias);
    EXPECT_DOUBLE_EQ(l.smoothRadius, p.smooth);
    EXPECT_DOUBLE_EQ(l.airThreshold, p.air);
    EXPECT_DOUBLE_EQ(l.bodyFilterRadius, p.bodyRadius);
    EXPECT_DOUBLE_EQ(l.bodyFilterThreshold, p.bodyThreshold);
    EXPECT_EQ(l.correctFringes, p.fringes);
    EXPECT_EQ(p.pair->trachea.outputTracheaMask, p.trachea);
    EXPECT_EQ(l.internal4, 3);
    EXPECT_DOUBLE_EQ(l.lungSplit, 15);
    EXPECT_DOUBLE_EQ(l.minLungThickness, 6);
    EXPECT_EQ(l.excludeTrachea + l.outputLungMask, 2);
    EXPECT_DOUBLE_EQ(p.pair->trachea.minRadius, 5);
  }
  // Every row of the three menus is bound.
  for (int id = 35127; id <= 35136; ++id) EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(id))) << id;
  // Each listed command id must resolve to an available row, as ids 35127 to 35136 must.
  for (int id : {35154, 35155, 35159, 35160, 35161, 35162, 35163, 36451})
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(id))) << id;
}

TEST_F(TissueOperations, CtFatDialogTruncatesMuscleLimitsKeepsBodyMaskEditsAndSilencesTheReport) {
  // Installs the scripted record dialog for TW_DlgWholeFatCT. It is removed before the command run
  // below.
  TW_InstallRecordDialog();
  VA_CTFATMASKPARM record;
  {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    // Fields are filled by their labels. Integer fields keep only the whole part: 1050.7 becomes
    // 1050 and -20.9 becomes -20, truncating toward zero.
    script.set(L"Muscle signal low:", L"1050.7")
        .set(L"Muscle signal high:", L"-20.9")
        .set(L"Fat signal low:", L"-5000")  // no range checks
        .set(L"Lung portion threshold:", L"0.5")
        .check(L"Inferior (pelvic)", false)
        .ok();
    // The dialog writes into record in place. One dialog is shown, with its title checked below.
    ASSERT_TRUE(TW_DlgWholeFatCT(false, record));
    EXPECT_FALSE(script.pending());
    ASSERT_EQ(script.titles.size(), 1u);
    EXPECT_EQ(script.titles[0], L"CT Fat Segmentation");
  }
  // Checks the truncated muscle limits, the value stored without a range check, and the cropping
  // flags.
  EXPECT_EQ(record.muscleLow, 1050);
  EXPECT_EQ(record.muscleHigh, -20);
  EXPECT_EQ(record.fatLow, -5000);
  EXPECT_DOUBLE_EQ(record.lungPortionThreshold, 0.5);
  EXPECT_EQ(record.inferiorCropping, 0);
  // superiorCropping reads 1 even though the script did not touch it.
  EXPECT_EQ(record.superiorCropping, 1);
  // Cancel after the body-mask prompt: the prompt's values stay (the peel/grow copied into the
  // block's second field), the dialog's own edits go.
  {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    // Answers for the body-mask prompt: radius 150, threshold 0.05, peel/grow -2.
    ui_.answerValues({150, 0.05, -2});
    // The button opens the prompt. The two edits follow, and then the dialog is cancelled.
    script.press(L"BodyMask Parameters").set(L"Fat signal high:", L"999").set(L"Muscle signal low:", L"3.5").cancel();
    EXPECT_FALSE(TW_DlgWholeFatCT(false, record));
    EXPECT_FALSE(script.pending());
  }
  EXPECT_FALSE(ui_.pendingAnswers());
  ASSERT_FALSE(ui_.prompts.empty());
  // The last message is the body-mask prompt's title.
  EXPECT_EQ(ui_.messages.back(), L"Detect Body Mask");
  EXPECT_DOUBLE_EQ(record.bodyRadius, 150);
  EXPECT_DOUBLE_EQ(record.bodyRelativeThreshold, 0.05);
  EXPECT_DOUBLE_EQ(record.bodyPeelGrow, -2);
  EXPECT_DOUBLE_EQ(record.bodyPeelGrowApplied, -2);
  // fatHigh keeps 1014 and muscleLow keeps 1050 from the earlier OK, because the cancelled edits
  // are dropped.
  EXPECT_EQ(record.fatHigh, 1014);
  EXPECT_EQ(record.muscleLow, 1050);

  // "Display measurement" off: the single-slice command shows no report; flags are stored as 0 or 1.
  {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    // Flags checked on are stored as 1.
    script.check(L"Display measurement", false).check(L"Inferior (pelvic)", true).ok();
    ASSERT_TRUE(TW_DlgWholeFatCT(false, g_CtFatSegParms));
  }
  EXPECT_EQ(g_CtFatSegParms.displayMeasurement, 0);
  EXPECT_EQ(g_CtFatSegParms.inferiorCropping, 1);
  // With the record dialog removed, the command's dialog is answered from ui_, which is given one
  // empty answer set below.
  TW_RemoveRecordDialog();
  const Abdomen abdomen;
  Opened o = openVolume(docs_, loadSeries(ui_, abdomen.folder / "series"));
  o.showSlice(abdomen.slice());
  ellipseContour(o, abdomen.slice(), abdomen.cx(), abdomen.cy(), abdomen.a(), abdomen.b(), false);
  ui_.clear();
  ui_.answerValues({});
  ASSERT_TRUE(TW_DispatchCommand(
      twk::optest::rowId("Workflows", "CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle "
                                      "using Abdominal Cavity contour (MagTrace)"),
      o.view));
  // The volume plus the four tissue layers.
  EXPECT_EQ(o.set->NumLayers(), 5);
  EXPECT_EQ(ui_.messages, std::vector<CString>{L"CT Fat Segmentation"}) << "no tissue report";
  // Measured on demand from the menu.
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "CT Abdominal Segmentation > Measure {SAT,VAT,MAT and Muscle} "), o.view));
  EXPECT_EQ(ui_.lastMessage().Left(19), L"Tissue area in cm2\n");
}
