// The main frame's menus and toolbar, built from the command table (CommandTable.h): the frame's
// menu bar while no document window is active, a document window's menu bar otherwise; the
// recent files and Exit stand in both. Every item fires its row through the table's dispatch.
#include <QLayout>
#include <QAction>
#include <QFileInfo>
#include <QIcon>
#include <QKeySequence>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

#include "AppOptions.h"
#include "CommandBoundary.h"
#include "CommandStates.h"
#include "CommandTable.h"
#include "DlgLayerCtrl.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "FilePickers.h"
#include "ImageOpen.h"
#include "MainFrame.h"
#include "OptionsFile.h"
#include "ProgressPump.h"
#include "TwkMem.h"
#include "ToolbarIcons.h"
#include "TwkUi.h"
#include "UiHelpers.h"

QAction* CMainFrame::addCommand(QMenu* menu, int id, const QString& text, std::function<void()> handler) {
  auto* action = new QAction(text, this);
  action->setData(id);
  // The frame's own items (Exit, the view commands without a row) end as a row does: an exception
  // is refused under the item's name and what it left half-done put back.
  QString name = text;
  name.remove(QLatin1Char('&'));
  connect(action, &QAction::triggered, this, [handler = std::move(handler), name = CString(name.toStdWString())] {
    // A command never starts inside a running operation's pump.
    if (!TW_PumpRunning()) TW_RunWithinBoundary(name, handler);
  });
  if (menu) menu->addAction(action);
  actions_[id] = action;
  return action;
}

