#pragma once
// Fixtures of the shell's Qt tests: one QApplication on the offscreen platform, a scratch folder
// per test under the build's test folder, and layer sets made in code.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QKeyEvent>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildFrame.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::shelltest {

inline QApplication& app() {
  static int argc = 1;
  static char name[] = "shell_qt_test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!QApplication::instance()) new QApplication(argc, argv);
  return *static_cast<QApplication*>(QApplication::instance());
}

// An empty folder of its own for a test.
inline std::filesystem::path scratch(const std::string& name) {
  return twk::testing::testFolder("shell_qt/" + name);
}

inline CString wide(const std::filesystem::path& p) { return CString::fromUtf8(p.string()); }

#ifdef KINMODELS_LIBRARY
// A program folder holding only the kinetic-model plug-in, so that start-up finds it.
inline std::filesystem::path programFolder(const std::string& name) {
  const std::filesystem::path folder = scratch(name);
  std::filesystem::create_symlink(KINMODELS_LIBRARY, folder / "libKinmodels.so");
  return folder;
}
#endif

// Starts the application headless (the scripted UI stays installed) in the given program folder.
inline bool startApp(CDrawApp& drawApp, const std::filesystem::path& folder) {
  drawApp.SetProgramFolder(wide(folder));
  drawApp.SetInstallQtUi(false);
  return drawApp.InitInstance();
}

// A volume whose voxels are (x + y + z) mod 7, or an ROI set where x == y.
inline CVol* makeVol(FRMTYPE type, DIM3D dims, const wchar_t* name) {
  auto* vol = new CVol;
  const int bpv = type == FRM_ROI ? 1 : type == FRM_REAL ? 64 : 16;
  vol->frame = PR_FrameCreate(type, bpv, dims, true);
  vol->name = name;
  vol->spc.x = vol->spc.y = vol->spc.z = 1.0;
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(dims.t) * int64_t(sizeof(DYNCRD))));
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x)
          twk::setVoxelValue(vol->frame, x, y, z, t, type == FRM_ROI ? (x == y ? 1 : 0) : (x + y + z) % 7);
  return vol;
}

// At 1 mm, a ball of `inner` voxels' radius (100) inside a blanket ball of `outer` (20) about
// `centre`, 0 outside; as an ROI set, the blanket ball.
inline CVol* blanketBallVolume(FRMTYPE type, const wchar_t* name, DIM3D dims, const int (&centre)[3],
                               double inner, double outer) {
  CVol* vol = makeVol(type, dims, name);
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) {
        const double dx = x - centre[0], dy = y - centre[1], dz = z - centre[2];
        const double r2 = dx * dx + dy * dy + dz * dz;
        const double v = type == FRM_ROI ? (r2 <= outer * outer ? 1 : 0)
                                         : (r2 <= inner * inner ? 100 : r2 <= outer * outer ? 20 : 0);
        twk::setVoxelValue(vol->frame, x, y, z, 0, v);
      }
  return vol;
}

inline CDrawVol* makeLayer(CVol* vol, int opacity = 100, bool marked = true) {
  auto* layer = new CDrawVol;
  PR_VIEWFILT filter;
  filter.level = 3;
  filter.width = 6;
  layer->Init(&vol, &filter, false);
  layer->opacity = opacity;
  layer->SetMarked(marked);
  return layer;
}

// A set of the layers appended to the document.
inline CDrawSet* addSet(CDrawDoc* doc, const std::vector<CDrawVol*>& layers) {
  auto* set = new CDrawSet(doc);
  for (CDrawVol* layer : layers) set->AppendLayer(layer);
  CDrawObj* obj = set;
  doc->AddObject(&obj, true);
  return set;
}

// The process's address space now (VmSize), in kilobytes.
inline long virtualKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kb = 0;
  while (status >> key)
    if (key == "VmSize:") status >> kb;
  return kb;
}

// A row through its menu action, as the user picks it: the action is there and enabled.
inline void triggerRow(CMainFrame* frame, int id) {
  ASSERT_NE(id, 0);
  frame->UpdateCommandStates();
  QAction* action = frame->Action(id);
  ASSERT_NE(action, nullptr) << id;
  ASSERT_TRUE(action->isEnabled()) << id;
  action->trigger();
}

// The end of a test's program: its documents closed unasked, the windows they leave deleted, the
// main window closed.
inline void closeProgram(CDrawApp& drawApp, CMainFrame* frame) {
  drawApp.CloseAllDocuments(false);
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  frame->close();
}

// The document's window made the active one, as a click on it does.
inline void activateWindowOf(CMainFrame* frame, CDrawDoc* doc) {
  for (QMdiSubWindow* w : frame->MdiArea()->subWindowList())
    if (auto* child = qobject_cast<CChildFrame*>(w); child && child->Document() == doc) frame->MdiArea()->setActiveSubWindow(w);
}

// A user's look into the main window's first menu: opened, then left with Esc without a choice.
// settle lets the events of each step run. False when the window has no menu or it did not open
// and close.
template <class SETTLE>
bool lookIntoAMenu(QMainWindow* frame, SETTLE settle) {
  frame->activateWindow();
  settle();
  QMenu* menu = nullptr;
  for (QAction* a : frame->menuBar()->actions())
    if (a->menu() && !menu) menu = a->menu();
  if (!menu) return false;
  menu->popup(frame->mapToGlobal(QPoint(20, 20)));
  settle();
  const bool opened = menu->isVisible();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier), release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(menu, &press);
  QApplication::sendEvent(menu, &release);
  settle();
  return opened && !menu->isVisible();
}

// A named pipe watched while the program runs: a reader that opens it (an open that waits for a
// writer) is met at once by a writer that closes again, so that such a fault shows as a pipe that
// was opened, never as a test that waits forever.
class PipeWatch {
 public:
  explicit PipeWatch(std::filesystem::path pipe) : pipe_(std::move(pipe)), thread_([this] { watch(); }) {}
  ~PipeWatch() {
    stop_ = true;
    thread_.join();
  }
  PipeWatch(const PipeWatch&) = delete;
  PipeWatch& operator=(const PipeWatch&) = delete;
  // Whether anyone opened the pipe to read it.
  bool Opened() const { return opened_; }

 private:
  void watch() {
    while (!stop_) {
      // Succeeds only while a reader holds the pipe open (or waits in its open).
      const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) opened_ = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::filesystem::path pipe_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// A device of endless zero bytes: a node of the test's own in folder where the process may make
// device nodes, so that a fault that writes over it reaches no system device; else /dev/zero where
// the process cannot write into /dev; else none (empty), and the case is left out.
inline std::filesystem::path endlessDevice(const std::filesystem::path& folder) {
  const std::filesystem::path own = folder / "zero";
  if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) return own;
  return ::access("/dev", W_OK) == 0 ? std::filesystem::path() : std::filesystem::path("/dev/zero");
}

}  // namespace twk::shelltest
