// The container segmentation against a fake Docker client (fake_docker.py, first on PATH): the exact
// argument lists of both container calls, the labels brought into the input's grid as "Seg_native",
// the failures of each step with their messages, and the error sections of the container's log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FastSurferSegment.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;
using twk::optest::Documents;

namespace {

// Converts a filesystem path to a CString by way of its UTF-8 text, the form every path argument
// of the code under test takes here.
CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// The running process's "uid:gid" pair, the same value the expected argument lists carry right
// after "--user".
std::string user() { return std::to_string(::getuid()) + ":" + std::to_string(::getgid()); }

// Binary mode writes the bytes unchanged, without newline translation, so BOMs and the zero bytes
// of UTF-16 reach the file as given. The default ofstream mode truncates, so an existing file is
// replaced.
void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The fake client on PATH, its argument record and environment; restored at the end.
class FakeDocker {
 public:
  // With install false the bin folder stays empty, so PATH finds no docker at all; the no_docker
  // case and the NaN test rely on that.
  explicit FakeDocker(const std::string& name, bool install = true) {
    root_ = twk::testing::testFolder(name);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work");
    if (install) {
      // Copied under the name "docker" and made executable with 0755, so a lookup on PATH runs the
      // fake.
      fs::copy_file(fs::path(TWK_SOURCE_DIR) / "app/segmentation/brain/tests/fake_docker.py", root_ / "bin" / "docker");
      ::chmod((root_ / "bin" / "docker").c_str(), 0755);
    }
    // getenv can return null; an empty string is saved instead, and the destructor puts this value
    // back.
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Only the fake's folder: no real client is ever found.
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ::setenv("FAKE_DOCKER_ARGV", (root_ / "argv.jsonl").c_str(), 1);
    // These four are cleared on every construction, so a value set for an earlier case (for
    // example FAKE_DOCKER_EXIT in the failures loop) does not carry into the next fake.
    for (const char* v : {"FAKE_DOCKER_LOG", "FAKE_DOCKER_EXIT", "FAKE_DOCKER_SKIP", "FAKE_DOCKER_CONVERT_EXIT"})
      ::unsetenv(v);
    // The option is swapped for the fake's work folder and restored in the destructor.
    savedFolder_ = TW_Options().fastSurferFolder;
    TW_EditOptions().fastSurferFolder = wide(root_ / "work");
    // The conversion step looks for this licence file in the work folder; the no_licence case
    // removes it to make that step fail.
    writeBytes(root_ / "work" / "license.txt", "licence\n");
  }
  // Besides PATH and the folder, the GPU option is set to 1 on every exit, whatever it held
  // before.
  ~FakeDocker() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    TW_EditOptions().fastSurferFolder = savedFolder_;
    TW_EditOptions().fastSurferGpu = 1;
  }
  fs::path work() const { return root_ / "work"; }
  // The recorded argument lists, one per call.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "argv.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path root_;
  std::string savedPath_;
  CString savedFolder_;
};

// Builds the fake's record format, a JSON array with ", " between items, e.g. {"run","--rm"} gives
// ["run", "--rm"]. Items are inserted as they are, without escaping.
std::string json(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) s += (i ? ", \"" : "\"") + args[i] + "\"";
  return s + "]";
}

// A T1-like volume off the origin with unequal spacing, in the standard axial orientation.
CVol* t1Volume(int t = 1) {
  // An integer volume of 40×48×36 voxels with t frames. The spacing of 1.2, 1.1 and 2.0 and the
  // off-origin positions make a grid mix-up visible in the geometry checks.
  CVol* vol = twk::testkit::makeVol(FRM_INT, 40, 48, 36, t, L"t1", 2, 16);
  vol->spc = SPC{1.2, 1.1, 2.0};
  // One position per slice, 36 in all. The z step of 2.0 matches the slice spacing: slice 0 lies
  // at -30, slice 35 at 40.
  vol->imgPos = static_cast<DPOINT3D*>(pf_malloc(36 * sizeof(DPOINT3D)));
  for (int z = 0; z < 36; ++z) vol->imgPos[z] = DPOINT3D{-24, -26, -30 + 2.0 * z};
  // Values cycle through 100..106. For example, voxel (4,6,7) gives (4+6+7)%7 = 3, so 103, the
  // value the NaN test checks.
  for (int z = 0; z < 36; ++z)
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 40; ++x) twk::setVoxelValue(vol->frame, x, y, z, 0, 100 + (x + y + z) % 7);
  return vol;
}

}  // namespace

