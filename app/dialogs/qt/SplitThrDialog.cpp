/*
 * Shows a CSplitThrSession as a dialog. The threshold and opacity sliders write their positions
 * into the session, and every change ends in refresh, which re-reads the threshold text and the
 * session's title into both the title bar and the result label. Default and Specify change the
 * session and then refresh; OK closes only when the session accepts, and Cancel tells the session
 * before closing. TW_InstallSplitThrDialog registers a view that makes one window per run and runs
 * it modally, through the optional scope.
 */
#include "SplitThrDialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "DrawView.h"
#include "Prompts.h"
#include "SplitThreshold.h"
#include "TwkMem.h"

namespace {

QString toQt(const CString& s) { return QString::fromStdWString(s.wstr()); }

// Wrapper for each modal run, set by TW_InstallSplitThrDialog; when it is empty, exec is called
// directly.
std::function<bool(const std::function<bool()>&)> g_modalScope;

// The threshold shown with two significant decimals.
CString thresholdText(double v) { return FmtStr(L"%lf", std::round(v * 100.0) / 100.0); }

}  // namespace

CSplitThrDialog::CSplitThrDialog(CSplitThrSession& session, QWidget* parent) : QDialog(parent), session_(session) {
  auto* layout = new QVBoxLayout(this);
  // The title bar cuts a long title: the result stands in the window too, and widens it.
  result_ = new QLabel(this);
  result_->setObjectName("result");
  result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(result_);
  auto* captions = new QHBoxLayout;
  captions->addWidget(new QLabel(toQt(FmtStr(L"%s<", session.LowerCaption().GetString())), this));
  value_ = new QLabel(this);
  value_->setObjectName("threshold");
  captions->addWidget(value_);
  captions->addWidget(new QLabel(toQt(FmtStr(L">%s", session.UpperCaption().GetString())), this));
  layout->addLayout(captions);
  auto* range = new QHBoxLayout;
  range->addWidget(new QLabel(toQt(FmtStr(L"[%lf", session.Minimum())), this));
  threshold_ = new QSlider(Qt::Horizontal, this);
  // The slider runs from 0 to 1000; the session converts between that position and the threshold.
  threshold_->setRange(0, 1000);
  // Neither slider takes the focus, so the arrow keys reach keyPressEvent and page slices instead
  // of moving a slider.
  threshold_->setFocusPolicy(Qt::NoFocus);
  range->addWidget(threshold_);
  range->addWidget(new QLabel(toQt(FmtStr(L"%lf]", session.Maximum())), this));
  layout->addLayout(range);
  opacity_ = new QSlider(Qt::Horizontal, this);
  opacity_->setRange(0, 100);
  opacity_->setValue(session.Opacity());
  opacity_->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(opacity_);
  auto* buttons = new QHBoxLayout;
  auto* defaults = new QPushButton(QStringLiteral("Default"), this);
  auto* specify = new QPushButton(QStringLiteral("Specify"), this);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  for (QPushButton* b : {defaults, specify, ok, cancel}) {
    // Not auto-default, so Enter does not press a focused button.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  layout->addLayout(buttons);
  // A slider move already shows the new position, so refresh leaves the slider alone.
  connect(threshold_, &QSlider::valueChanged, this, [this](int p) {
    session_.SetSliderPosition(p);
    refresh(false);
  });
  connect(opacity_, &QSlider::valueChanged, this, [this](int p) {
    session_.SetOpacity(p);
    refresh(false);
  });
  connect(defaults, &QPushButton::clicked, this, &CSplitThrDialog::OnDefault);
  connect(specify, &QPushButton::clicked, this, &CSplitThrDialog::OnSpecify);
  connect(ok, &QPushButton::clicked, this, &CSplitThrDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &CSplitThrDialog::reject);
  // Starts with the slider placed from the session.
  refresh(true);
}

void CSplitThrDialog::refresh(bool moveSlider) {
  if (moveSlider) {
    // Blocked so that placing the slider from the session does not come back through valueChanged
    // into SetSliderPosition.
    const QSignalBlocker block(threshold_);
    threshold_->setValue(session_.SliderPosition());
  }
  value_->setText(toQt(thresholdText(session_.Threshold())));
  setWindowTitle(toQt(session_.Title()));
  result_->setText(toQt(session_.Title()));
}

void CSplitThrDialog::OnDefault() {
  session_.Default();
  refresh(true);
}

void CSplitThrDialog::OnSpecify() {
  double v = session_.Threshold();
  // A declined prompt leaves the session unchanged.
  if (!TW_EnterDouble(L"Threshold", &v)) return;
  session_.SetThreshold(v);
  refresh(false);
}

void CSplitThrDialog::accept() {
  // A part kept alone that would hold no voxel: refused, the window stays open.
  if (!session_.Ok()) return;
  QDialog::accept();
}

void CSplitThrDialog::reject() {
  session_.Cancel();
  QDialog::reject();
}

void CSplitThrDialog::keyPressEvent(QKeyEvent* event) {
  // The arrow keys page the view's slices while the dialog has the focus.
  const int key = event->key();
  // Left, Up, Right and Down become 37 to 40 for ScrollSlices. Other keys become 0 and go to the
  // base handling, as do arrows when the session has no view.
  const int code = key == Qt::Key_Left ? 37 : key == Qt::Key_Up ? 38 : key == Qt::Key_Right ? 39 : key == Qt::Key_Down ? 40 : 0;
  if (code && session_.View()) {
    session_.View()->ScrollSlices(code, 1);
    return;
  }
  QDialog::keyPressEvent(event);
}

void TW_InstallSplitThrDialog(std::function<bool(const std::function<bool()>&)> modalScope) {
  g_modalScope = std::move(modalScope);
  TW_SetSplitThrView([](CSplitThrSession& session) {
    // A new window for each run, parented to the active window.
    CSplitThrDialog window(session, QApplication::activeWindow());
    auto run = [&window] { return window.exec() == QDialog::Accepted; };
    return g_modalScope ? g_modalScope(run) : run();
  });
}

void TW_RemoveSplitThrDialog() {
  g_modalScope = nullptr;
  TW_SetSplitThrView(nullptr);
}
