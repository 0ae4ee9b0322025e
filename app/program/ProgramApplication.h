#pragma once
// The program's application object: the Qt application with one boundary around its event loop, for
// what fails outside a row of the command table (rows, the frame's items and the Layers panel's
// buttons have the boundary of their own, CommandBoundary.h). An exception that a handler lets out
// of an event - a widget's slot, a dialog's button, a timer, a view's paint, a line of the start-up
// script - ends in a refusal under the name of the object the event was for ("<object name or
// class> : Unexpected error : <what>"), never in the end of the program. Events that start work (the
// user's input, shortcuts, timers, queued calls, a window's close) put back what the work left
// half-done, as a row does; the others (paint, layout, show) change no document and put nothing back.
//
// The refusal is shown once the event has returned, not inside it (a message box within a paint
// would paint again). A refusal that an event of the second kind repeats (a paint that fails each
// time it is drawn) is shown once; the repeats go to the standard error. Events of other threads
// show nothing: their refusals go to the standard error.

#include <QApplication>

#include <set>
#include <string>

#include "CString.h"

class CProgramApplication : public QApplication {
 public:
  CProgramApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  // Shows the refusal after the event, once while it waits, and once for all for repeats.
  void refuseLater(const CString& function, const CString& text, bool repeatsShowOnce);

  std::set<std::wstring> waiting_;      // refusals to be shown
  std::set<std::wstring> shownOnce_;    // refusals of events that do no work, already shown
};
