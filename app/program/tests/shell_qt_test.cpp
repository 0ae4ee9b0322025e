// Start-up and shutdown, window placement, the network library, the status bar's progress sink and
// the input guard of long work.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QProgressBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QToolBar>

#include <elf.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "BoundedRun.h"
#include "ChildFrame.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DocumentFolder.h"
#include "DrawView.h"
#include "PresetSnapshot.h"
#include "TestPaths.h"
#include "Vol.h"
#include "DynExp.h"
#include "MainFrame.h"
#include "OptionsFile.h"
#include "ProgressPump.h"
#include "QtUi.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "TempFiles.h"
#include "ToggleBar.h"
#include "TwkAnnLoader.h"
#include "TwkMem.h"
#include "AppOptions.h"

namespace fs = std::filesystem;
using namespace twk::shelltest;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

QString windowPos(const fs::path& folder) {
  QSettings profile(QString::fromStdString((folder / "Tarnwick.ini").string()), QSettings::IniFormat);
  return profile.value(QStringLiteral("Settings/WindowPos")).toString();
}

void writeWindowPos(const fs::path& folder, const QString& value) {
  QSettings profile(QString::fromStdString((folder / "Tarnwick.ini").string()), QSettings::IniFormat);
  profile.setValue(QStringLiteral("Settings/WindowPos"), value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------------------------

TEST(StartUp, EmptyProgramFolderGetsTempFolderOptionsFileAndPlacement) {
  app();
  const fs::path folder = programFolder("startup_empty");
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  {
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
    EXPECT_TRUE(script.messages.empty()) << script.lastMessage().toUtf8();  // no network library: silent
    EXPECT_TRUE(fs::is_directory(folder / "Temp"));
    EXPECT_EQ(TW_Options().tempFolder, wide(folder / "Temp"));
    EXPECT_TRUE(drawApp.DynExp().IsLoaded());
    EXPECT_EQ(TW_TwkAnn().module, nullptr);
    // A first start opens maximised.
    EXPECT_TRUE(drawApp.MainFrame()->isMaximized());
    EXPECT_FALSE(fs::exists(folder / "TarnwickConfig.txt"));
    drawApp.MainFrame()->close();
    EXPECT_TRUE(fs::exists(folder / "TarnwickConfig.txt"));
    EXPECT_NE(readFile(folder / "TarnwickConfig.txt").find("Temp Folder:=" + (folder / "Temp").string() + "\n"),
              std::string::npos);
  }
  TW_WINDOWPLACEMENT placement;
  const QString stored = windowPos(folder);
  ASSERT_TRUE(TW_ParseWindowPlacement(CString(stored.toStdWString()), &placement)) << stored.toStdString();
  EXPECT_EQ(stored.split(QLatin1Char(':')).size(), 10);
  EXPECT_EQ(placement.showCmd, 3);
  EXPECT_TRUE(placement.flags & 2);
}

// The work folder Temp beside the program is emptied, at a start that makes it, of the files the
// program wrote there in its earlier runs, and of nothing else: a file the user put there, one the
// user changed since the program wrote it and the subfolders stay (every file of the folder was
// deleted, the user's among them).
TEST(StartUp, TempFolderLosesOnlyWhatTheProgramWroteThereButAConfiguredOneIsKept) {
  app();
  const fs::path folder = programFolder("startup_temp");
  const fs::path temp = folder / "Temp";
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  {
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder));
    // Files of the program's own making: a test volume and a report it wrote there.
    TW_EditOptions().currentWorkFolder.Empty();
    ASSERT_TRUE(TW_MakeCheckerboardVolume()) << script.lastMessage().toUtf8();
    ASSERT_TRUE(PR_NotepadExeOpenString(wide(temp), L"a report"));
    drawApp.CloseAllDocuments(false);
  }
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') written.push_back(entry.path());
  ASSERT_EQ(written.size(), 2u);
  // Between the runs: the user's own file and folder, and one of the program's files edited.
  fs::create_directories(temp / "keep");
  std::ofstream(temp / "keep" / "inner.txt") << "k";
  std::ofstream(temp / "mine.txt") << "m";
  std::ofstream(written[1], std::ios::app) << " with the user's note";
  fs::remove(folder / "TarnwickConfig.txt");  // a start that makes the folder again
  {
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder));
    EXPECT_FALSE(fs::exists(written[0]));
    EXPECT_TRUE(fs::exists(written[1]));
    EXPECT_EQ(readFile(temp / "mine.txt"), "m");
    EXPECT_EQ(readFile(temp / "keep" / "inner.txt"), "k");
  }
  const fs::path configured = scratch("startup_temp_configured");
  std::ofstream(configured / "mine.txt") << "y";
  // A usable configured folder is used as it is and not emptied.
  std::ofstream(folder / "TarnwickConfig.txt") << "Temp Folder:=" << configured.string() << "\n";
  {
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder));
    EXPECT_EQ(TW_Options().tempFolder, wide(configured));
    EXPECT_TRUE(fs::exists(configured / "mine.txt"));
  }
}

TEST(StartUp, SavedPlacementRestoresTheWindowAndNineFieldsAreIgnored) {
  app();
  const struct {
    const char* stored;
    bool maximised;
    QRect geometry;
  } cases[] = {
      {"0:1:-1:-1:-1:-1:100:100:500:400", false, QRect(100, 100, 400, 300)},
      {"0:1:-1:-1:-1:-1:100:100:900", true, QRect()},
      {"", true, QRect()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const fs::path folder = programFolder("placement");
    writeWindowPos(folder, QString::fromLatin1(c.stored));
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder));
    CMainFrame* frame = drawApp.MainFrame();
    EXPECT_EQ(frame->isMaximized(), c.maximised);
    if (!c.maximised) {
      EXPECT_EQ(frame->geometry(), c.geometry);
    }
  }
}

