/*
 * Builds and runs the user interface options dialog. Some controls act at once: the interpolation,
 * film view and orientation boxes write their option and redraw every open view, the visual style
 * and toolbar alignment call the hooks of TW_UserOptHooks, and the background button recolours
 * every open document. ApplyOk writes all remaining options, but only once the temp folder is
 * found usable. For the three display switches, shown_ keeps the user's switches at opening, so
 * ApplyOk can tell which ones the user changed. TW_DlgUserOpt runs the dialog modally, or shows it
 * and applies at once.
 */
#include "DlgUserOpt.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

#include "DisplaySwitches.h"
#include "DrawDoc.h"
#include "FilePickers.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiHelpers.h"
#include "paths/FilePaths.h"

// One hook set for the program, made on first use; callers skip any hook left empty.
TW_USEROPT_HOOKS& TW_UserOptHooks() {
  static TW_USEROPT_HOOKS hooks;
  return hooks;
}

namespace {

QString toQt(const CString& s) { return QString::fromStdWString(s.wstr()); }
CString fromQt(const QString& s) { return CString(s.toStdWString()); }

// Every view of every open document, each document's active view once more last.
void redrawAllOpenViews() {
  for (CDrawDoc* doc : TW_GetAllDocuments()) CDrawDoc::RedrawAllViews(doc, false);
}

// Entries are added in order; a current index that is negative or past the end selects the first
// entry.
QComboBox* list(QWidget* parent, std::initializer_list<const char*> entries, int current) {
  auto* box = new QComboBox(parent);
  for (const char* e : entries) box->addItem(QString::fromUtf8(e));
  box->setCurrentIndex(current >= 0 && current < box->count() ? current : 0);
  return box;
}

QCheckBox* check(QWidget* parent, const char* text, bool on) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setChecked(on);
  return box;
}


}  // namespace

// Size in MB of 1e6 bytes, with one decimal: 2,500,000 bytes show as 2.5 MB; zero or a negative
// size shows 0.0.
QString CDlgUserOpt::TempFolderLabel(const CString& folder) {
  const int64_t bytes = PR_FolderSize(folder.GetString());
  CString text;
  text.Format(L"Temp folder (%8.1lf MB)", bytes > 0 ? double(bytes) / 1e6 : 0.0);
  return toQt(text);
}

