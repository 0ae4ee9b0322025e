// The kinetic-model host: binding the built plug-in, refusing absent or incomplete ones, deep
// copies, and the dynamic-experiment block of documents (round trips, damaged blocks).

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "DynExp.h"
#include "ScriptedUi.h"
#include "dynexp/DynExpDomain.h"
#include "serial/MemFile.h"
#include "TestFolder.h"
#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;

// Builds a CString from a narrow C string; every library path and expected message in these tests
// goes through it, so the comparisons are between CStrings.
CString wide(const char* s) { return CString(s); }

// Creates the per-suite folder under the test root if it is missing and returns it; the stream
// tests write their block files here.
fs::path tempFolder() {
  fs::path dir = twk::testing::testFolder() / "dynexp_test";
  fs::create_directories(dir);
  return dir;
}

// A host with settings in every stored field, not bound to a plug-in.
std::unique_ptr<CDynExp> filledHost() {
  auto h = std::make_unique<CDynExp>();
  h->currentModel = 7;
  // Output flags follow i % 3 == 0, so outputs 0, 3, 6 and so on are requested and the rest are
  // not, giving the block a mixed pattern rather than all-equal flags.
  for (int i = 0; i < DYNEXP_NUM_OUTPUTS; ++i) h->parmReq[i] = i % 3 == 0;
  h->models.resize(3);
  // Three model sets with different settings, one of them all zero with no free-parameter values,
  // so a round trip has to carry more than one shape of entry.
  h->models[0] = {0, {}, 1, 0, 0};
  h->models[1] = {4, {0.2, 0.95, 0.9, 0.5}, 7, 25, 400};
  h->models[2] = {1, {-3.5}, 2, 5, 10};
  h->tissueConc.method = 4;
  h->tissueConc.flipAngle = 10.0;
  h->tissueConc.tr = 0.0057;
  h->tissueConc.averageNext = 1;
  h->ifuncConc.method = 2;
  h->ifuncConc.r1 = 4.2;
  h->bloodAttrib.t1 = 1.48;
  h->ifuncName[0] = L"AIF";
  h->ifuncName[2] = L"Portal vein \u00e9\U0001F600";  // outside the 8-bit code page and the BMP
  h->ifunc[0].count = 3;
  // Slot 2 is filled to the full point count, with times 0.5*i and values 1/(1+i), so the largest
  // curve the block can hold is written and read back.
  h->ifunc[2].count = INPUTFUNC_MAX_POINTS;
  for (int i = 0; i < INPUTFUNC_MAX_POINTS; ++i) {
    h->ifunc[2].times[i] = 0.5 * i;
    h->ifunc[2].values[i] = 1.0 / (1 + i);
  }
  // Slot 0 gets three points; sizeof t is 3 doubles (24 bytes), which matches the count of 3 set
  // above.
  const double t[] = {0, 1.5, 3}, v[] = {0, 5.25, 2};
  std::memcpy(h->ifunc[0].times, t, sizeof t);
  std::memcpy(h->ifunc[0].values, v, sizeof v);
  h->outName[0] = L"Ktrans";  // refilled by calculations, not stored
  return h;
}

// Writes the host's block into an in-memory file and returns a copy of its bytes; a failed Write
// is reported through EXPECT_TRUE, but whatever bytes were produced are still returned.
std::vector<uint8_t> blockOf(const CDynExp& host, bool has4D = true) {
  MFILE* mf = PR_MemFileOpen(0);
  EXPECT_TRUE(host.Write(mf, has4D));
  std::vector<uint8_t> bytes = mf->bytes;
  PR_MemFileClose(&mf);
  return bytes;
}