TEST(Placement, TextNeedsAllTenFieldsAndStoresWhatTheWindowShows) {
  const struct {
    const wchar_t* text;
    bool ok;
  } cases[] = {{L"0:1:-1:-1:-1:-1:100:100:900:700", true},
               {L"2:3:-1:-1:-1:-1:0:0:10:10", true},
               {L"0:1:-1:-1:-1:-1:100:100:900", false},
               {L"", false},
               {L"a:b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.text).toUtf8());
    TW_WINDOWPLACEMENT p;
    EXPECT_EQ(TW_ParseWindowPlacement(c.text, &p), c.ok);
    if (c.ok) {
      EXPECT_EQ(TW_FormatWindowPlacement(p), CString(c.text));
    }
  }

  app();
  const fs::path folder = scratch("placement_states");
  QSettings profile(QString::fromStdString((folder / "Tarnwick.ini").string()), QSettings::IniFormat);
  CMainFrame frame(&profile);
  frame.setGeometry(50, 60, 400, 300);
  frame.show();
  TW_WINDOWPLACEMENT normal = frame.CurrentPlacement();
  EXPECT_EQ(normal.showCmd, 1);
  EXPECT_EQ(normal.flags, 0);
  EXPECT_EQ(QRect(normal.left, normal.top, normal.right - normal.left, normal.bottom - normal.top),
            QRect(50, 60, 400, 300));
  frame.setWindowState(Qt::WindowMinimized);
  EXPECT_EQ(frame.CurrentPlacement().showCmd, 5);  // never opens minimised
  frame.setWindowState(Qt::WindowMaximized);
  EXPECT_EQ(frame.CurrentPlacement().showCmd, 3);
  EXPECT_TRUE(frame.CurrentPlacement().flags & 2);
}

TEST(MainFrame, TilesByTheShapeOfItsClientAreaWhenAutoTileIsOn) {
  const struct {
    int w, h, command;
  } cases[] = {{1000, 600, 57652}, {600, 1000, 57651}, {700, 700, 57652}};
  for (const auto& c : cases) EXPECT_EQ(CMainFrame::TileCommandFor(c.w, c.h), c.command) << c.w << "x" << c.h;

  app();
  const fs::path folder = scratch("tiling");
  QSettings profile(QString::fromStdString((folder / "p.ini").string()), QSettings::IniFormat);
  twk::testing::PresetSnapshot presets;
  TW_EditOptions().autoTile = 0;
  CMainFrame frame(&profile);
  frame.show();
  frame.resize(500, 1000);
  QCoreApplication::processEvents();
  EXPECT_EQ(frame.LastTileCommand(), 0);  // no re-tiling while the option is off
  TW_EditOptions().autoTile = 1;
  frame.resize(500, 1000);
  frame.resize(400, 1000);
  QCoreApplication::processEvents();
  EXPECT_EQ(frame.LastTileCommand(), 57651);
  frame.resize(1000, 400);
  QCoreApplication::processEvents();
  EXPECT_EQ(frame.LastTileCommand(), 57652);
}

TEST(MainFrame, ToolbarStaysOnTheOptionsEdgeWhenShownAgain) {
  app();
  const fs::path folder = scratch("toolbar");
  QSettings profile(QString::fromStdString((folder / "p.ini").string()), QSettings::IniFormat);
  twk::testing::PresetSnapshot presets;
  const struct {
    int align;
    Qt::ToolBarArea area;
  } cases[] = {
      {0, Qt::LeftToolBarArea}, {1, Qt::TopToolBarArea}, {2, Qt::RightToolBarArea}, {3, Qt::BottomToolBarArea}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.align);
    TW_EditOptions().toolbarAlign = c.align;
    CMainFrame frame(&profile);
    frame.show();
    EXPECT_EQ(frame.toolBarArea(frame.MainToolBar()), c.area);
    EXPECT_EQ(frame.MainToolBar()->allowedAreas(), c.area);
    frame.OnShowMainToolbar();
    EXPECT_TRUE(frame.MainToolBar()->isHidden());
    EXPECT_FALSE(frame.Action(ID_VIEW_MAIN_TOOLBAR)->isChecked());
    frame.OnShowMainToolbar();
    EXPECT_FALSE(frame.MainToolBar()->isHidden());
    EXPECT_EQ(frame.toolBarArea(frame.MainToolBar()), c.area);
    EXPECT_NE(frame.LastTileCommand(), 0);  // showing or hiding re-tiles
  }
}

// Hiding or showing the toolbar tiles the document windows over the client area the frame has
// after it, not the one the toolbar left or took.
TEST(MainFrame, ToolbarShownOrHiddenTilesTheWindowsOverTheAreaLeft) {
  app();
  const fs::path folder = scratch("toolbar-tiles");
  QSettings profile(QString::fromStdString((folder / "p.ini").string()), QSettings::IniFormat);
  twk::testing::PresetSnapshot presets;
  for (const int align : {1, 0}) {
    SCOPED_TRACE(align);
    TW_EditOptions().toolbarAlign = align;
    CMainFrame frame(&profile);
    frame.show();
    frame.resize(900, 600);
    QCoreApplication::processEvents();
    QMdiSubWindow* window = frame.MdiArea()->addSubWindow(new QWidget);
    window->show();
    frame.TileByAspect();
    QCoreApplication::processEvents();
    for (int i = 0; i < 2; ++i) {
      const QSize was = frame.MdiArea()->viewport()->size();
      frame.OnShowMainToolbar();
      QCoreApplication::processEvents();
      const QSize now = frame.MdiArea()->viewport()->size();
      EXPECT_NE(now, was);
      EXPECT_EQ(window->geometry(), QRect(QPoint(0, 0), now));
    }
    // The frame takes its windows for documents' frames when it goes: this one goes first.
    delete window;
  }
}

// ---------------------------------------------------------------------------------------------
// Orthogonal views
// ---------------------------------------------------------------------------------------------