// The cases show the rules. A section starts at "error:" in any letter case, at a line's start or
// after a digit, but not inside a word. It runs to the end with trailing blanks trimmed, and lines
// join with "\r\n".
TEST(FastSurferLog, ErrorSectionsAcrossEncodingsAndLimits) {
  const fs::path dir = twk::testing::testFolder("fastsurfer_logs");
  std::string utf16 = "\xFF\xFE";
  // Builds UTF-16LE after the FF FE BOM by following each byte with a zero byte; the single byte
  // 0xE9 thus becomes U+00E9.
  for (char c : std::string("ok\nERROR: bad \xE9 input\nmore\n")) utf16 += std::string{c == '\xE9' ? '\xE9' : c, '\0'};
  const struct {
    const char* name;
    std::string bytes;
    bool found;
    std::wstring text;
  } cases[] = {
      {"utf16", utf16, true, L"ERROR: bad \u00e9 input\nmore"},
      {"utf8bom", "\xEF\xBB\xBFline\nError: caf\xC3\xA9 failed  \n", true, L"Error: caf\u00e9 failed"},
      {"latin1", "x\nerror: caf\xE9\n", true, L"error: caf\u00e9"},
      {"inword", "myerror: not a section\nterror: neither\n", false, L""},
      {"linestart", "a myerror: no\nError: yes\n\nERROR: second\n", true, L"Error: yes\r\n\r\nERROR: second"},
      {"after digit", "1error: counts\n", true, L"error: counts"},
      {"none", "all fine\n", false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir / c.name, c.bytes);
    CString text;
    EXPECT_EQ(ExtractLogErrors(wide(dir / c.name), &text), c.found);
    EXPECT_EQ(std::wstring(text.GetString()), c.text);
  }
  // The cap keeps the last 262,144 characters.
  std::string big = "error: " + std::string(300000, 'a') + "Z";
  writeBytes(dir / "cap", big);
  CString text;
  ASSERT_TRUE(ExtractLogErrors(wide(dir / "cap"), &text));
  EXPECT_EQ(text.GetLength(), 262144);
  EXPECT_EQ(text[text.GetLength() - 1], L'Z');
  // Only the last MiB is read: a section before it is not seen.
  std::string tail = "error: early\n" + std::string(1048576, '.') + "\nerror: late\n";
  writeBytes(dir / "tail", tail);
  ASSERT_TRUE(ExtractLogErrors(wide(dir / "tail"), &text));
  EXPECT_EQ(std::wstring(text.GetString()), L"error: late");
  // A UTF-16 log longer than a MiB keeps its decoding in the tail.
  std::string longUtf16 = "\xFF\xFE";
  // 600,000 UTF-16 units are 1,200,000 bytes, more than a MiB, so the BOM lies outside the tail
  // that is read. The tail must still be decoded as UTF-16.
  for (int i = 0; i < 600000; ++i) longUtf16 += std::string{'.', '\0'};
  for (char c : std::string("\nError: at the end\n")) longUtf16 += std::string{c, '\0'};
  writeBytes(dir / "utf16tail", longUtf16);
  ASSERT_TRUE(ExtractLogErrors(wide(dir / "utf16tail"), &text));
  EXPECT_EQ(std::wstring(text.GetString()), L"Error: at the end");
  // A file that does not exist gives false.
  EXPECT_FALSE(ExtractLogErrors(wide(dir / "missing"), &text));
}

TEST(FastSurferHelpers, QuotingFoldersAndCopies) {
  // The empty argument becomes a pair of quotes, an already quoted argument comes back unchanged,
  // and one with a space gets quotes.
  EXPECT_EQ(QuoteArg(L""), L"\"\"");
  EXPECT_EQ(QuoteArg(L"\"a b\""), L"\"a b\"");
  EXPECT_EQ(QuoteArg(L"a b"), L"\"a b\"");
  const fs::path dir = twk::testing::testFolder("fastsurfer_helpers");
  // An empty path fails, every missing level of a nested path is created, and an existing folder
  // counts as success.
  EXPECT_FALSE(EnsureFolderPath(L""));
  EXPECT_TRUE(EnsureFolderPath(wide(dir / "a" / "b" / "c")));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(EnsureFolderPath(wide(dir / "a")));
  // A missing source fails. The longer existing destination "old old" is fully replaced, so only
  // "new" is read back.
  EXPECT_FALSE(CopyResultFile(wide(dir / "none"), wide(dir / "copy")));
  writeBytes(dir / "src", "new");
  writeBytes(dir / "copy", "old old");
  EXPECT_TRUE(CopyResultFile(wide(dir / "src"), wide(dir / "copy")));
  std::ifstream in(dir / "copy");
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "new");
}

