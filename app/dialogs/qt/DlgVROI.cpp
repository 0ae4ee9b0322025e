/*
 * Builds and runs the vector-ROI properties panel over the bound set's HIGHOBJ record. Each edit
 * handler first calls readFields, which parses every control and snapshots the record and style.
 * It then builds a candidate copy of the record, checks it with takes, writes it back and calls
 * changed. changed recomputes the shown values, rewrites the controls, redraws the views and marks
 * the document modified only when the record or style differs from the snapshot. Shown values are
 * in the chosen unit: f_ holds each axis's factor (spacing in mm, 1 in voxels), so edits divide by
 * it and display multiplies by it.
 */
#include "DlgVROI.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "PanelSlots.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "UiHelpers.h"
#include "VectorRois.h"
#include "ViewGeometry.h"
#include "Vol.h"

namespace {

// The unit every new panel starts with; a closing panel leaves its own here.
int g_VroiUnit = 0;

// When set, a modal TW_OpenDlgVROI shows the panel, runs this script on it and accepts, in place
// of exec.
std::function<void(CDlgVROI&)> g_modalScript;

// The main frame's slot of the vector-ROI panel.
constexpr int kVroiSlot = 3;

// Rounds to the nearest multiple of 1e-5, so a millimetre product such as 0.7 * 3 =
// 2.0999999999999996 is held and shown as 2.1.
double roundTo1e5(double v) { return std::floor(v / 1e-5 + 0.5) * 1e-5; }

// Twelve significant digits with trailing zeros dropped: 2.5 shows as "2.5", not "2.500000".
QString number(double v) { return QString::number(v, 'g', 12); }

// The edit's number within [lo, hi]; false (the value kept) when the text is no number or lies outside.
bool readNumber(const QLineEdit* edit, double lo, double hi, double* value) {
  bool ok = false;
  const double v = edit->text().trimmed().toDouble(&ok);
  // isfinite keeps infinities and NaN out even when they parse; *value is untouched on every
  // refusal.
  if (!ok || !std::isfinite(v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// The colour swatch: painted with the object's colour; a double click asks for a new one.
class CVroiSwatch : public QWidget {
 public:
  explicit CVroiSwatch(CDlgVROI* panel) : QWidget(panel), panel_(panel) {
    setObjectName(QStringLiteral("Colour"));
    setMinimumSize(40, 20);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // An unbound panel paints a neutral grey; its R, G and B bytes are equal, so byte order does
    // not matter.
    const COLORREF c = panel_->Object() ? panel_->Colour() : 0xC0C0C0;
    p.fillRect(rect(), QColor(GetRValue(c), GetGValue(c), GetBValue(c)));
  }
  void mouseDoubleClickEvent(QMouseEvent*) override {
    // EnableControls disables the swatch when no ROI is bound, so a double click then does
    // nothing.
    if (isEnabled()) panel_->OnColour();
  }

 private:
  CDlgVROI* panel_;
};

// The caption is both the label text and the edit's object name, by which tests find the edit.
QLineEdit* addEdit(QGridLayout* grid, QWidget* parent, const char* caption, int row, int column) {
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(caption));
  grid->addWidget(label, row, column);
  grid->addWidget(edit, row, column + 1);
  return edit;
}

}  // namespace

CDlgVROI::CDlgVROI(CDrawSet* object, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Vector ROI Properties"));
  // The unit the last panel closed with, so a new panel opens in it.
  unit = g_VroiUnit;
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  nameEdit = addEdit(grid, this, "Name", 0, 0);
  swatch = new CVroiSwatch(this);
  grid->addWidget(swatch, 0, 2);
  unitCombo = new QComboBox(this);
  unitCombo->setObjectName(QStringLiteral("Units"));
  unitCombo->addItems({QStringLiteral("voxels"), QStringLiteral("mm")});
  grid->addWidget(unitCombo, 0, 3);
  static const char* const coordCaptions[6] = {"X0", "X1", "Y0", "Y1", "Z0", "Z1"};
  // Pairs share a row: X0 at row 1 column 0, X1 at row 1 column 2, Y0 at row 2 column 0, and so on
  // to Z1 at row 3 column 2.
  for (int i = 0; i < 6; ++i) coordEdit[i] = addEdit(grid, this, coordCaptions[i], 1 + i / 2, (i % 2) * 2);
  static const char* const sizeCaptions[3] = {"Width:", "Height:", "Depth:"};
  static const char* const centreCaptions[3] = {"X:", "Y:", "Z:"};
  for (int i = 0; i < 3; ++i) {
    sizeEdit[i] = addEdit(grid, this, sizeCaptions[i], 4 + i, 0);
    centreEdit[i] = addEdit(grid, this, centreCaptions[i], 4 + i, 2);
  }
  grid->addWidget(new QLabel(QStringLiteral("Dynamic index interval"), this), 7, 0, 1, 2);
  startEdit = addEdit(grid, this, "Start", 8, 0);
  endEdit = addEdit(grid, this, "End", 8, 2);
  layout->addLayout(grid);

  auto* row = new QHBoxLayout;
  const auto button = [this, row](const char* caption, void (CDlgVROI::*action)()) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(QString::fromLatin1(caption));
    // None of these buttons becomes the default, so Return in an edit goes to the button box and
    // does not press Center or Undo.
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    row->addWidget(b);
    return b;
  };
  centerButton = button("Center", &CDlgVROI::OnCenter);
  fullVolumeButton = button("Full Volume", &CDlgVROI::OnFullVolume);
  allTimepointsButton = button("All Timepoints", &CDlgVROI::OnAllTimepoints);
  scaleButton = button("Scale Dimensions", &CDlgVROI::OnScaleDimensions);
  undoButton = button("Undo", &CDlgVROI::OnUndo);
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // Edits commit when they lose focus (or on Return).
  connect(nameEdit, &QLineEdit::editingFinished, this, [this] { OnName(); });
  for (QLineEdit* e : coordEdit) connect(e, &QLineEdit::editingFinished, this, [this] { OnCoordinates(); });
  for (QLineEdit* e : {startEdit, endEdit}) connect(e, &QLineEdit::editingFinished, this, [this] { OnTimes(); });
  for (int i = 0; i < 3; ++i) {
    connect(sizeEdit[i], &QLineEdit::editingFinished, this, [this, i] { OnSize(i); });
    connect(centreEdit[i], &QLineEdit::editingFinished, this, [this, i] { OnCentre(i); });
  }
  unitCombo->setCurrentIndex(unit);
  // activated fires only on a user choice, so writeFields setting the index does not call OnUnit
  // back.
  connect(unitCombo, qOverload<int>(&QComboBox::activated), this, [this] { OnUnit(); });

  SetObject(object);
  // Shown values are computed without a redraw; writeFields then fills the controls, which stay
  // disabled when SetObject refused the object.
  UpdateFromObject(true);
  writeFields();
  EnableControls(object_ != nullptr);
}

CDlgVROI::~CDlgVROI() {
  g_VroiUnit = unit;
  // The base class hides a window deleted while shown, after the members have gone: the edit that
  // loses the focus then must not reach its handler.
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
}

HIGHOBJ* CDlgVROI::record() const { return object_ ? object_->vroi : nullptr; }

double CDlgVROI::factor(int axis) const { return f_[axis]; }

void CDlgVROI::SetObject(CDrawSet* object) {
  // Anything but a vector-ROI set that has a record leaves the panel unbound.
  object_ = object && object->IsVectorRoi() && object->vroi ? object : nullptr;
  // Every derived value is reset first, so an unbound panel or an owner without volume or spacing
  // shows zeros.
  w_ = h_ = d_ = t_ = 0;
  spc_[0] = spc_[1] = spc_[2] = 0;
  colour_ = 0;
  start = end = 0;
  undo_ = HIGHOBJ{};
  if (!object_) {
    name = L"none selected";
    return;
  }
  const HIGHOBJ& h = *object_->vroi;
  if (CDrawSet* owner = h.owner) {
    // Sizes of the owner's layer with the most time points, else of its first volume layer.
    int maxT = 0, index = 0;
    const CVol* sized = owner->MaxT(&maxT, &index) ? owner->GetLayerVol(index) : nullptr;
    if (!sized || !sized->frame) sized = owner->GetLayerVol(0);
    if (sized && sized->frame) {
      w_ = sized->W();
      h_ = sized->H();
      d_ = sized->D();
      t_ = sized->T();
    }
    if (const CVol* base = owner->GetBaseVol(); base && base->Spc()) {
      spc_[0] = base->Spc()->x;
      spc_[1] = base->Spc()->y;
      spc_[2] = base->Spc()->z;
    }
  }
  // The record's times count from 0, the fields from 1: t0 = 0 shows as Start 1.
  start = h.t0 + 1;
  end = h.t1 + 1;
  colour_ = object_->style.fillColor;
  // The label is a fixed char array that may fill it with no NUL, so strnlen bounds the read.
  name = CString::fromUtf8(std::string(h.label, strnlen(h.label, sizeof h.label)));
  // The whole record as bound; Undo returns to it however many edits follow.
  undo_ = h;
}

void CDlgVROI::UpdateFromObject(bool skipDisplay) {
  HIGHOBJ* h = record();
  if (h) {
    // The box is clipped to the volume when the two overlap; a box that misses it stays as it is.
    const double lo[3] = {0, 0, 0}, hi[3] = {double(w_), double(h_), double(d_)};
    double* a0[3] = {&h->x0, &h->y0, &h->z0};
    double* a1[3] = {&h->x1, &h->y1, &h->z1};
    bool overlap = true;
    for (int k = 0; k < 3; ++k)
      if (*a0[k] > hi[k] || lo[k] > *a1[k]) overlap = false;
    // The clip writes into the record itself. Example: width 100 and x 90..120 become 90..100,
    // while x 150..160 misses and stays.
    if (overlap)
      for (int k = 0; k < 3; ++k) {
        *a0[k] = std::max(*a0[k], lo[k]);
        *a1[k] = std::min(*a1[k], hi[k]);
      }
  }
  // Spacing is used only in mm and with a record. Example: x0 = 10 voxels at spacing 0.7 shows as
  // X0 = 7.
  for (int k = 0; k < 3; ++k) f_[k] = unit == 1 && h ? spc_[k] : 1.0;
  if (h) {
    X0 = roundTo1e5(f_[0] * h->x0);
    X1 = roundTo1e5(f_[0] * h->x1);
    Y0 = roundTo1e5(f_[1] * h->y0);
    Y1 = roundTo1e5(f_[1] * h->y1);
    Z0 = roundTo1e5(f_[2] * h->z0);
    Z1 = roundTo1e5(f_[2] * h->z1);
  } else {
    X0 = X1 = Y0 = Y1 = Z0 = Z1 = 0;
    start = end = 0;
  }
  // Sizes and centres come from the rounded coordinates, so they agree with what the edits show.
  width = X1 - X0;
  height = Y1 - Y0;
  depth = Z1 - Z0;
  centreX = (X0 + X1) / 2;
  centreY = (Y0 + Y1) / 2;
  centreZ = (Z0 + Z1) / 2;
  if (skipDisplay) return;
  writeFields();
  if (object_ && object_->document) {
    object_->document->RedrawAllViews(false);
    if (CDrawView* view = object_->document->GetActiveOrFirstView()) view->SetViewCursor(TW_CURSOR::Arrow);
  }
}

void CDlgVROI::writeFields() {
  const QSignalBlocker block(unitCombo);
  nameEdit->setText(QString::fromStdString(name.toUtf8()));
  const double coords[6] = {X0, X1, Y0, Y1, Z0, Z1};
  for (int i = 0; i < 6; ++i) coordEdit[i]->setText(number(coords[i]));
  const double sizes[3] = {width, height, depth}, centres[3] = {centreX, centreY, centreZ};
  for (int i = 0; i < 3; ++i) {
    sizeEdit[i]->setText(number(sizes[i]));
    centreEdit[i]->setText(number(centres[i]));
  }
  startEdit->setText(QString::number(start));
  endEdit->setText(QString::number(end));
  unitCombo->setCurrentIndex(unit);
  swatch->update();
}

void CDlgVROI::EnableControls(bool enable) {
  for (QWidget* w : {static_cast<QWidget*>(nameEdit), static_cast<QWidget*>(startEdit),
                     static_cast<QWidget*>(endEdit), static_cast<QWidget*>(unitCombo),
                     static_cast<QWidget*>(centerButton), static_cast<QWidget*>(fullVolumeButton),
                     static_cast<QWidget*>(allTimepointsButton), static_cast<QWidget*>(scaleButton),
                     static_cast<QWidget*>(undoButton), swatch})
    w->setEnabled(enable);
  for (QLineEdit* e : coordEdit) e->setEnabled(enable);
  for (int i = 0; i < 3; ++i) {
    sizeEdit[i]->setEnabled(enable);
    centreEdit[i]->setEnabled(enable);
  }
}

bool CDlgVROI::readFields() {
  // What the document file keeps of the ROI before the action that reads the fields.
  if (const HIGHOBJ* h = record()) {
    // The snapshot that changed compares against, taken before any handler edits the record.
    stored_ = *h;
    storedStyle_ = object_->style;
  }
  // A field outside its range or not a number keeps its shown value.
  name = CString::fromUtf8(nameEdit->text().toStdString());
  double* coords[6] = {&X0, &X1, &Y0, &Y1, &Z0, &Z1};
  // X and Y coordinates accept 0 .. 1e6, Z only 0 .. 100000; a refused field keeps its old value
  // and is rewritten later.
  for (int i = 0; i < 6; ++i) readNumber(coordEdit[i], 0, i < 4 ? 1e6 : 100000, coords[i]);
  double* sizes[3] = {&width, &height, &depth};
  double* centres[3] = {&centreX, &centreY, &centreZ};
  for (int i = 0; i < 3; ++i) {
    readNumber(sizeEdit[i], 0, 10000, sizes[i]);
    readNumber(centreEdit[i], 0, 1e6, centres[i]);
  }
  // With no time information (t_ = 0) both times pin to 0. Otherwise, with t_ = 5, Start 0 becomes
  // 1 and End 9 becomes 5; int() truncates 2.7 to 2.
  const int lowest = std::min(1, t_);
  double s = start, e = end;
  readNumber(startEdit, -2147483648.0, 2147483647.0, &s);
  readNumber(endEdit, -2147483648.0, 2147483647.0, &e);
  // Time points outside 1 .. T are clamped into it.
  start = std::clamp(int(s), lowest, std::max(lowest, t_));
  end = std::clamp(int(e), lowest, std::max(lowest, t_));
  unit = std::clamp(unitCombo->currentIndex(), 0, 1);
  // Handlers stop here when no ROI is bound, after the fields have still been read.
  return record() != nullptr;
}

bool CDlgVROI::takes(const HIGHOBJ& edited) {
  // The panel makes no ROI that "Load Vector ROIs" would refuse: a file saved with it would then
  // not load. The record stays as it was and the fields show it again.
  CString fault;
  if (edited.t0 > edited.t1)
    fault = FmtStr(L"Start %d is after End %d", edited.t0 + 1, edited.t1 + 1);
  else if (w_ > 0 && h_ > 0 && d_ > 0)
    fault = TW_VectRoiFault(edited, std::array<double, 3>{double(w_), double(h_), double(d_)}.data(), std::max(t_, 1));
  if (fault.IsEmpty()) return true;
  twk::doc::message(L"Vector ROI Properties", fault + L" : not taken");
  // readFields overwrote start and end with the refused values, so they are taken back from the
  // record before every field is rewritten.
  start = record()->t0 + 1;
  end = record()->t1 + 1;
  UpdateFromObject(false);
  return false;
}

void CDlgVROI::changed() {
  UpdateFromObject(false);
  // The document is changed when its file would keep something else: a field committed as it was,
  // or a button that leaves the box as it is, changes nothing.
  const HIGHOBJ* h = record();
  // Compared are the label up to its array size, the record's bytes from kind to its end, and the
  // whole style.
  const bool same = h && std::strncmp(h->label, stored_.label, sizeof h->label) == 0 &&
                    std::memcmp(&h->kind, &stored_.kind, sizeof(HIGHOBJ) - offsetof(HIGHOBJ, kind)) == 0 &&
                    std::memcmp(&object_->style, &storedStyle_, sizeof storedStyle_) == 0;
  if (!same && object_ && object_->document) object_->document->SetModifiedFlag();
}

void CDlgVROI::OnName() {
  if (!readFields()) return;
  HIGHOBJ* h = record();
  TW_SetVectRoiLabel(h, name.toUtf8().c_str());
  // Re-read from the stored label, so the field shows what the record kept, not what was typed.
  name = CString::fromUtf8(std::string(h->label, strnlen(h->label, sizeof h->label)));
  changed();
}

void CDlgVROI::OnCoordinates() {
  if (!readFields()) return;
  HIGHOBJ box = *record();
  // Shown units back to voxels: X0 = 7 mm at spacing 0.7 gives x0 = 10.
  box.x0 = X0 / f_[0];
  box.x1 = X1 / f_[0];
  box.y0 = Y0 / f_[1];
  box.y1 = Y1 / f_[1];
  box.z0 = Z0 / f_[2];
  box.z1 = Z1 / f_[2];
  if (!takes(box)) return;
  *record() = box;
  object_->ComputeBounds();
  changed();
}

void CDlgVROI::OnTimes() {
  if (!readFields()) return;
  HIGHOBJ times = *record();
  // The shown 1-based times back to the record's 0-based ones.
  times.t0 = start - 1;
  times.t1 = end - 1;
  if (!takes(times)) return;
  *record() = times;
  changed();
}

void CDlgVROI::OnSize(int axis) {
  if (!readFields() || axis < 0 || axis > 2) return;
  HIGHOBJ box = *record();
  double* a0[3] = {&box.x0, &box.y0, &box.z0};
  double* a1[3] = {&box.x1, &box.y1, &box.z1};
  const double sizes[3] = {width, height, depth};
  // The centre stays put. Example: x 10..20 (centre 15), Width 4 mm at spacing 0.5 gives a half of
  // 4 voxels, so x becomes 11..19.
  const double c = (*a0[axis] + *a1[axis]) / 2;
  *a0[axis] = c - (sizes[axis] / 2) / f_[axis];
  *a1[axis] = c + (sizes[axis] / 2) / f_[axis];
  if (!takes(box)) return;
  *record() = box;
  object_->ComputeBounds();
  changed();
}

void CDlgVROI::OnCentre(int axis) {
  if (!readFields() || axis < 0 || axis > 2) return;
  HIGHOBJ box = *record();
  double* a0[3] = {&box.x0, &box.y0, &box.z0};
  double* a1[3] = {&box.x1, &box.y1, &box.z1};
  const double centres[3] = {centreX, centreY, centreZ};
  // The size stays put. Example: x 10..20 with centre X set to 30 in voxels gives 25..35.
  const double half = (*a1[axis] - *a0[axis]) / 2;
  *a0[axis] = centres[axis] / f_[axis] - half;
  *a1[axis] = centres[axis] / f_[axis] + half;
  if (!takes(box)) return;
  *record() = box;
  object_->ComputeBounds();
  changed();
}

void CDlgVROI::OnUnit() {
  // The result is ignored, so the unit changes even with nothing bound; the values are then
  // recomputed in it.
  readFields();
  UpdateFromObject(false);
  update();
}

void CDlgVROI::OnCenter() {
  if (!readFields()) return;
  HIGHOBJ* h = record();
  double* a0[3] = {&h->x0, &h->y0, &h->z0};
  double* a1[3] = {&h->x1, &h->y1, &h->z1};
  // Integer halves of the volume: w_ = 101 gives 50, so a box 20 wide becomes 40..60. takes is not
  // consulted here.
  const int centre[3] = {w_ / 2, h_ / 2, d_ / 2};
  for (int k = 0; k < 3; ++k) {
    const double half = (*a1[k] - *a0[k]) / 2;
    *a0[k] = centre[k] - half;
    *a1[k] = centre[k] + half;
  }
  object_->ComputeBounds();
  changed();
}

void CDlgVROI::OnFullVolume() {
  if (!readFields()) return;
  HIGHOBJ* h = record();
  // The box becomes the whole volume on all three axes.
  h->x0 = h->y0 = h->z0 = 0;
  h->x1 = w_;
  h->y1 = h_;
  h->z1 = d_;
  object_->ComputeBounds();
  changed();
}

void CDlgVROI::OnAllTimepoints() {
  if (!readFields()) return;
  HIGHOBJ* h = record();
  // Both the shown values and the record's 0-based times are set, covering time points 1 .. T.
  start = 1;
  end = t_;
  h->t0 = 0;
  h->t1 = t_ - 1;
  changed();
}

void CDlgVROI::OnScaleDimensions() {
  if (!readFields()) return;
  double scale = 1.0;
  if (!TW_EnterDouble(L"scale", &scale) || !(scale > 0) || !std::isfinite(scale)) return;
  HIGHOBJ* h = record();
  double box[6] = {h->x0, h->y0, h->z0, h->x1, h->y1, h->z1};
  for (int k = 0; k < 3; ++k) {
    // Scaling is about the box's centre: x 10..20 scaled by 2 gives 5..25.
    const double c = (box[k] + box[k + 3]) / 2, half = (box[k + 3] - box[k]) / 2 * scale;
    box[k] = c - half;
    box[k + 3] = c + half;
  }
  const double size[3] = {double(w_), double(h_), double(d_)};
  // A scaled box that no longer meets the volume is not taken.
  for (int k = 0; k < 3; ++k)
    if (box[k] > size[k] || box[k + 3] < 0) return;
  // A box that still meets the volume is clipped to it: width 100 and x 80..100 scaled by 3 give
  // 60..120, kept as 60..100.
  for (int k = 0; k < 3; ++k) {
    box[k] = std::clamp(box[k], 0.0, size[k]);
    box[k + 3] = std::clamp(box[k + 3], 0.0, size[k]);
  }
  h->x0 = box[0];
  h->y0 = box[1];
  h->z0 = box[2];
  h->x1 = box[3];
  h->y1 = box[4];
  h->z1 = box[5];
  object_->ComputeBounds();
  changed();
}

void CDlgVROI::OnUndo() {
  if (!readFields()) return;
  *record() = undo_;
  start = undo_.t0 + 1;
  end = undo_.t1 + 1;
  name = CString::fromUtf8(std::string(undo_.label, strnlen(undo_.label, sizeof undo_.label)));
  object_->ComputeBounds();
  changed();
}

void CDlgVROI::OnColour() {
  if (!readFields()) return;
  COLORREF c = colour_;
  if (!TW_ChooseColor(&c)) return;
  colour_ = c;
  // Fill and line colours are set together; the swatch is repainted at once.
  object_->style.fillColor = c;
  object_->style.lineColor = c;
  swatch->update();
  changed();
}

void CDlgVROI::cancelStep() {
  // The unit is kept for the next panel whether the close came from OK, Cancel or the window
  // itself.
  g_VroiUnit = unit;
  if (object_ && object_->document) object_->document->RedrawAllViews(false);
  // closing_ makes a second close call only redraw, without a second reject or deleteLater.
  if (closing_) return;
  closing_ = true;
  if (modal_) {
    QDialog::reject();
    return;
  }
  // The modeless panel leaves the frame's slot and deletes itself once its window is gone.
  if (TW_PanelInSlot(kVroiSlot) == this) TW_StorePanelInSlot(kVroiSlot, nullptr);
  hide();
  // Deleted from the event loop, after the close signal handling that called it has returned.
  deleteLater();
}

void CDlgVROI::accept() {
  // OK commits the field that has the focus, then closes like Cancel.
  if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus))
    if (auto* edit = qobject_cast<QLineEdit*>(focus)) emit edit->editingFinished();
  cancelStep();
}

