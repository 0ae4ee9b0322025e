/*
 * Builds and runs the window-level dialog of a volume layer. A CViewFilterModel wraps the layer
 * and holds every value, and the widgets only read from it and write to it. Each control's handler
 * first changes the model. Then showValues rewrites the level and width edits from the model, and
 * refresh sets whether the edits are enabled, rewrites the five scale labels and repaints the
 * colour bar, which reads its scheme and invert flag from the same model. TW_DlgVolIntWin is the
 * entry point: ROI layers get a colour chooser instead of the dialog, and either path ends by
 * asking the document to redraw its views.
 */
#include "DlgVolIntWin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "UiHelpers.h"
#include "Vol.h"

namespace {

// Copies GetLength characters from the wide buffer, so the result does not depend on a terminating
// null.
QString qstr(const CString& s) { return QString::fromWCharArray(s.GetString(), s.GetLength()); }

// The colour bar: the scheme from bottom to top on the left, tick marks in the right quarter.
class ColorBar : public QWidget {
 public:
  ColorBar(CViewFilterModel& model, QWidget* parent) : QWidget(parent), model_(model) { setMinimumSize(40, 160); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // q is a quarter of the usable width: the colour is drawn r - q - l pixels wide from l, and
    // the ticks fill the q pixels after it. For a 40-pixel bar, r is 39 and q is 9, so colour
    // covers columns 0..29 and ticks cover 30..38.
    const int l = 0, t = 0, r = width() - 1, b = height() - 1, q = (r - l) / 4;
    for (int y = t; y <= b; ++y) {
      bool tick = false;
      // ColorBarRow gives the colour of row y between t and b for the current scheme and invert
      // flag, and sets tick on rows that carry a scale mark. The colour is unpacked with red in
      // bits 16..23, green in 8..15 and blue in 0..7.
      const uint32_t c = CViewFilterModel::ColorBarRow(model_.Scheme(), model_.Invert(), t, b, y, &tick);
      p.fillRect(QRect(l, y, r - q - l, 1), QColor(int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF)));
      if (tick) p.fillRect(QRect(r - q, y, q, 1), Qt::black);
    }
  }

 private:
  // Read on every paint, so a scheme or invert change shows at the next repaint without anything
  // being copied into the bar.
  CViewFilterModel& model_;
};

}  // namespace

// The model is built from the layer before any widget, because the title and the first checkbox,
// combo and edit values are all read from it.
CDlgVolIntWin::CDlgVolIntWin(CDrawVol* layer, QWidget* parent) : QDialog(parent), model_(layer) {
  setWindowTitle(qstr(model_.Caption()));
  auto* top = new QHBoxLayout(this);
  auto* barColumn = new QGridLayout;
  colorBar_ = new ColorBar(model_, this);
  barColumn->addWidget(colorBar_, 0, 0, 5, 1);
  for (int i = 0; i < 5; ++i) {
    scaleLabels_[size_t(i)] = new QLabel(this);
    // Label i goes to grid row 4 - i. Label 0 therefore sits at the bottom beside the bar's low
    // end, and label 4 at the top, following the bar's bottom-to-top order.
    barColumn->addWidget(scaleLabels_[size_t(i)], 4 - i, 1);
  }
  top->addLayout(barColumn);

  auto* controls = new QVBoxLayout;
  auto* window = new QGroupBox(QStringLiteral("Level\\Width"), this);
  auto* grid = new QGridLayout(window);
  level = new QLineEdit(window);
  width = new QLineEdit(window);
  // Places an edit and its up and down arrows in one grid row. isLevel chooses whether the arrows
  // step the model's level or its width by +1 or -1. It captures window and grid by reference and
  // is only called while the constructor runs.
  auto stepButtons = [&](QLineEdit* edit, int row, bool isLevel) {
    auto* up = new QToolButton(window);
    auto* down = new QToolButton(window);
    up->setArrowType(Qt::UpArrow);
    down->setArrowType(Qt::DownArrow);
    grid->addWidget(edit, row, 0);
    grid->addWidget(up, row, 1);
    grid->addWidget(down, row, 2);
    connect(up, &QToolButton::clicked, this, [this, isLevel] {
      isLevel ? model_.StepLevel(1) : model_.StepWidth(1);
      // showValues comes before refresh so the edit shows the stepped value the model now holds.
      showValues();
      refresh();
    });
    connect(down, &QToolButton::clicked, this, [this, isLevel] {
      isLevel ? model_.StepLevel(-1) : model_.StepWidth(-1);
      showValues();
      refresh();
    });
  };
  stepButtons(level, 0, true);
  stepButtons(width, 1, false);
  controls->addWidget(window);
  adaptive = new QCheckBox(QStringLiteral("Adaptive"), this);
  invert = new QCheckBox(QStringLiteral("Invert scale"), this);
  controls->addWidget(adaptive);
  controls->addWidget(invert);
  auto* mapping = new QGroupBox(QStringLiteral("Color mapping"), this);
  auto* mapLayout = new QVBoxLayout(mapping);
  scheme = new QComboBox(mapping);
  for (const wchar_t* name : TW_COLOR_SCHEME_NAMES) scheme->addItem(QString::fromWCharArray(name));
  mapLayout->addWidget(scheme);
  controls->addWidget(mapping);
  defaultButton = new QPushButton(QStringLiteral("Default"), this);
  controls->addWidget(defaultButton);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  controls->addWidget(buttons);
  top->addLayout(controls);

  // These states are set before any connection exists, so they trigger no handler and write
  // nothing back to the model.
  adaptive->setChecked(model_.Adaptive());
  invert->setChecked(model_.Invert());
  scheme->setCurrentIndex(model_.Scheme());
  showValues();

  connect(adaptive, &QCheckBox::toggled, this, [this](bool on) {
    model_.SetAdaptive(on);
    refresh();
  });
  connect(invert, &QCheckBox::toggled, this, [this](bool on) {
    model_.SetInvert(on);
    refresh();
  });
  connect(scheme, &QComboBox::currentIndexChanged, this, [this](int index) {
    model_.SetScheme(index);
    // The edits are refilled after a scheme change because the shown level and width are read from
    // the model, not kept in the edits.
    showValues();
    refresh();
  });
  // A level or width that does not read as a number of its range is not taken: the edit shows the
  // value in force again.
  connect(level, &QLineEdit::editingFinished, this, [this] {
    bool ok = false;
    const double value = level->text().trimmed().toDouble(&ok);
    if (ok && CViewFilterModel::LevelInRange(value)) model_.SetLevel(value);
    else showValues();
    // Runs whether the typed value was taken or not, so the labels and the bar always follow the
    // value in force.
    refresh();
  });
  connect(width, &QLineEdit::editingFinished, this, [this] {
    bool ok = false;
    const double value = width->text().trimmed().toDouble(&ok);
    if (ok && CViewFilterModel::WidthInRange(value)) model_.SetWidth(value);
    else showValues();
    refresh();
  });
  connect(defaultButton, &QPushButton::clicked, this, [this] {
    // Default() reports whether it reset the model. Signals are blocked while Adaptive is
    // unchecked so the toggled handler does not call SetAdaptive on the model that was just reset.
    if (model_.Default()) {
      adaptive->blockSignals(true);
      adaptive->setChecked(false);
      adaptive->blockSignals(false);
      showValues();
    }
    refresh();
  });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // A single refresh before the dialog shows brings the labels, the edits' enabled state and the
  // bar into step with the model.
  refresh();
}

