#include "MainFrame.h"

#include <QApplication>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QMdiArea>
#include <QProgressBar>
#include <QMdiSubWindow>
#include <QPalette>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "AppOptions.h"
#include "ChildFrame.h"
#include "DrawApp.h"
#include "ImageOpen.h"
#include "OptionsFile.h"
#include "PanelSlots.h"
#include "ProgressPump.h"
#include "ToggleBar.h"
#include "TwkDicom.h"

namespace {

CMainFrame* g_mainFrame = nullptr;
CString g_lastStatusText;

QString toQt(const wchar_t* text) { return QString::fromWCharArray(text ? text : L""); }

}  // namespace

bool TW_ParseWindowPlacement(const CString& text, TW_WINDOWPLACEMENT* p) {
  if (!p || text.IsEmpty()) return false;
  TW_WINDOWPLACEMENT r;
  const std::string narrow = text.toUtf8();
  const int read = std::sscanf(narrow.c_str(), "%i:%i:%i:%i:%i:%i:%i:%i:%i:%i", &r.flags, &r.showCmd, &r.minX, &r.minY,
                               &r.maxX, &r.maxY, &r.left, &r.top, &r.right, &r.bottom);
  if (read != 10) return false;
  *p = r;
  return true;
}

CString TW_FormatWindowPlacement(const TW_WINDOWPLACEMENT& p) {
  CString s;
  s.Format(L"%i:%i:%i:%i:%i:%i:%i:%i:%i:%i", p.flags, p.showCmd, p.minX, p.minY, p.maxX, p.maxY, p.left, p.top, p.right,
           p.bottom);
  return s;
}

CMainFrame::CMainFrame(QSettings* profile, QWidget* parent) : QMainWindow(parent), profile_(profile) {
  g_mainFrame = this;
  setObjectName(QStringLiteral("MainFrame"));
  setWindowTitle(QStringLiteral("Tarnwick"));
  mdiArea_ = new QMdiArea(this);
  mdiArea_->setObjectName(QStringLiteral("MdiArea"));
  mdiArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mdiArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(mdiArea_);
  ApplyVisualStyle(TW_Options().visualStyle);

  statusBar_ = new CToggleBar(this);
  setStatusBar(statusBar_);
  statusBar_->SetPaneText(QStringLiteral("Ready"));
  messageBlock_.progressSink = &CMainFrame::ProgressSink;
  messageBlock_.showMessage = &CMainFrame::ShowMessage;
  messageBlock_.setStatusText = &CMainFrame::SetStatusText;
  messageBlock_.reserved[0] = messageBlock_.reserved[1] = nullptr;

  createMenus();
  createToolBar();
  DockToolBar(TW_Options().toolbarAlign);

  connect(mdiArea_, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* window) {
    // Another top-level window taking the input (a tool dialog such as the curve browser) leaves
    // the active view active, as an MDI frame keeps its active child: the pointer over the view
    // still feeds the dialog.
    if (!window && !mdiArea_->subWindowList().isEmpty() && QApplication::activeWindow() != this &&
        QApplication::activeWindow() != nullptr)
      return;
    for (QMdiSubWindow* w : mdiArea_->subWindowList())
      if (auto* frame = qobject_cast<CChildFrame*>(w); frame && w != window) frame->ActivateView(false);
    if (auto* frame = qobject_cast<CChildFrame*>(window)) frame->ActivateView(true);
    UpdateCaption();
    UpdateCommandStates();
  });
  TW_InstallInputGuard();
  // The modeless tool dialogs find their slots here.
  TW_SetPanelSlots({[this](int slot) { return Panel(slot); }, [this](int slot, QWidget* panel) { SetPanel(slot, panel); }});
  // Command states follow the active document (undo and redo change without a command).
  auto* idle = new QTimer(this);
  connect(idle, &QTimer::timeout, this, [this] { UpdateCommandStates(); });
  idle->start(250);
  UpdateCommandStates();
}

CMainFrame::~CMainFrame() {
  // Panels that are the frame's dialogs go while the frame is still whole.
  ReleasePanels();
  TW_SetPanelSlots({});
  TWKDCM_Shutdown();
  PR_CloseFrameFunctions();
  if (g_mainFrame == this) g_mainFrame = nullptr;
}

CMainFrame* CMainFrame::Get() { return g_mainFrame; }

// ---------------------------------------------------------------------------------------------
// Progress protocol
// ---------------------------------------------------------------------------------------------