// Compares every stored setting. The structs are compared with memcmp, so padding and the exact
// bit patterns of doubles must match. Curves are compared only up to their count, and outName is
// not compared.
void expectSameSettings(const CDynExp& a, const CDynExp& b) {
  EXPECT_EQ(a.currentModel, b.currentModel);
  EXPECT_EQ(0, std::memcmp(a.parmReq, b.parmReq, sizeof a.parmReq));
  ASSERT_EQ(a.models.size(), b.models.size());
  for (size_t m = 0; m < a.models.size(); ++m) {
    SCOPED_TRACE(m);
    const DYNEXP_MODELSET &p = a.models[m], &q = b.models[m];
    EXPECT_EQ(p.numFreeParms, q.numFreeParms);
    // The whole freeParms array is compared, not just the first numFreeParms entries, so unused
    // slots must also come back as they were.
    EXPECT_EQ(0, std::memcmp(p.freeParms, q.freeParms, sizeof p.freeParms));
    EXPECT_EQ(p.optimization, q.optimization);
    EXPECT_EQ(p.grid, q.grid);
    EXPECT_EQ(p.iterations, q.iterations);
  }
  EXPECT_EQ(0, std::memcmp(&a.tissueConc, &b.tissueConc, sizeof a.tissueConc));
  EXPECT_EQ(0, std::memcmp(&a.ifuncConc, &b.ifuncConc, sizeof a.ifuncConc));
  EXPECT_EQ(0, std::memcmp(&a.bloodAttrib, &b.bloodAttrib, sizeof a.bloodAttrib));
  for (int i = 0; i < DYNEXP_NUM_INPUTFUNCS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.ifuncName[i], b.ifuncName[i]);
    // ASSERT stops this helper before the memcmp below when the counts differ; with a count of 3
    // the compared length is 24 bytes.
    ASSERT_EQ(a.ifunc[i].count, b.ifunc[i].count);
    const size_t n = size_t(a.ifunc[i].count) * sizeof(double);
    EXPECT_EQ(0, std::memcmp(a.ifunc[i].times, b.ifunc[i].times, n));
    EXPECT_EQ(0, std::memcmp(a.ifunc[i].values, b.ifunc[i].values, n));
  }
}

// The plug-in as the test sees it, to check what the host handed over.
struct PluginView {
  // Opens the kinetic-model library a second time, separately from the host, so the test can read
  // the plug-in's own state; the destructor hands the domain back through TW_CloseDynExpDomain.
  PluginView() : domain(TW_OpenDynExpDomain(wide(KINMODELS_LIBRARY), false)) {}
  ~PluginView() { TW_CloseDynExpDomain(&domain); }
  DynExpDomain* domain;
};

// The first model of the catalogue with at least two free parameters.
int modelWithFreeParms(const CDynExp& host) {
  // Returns -1 when no model has two free parameters; every caller asserts the result is not
  // negative before using it.
  for (size_t m = 0; m < host.models.size(); ++m)
    if (host.models[m].numFreeParms >= 2) return int(m);
  return -1;
}

TEST(DynExpDomain, LoadsThePluginAndTakesItsSettings) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  auto host = std::make_unique<CDynExp>();
  // An unbound host reports that it is not loaded, has zero models, and refuses to select model 0.
  EXPECT_FALSE(host->IsLoaded());
  EXPECT_EQ(host->GetNumModels(), 0);
  EXPECT_FALSE(host->SetCurrentModel(0));

  ASSERT_TRUE(host->LoadDomain(wide(KINMODELS_LIBRARY)));
  // The scripted UI collects messages, so a successful load must leave it empty.
  EXPECT_TRUE(script.messages.empty());
  EXPECT_TRUE(host->IsLoaded());
  EXPECT_EQ(host->GetNumModels(), 58);

  PluginView plugin;
  ASSERT_NE(plugin.domain, nullptr);
  DynExpDomain& d = *plugin.domain;
  // For each of the 58 models, the numFreeParms the host cached at load time must equal what the
  // plug-in reports, and so must the current optimization.
  for (int m = 0; m < 58; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(host->models[size_t(m)].numFreeParms, d.DIDU_GetNumFreeParms(unsigned(m)));
    int grid = 0, iterations = 0;
    EXPECT_EQ(host->GetCurrentOptimization(m, &grid, &iterations), d.DIDU_GetCurrentOptimization(unsigned(m), nullptr, nullptr));
  }

  // Changes go to the plug-in.
  const int model = modelWithFreeParms(*host);
  ASSERT_GE(model, 0);
  const int n = host->models[size_t(model)].numFreeParms;
  // Six values are given, but only the first n are compared below, because the plug-in stores only
  // that model's free parameters.
  const double values[DYNEXP_MAX_FREE_PARMS] = {0.2, 0.95, 0.9, 0.5, 0.25, 0.125};
  ASSERT_TRUE(host->SetFreeParms(model, values));
  // Zeroed and larger than any model's parameter list, so DIDU_GetFreeParms has room to write.
  double seen[64] = {};
  ASSERT_NE(d.DIDU_GetFreeParms(model, seen), nullptr);
  EXPECT_EQ(0, std::memcmp(seen, values, sizeof(double) * size_t(n)));
  ASSERT_TRUE(host->SetCurrentModel(12));
  EXPECT_EQ(d.DIDU_GetCurrentModel(), 12);
  // Sets flags for two outputs only. The plug-in's first three flags summing to 2 shows that
  // outputs 0 and 1 are set and output 2 is not.
  const int flags[2] = {1, 1};
  host->SetParmReq(flags, 2);
  int req[DYNEXP_NUM_OUTPUTS];
  d.DIDU_GetParmReq(req, DYNEXP_NUM_OUTPUTS);
  EXPECT_EQ(req[0] + req[1] + req[2], 2);
  // 58 is one past the last model index, so the host must refuse it.
  EXPECT_FALSE(host->SetCurrentModel(58));
}

