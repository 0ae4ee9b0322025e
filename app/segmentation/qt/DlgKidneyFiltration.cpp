// The kidney filtration windows.

#include "DlgKidneyFiltration.h"

#include <QApplication>
#include <functional>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "DynExpQtKit.h"
#include "FilePickers.h"
#include "paths/FilePaths.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiHelpers.h"

using twkdx::fromQt;
using twkdx::toQt;

namespace {

// A line edit named for the script and the tests (object name without blanks).
QLineEdit* edit(QWidget* parent, const char* objectName, const CString& text) {
  // Builds a line edit that starts with the given text and is at least 360 pixels wide, so long
  // folder and file paths stay readable; the object name lets scripts and tests find the edit
  // without relying on its label.
  auto* e = new QLineEdit(toQt(text), parent);
  e->setObjectName(QString::fromLatin1(objectName));
  e->setMinimumWidth(360);
  return e;
}

// Builds a line edit for a number, written with up to 10 significant digits in 'g' format. For
// example, 4.5 shows as "4.5" and 1234567.891 shows as "1234567.891", so most typed values
// round-trip without visible loss.
QLineEdit* number(QWidget* parent, const char* objectName, double value) {
  auto* e = new QLineEdit(QString::number(value, 'g', 10), parent);
  e->setObjectName(QString::fromLatin1(objectName));
  return e;
}

// A value of an edit within its range; false (said) when it does not read or lies outside.
bool readValue(QLineEdit* e, const wchar_t* label, const wchar_t* caption, double low, double high, double* value) {
  // Trims the text before parsing, so " 2.5 " reads as 2.5. The negated range test also rejects
  // NaN, because every comparison with NaN is false.
  bool ok = false;
  const double v = e->text().trimmed().toDouble(&ok);
  if (!ok || !(v >= low && v <= high)) {
    // On failure the message box names the field and its inclusive range, focus moves back to the
    // offending edit, and *value is left unchanged.
    twk::ui().messageBox(FmtStr(L"%s : enter a value from %g to %g", label, low, high), caption,
                         MB_OK | MB_ICONEXCLAMATION);
    e->setFocus();
    return false;
  }
  *value = v;
  return true;
}

// The whole-number counterpart of readValue. The test is inclusive at both ends: with low 0 and
// high 1000, both "0" and "1000" pass, while "1000.5" fails to parse and so is refused.
bool readInteger(QLineEdit* e, const wchar_t* label, const wchar_t* caption, int low, int high, int* value) {
  bool ok = false;
  // toInt sets ok to false for text that is not an integer, including numbers too large for an
  // int.
  const int v = e->text().trimmed().toInt(&ok);
  if (!ok || v < low || v > high) {
    twk::ui().messageBox(FmtStr(L"%s : enter a whole number from %d to %d", label, low, high), caption,
                         MB_OK | MB_ICONEXCLAMATION);
    e->setFocus();
    return false;
  }
  *value = v;
  return true;
}

// Only Cancel is wired here. Each dialog connects accepted to its own handler, so it can check its
// fields before it closes.
QDialogButtonBox* okCancel(QDialog* d) {
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
  QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return box;
}

// Finds the line edit on the row whose label text equals label exactly, searching every form
// layout in the dialog. findChildren is recursive, so forms nested inside group boxes are found
// too.
QLineEdit* fieldByLabel(const QDialog* d, const QString& label) {
  for (QFormLayout* form : d->findChildren<QFormLayout*>())
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* l = form->itemAt(row, QFormLayout::LabelRole);
      QLayoutItem* f = form->itemAt(row, QFormLayout::FieldRole);
      // Rows added with a single widget, such as the checkbox rows, have no label item. They are
      // skipped here.
      auto* text = l ? qobject_cast<QLabel*>(l->widget()) : nullptr;
      if (!text || text->text() != label || !f) continue;
      if (auto* e = qobject_cast<QLineEdit*>(f->widget())) return e;
      // When the field is a layout, as with a Browse row or the baseline start/end pair, the first
      // line edit in that layout is returned. For "Baseline (pre-contrast) frames [Start,End]"
      // that is the start edit.
      if (f->layout())
        for (int i = 0; i < f->layout()->count(); ++i)
          if (auto* e = qobject_cast<QLineEdit*>(f->layout()->itemAt(i)->widget())) return e;
    }
  // nullptr when no row carries this label.
  return nullptr;
}