void CMainFrame::ProgressSink(uint64_t value) {
  if (g_mainFrame) g_mainFrame->onProgressValue(value);
}

bool CMainFrame::ShowMessage(const wchar_t* text, bool pump) {
  return g_mainFrame ? g_mainFrame->onShowMessage(text, pump) : false;
}

void CMainFrame::SetStatusText(const wchar_t* text) {
  if (g_mainFrame) g_mainFrame->onSetStatusText(text);
}

const CString& CMainFrame::LastStatusText() { return g_lastStatusText; }

void CMainFrame::onProgressValue(uint64_t value) {
  constexpr uint64_t kColourMask = 0xFFFFFFFFC0000000ull;
  if (progressRecorder_) progressRecorder_(value);
  if (value == PR_MSG_RESET) {
    nextIsText_ = 1;
    TW_ForgetEscStop();
    statusBar_->Progress()->setTextVisible(false);
    return;
  }
  if ((value & kColourMask) == kColourMask) {
    statusBar_->SetProgressBackground(uint32_t(value & 0x3FFFFFFF));
    return;
  }
  if (value == PR_MSG_END) {
    statusBar_->SetPaneText(QStringLiteral("Ready"));
    // Work that Esc stopped says so in the empty bar, until the next work begins.
    if (TW_EscStoppedWork()) {
      statusBar_->Progress()->setFormat(QStringLiteral("Stopped (Esc)"));
      statusBar_->Progress()->setTextVisible(true);
    }
    TW_ForgetEscStop();
    statusBar_->ResetProgressBackground();
    statusBar_->SetProgressPos(0);
    TW_SetWaitCursor(false);
    return;
  }
  // Texts come through the typed message callback only: any other value is a number, and one
  // outside 1..99 is ignored.
  if (value >= 1 && value <= 99) {
    statusBar_->SetProgressPos(int(value));
    TW_PumpMessages();
    TW_SetWaitCursor(true);
  }
}

bool CMainFrame::onShowMessage(const wchar_t* text, bool pump) {
  if (text && nextIsText_) {
    // The title of an operation that has just begun.
    TW_PumpMessages();
    nextIsText_ = 0;
    g_lastStatusText = text;
    statusBar_->SetPaneText(toQt(text));
    TW_SetWaitCursor(true);
    return true;
  }
  if (text) statusBar_->SetPaneText(toQt(text));
  if (pump) TW_PumpMessages();
  return true;
}

void CMainFrame::onSetStatusText(const wchar_t* text) {
  g_lastStatusText = text ? text : L"";
  statusBar_->SetPaneText(toQt(text));
  TW_PumpMessages();
  // The wait cursor belongs to running work; a status text outside it leaves the arrow.
  if (PR_InWorkProcess()) TW_SetWaitCursor(true);
}

// ---------------------------------------------------------------------------------------------
// Placement
// ---------------------------------------------------------------------------------------------

bool CMainFrame::ReadWindowPlacement(const wchar_t* entry, TW_WINDOWPLACEMENT* placement) const {
  if (!profile_ || !placement) return false;
  const QString value = profile_->value(QStringLiteral("Settings/") + toQt(entry)).toString();
  if (value.isEmpty()) return false;
  TW_WINDOWPLACEMENT read;
  if (!TW_ParseWindowPlacement(CString(value.toStdWString()), &read)) return false;
  *placement = read;
  return true;
}

void CMainFrame::WriteWindowPlacement(const TW_WINDOWPLACEMENT& placement, const wchar_t* entry) {
  if (!profile_) return;
  profile_->setValue(QStringLiteral("Settings/") + toQt(entry),
                     QString::fromStdWString(TW_FormatWindowPlacement(placement).wstr()));
  profile_->sync();
  if (CDrawApp* app = CDrawApp::Get(); app && app->Profile() == profile_) app->CommitProfile();
}

TW_WINDOWPLACEMENT CMainFrame::CurrentPlacement() const {
  TW_WINDOWPLACEMENT p;
  const Qt::WindowStates state = windowState();
  QRect normal = normalGeometry();
  if (!normal.isValid()) normal = geometry();
  if (state & Qt::WindowMinimized) p.showCmd = 5;  // the next start must not open minimised
  else if (state & Qt::WindowMaximized) p.showCmd = 3;
  else p.showCmd = 1;
  if (state & Qt::WindowMaximized) p.flags |= 2;  // restore to maximised
  p.left = normal.x();
  p.top = normal.y();
  p.right = normal.x() + normal.width();
  p.bottom = normal.y() + normal.height();
  return p;
}