namespace {

// A NIfTI-1 file of 8 x 6 x 5 16-bit voxels of 1 x 1 x 2 mm whose qform is the identity: voxel
// axes run to the patient's left-to-right, back-to-front and feet-to-head (RAS), so the native
// axial view has the patient's left on the screen's left and the back at the top.
void writeRasNifti(const fs::path& path) {
  std::vector<char> header(352, 0);
  auto put = [&](int offset, const auto& value) { std::memcpy(header.data() + offset, &value, sizeof value); };
  put(0, int32_t(348));
  const int16_t dim[8] = {3, 8, 6, 5, 1, 1, 1, 1};
  put(40, dim);
  put(70, int16_t(4));   // signed 16-bit
  put(72, int16_t(16));
  const float pixdim[8] = {1, 1, 1, 2, 1, 0, 0, 0};
  put(76, pixdim);
  put(108, float(352));  // voxel offset
  put(112, float(1));    // scale slope
  put(252, int16_t(1));  // qform: scanner anatomy
  std::memcpy(header.data() + 344, "n+1", 4);
  std::vector<int16_t> voxels(8 * 6 * 5);
  for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = int16_t(i % 97);
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), std::streamsize(header.size()));
  out.write(reinterpret_cast<const char*>(voxels.data()), std::streamsize(voxels.size() * sizeof(int16_t)));
}

std::multiset<CString> viewTexts(CDrawDoc* doc) {
  std::multiset<CString> texts;
  for (CDrawView* view : doc->Views()) {
    CString text;
    const VA_VOLPROJ* p = view->GetProjection();
    EXPECT_TRUE(p && doc->GetActiveVol()->GetProjText(p, &text));
    texts.insert(text);
  }
  return texts;
}

}  // namespace

TEST(OrthogonalViews, LayoutTwoOpensTheThreeConventionalPlanesAndTheToolbarCommandAddsThem) {
  app();
  const fs::path folder = programFolder("orthogonal_views");
  writeRasNifti(folder / "head.nii");
  twk::testing::PresetSnapshot presets;
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  {
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
    script.messages.clear();  // start-up's own reports are not this test's
    script.messageTypes.clear();
    TW_EditOptions().verifyModality = 0;
    const struct {
      int convention;
      const wchar_t* axial;
      const wchar_t* coronal;
    } cases[] = {{1, L"AX R>L A>P", L"COR R>L S>I"}, {2, L"AX L>R A>P", L"COR L>R S>I"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.convention);
      TW_EditOptions().imageOpenLayout = 2;
      TW_EditOptions().projViewConvention = c.convention;
      CDrawDoc* doc = drawApp.OpenDocumentFile(wide(folder / "head.nii"));
      ASSERT_NE(doc, nullptr) << script.lastMessage().toUtf8();
      EXPECT_EQ(viewTexts(doc), (std::multiset<CString>{c.axial, c.coronal, L"SAG A>P S>I"}));
      EXPECT_NE(drawApp.MainFrame()->LastTileCommand(), 0);
      drawApp.CloseDocument(doc);
    }

    // Single view, then the toolbar's command on it: the two other planes join.
    TW_EditOptions().imageOpenLayout = 1;
    TW_EditOptions().projViewConvention = 1;
    CDrawDoc* doc = drawApp.OpenDocumentFile(wide(folder / "head.nii"));
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(doc->Views().size(), 1u);
    EXPECT_EQ(viewTexts(doc), (std::multiset<CString>{L"AX R>L A>P"}));  // the convention turned the RAS file
    QAction* command = drawApp.MainFrame()->Action(ID_VIEW_ORTHOGONAL_PROJECTIONS);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->toolTip(), QStringLiteral("Display orthogonal projections"));
    command->trigger();
    EXPECT_EQ(viewTexts(doc), (std::multiset<CString>{L"AX R>L A>P", L"COR R>L S>I", L"SAG A>P S>I"}));
    command->trigger();  // every plane is shown: nothing more opens
    EXPECT_EQ(doc->Views().size(), 3u);
    EXPECT_TRUE(script.messages.empty()) << script.lastMessage().toUtf8();
    drawApp.CloseAllDocuments(false);
    drawApp.MainFrame()->close();
  }
}

// ---------------------------------------------------------------------------------------------
// The value prompt
// ---------------------------------------------------------------------------------------------

// The prompt's number fields show each value as the shortest text that reads back to the same
// double: OK on the fields as shown gives every value back to its last bit (twelve digits change
// most of these), and short values stay short.
TEST(ValuePrompt, NumbersShownReadBackToTheSameDouble) {
  app();
  const struct {
    double value;
    const char* text;
  } cases[] = {{94.10987091064453, "94.10987091064453"}, {100, "100"},   {0.5, "0.5"},
               {1.0 / 3.0, "0.3333333333333333"},          {-2.5e-7, "-2.5e-07"}, {200000, "200000"},
               {123456789.0123456, "123456789.0123456"}};
  std::vector<twk::PromptField> fields;
  for (const auto& c : cases) fields.push_back(twk::PromptField::real(L"value", c.value));
  QStringList shown;
  int ticks = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      ASSERT_LT(++ticks, 500) << "no prompt was shown";
      return;
    }
    poll.stop();
    for (size_t i = 0; i < fields.size(); ++i)
      if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("field%1").arg(i + 1))) shown << edit->text();
    dialog->accept();
  });
  poll.start(10);
  CQtUi qtUi;
  ASSERT_TRUE(qtUi.askValues(L"Specify value", fields));
  ASSERT_EQ(shown.size(), int(std::size(cases)));
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(shown[int(i)].toStdString(), cases[i].text);
    EXPECT_EQ(fields[i].number, cases[i].value);
  }
}

// ---------------------------------------------------------------------------------------------
// The program's own files at start-up, read as the untrusted input they are
// ---------------------------------------------------------------------------------------------