QAction* CMainFrame::Action(int id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::SetViewCommand(int id, std::function<void(CDrawView*)> handler) {
  viewCommands_[id] = std::move(handler);
  UpdateCommandStates();
}

void CMainFrame::SetViewCommandUpdate(int id, std::function<void(CDrawView*, TW_CMDUI*)> update) {
  viewUpdates_[id] = std::move(update);
  UpdateCommandStates();
}

void CMainFrame::runViewCommand(int id) {
  // A row of the command table runs through its dispatch; ids without a row keep their handler.
  if (TW_FindCommandRow(id)) {
    TW_DispatchCommand(id, ActiveView());
  } else {
    auto it = viewCommands_.find(id);
    CDrawView* view = ActiveView();
    if (it == viewCommands_.end() || !it->second || !view) return;
    it->second(view);
  }
  UpdateCommandStates();
}

namespace {

// The item text of a path's last part; a literal '&' is doubled so that it is not a mnemonic.
QString itemText(const std::string& part) {
  QString text = QString::fromUtf8(part.c_str());
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return text;
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = path.find(" > ", start);
    parts.push_back(path.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 3;
  }
  return parts;
}

}  // namespace

QMenu* CMainFrame::menuAt(std::map<std::string, QMenu*>& menus, std::vector<QMenu*>& top,
                          const std::vector<std::string>& parts) {
  // parts: the top-level entry and the submenus, without the item itself.
  std::string key;
  QMenu* parent = nullptr;
  for (const std::string& part : parts) {
    key += key.empty() ? part : " > " + part;
    QMenu*& menu = menus[key];
    if (!menu) {
      const QString title = itemText(part);
      if (parent) {
        menu = parent->addMenu(title);
      } else {
        menu = new QMenu(title, this);
        top.push_back(menu);
      }
    }
    parent = menu;
  }
  return parent;
}

void CMainFrame::createMenus() {
  // One action for every command of the table, whatever menus show it.
  for (const TW_COMMAND_ROW* row : TW_CommandRows()) {
    if (row->family == TW_UPDATE_HANDLER || actions_.count(row->id)) continue;
    const std::string path = row->path;
    const size_t last = path.rfind(" > ");
    const int id = row->id;
    QAction* action = addCommand(nullptr, id, itemText(last == std::string::npos ? path : path.substr(last + 3)),
                                 [this, id] { runViewCommand(id); });
    if (row->accelerator) {
      action->setShortcut(QKeySequence(QString::fromLatin1(row->accelerator)));
      // A command reached only by its keys lives on the window itself.
      if (!row->menus) addAction(action);
    }
    if (TW_FindUpdateRow(id) || (TW_FindBinding(row->operation) && TW_FindBinding(row->operation)->checked))
      action->setCheckable(true);
  }

  // The frame's own items: the recent files and Exit stand in both File menus.
  recentMenu_ = new QMenu(QStringLiteral("Recent File"), this);
  addCommand(nullptr, ID_APP_EXIT, QStringLiteral("E&xit"), [this] { close(); });

  auto place = [this](std::map<std::string, QMenu*>& menus, std::vector<QMenu*>& top, const std::string& where,
                      QAction* action) {
    std::vector<std::string> parts = splitPath(where);
    parts.pop_back();
    if (QMenu* menu = menuAt(menus, top, parts)) menu->addAction(action);
  };
  // The frame's menu bar and a document window's: their top-level menus in order, then the items
  // as the table places them; the recent files and Exit end both File menus.
  for (const bool document : {false, true}) {
    std::vector<QMenu*>& bar = document ? documentMenus_ : frameMenus_;
    std::map<std::string, QMenu*> menus;
    for (const std::string& name : TW_MenuBarMenus(document)) menuAt(menus, bar, {name});
    for (const TW_MENU_ITEM& item : TW_MenuBarItems(document)) place(menus, bar, item.path, Action(item.row->id));
    QMenu* file = menus["File"];
    file->addSeparator();
    file->addMenu(recentMenu_);
    file->addSeparator();
    file->addAction(Action(ID_APP_EXIT));
  }
  showMenus(false);
}

void CMainFrame::showMenus(bool document) {
  std::vector<QMenu*>& wanted = document ? documentMenus_ : frameMenus_;
  if (documentMenusShown_ == document && !menuBar()->actions().isEmpty()) return;
  menuBar()->clear();
  for (QMenu* menu : wanted) menuBar()->addMenu(menu);
  documentMenusShown_ = document;
}

void CMainFrame::createToolBar() {
  toolBar_ = new QToolBar(QStringLiteral("Main toolbar"), this);
  toolBar_->setObjectName(QStringLiteral("MainToolBar"));
  toolBar_->setIconSize(QSize(32, 32));
  toolBar_->setFloatable(false);
  // Each button: its command, the status-bar prompt shown while the pointer is over it, and its
  // tool tip. A button without a command of its own says so in both.
  static const char* const kNoCommand = "Not available yet";
  const struct {
    int id;  // 0: a separator
    const char* prompt;
    const char* tip;
  } buttons[] = {
      {34130, "Window and level: drag to the right to widen the window, down to raise the level; Esc ends",
       "horizontal drag to the right >> increase W; drag down >> increase L, ESC>> exit"},
      {0, "", ""},
      {32819, "Zoom to a rectangle dragged over the view", "Zoom by window selection"},
      {0, "", ""},
      {32825, "Show the whole image fitted to the view", "Zoom All and fit to View"},
      {32813, "Zoom in, keeping the upper left corner in place", "Zoom In with fixed left upper corner"},
      {32814, "Zoom out, keeping the upper left corner in place", "Zoom Out with fixed left upper corner"},
      {33428, "Choose the projection this view shows of the selected entity", "View Projection of the selected Entity"},
      {0, "", ""},
      {33277, "Play the time points of the 4D experiment", "Play 4D experiment"},
      {33360, "Browse the time activity curve of the voxel under the pointer", "Voxel Time Activity Curve Browser"},
      {0, "", ""},
      {34553, "Draw a vector ROI outline point by point", "Construct Vector ROI"},
      {34608, "Insert a polyline point by point", "Insert Polyline"},
      {0, "", ""},
      {34184, "Trace an outline that follows the nearest edge", "Magnetic Trace"},
      {34545, "Turn the selected vector entities into ROI voxels", "Rasterize selected vector entities"},
      {34609, kNoCommand, kNoCommand},
      {33304, "Set the voxel paintbrush and paint ROI voxels", "Voxel Paintbrush settings"},
      {0, "", ""},
      {33251, "Grow a region from a seed with EdgeWave", "EdgeWave"},
      {0, "", ""},
      {33288, "Calculate a parametric map of the dynamic series", "Calculate Parametric Map"},
      {0, "", ""},
      {ID_VIEW_ORTHOGONAL_PROJECTIONS, "Open views of the orthogonal planes the document does not show yet",
       "Display orthogonal projections"},
      {0, "", ""},
      {ID_EDIT_UNDO_LAYER, "Undo", "Undo"},
      {ID_EDIT_REDO_LAYER, "Redo", "Redo"},
  };
  for (const auto& b : buttons) {
    if (b.id == 0) {
      toolBar_->addSeparator();
      continue;
    }
    // A button fires its row of the command table; a button without one waits for its command.
    QAction* action = Action(b.id);
    if (!action) {
      const int id = b.id;
      action = addCommand(nullptr, id, QString::fromUtf8(b.tip), [this, id] { runViewCommand(id); });
    }
    action->setIcon(TW_ToolbarIcon(b.id));
    action->setToolTip(QString::fromUtf8(b.tip));
    prompts_[b.id] = QString::fromUtf8(b.prompt);
    action->setStatusTip(prompts_[b.id]);
    toolBar_->addAction(action);
  }
}

QString CMainFrame::Prompt(int id) const {
  const auto it = prompts_.find(id);
  return it == prompts_.end() ? QString() : it->second;
}

void CMainFrame::OnShowMainToolbar() {
  if (!toolBar_->isHidden()) {
    toolBar_->hide();
  } else {
    DockToolBar(toolBarEdge_);
    toolBar_->show();
  }
  if (QAction* a = Action(ID_VIEW_MAIN_TOOLBAR)) a->setChecked(!toolBar_->isHidden());
  // The frame's layout gives the document area the room the toolbar left or took now, not at the
  // next event: the windows are tiled over the area as it is after the change.
  if (QLayout* frameLayout = layout()) frameLayout->activate();
  TileByAspect();
}

void CMainFrame::UpdateRecentFileMenu() {
  if (!recentMenu_) return;
  recentMenu_->clear();
  CDrawApp* app = CDrawApp::Get();
  const QStringList files = app ? app->RecentFiles() : QStringList();
  if (files.isEmpty()) {
    QAction* none = recentMenu_->addAction(QStringLiteral("Recent File"));
    none->setEnabled(false);
    return;
  }
  for (int i = 0; i < files.size(); ++i) {
    const QString path = files[i];
    QAction* action = recentMenu_->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(path));
    action->setData(ID_FILE_MRU_FIRST + i);
    connect(action, &QAction::triggered, this, [path] {
      CDrawApp* drawApp = CDrawApp::Get();
      if (!drawApp || TW_PumpRunning()) return;
      const CString file(path.toStdWString());
      TW_RunWithinBoundary(
          L"CDrawApp::OpenDocumentFile",
          [&] {
            // A file that no longer opens leaves the list, as the framework does.
            if (!drawApp->OpenDocumentFile(file) && !QFileInfo::exists(path)) drawApp->RemoveFromRecentFileList(file);
          },
          file);
    });
  }
}

