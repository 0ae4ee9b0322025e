// The ROI volume time profile window.

#include "DlgRoiVolume4D.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "DynExpQtKit.h"

using twkdx::colourOf;
using twkdx::toQt;

// The dialog neither copies nor owns the state it is given: `floating`, the label values and the
// curves are read from `*s_` each time they are needed. Both `OnFloating` and the copy buttons act
// on that same record.
CDlgRoiVolume4D::CDlgRoiVolume4D(TW_ROIVOLUME4D* state, QWidget* parent) : QDialog(parent), s_(state) {
  setWindowTitle(QStringLiteral("4D Roi volume time profile"));
  setObjectName(QStringLiteral("CDlgRoiVolume4D"));
  auto* layout = new QVBoxLayout(this);
  const twkdx::CurvePlotFrame frame = twkdx::makeCurvePlotFrame(this, QSize(480, 260));
  valueTop_ = frame.valueTop;
  valueBottom_ = frame.valueBottom;
  plot_ = frame.plot;
  timeStart_ = frame.timeStart;
  timeSpan_ = frame.timeSpan;
  // Without mouse tracking the plot only gets MouseMove while a button is held, so the status line
  // would not follow the bare pointer.
  plot_->setMouseTracking(true);
  plot_->installEventFilter(this);
  layout->addLayout(frame.grid, 1);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("Status"));
  layout->addWidget(status_);

  auto* buttons = new QHBoxLayout;
  floating_ = new QCheckBox(QStringLiteral("Floating"), this);
  floating_->setChecked(s_->floating);
  connect(floating_, &QCheckBox::toggled, this, &CDlgRoiVolume4D::OnFloating);
  buttons->addWidget(floating_);
  buttons->addStretch(1);
  // The helper exists only for the constructor, because it captures `buttons` by reference. It
  // turns off auto-default so that Enter does not fire a copy button. It returns the button so
  // that OK alone can be made the default.
  auto add = [&](const QString& text, auto slot) {
    auto* b = new QPushButton(text, this);
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, slot);
    buttons->addWidget(b);
    return b;
  };
  add(QStringLiteral("Copy Measures"), [this] { TW_RoiVolume4DCopyMeasures(*s_); });
  add(QStringLiteral("Copy Curves"), [this] { TW_RoiVolume4DCopyCurves(*s_); });
  add(QStringLiteral("OK"), [this] { accept(); })->setDefault(true);
  layout->addLayout(buttons);
  // This runs after the frame's labels are stored in the members, because it writes through
  // `valueTop_`, `valueBottom_`, `timeStart_` and `timeSpan_`.
  fillLabels();
}

void CDlgRoiVolume4D::fillLabels() {
  valueTop_->setText(toQt(TW_RoiVolume4DValueLabel(s_->maximum)));
  valueBottom_->setText(toQt(TW_RoiVolume4DValueLabel(s_->minimum)));
  timeStart_->setText(toQt(TW_RoiVolume4DTimeLabel(s_->timeStart)));
  timeSpan_->setText(toQt(TW_RoiVolume4DTimeLabel(s_->timeSpan)));
}

// QRect's right and bottom are inclusive. A 480x260 plot gives {0, 0, 479, 259}.
TW_PANE_RECT CDlgRoiVolume4D::Pane() const {
  const QRect r = plot_->rect();
  return TW_PANE_RECT{r.left(), r.top(), r.right(), r.bottom()};
}

// An empty curve list is checked before the lookup, so `TW_RoiVolume4DNearest` only runs when
// there is a curve to find.
void CDlgRoiVolume4D::OnPointer(int x, int y, bool inside) {
  if (!inside || s_->curves.empty()) {
    status_->clear();
    return;
  }
  status_->setText(toQt(TW_RoiVolume4DStatusLine(*s_, TW_RoiVolume4DNearest(*s_, Pane(), x, y))));
}

void CDlgRoiVolume4D::OnFloating(bool on) {
  // The flag is written before measuring, so `TW_RoiVolume4DMeasure` sees the new mode. The labels
  // are then refilled from the new extremes and the plot is repainted.
  s_->floating = on;
  TW_RoiVolume4DMeasure(s_);
  fillLabels();
  plot_->update();
}

// Paint is handled here in full and returns true, so the plain plot widget draws nothing of its
// own. Mouse events are still passed to the base filter.
bool CDlgRoiVolume4D::eventFilter(QObject* watched, QEvent* event) {
  if (watched == plot_) {
    if (event->type() == QEvent::Paint) {
      QPainter painter(plot_);
      painter.fillRect(plot_->rect(), colourOf(s_->background));
      twkdx::paintScene(painter, TW_RoiVolume4DScene(*s_, Pane()));
      return true;
    }
    if (event->type() == QEvent::MouseMove) {
      const QPoint p = static_cast<QMouseEvent*>(event)->position().toPoint();
      OnPointer(p.x(), p.y(), plot_->rect().contains(p));
    } else if (event->type() == QEvent::Leave) {
      // Leaving the plot clears the status line, the same as a pointer outside it.
      OnPointer(0, 0, false);
    }
  }
  return QDialog::eventFilter(watched, event);
}
