#pragma once
// "Cardiac Output Measurement and Correction": the window over TW_CARDIACOUTPUT (CardiacOutput.h).
// Its controls pass their values to the state before each handler; the plot, the labels and the
// colour swatches follow the state. "Stats" carries the cancel identity: Esc and the close box show
// the statistics too, so that only OK closes the dialog.

#include <QDialog>

#include "CardiacOutput.h"
#include "PlotPane.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class CDlgCardiacOutput : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgCardiacOutput(TW_CARDIACOUTPUT* state, QWidget* parent = nullptr);

  // Buttons by their texts ("Load", "Attributes", "Concentration", "Recirculation Start",
  // "Estimate CO", "Correct", "Save Corrected", "Save Uncorrected", "Stats", "OK").
  QPushButton* Button(const QString& text) const;
  QLineEdit* Dose() const { return dose_; }
  QLineEdit* ActualCO() const { return actual_; }
  QLineEdit* GammaPrecision() const { return gammaPrecision_; }
  QLineEdit* CoPrecision() const { return coPrecision_; }
  QComboBox* Method() const { return method_; }
  QLabel* Estimate() const { return estimate_; }
  QLabel* ValueName() const { return valueName_; }
  QLabel* MethodName() const { return methodName_; }
  QLabel* ValueLabel(int i) const { return values_[i]; }
  QLabel* TimeLabel(int i) const { return times_[i]; }
  QCheckBox* Check(const QString& text) const;
  QWidget* Plot() const { return plot_; }
  QLabel* Swatch(int i) const { return swatches_[i]; }  // uncorrected, gamma fit, corrected, first pass, background

  // The frame of the plot (exclusive right and bottom, the frame's own pixels) and its pane (less
  // the right and bottom edges).
  TW_PANE_RECT Frame() const;
  TW_PANE_RECT Pane() const;

  // The handlers; the control values are read first (false: a value out of its range, said).
  bool OnLoad(const QString& path = QString());
  void OnAttributes();
  void OnConcentration();
  void OnRecirculationStart();
  void OnPlotClick(int x, int y);
  bool OnEstimate();
  bool OnCorrect();
  bool OnSave(bool corrected);
  void OnSwatch(int i);
  void accept() override;
  void reject() override;  // "Stats": the statistics, and the dialog stays open

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool pullValues();
  void refreshControls();
  COLORREF* swatchColour(int i) const;
  TW_CARDIACOUTPUT* s_;
  QWidget* plot_;
  QLineEdit *dose_, *actual_, *gammaPrecision_, *coPrecision_;
  QComboBox* method_;
  QLabel *estimate_, *valueName_, *methodName_;
  QLabel* values_[6];
  QLabel* times_[6];
  QLabel* swatches_[5];
  std::vector<QPushButton*> buttons_;
  std::vector<QCheckBox*> checks_;
};