QRect TW_ClampToScreens(const TW_WINDOWPLACEMENT& p) {
  // In 64 bits: the corners are any ten integers a profile holds.
  const int64_t width = int64_t(p.right) - p.left, height = int64_t(p.bottom) - p.top;
  if (width <= 0 || height <= 0) return {};
  // The screen the rectangle's centre lies on, else the one it overlaps most, else the primary one.
  const int64_t cx = int64_t(p.left) + width / 2, cy = int64_t(p.top) + height / 2;
  QScreen* chosen = nullptr;
  int64_t overlap = 0;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    if (cx >= area.left() && cx <= area.right() && cy >= area.top() && cy <= area.bottom()) {
      chosen = screen;
      break;
    }
    const int64_t w = std::min<int64_t>(int64_t(p.right), int64_t(area.right()) + 1) - std::max<int64_t>(p.left, area.left());
    const int64_t h = std::min<int64_t>(int64_t(p.bottom), int64_t(area.bottom()) + 1) - std::max<int64_t>(p.top, area.top());
    if (w > 0 && h > 0 && w * h > overlap) {
      overlap = w * h;
      chosen = screen;
    }
  }
  if (!chosen) chosen = QGuiApplication::primaryScreen();
  if (!chosen) return {};
  // No larger than the screen's work area, and moved onto it.
  const QRect area = chosen->availableGeometry();
  const int64_t w = std::min<int64_t>(width, area.width()), h = std::min<int64_t>(height, area.height());
  const int64_t x = std::clamp<int64_t>(p.left, area.left(), int64_t(area.left()) + area.width() - w);
  const int64_t y = std::clamp<int64_t>(p.top, area.top(), int64_t(area.top()) + area.height() - h);
  return QRect(int(x), int(y), int(w), int(h));
}

void CMainFrame::ApplyPlacement(const TW_WINDOWPLACEMENT& p) {
  // The stored rectangle is the user's file: a window larger than the screens, or off them, takes
  // the screen's work area and memory for its pixels (100000 x 100000 took 4.6 GB).
  if (const QRect normal = TW_ClampToScreens(p); normal.isValid()) setGeometry(normal);
  if (p.showCmd == 3 || (p.showCmd == 2 && (p.flags & 2))) setWindowState(Qt::WindowMaximized);
  else if (p.showCmd == 2) setWindowState(Qt::WindowMinimized);
  else setWindowState(Qt::WindowNoState);
}

void CMainFrame::ShowInitial() {
  TW_WINDOWPLACEMENT placement;
  if (ReadWindowPlacement(L"WindowPos", &placement)) {
    ApplyPlacement(placement);
    show();
  } else {
    showMaximized();
  }
  shown_ = true;
}

// ---------------------------------------------------------------------------------------------
// Documents and panels
// ---------------------------------------------------------------------------------------------

int CMainFrame::TileCommandFor(int width, int height) { return height > width ? ID_MDI_TILE_HORZ : ID_MDI_TILE_VERT; }

void CMainFrame::TileByAspect() {
  // Once, when the documents opening together are all open.
  if (TW_OpeningMany()) {
    tileHeldBack_ = true;
    return;
  }
  tileHeldBack_ = false;
  const QSize client = mdiArea_->viewport()->size();
  lastTile_ = TileCommandFor(client.width(), client.height());
  QList<QMdiSubWindow*> windows;
  for (QMdiSubWindow* w : mdiArea_->subWindowList())
    if (w->isVisible() && !w->isMinimized()) windows.append(w);
  const int n = int(windows.size());
  if (n == 0) return;
  for (int i = 0; i < n; ++i) {
    QMdiSubWindow* w = windows[i];
    if (w->isMaximized()) w->showNormal();
    if (lastTile_ == ID_MDI_TILE_HORZ) {
      const int top = client.height() * i / n;
      w->setGeometry(0, top, client.width(), client.height() * (i + 1) / n - top);
    } else {
      const int left = client.width() * i / n;
      w->setGeometry(left, 0, client.width() * (i + 1) / n - left, client.height());
    }
  }
}

QWidget* CMainFrame::Panel(int slot) const { return slot >= 0 && slot < TW_PANEL_COUNT ? panels_[slot] : nullptr; }

void CMainFrame::SetPanel(int slot, QWidget* panel) {
  if (slot < 0 || slot >= TW_PANEL_COUNT) return;
  panels_[slot] = panel;
  if (panel)
    connect(panel, &QObject::destroyed, this, [this, slot, panel] {
      if (panels_[slot] == panel) panels_[slot] = nullptr;
    });
}