TEST(DynExpDomain, DesktopNameFindsTheLinuxLibrary) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path lib(KINMODELS_LIBRARY);
  ASSERT_EQ(lib.filename(), "libKinmodels.so");
  // A Windows-style path: the library's folder, then a backslash and Kinmodels.dll. The host must
  // map it to libKinmodels.so in the same folder, and DomainPath reports that Linux path.
  CString desktop = wide(lib.parent_path().string().c_str()) + L"\\Kinmodels.dll";
  auto host = std::make_unique<CDynExp>();
  ASSERT_TRUE(host->LoadDomain(desktop));
  EXPECT_EQ(host->DomainPath(), wide(KINMODELS_LIBRARY));
}

TEST(DynExpDomain, AbsentOrIncompletePluginIsReportedAndNotLoaded) {
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"/nonexistent/folder/libKinmodels.so", "CDynExp::LoadDomain : Unable to load /nonexistent/folder/libKinmodels.so"},
      {"/nonexistent/folder\\Kinmodels.dll", "CDynExp::LoadDomain : Unable to load /nonexistent/folder/Kinmodels.dll"},
      {STUB_PLUGIN_LIBRARY, "Loading DLL: unable to locate DIDU_GetNumModels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    auto host = filledHost();
    EXPECT_FALSE(host->LoadDomain(wide(c.path)));
    EXPECT_FALSE(host->IsLoaded());
    ASSERT_EQ(script.messages.size(), 1u);
    // Find returning 0 means the message begins with the expected text; the expected text for the
    // second case shows the separator turned into a slash while the dll name is kept.
    EXPECT_EQ(script.messages[0].Find(wide(c.message)), 0) << script.messages[0].GetString();
    // The settings survive a failed load.
    expectSameSettings(*filledHost(), *host);
  }
}

TEST(DynExpDomain, FailedReloadReleasesThePreviousPlugin) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  auto host = std::make_unique<CDynExp>();
  ASSERT_TRUE(host->LoadDomain(wide(KINMODELS_LIBRARY)));
  // The stub library lacks an entry point, so this second load fails; the host is left unbound
  // with zero models rather than keeping the first plug-in.
  EXPECT_FALSE(host->LoadDomain(wide(STUB_PLUGIN_LIBRARY)));
  EXPECT_FALSE(host->IsLoaded());
  EXPECT_EQ(host->GetNumModels(), 0);
}

// Heap bytes in use: the sanitizer's count where its allocator serves the process, else malloc's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
int64_t heapInUse() {
  // The weak symbol is null when no sanitizer runtime is linked, so mallinfo2 is used instead:
  // uordblks counts arena bytes in use and hblkhd counts mmapped blocks.
  if (__sanitizer_get_current_allocated_bytes) return int64_t(__sanitizer_get_current_allocated_bytes());
  const struct mallinfo2 m = mallinfo2();
  return int64_t(m.uordblks + m.hblkhd);
}

// Ten rounds of loading the plug-in, handing it a time profile and unloading it after a first one;
// ends the process with 0 when the heap has grown by less than a megabyte over them.
[[noreturn]] void unloadRounds() {
  // Each round opens a fresh view, exits with code 2 if the library cannot be opened, and defines
  // a four-point time profile; the view's destructor closes the domain at the end of the lambda.
  auto round = [] {
    PluginView plugin;
    if (!plugin.domain) std::_Exit(2);
    const double times[] = {0, 10, 20, 30};
    plugin.domain->DIDU_DefineTimeProfile(times, 4);
  };
  // The first round runs before the baseline is taken, so allocations made only once are not
  // counted as growth.
  round();
  const int64_t before = heapInUse();
  for (int i = 0; i < 10; ++i) round();
  const int64_t grown = heapInUse() - before;
  std::fprintf(stderr, "heap grown by %lld bytes\n", static_cast<long long>(grown));
  // The threshold 1 << 20 is 1,048,576 bytes. _Exit ends the process without running destructors
  // or atexit handlers, so only the exit code carries the result.
  std::_Exit(grown < (int64_t(1) << 20) ? 0 : 1);
}