// The conversion settings both concentration dialogs end with: the contrast agent's relaxivity, the
// inversion time and whether the conversion goes voxel by voxel.
void addConversionRows(QDialog* d, QVBoxLayout* layout, double relaxivity, double inversionTime, bool voxelBased,
                       QLineEdit** relaxivityEdit, QLineEdit** inversionEdit, QCheckBox** voxelBasedBox) {
  // The three new widgets are returned through the out-parameters so each dialog keeps its own
  // pointers. The checkbox sits below the form rather than in it, so fieldByLabel does not reach
  // it.
  auto* conversion = new QFormLayout;
  *relaxivityEdit = number(d, "Relaxivity", relaxivity);
  *inversionEdit = number(d, "InversionTime", inversionTime);
  *voxelBasedBox = new QCheckBox(QStringLiteral("Voxel-based conversion"), d);
  (*voxelBasedBox)->setChecked(voxelBased);
  // The label contains two blanks before the unit. fieldByLabel callers must use this exact text.
  conversion->addRow(QStringLiteral("Gadoteridol specific relaxivity  (L/(mmol*sec))"), *relaxivityEdit);
  conversion->addRow(QStringLiteral("Inversion time (msec)"), *inversionEdit);
  layout->addLayout(conversion);
  layout->addWidget(*voxelBasedBox);
}

// These captions title the windows and the validation message boxes.
const wchar_t* kKidneyCaption = L"Kidney DCE: Calculate Concentrations";
const wchar_t* kAortaCaption = L"Aorta DCR: Calculate Concentration";
const wchar_t* kGfrCaption = L"PALVEN GFR Calculation";
// The filter string is converted and handed to TW_GetFilteredLoadName by the Browse buttons that
// pick a .twk document.
const QString kTwkFilter = QStringLiteral("Tarnwick Document (*.twk)|*.twk|");

}  // namespace

// ---- kidney concentration ----

CDlgKidneyConcDCE::CDlgKidneyConcDCE(TW_KIDNEYCONCDCEDLG* values, QWidget* parent) : QDialog(parent), v_(values) {
  setObjectName(QStringLiteral("CDlgKidneyConcDCE"));
  // An empty caption in the values falls back to the default kidney caption.
  setWindowTitle(toQt(v_->caption.IsEmpty() ? CString(kKidneyCaption) : v_->caption));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* files = new QFormLayout;
  caseFolder_ = edit(this, "CaseFolder", v_->caseFolder);
  perfusion_ = edit(this, "PerfusionRegistered", v_->perfusion);
  baseline_ = edit(this, "BaselineRegistered", v_->baseline);
  protonDensity_ = edit(this, "ProtonDensityRegistered", v_->protonDensity);
  cortex_ = edit(this, "CortexRoi", v_->cortexRoi);
  medulla_ = edit(this, "MedulaRoi", v_->medullaRoi);
  parenchyma_ = edit(this, "ParenchymaRoi", v_->parenchymaRoi);
  files->addRow(QStringLiteral("Case folder"), caseFolder_);
  files->addRow(QStringLiteral("Perfusion registered"), perfusion_);
  files->addRow(QStringLiteral("Baseline registered"), baseline_);
  files->addRow(QStringLiteral("Proton density registered"), protonDensity_);
  files->addRow(QStringLiteral("Cortex ROI"), cortex_);
  files->addRow(QStringLiteral("Medula ROI"), medulla_);
  files->addRow(QStringLiteral("Parenchyma ROI"), parenchyma_);
  layout->addLayout(files);
  // The relaxivity, inversion and voxel-based widgets are created by addConversionRows, which
  // fills relaxivity_, inversion_ and voxelBased_. The shared rows end up below the file rows.
  addConversionRows(this, layout, v_->relaxivity, v_->inversionTime, v_->voxelBased, &relaxivity_, &inversion_,
                    &voxelBased_);
  QDialogButtonBox* box = okCancel(this);
  connect(box, &QDialogButtonBox::accepted, this, &CDlgKidneyConcDCE::OnOk);
  layout->addWidget(box);
}