// Four bits give all 16 combinations: bit 0 bias field, bit 1 cerebellum, bit 2 hypothalamus, bit
// 3 GPU. For example, bits = 5 expects --no_cereb, the hypothalamus file, no --no_biasfield and
// "--device cpu".
TEST(FastSurferArguments, EveryFlagCombinationInTheContainersOrder) {
  const CString work = L"/data/fs work";
  const std::vector<std::string> head{"run", "--rm", "--user", user()};
  // The work folder's space stays inside the single mount item, since each argument is its own
  // list entry.
  const std::vector<std::string> body{"--mount", "type=bind,source=/data/fs work,target=/work",
                                      "deepmi/fastsurfer:latest", "--sid", "one", "--sd", "/work/fsout", "--t1",
                                      "/work/fs_src.nii", "--seg_only", "--conformed_name",
                                      "/work/fsout/one/mri/orig.nii", "--asegdkt_segfile",
                                      "/work/fsout/one/mri/Seg.nii"};
  for (int bits = 0; bits < 16; ++bits) {
    FastSurferRunFlags f;
    f.biasField = bits & 1;
    f.cerebellum = (bits >> 1) & 1;
    f.hypothalamus = (bits >> 2) & 1;
    const bool gpu = (bits >> 3) & 1;
    std::vector<std::string> want = head;
    if (gpu) want.insert(want.end(), {"--gpus", "all"});
    want.insert(want.end(), body.begin(), body.end());
    if (f.cerebellum) want.insert(want.end(), {"--cereb_segfile", "/work/fsout/one/mri/Cereb.nii"});
    else want.push_back("--no_cereb");
    if (f.hypothalamus) want.insert(want.end(), {"--hypo_segfile", "/work/fsout/one/mri/hypothalamus.HypVINN.nii.gz"});
    else want.push_back("--no_hypothal");
    want.insert(want.end(), {"--seg_log", "/work/fsout/one/scripts/deep-seg.log", "--allow_root"});
    if (!f.biasField) want.push_back("--no_biasfield");
    if (!gpu) want.insert(want.end(), {"--device", "cpu"});
    EXPECT_EQ(FastSurferSegArguments(f, work, gpu), want) << "flags " << bits;
  }
}

namespace {
// The starts and ends of the progress bar during a run.
std::vector<uint64_t> progressEvents;
// Only resets and ends are kept, which is enough to count how often the bar starts and ends.
void recordProgress(uint64_t value) {
  if (value == PR_MSG_RESET || value == PR_MSG_END) progressEvents.push_back(value);
}
}  // namespace

