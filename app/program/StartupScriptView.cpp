// The script actions that drive and check a document view: toolbar buttons, mouse and keys in the
// active view's pixels, the status text, the window of the operand layer, the Layers panel's rows
// and the voxels of the ROI.

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QToolBar>
#include <QWheelEvent>

#include <cmath>

#include "ColumnTreeCtrl.h"
#include "DlgLayerCtrl.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "StartupScript.h"
#include "ToggleBar.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace {

// The button and keyboard modifiers an input verb sends: the left button and no keys unless the
// argument's leading words say otherwise.
struct Modifiers {
  Qt::MouseButton button = Qt::LeftButton;
  Qt::KeyboardModifiers keys = Qt::NoModifier;
};

// Leading words "left", "right", "ctrl", "shift" of an argument list; the rest is returned.
QStringList takeModifiers(QStringList words, Modifiers* m) {
  // Words are taken from the front until the first one that is no modifier, ignoring case, so
  // "Ctrl shift 10,20" sets Control and Shift and leaves ["10,20"]. A later "left" or "right"
  // overrides an earlier one.
  while (!words.isEmpty()) {
    const QString w = words.front().toLower();
    if (w == QLatin1String("left")) m->button = Qt::LeftButton;
    else if (w == QLatin1String("right")) m->button = Qt::RightButton;
    else if (w == QLatin1String("ctrl")) m->keys |= Qt::ControlModifier;
    else if (w == QLatin1String("shift")) m->keys |= Qt::ShiftModifier;
    else break;
    words.pop_front();
  }
  return words;
}

// Parses "x,y" in the view's pixels, and both halves must convert, so "12.5,40" gives (12.5, 40)
// while "12,abc" and "1,2,3" fail.
bool parsePoint(const QString& text, QPointF* p) {
  const QStringList xy = text.split(QLatin1Char(','));
  bool okX = false, okY = false;
  if (xy.size() != 2) return false;
  *p = QPointF(xy[0].toDouble(&okX), xy[1].toDouble(&okY));
  return okX && okY;
}

// Delivers the event synchronously, with its global position mapped from the local one. `button`
// is the button that changed, and `held` is the set down after the event.
void sendMouse(QWidget* view, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers keys) {
  QMouseEvent event(type, at, view->mapToGlobal(at), button, held, keys);
  QApplication::sendEvent(view, &event);
}

// Null when there is no main frame or it has no active view.
CDrawView* activeView() { return CMainFrame::Get() ? CMainFrame::Get()->ActiveView() : nullptr; }

// The operand ROI of the active view's document and the number of its voxels that are set.
bool roiVoxels(int64_t* count, QString* error) {
  CDrawView* view = activeView();
  CDrawSet* set = view ? view->GetActiveSet() : nullptr;
  int candidates = 0;
  // WorkVolROI reports through `candidates` how many layers were marked, which goes into the error
  // when no single ROI volume comes back.
  CVol* roi = set ? set->WorkVolROI(&candidates) : nullptr;
  if (!roi || !roi->frame) {
    *error = QStringLiteral("no single ROI layer (%1 marked)").arg(candidates);
    return false;
  }
  int64_t n = 0;
  const FRAME* f = roi->frame;
  // Every voxel of every time frame is visited; a 256 x 256 x 10 volume with 2 frames costs
  // 1,310,720 roiBit calls.
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x) n += twk::roiBit(f, x, y, z, t) ? 1 : 0;
  *count = n;
  return true;
}

}  // namespace