// What the plug-in allocates while it is loaded (its acquisition profiles, about a megabyte) goes
// when the host unloads it. Run in a process of its own, where no other host holds the plug-in.
TEST(DynExpDomain, UnloadingThePluginFreesWhatItAllocated) {
  // The threadsafe style re-executes the test binary for the child, so the child has no plug-in
  // loaded by earlier tests. The empty regex accepts any stderr, including the printed growth.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(unloadRounds(), ::testing::ExitedWithCode(0), "");
}

TEST(DynExpCopy, CopiesAreDeepAndOutliveTheOriginal) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  auto original = std::make_unique<CDynExp>();
  ASSERT_TRUE(original->LoadDomain(wide(KINMODELS_LIBRARY)));
  original->ifuncName[1] = L"AIF";
  original->ifunc[1].count = 2;
  original->ifunc[1].values[1] = 3.0;

  // One host is copy-constructed and one is assigned. The original is then changed and destroyed,
  // so any shared state would show in the checks below.
  auto copy = std::make_unique<CDynExp>(*original);
  auto assigned = std::make_unique<CDynExp>();
  *assigned = *original;
  original->ifuncName[1] = L"changed";
  original->ifunc[1].values[1] = -1.0;
  original.reset();  // the copies keep their own reference to the plug-in

  for (CDynExp* h : {copy.get(), assigned.get()}) {
    EXPECT_TRUE(h->IsLoaded());
    EXPECT_EQ(h->ifuncName[1], L"AIF");
    EXPECT_EQ(h->ifunc[1].values[1], 3.0);
    EXPECT_EQ(h->GetNumModels(), 58);
    // Selecting model 3 through each copy must reach the plug-in, as seen through a separate view.
    EXPECT_TRUE(h->SetCurrentModel(3));
    PluginView plugin;
    EXPECT_EQ(plugin.domain->DIDU_GetCurrentModel(), 3);
  }
  // Assigning an unloaded host releases the plug-in.
  *assigned = CDynExp();
  EXPECT_FALSE(assigned->IsLoaded());
}

TEST(DynExpBlock, RoundTripIsFieldEqualAndByteExact) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  auto source = filledHost();
  const std::vector<uint8_t> bytes = blockOf(*source);

  auto target = std::make_unique<CDynExp>();
  int64_t used = 0;
  // used receives the number of bytes consumed, which must equal the whole block.
  ASSERT_TRUE(target->Load(bytes.data(), int64_t(bytes.size()), true, &used));
  EXPECT_EQ(used, int64_t(bytes.size()));
  expectSameSettings(*source, *target);
  EXPECT_TRUE(target->outName[0].IsEmpty());
  // Only slots 0 and 2 have points in filledHost, so two input functions are counted.
  EXPECT_EQ(target->NumberIfuncs(), 2);
  // Writing the loaded host again must give the same bytes, so nothing is lost or reordered on the
  // way in.
  EXPECT_EQ(blockOf(*target), bytes);
  EXPECT_TRUE(script.messages.empty());

  // A host whose slots held longer curves keeps nothing of them: past each slot's new count, and in
  // the slots the block leaves empty, every value and time is zero.
  auto used4 = std::make_unique<CDynExp>();
  // Every slot starts at full count, filled with 7s and 9s, so any stale value left behind by the
  // load would show.
  for (INPUTFUNC& f : used4->ifunc) {
    f.count = INPUTFUNC_MAX_POINTS;
    std::fill(f.values, f.values + INPUTFUNC_MAX_POINTS, 7.0);
    std::fill(f.times, f.times + INPUTFUNC_MAX_POINTS, 9.0);
  }
  ASSERT_TRUE(used4->Load(bytes.data(), int64_t(bytes.size()), true));
  expectSameSettings(*source, *used4);
  for (int i = 0; i < DYNEXP_NUM_INPUTFUNCS; ++i) {
    SCOPED_TRACE(i);
    const INPUTFUNC& f = used4->ifunc[i];
    // Slots the block leaves empty get count 0, so their whole arrays are checked for zeros.
    EXPECT_TRUE(std::all_of(f.values + f.count, f.values + INPUTFUNC_MAX_POINTS, [](double x) { return x == 0; }));
    EXPECT_TRUE(std::all_of(f.times + f.count, f.times + INPUTFUNC_MAX_POINTS, [](double x) { return x == 0; }));
  }

  // The flag of the 4D layer changes only its byte.
  const std::vector<uint8_t> flat = blockOf(*source, false);
  ASSERT_EQ(flat.size(), bytes.size());
  EXPECT_EQ(flat[20], 0);
  EXPECT_EQ(bytes[20], 1);
}