void CMainFrame::UpdateCaption() {
  const QMdiSubWindow* window = mdiArea_->activeSubWindow();
  setWindowTitle(window ? QStringLiteral("Tarnwick - ") + window->windowTitle() : QStringLiteral("Tarnwick"));
}

void CMainFrame::UpdateCommandStates() {
  CDrawView* view = ActiveView();
  showMenus(view != nullptr);
  static const QString notYet = QStringLiteral("Not available yet");
  for (auto& [id, action] : actions_) {
    if (id == ID_APP_EXIT) continue;
    const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
    bool enabled = false;
    if (row) {
      enabled = TW_CommandEnabled(id, view);
      // A greyed row says why: not available yet, no command, or a diagnostic not defined.
      const TW_ROW_STATE state = TW_RowState(row);
      const QString tip = QString::fromUtf8(TW_RowStateTip(state));
      // An available command shows its prompt (a toolbar button's), others nothing.
      const QString wanted = state == TW_ROW_STATE::Available ? Prompt(id) : tip;
      if (action->statusTip() != wanted) action->setStatusTip(wanted);
      if (action->isCheckable()) action->setChecked(TW_CommandChecked(id, view));
    } else {
      const auto handler = viewCommands_.find(id);
      const bool bound = handler != viewCommands_.end() && handler->second;
      enabled = view && bound;
      // A bound command shows its prompt; one without a handler says it is not available yet.
      const QString prompt = Prompt(id);
      const QString wanted = bound && !prompt.isEmpty() ? prompt : enabled ? QString() : notYet;
      if (action->statusTip() != wanted) action->setStatusTip(wanted);
      const auto update = viewUpdates_.find(id);
      if (enabled && update != viewUpdates_.end() && update->second) {
        TW_CMDUI ui;
        update->second(view, &ui);
        enabled = ui.enabled;
        action->setCheckable(true);
        action->setChecked(ui.checked);
      }
    }
    action->setEnabled(enabled);
  }
}