// Looks up an edit by its visible row label, for scripts and tests.
QLineEdit* CDlgKidneyConcDCE::Field(const QString& label) const { return fieldByLabel(this, label); }

// Both numbers are validated before any field of v_ is written. If either read fails, the values
// stay as they were and the dialog stays open.
void CDlgKidneyConcDCE::OnOk() {
  double relaxivity = 0, inversion = 0;
  // The edits take any number.
  if (!readValue(relaxivity_, L"Gadoteridol specific relaxivity", kKidneyCaption, -1e300, 1e300, &relaxivity) ||
      !readValue(inversion_, L"Inversion time", kKidneyCaption, -1e300, 1e300, &inversion))
    return;
  // The path and ROI texts are copied unchecked; an empty edit gives an empty string.
  v_->caseFolder = fromQt(caseFolder_->text());
  v_->perfusion = fromQt(perfusion_->text());
  v_->baseline = fromQt(baseline_->text());
  v_->protonDensity = fromQt(protonDensity_->text());
  v_->cortexRoi = fromQt(cortex_->text());
  v_->medullaRoi = fromQt(medulla_->text());
  v_->parenchymaRoi = fromQt(parenchyma_->text());
  v_->relaxivity = relaxivity;
  v_->inversionTime = inversion;
  v_->voxelBased = voxelBased_->isChecked();
  // accept() makes exec() return Accepted, which the installed view turns into true.
  accept();
}

// ---- aorta concentration ----

CDlgAortaConcDCE::CDlgAortaConcDCE(TW_AORTACONCDCEDLG* values, QWidget* parent) : QDialog(parent), v_(values) {
  setObjectName(QStringLiteral("CDlgAortaConcDCE"));
  // Unlike the kidney dialog, the title here is always the fixed caption.
  setWindowTitle(toQt(CString(kAortaCaption)));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* files = new QFormLayout;
  caseFolder_ = edit(this, "CaseFolder", v_->caseFolder);
  perfusion_ = edit(this, "PerfusionOriginal", v_->perfusion);
  baseline_ = edit(this, "BaselineOriginal", v_->baseline);
  protonDensity_ = edit(this, "ProtonDensityOriginal", v_->protonDensity);
  aorta_ = edit(this, "AortaRoi", v_->aortaRoi);
  files->addRow(QStringLiteral("Case folder"), caseFolder_);
  files->addRow(QStringLiteral("Perfusion original"), perfusion_);
  files->addRow(QStringLiteral("Baseline original"), baseline_);
  files->addRow(QStringLiteral("Proton density original"), protonDensity_);
  files->addRow(QStringLiteral("Aorta ROI"), aorta_);
  layout->addLayout(files);
  addConversionRows(this, layout, v_->relaxivity, v_->inversionTime, v_->voxelBased, &relaxivity_, &inversion_,
                    &voxelBased_);
  QDialogButtonBox* box = okCancel(this);
  connect(box, &QDialogButtonBox::accepted, this, &CDlgAortaConcDCE::OnOk);
  layout->addWidget(box);
}

QLineEdit* CDlgAortaConcDCE::Field(const QString& label) const { return fieldByLabel(this, label); }

