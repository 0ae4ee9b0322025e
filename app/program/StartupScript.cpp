#include "StartupScript.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <QRegularExpression>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QAbstractButton>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QSet>
#include <QTextStream>
#include <QThread>
#include <QPointer>
#include <QTimer>
#include <QComboBox>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ColumnTreeCtrl.h"
#include "DlgLayerCtrl.h"
#include "DocumentFile.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawView.h"
#include "KineticSetup.h"
#include "MainFrame.h"
#include "ProgressPump.h"
#include "QtUi.h"
#include "ToggleBar.h"
#include "TwkAnnLoader.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "system/ProcessWatch.h"

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The program as the script's limits see it: a thread looks at its processes (this one, itself left
// out, and the programs it runs) five times a second and keeps what it saw, so that a wait is judged
// by where the program stands, never by the clock alone. Made once and never destroyed: its thread
// runs to the process's end.
class ProgramWatch {
 public:
  static ProgramWatch& Get() {
    static ProgramWatch* watch = new ProgramWatch;
    return *watch;
  }

  // Whether a wait begun at `since` (steadySeconds) with a limit of so many seconds is over. The
  // limit is the clock's on a quiet machine: past it, the wait is over when the program's threads
  // have been waiting with next to no processor time (a stretch of the limit, at most 25 s, in which
  // they were runnable at under a quarter of the looks and took under a quarter of a processor: the
  // script's own checks run on the main thread now and then), or when the program took the limit's
  // seconds of processor time on each processor it may use; and at eight times the limit whatever
  // it does. why: where the program stood.
  bool Over(double since, int seconds, QString* why) {
    twk::RunLimits limits;
    limits.cpuSecondsPerCore = seconds;
    limits.quietSeconds = std::min(seconds, 25);
    limits.quietRunnableShare = 0.25;
    limits.quietCpuShare = 0.25;
    limits.earliestQuietSeconds = seconds;
    limits.lastSeconds = 8.0 * seconds;
    limits.lastRunnableShare = 2;
    twk::RunWatch watch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto at = std::upper_bound(looks_.begin(), looks_.end(), since,
                                 [](double t, const twk::ProcessLook& look) { return t < look.seconds; });
      if (at != looks_.begin()) --at;
      if (at == looks_.end()) {
        // Nothing seen yet: the clock's last resort alone.
        *why = QStringLiteral("eight times its limit");
        return steadySeconds() - since > limits.lastSeconds;
      }
      watch.Start(*at, limits);
      for (++at; at != looks_.end(); ++at) watch.Add(*at);
    }
    const QString cpu = QString::number(watch.CpuSeconds(), 'f', 2);
    switch (watch.Verdict()) {
      case twk::RunVerdict::Working: return false;
      case twk::RunVerdict::Blocked: *why = QStringLiteral("the program waiting, %1 s of processor time").arg(cpu); break;
      case twk::RunVerdict::Spinning:
        *why = QStringLiteral("%1 s of processor time, past its limit of %2 s").arg(cpu).arg(watch.CpuLimit(), 0, 'f', 0);
        break;
      case twk::RunVerdict::Stalled: *why = QStringLiteral("eight times its limit, %1 s of processor time").arg(cpu); break;
    }
    return true;
  }

 private:
  ProgramWatch() {
    std::thread([this] {
      twk::ProcessWatch processes(::getpid(), false, pid_t(::syscall(SYS_gettid)));
      for (;;) {
        twk::ProcessLook look = processes.Look();
        look.pids.clear();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          looks_.push_back(look);
          if (looks_.size() > kKept) looks_.pop_front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }).detach();
  }

  static constexpr size_t kKept = 5 * 60 * 40;  // forty minutes of looks
  std::mutex mutex_;
  std::deque<twk::ProcessLook> looks_;
};

// The program's dialogs: the installed interface, or the one the command dispatch passes calls on to.
CQtUi* programUi() {
  if (auto* ui = dynamic_cast<CQtUi*>(&twk::ui())) return ui;
  CDrawApp* app = CDrawApp::Get();
  return app ? dynamic_cast<CQtUi*>(app->InstalledQtUi()) : nullptr;
}

// A menu text as shown: '&' marks a mnemonic, "&&" stands for a literal '&'.
QString plain(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) shown += text[i];
    else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) shown += text[++i];
  }
  return shown;
}

// The button id of a message-box answer named in a script.
int buttonByName(const QString& name) {
  static const std::pair<const char*, int> buttons[] = {
      {"OK", IDOK}, {"Cancel", IDCANCEL}, {"Yes", IDYES}, {"No", IDNO}};
  for (const auto& [text, id] : buttons)
    if (name.compare(QLatin1String(text), Qt::CaseInsensitive) == 0) return id;
  return 0;
}

