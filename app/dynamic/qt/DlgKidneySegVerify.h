#pragma once
// "Verify and Postprocess Kidney Segmentation result": 16 columns of candidate swatches and tissue
// rows, the time and alpha sliders that drive the view, "<" and ">", the constraint, "Rerun", OK
// and Cancel, over a CKidneySegVerifySession (KidneySegVerify.h). The arrow keys and the wheel go
// to the view; a click on a swatch shows that candidate's curve in the curve window.

#include <QDialog>

#include "KidneySegVerify.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;

class CDlgKidneySegVerify : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgKidneySegVerify(CKidneySegVerifySession* session, QWidget* parent = nullptr);

  QPushButton* Swatch(int column) const { return swatches_[column]; }
  QRadioButton* Radio(int column, int row) const { return radios_[column][row]; }
  QSlider* TimeSlider() const { return time_; }
  QSlider* AlphaSlider() const { return alpha_; }
  QLabel* TimeLabel() const { return timeText_; }
  QLabel* AlphaLabel() const { return alphaText_; }
  QCheckBox* Constrain() const { return constrain_; }
  // "<", ">", "Rerun", "OK", "Cancel".
  QPushButton* Button(const wchar_t* text) const;
  // The curve window of a candidate ("Cortex model fit").
  void ShowCurve(int column);

 protected:
  // The arrow keys reach the view whichever control has the focus.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void followTime();
  bool arrowKey(QKeyEvent* event);
  CKidneySegVerifySession* s_;
  QPushButton* swatches_[CKidneySegVerifySession::kMaxCandidates];
  QRadioButton* radios_[CKidneySegVerifySession::kMaxCandidates][4];
  QSlider *time_, *alpha_;
  QLabel *timeText_, *alphaText_;
  QCheckBox* constrain_;
  std::vector<QPushButton*> buttons_;
};