void CDlgAortaConcDCE::OnOk() {
  double relaxivity = 0, inversion = 0;
  // The relaxivity must lie in 0 to 1000 and the inversion time in 0 to 100000, both inclusive.
  // Failing either leaves v_ untouched and keeps the dialog open.
  if (!readValue(relaxivity_, L"Gadoteridol specific relaxivity", kAortaCaption, 0, 1000, &relaxivity) ||
      !readValue(inversion_, L"Inversion time", kAortaCaption, 0, 100000, &inversion))
    return;
  v_->caseFolder = fromQt(caseFolder_->text());
  v_->perfusion = fromQt(perfusion_->text());
  v_->baseline = fromQt(baseline_->text());
  v_->protonDensity = fromQt(protonDensity_->text());
  v_->aortaRoi = fromQt(aorta_->text());
  v_->relaxivity = relaxivity;
  v_->inversionTime = inversion;
  v_->voxelBased = voxelBased_->isChecked();
  accept();
}

// ---- PALVEN GFR ----

CDlgPalvenGFRWindow::CDlgPalvenGFRWindow(CDlgPalvenGFR* dialog, QWidget* parent) : QDialog(parent), d_(dialog) {
  // The object name "CDlgPalvenGFR" is what scripts and tests use to find this window.
  setObjectName(QStringLiteral("CDlgPalvenGFR"));
  setWindowTitle(toQt(CString(kGfrCaption)));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  // Lays out an edit beside a Browse button in one form row. It returns the button so the proton
  // density buttons can be stored and enabled or disabled with their edits.
  const auto browseRow = [this](QFormLayout* form, const QString& label, QLineEdit* e, const char* buttonName,
                                const std::function<void()>& pressed) {
    auto* row = new QHBoxLayout;
    row->addWidget(e);
    auto* button = new QPushButton(QStringLiteral("Browse"), this);
    button->setObjectName(QString::fromLatin1(buttonName));
    connect(button, &QPushButton::clicked, this, pressed);
    row->addWidget(button);
    form->addRow(label, row);
    return button;
  };
  // Makes a Browse handler for one edit. The picker opens in the folder of the path already typed,
  // or in the case folder when that path has no folder, and the edit changes only when a file is
  // actually chosen.
  const auto pickDocument = [this](QLineEdit* e) {
    return [this, e] {
      CString folder = PR_GetFileFolder(fromQt(e->text())), extension, path;
      if (folder.IsEmpty()) folder = fromQt(caseFolder_->text());
      int filterIndex = 0;
      if (TW_GetFilteredLoadName(fromQt(kTwkFilter), &folder, &filterIndex, &extension, &path)) e->setText(toQt(path));
    };
  };
  // The edits start empty and are filled from d_->values by showValues at the end of the
  // constructor.
  caseFolder_ = edit(this, "CaseFolder", CString());
  kidneyPerfusion_ = edit(this, "KidneyPerfusion", CString());
  aortaPerfusion_ = edit(this, "AortaPerfusion", CString());
  kidneyPd_ = edit(this, "KidneyPd", CString());
  aortaPd_ = edit(this, "AortaPd", CString());
  anatomy_ = edit(this, "Anatomy", CString());
  auto* top = new QFormLayout;
  browseRow(top, QStringLiteral("Case folder"), caseFolder_, "BrowseCase", [this] { OnBrowseCase(); });
  layout->addLayout(top);

  auto* perfusion = new QGroupBox(QStringLiteral("Perfusion, dynamic images"), this);
  auto* perfusionForm = new QFormLayout(perfusion);
  browseRow(perfusionForm, QStringLiteral("Kidney slice with ROI"), kidneyPerfusion_, "BrowseKidneyPerfusion",
            pickDocument(kidneyPerfusion_));
  browseRow(perfusionForm, QStringLiteral("Aorta slice with ROI"), aortaPerfusion_, "BrowseAortaPerfusion",
            pickDocument(aortaPerfusion_));
  layout->addWidget(perfusion);

  auto* pd = new QGroupBox(QStringLiteral("Proton density, dynamic images"), this);
  auto* pdForm = new QFormLayout(pd);
  // These two buttons are kept as members because OnStandardT1 disables them together with their
  // edits.
  browseKidneyPd_ = browseRow(pdForm, QStringLiteral("Kidney slice registered"), kidneyPd_, "BrowseKidneyPd",
                              pickDocument(kidneyPd_));
  browseAortaPd_ = browseRow(pdForm, QStringLiteral("Aorta slice with ROI"), aortaPd_, "BrowseAortaPd",
                             pickDocument(aortaPd_));
  layout->addWidget(pd);

  auto* anatomy = new QGroupBox(QStringLiteral("3D kidney segmented"), this);
  auto* anatomyForm = new QFormLayout(anatomy);
  browseRow(anatomyForm, QStringLiteral("Cortex and Medulla ROIs"), anatomy_, "BrowseAnatomy", pickDocument(anatomy_));
  layout->addWidget(anatomy);

  auto* conversion = new QGroupBox(QStringLiteral("Concentration conversion"), this);
  auto* conversionForm = new QFormLayout(conversion);
  // The number edits start at 0 here. showValues at the end of the constructor replaces them with
  // the stored values.
  relaxivity_ = number(this, "Relaxivity", 0);
  baselineStart_ = number(this, "BaselineStart", 0);
  baselineEnd_ = number(this, "BaselineEnd", 0);
  auto* baselineRow = new QHBoxLayout;
  baselineRow->addWidget(baselineStart_);
  baselineRow->addWidget(baselineEnd_);
  conversionForm->addRow(QStringLiteral("Specific relaxivity  (L/(mmol*sec))"), relaxivity_);
  conversionForm->addRow(QStringLiteral("Baseline (pre-contrast) frames [Start,End]"), baselineRow);
  standardT1_ = new QCheckBox(QStringLiteral("Use standard T1 (cortex=950 ms, medulla=1250 ms, blood=1500 ms)"), this);
  massRatio_ = new QCheckBox(QStringLiteral("Use Cortex\\Medulla 2:1 mass ratio"), this);
  conversionForm->addRow(standardT1_);
  conversionForm->addRow(massRatio_);
  // Ticking standard T1 greys out the proton density inputs straight away.
  connect(standardT1_, &QCheckBox::toggled, this, [this] { OnStandardT1(); });
  layout->addWidget(conversion);

  auto* fitting = new QGroupBox(QStringLiteral("Fitting"), this);
  auto* fittingLayout = new QVBoxLayout(fitting);
  weight_ = new QCheckBox(QStringLiteral("Weight cost by Cortex and Medulla volume  (uncheck for equal weights)"), this);
  fittingLayout->addWidget(weight_);
  layout->addWidget(fitting);

  auto* display = new QGroupBox(QStringLiteral("Display concentration"), this);
  auto* displayRow = new QHBoxLayout(display);
  const char* const names[] = {"Cortex", "Medulla", "Aorta"};
  // The loop index is passed to OnDisplay: 0 for Cortex, 1 for Medulla, 2 for Aorta.
  for (int which = 0; which < 3; ++which) {
    auto* b = new QPushButton(QString::fromLatin1(names[which]), this);
    b->setObjectName(QString::fromLatin1(names[which]));
    connect(b, &QPushButton::clicked, this, [this, which] { OnDisplay(which); });
    displayRow->addWidget(b);
  }
  layout->addWidget(display);

  auto* gfr = new QPushButton(QStringLiteral("GFR"), this);
  gfr->setObjectName(QStringLiteral("GFR"));
  connect(gfr, &QPushButton::clicked, this, [this] { OnGfr(); });
  layout->addWidget(gfr);
  QDialogButtonBox* box = okCancel(this);
  connect(box, &QDialogButtonBox::accepted, this, &CDlgPalvenGFRWindow::OnOk);
  layout->addWidget(box);
  // This call must come last, because OnStandardT1 inside it uses the proton density edits and
  // buttons created above.
  showValues();
}