void CDlgVROI::reject() { cancelStep(); }

CDlgVROI* TW_VectorRoiPanel() { return qobject_cast<CDlgVROI*>(TW_PanelInSlot(kVroiSlot)); }

CDlgVROI* TW_OpenDlgVROI(CDrawObj* object, bool modal) {
  // Refused while the frame already holds any panel, modal requests included.
  if (TW_PanelInSlot(kVroiSlot)) return nullptr;
  // Any other object opens the panel unbound, showing "none selected".
  auto* set = object && object->kind == DRAWOBJ_SET ? static_cast<CDrawSet*>(object) : nullptr;
  if (modal) {
    // The modal panel lives on this stack frame and is destroyed when the branch ends, hence the
    // null return.
    CDlgVROI panel(set, QApplication::activeWindow());
    panel.modal_ = true;
    if (g_modalScript) {
      panel.show();
      g_modalScript(panel);
      panel.accept();
    } else {
      panel.exec();
    }
    return nullptr;
  }
  auto* panel = new CDlgVROI(set, QApplication::activeWindow());
  // A tool window stays above the main window without blocking it.
  panel->setWindowFlag(Qt::Tool);
  // When the slot will not take it, the panel is deleted and never shown.
  if (!TW_StorePanelInSlot(kVroiSlot, panel)) {
    delete panel;
    return nullptr;
  }
  panel->show();
  return panel;
}