CDrawDoc* activeDocument(CMainFrame* frame) {
  CDrawView* view = frame->ActiveView();
  return view ? view->GetDocument() : nullptr;
}

// Menu levels are separated by " > " (item texts may hold '/'), or by '/' in short paths.
QAction* findMenuAction(QMenuBar* bar, const QString& path) {
  const QStringList parts = path.contains(QStringLiteral(" > ")) ? path.split(QStringLiteral(" > "))
                                                                 : path.split(QLatin1Char('/'));
  if (parts.size() < 2) return nullptr;
  QList<QAction*> actions = bar->actions();
  QAction* found = nullptr;
  for (int level = 0; level < parts.size(); ++level) {
    found = nullptr;
    for (QAction* a : actions)
      // A script line is trimmed, so an item text that ends in a blank is matched without it.
      if (plain(a->text()) == parts[level] || plain(a->text()).trimmed() == parts[level]) {
        found = a;
        break;
      }
    if (!found) return nullptr;
    if (level + 1 < parts.size()) {
      if (!found->menu()) return nullptr;
      emit found->menu()->aboutToShow();
      actions = found->menu()->actions();
    }
  }
  return found;
}

// The main window and every visible panel, composed at their screen positions.
QImage composeWindows(CMainFrame* frame) {
  QList<QWidget*> windows{frame};
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != frame && w->isVisible() && !w->isMinimized()) windows.append(w);
  QRect area;
  for (QWidget* w : windows) area |= w->frameGeometry();
  QImage image(area.size(), QImage::Format_RGB32);
  image.fill(QColor(0x30, 0x30, 0x30));
  QPainter painter(&image);
  for (QWidget* w : windows) painter.drawPixmap(w->geometry().topLeft() - area.topLeft(), w->grab());
  return image;
}

class ScriptRunner : public QObject {
 public:
  explicit ScriptRunner(QStringList lines) : lines_(std::move(lines)) {}

  void next() {
    if (failed_) return;
    // A click or a menu command posted by the line before has not begun yet (on a busy machine the
    // line's own delay can end first): the next line, a screenshot say, waits for it.
    if (unstarted_ > 0) {
      QTimer::singleShot(10, this, [this] { next(); });
      return;
    }
    while (line_ < lines_.size()) {
      const QString text = lines_[line_++].trimmed();
      if (text.isEmpty() || text.startsWith(QLatin1Char('#'))) continue;
      const int space = text.indexOf(QLatin1Char(' '));
      const QString verb = space < 0 ? text : text.left(space);
      const QString argument = space < 0 ? QString() : text.mid(space + 1).trimmed();
      const qsizetype at = line_;
      // Past the last line nothing can answer a question: from it on, one fails the script.
      if (!moreLines()) refuseUnanswered();
      int delay = 0;
      if (!run(verb, argument, &delay)) return;
      if (line_ == at) waiting_ = false;  // done: a line that waits steps back to run again
      QTimer::singleShot(delay, this, [this] { next(); });
      return;
    }
    refuseUnanswered();
    // Every script ends the program; an exit that was refused (work still running below the
    // close) would otherwise leave the program waiting for a user who never comes.
    if (!endWatch_) {
      endWatch_ = true;
      endWithin(kEndSeconds, "the script's last line");
    }
  }

 private:
  // Lines with an action follow the current one.
  bool moreLines() const {
    for (qsizetype i = line_; i < lines_.size(); ++i) {
      const QString text = lines_[i].trimmed();
      if (!text.isEmpty() && !text.startsWith(QLatin1Char('#'))) return true;
    }
    return false;
  }

  // A message box that no queued answer meets ends the program with the failure, at once: no line
  // is left to answer it and CI waits for no one.
  void refuseUnanswered() {
    if (refusing_) return;
    auto* ui = programUi();
    if (!ui) return;
    refusing_ = true;
    ui->RefuseUnanswered([](const QString& text) {
      std::fprintf(stderr, "TARNWICK_SCRIPT: the program asked \"%s\" and the script gave no answer\n",
                   text.toUtf8().constData());
      QCoreApplication::exit(3);
    });
  }

  // The script fails once: the first failure is reported and ends the program with exit code 3.
  bool fail(const QString& why) {
    if (failed_) return false;
    failed_ = true;
    std::fprintf(stderr, "TARNWICK_SCRIPT line %d: %s\n", int(line_), why.toUtf8().constData());
    std::fflush(stderr);
    endWithin(kEndSeconds, "the script's failure");
    QCoreApplication::exit(3);
    return false;
  }

