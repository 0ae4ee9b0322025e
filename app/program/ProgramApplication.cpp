#include "ProgramApplication.h"

#include <QEvent>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <optional>

#include "CommandBoundary.h"
#include "DocumentsCheckpoint.h"
#include "OperationScope.h"
#include "TwkUi.h"

namespace {

// Events by which the user, a timer or a queued call starts work that may change the documents.
bool startsWork(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::Drop:
    case QEvent::Close:
    case QEvent::Timer:
    case QEvent::MetaCall:
      return true;
    default:
      return false;
  }
}

// The name a refusal gives the object an event was for: its object name, else its class. Taken
// before the event (cheap: a shared string and a static one), as the event may delete the object.
struct ReceiverName {
  explicit ReceiverName(const QObject* receiver)
      : objectName(receiver ? receiver->objectName() : QString()),
        className(receiver ? receiver->metaObject()->className() : "QApplication") {}
  CString text() const {
    return CString((objectName.isEmpty() ? QString::fromLatin1(className) : objectName).toStdWString());
  }
  QString objectName;
  const char* className;
};

void toStandardError(const CString& function, const CString& text) {
  std::fprintf(stderr, "%s : %s\n", function.toUtf8().c_str(), text.toUtf8().c_str());
}

}  // namespace

CProgramApplication::CProgramApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool CProgramApplication::notify(QObject* receiver, QEvent* event) {
  if (QThread::currentThread() != thread()) {
    try {
      return QApplication::notify(receiver, event);
    } catch (const twk::UnexpectedPrompt&) {
      throw;
    } catch (...) {
      toStandardError(ReceiverName(receiver).text(), TW_FailureText(std::current_exception()));
      return false;
    }
  }
  const bool work = event && startsWork(event->type());
  // Taken only for work: a checkpoint is a few lists of the documents' objects, and a paint that put
  // documents back would draw them again from within itself.
  std::optional<TW_DOCUMENTS_CHECKPOINT> checkpoint;
  if (work) checkpoint.emplace();
  const ReceiverName name(receiver);
  try {
    return QApplication::notify(receiver, event);
  } catch (const twk::UnexpectedPrompt&) {
    throw;
  } catch (...) {
    const CString text = TW_FailureText(std::current_exception());
    if (checkpoint) checkpoint->Restore();
    TW_RestoreArrowCursor();
    refuseLater(name.text(), text, !work);
  }
  return false;
}

void CProgramApplication::refuseLater(const CString& function, const CString& text, bool repeatsShowOnce) {
  const std::wstring key = std::wstring(function.GetString()) + L" : " + text.GetString();
  if ((repeatsShowOnce && !shownOnce_.insert(key).second) || !waiting_.insert(key).second) {
    toStandardError(function, text);
    return;
  }
  QTimer::singleShot(0, this, [this, key, function, text] {
    waiting_.erase(key);
    twk::showNamedError(function, text);
  });
}