TEST(DynExpBlock, StreamReadStopsAtTheBlockEndForEveryDocumentVersion) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  auto source = filledHost();
  std::vector<uint8_t> bytes = blockOf(*source);
  // The file holds the block followed by the text "next", so a reader that stops early or reads
  // too far leaves the wrong position.
  const fs::path file = tempFolder() / "block.bin";
  {
    FILE* fp = std::fopen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::fputs("next", fp);
    std::fclose(fp);
  }
  using Loader = bool (CDynExp::*)(const wchar_t*, FILE*);
  const Loader older[] = {&CDynExp::Load_v16, &CDynExp::Load_v15, &CDynExp::Load_v14, &CDynExp::Load_v11_v12,
                          &CDynExp::Load_v2_v10};
  const CString path = wide(file.c_str());
  // i = -2 loads with the flag true, i = -1 with it false, and 0 to 4 use each older-version
  // loader. Every one must leave the stream exactly at the block end.
  for (int i = -2; i < 5; ++i) {
    SCOPED_TRACE(i);
    FILE* fp = std::fopen(file.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    auto target = std::make_unique<CDynExp>();
    const bool ok = i == -2 ? target->Load(path, fp, true) : i == -1 ? target->Load(path, fp, false)
                                                                      : (target.get()->*older[i])(path, fp);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::ftell(fp), long(bytes.size()));
    char rest[5] = {};
    EXPECT_EQ(std::fread(rest, 1, 4, fp), 4u);
    EXPECT_STREQ(rest, "next");
    std::fclose(fp);
    if (i == -1) EXPECT_EQ(target->NumberIfuncs(), 0);  // only passed over
    else expectSameSettings(*source, *target);
  }
  EXPECT_TRUE(script.messages.empty());
}

TEST(DynExpBlock, TruncatedOrDamagedBlocksFailCleanly) {
  auto source = filledHost();
  const std::vector<uint8_t> good = blockOf(*source);
  // The model count's offset: the 20-byte header, the 4D flag byte, two 4-byte fields, then 4
  // bytes per output flag.
  const size_t modelCountAt = 20 + 1 + 4 + 4 + 4 * DYNEXP_NUM_OUTPUTS;
  auto patched = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = good;
    std::memcpy(&b[at], &value, 4);
    return b;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> trailing = good;
  // The payload length is one more than the real payload, and a zero byte is appended to match, so
  // the block stays whole but has an extra byte after the curves.
  const uint64_t longer = good.size() - 20 + 1;
  trailing.push_back(0);
  std::memcpy(&trailing[12], &longer, 8);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* why;
  } cases[] = {
      {"empty", {}, "the block is truncated"},
      {"inside the header", cut(19), "the block is truncated"},
      {"header only", cut(20), "the block is truncated"},
      {"inside the models", cut(modelCountAt + 10), "the block is truncated"},
      {"one byte short", cut(good.size() - 1), "the block is truncated"},
      {"not a block", patched(0, 0x58585858), "no dynamic experiment block found"},
      {"newer version", patched(8, 2), "unsupported block version 2"},
      {"huge payload length", patched(16, 0x7FFFFFFF), "the block is truncated"},
      {"model count", patched(modelCountAt, 0x7FFFFFFF), "invalid number of models"},
      {"negative model count", patched(modelCountAt, 0xFFFFFFFF), "invalid number of models"},
      {"free parameters", patched(modelCountAt + 4, 13), "invalid number of free parameters"},
      {"bytes after the curves", trailing, "unexpected bytes after the input functions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    auto target = filledHost();
    // A sentinel: a failed Load must apply nothing, so 99 has to survive every damaged case.
    target->currentModel = 99;
    EXPECT_FALSE(target->Load(c.bytes.data(), int64_t(c.bytes.size()), true));
    EXPECT_EQ(target->currentModel, 99);  // nothing applied
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.lastMessage(), CString(L"CDynExp::Load : Damaged dynamic experiment block : ") + wide(c.why));
  }
}

