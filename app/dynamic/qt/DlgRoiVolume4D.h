#pragma once
// "4D Roi volume time profile": the volume curves of the marked 4D ROIs, their measures in the
// status line under the pointer, "Floating", "Copy Measures" and "Copy Curves" (TW_ROIVOLUME4D,
// RoiVolume4D.h).

#include <QDialog>

#include "PlotPane.h"
#include "RoiVolume4D.h"

class QCheckBox;
class QLabel;
class QWidget;

class CDlgRoiVolume4D : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgRoiVolume4D(TW_ROIVOLUME4D* state, QWidget* parent = nullptr);

  QWidget* Plot() const { return plot_; }
  QCheckBox* Floating() const { return floating_; }
  QLabel* ValueTop() const { return valueTop_; }
  QLabel* ValueBottom() const { return valueBottom_; }
  QLabel* TimeStart() const { return timeStart_; }
  QLabel* TimeSpan() const { return timeSpan_; }
  QLabel* Status() const { return status_; }
  // The pane of the plot in its own pixels.
  TW_PANE_RECT Pane() const;
  // The pointer at a point of the plot (outside: the status line is cleared).
  void OnPointer(int x, int y, bool inside);
  void OnFloating(bool on);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fillLabels();
  TW_ROIVOLUME4D* s_;
  QWidget* plot_;
  QCheckBox* floating_;
  QLabel *valueTop_, *valueBottom_, *timeStart_, *timeSpan_, *status_;
};