// Looks up an edit by its visible row label; Browse rows resolve to their edit.
QLineEdit* CDlgPalvenGFRWindow::Field(const QString& label) const { return fieldByLabel(this, label); }

// Finds a button by object name, for example "BrowseCase", "Aorta" or "GFR".
QPushButton* CDlgPalvenGFRWindow::Button(const QString& objectName) const {
  return findChild<QPushButton*>(objectName);
}

// Copies every stored value into the widgets. The relaxivity uses 10 significant digits, and the
// baseline frames are written as plain integers.
void CDlgPalvenGFRWindow::showValues() {
  const TW_PALVENGFR& v = d_->values;
  caseFolder_->setText(toQt(v.caseFolder));
  kidneyPerfusion_->setText(toQt(v.kidneyPerfusion));
  aortaPerfusion_->setText(toQt(v.aortaPerfusion));
  kidneyPd_->setText(toQt(v.kidneyPd));
  aortaPd_->setText(toQt(v.aortaPd));
  anatomy_->setText(toQt(v.anatomy));
  relaxivity_->setText(QString::number(v.relaxivity, 'g', 10));
  baselineStart_->setText(QString::number(v.baselineStart));
  baselineEnd_->setText(QString::number(v.baselineEnd));
  standardT1_->setChecked(v.useStandardT1);
  massRatio_->setChecked(v.massRatio21);
  weight_->setChecked(v.weightByVolume);
  // The explicit call is needed because setChecked emits toggled only when the state changes.
  // Without it, the enabled state could disagree with a stored value that matches the checkbox's
  // current state.
  OnStandardT1();
}