TEST(DynExpBlock, TruncatedStreamNamesTheFile) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const std::vector<uint8_t> good = blockOf(*filledHost());
  const fs::path file = tempFolder() / "short.bin";
  FILE* fp = std::fopen(file.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  // Only the first half of the block is written, so the stream ends inside it; the stream form of
  // Load must put the file path into its message.
  std::fwrite(good.data(), 1, good.size() / 2, fp);
  std::fclose(fp);
  fp = std::fopen(file.c_str(), "rb");
  auto target = std::make_unique<CDynExp>();
  EXPECT_FALSE(target->Load(wide(file.c_str()), fp, true));
  std::fclose(fp);
  EXPECT_EQ(script.lastMessage(), L"CDynExp::Load : Damaged dynamic experiment block in " + wide(file.c_str()) +
                                      L" : the block is truncated");
}

TEST(DynExpBlock, LoadingIntoALoadedHostHandsTheSettingsToThePlugin) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  auto saved = std::make_unique<CDynExp>();
  ASSERT_TRUE(saved->LoadDomain(wide(KINMODELS_LIBRARY)));
  const int model = modelWithFreeParms(*saved);
  ASSERT_GE(model, 0);
  const size_t n = size_t(saved->models[size_t(model)].numFreeParms);
  const double values[DYNEXP_MAX_FREE_PARMS] = {0.3, 0.8, 0.7, 0.6, 0.5, 0.4};
  ASSERT_TRUE(saved->SetFreeParms(model, values));
  ASSERT_TRUE(saved->SetCurrentOptimization(model, 3, 11, 222));
  ASSERT_TRUE(saved->SetCurrentModel(model));
  const std::vector<uint8_t> bytes = blockOf(*saved);
  // The first host is released before the second one binds, so the settings reach the plug-in only
  // through the block.
  saved.reset();

  auto host = std::make_unique<CDynExp>();
  ASSERT_TRUE(host->LoadDomain(wide(KINMODELS_LIBRARY)));
  const double other[DYNEXP_MAX_FREE_PARMS] = {1, 1, 1, 1, 1, 1};
  // The second host first pushes different free parameters and model 0, so the checks below only
  // pass if Load overwrites them in the plug-in.
  ASSERT_TRUE(host->SetFreeParms(model, other));
  ASSERT_TRUE(host->SetCurrentModel(0));
  ASSERT_TRUE(host->Load(bytes.data(), int64_t(bytes.size()), true));

  PluginView plugin;
  double seen[64] = {};
  ASSERT_NE(plugin.domain->DIDU_GetFreeParms(model, seen), nullptr);
  EXPECT_EQ(0, std::memcmp(seen, values, sizeof(double) * n));
  int grid = 0, iterations = 0;
  EXPECT_EQ(plugin.domain->DIDU_GetCurrentOptimization(unsigned(model), &grid, &iterations), 3);
  EXPECT_EQ(grid, 11);
  EXPECT_EQ(iterations, 222);
  EXPECT_EQ(plugin.domain->DIDU_GetCurrentModel(), model);
  EXPECT_EQ(host->GetCurrentModel(), model);
  EXPECT_EQ(host->GetNumModels(), 58);
}

TEST(DynExp, CopyKeepsCurvesAndNames) {
  auto a = std::make_unique<CDynExp>();
  a->ifunc[2].count = 3;
  // Index 19999 lies well past the count of 3, so the copy must carry the full arrays, not just
  // the first count points.
  a->ifunc[2].values[19999] = 7.5;
  a->ifunc[2].times[1] = 2.0;
  a->ifuncName[2] = L"AIF";
  auto b = std::make_unique<CDynExp>(*a);
  a->ifuncName[2] = L"changed";
  EXPECT_EQ(b->ifunc[2].count, 3);
  EXPECT_EQ(b->ifunc[2].values[19999], 7.5);
  EXPECT_EQ(b->ifunc[2].times[1], 2.0);
  EXPECT_EQ(b->ifuncName[2], L"AIF");
}

}  // namespace