bool CMainFrame::AnyPanelOpen() const {
  for (QWidget* p : panels_)
    if (p) return true;
  return false;
}

void CMainFrame::ReleasePanels() {
  const int order[TW_PANEL_COUNT] = {TW_PANEL_EDGEWAVE_LIVE, TW_PANEL_CURVE_VIEWER, TW_PANEL_VECTOR_ROI,
                                     TW_PANEL_LAYERS, TW_PANEL_MOTION_PROFILE};
  for (int slot : order)
    if (QWidget* panel = panels_[slot]) {
      panels_[slot] = nullptr;
      delete panel;
    }
}

CDrawView* CMainFrame::ActiveView() const {
  auto* frame = qobject_cast<CChildFrame*>(mdiArea_->currentSubWindow());
  return frame ? frame->View() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Toolbar edge and visual style
// ---------------------------------------------------------------------------------------------

void CMainFrame::DockToolBar(int align) {
  if (align < 0 || align > 3) align = 2;
  toolBarEdge_ = align;
  const Qt::ToolBarArea areas[4] = {Qt::LeftToolBarArea, Qt::TopToolBarArea, Qt::RightToolBarArea,
                                    Qt::BottomToolBarArea};
  toolBar_->setAllowedAreas(areas[align]);
  toolBar_->setOrientation(align == 1 || align == 3 ? Qt::Horizontal : Qt::Vertical);
  addToolBar(areas[align], toolBar_);
}

void CMainFrame::ApplyVisualStyle(int style) {
  // 0: the plain look of the platform; 1 to 4: tinted palettes (Aqua, Luna Blue, Obsidian Black,
  // Silver); other values the neutral tinted look.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  if (style == 0) {
    app->setPalette(app->style()->standardPalette());
    return;
  }
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app->setStyle(fusion);
  QPalette palette = app->style()->standardPalette();
  QColor window(0xE4, 0xE8, 0xEE), button(0xDA, 0xE0, 0xEA), text(Qt::black);
  switch (style) {
    case 1: window = QColor(0xD9, 0xE8, 0xF5); button = QColor(0xC4, 0xDD, 0xF2); break;
    case 2: window = QColor(0xC9, 0xDB, 0xF2); button = QColor(0xB0, 0xCA, 0xEE); break;
    case 3:
      window = QColor(0x35, 0x35, 0x38);
      button = QColor(0x45, 0x45, 0x4A);
      text = QColor(0xEE, 0xEE, 0xEE);
      palette.setColor(QPalette::Base, QColor(0x2A, 0x2A, 0x2D));
      palette.setColor(QPalette::Text, text);
      break;
    case 4: window = QColor(0xE8, 0xE9, 0xEC); button = QColor(0xDC, 0xDE, 0xE2); break;
    default: break;
  }
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::Button, button);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::ButtonText, text);
  app->setPalette(palette);
}

// ---------------------------------------------------------------------------------------------
// Window events
// ---------------------------------------------------------------------------------------------

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (TW_PumpRunning()) {  // an operation is running below this close
    event->ignore();
    return;
  }
  // An options file start-up could not read is the user's still: it is kept as it stands.
  CDrawApp* app = CDrawApp::Get();
  if (!app || !app->OptionsFileKept()) TW_SaveUserOptions(TW_OptionsFilePath());
  WriteWindowPlacement(CurrentPlacement(), L"WindowPos");
  // Every save question first: a Cancel leaves the program as it was, its panels (and a live
  // session with its cropped document) included. Only a close that will happen releases them.
  if (app && !app->SaveAllModified()) {
    event->ignore();
    return;
  }
  ReleasePanels();
  if (app) app->CloseAllDocuments(false);
  event->accept();
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (TW_Options().autoTile) TileByAspect();
}

// ---------------------------------------------------------------------------------------------
// Free helpers
// ---------------------------------------------------------------------------------------------

void TW_ShowChildFrameFitted(CDrawView* view) {
  CMainFrame* frame = CMainFrame::Get();
  if (!frame) return;
  CChildFrame* child = view ? CChildFrame::OfView(view) : nullptr;
  if (!TW_Options().autoTile && child) {
    child->showNormal();
    child->setGeometry(QRect(QPoint(0, 0), frame->MdiArea()->viewport()->size()));
    child->show();
    return;
  }
  frame->TileByAspect();
}