  // Ends the process with exit code 3 when it is still running past the limit of so many seconds
  // from now (ProgramWatch::Over), whatever holds it (a command that goes on after its dialog was
  // closed, work below a refused exit): a thread of its own, so that nothing the program's event
  // loops do can keep it from striking.
  static void endWithin(int seconds, const char* since) {
    const double from = steadySeconds();
    std::thread([seconds, since, from] {
      QString why;
      do std::this_thread::sleep_for(std::chrono::milliseconds(250));
      while (steadySeconds() - from <= seconds || !ProgramWatch::Get().Over(from, seconds, &why));
      std::fprintf(stderr, "TARNWICK_SCRIPT: the program did not end within %d s of %s (%s)\n", int(steadySeconds() - from),
                   since, why.toUtf8().constData());
      std::fflush(stderr);
      std::_Exit(3);
    }).detach();
  }

  bool run(const QString& verb, const QString& argument, int* delay) {
    CMainFrame* frame = CMainFrame::Get();
    CDrawApp* app = CDrawApp::Get();
    if (!frame || !app) return fail(QStringLiteral("the program is not running"));
    if (!started_) {
      const QWindow* window = frame->windowHandle();
      if (!window || !window->isExposed()) return retry(QStringLiteral("the main window is not shown"), delay);
      started_ = true;
    }
    if (verb == QLatin1String("files")) {
      auto* ui = programUi();
      if (!ui) return fail(QStringLiteral("the program's dialogs are not installed"));
      // Paths are separated by spaces; a path in double quotes keeps the spaces it holds.
      QStringList paths;
      static const QRegularExpression path(QStringLiteral("\"([^\"]*)\"|(\\S+)"));
      for (auto it = path.globalMatch(argument); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        paths.append(m.captured(1).isNull() ? m.captured(2) : m.captured(1));
      }
      ui->QueueFileAnswer(paths);
    } else if (verb == QLatin1String("answer")) {
      auto* ui = programUi();
      if (!ui) return fail(QStringLiteral("the program's dialogs are not installed"));
      const int button = buttonByName(argument);
      if (!button) return fail(QStringLiteral("no message-box button ") + argument);
      ui->QueueMessageAnswer(button);
    } else if (verb == QLatin1String("expect-answers-used")) {
      auto* ui = programUi();
      if (ui && ui->HasQueuedAnswers()) return retry(QStringLiteral("a queued answer was not asked for"), delay);
    } else if (verb == QLatin1String("expect-message")) {
      auto* ui = programUi();
      QString text = argument;
      text.replace(QLatin1String("\\n"), QLatin1String("\n"));
      if (!ui || !ui->MessageTexts().contains(text))
        return retry(QStringLiteral("no message \"%1\" was shown").arg(text), delay);
    } else if (verb == QLatin1String("set-modified")) {
      CDrawDoc* doc = activeDocument(frame);
      if (!doc) return retry(QStringLiteral("no active document"), delay);
      doc->SetModifiedFlag(true);
    } else if (verb == QLatin1String("expect-undo")) {
      CDrawDoc* doc = activeDocument(frame);
      if (!doc) return retry(QStringLiteral("no active document"), delay);
      const bool same = argument == QLatin1String("=");
      if (same ? doc->UndoCount() != undoAtRecord_.first || doc->UndoCurrent() != undoAtRecord_.second
               : doc->UndoCount() != argument.toInt() || doc->UndoCurrent() != argument.toInt())
        return retry(QStringLiteral("the undo history holds %1 steps (%2 done)").arg(doc->UndoCount()).arg(doc->UndoCurrent()),
                     delay);
    } else if (verb == QLatin1String("record-progress")) {
      // Every value of the progress sink from now on, one a line: milliseconds since this action,
      // then "reset", "text", "end" or the percent; an Esc of esc-after adds an "esc" line and a
      // button pressed a "press" line.
      // The run of the previous record (its first reset to its last end) is what esc-at measures.
      if (firstReset_ >= 0 && lastEnd_ > firstReset_) {
        measuredRunMs_ = lastEnd_ - firstReset_;
        measuredPercents_.clear();
        for (const auto& [at, value] : percents_)
          if (at >= firstReset_ && at <= lastEnd_) measuredPercents_.emplace_back(at - firstReset_, value);
      }
      firstReset_ = lastEnd_ = -1;
      percents_.clear();
      if (CDrawDoc* doc = activeDocument(frame)) undoAtRecord_ = {doc->UndoCount(), doc->UndoCurrent()};
      progressLog_ = std::make_unique<QFile>(argument);
      if (!progressLog_->open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return fail(QStringLiteral("cannot write ") + argument);
      progressClock_.start();
      frame->SetProgressRecorder([this, frame, textNext = false](uint64_t value) mutable {
        QString what;
        const qint64 now = progressClock_.elapsed();
        if (value == PR_MSG_RESET) {
          what = QStringLiteral("reset"), textNext = true;
          if (firstReset_ < 0) firstReset_ = now;
          if (escAtPercent_ >= 0) {
            escAtValue_ = escValueAt(escAtPercent_);
            escAtPercent_ = -1;
          }
        } else if (value == PR_MSG_END) {
          what = QStringLiteral("end");
          lastEnd_ = now;
        } else if (value >= 1 && value <= 99) {
          what = QString::number(value);
          percents_.emplace_back(now, int(value));
        } else if (textNext) {
          what = QStringLiteral("text"), textNext = false;
        } else {
          return;
        }
        logProgress(what);
        // The bar reached the point of the work esc-at names: the key is posted now and arrives
        // in the pump that follows this report.
        if (escAtValue_ > 0 && value >= uint64_t(escAtValue_) && value <= 99) {
          escAtValue_ = -1;
          pressEsc(frame);
        }
      });
    } else if (verb == QLatin1String("esc-at")) {
      if (!progressLog_ || measuredRunMs_ <= 0) return fail(QStringLiteral("esc-at needs a recorded run before it"));
      escAtPercent_ = argument.toInt();
      escPressed_ = false;
      watchProgress(frame);
    } else if (verb == QLatin1String("wait-esc")) {
      return waitFor(escPressed_, argument.isEmpty() ? 60 : argument.toInt(), delay,
                     QStringLiteral("the Esc of esc-at"));
    } else if (verb == QLatin1String("expect-identical")) {
      CDrawDoc* doc = activeDocument(frame);
      if (!doc) return retry(QStringLiteral("no active document"), delay);
      const CString path(argument.toStdWString());
      // The check's read leaves the program's kinetic-model set-up as it was.
      const TW_KINETIC_SETUP_KEEPER setup;
      std::unique_ptr<CDrawDoc> stored(TW_LoadDocumentNoView(path, false));
      bool identical = false;
      if (!stored || !TW_DocumentsIdentical(doc, stored.get(), &identical) || !identical)
        return retry(QStringLiteral("the active document differs from ") + argument, delay);
    } else if (verb == QLatin1String("menu")) {
      frame->UpdateCommandStates();
      QAction* action = findMenuAction(frame->menuBar(), argument);
      if (!action) return fail(QStringLiteral("no menu command ") + argument);
      if (!action->isEnabled()) return fail(QStringLiteral("menu command disabled: ") + argument);
      QString error;
      if (!watched([action] { action->trigger(); }, &error)) return fail(error);
      *delay = 50;
    } else if (verb == QLatin1String("cancel-dialog")) {
      dialogTitle_ = argument;
      dialogAccept_ = false;
    } else if (verb == QLatin1String("accept-dialog")) {
      const qsizetype equals = argument.indexOf(QStringLiteral(" = "));
      dialogTitle_ = equals < 0 ? argument : argument.left(equals).trimmed();
      dialogValues_ = equals < 0 ? QStringList() : argument.mid(equals + 3).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      dialogAccept_ = true;
    } else if (verb == QLatin1String("wait")) {
      *delay = argument.toInt();
    } else if (verb == QLatin1String("state-limit")) {
      bool number = false;
      const int seconds = argument.toInt(&number);
      if (!number || seconds < 1) return fail(QStringLiteral("state-limit needs a number of seconds, not ") + argument);
      stateSeconds_ = seconds;
    } else if (verb == QLatin1String("expect-documents")) {
      if (int(app->Documents().size()) != argument.toInt())
        return retry(QStringLiteral("%1 documents open").arg(app->Documents().size()), delay);
    } else if (verb == QLatin1String("expect-network-library")) {
      if (!TW_TwkAnn().module) return retry(QStringLiteral("the network library is not loaded"), delay);
    } else if (verb == QLatin1String("expect-layers")) {
      CDlgLayerCtrl* panel = TW_LayerPanel();
      if (!panel) return retry(QStringLiteral("the Layers panel is not open"), delay);
      if (panel->Tree()->topLevelItemCount() != argument.toInt())
        return retry(QStringLiteral("the Layers panel shows %1 rows").arg(panel->Tree()->topLevelItemCount()), delay);
    } else if (verb == QLatin1String("expect-view-content")) {
      auto* view = dynamic_cast<QWidget*>(frame->ActiveView());
      if (!view) return retry(QStringLiteral("no active view"), delay);
      const QImage shot = view->grab().toImage();
      QSet<QRgb> colours;
      for (int y = 0; y < shot.height() && colours.size() < 64; y += 3)
        for (int x = 0; x < shot.width() && colours.size() < 64; x += 3) colours.insert(shot.pixel(x, y));
      if (colours.size() < 16) return retry(QStringLiteral("the view shows %1 colours").arg(colours.size()), delay);
    } else if (verb == QLatin1String("screenshot")) {
      if (!composeWindows(frame).save(argument, "PNG")) return fail(QStringLiteral("cannot write ") + argument);
    } else if (verb == QLatin1String("quit")) {
      // Closed from the event loop, so that the script runs on and its end guard counts even while
      // the close waits on something.
      QTimer::singleShot(0, frame, [frame] { frame->close(); });
    } else {
      bool handled = false;
      if (!runDialogAction(frame, verb, argument, delay, &handled)) return false;
      if (!handled) {
        QString error;
        bool notYet = false;
        const TW_SCRIPT_WATCHED watch = [this](const std::function<void()>& trigger, QString* why) {
          return watched(trigger, why);
        };
        if (!TW_RunViewScriptAction(verb, argument, watch, &error, delay, &notYet))
          return failed_ ? false : notYet ? retry(error, delay) : fail(error);
      }
    }
    return true;
  }

  // Runs the trigger of a command, which returns only when the command has ended: a modal dialog it
  // opens runs its own event loop inside it, where no later line of the script can answer it. So
  // the watch answers from there: when the script announced a dialog (cancel-dialog, accept-dialog)
  // it cancels, or fills and accepts, whatever modal dialog comes, and the dialogs shown must be the
  // one announced. Any other modal dialog (a parameter dialog, a file dialog, a message box) has no
  // answer: unless it goes by itself within the state limit the script fails naming it, and the
  // dialog is cancelled so that the command ends.
  bool watched(const std::function<void()>& trigger, QString* error) {
    const QString expected = dialogTitle_;
    QStringList shown;
    QElapsedTimer unannounced;  // how long an unannounced dialog has waited
    double unannouncedSince = 0;
    bool refused = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) {
        unannounced.invalidate();
        return;
      }
      if (refused) {
        dialog->reject();
        return;
      }
      if (!expected.isEmpty()) {
        shown.append(dialog->windowTitle());
        if (!dialogAccept_) {
          dialog->reject();
          return;
        }
        // The values go into the dialog's text fields in their order, then OK.
        const QList<QLineEdit*> edits = dialog->findChildren<QLineEdit*>();
        for (qsizetype i = 0; i < edits.size() && i < dialogValues_.size(); ++i) edits[i]->setText(dialogValues_[i]);
        dialog->accept();
        return;
      }
      if (!unannounced.isValid()) {
        unannounced.start();
        unannouncedSince = steadySeconds();
      }
      QString why;
      if (unannounced.elapsed() <= stateSeconds_ * qint64(1000) || !ProgramWatch::Get().Over(unannouncedSince, stateSeconds_, &why))
        return;
      refused = true;
      fail(QStringLiteral("timed out waiting for an answer to %1, which the script does not give (%2 s: %3)")
               .arg(describe(dialog))
               .arg(unannounced.elapsed() / 1000)
               .arg(why));
      dialog->reject();
    });
    watch.start(50);
    trigger();
    watch.stop();
    dialogTitle_.clear();
    if (refused) return false;
    // Titles compare without their outer blanks (the script's argument loses them; " Linear Converison").
    if (!expected.isEmpty() && (shown.size() != 1 || shown.front().trimmed() != expected)) {
      *error = QStringLiteral("expected the dialog %1, shown: %2").arg(expected, shown.join(QLatin1String(", ")));
      return false;
    }
    return true;
  }

  // A dialog as the user sees it: a message box by its text, another dialog by its title (or its
  // object name when it has none).
  static QString describe(const QDialog* dialog) {
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog)) return QStringLiteral("the message \"%1\"").arg(box->text());
    const QString title = dialog->windowTitle().isEmpty() ? dialog->objectName() : dialog->windowTitle();
    return QStringLiteral("the dialog \"%1\"").arg(title);
  }

  // --- actions on modal dialogs ---

  // The dialog the user would work in: the modal one, else the last visible dialog.
  static QDialog* topDialog() {
    if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) return modal;
    QDialog* last = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) last = d;
    return last;
  }

  static QDialog* findDialog(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && (d->windowTitle() == title || d->objectName() == title))
        return d;
    return nullptr;
  }

  static QTreeWidget* dialogTree(QDialog* dialog) {
    if (!dialog) return nullptr;
    if (auto* study = dialog->findChild<QTreeWidget*>(QStringLiteral("StudyTree"))) return study;
    return dialog->findChild<QTreeWidget*>();
  }

  static QTreeWidgetItem* findRow(QTreeWidget* tree, const QString& text) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
      if ((*it)->text(0).startsWith(text)) return *it;
    return nullptr;
  }

  static bool working() { return TW_PumpRunning() || PR_InWorkProcess(); }

  // The command that ran has returned to the program's own event loop, or waits in a modal dialog.
  // A script line can run inside a closing dialog's loop, after the click that accepted it and
  // before the command goes on into its work: there nothing works yet, and the work is still to
  // come.
  static bool settled() {
    return QThread::currentThread()->loopLevel() <= 1 || QApplication::activeModalWidget() != nullptr;
  }

  static int progressValue(CMainFrame* frame) { return frame->StatusBarCtrl()->ProgressPos(); }

  // Repeats the current line after a short pause; when it has waited past seconds (the state limit
  // unless given; ProgramWatch::Over), the script fails with the failure text instead.
  // Runs the action from the event loop, so that a dialog or message it opens does not hold the
  // script; the script's next line waits until it has begun.
  template <typename Action>
  void startSoon(Action action) {
    ++unstarted_;
    QTimer::singleShot(0, this, [this, action = std::move(action)] {
      --unstarted_;
      action();
    });
  }

  bool retry(const QString& failure, int* delay, int seconds = 0) {
    if (seconds <= 0) seconds = stateSeconds_;
    if (!waiting_) {
      waiting_ = true;
      waitClock_.start();
      waitSince_ = steadySeconds();
    }
    QString why;
    if (waitClock_.elapsed() > seconds * qint64(1000) && ProgramWatch::Get().Over(waitSince_, seconds, &why)) {
      waiting_ = false;
      return fail(QStringLiteral("%1 (%2 s: %3)").arg(failure).arg(waitClock_.elapsed() / 1000).arg(why));
    }
    --line_;
    *delay = 20;
    return true;
  }

  // Repeats the current line after a short pause until the condition holds; false when it timed out.
  bool waitFor(bool done, int seconds, int* delay, const QString& what) {
    if (done) {
      waiting_ = false;
      return true;
    }
    return retry(QStringLiteral("timed out waiting for ") + what, delay, seconds);
  }

  bool runDialogAction(CMainFrame* frame, const QString& verb, const QString& argument, int* delay, bool* handled) {
    *handled = true;
    if (verb == QLatin1String("menu-start")) {
      frame->UpdateCommandStates();
      QAction* action = findMenuAction(frame->menuBar(), argument);
      if (!action) return fail(QStringLiteral("no menu command ") + argument);
      if (!action->isEnabled()) return fail(QStringLiteral("menu command disabled: ") + argument);
      startSoon([action = QPointer<QAction>(action)] {
        if (action) action->trigger();
      });
      *delay = 50;
    } else if (verb == QLatin1String("wait-dialog")) {
      return waitFor(findDialog(argument) != nullptr, stateSeconds_, delay, QStringLiteral("the dialog ") + argument);
    } else if (verb == QLatin1String("wait-idle")) {
      return waitFor(!working() && settled(), argument.isEmpty() ? 60 : argument.toInt(), delay,
                     QStringLiteral("the end of the operation"));
    } else if (verb == QLatin1String("wait-working")) {
      return waitFor(TW_PumpRunning() && PR_InWorkProcess(), 60, delay, QStringLiteral("an operation to run"));
    } else if (verb == QLatin1String("wait-progress")) {
      return waitFor(working() && progressValue(frame) >= argument.toInt(), 60, delay,
                     QStringLiteral("progress ") + argument);
    } else if (verb == QLatin1String("press")) {
      QAbstractButton* button = nullptr;
      QList<QDialog*> dialogs;
      if (QDialog* top = topDialog()) dialogs.append(top);
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && !dialogs.contains(d)) dialogs.append(d);
      for (QDialog* d : dialogs) {
        for (QAbstractButton* b : d->findChildren<QAbstractButton*>())
          if (b->isVisible() && plain(b->text()) == argument) {
            button = b;
            break;
          }
        // A check box without a text of its own is named by the label of its form row.
        for (QFormLayout* form : button ? QList<QFormLayout*>() : d->findChildren<QFormLayout*>())
          for (int row = 0; row < form->rowCount() && !button; ++row) {
            QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            auto* text = label ? qobject_cast<QLabel*>(label->widget()) : nullptr;
            auto* box = field ? qobject_cast<QAbstractButton*>(field->widget()) : nullptr;
            if (text && box && box->isVisible() && plain(text->text()) == argument) button = box;
          }
        if (button) break;
      }
      if (!button) return retry(QStringLiteral("no button ") + argument, delay);
      if (!button->isEnabled()) return retry(QStringLiteral("button disabled: ") + argument, delay);
      // Clicked from the event loop: a dialog or message it opens does not hold the script.
      // While progress is recorded the press is logged: the work a dialog starts begins there.
      startSoon([this, button = QPointer<QAbstractButton>(button)] {
        if (!button) return;
        logProgress(QStringLiteral("press"));
        button->click();
      });
      *delay = 50;
    } else if (verb == QLatin1String("select-row") || verb == QLatin1String("tick-row")) {
      QTreeWidget* tree = dialogTree(topDialog());
      QTreeWidgetItem* row = tree ? findRow(tree, argument) : nullptr;
      if (!row) return retry(QStringLiteral("no row ") + argument, delay);
      if (verb == QLatin1String("select-row")) {
        tree->scrollToItem(row);
        tree->setCurrentItem(row);
      } else if (auto* columns = qobject_cast<CColumnTreeCtrl*>(tree)) {
        // As a click on the box: the tree toggles it and tells its owner.
        const QRect box = columns->CheckBoxRect(row);
        if (box.isEmpty()) return fail(QStringLiteral("the row has no check box: ") + argument);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(box.center()), QPointF(columns->viewport()->mapToGlobal(box.center())),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(columns->viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(box.center()),
                            QPointF(columns->viewport()->mapToGlobal(box.center())), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(columns->viewport(), &release);
      } else {
        row->setCheckState(0, row->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
      }
    } else if (verb == QLatin1String("choose")) {
      QDialog* top = topDialog();
      QComboBox* list = nullptr;
      int index = -1;
      for (QComboBox* c : top ? top->findChildren<QComboBox*>() : QList<QComboBox*>()) {
        for (int i = 0; i < c->count() && index < 0; ++i)
          if (c->itemText(i).startsWith(argument)) index = i;
        if (index >= 0) {
          list = c;
          break;
        }
      }
      if (!list) return retry(QStringLiteral("no list item ") + argument, delay);
      list->setCurrentIndex(index);
    } else if (verb == QLatin1String("type")) {
      // type <object name> <text>: the top dialog's edit of that name takes the text, as typed.
      const QString name = argument.section(QLatin1Char(' '), 0, 0), text = argument.section(QLatin1Char(' '), 1);
      QDialog* top = topDialog();
      QLineEdit* edit = top ? top->findChild<QLineEdit*>(name) : nullptr;
      if (!edit || !edit->isVisible()) return retry(QStringLiteral("no edit ") + name, delay);
      if (!edit->isEnabled()) return retry(QStringLiteral("edit disabled: ") + name, delay);
      edit->setText(text);
      emit edit->editingFinished();
    } else if (verb == QLatin1String("expect-clipboard")) {
      QString text = argument;
      text.replace(QLatin1String("\\n"), QLatin1String("\n")).replace(QLatin1String("\\t"), QLatin1String("\t"));
      const QString held = QApplication::clipboard()->text();
      if (!held.contains(text)) return retry(QStringLiteral("the clipboard holds \"%1\"").arg(held), delay);
    } else if (verb == QLatin1String("save-text-viewer")) {
      // save-text-viewer <path>: the text of the text viewer shown last, written as UTF-8.
      QPlainTextEdit* viewer = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* edit = qobject_cast<QPlainTextEdit*>(w); edit && edit->isVisible() && edit->isReadOnly()) viewer = edit;
      if (!viewer) return retry(QStringLiteral("no text viewer is shown"), delay);
      QFile file(argument);
      if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(viewer->toPlainText().toUtf8()) < 0)
        return fail(QStringLiteral("cannot write ") + argument);
    } else if (verb == QLatin1String("esc-after")) {
      QTimer::singleShot(argument.toInt(), this, [this, frame] { pressEsc(frame); });
      watchProgress(frame);
      *delay = argument.toInt() + 50;
    } else if (verb == QLatin1String("expect-stopped")) {
      if (working()) return waitFor(false, stateSeconds_, delay, QStringLiteral("the stopped operation to end"));
      waiting_ = false;
      if (escProgress_ < 0) return fail(QStringLiteral("no Esc was pressed"));
      // The key is posted: the report after the one it came in may still show (the pump of that
      // report delivers it); a second one means the work went on.
      if (stepsAfterEsc_ > 1)
        return fail(QStringLiteral("the work went on after Esc: progress %1 then %2").arg(escProgress_).arg(highestAfterEsc_));
    } else if (verb == QLatin1String("expect-dialog")) {
      if (!findDialog(argument)) return retry(QStringLiteral("no dialog ") + argument, delay);
    } else if (verb == QLatin1String("expect-no-dialog")) {
      if (findDialog(argument)) return retry(QStringLiteral("the dialog %1 is still shown").arg(argument), delay);
    } else if (verb == QLatin1String("expect-rows")) {
      QTreeWidget* tree = dialogTree(topDialog());
      if (!tree) return retry(QStringLiteral("no dialog tree"), delay);
      int rows = 0;
      for (QTreeWidgetItemIterator it(tree); *it; ++it) ++rows;
      if (rows != argument.toInt()) return retry(QStringLiteral("the dialog's tree holds %1 rows").arg(rows), delay);
    } else {
      *handled = false;
    }
    return true;
  }

  // Esc in the top window, as the user presses it; expect-stopped checks what followed.
  void pressEsc(CMainFrame* frame) {
    escProgress_ = progressValue(frame);
    escPressed_ = true;
    highestAfterEsc_ = escProgress_;
    stepsAfterEsc_ = 0;
    QWidget* window = QApplication::activeModalWidget();
    if (!window) window = QApplication::activeWindow();
    if (!window) window = frame;
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    logProgress(QStringLiteral("esc"));
    QApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    QApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
  }

  // Counts the progress reports that move the bar on after an Esc.
  void watchProgress(CMainFrame* frame) {
    if (progressWatch_) return;
    progressWatch_ = true;
    QObject::connect(frame->StatusBarCtrl()->Progress(), &QProgressBar::valueChanged, this, [this](int value) {
      if (value <= highestAfterEsc_) return;
      highestAfterEsc_ = value;
      ++stepsAfterEsc_;
    });
  }

  // The percent the measured run reported once `share` percent of its time had passed (its last
  // percent when none came after).
  int escValueAt(int share) const {
    const qint64 at = measuredRunMs_ * share / 100;
    for (const auto& [t, value] : measuredPercents_)
      if (t >= at) return value;
    return measuredPercents_.empty() ? 1 : measuredPercents_.back().second;
  }

  void logProgress(const QString& what) {
    if (!progressLog_) return;
    // The process's processor time beside the clock: a silence in which the program got no
    // processor (a loaded machine) is told from one in which it worked without reporting.
    timespec cpu{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const qint64 cpuMs = qint64(cpu.tv_sec) * 1000 + cpu.tv_nsec / 1000000;
    progressLog_->write(QStringLiteral("%1 %2 %3\n").arg(progressClock_.elapsed()).arg(what).arg(cpuMs).toUtf8());
    progressLog_->flush();
  }

  // How long the program may take to end after the script's last line.
  static constexpr int kEndSeconds = 60;

  QStringList lines_;
  qsizetype line_ = 0;
  bool started_ = false;  // the main window has been on the screen
  int stateSeconds_ = 30;  // how long a state that the script expects or needs may take to come
  QString dialogTitle_;  // the dialog that the next menu command must show
  bool dialogAccept_ = false;
  QStringList dialogValues_;
  // Actions on modal dialogs.
  bool waiting_ = false;
  QElapsedTimer waitClock_;
  double waitSince_ = 0;  // steadySeconds() when the wait began
  int escProgress_ = -1;      // the progress when Esc was pressed
  bool escPressed_ = false;   // since the last esc-at
  int highestAfterEsc_ = -1;  // the highest progress shown since
  int stepsAfterEsc_ = 0;     // the progress reports that moved it on since
  bool progressWatch_ = false;
  bool endWatch_ = false;
  bool failed_ = false;  // the script has failed: nothing more runs
  int unstarted_ = 0;    // clicks and menu commands posted that have not begun
  bool refusing_ = false;  // unanswered message boxes fail the script
  std::unique_ptr<QFile> progressLog_;  // record-progress
  QElapsedTimer progressClock_;
  qint64 firstReset_ = -1, lastEnd_ = -1;  // of the record being written
  qint64 measuredRunMs_ = 0;               // the previous record's run
  int escAtPercent_ = -1;                  // esc-at waits for the next operation
  int escAtValue_ = -1;                    // then for its bar to reach this percent
  std::vector<std::pair<qint64, int>> percents_;          // of the record being written: time, percent
  std::vector<std::pair<qint64, int>> measuredPercents_;  // the previous record's, from its first reset
  std::pair<int, int> undoAtRecord_{-1, -1};  // the active document's undo steps and position then
};

}  // namespace

bool TW_RunStartupScript(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    std::fprintf(stderr, "TARNWICK_SCRIPT: cannot read %s\n", path.toUtf8().constData());
    return false;
  }
  QStringList lines;
  QTextStream in(&file);
  while (!in.atEnd()) lines.append(in.readLine());
  ProgramWatch::Get();  // its looks begin before the first wait
  auto* runner = new ScriptRunner(lines);
  runner->setParent(QCoreApplication::instance());
  QTimer::singleShot(0, runner, [runner] { runner->next(); });
  return true;
}