// The whole command through the fake: both calls' arguments, the layer's voxels and geometry. The
// run with its three label conversions is one piece of work: the bar starts once and ends once,
// after the last conversion, instead of being reset and ended by each conversion.
TEST(FastSurferCommand, AddsTheLabelsInTheInputsGridAtHalfOpacity) {
  twk::segtest::app();
  FakeDocker fake("fastsurfer_ok");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(t1Volume())});
  CDrawSet* set = doc->GetActiveSet();
  MSGBLOCK block;
  // The sink is installed only for the run and replaced by an empty block before the first ASSERT,
  // which could otherwise return early and leave recordProgress installed.
  block.progressSink = recordProgress;
  PR_InitFrameFunctions(&block);
  progressEvents.clear();
  const bool segmented = twk::brain::FastSurferSegment(*set, nullptr);
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  ASSERT_TRUE(segmented) << (ui.messages.empty() ? "" : ui.lastMessage().toUtf8());
  // Exactly one start and one end for the whole run and its three conversions.
  EXPECT_EQ(progressEvents, (std::vector<uint64_t>{PR_MSG_RESET, PR_MSG_END}));
  const std::string work = fake.work().string();
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);  // the segmentation and three conversions
  FastSurferRunFlags flags;
  // The first call must equal the argument list built with default flags and the GPU on.
  EXPECT_EQ(calls[0], json(FastSurferSegArguments(flags, wide(fake.work()), true)));
  // Each conversion call shares this prefix: the licence as FS_LICENSE, the work folder mount, and
  // bash as entrypoint running the -lc script that follows.
  const std::vector<std::string> prefix{"run", "--rm", "--user", user(), "-e", "FS_LICENSE=/work/license.txt",
                                        "--mount", "type=bind,source=" + work + ",target=/work", "--entrypoint",
                                        "bash", "deepmi/fastsurfer:latest", "-lc"};
  std::vector<std::string> seg = prefix;
  seg.push_back(
      "source $FREESURFER_HOME/SetUpFreeSurfer.sh; mri_label2vol --seg /work/Seg.nii --temp /work/fs_src.nii "
      "--regheader /work/Seg.nii --o /work/Seg_native.nii");
  EXPECT_EQ(calls[1], json(seg));
  // The third call converts the cerebellum labels into the input's grid.
  EXPECT_NE(calls[2].find("--o /work/Cereb_native.nii"), std::string::npos);
  ASSERT_EQ(set->NumLayers(), 2);
  CVol* base = set->GetLayerVol(0);
  CVol* labels = set->GetLayerVol(1);
  // rfind at position 0 returning 0 means the name starts with "Seg_native".
  EXPECT_EQ(labels->name.toUtf8().rfind("Seg_native", 0), 0u);
  EXPECT_EQ(set->GetLayer(1)->opacity, 50);
  // Spacing, the six orientation values and each slice's z must equal the input's, so the labels
  // lie in the input's grid.
  EXPECT_TRUE(PR_IsEqualSpc(labels->Spc(), base->Spc()));
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(labels->orient[i], base->orient[i]);
  for (int z = 0; z < base->D(); ++z) EXPECT_DOUBLE_EQ(labels->imgPos[z].z, base->imgPos[z].z);
  // The voxels equal the fake's resampled labels.
  int ndim = 0;
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type{};
  twk::PfHolder<void> data;
  // PfHolder owns the loaded buffer for the test's lifetime.
  ASSERT_TRUE(VA_NumpyLoad(wide(fake.work() / "expected_Seg_native.nii.npy"), &ndim, shape, &type, &data.p, false));
  ASSERT_EQ(ndim, 3);
  ASSERT_EQ(shape[0] * shape[1] * shape[2], uint64_t(40 * 48 * 36));
  const int16_t* expected = static_cast<const int16_t*>(data.get());
  int64_t differ = 0, labelled = 0;
  for (int z = 0; z < 36; ++z)
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 40; ++x) {
        // The expected array is z-major with x fastest: index (z·48 + y)·40 + x.
        const int16_t want = expected[(size_t(z) * 48 + size_t(y)) * 40 + size_t(x)];
        labelled += want > 0;
        differ += twk::voxelValue(labels->frame, x, y, z, 0) != double(want);
      }
  EXPECT_EQ(differ, 0);
  // More than 1000 labelled voxels, so an all-zero layer cannot pass against an empty expectation.
  EXPECT_GT(labelled, 1000);
  // The input is deleted; the conversions stay.
  EXPECT_FALSE(fs::exists(fake.work() / "fs_src.nii"));
  EXPECT_TRUE(fs::exists(fake.work() / "Cereb_native.nii"));
}

// Each failing step: its message, and what the user sees before it.
TEST(FastSurferCommand, FailuresOfEachStepSayWhatFailed) {
  twk::segtest::app();
  const struct {
    const char* name;
    bool install;
    const char* env;
    const char* value;
    bool licence;
    std::vector<std::wstring> messages;
  } cases[] = {
      {"no_docker", false, nullptr, nullptr, true,
       {L"RunFastSurfer_SegOnly : Docker CLI not found",
        L"CDrawSet::FastSurferSegment : FastSurfer failed with error code 4294967295"}},
      {"exit1", true, "FAKE_DOCKER_EXIT", "1", true,
       {L"ERROR: out of memory", L"CDrawSet::FastSurferSegment : FastSurfer failed with error code 1"}},
      {"no_cereb", true, "FAKE_DOCKER_SKIP", "Cereb.nii", true,
       {L"RunFastSurfer_SegOnly : Failed to copy result : Cereb.nii",
        L"CDrawSet::FastSurferSegment : FastSurfer failed with error code 0"}},
      {"convert3", true, "FAKE_DOCKER_CONVERT_EXIT", "3", true, {L"Conversion failed for Seg.nii (ExitCode 3)."}},
      {"no_licence", true, nullptr, nullptr, false, {}},
  };
  // A fresh fake per case resets the environment; every case then gets the same log, whose error
  // section appears among the messages only in exit1 and no_cereb.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker fake(std::string("fastsurfer_") + c.name, c.install);
    if (c.env) ::setenv(c.env, c.value, 1);
    ::setenv("FAKE_DOCKER_LOG", "starting|ERROR: out of memory", 1);
    if (!c.licence) fs::remove(fake.work() / "license.txt");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(t1Volume())});
    CDrawSet* set = doc->GetActiveSet();
    // Every failing step returns false and leaves the set with only its input layer.
    EXPECT_FALSE(twk::brain::FastSurferSegment(*set, nullptr));
    EXPECT_EQ(set->NumLayers(), 1);
    std::vector<std::wstring> messages;
    for (const auto& m : ui.messages) messages.emplace_back(m.GetString());
    // Without the licence the only message is the missing-file one, naming the full licence path.
    if (!c.licence)
      EXPECT_EQ(messages, std::vector<std::wstring>{L"ConvertToNativeCoords : FreeSurfer license file not found: " +
                                                    std::wstring(wide(fake.work() / "license.txt").GetString())});
    else if (std::string(c.name) == "no_cereb")
      // The copy failure, then the log's sections, then the command's message.
      EXPECT_EQ(messages, (std::vector<std::wstring>{c.messages[0], L"ERROR: out of memory", c.messages[1]}));
    else
      EXPECT_EQ(messages, c.messages);
    // The input stays for inspection.
    EXPECT_TRUE(fs::exists(fake.work() / "fs_src.nii"));
  }
}