namespace {

// For the life of a scope the process's writable memory may grow by at most bytes (RLIMIT_DATA):
// a fault that reads an endless device fails its allocations instead of taking the machine's memory.
class MemoryCeiling {
 public:
  explicit MemoryCeiling(int64_t bytes) {
    getrlimit(RLIMIT_DATA, &saved_);
    const rlim_t limit = rlim_t(twk::testing::writableMemoryBytes() + bytes);
    const rlimit ceiling{std::min(limit, saved_.rlim_max), saved_.rlim_max};
    setrlimit(RLIMIT_DATA, &ceiling);
  }
  ~MemoryCeiling() { setrlimit(RLIMIT_DATA, &saved_); }
  MemoryCeiling(const MemoryCeiling&) = delete;
  MemoryCeiling& operator=(const MemoryCeiling&) = delete;

 private:
  rlimit saved_{};
};

// This thread without the rights that let root read and write any file (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH leave its effective set for the life of a scope), so that a file of mode 000
// is as unreadable to it as to any user. A process that is not root has no such rights to give up.
class WithoutFileAccessRights {
 public:
  WithoutFileAccessRights() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileAccessRights() {
    if (changed_) syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileAccessRights(const WithoutFileAccessRights&) = delete;
  WithoutFileAccessRights& operator=(const WithoutFileAccessRights&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

// The user's cache folder (XDG_CACHE_HOME) is a scratch folder while one lives.
struct UserCacheFolder {
  explicit UserCacheFolder(const std::string& name) : path(scratch(name)) {
    if (const char* before = std::getenv("XDG_CACHE_HOME")) saved = before;
    had = std::getenv("XDG_CACHE_HOME") != nullptr;
    setenv("XDG_CACHE_HOME", path.c_str(), 1);
  }
  ~UserCacheFolder() {
    if (had) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
  }
  UserCacheFolder(const UserCacheFolder&) = delete;
  UserCacheFolder& operator=(const UserCacheFolder&) = delete;
  fs::path path;
  std::string saved;
  bool had = false;
};

std::string kindOf(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_fifo(status)) return "pipe";
  if (fs::is_character_file(status)) return "device";
  if (fs::is_regular_file(status)) return "file";
  return fs::exists(status) ? "other" : "absent";
}

// Where a shared library's dynamic section starts in its file (0 when it names none).
size_t dynamicSectionOffset(const std::string& library) {
  Elf64_Ehdr header;
  if (library.size() < sizeof header) return 0;
  std::memcpy(&header, library.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    const size_t at = header.e_phoff + i * sizeof segment;
    if (at + sizeof segment > library.size()) return 0;
    std::memcpy(&segment, library.data() + at, sizeof segment);
    if (segment.p_type == PT_DYNAMIC) return size_t(segment.p_offset);
  }
  return 0;
}

// Start-up in the program folder, in a child of the test (a fault ends the child, not the test): it
// goes on without the plug-ins beside the program, and its messages begin as expected, in order.
void expectStartWithoutPlugins(const fs::path& folder, const std::vector<std::string>& expected) {
  TWK_EXPECT_BOUNDED([&] {
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    TW_TwkAnn() = TW_TWKANN{};
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
    EXPECT_TRUE(drawApp.MainFrame()->isVisible());
    EXPECT_FALSE(drawApp.DynExp().IsLoaded());
    EXPECT_EQ(TW_TwkAnn().module, nullptr);
    ASSERT_EQ(script.messages.size(), expected.size()) << script.lastMessage().toUtf8();
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(script.messages[i].toUtf8().rfind(expected[i], 0), 0u) << script.messages[i].toUtf8();
    drawApp.MainFrame()->close();
  });
}

// The library with the bytes of its named section (".dynsym", ".dynamic") overwritten with 0xFF; the
// library unchanged when it has no such section.
std::string withSectionOverwritten(std::string library, const char* section) {
  Elf64_Ehdr header;
  if (library.size() < sizeof header) return library;
  std::memcpy(&header, library.data(), sizeof header);
  auto sectionAt = [&](size_t i) {
    Elf64_Shdr s{};
    const size_t at = header.e_shoff + i * sizeof s;
    if (at + sizeof s <= library.size()) std::memcpy(&s, library.data() + at, sizeof s);
    return s;
  };
  const Elf64_Shdr names = sectionAt(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = sectionAt(i);
    if (names.sh_offset + s.sh_name >= library.size() ||
        std::strcmp(library.c_str() + names.sh_offset + s.sh_name, section) != 0 ||
        s.sh_offset + s.sh_size > library.size())
      continue;
    std::fill_n(library.begin() + long(s.sh_offset), size_t(s.sh_size), '\xFF');
    break;
  }
  return library;
}

// Whether two window rectangles are the same but for the frame a platform may keep on the screen
// (a few pixels at each edge).
bool sameBesideFrame(const QRect& a, const QRect& b) {
  constexpr int kFrame = 4;
  return std::abs(a.left() - b.left()) <= kFrame && std::abs(a.top() - b.top()) <= kFrame &&
         std::abs(a.right() - b.right()) <= kFrame && std::abs(a.bottom() - b.bottom()) <= kFrame;
}

std::string rectText(const QRect& r) {
  return " (" + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height()) + ")";
}

const wchar_t* const kOptionsKept =
    L". The default options are used, and the file is kept as it is: the options are not saved when the program "
    L"ends.";
const wchar_t* const kProfileKept =
    L". The recent files and the window placement start empty, and the file is kept as it is: nothing is saved "
    L"to it.";

}  // namespace

// The options file or the profile as a named pipe (whose open would wait for a writer: the program
// never started) or as a link to a device of endless bytes (memory grew without bound; the profile's
// device was replaced by a file at exit): start-up goes on at once, the defaults in force, says so
// once its window shows, naming the file, and leaves the file as it stood at exit.
TEST(StartUp, OptionsFileOrProfileThatIsNoRegularFileIsNamedAndKept) {
  app();
  const struct {
    const char* file;
    bool pipe;  // else a link to an endless device
  } cases[] = {{"TarnwickConfig.txt", true}, {"Tarnwick.ini", true}, {"TarnwickConfig.txt", false},
               {"Tarnwick.ini", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.pipe ? " as a named pipe" : " as a link to an endless device"));
    const fs::path folder = programFolder("startup_special_file");
    const fs::path path = folder / c.file;
    std::unique_ptr<PipeWatch> watch;
    fs::path device;
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      watch = std::make_unique<PipeWatch>(path);
    } else {
      device = endlessDevice(folder);
      if (device.empty()) {
        std::printf("no device of the test's own can be made: %s as a link to a device is left out\n", c.file);
        continue;
      }
      fs::create_symlink(device, path);
    }
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    {
      CDrawApp drawApp;
      {
        const MemoryCeiling ceiling(int64_t(512) << 20);
        ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
      }
      const CString reason = c.pipe ? L"it is a named pipe, not a regular file" : L"it is a device, not a regular file";
      const bool options = std::string(c.file) == "TarnwickConfig.txt";
      ASSERT_EQ(script.messages.size(), 1u);
      EXPECT_EQ(script.messages[0], CString(options ? L"TW_LoadUserOptions" : L"CDrawApp::InitInstance") +
                                        L" : Unable to read " + wide(path) + L" : " + reason +
                                        (options ? kOptionsKept : kProfileKept));
      EXPECT_EQ(script.messageTypes[0] & 0xF0u, unsigned(MB_ICONWARNING));
      EXPECT_EQ(TW_Options().imageOpenLayout, 0);
      drawApp.MainFrame()->close();
    }
    if (watch) {
      EXPECT_FALSE(watch->Opened()) << "the pipe was opened to be read";
    }
    EXPECT_EQ(kindOf(path), c.pipe ? "pipe" : "link to " + device.string());
    if (!c.pipe) {
      EXPECT_EQ(kindOf(device), "device");
    }
  }
}