// Validates the relaxivity (0 to 100) and both baseline frames (0 to 1000 each) before writing
// anything. A false result therefore leaves d_->values exactly as it was.
bool CDlgPalvenGFRWindow::PullValues() {
  double relaxivity = 0;
  int start = 0, end = 0;
  const wchar_t* baseline = L"Baseline (pre-contrast) frames [Start,End]";
  if (!readValue(relaxivity_, L"Specific relaxivity  (L/(mmol*sec))", kGfrCaption, 0, 100, &relaxivity) ||
      !readInteger(baselineStart_, baseline, kGfrCaption, 0, 1000, &start) ||
      !readInteger(baselineEnd_, baseline, kGfrCaption, 0, 1000, &end))
    return false;
  // Writes into the shared values that DerivePaths, DisplayConcentration and CalculateGfr read.
  TW_PALVENGFR& v = d_->values;
  v.caseFolder = fromQt(caseFolder_->text());
  v.kidneyPerfusion = fromQt(kidneyPerfusion_->text());
  v.aortaPerfusion = fromQt(aortaPerfusion_->text());
  v.kidneyPd = fromQt(kidneyPd_->text());
  v.aortaPd = fromQt(aortaPd_->text());
  v.anatomy = fromQt(anatomy_->text());
  v.relaxivity = relaxivity;
  v.baselineStart = start;
  v.baselineEnd = end;
  v.useStandardT1 = standardT1_->isChecked();
  v.massRatio21 = massRatio_->isChecked();
  v.weightByVolume = weight_->isChecked();
  return true;
}

// The order matters. The folder is asked for first, so a cancelled pick changes nothing. Then the
// typed values are pulled in, so edits made so far are not lost when the derived paths are shown.
// An invalid number drops the chosen folder.
void CDlgPalvenGFRWindow::OnBrowseCase() {
  CString folder = fromQt(caseFolder_->text());
  if (!TW_SpecifyFolder(&folder)) return;
  if (!PullValues()) return;
  // Set after PullValues, so the picked folder replaces whatever text the case folder edit held.
  d_->values.caseFolder = folder;
  d_->DerivePaths();
  showValues();
}

