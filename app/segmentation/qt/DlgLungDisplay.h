#pragma once
// "Lung Curve Display": the plot of the lung volume, cycle and diaphragm curves of the two lungs
// with its controls (TW_LUNGDISPLAY, LungDisplay.h).

#include <QDialog>

#include "LungDisplay.h"
#include "PlotPane.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class CDlgLungDisplay : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgLungDisplay(TW_LUNGDISPLAY* state, QWidget* parent = nullptr);

  QWidget* Plot() const { return plot_; }
  QComboBox* Display() const { return display_; }
  QCheckBox* OffsetBase() const { return offsetBase_; }
  QCheckBox* ShowLeft() const { return showLeft_; }
  QCheckBox* ShowRight() const { return showRight_; }
  QCheckBox* Synchronize() const { return synchronize_; }
  QCheckBox* Spline() const { return spline_; }
  QLineEdit* Density() const { return density_; }
  QLabel* ValueTop() const { return valueTop_; }
  QLabel* ValueBottom() const { return valueBottom_; }
  QLabel* TimeStart() const { return timeStart_; }
  QLabel* TimeSpan() const { return timeSpan_; }
  QLabel* Resolution() const { return resolution_; }
  QPushButton* Button(const QString& text) const;
  // The pane of the plot in its own pixels.
  TW_PANE_RECT Pane() const;

  // The handlers (the controls call them; tests may too).
  void OnDisplayOrShow();
  void OnOffsetOrSpline();
  void OnSynchronize();
  void OnRecalcSpline();
  void OnSetTemporalResolution();
  void OnReset();
  void OnReport();
  void OnOk();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Controls into the state, and the state's labels into the controls.
  void readControls();
  void writeLabels();
  void redraw();
  TW_LUNGDISPLAY* s_;
  QWidget* plot_;
  QComboBox* display_;
  QCheckBox *offsetBase_, *showLeft_, *showRight_, *synchronize_, *spline_;
  QLineEdit* density_;
  QLabel *valueTop_, *valueBottom_, *timeStart_, *timeSpan_, *resolution_;
};

// Makes this window the view of TW_DlgLungDisplay (run through the program's modal scope).
void TW_InstallLungDisplayDialog();