TEST(FastSurferCommand, RefusesA4DOperandBeforeWritingAnything) {
  twk::segtest::app();
  FakeDocker fake("fastsurfer_4d");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Three frames make the operand 4D; it is refused before any input file is written or any call
  // is made.
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(t1Volume(3))});
  EXPECT_FALSE(twk::brain::FastSurferSegment(*doc->GetActiveSet(), nullptr));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::FastSurferSegment : 3D volume is required");
  EXPECT_FALSE(fs::exists(fake.work() / "fs_src.nii"));
  EXPECT_TRUE(fake.calls().empty());
}

// The input handed to the container holds NaN at every undefined voxel of a real T1 (NaN, +Inf,
// -Inf or the void value alike): the segmentation cannot read the void value as a huge intensity,
// and NaN and void voxels give the same input.
TEST(FastSurferCommand, TheInputHoldsNaNAtEveryUndefinedVoxel) {
  twk::segtest::app();
  // NaN, +Inf and -Inf for the first pass; VOID_VALUE for the second.
  const double kinds[4] = {std::nan(""), INFINITY, -INFINITY, VOID_VALUE};
  std::vector<std::string> inputs;
  for (const bool asVoid : {false, true}) {
    SCOPED_TRACE(asVoid ? "void" : "NaN and infinite");
    // With no client the run fails after writing the input, so fs_src.nii is left to read back.
    FakeDocker fake(asVoid ? "fastsurfer_void" : "fastsurfer_nan", false);  // no client: the input stays
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CVol* t1 = t1Volume();
    // A 64-bit real frame of the same dimensions, filled voxel by voxel from the integer frame.
    FramePtr real(PR_FrameCreate(FRM_REAL, 64, t1->frame->dim, false));
    for (int z = 0; z < 36; ++z)
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 40; ++x) twk::setVoxelValue(real.get(), x, y, z, 0, twk::voxelValue(t1->frame, x, y, z, 0));
    // The first pass writes NaN, +Inf and -Inf at (5,6,7), (6,6,7) and (7,6,7); the void pass
    // writes VOID_VALUE at all three.
    for (int k = 0; k < 3; ++k) twk::setVoxelValue(real.get(), 5 + k, 6, 7, 0, kinds[asVoid ? 3 : k]);
    // The replaced integer frame goes to a FramePtr so it is freed when the iteration ends, while
    // the volume takes ownership of the real frame through release().
    FramePtr integer(t1->frame);
    t1->frame = real.release();
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(t1)});
    EXPECT_FALSE(twk::brain::FastSurferSegment(*doc->GetActiveSet(), nullptr));
    std::unique_ptr<CVol> input(VA_RAW_LoadVolume(wide(fake.work() / "fs_src.nii"), nullptr, nullptr, nullptr, false));
    ASSERT_TRUE(input);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(twk::voxelValue(input->frame, 5 + k, 6, 7, 0))) << k;
    // The neighbour (4,6,7) keeps its value 103, so only the undefined voxels change.
    EXPECT_EQ(twk::voxelValue(input->frame, 4, 6, 7, 0), 100 + (4 + 6 + 7) % 7);
    std::ifstream in(fake.work() / "fs_src.nii", std::ios::binary);
    // The whole file is read as bytes; both passes must produce identical inputs.
    inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(inputs[0] == inputs[1]) << "the inputs of NaN and void voxels differ";
}

