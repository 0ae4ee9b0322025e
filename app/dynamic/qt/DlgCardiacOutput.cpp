// The cardiac output window.

#include "DlgCardiacOutput.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ConcConv.h"
#include "DynExpQtKit.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiHelpers.h"

using twkdx::colourOf;
using twkdx::fromQt;
using twkdx::toQt;

namespace {

// The texts are both the buttons' object names and the keys Button() looks them up by, so each
// must match the Button(QStringLiteral(...)) calls below exactly; a mismatch gives a null button
// to the layout and to connect.
const char* const kButtons[] = {"Load",        "Attributes", "Concentration",    "Recirculation Start", "Estimate CO",
                                "Correct",     "Save Corrected", "Save Uncorrected", "Stats",               "OK"};
// Same order as the flags array in the constructor: offset, uncorrected, gamma fit, correction,
// first pass.
const char* const kChecks[] = {"Offset", "Uncorrected", "Gamma fit", "Correction", "First pass"};

// A value of an edit within its range; false (said) when it does not read or lies outside.
bool readValue(QLineEdit* edit, const wchar_t* label, double low, double high, double* value) {
  bool ok = false;
  const double v = edit->text().trimmed().toDouble(&ok);
  // Written as !(v >= low && v <= high) so that a NaN fails too; both bounds are inclusive, e.g.
  // "1e5" for the dose reads 100000 and is accepted.
  if (!ok || !(v >= low && v <= high)) {
    twk::ui().messageBox(FmtStr(L"%s : enter a value from %g to %g", label, low, high),
                         L"Cardiac Output Measurement and Correction", MB_OK | MB_ICONEXCLAMATION);
    // Focus goes back to the offending edit, and the caller stops at the first failure.
    edit->setFocus();
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

CDlgCardiacOutput::CDlgCardiacOutput(TW_CARDIACOUTPUT* state, QWidget* parent) : QDialog(parent), s_(state) {
  setObjectName(QStringLiteral("CDlgCardiacOutput"));
  auto* layout = new QHBoxLayout(this);

  // The plot: value labels on the left (highest on top), time labels below.
  auto* plotGrid = new QGridLayout;
  auto* valueColumn = new QVBoxLayout;
  // Built from index 5 down, so values_[5] sits on top and values_[0] at the bottom, with
  // stretches only between labels.
  for (int i = 5; i >= 0; --i) {
    values_[i] = new QLabel(this);
    values_[i]->setObjectName(QStringLiteral("Value%1").arg(i));
    values_[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    valueColumn->addWidget(values_[i]);
    if (i > 0) valueColumn->addStretch(1);
  }
  plot_ = new QWidget(this);
  plot_->setObjectName(QStringLiteral("Plot"));
  plot_->setMinimumSize(520, 320);
  // Painting and clicks of the plot are handled in eventFilter rather than by a plot subclass.
  plot_->installEventFilter(this);
  auto* timeRow = new QHBoxLayout;
  // times_[0] is leftmost.
  for (int i = 0; i < 6; ++i) {
    times_[i] = new QLabel(this);
    times_[i]->setObjectName(QStringLiteral("Time%1").arg(i));
    timeRow->addWidget(times_[i]);
    if (i < 5) timeRow->addStretch(1);
  }
  valueName_ = new QLabel(this);
  valueName_->setObjectName(QStringLiteral("ValueName"));
  plotGrid->addWidget(valueName_, 0, 1);
  plotGrid->addLayout(valueColumn, 1, 0);
  plotGrid->addWidget(plot_, 1, 1);
  plotGrid->addLayout(timeRow, 2, 1);
  plotGrid->setRowStretch(1, 1);
  plotGrid->setColumnStretch(1, 1);
  layout->addLayout(plotGrid, 1);

  // The controls.
  auto* side = new QVBoxLayout;
  auto addButton = [&](const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    b->setObjectName(QString::fromLatin1(text));
    // Without auto-default, a focused button does not take Enter; Enter goes to OK, the one
    // default button.
    b->setAutoDefault(false);
    buttons_.push_back(b);
    return b;
  };
  // All buttons exist before the Button() lookups that place and connect them below.
  for (const char* text : kButtons) addButton(text);
  auto* form = new QGridLayout;
  auto addEdit = [&](const QString& label, const QString& name, int row) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    form->addWidget(new QLabel(label, this), row, 0);
    form->addWidget(edit, row, 1);
    return edit;
  };
  dose_ = addEdit(QStringLiteral("Dose (mmol)"), QStringLiteral("Dose"), 0);
  gammaPrecision_ = addEdit(QStringLiteral("Gamma variate precision"), QStringLiteral("GammaPrecision"), 1);
  actual_ = addEdit(QStringLiteral("Actual CO (L/min)"), QStringLiteral("ActualCO"), 2);
  coPrecision_ = addEdit(QStringLiteral("CO precision"), QStringLiteral("CoPrecision"), 3);
  estimate_ = new QLabel(this);
  estimate_->setObjectName(QStringLiteral("EstimatedCO"));
  form->addWidget(new QLabel(QStringLiteral("Estimated CO (L/min)"), this), 4, 0);
  form->addWidget(estimate_, 4, 1);
  method_ = new QComboBox(this);
  for (const CString& m : TW_CardiacOutputMethods()) method_->addItem(toQt(m));
  // A stored method outside 0..2 selects the nearest entry, e.g. 5 selects index 2.
  method_->setCurrentIndex(std::clamp(int(s_->method), 0, 2));
  form->addWidget(method_, 5, 0, 1, 2);
  methodName_ = new QLabel(this);
  methodName_->setObjectName(QStringLiteral("MethodName"));
  form->addWidget(methodName_, 6, 0, 1, 2);

  // Placement order differs from creation order: the form sits between "Recirculation Start" and
  // "Estimate CO".
  side->addWidget(Button(QStringLiteral("Load")));
  side->addWidget(Button(QStringLiteral("Attributes")));
  side->addWidget(Button(QStringLiteral("Concentration")));
  side->addWidget(Button(QStringLiteral("Recirculation Start")));
  side->addLayout(form);
  side->addWidget(Button(QStringLiteral("Estimate CO")));
  side->addWidget(Button(QStringLiteral("Correct")));
  side->addWidget(Button(QStringLiteral("Save Corrected")));
  side->addWidget(Button(QStringLiteral("Save Uncorrected")));

  // The display checks and their colour swatches (the background's last).
  auto* shown = new QGridLayout;
  // The checks write straight into the state and repaint, without pullValues, so toggling never
  // runs the range checks.
  bool* flags[] = {&s_->offset, &s_->showUncorrected, &s_->showGamma, &s_->showCorrection, &s_->showFirstPass};
  for (int i = 0; i < 5; ++i) {
    auto* check = new QCheckBox(QString::fromLatin1(kChecks[i]), this);
    check->setChecked(*flags[i]);
    bool* flag = flags[i];
    connect(check, &QCheckBox::toggled, this, [this, flag](bool on) {
      *flag = on;
      plot_->update();
    });
    checks_.push_back(check);
    shown->addWidget(check, i, 0);
  }
  // Swatch i shows swatchColour(i), so this order must match the colours array there.
  for (int i = 0; i < 5; ++i) {
    swatches_[i] = new QLabel(this);
    swatches_[i]->setObjectName(QStringLiteral("Swatch%1").arg(i));
    swatches_[i]->setFixedSize(24, 14);
    swatches_[i]->setAutoFillBackground(true);
    swatches_[i]->installEventFilter(this);
    // Uncorrected, gamma fit, corrected and first pass beside their checks; the background below.
    shown->addWidget(swatches_[i], i < 4 ? i + 1 : 5, 1);
  }
  shown->addWidget(new QLabel(QStringLiteral("Background"), this), 5, 0);
  side->addLayout(shown);
  side->addStretch(1);
  side->addWidget(Button(QStringLiteral("Stats")));
  side->addWidget(Button(QStringLiteral("OK")));
  layout->addLayout(side);

  connect(Button(QStringLiteral("Load")), &QPushButton::clicked, this, [this] { OnLoad(); });
  connect(Button(QStringLiteral("Attributes")), &QPushButton::clicked, this, [this] { OnAttributes(); });
  connect(Button(QStringLiteral("Concentration")), &QPushButton::clicked, this, [this] { OnConcentration(); });
  connect(Button(QStringLiteral("Recirculation Start")), &QPushButton::clicked, this, [this] { OnRecirculationStart(); });
  connect(Button(QStringLiteral("Estimate CO")), &QPushButton::clicked, this, [this] { OnEstimate(); });
  connect(Button(QStringLiteral("Correct")), &QPushButton::clicked, this, [this] { OnCorrect(); });
  connect(Button(QStringLiteral("Save Corrected")), &QPushButton::clicked, this, [this] { OnSave(true); });
  connect(Button(QStringLiteral("Save Uncorrected")), &QPushButton::clicked, this, [this] { OnSave(false); });
  connect(Button(QStringLiteral("Stats")), &QPushButton::clicked, this, [this] { reject(); });
  connect(Button(QStringLiteral("OK")), &QPushButton::clicked, this, [this] { accept(); });
  Button(QStringLiteral("OK"))->setDefault(true);

  // 17 significant digits let the doubles read back by pullValues unchanged; the precisions are
  // integers already.
  dose_->setText(QString::number(s_->dose, 'g', 17));
  actual_->setText(QString::number(s_->actualCO, 'g', 17));
  gammaPrecision_->setText(QString::number(s_->gammaPrecision));
  coPrecision_->setText(QString::number(s_->coPrecision));
  // Runs last because it touches every widget built above.
  refreshControls();
}

QPushButton* CDlgCardiacOutput::Button(const QString& text) const {
  // Compares the shown text exactly; null when no button carries it.
  for (QPushButton* b : buttons_)
    if (b->text() == text) return b;
  return nullptr;
}

QCheckBox* CDlgCardiacOutput::Check(const QString& text) const {
  for (QCheckBox* c : checks_)
    if (c->text() == text) return c;
  return nullptr;
}

// For a 520 x 320 plot this is {0, 0, 520, 320}, while Pane() gives {0, 0, 519, 319}; clicks use
// the frame, painting uses the pane.
TW_PANE_RECT CDlgCardiacOutput::Frame() const { return TW_PANE_RECT{0, 0, plot_->width(), plot_->height()}; }

TW_PANE_RECT CDlgCardiacOutput::Pane() const { return TW_PANE_RECT{0, 0, plot_->width() - 1, plot_->height() - 1}; }

COLORREF* CDlgCardiacOutput::swatchColour(int i) const {
  // The colours are global, not part of the dialog's state, so a change outlives the dialog.
  TW_CARDIACOUTPUTPARMS& p = g_CardiacOutputParms;
  COLORREF* colours[] = {&p.uncorrected, &p.gammaFit, &p.corrected, &p.firstPass, &p.background};
  // Null outside 0..4; refreshControls dereferences it only for 0..4.
  return i >= 0 && i < 5 ? colours[i] : nullptr;
}

void CDlgCardiacOutput::refreshControls() {
  setWindowTitle(toQt(s_->caption));
  const bool loaded = s_->Loaded();
  for (QPushButton* b : buttons_) {
    const QString text = b->text();
    // These three stay enabled whatever the state.
    if (text == QLatin1String("Load") || text == QLatin1String("OK") || text == QLatin1String("Stats")) continue;
    // "Save Corrected" needs corrected concentrations; every other button needs a loaded curve.
    b->setEnabled(text == QLatin1String("Save Corrected") ? !s_->corrConc.empty() : loaded);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{dose_, actual_, gammaPrecision_, coPrecision_, method_}) w->setEnabled(loaded);
  for (QCheckBox* c : checks_) c->setEnabled(loaded);
  valueName_->setText(toQt(TW_CardiacOutputValueName(*s_)));
  CString name;
  VA_GetConcentrationName(int(s_->concConv.method), &name);
  methodName_->setText(toQt(name));
  for (int i = 0; i < 5; ++i) {
    QPalette palette = swatches_[i]->palette();
    palette.setColor(QPalette::Window, colourOf(*swatchColour(i)));
    swatches_[i]->setPalette(palette);
  }
  // The repaint also rewrites the value and time labels from the new plot.
  plot_->update();
}

bool CDlgCardiacOutput::pullValues() {
  double dose = 0, actual = 0, gamma = 0, precision = 0;
  // All four are read into locals first, so one bad entry leaves the state untouched.
  if (!readValue(dose_, L"Dose (mmol)", 0, 100000, &dose) || !readValue(actual_, L"Actual CO (L/min)", 0, 1000, &actual) ||
      !readValue(gammaPrecision_, L"Gamma variate precision", 1, 1000, &gamma) ||
      !readValue(coPrecision_, L"CO precision", 2, 1000, &precision))
    return false;
  s_->dose = dose;
  s_->actualCO = actual;
  // The precisions are truncated, e.g. 2.9 becomes 2.
  s_->gammaPrecision = int32_t(gamma);
  s_->coPrecision = int32_t(precision);
  s_->method = method_->currentIndex();
  return true;
}

bool CDlgCardiacOutput::OnLoad(const QString& path) {
  // An empty path is passed on as an empty string.
  const bool loaded = TW_CardiacOutputLoad(s_, path.toStdWString().c_str());
  // Refreshed whether or not the load succeeded.
  refreshControls();
  update();
  return loaded;
}

void CDlgCardiacOutput::OnAttributes() {
  // Unlike the computing handlers, these two do not read the edits first.
  TW_CardiacOutputAttributes(s_, this);
  refreshControls();
}

void CDlgCardiacOutput::OnConcentration() {
  TW_CardiacOutputConcentration(s_, this);
  refreshControls();
}

void CDlgCardiacOutput::OnRecirculationStart() {
  if (!pullValues()) return;
  TW_CardiacOutputFindRecirculation(s_);
  refreshControls();
}

void CDlgCardiacOutput::OnPlotClick(int x, int y) {
  if (!pullValues()) return;
  // Only a click that changed the state refreshes the controls.
  if (TW_CardiacOutputClick(s_, Frame(), x, y)) refreshControls();
}

bool CDlgCardiacOutput::OnEstimate() {
  if (!pullValues()) return false;
  CString text;
  if (!TW_CardiacOutputEstimate(s_, &text)) return false;
  // On failure the label keeps its previous estimate.
  estimate_->setText(toQt(text));
  return true;
}

bool CDlgCardiacOutput::OnCorrect() {
  if (!pullValues()) return false;
  const bool corrected = TW_CardiacOutputCorrect(s_);
  refreshControls();
  return corrected;
}

// Saves the state as it stands; the edits are not read.
bool CDlgCardiacOutput::OnSave(bool corrected) { return TW_CardiacOutputSave(*s_, corrected); }

void CDlgCardiacOutput::OnSwatch(int i) {
  COLORREF* colour = swatchColour(i);
  if (colour && TW_ChooseColor(colour)) refreshControls();
}

void CDlgCardiacOutput::accept() {
  // An invalid entry keeps the dialog open; OK stores the state only when all values read.
  if (!pullValues()) return;
  TW_CardiacOutputStore(*s_);
  QDialog::accept();
}

void CDlgCardiacOutput::reject() {
  // The read result is ignored, so the statistics use whatever the state holds; QDialog::reject is
  // not called, which keeps the dialog open.
  pullValues();
  TW_CardiacOutputStats(*s_);
}

bool CDlgCardiacOutput::eventFilter(QObject* watched, QEvent* event) {
  if (watched == plot_) {
    if (event->type() == QEvent::Paint) {
      QPainter painter(plot_);
      // The background is filled over the whole widget before the plot, which is laid out in
      // Pane().
      painter.fillRect(plot_->rect(), colourOf(g_CardiacOutputParms.background));
      const TW_CARDIACOUTPUTPLOT plot = TW_CardiacOutputPlot(*s_, Pane());
      for (int i = 0; i < 6; ++i) {
        // The labels take the texts of the plot just computed, so they always match the painted
        // scale.
        values_[i]->setText(toQt(plot.values[i]));
        times_[i]->setText(toQt(plot.times[i]));
      }
      twkdx::paintScene(painter, plot.scene);
      // True stops the plot's own painting.
      return true;
    }
    if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        // position() is fractional; toPoint() rounds it to the pixel passed to the click handler.
        const QPoint p = mouse->position().toPoint();
        OnPlotClick(p.x(), p.y());
        return true;
      }
    }
  }
  // A double-click on any swatch opens the colour chooser for it; other events go to the base
  // class.
  if (event->type() == QEvent::MouseButtonDblClick)
    for (int i = 0; i < 5; ++i)
      if (watched == swatches_[i]) {
        OnSwatch(i);
        return true;
      }
  return QDialog::eventFilter(watched, event);
}