CDlgUserOpt::CDlgUserOpt(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("User Interface Options"));
  const USEROPT& o = TW_Options();
  auto* layout = new QVBoxLayout(this);

  auto* interp = new QGroupBox(QStringLiteral("Use interpolation"), this);
  auto* interpRow = new QHBoxLayout(interp);
  // The user's switches, not the ones a live window or a workflow holds off just now.
  shown_ = TW_DISPLAY_SWITCHES_HELD::Users();
  interpVols = check(interp, "Volumes", shown_.interpVols);
  interpRois = check(interp, "ROIs", shown_.interpRois);
  interpPmaps = check(interp, "Real volumes", shown_.interpPmaps);
  // Film view is read from the options, not from the display switches.
  interpFilm = check(interp, "Film View", o.interpFilmView);
  for (QCheckBox* b : {interpVols, interpRois, interpPmaps, interpFilm}) interpRow->addWidget(b);
  layout->addWidget(interp);

  dicomCompress = check(this, "Loselessly compress DICOM file when saving (JpegLS)", o.dicomCompress);
  compressHeaders = check(this, "Compress DICOM headers when saving to TWK file", o.compressDicomInTwk);
  loadDynamic = check(this, "Load dynamic modelling settings from TWK file", o.loadDmdbFromTwk);
  verifyModality = check(this, "Specify missing Modality when loading volumes", o.verifyModality);
  autoTile = check(this, "Automatically tile when a new window is created", o.autoTile);
  orientation = check(this, "Patient orientation", o.displayOrient);
  for (QCheckBox* b : {dicomCompress, compressHeaders, loadDynamic, verifyModality, autoTile, orientation})
    layout->addWidget(b);

  auto* form = new QFormLayout;
  // Each saved option is an index into its list in this order; an index out of range shows the
  // first entry.
  volCursor = list(this, {"Regular", "Multiprojection Synchronize on left mouse click"}, o.volCursor);
  interpolation = list(this, {"Nearest Neighbor", "Tri linear", "Wsinc2", "Wsinc3", "Wsinc4"}, o.defaultInterpolation);
  toolbarAlign = list(this, {"Left", "Top", "Right", "Bottom"}, o.toolbarAlign);
  openLayout = list(this, {"FilmView", "Single Slice", "Axial, Sagittal and Coronal projections"}, o.imageOpenLayout);
  visualStyle = list(this, {"Basic", "Aqua", "Luna Blue", "Obsidian", "Silver"}, o.visualStyle);
  convention = list(this, {"Original Data", "Radiological", "Neurological"}, o.projViewConvention);
  form->addRow(QStringLiteral("Volumetric cursor"), volCursor);
  form->addRow(QStringLiteral("Default interpolation"), interpolation);
  form->addRow(QStringLiteral("Toolbar alignment"), toolbarAlign);
  form->addRow(QStringLiteral("Image open layout"), openLayout);
  form->addRow(QStringLiteral("Visual style"), visualStyle);
  form->addRow(QStringLiteral("Projection view convention"), convention);
  layout->addLayout(form);

  auto* temp = new QGridLayout;
  // The label shows the size of the folder in force at opening.
  tempSize = new QLabel(TempFolderLabel(o.tempFolder), this);
  tempFolder = new QLineEdit(toQt(o.tempFolder), this);
  browse = new QPushButton(QStringLiteral("Browse"), this);
  clear = new QPushButton(QStringLiteral("Clear"), this);
  temp->addWidget(tempSize, 0, 0, 1, 3);
  temp->addWidget(tempFolder, 1, 0);
  temp->addWidget(browse, 1, 1);
  temp->addWidget(clear, 1, 2);
  layout->addLayout(temp);
  background = new QPushButton(QStringLiteral("Document background"), this);
  layout->addWidget(background);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // A display switch the user sets here is theirs, also when a live window or workflow holds the
  // switches off just now: they get it back when it ends.
  connect(interpVols, &QCheckBox::toggled, this, [this](bool on) {
    immediate(&TW_EditOptions().interpVols, on);
    TW_DISPLAY_SWITCHES_HELD::UserSets(&TW_DISPLAY_SWITCHES::interpVols, on ? 1 : 0);
  });
  connect(interpRois, &QCheckBox::toggled, this, [this](bool on) {
    immediate(&TW_EditOptions().interpRois, on);
    TW_DISPLAY_SWITCHES_HELD::UserSets(&TW_DISPLAY_SWITCHES::interpRois, on ? 1 : 0);
  });
  connect(interpPmaps, &QCheckBox::toggled, this, [this](bool on) {
    immediate(&TW_EditOptions().interpPmaps, on);
    TW_DISPLAY_SWITCHES_HELD::UserSets(&TW_DISPLAY_SWITCHES::interpPmaps, on ? 1 : 0);
  });
  // Film view and orientation act at once too, but they are not display switches, so no hold is
  // told.
  connect(interpFilm, &QCheckBox::toggled, this, [this](bool on) { immediate(&TW_EditOptions().interpFilmView, on); });
  connect(orientation, &QCheckBox::toggled, this, [this](bool on) { immediate(&TW_EditOptions().displayOrient, on); });
  // The style is stored and applied as soon as it is chosen, before OK.
  connect(visualStyle, &QComboBox::currentIndexChanged, this, [](int style) {
    TW_EditOptions().visualStyle = style;
    if (TW_UserOptHooks().applyVisualStyle) TW_UserOptHooks().applyVisualStyle(style);
  });
  // This only docks the toolbar; the option itself is written by ApplyOk.
  connect(toolbarAlign, &QComboBox::currentIndexChanged, this, [](int edge) {
    if (TW_UserOptHooks().dockToolbar) TW_UserOptHooks().dockToolbar(edge);
  });
  // Browse changes only the edit and the size label; the folder takes effect at OK.
  connect(browse, &QPushButton::clicked, this, [this] {
    CString folder = fromQt(tempFolder->text());
    if (!TW_SpecifyFolder(&folder)) return;
    tempFolder->setText(toQt(folder));
    tempSize->setText(TempFolderLabel(folder));
  });
  connect(clear, &QPushButton::clicked, this, [this] { onClear(); });
  connect(background, &QPushButton::clicked, this, [this] { onBackground(); });
}

// Stores 1 or 0 and redraws every open view, so a toggle shows before OK.
void CDlgUserOpt::immediate(uint8_t* option, bool on) {
  *option = on ? 1 : 0;
  redrawAllOpenViews();
}

