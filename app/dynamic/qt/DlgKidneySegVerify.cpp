// The kidney segmentation check window.

#include "DlgKidneySegVerify.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "DlgViewTac.h"
#include "DynExpQtKit.h"
#include "ViewGeometry.h"

using twkdx::toQt;

// Lets the user check and reassign kidney segmentation candidates, keeping all state in the
// CKidneySegVerifySession it is given. There is one column per possible candidate and four tissue
// rows; each control writes its change into the session and rereads the session's text. The time
// slider, the "<" and ">" buttons, the arrow keys and the wheel all move the session's view, and
// followTime then pulls the slider back into line with the session. Clicking a swatch opens that
// candidate's curve in a modal curve window. Rerun, OK and Cancel end the dialog with the
// TW_VERIFY_* codes, which exec returns.
CDlgKidneySegVerify::CDlgKidneySegVerify(CKidneySegVerifySession* session, QWidget* parent)
    : QDialog(parent), s_(session) {
  setWindowTitle(QStringLiteral("Verify and Postprocess Kidney Segmentation result"));
  setObjectName(QStringLiteral("CDlgKidneySegVerify"));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  const int n = s_->Candidates();
  // Row labels fill grid rows 1 to 4; row 0 holds the swatches.
  for (int row = 0; row < 4; ++row) grid->addWidget(new QLabel(toQt(TW_KidneyTissueName(row)), this), row + 1, 0);
  for (int k = 0; k < CKidneySegVerifySession::kMaxCandidates; ++k) {
    auto* swatch = new QPushButton(this);
    swatch->setFixedSize(24, 16);
    swatch->setFlat(true);
    swatch->setAutoFillBackground(true);
    // Only columns below Candidates() get a colour and a click handler.
    if (k < n) {
      const QColor c = twkdx::colourOf(s_->Colour(k));
      swatch->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid black;").arg(c.name()));
      connect(swatch, &QPushButton::clicked, this, [this, k] { ShowCurve(k); });
    }
    swatches_[k] = swatch;
    grid->addWidget(swatch, 0, k + 1, Qt::AlignHCenter);
    // A group per column makes its four radios exclusive, and the button ids are the row numbers,
    // so idClicked hands SetRow the tissue row directly.
    auto* group = new QButtonGroup(this);
    for (int row = 0; row < 4; ++row) {
      auto* radio = new QRadioButton(this);
      radios_[k][row] = radio;
      group->addButton(radio, row);
      grid->addWidget(radio, row + 1, k + 1, Qt::AlignHCenter);
    }
    if (k < n) {
      // The initial check comes from the session, so Row(k) must be 0 to 3 to index radios_.
      radios_[k][s_->Row(k)]->setChecked(true);
      connect(group, &QButtonGroup::idClicked, this, [this, k](int row) { s_->SetRow(k, row); });
    } else {
      // Columns beyond the candidates stay "NONE" and greyed.
      radios_[k][TW_TISSUE_NONE]->setChecked(true);
      // Disabled swatches cannot be clicked, and ShowCurve also rejects their columns.
      swatch->setEnabled(false);
      for (int row = 0; row < 4; ++row) radios_[k][row]->setEnabled(false);
    }
  }
  layout->addLayout(grid);

  auto* timeRow = new QHBoxLayout;
  time_ = new QSlider(Qt::Horizontal, this);
  time_->setObjectName(QStringLiteral("Time index"));
  // With 12 frames the range is 0 to 11. The value is set before the slider is connected, so
  // construction does not call SetTimeIndex.
  time_->setRange(0, s_->TimeCount() - 1);
  time_->setValue(s_->TimeIndex());
  timeText_ = new QLabel(toQt(s_->TimeText()), this);
  auto* back = new QPushButton(QStringLiteral("<"), this);
  auto* forward = new QPushButton(QStringLiteral(">"), this);
  timeRow->addWidget(back);
  timeRow->addWidget(time_, 1);
  timeRow->addWidget(forward);
  timeRow->addWidget(timeText_);
  layout->addLayout(timeRow);
  auto* alphaRow = new QHBoxLayout;
  alpha_ = new QSlider(Qt::Horizontal, this);
  alpha_->setObjectName(QStringLiteral("Alpha"));
  alpha_->setRange(0, 100);
  // Alpha is kept as a whole number from 0 to 100.
  alpha_->setValue(s_->Alpha());
  alphaText_ = new QLabel(toQt(s_->AlphaText()), this);
  alphaRow->addWidget(alpha_, 1);
  alphaRow->addWidget(alphaText_);
  layout->addLayout(alphaRow);
  constrain_ = new QCheckBox(QStringLiteral("Constrain result by Cortex ROI"), this);
  constrain_->setChecked(s_->constrain);
  layout->addWidget(constrain_);
  auto* buttons = new QHBoxLayout;
  auto* rerun = new QPushButton(QStringLiteral("Rerun"), this);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  ok->setDefault(true);
  buttons->addWidget(rerun);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // Kept in this order; Button searches it by visible text.
  buttons_ = {back, forward, rerun, ok, cancel};
  for (QPushButton* b : buttons_) {
    b->setObjectName(b->text());
    // Auto-default is cleared on every button and then restored only on OK, so Enter presses OK
    // rather than whichever button has the focus.
    b->setAutoDefault(false);
  }
  ok->setAutoDefault(true);

  // The slider writes the index to the session and then shows the session's own text for it.
  connect(time_, &QSlider::valueChanged, this, [this](int t) {
    s_->SetTimeIndex(t);
    timeText_->setText(toQt(s_->TimeText()));
  });
  connect(alpha_, &QSlider::valueChanged, this, [this](int a) {
    s_->SetAlpha(a);
    alphaText_->setText(toQt(s_->AlphaText()));
  });
  // The session moves the index itself, so followTime has to bring the slider along.
  connect(back, &QPushButton::clicked, this, [this] {
    s_->StepTime(false);
    followTime();
  });
  connect(forward, &QPushButton::clicked, this, [this] {
    s_->StepTime(true);
    followTime();
  });
  connect(constrain_, &QCheckBox::toggled, this, [this](bool on) { s_->constrain = on; });
  // done() makes exec return this code, so the caller can tell a rerun from OK or Cancel.
  connect(rerun, &QPushButton::clicked, this, [this] { done(TW_VERIFY_RERUN); });
  connect(ok, &QPushButton::clicked, this, [this] { done(TW_VERIFY_OK); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(TW_VERIFY_CANCEL); });
  // This reaches only the children that exist now; a widget created later would not pass arrow
  // keys to the session.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

// Returns null when no button's text matches.
QPushButton* CDlgKidneySegVerify::Button(const wchar_t* text) const {
  for (QPushButton* b : buttons_)
    if (b->text() == QString::fromWCharArray(text)) return b;
  return nullptr;
}

void CDlgKidneySegVerify::followTime() {
  // Blocking valueChanged stops the slider's handler from sending the same index back to the
  // session through SetTimeIndex. The block ends with this scope.
  const QSignalBlocker quiet(time_);
  time_->setValue(s_->TimeIndex());
  timeText_->setText(toQt(s_->TimeText()));
}

void CDlgKidneySegVerify::ShowCurve(int column) {
  // Out-of-range columns, including the disabled ones beyond the candidates, are ignored.
  if (column < 0 || column >= s_->Candidates()) return;
  const std::vector<double>& curve = s_->Curve(column);
  const std::vector<double>& times = s_->Times();
  const double* curves[1] = {curve.data()};
  const uint32_t colours[1] = {s_->Colour(column)};
  CDlgViewTac viewer(this, L"Cortex model fit", L"Concentation", L"mmol/L", L"time", L"sec", nullptr, nullptr, true);
  // Only as many points as both vectors hold are drawn; a curve of 40 with 38 times gives 38.
  viewer.SetCurves(0, curves, 1, colours, times.data(), int(std::min(curve.size(), times.size())));
  // The viewer's result is not used; it is shown only for viewing.
  twkdx::runModal([&viewer] { return viewer.exec() == QDialog::Accepted; });
}

bool CDlgKidneySegVerify::arrowKey(QKeyEvent* event) {
  // Maps the four Qt arrow keys to TW_VK_* codes. Any other key maps to 0 and is left unhandled.
  const int key = event->key() == Qt::Key_Left    ? TW_VK_LEFT
                  : event->key() == Qt::Key_Up    ? TW_VK_UP
                  : event->key() == Qt::Key_Right ? TW_VK_RIGHT
                  : event->key() == Qt::Key_Down  ? TW_VK_DOWN
                                                  : 0;
  if (!key) return false;
  s_->Key(key);
  followTime();
  return true;
}

bool CDlgKidneySegVerify::eventFilter(QObject* watched, QEvent* event) {
  // Arrow keys pressed in any child are consumed here, before sliders or radio buttons can act on
  // them.
  if (event->type() == QEvent::KeyPress && arrowKey(static_cast<QKeyEvent*>(event))) return true;
  return QDialog::eventFilter(watched, event);
}

void CDlgKidneySegVerify::keyPressEvent(QKeyEvent* event) {
  // Covers key presses that reach the dialog itself rather than a child.
  if (!arrowKey(event)) QDialog::keyPressEvent(event);
}

void CDlgKidneySegVerify::wheelEvent(QWheelEvent* event) {
  // The raw vertical delta goes to the session, and a zero delta from horizontal-only scrolling is
  // skipped. The event is always accepted, so it does not propagate.
  const int delta = event->angleDelta().y();
  if (delta != 0) s_->Wheel(delta);
  event->accept();
}