// The options file and the profile as links to files of the user's elsewhere are read through the
// links and written through them at exit: each link keeps leading to its file (the options file's
// link was replaced by a file of its own).
TEST(StartUp, OptionsFileAndProfileAsLinksKeepTheirTargets) {
  app();
  const fs::path folder = programFolder("startup_links");
  const fs::path mine = scratch("startup_links_mine");
  std::ofstream(mine / "options.txt") << "VisualStyle:=2\n";
  std::ofstream(mine / "profile.ini") << "[Settings]\nWindowPos=0:1:-1:-1:-1:-1:10:20:310:220\n";
  fs::create_symlink(mine / "options.txt", folder / "TarnwickConfig.txt");
  fs::create_symlink(mine / "profile.ini", folder / "Tarnwick.ini");
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  {
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
    EXPECT_TRUE(script.messages.empty()) << script.lastMessage().toUtf8();
    EXPECT_EQ(TW_Options().visualStyle, 2);
    EXPECT_EQ(drawApp.MainFrame()->geometry(), QRect(10, 20, 300, 200));
    drawApp.MainFrame()->close();
  }
  EXPECT_EQ(kindOf(folder / "TarnwickConfig.txt"), "link to " + (mine / "options.txt").string());
  EXPECT_EQ(kindOf(folder / "Tarnwick.ini"), "link to " + (mine / "profile.ini").string());
  EXPECT_NE(readFile(mine / "options.txt").find("Temp Folder:=" + (folder / "Temp").string() + "\n"), std::string::npos);
  EXPECT_NE(readFile(mine / "options.txt").find("\nVisualStyle:=2\n"), std::string::npos);
  EXPECT_NE(readFile(mine / "profile.ini").find("WindowPos=0:1:"), std::string::npos) << readFile(mine / "profile.ini");
  // Nothing else was left in either folder (a temporary file, a lock file).
  std::set<std::string> names;
  for (const fs::path& f : {folder, mine})
    for (const auto& entry : fs::directory_iterator(f)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Tarnwick.ini", "TarnwickConfig.txt", "Temp", "libKinmodels.so",
                                          "options.txt", "profile.ini"}));
}