void CDlgVolIntWin::showValues() {
  // 'g' with 15 significant digits uses the shorter of fixed or exponent form, so 40.5 shows as
  // 40.5 and not as 40.500000000000.
  level->setText(QString::number(model_.ShownLevel(), 'g', 15));
  width->setText(QString::number(model_.ShownWidth(), 'g', 15));
}

void CDlgVolIntWin::refresh() {
  // Adaptive mode disables both edits; LevelWidthEnabled reads this state back from the widgets.
  const bool editable = !model_.Adaptive();
  level->setEnabled(editable);
  width->setEnabled(editable);
  const std::array<CString, 5> texts = model_.ScaleTexts();
  for (int i = 0; i < 5; ++i) scaleLabels_[size_t(i)]->setText(qstr(texts[size_t(i)]));
  // repaint draws at once rather than queuing an update, so the bar matches the model as soon as a
  // handler returns.
  colorBar_->repaint();
}

// Index 0 is the bottom label, the same order ScaleTexts fills them in.
std::array<QString, 5> CDlgVolIntWin::ScaleLabelTexts() const {
  std::array<QString, 5> out;
  for (int i = 0; i < 5; ++i) out[size_t(i)] = scaleLabels_[size_t(i)]->text();
  return out;
}

bool CDlgVolIntWin::LevelWidthEnabled() const { return level->isEnabled() && width->isEnabled(); }

// Returns false when the set has no active layer with a volume and a frame, or when the chooser or
// dialog is cancelled. Otherwise it returns true after asking for a redraw.
bool TW_DlgVolIntWin(CDrawSet* set, CDrawView* view) {
  CDrawVol* layer = set ? set->GetActiveLayer() : nullptr;
  if (!layer || !layer->vol || !layer->vol->frame) return false;
  if (layer->vol->IsROI()) {
    // The ROI colour is kept as int32_t and passed to the chooser as a COLORREF, then stored back
    // by the same cast.
    COLORREF c = COLORREF(layer->filter.roiColor);
    if (!TW_ChooseColor(&c)) return false;
    // The document file keeps the ROI's colour.
    if (layer->filter.roiColor != int32_t(c))
      if (CDrawDoc* doc = set->GetDocument()) doc->SetModifiedFlag();
    layer->filter.roiColor = int32_t(c);
    if (view) view->InvalidateClient();
  } else {
    // On Cancel this function only returns false.
    CDlgVolIntWin dialog(layer);
    if (dialog.exec() != QDialog::Accepted) return false;
  }
  // set is non-null here, since the layer was found through it.
  if (CDrawDoc* doc = set->GetDocument()) doc->RedrawAllViews(false);
  return true;
}