void TW_InstallVectorRoiPanel() {
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  hooks.vroiPanelOpen = [] { return TW_VectorRoiPanel() != nullptr; };
  hooks.vroiPanelObject = []() -> CDrawObj* {
    CDlgVROI* panel = TW_VectorRoiPanel();
    return panel ? panel->Object() : nullptr;
  };
  hooks.vroiPanelBind = [](CDrawObj* object, bool enable) {
    CDlgVROI* panel = TW_VectorRoiPanel();
    if (!panel) return;
    // Follows the selection: a non-set or non-ROI object unbinds the panel.
    panel->SetObject(object && object->kind == DRAWOBJ_SET ? static_cast<CDrawSet*>(object) : nullptr);
    panel->UpdateFromObject(false);
    // Controls are enabled only when the caller allows it and a record is bound.
    panel->EnableControls(enable && panel->Object());
    panel->update();
  };
  hooks.vroiPanelRefresh = [] {
    if (CDlgVROI* panel = TW_VectorRoiPanel(); panel && panel->Object()) panel->UpdateFromObject(false);
  };
  hooks.vroiPanelDestroy = [] {
    if (CDlgVROI* panel = TW_VectorRoiPanel()) {
      // The slot is cleared before the synchronous delete, so TW_VectorRoiPanel never returns the
      // deleted panel.
      TW_StorePanelInSlot(kVroiSlot, nullptr);
      delete panel;
    }
  };
  TW_ViewHooks().vectorRoiPanel = [](CDrawView*, CDrawObj* object, bool otherPanelOpen) {
    // When another of the frame's panels is open, this panel runs modally.
    TW_OpenDlgVROI(object, otherPanelOpen);
  };
}

void TW_RemoveVectorRoiPanel() {
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  // Each hook is cleared, so the document and views no longer reach any panel.
  hooks.vroiPanelOpen = nullptr;
  hooks.vroiPanelObject = nullptr;
  hooks.vroiPanelBind = nullptr;
  hooks.vroiPanelRefresh = nullptr;
  hooks.vroiPanelDestroy = nullptr;
  TW_ViewHooks().vectorRoiPanel = nullptr;
}

void TW_SetDlgVROIModalScript(std::function<void(CDlgVROI& panel)> script) { g_modalScript = std::move(script); }