// A stored placement larger than the screens or off them (100000 x 100000 took 4.6 GB at every start
// and was stored again) opens within a screen's work area, and is stored so at exit.
TEST(StartUp, WindowPlacementIsClampedToTheScreens) {
  app();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const struct {
    const char* stored;
    QRect expected;  // empty: within the area, of the stored size
  } cases[] = {
      {"0:1:-1:-1:-1:-1:0:0:100000:100000", area},
      {"0:1:-1:-1:-1:-1:-2147483648:-2147483648:2147483647:2147483647", area},
      {"0:1:-1:-1:-1:-1:50000:50000:50300:50200",
       QRect(area.right() + 1 - 300, area.bottom() + 1 - 200, 300, 200)},
      {"0:1:-1:-1:-1:-1:-100:-50:200:150", QRect(area.left(), area.top(), 300, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const fs::path folder = programFolder("placement_clamped");
    writeWindowPos(folder, QString::fromLatin1(c.stored));
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    {
      CDrawApp drawApp;
      ASSERT_TRUE(startApp(drawApp, folder));
      CMainFrame* frame = drawApp.MainFrame();
      EXPECT_FALSE(frame->isMaximized());
      EXPECT_TRUE(sameBesideFrame(frame->geometry(), c.expected)) << rectText(frame->geometry()) << rectText(c.expected);
      frame->close();
    }
    TW_WINDOWPLACEMENT stored;
    ASSERT_TRUE(TW_ParseWindowPlacement(CString(windowPos(folder).toStdWString()), &stored));
    const QRect storedRect(QPoint(stored.left, stored.top), QPoint(stored.right - 1, stored.bottom - 1));
    EXPECT_TRUE(sameBesideFrame(storedRect, c.expected)) << rectText(storedRect) << rectText(c.expected);
  }
}

// Values of the options file a member cannot take (ImageOpenLayout:=99 made every Open Image of a 3D
// volume fail with "Unknow Image Open layout", at every start) take their defaults, are told once
// at start-up, and the file holds the defaults after exit.
TEST(StartUp, OptionsOutOfRangeAreToldOnceAndTheirDefaultsWork) {
  app();
  const fs::path folder = programFolder("startup_ranges");
  writeRasNifti(folder / "head.nii");
  const fs::path config = folder / "TarnwickConfig.txt";
  std::ofstream(config) << "ImageOpenLayout:=99\nToolbarAlign:=7\nDocBakgroundColor:=4294967295\nVerifyModality:=0\n";
  twk::testing::PresetSnapshot presets;
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  {
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
    ASSERT_EQ(script.messages.size(), 1u) << script.lastMessage().toUtf8();
    EXPECT_EQ(script.messages[0], L"TW_LoadUserOptions : " + wide(config) +
                                      L" :\nImageOpenLayout:=99 is out of range (0 to 2): the default 0 is used"
                                      L"\nToolbarAlign:=7 is out of range (0 to 3): the default 2 is used"
                                      L"\nDocBakgroundColor:=4294967295 is out of range (0 to 16777215): the default "
                                      L"12607584 is used");
    EXPECT_EQ(script.messageTypes[0] & 0xF0u, unsigned(MB_ICONWARNING));
    script.clear();
    CDrawDoc* doc = drawApp.OpenDocumentFile(wide(folder / "head.nii"));
    EXPECT_NE(doc, nullptr) << script.lastMessage().toUtf8();
    EXPECT_EQ(drawApp.MainFrame()->toolBarArea(drawApp.MainFrame()->MainToolBar()), Qt::RightToolBarArea);
    drawApp.CloseAllDocuments(false);
    drawApp.MainFrame()->close();
  }
  const std::string saved = readFile(config);
  for (const char* line : {"\nImageOpenLayout:=0\n", "\nToolbarAlign:=2\n", "\nDocBakgroundColor:=12607584\n"})
    EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
}

// An options file start-up cannot read (no read permission) was replaced by the defaults at exit,
// silently: now start-up says so, naming it, and the file stays as the user left it.
TEST(StartUp, AnUnreadableOptionsFileIsToldAndKept) {
  app();
  const fs::path folder = programFolder("startup_unreadable");
  const fs::path config = folder / "TarnwickConfig.txt";
  const std::string mine = "VisualStyle:=3\nImageOpenLayout:=2\n";
  std::ofstream(config) << mine;
  fs::permissions(config, fs::perms::none);
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  {
    const WithoutFileAccessRights rights;
    ASSERT_FALSE(std::ifstream(config).is_open()) << "the test runs with rights that read any file";
    CDrawApp drawApp;
    ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0], L"TW_LoadUserOptions : Unable to read " + wide(config) +
                                      L" : it cannot be opened (Permission denied)" + kOptionsKept);
    EXPECT_EQ(TW_Options().visualStyle, 0);
    drawApp.MainFrame()->close();
  }
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::none);
  fs::permissions(config, fs::perms::owner_read);
  EXPECT_EQ(readFile(config), mine);
}

// A file named Temp where start-up makes its work folder ended the program after its message: the
// file stays, the work folder is made in the user's cache folder, and start-up says so and goes on.
TEST(StartUp, AFileNamedTempIsKeptAndTheProgramWorksInItsCacheFolder) {
  app();
  const fs::path folder = programFolder("startup_temp_file");
  std::ofstream(folder / "Temp") << "the user's";
  const UserCacheFolder cache("startup_temp_file_cache");
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CDrawApp drawApp;
  ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
  const fs::path work = cache.path / "Tarnwick" / "Temp";
  ASSERT_EQ(script.messages.size(), 1u) << script.lastMessage().toUtf8();
  EXPECT_EQ(script.messages[0], L"CDrawApp::CreateTempWorkDir : Unable to use " + wide(folder / "Temp") +
                                    L" for temporary files : it is a file, not a folder. Temporary files are written "
                                    L"to " + wide(work) + L".");
  EXPECT_EQ(TW_Options().tempFolder, wide(work));
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_EQ(readFile(folder / "Temp"), "the user's");
  drawApp.MainFrame()->close();
}

// Temp beside the program as a link to a folder of the user's: a first start, and one whose options
// file is gone, emptied the user's folder through the link. Its files stay, and the program records
// nothing there.
TEST(StartUp, TempAsALinkToTheUsersFolderKeepsItsFiles) {
  app();
  const fs::path folder = programFolder("startup_temp_link");
  const fs::path mine = scratch("startup_temp_link_mine");
  std::ofstream(mine / "results.csv") << "1,2,3\n";
  std::ofstream(mine / ".hidden") << "h";
  fs::create_symlink(mine, folder / "Temp");
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    fs::remove(folder / "TarnwickConfig.txt");
    {
      CDrawApp drawApp;
      ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
      drawApp.MainFrame()->close();
    }
    EXPECT_EQ(readFile(mine / "results.csv"), "1,2,3\n");
    EXPECT_EQ(readFile(mine / ".hidden"), "h");
    EXPECT_FALSE(fs::exists(mine / CString(TW_TEMP_RECORD_NAME).toUtf8()));
  }
}

