// The lung curve display window.

#include "DlgLungDisplay.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "DynExpQtKit.h"

using twkdx::colourOf;
using twkdx::toQt;

// Every control starts from the state's value before any signal is connected, so building the
// dialog runs none of the handlers. The plot widget is painted by this dialog through its event
// filter. The combo box's six items are indexed by s_->mode, so their order must match the modes
// the state uses.
CDlgLungDisplay::CDlgLungDisplay(TW_LUNGDISPLAY* state, QWidget* parent) : QDialog(parent), s_(state) {
  setWindowTitle(QStringLiteral("Lung Curve Display"));
  setObjectName(QStringLiteral("CDlgLungDisplay"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  const twkdx::CurvePlotFrame frame = twkdx::makeCurvePlotFrame(this, QSize(560, 280));
  valueTop_ = frame.valueTop;
  valueBottom_ = frame.valueBottom;
  plot_ = frame.plot;
  timeStart_ = frame.timeStart;
  timeSpan_ = frame.timeSpan;
  plot_->installEventFilter(this);
  layout->addLayout(frame.grid, 1);

  auto* controls = new QHBoxLayout;
  display_ = new QComboBox(this);
  display_->setObjectName(QStringLiteral("Display"));
  for (const char* item : {"Full curve", "Cycle", "Inspiration", "Expiration", "Diaphragm", "Cycle derivative"})
    display_->addItem(QString::fromLatin1(item));
  // An index outside the six items leaves no entry selected, and readControls then writes -1 back
  // into s_->mode.
  display_->setCurrentIndex(s_->mode);
  controls->addWidget(display_);
  auto check = [&](const char* text, bool on) {
    auto* box = new QCheckBox(QString::fromLatin1(text), this);
    box->setChecked(on);
    controls->addWidget(box);
    return box;
  };
  offsetBase_ = check("Offset base", s_->offsetBase);
  showLeft_ = check("Show left", s_->showLeft);
  showRight_ = check("Show right", s_->showRight);
  synchronize_ = check("Synchronize", s_->synchronize);
  spline_ = check("Spline", s_->spline);
  controls->addWidget(new QLabel(QStringLiteral("density"), this));
  density_ = new QLineEdit(QString::number(s_->density), this);
  density_->setObjectName(QStringLiteral("Density"));
  // The validator stops typing past -1000..1000, but it still lets the field be left empty or hold
  // only a sign. OnRecalcSpline turns text that does not parse into 0.
  density_->setValidator(new QIntValidator(-1000, 1000, density_));
  density_->setMaximumWidth(50);
  controls->addWidget(density_);
  auto button = [&](QLayout* to, const QString& text, auto slot) {
    auto* b = new QPushButton(text, this);
    // Buttons are not auto-default, so Enter in the density field does not press "Recalc Spline"
    // or "Reset". Only OK is made the default.
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, slot);
    to->addWidget(b);
    return b;
  };
  button(controls, QStringLiteral("Recalc Spline"), &CDlgLungDisplay::OnRecalcSpline);
  layout->addLayout(controls);

  auto* bottom = new QHBoxLayout;
  auto* group = new QGroupBox(QStringLiteral("Temporal Resolution"), this);
  auto* groupLayout = new QHBoxLayout(group);
  button(groupLayout, QStringLiteral("Reset"), &CDlgLungDisplay::OnReset);
  button(groupLayout, QStringLiteral("Set"), &CDlgLungDisplay::OnSetTemporalResolution);
  resolution_ = new QLabel(group);
  resolution_->setObjectName(QStringLiteral("Resolution"));
  groupLayout->addWidget(resolution_);
  bottom->addWidget(group);
  bottom->addStretch(1);
  button(bottom, QStringLiteral("Report"), &CDlgLungDisplay::OnReport);
  button(bottom, QStringLiteral("OK"), &CDlgLungDisplay::OnOk)->setDefault(true);
  layout->addLayout(bottom);

  // These are connected last, so the values set above never fire them.
  connect(display_, &QComboBox::currentIndexChanged, this, [this](int) { OnDisplayOrShow(); });
  connect(showLeft_, &QCheckBox::toggled, this, [this](bool) { OnDisplayOrShow(); });
  connect(showRight_, &QCheckBox::toggled, this, [this](bool) { OnDisplayOrShow(); });
  connect(offsetBase_, &QCheckBox::toggled, this, [this](bool) { OnOffsetOrSpline(); });
  connect(spline_, &QCheckBox::toggled, this, [this](bool) { OnOffsetOrSpline(); });
  connect(synchronize_, &QCheckBox::toggled, this, [this](bool) { OnSynchronize(); });
  writeLabels();
}

QPushButton* CDlgLungDisplay::Button(const QString& text) const {
  for (QPushButton* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// QRect's right() and bottom() are the last pixels, not one past them. A plot 560 by 280 pixels
// gives the pane 0, 0, 559, 279.
TW_PANE_RECT CDlgLungDisplay::Pane() const {
  const QRect r = plot_->rect();
  return TW_PANE_RECT{r.left(), r.top(), r.right(), r.bottom()};
}

// The density field is not read here; only OnRecalcSpline reads it.
void CDlgLungDisplay::readControls() {
  s_->mode = display_->currentIndex();
  s_->offsetBase = offsetBase_->isChecked();
  s_->showLeft = showLeft_->isChecked();
  s_->showRight = showRight_->isChecked();
  s_->synchronize = synchronize_->isChecked();
  s_->spline = spline_->isChecked();
}

// The texts come from the state's label fields, which the TW_LungDisplay calls rewrite. Write them
// before each repaint so the axes match the curves.
void CDlgLungDisplay::writeLabels() {
  valueTop_->setText(toQt(s_->valueHighLabel));
  valueBottom_->setText(toQt(s_->valueLowLabel));
  timeStart_->setText(toQt(s_->timeStartLabel));
  timeSpan_->setText(toQt(s_->timeSpanLabel));
  resolution_->setText(toQt(s_->resolutionText));
}

void CDlgLungDisplay::redraw() {
  writeLabels();
  // repaint() paints at once rather than queueing an update, so the scene is current when the
  // handler returns.
  plot_->repaint();
}

void CDlgLungDisplay::OnDisplayOrShow() {
  readControls();
  TW_LungDisplayUpdatePlotRange(s_);
  redraw();
}

void CDlgLungDisplay::OnOffsetOrSpline() {
  readControls();
  TW_LungDisplayUpdatePlotRange(s_);
  redraw();
}

// The flag is put back to its old value so TW_LungDisplaySetSynchronize gets both the current
// setting and the wanted one. The QSignalBlocker keeps the restored check from firing toggled and
// calling this handler again.
void CDlgLungDisplay::OnSynchronize() {
  const bool was = s_->synchronize;
  readControls();
  const bool on = s_->synchronize;
  s_->synchronize = was;
  // A resampling that failed or was stopped keeps the curves as they were, and so the box.
  if (!TW_LungDisplaySetSynchronize(s_, on)) {
    const QSignalBlocker quiet(synchronize_);
    synchronize_->setChecked(was);
  }
  redraw();
}

void CDlgLungDisplay::OnRecalcSpline() {
  readControls();
  bool ok = false;
  const int density = density_->text().toInt(&ok);
  // When the spline cannot be recalculated, the field shows the state's density again in place of
  // the typed text.
  if (!TW_LungDisplayRecalcSpline(s_, ok ? density : 0)) density_->setText(QString::number(s_->density));
  redraw();
}

void CDlgLungDisplay::OnSetTemporalResolution() {
  readControls();
  // Only a successful set changes the plot and labels, so only then is it redrawn.
  if (TW_LungDisplaySetTemporalResolution(s_)) redraw();
}

void CDlgLungDisplay::OnReset() {
  readControls();
  TW_LungDisplayReset(s_);
  redraw();
}

// The report uses the state as it stands; the controls are not read first.
void CDlgLungDisplay::OnReport() { TW_LungDisplayReport(*s_); }

// The controls are copied into the state only on OK. Closing or Escape rejects without reading
// them, and the installed view then returns false.
void CDlgLungDisplay::OnOk() {
  readControls();
  accept();
}

// The plot is painted entirely here: background, then the scene laid out for the current pane.
// Returning true keeps the plot widget's own paint handler from running.
bool CDlgLungDisplay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == plot_ && event->type() == QEvent::Paint) {
    QPainter painter(plot_);
    painter.fillRect(plot_->rect(), colourOf(s_->background));
    twkdx::paintScene(painter, TW_LungDisplayScene(*s_, Pane()));
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Each request builds a new dialog over the active window and runs it through runModal. It reports
// true only when the dialog was accepted.
void TW_InstallLungDisplayDialog() {
  TW_SetLungDisplayView([](TW_LUNGDISPLAY* state) {
    twkdx::runModal([state] {
      CDlgLungDisplay dialog(state, QApplication::activeWindow());
      return dialog.exec() == QDialog::Accepted;
    });
  });
}
