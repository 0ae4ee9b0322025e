#pragma once
// The windows of the kidney filtration workflows: "Kidney DCE: Calculate Concentrations"
// (CDlgKidneyConcDCE), "Aorta DCR: Calculate Concentration" (CDlgAortaConcDCE), "PALVEN GFR
// Calculation" (CDlgPalvenGFR) and its result "GFR " (CDlgGfrResult). Their runners and steps are in
// app/segmentation (KidneyConcentration.h, PalvenGfr.h); TW_InstallKidneyFiltrationDialogs makes these
// windows their views.

#include <QDialog>

#include "KidneyConcentration.h"
#include "PalvenGfr.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The kidney concentration dialog: the case's files (the ROI fields empty where the file is
// missing), relaxivity, inversion time and the voxel-based check, under the caption the opening set.
class CDlgKidneyConcDCE : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgKidneyConcDCE(TW_KIDNEYCONCDCEDLG* values, QWidget* parent = nullptr);
  QLineEdit* Field(const QString& label) const;
  // OK: the fields read back (a value that does not read as a number keeps the dialog open).
  void OnOk();

 private:
  TW_KIDNEYCONCDCEDLG* v_;
  QLineEdit *caseFolder_, *perfusion_, *baseline_, *protonDensity_, *cortex_, *medulla_, *parenchyma_, *relaxivity_,
      *inversion_;
  QCheckBox* voxelBased_;
};

class CDlgAortaConcDCE : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgAortaConcDCE(TW_AORTACONCDCEDLG* values, QWidget* parent = nullptr);
  QLineEdit* Field(const QString& label) const;
  // OK: the fields read back; relaxivity 0..1000 and inversion time 0..100000 (else the range message).
  void OnOk();

 private:
  TW_AORTACONCDCEDLG* v_;
  QLineEdit *caseFolder_, *perfusion_, *baseline_, *protonDensity_, *aorta_, *relaxivity_, *inversion_;
  QCheckBox* voxelBased_;
};

// The GFR dialog of one side: the five document paths derived from the case folder at every opening,
// "Use standard T1" disabling the PD fields and their Browse buttons, the display buttons and "GFR".
class CDlgPalvenGFRWindow : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgPalvenGFRWindow(CDlgPalvenGFR* dialog, QWidget* parent = nullptr);
  QLineEdit* Field(const QString& label) const;
  QCheckBox* StandardT1() const { return standardT1_; }
  QPushButton* Button(const QString& objectName) const;
  // The controls into the dialog's values; false (after the range message) for a value out of range.
  bool PullValues();
  void OnBrowseCase();
  void OnStandardT1();
  void OnDisplay(int which);
  void OnGfr();
  void OnOk();

 private:
  void showValues();
  CDlgPalvenGFR* d_;
  QLineEdit *caseFolder_, *kidneyPerfusion_, *aortaPerfusion_, *kidneyPd_, *aortaPd_, *anatomy_, *relaxivity_,
      *baselineStart_, *baselineEnd_;
  QCheckBox *standardT1_, *massRatio_, *weight_;
  QPushButton *browseKidneyPd_, *browseAortaPd_;
};

// The result: the report, "Show cortex fit", "Show medulla fit", OK and Cancel.
class CDlgGfrResult : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgGfrResult(const TW_GFRRESULT& result, QWidget* parent = nullptr);
  QLabel* Report() const { return report_; }

 private:
  const TW_GFRRESULT& r_;
  QLabel* report_;
};

// Makes these windows the views of the four runners (run through the program's modal scope).
void TW_InstallKidneyFiltrationDialogs();