// With standard T1 on, the proton density edits and their Browse buttons are disabled. Their texts
// are kept and still pulled into the values.
void CDlgPalvenGFRWindow::OnStandardT1() {
  const bool measured = !standardT1_->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(kidneyPd_), static_cast<QWidget*>(aortaPd_),
                     static_cast<QWidget*>(browseKidneyPd_), static_cast<QWidget*>(browseAortaPd_)})
    w->setEnabled(measured);
}

// Pulling first means the display uses the values on screen. After invalid input only the message
// box appears and the window stays open.
void CDlgPalvenGFRWindow::OnDisplay(int which) {
  if (PullValues()) d_->DisplayConcentration(which);
}

// Like OnDisplay, the GFR is computed only when every number reads within range, and the window
// stays open afterwards.
void CDlgPalvenGFRWindow::OnGfr() {
  if (PullValues()) d_->CalculateGfr();
}

// Closes with Accepted only when all the values read. Otherwise the message box points at the bad
// field and the window stays open.
void CDlgPalvenGFRWindow::OnOk() {
  if (PullValues()) accept();
}

// ---- result ----

CDlgGfrResult::CDlgGfrResult(const TW_GFRRESULT& result, QWidget* parent) : QDialog(parent), r_(result) {
  setObjectName(QStringLiteral("CDlgGfrResult"));
  setWindowTitle(QStringLiteral("GFR "));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  report_ = new QLabel(toQt(r_.report), this);
  report_->setObjectName(QStringLiteral("Report"));
  // The report can be selected with the mouse so it can be copied, but it cannot be edited.
  report_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont fixed(QStringLiteral("Monospace"));
  // The TypeWriter hint keeps the fallback fixed-width even where no font named "Monospace"
  // exists, so the report's columns stay aligned.
  fixed.setStyleHint(QFont::TypeWriter);
  report_->setFont(fixed);
  layout->addWidget(report_);
  auto* fits = new QHBoxLayout;
  const char* const names[] = {"Show cortex fit", "Show medulla fit"};
  for (int which = 0; which < 2; ++which) {
    auto* b = new QPushButton(QString::fromLatin1(names[which]), this);
    // The index picks the fit: 0 for the cortex and 1 for the medulla.
    connect(b, &QPushButton::clicked, this, [this, which] { r_.ShowFit(which); });
    fits->addWidget(b);
  }
  layout->addLayout(fits);
  QDialogButtonBox* box = okCancel(this);
  // The result window has nothing to validate, so OK accepts directly and Cancel rejects through
  // okCancel.
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(box);
}

// Registers one view per dialog. Each builds the window on the stack with the active window as
// parent, runs it through twkdx::runModal, and returns true only when the user pressed OK and the
// values passed validation.
void TW_InstallKidneyFiltrationDialogs() {
  TW_SetKidneyConcDCEView([](TW_KIDNEYCONCDCEDLG* values) {
    return twkdx::runModal([values] {
      CDlgKidneyConcDCE dialog(values, QApplication::activeWindow());
      return dialog.exec() == QDialog::Accepted;
    });
  });
  TW_SetAortaConcDCEView([](TW_AORTACONCDCEDLG* values) {
    return twkdx::runModal([values] {
      CDlgAortaConcDCE dialog(values, QApplication::activeWindow());
      return dialog.exec() == QDialog::Accepted;
    });
  });
  TW_SetPalvenGfrView([](CDlgPalvenGFR* d) {
    return twkdx::runModal([d] {
      // This window writes straight into d_->values, so pressing a Browse, Display or GFR button
      // changes the values even if the window is later cancelled.
      CDlgPalvenGFRWindow dialog(d, QApplication::activeWindow());
      return dialog.exec() == QDialog::Accepted;
    });
  });
  TW_SetGfrResultView([](const TW_GFRRESULT& result) {
    return twkdx::runModal([&result] {
      CDlgGfrResult dialog(result, QApplication::activeWindow());
      return dialog.exec() == QDialog::Accepted;
    });
  });
}
