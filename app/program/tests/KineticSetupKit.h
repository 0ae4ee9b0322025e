#pragma once
// A kinetic-model set-up made on a document of the running program as its user makes one: the row
// "Calculate Parametric Map" fired through its menu action on the active window, and in the
// program's own parametric-map dialog a model picked, an input function loaded with "Load from
// file", then Cancel. The Qt dialogs of the parametric maps must be installed
// (TW_InstallDynExpDialogs); the scripted UI answers the file picker.

#include <QApplication>
#include <QAction>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <memory>

#include "DynExpDialogsQt.h"
#include "MainFrame.h"
#include "ScriptedUi.h"

namespace twk::shelltest {

// The set-up of the dialog: the model whose list entry starts with modelEntry ("4. "), and the
// curve file loaded into the next free input-function slot. True when the dialog showed, took
// both choices and was cancelled; the document it was opened on holds the set-up afterwards.
inline bool makeSetUpInDialog(CMainFrame* frame, twk::ScriptedUi& ui, const CString& curveFile,
                              const QString& modelEntry) {
  constexpr int kCalculateParametricMap = 33288;
  QAction* row = frame ? frame->Action(kCalculateParametricMap) : nullptr;
  if (!row) return false;
  frame->UpdateCommandStates();
  if (!row->isEnabled()) return false;
  struct WORK {
    std::function<void()> step;
    int tries = 0;
    bool picked = false, done = false;
  };
  auto work = std::make_shared<WORK>();
  std::weak_ptr<WORK> weak = work;
  work->step = [weak, &ui, curveFile, modelEntry] {
    const std::shared_ptr<WORK> w = weak.lock();
    if (!w || w->done) return;
    auto* dialog = qobject_cast<CDlgPpmCalc*>(QApplication::activeModalWidget());
    if (!dialog) {
      // The dialog shows once the row has checked its operands; a few polls suffice.
      if (++w->tries < 500) QTimer::singleShot(10, w->step);
      return;
    }
    w->done = true;
    for (int i = 0; i < dialog->Model()->count(); ++i)
      if (dialog->Model()->itemText(i).startsWith(modelEntry)) {
        dialog->Model()->setCurrentIndex(i);
        w->picked = true;
        break;
      }
    ui.answerOpenFile(curveFile);
    if (QPushButton* load = dialog->Button(L"Load from file"); load && load->isEnabled()) load->click();
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("Cancel")) {
        button->click();
        return;
      }
    dialog->reject();
  };
  QTimer::singleShot(0, work->step);
  row->trigger();
  QApplication::processEvents();
  const bool made = work->done && work->picked;
  work->done = true;
  return made;
}

}  // namespace twk::shelltest