void CDlgUserOpt::onClear() {
  // Only the folder the program works in is emptied; a folder merely typed in the edit is not.
  const CString inForce = TW_Options().tempFolder;
  const CString typed = fromQt(tempFolder->text());
  if (inForce.IsEmpty() || !PR_SameFile(typed, inForce)) {
    CString text;
    text.Format(L"Only the temporary folder in force can be cleared:\n%s", inForce.GetString());
    twk::messageBox(text, MB_OK | MB_ICONINFORMATION);
    return;
  }
  // Asks with the number of files, defaulting to No; after deleting, the size label is refreshed.
  CString question;
  question.Format(L"Clear Temporary Folder?\n%s\n%lld files will be deleted", inForce.GetString(),
                  static_cast<long long>(TW_CountFolderFiles(inForce)));
  if (!twk::askYesNoDefaultNo(question)) return;
  TW_DeleteFolderFiles(inForce);
  tempSize->setText(TempFolderLabel(inForce));
}

void CDlgUserOpt::onBackground() {
  // The colour is stored in the options and set on every open document at once, without waiting
  // for OK.
  COLORREF colour = TW_Options().docBackgroundColor;
  if (!TW_ChooseColor(&colour)) return;
  TW_EditOptions().docBackgroundColor = colour;
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    doc->backgroundColor = colour;
    CDrawDoc::RedrawAllViews(doc, false);
  }
}

bool CDlgUserOpt::ApplyOk() {
  // The folder is trimmed before the checks; an empty or unusable folder refuses OK with a message
  // and changes no option.
  const CString folder = fromQt(tempFolder->text().trimmed());
  if (folder.IsEmpty() || !PR_UsableFolder(folder.GetString(), false)) {
    CString text;
    text.Format(L"Temporary folder %s is not usable.\nPlease set temporary folder to an accessible folder",
                folder.GetString());
    twk::messageBox(text, MB_OK | MB_ICONINFORMATION);
    return false;
  }
  USEROPT& o = TW_EditOptions();
  // A switch left as the box showed it stays as it is in force (held off by a live window or a
  // workflow, it stays held; the user's comes back when the hold ends); one the user changed is
  // theirs now and when the hold ends.
  const auto apply = [&o, this](uint8_t TW_DISPLAY_SWITCHES::*field, uint8_t USEROPT::*option, const QCheckBox* box) {
    const uint8_t value = box->isChecked() ? 1 : 0;
    // With the switch shown on and the box still ticked, the option is not written; shown on and
    // unticked, the option becomes 0. The hold is told the value either way.
    if (value != shown_.*field) o.*option = value;
    TW_DISPLAY_SWITCHES_HELD::UserSets(field, value);
  };
  apply(&TW_DISPLAY_SWITCHES::interpVols, &USEROPT::interpVols, interpVols);
  apply(&TW_DISPLAY_SWITCHES::interpRois, &USEROPT::interpRois, interpRois);
  apply(&TW_DISPLAY_SWITCHES::interpPmaps, &USEROPT::interpPmaps, interpPmaps);
  // The remaining options are written as the controls show them.
  o.interpFilmView = interpFilm->isChecked();
  o.dicomCompress = dicomCompress->isChecked();
  o.compressDicomInTwk = compressHeaders->isChecked();
  o.loadDmdbFromTwk = loadDynamic->isChecked();
  o.verifyModality = verifyModality->isChecked();
  o.autoTile = autoTile->isChecked();
  o.displayOrient = orientation->isChecked();
  o.volCursor = volCursor->currentIndex();
  o.defaultInterpolation = interpolation->currentIndex();
  o.toolbarAlign = toolbarAlign->currentIndex();
  o.imageOpenLayout = openLayout->currentIndex();
  o.visualStyle = visualStyle->currentIndex();
  o.projViewConvention = convention->currentIndex();
  o.tempFolder = folder;
  redrawAllOpenViews();
  return true;
}

// The dialog closes only when ApplyOk takes the values; otherwise it stays open.
void CDlgUserOpt::accept() {
  if (ApplyOk()) QDialog::accept();
}

// In silent mode the dialog is shown rather than run, ApplyOk writes its controls, which start
// from the current options, and the dialog is destroyed on return.
bool TW_DlgUserOpt(bool silentApply) {
  CDlgUserOpt dialog(QApplication::activeWindow());
  if (!silentApply) return dialog.exec() == QDialog::Accepted;
  dialog.show();
  return dialog.ApplyOk();
}