// Carries out one script line chosen by its verb. It returns true when the action was done or the
// expectation holds. Otherwise it returns false with *error set, and *notYet is true only for
// states that may still come, so a usage error is never retried. Only "toolbar" sets *delay, and
// each input verb except "wheel" runs its events inside `watched` and returns that result.
bool TW_RunViewScriptAction(const QString& verb, const QString& argument, const TW_SCRIPT_WATCHED& watched,
                            QString* error, int* delay, bool* notYet) {
  CMainFrame* frame = CMainFrame::Get();
  auto* view = dynamic_cast<QWidget*>(activeView());
  // Words are split on spaces with empties dropped; verbs whose last field may hold spaces
  // (expect-label, expect-layer) read it from `argument` instead.
  const QStringList words = argument.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  *notYet = false;
  // The state an expectation looks for has not come (yet): the script tries the line again.
  auto notHeld = [&](const QString& seen) {
    *error = seen;
    *notYet = true;
    // Returning false lets each caller write `return notHeld(...)`.
    return false;
  };
  // Pointer and key input go to a view that is shown.
  auto needView = [&] { return (view && view->isVisible()) || notHeld(QStringLiteral("no active view")); };

  if (verb == QLatin1String("toolbar")) {
    // The buttons' states as the idle update leaves them before the user's next input.
    frame->UpdateCommandStates();
    // Buttons are matched by exact tooltip text, and the first match wins; a disabled button is a
    // hard error that is not retried.
    for (QAction* action : frame->MainToolBar()->actions())
      if (action->toolTip() == argument) {
        if (!action->isEnabled()) {
          *error = QStringLiteral("toolbar button disabled: ") + argument;
          return false;
        }
        if (!watched([action] { action->trigger(); }, error)) return false;
        *delay = 50;
        return true;
      }
    *error = QStringLiteral("no toolbar button ") + argument;
    return false;
  }
  if (verb == QLatin1String("click") || verb == QLatin1String("dblclick")) {
    Modifiers m;
    const QStringList rest = takeModifiers(words, &m);
    QPointF at;
    if (!needView()) return false;
    if (rest.size() != 1 || !parsePoint(rest[0], &at)) {
      *error = QStringLiteral("%1 [left|right] [ctrl] [shift] x,y").arg(verb);
      return false;
    }
    // Press then release, and for a double click a DblClick event and a second release, in the
    // order Qt delivers a real double click.
    const bool twice = verb == QLatin1String("dblclick");
    return watched(
        [&] {
          // `held` carries the button while it is down and no button on release.
          sendMouse(view, QEvent::MouseButtonPress, at, m.button, m.button, m.keys);
          sendMouse(view, QEvent::MouseButtonRelease, at, m.button, Qt::NoButton, m.keys);
          if (twice) {
            sendMouse(view, QEvent::MouseButtonDblClick, at, m.button, m.button, m.keys);
            sendMouse(view, QEvent::MouseButtonRelease, at, m.button, Qt::NoButton, m.keys);
          }
        },
        error);
  }
  if (verb == QLatin1String("move")) {
    QPointF at;
    if (!needView()) return false;
    if (words.size() != 1 || !parsePoint(words[0], &at)) {
      *error = QStringLiteral("move x,y");
      return false;
    }
    // No button is held, so the view sees a hover.
    return watched([&] { sendMouse(view, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier); }, error);
  }
  if (verb == QLatin1String("expect-label")) {
    // The label is found by object name, and the text after the first space may hold spaces; an
    // empty text passes for any such label, since every string contains it.
    const QString name = words.value(0), text = argument.section(QLatin1Char(' '), 1);
    QString seen;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible()) continue;
      // findChildren searches the whole tree under each visible window. Any matching label passes,
      // and `seen` keeps the last one that did not.
      for (QLabel* label : top->findChildren<QLabel*>(name)) {
        if (label->text().contains(text)) return true;
        seen = label->text();
      }
    }
    // A null `seen` is taken to mean no label of that name was found.
    return notHeld(seen.isNull() ? QStringLiteral("no visible label ") + name
                                 : QStringLiteral("the label %1 reads \"%2\"").arg(name, seen));
  }
  if (verb == QLatin1String("drag")) {
    Modifiers m;
    const QStringList rest = takeModifiers(words, &m);
    QPointF from, to;
    bool okSteps = false;
    // The steps are parsed only when three words remain; otherwise 0 fails the steps >= 1 check.
    const int steps = rest.size() == 3 ? rest[2].toInt(&okSteps) : 0;
    if (!needView()) return false;
    if (rest.size() != 3 || !parsePoint(rest[0], &from) || !parsePoint(rest[1], &to) || !okSteps || steps < 1) {
      *error = QStringLiteral("drag <left|right> [ctrl] x0,y0 x1,y1 <steps>");
      return false;
    }
    return watched(
        [&] {
          sendMouse(view, QEvent::MouseButtonPress, from, m.button, m.button, m.keys);
          // Each move is a linear interpolation with the button held, ending exactly at `to`: from
          // 0,0 to 30,60 in 3 steps it moves to (10,20), (20,40) and (30,60), then releases there.
          for (int i = 1; i <= steps; ++i)
            sendMouse(view, QEvent::MouseMove, from + (to - from) * (double(i) / steps), Qt::NoButton, m.button, m.keys);
          sendMouse(view, QEvent::MouseButtonRelease, to, m.button, Qt::NoButton, m.keys);
        },
        error);
  }
  if (verb == QLatin1String("wheel")) {
    Modifiers m;
    const QStringList rest = takeModifiers(words, &m);
    QPointF at;
    bool okNotches = false;
    const int notches = rest.size() == 2 ? rest[0].toInt(&okNotches) : 0;
    if (!needView()) return false;
    if (rest.size() != 2 || !okNotches || !parsePoint(rest[1], &at)) {
      *error = QStringLiteral("wheel [ctrl] <notches> x,y");
      return false;
    }
    // One notch is 120 units of angle delta (Qt counts eighths of a degree, so 15 degrees), and
    // positive values turn away from the user: 3 notches send 360. The event goes straight to the
    // view and the line always succeeds.
    QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, m.keys,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &event);
    return true;
  }
  if (verb == QLatin1String("key")) {
    Modifiers m;
    QStringList rest = words;
    // "ctrl" counts only as the second of exactly two words; the key name is the first.
    if (rest.size() == 2 && rest[1].toLower() == QLatin1String("ctrl")) {
      m.keys |= Qt::ControlModifier;
      rest.pop_back();
    }
    const QKeySequence sequence = QKeySequence::fromString(rest.value(0));
    if (rest.size() != 1 || sequence.isEmpty()) {
      *error = QStringLiteral("key <name> [ctrl]");
      return false;
    }
    // Only the sequence's first combination is used, so "Ctrl+Z" gives the key Z with Control.
    const QKeyCombination key = sequence[0];
    // The word "ctrl" and a modifier inside the name combine, so "Z ctrl" and "Ctrl+Z" press the
    // same thing.
    const QKeySequence pressed(QKeyCombination(m.keys | key.keyboardModifiers(), key.key()));
    // A shortcut of the frame's commands goes to its command, as the keyboard would have it (with the
    // commands' states brought up to date, as the idle update does before input).
    frame->UpdateCommandStates();
    // Every QAction below the frame is checked. The first enabled one whose shortcut equals the
    // single-combination `pressed` is triggered, and the view then gets no key event.
    for (QAction* action : frame->findChildren<QAction*>())
      if (action->shortcut() == pressed && action->isEnabled()) return watched([action] { action->trigger(); }, error);
    if (!needView()) return false;
    // Backspace, Escape and Space get their characters. Other keys below 0x80 get their code as a
    // lower-case character (Qt::Key_A is 0x41, giving "a"), so the modifiers never change the
    // text. Keys beyond that carry none.
    const QString text = key.key() == Qt::Key_Backspace ? QStringLiteral("\b")
                         : key.key() == Qt::Key_Escape  ? QStringLiteral("\x1b")
                         : key.key() == Qt::Key_Space   ? QStringLiteral(" ")
                         : key.key() < 0x80             ? QString(QChar(key.key())).toLower()
                                                        : QString();
    return watched(
        [&] {
          QKeyEvent press(QEvent::KeyPress, key.key(), m.keys | key.keyboardModifiers(), text);
          QApplication::sendEvent(view, &press);
          QKeyEvent release(QEvent::KeyRelease, key.key(), m.keys | key.keyboardModifiers(), text);
          QApplication::sendEvent(view, &release);
        },
        error);
  }
  if (verb == QLatin1String("expect-status")) {
    // The text pane and the words the progress bar shows (a stopped run's notice).
    QString shown = frame->StatusBarCtrl()->PaneText();
    // The progress words count only while the bar shows its text, which CToggleBar starts hidden.
    // The argument must appear as a case-sensitive substring.
    if (QProgressBar* bar = frame->StatusBarCtrl()->Progress(); bar->isTextVisible()) shown += QLatin1Char(' ') + bar->text();
    if (!shown.contains(argument)) return notHeld(QStringLiteral("the status reads \"%1\"").arg(shown));
    return true;
  }
  if (verb == QLatin1String("expect-window")) {
    CDrawView* v = activeView();
    CDrawSet* set = v ? v->GetActiveSet() : nullptr;
    // The window is read from the layer that shows the operand volume that is not an ROI.
    CVol* vol = set ? set->WorkVolNonRoi() : nullptr;
    CDrawVol* layer = vol ? set->GetLayerOfVol(vol) : nullptr;
    bool okLevel = false, okWidth = false;
    // A missing word is an empty string, which fails to convert.
    const double level = words.value(0).toDouble(&okLevel), width = words.value(1).toDouble(&okWidth);
    if (!okLevel || !okWidth) {
      *error = QStringLiteral("expect-window <level> <width>");
      return false;
    }
    if (!layer) return notHeld(QStringLiteral("no operand layer"));
    // The tolerance is relative, 1e-9 of |b|, but never below 1e-9 absolute; for a width of 400 a
    // difference up to 4e-7 still passes.
    const auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
    if (!near(layer->filter.level, level) || !near(layer->filter.width, width))
      return notHeld(QStringLiteral("the window is level %1 width %2").arg(layer->filter.level).arg(layer->filter.width));
    return true;
  }
  if (verb == QLatin1String("expect-layer")) {
    CDlgLayerCtrl* panel = TW_LayerPanel();
    bool okRow = false;
    const int row = words.value(0).toInt(&okRow);
    // The name is everything after the first word, trimmed, so it may hold spaces.
    const QString name = argument.section(QLatin1Char(' '), 1).trimmed();
    if (!okRow) {
      *error = QStringLiteral("expect-layer <row> <name>");
      return false;
    }
    if (!panel) return notHeld(QStringLiteral("the Layers panel is not open"));
    // An out-of-range row gives a null item and an empty `shown`. Only the first tab-separated
    // column of the row's text is compared, and it must match exactly.
    QTreeWidgetItem* item = panel->Tree()->topLevelItem(row);
    const QString shown = item ? panel->Tree()->ItemText(item).section(QLatin1Char('\t'), 0, 0) : QString();
    if (shown != name) return notHeld(QStringLiteral("row %1 shows \"%2\"").arg(row).arg(shown));
    return true;
  }
  if (verb == QLatin1String("expect-roi-voxels")) {
    // "<n>" exactly, or ">n" more than n.
    const bool more = argument.startsWith(QLatin1Char('>'));
    bool ok = false;
    // "0" passes only for an empty ROI, while ">0" passes for any ROI with a set voxel.
    const qlonglong n = (more ? argument.mid(1) : argument).toLongLong(&ok);
    if (!ok) {
      *error = QStringLiteral("expect-roi-voxels <n> | ><n>");
      return false;
    }
    int64_t count = 0;
    // Having no single ROI layer counts as a state not yet reached, with roiVoxels' message.
    if (!roiVoxels(&count, error)) return notHeld(*error);
    if (more ? count <= n : count != n) return notHeld(QStringLiteral("the ROI holds %1 voxels").arg(count));
    return true;
  }
  *error = QStringLiteral("unknown action ") + verb;
  // Unknown verbs are hard errors and are never retried.
  return false;
}