// Plug-ins beside the program cut short by an interrupted copy (the kinetic models' library to its
// first 20,000 bytes, the network library's likewise) ended start-up with SIGBUS inside dlopen and no
// message: each is refused naming its path, and start-up goes on without it. Garbage and an empty
// file are refused as before (the kinetic models' with dlopen's words, the network library's
// silently). In a child of the test, so that a fault ends the child, not the test.
TEST(StartUp, PluginsCutShortAreRefusedNamingThem) {
  app();
  const std::string models = readFile(KINMODELS_LIBRARY);
  const std::string network = readFile(fs::path(TWK_TESTLIBS_DIR) / "twkann_complete" / "libTwkANN.so");
  ASSERT_GT(models.size(), 40000u);
  // The stand-in network library is a few kilobytes: it is cut inside its dynamic section, which the
  // loader reads from the pages it maps.
  const size_t networkKept = dynamicSectionOffset(network) + 16;
  ASSERT_LT(networkKept, network.size());
  const struct {
    const char* name;
    std::string models, network;
    std::string modelsMessage, networkMessage;  // the start of each message; empty: none
  } cases[] = {
      {"cut", models.substr(0, 20000), network.substr(0, networkKept),
       "the file is cut short: it holds 20000 bytes, and its ELF headers name ",
       "the file is cut short: it holds " + std::to_string(networkKept) + " bytes, and its ELF headers name "},
      {"garbage", std::string(4096, 'g'), std::string(4096, 'g'), " : ", ""},
      {"empty", "", "", " : ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch(std::string("startup_plugins_") + c.name);
    std::ofstream(folder / "libKinmodels.so", std::ios::binary) << c.models;
    std::ofstream(folder / "libTwkANN.so", std::ios::binary) << c.network;
    std::vector<std::string> expected{"CDynExp::LoadDomain : Unable to load " + (folder / "libKinmodels.so").string() +
                                      (c.name == std::string("cut") ? " : " : "") + c.modelsMessage};
    if (!c.networkMessage.empty())
      expected.push_back("TW_LoadTwkANN : Unable to load " + (folder / "libTwkANN.so").string() + " : " +
                         c.networkMessage);
    expectStartWithoutPlugins(folder, expected);
  }
}

// Plug-ins of their right size whose symbol table (.dynsym) or dynamic section (.dynamic) is
// overwritten ended start-up with SIGSEGV inside dlopen, no window and no word; a folder in the
// kinetic models' place was named "Kinmodels.dll" and "No such file or directory", one in the network
// library's place was not named at all. A child process tries each library before it is loaded:
// each damaged one is refused naming its file and why, and start-up goes on without it. In a child
// of the test, so that a fault ends the child, not the test.
TEST(StartUp, PluginsWithDamagedTablesOrAFolderInTheirPlaceAreRefusedNamingThem) {
  app();
  const std::string models = readFile(KINMODELS_LIBRARY);
  const std::string network = readFile(fs::path(TWK_TESTLIBS_DIR) / "twkann_complete" / "libTwkANN.so");
  const std::string crashed = "loading it in a separate process ended that process with signal 11 (";
  const struct {
    const char* name;
    const char* section;  // null: a folder in each library's place
    std::string reason;   // the start of each message's reason
  } cases[] = {
      {"symbols", ".dynsym", crashed},
      {"dynamic", ".dynamic", crashed},
      {"folder", nullptr, "it is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch(std::string("startup_damaged_plugins_") + c.name);
    for (const auto& [file, bytes] : {std::pair{"libKinmodels.so", &models}, std::pair{"libTwkANN.so", &network}}) {
      if (!c.section) {
        fs::create_directories(folder / file / "inner");
        continue;
      }
      const std::string damaged = withSectionOverwritten(*bytes, c.section);
      ASSERT_NE(damaged, *bytes) << file;
      ASSERT_EQ(damaged.size(), bytes->size());
      std::ofstream(folder / file, std::ios::binary) << damaged;
    }
    expectStartWithoutPlugins(
        folder, {"CDynExp::LoadDomain : Unable to load " + (folder / "libKinmodels.so").string() + " : " + c.reason,
                 "TW_LoadTwkANN : Unable to load " + (folder / "libTwkANN.so").string() + " : " + c.reason});
    // The folders in the libraries' places are as they were.
    if (!c.section) {
      EXPECT_TRUE(fs::is_directory(folder / "libKinmodels.so" / "inner"));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The network library
// ---------------------------------------------------------------------------------------------

TEST(TwkAnn, AbsentIncompleteFailingAndCompleteLibraries) {
  app();
  const struct {
    const char* folder;  // under the test libraries; "" for a folder without the library
    std::vector<std::string> messages;
    bool loaded;
  } cases[] = {
      {"", {}, false},
      {"twkann_missing", {"Loading DLL: unable to locate TWKANN_TrainBreastYnet2D"}, false},
      {"twkann_initfail", {"TW_LoadTwkANN : Loaded but unable to initialize TwkANN library"}, false},
      {"twkann_complete", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = *c.folder ? fs::path(TWK_TESTLIBS_DIR) / c.folder : scratch("twkann_absent");
    TW_SetProgramFolder(wide(folder));
    TW_TwkAnn() = TW_TWKANN{};
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    EXPECT_EQ(TW_LoadTwkANN(), c.loaded);
    std::vector<std::string> shown;
    for (const CString& m : script.messages) shown.push_back(m.toUtf8());
    EXPECT_EQ(shown, c.messages);
    EXPECT_EQ(TW_TwkAnn().module != nullptr, c.loaded);
    EXPECT_EQ(TW_TwkAnn().TrainBreastYnet2D != nullptr, c.loaded || std::string(c.folder) == "twkann_initfail");
  }
  TW_TwkAnn() = TW_TWKANN{};
}

// ---------------------------------------------------------------------------------------------
// Status bar, progress sink and the pump of long work
// ---------------------------------------------------------------------------------------------

class StatusSink : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    folder_ = scratch("status");
    profile_ = std::make_unique<QSettings>(QString::fromStdString((folder_ / "p.ini").string()), QSettings::IniFormat);
    frame_ = std::make_unique<CMainFrame>(profile_.get());
    frame_->show();
    PR_InitFrameFunctions(frame_->MessageBlock());
  }
  void TearDown() override {
    PR_SetInWorkProcess(false);
    TW_SetWaitCursor(false);
    frame_.reset();
  }
  CToggleBar* bar() const { return frame_->StatusBarCtrl(); }

  fs::path folder_;
  std::unique_ptr<QSettings> profile_;
  std::unique_ptr<CMainFrame> frame_;
};

TEST_F(StatusSink, ResetTextPercentAndEnd) {
  PR_StartMessage(L"Loading", true);
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Loading"));
  EXPECT_EQ(CMainFrame::LastStatusText(), L"Loading");
  EXPECT_TRUE(TW_WaitCursorShown());
  EXPECT_FALSE(frame_->NextValueIsText());
  PR_SendMessage(50);
  EXPECT_EQ(bar()->ProgressPos(), 50);
  PR_SendMessage(100);
  PR_SendMessage(250);
  EXPECT_EQ(bar()->ProgressPos(), 50);
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Loading"));

  // The colour form paints the background and leaves the position.
  PR_SendMessage(0xFFFFFFFFC00000FFull);
  EXPECT_EQ(bar()->ProgressBackground(), 0x0000FFu);
  EXPECT_EQ(bar()->ProgressPos(), 50);

  PR_EndMessage(true);
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Ready"));
  EXPECT_EQ(bar()->ProgressPos(), 0);
  EXPECT_FALSE(TW_WaitCursorShown());
  PR_SendMessage(30);  // a percent after the end moves the bar again without a new text
  EXPECT_EQ(bar()->ProgressPos(), 30);
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Ready"));
}

TEST_F(StatusSink, AfterAResetNoValueIsTakenForATextAddress) {
  // Values that the old protocol would have read as the address of a text: numbers only now.
  PR_SendMessage(0);
  EXPECT_TRUE(frame_->NextValueIsText());
  PR_SendMessage(0x12345678ull);
  PR_SendMessage(0x7F0000001000ull);
  PR_SendMessage(100);
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Ready"));
  EXPECT_TRUE(frame_->NextValueIsText());
  // The title comes through the typed callback, right after the reset.
  PR_SendSingleMessage(L"Title", true);
  EXPECT_EQ(CMainFrame::LastStatusText(), L"Title");
  EXPECT_FALSE(frame_->NextValueIsText());
  // A status text without a reset is shown but is no title.
  PR_SendSingleMessage(L"Plain", false);
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Plain"));
  EXPECT_EQ(CMainFrame::LastStatusText(), L"Title");
  // A text setter call copies the text: the caller's buffer may go right after.
  {
    std::wstring temporary = L"Temporary";
    CMainFrame::SetStatusText(temporary.c_str());
    temporary.assign(temporary.size(), L'#');
  }
  EXPECT_EQ(CMainFrame::LastStatusText(), L"Temporary");
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Temporary"));
}

TEST_F(StatusSink, EscStopsALongLoopWithinOneReportingStep) {
  const int64_t n = 1000000;  // a report every 100 steps
  const int64_t escAt = 300050;  // between two reports
  int64_t stoppedAt = -1;
  {
    twk::ProgressGuard progress(L"Long work", true);
    for (int64_t i = 0; i < n; ++i) {
      if (i == escAt)
        QCoreApplication::postEvent(frame_.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      if (!progress.Step(i, n, 1, 98)) {
        stoppedAt = i;
        break;
      }
    }
  }
  // The next report pumps the key press, and that very step stops.
  EXPECT_EQ(stoppedAt, escAt + 50);
  EXPECT_EQ(bar()->PaneText(), QStringLiteral("Ready"));
  EXPECT_FALSE(TW_WaitCursorShown());
}

TEST_F(StatusSink, WorkStoppedByEscSaysSoUntilTheNextWorkBegins) {
  for (bool esc : {true, false}) {
    SCOPED_TRACE(esc);
    {
      twk::ProgressGuard progress(L"Long work", true);
      for (int64_t i = 0; i < 1000; ++i) {
        if (esc && i == 300)
          QCoreApplication::postEvent(frame_.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        if (!progress.Step(i, 1000, 1, 98)) break;
      }
    }
    EXPECT_EQ(bar()->PaneText(), QStringLiteral("Ready"));
    EXPECT_EQ(bar()->Progress()->isTextVisible(), esc);
    if (esc) {
      EXPECT_EQ(bar()->Progress()->text(), QStringLiteral("Stopped (Esc)"));
    }
    // The next work clears the notice.
    twk::ProgressGuard next(L"Next work", true);
    EXPECT_FALSE(bar()->Progress()->isTextVisible());
  }
}

TEST_F(StatusSink, InputWaitsWhileWorkRunsAndCommandsDoNotStart) {
  QPushButton button(QStringLiteral("Remove"));
  button.resize(100, 30);
  button.show();
  int clicks = 0;
  QObject::connect(&button, &QPushButton::clicked, [&clicks] { ++clicks; });
  auto click = [&button] {
    const QPointF at(10, 10);
    QCoreApplication::postEvent(&button, new QMouseEvent(QEvent::MouseButtonPress, at, button.mapToGlobal(at),
                                                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(&button, new QMouseEvent(QEvent::MouseButtonRelease, at, button.mapToGlobal(at),
                                                          Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  };
  bool exitRan = false;
  QAction* exit = frame_->Action(ID_APP_EXIT);
  ASSERT_NE(exit, nullptr);
  QObject::connect(exit, &QAction::triggered, [&exitRan] { exitRan = TW_PumpRunning(); });

  {
    twk::ProgressGuard progress(L"Work", true);
    for (int64_t i = 0; i < 1000; ++i) {
      if (i == 100) {
        click();
        QCoreApplication::postEvent(frame_.get(), new QCloseEvent);
        QMetaObject::invokeMethod(exit, "trigger", Qt::QueuedConnection);
      }
      ASSERT_TRUE(progress.Step(i, 1000, 1, 98));
    }
  }
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(frame_->isVisible());  // neither the close event nor Exit closed the frame
  EXPECT_TRUE(exitRan);              // the action fired inside the pump, and its command did not start

  // Outside the work, input is dispatched as usual.
  click();
  QCoreApplication::processEvents();
  EXPECT_EQ(clicks, 1);
}
