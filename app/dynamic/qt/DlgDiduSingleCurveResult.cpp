// The single-curve results window.

#include "DlgDiduSingleCurveResult.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "AppOptions.h"
#include "DynExpQtKit.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiHelpers.h"
#include "Vol.h"

using twkdx::colourOf;
using twkdx::toQt;

// Shows the per-ROI results of a single-curve fit in a modal window: a combo box picks one curve,
// a table lists that curve's result rows, and a plot draws the measured and fitted curves against
// the dynamic axis. The constructor copies the axis and every ROI's measured and fitted curve into
// member vectors in dynamic order, and sets ready_ only when all of them were obtained. Painting
// runs in an event filter on the plot widget, which asks Scene for the drawing and also refreshes
// the axis labels and colour swatches. The three colours are static, so a colour chosen here
// carries over to later windows of this class in the same run.
uint32_t CDlgDiduSingleCurveResult::background = 0xFFFFFF;
uint32_t CDlgDiduSingleCurveResult::dataColour = 0x800000;
uint32_t CDlgDiduSingleCurveResult::fitColour = 0x000080;

namespace {

// An axis value in the format of the dynamic axis kind; empty for other kinds.
CString axisText(int kind, double value, const CString& units) {
  // Each of the kinds 0 to 5 gets its own width and precision; for example, kind 2 with 12.3 and
  // "ms" gives "12.30 ms". Any other kind yields an empty label.
  switch (kind) {
    case 0: return FmtStr(L"%6.5lf %s", value, units.GetString());
    case 1: return FmtStr(L"%6.4lf %s", value, units.GetString());
    case 2: return FmtStr(L"%5.2lf %s", value, units.GetString());
    case 3: return FmtStr(L"%5.1lf %s", value, units.GetString());
    case 4: return FmtStr(L"%3.1lf %s", value, units.GetString());
    case 5: return FmtStr(L"%5.3lf %s", value, units.GetString());
    default: return CString();
  }
}

}  // namespace

// Every early return below leaves ready_ false, and TW_ShowSingleCurveResults then refuses to show
// the window.
CDlgDiduSingleCurveResult::CDlgDiduSingleCurveResult(const TW_SINGLECURVE& results, const CString& report,
                                                     QWidget* parent)
    : QDialog(parent), results_(results), report_(report) {
  CString caption = L"Dynamic Experiment Single Curve Results";
  // The model name is appended only when a host exists; otherwise the caption stays plain.
  if (CDynExp* host = TW_DynExpHost()) caption += L" : " + host->GetModelName(host->GetCurrentModel());
  setWindowTitle(toQt(caption));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  curves_ = new QComboBox(this);
  offset_ = new QCheckBox(QStringLiteral("Offset signal"), this);
  // Checked by default. When unchecked, Scene pulls a positive lower y bound down to 0.
  offset_->setChecked(true);
  auto* reportButton = new QPushButton(QStringLiteral("Report"), this);
  top->addWidget(curves_, 1);
  top->addWidget(offset_);
  top->addWidget(reportButton);
  layout->addLayout(top);
  table_ = new QTreeWidget(this);
  table_->setHeaderLabels({QStringLiteral("name"), QStringLiteral("value"), QStringLiteral("units"),
                           QStringLiteral("solution bound"), QStringLiteral("spread %")});
  table_->setRootIsDecorated(false);
  table_->setColumnWidth(1, 192);
  table_->setColumnWidth(2, 96);
  table_->setColumnWidth(3, 240);
  table_->setColumnWidth(4, 96);
  layout->addWidget(table_);
  auto* plotGrid = new QGridLayout;
  plot_ = new QWidget(this);
  plot_->setMinimumSize(420, 220);
  // The plot widget has no paint code of its own; its paint events are handled by eventFilter
  // here.
  plot_->installEventFilter(this);
  auto* yColumn = new QVBoxLayout;
  // Built from index 5 down, so yLabels_[5] sits at the top and yLabels_[0] at the bottom. There
  // is no stretch after the last label, so the six spread evenly to match Scene's lo +
  // i*(hi-lo)/5.
  for (int i = 5; i >= 0; --i) {
    yLabels_[i] = new QLabel(this);
    yColumn->addWidget(yLabels_[i]);
    if (i > 0) yColumn->addStretch(1);
  }
  auto* xRow = new QHBoxLayout;
  for (int i = 0; i < 6; ++i) {
    xLabels_[i] = new QLabel(this);
    xRow->addWidget(xLabels_[i]);
    if (i < 5) xRow->addStretch(1);
  }
  plotGrid->addLayout(yColumn, 0, 0);
  plotGrid->addWidget(plot_, 0, 1);
  plotGrid->addLayout(xRow, 1, 1);
  layout->addLayout(plotGrid, 1);
  auto* colours = new QHBoxLayout;
  const wchar_t* names[3] = {L"Data Curve", L"Fit Curve", L"Background"};
  // Pointers to the static colours. Each button's lambda captures one, so chooseColour writes the
  // shared colour directly.
  uint32_t* targets[3] = {&dataColour, &fitColour, &background};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QPushButton(toQt(names[i]), this);
    uint32_t* target = targets[i];
    connect(b, &QPushButton::clicked, this, [this, target] { chooseColour(target); });
    swatches_[i] = new QLabel(this);
    swatches_[i]->setFixedSize(16, 16);
    swatches_[i]->setAutoFillBackground(true);
    colours->addWidget(swatches_[i]);
    colours->addWidget(b);
  }
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  colours->addStretch(1);
  colours->addWidget(ok);
  layout->addLayout(colours);
  connect(reportButton, &QPushButton::clicked, this, &CDlgDiduSingleCurveResult::OnReport);
  // Toggling only repaints; Scene reads the check state while drawing.
  connect(offset_, &QCheckBox::toggled, plot_, [this] { plot_->update(); });

  // The dynamic axis, the measured and fitted curves in dynamic order.
  const CVol* vol = results_.vol;
  CString axisName;
  twk::PfHolder<double> axis;
  // A missing volume or dynamic dimension ends construction with no curves and ready_ false.
  if (!vol || !vol->GetDynamicDimension(&axisName, &axisUnits_, &axis.p)) return;
  const int n = vol->T();
  axis_.assign(axis.get(), axis.get() + n);
  // The TSL axis is scaled by 1000 and relabelled in ms, so 0.25 becomes 250 ms.
  if (axisName == L"TSL") {
    for (double& v : axis_) v *= 1000;
    axisUnits_ = L"ms";
  }
  kind_ = int(vol->GetDynType());
  for (int r = 0; r < results_.count; ++r) {
    // A null rois array means every result row uses the whole volume, which gets the combo text
    // "whole volume".
    const CVol* roi = results_.rois ? results_.rois[r] : nullptr;
    twk::PfHolder<double> tac(vol->GetRoiTac(roi ? roi->frame : nullptr));
    if (!tac) return;
    std::vector<double> measured(tac.get(), tac.get() + n);
    // When there are no fitted values, the curve stays at 1e60. Scene treats that value as "no
    // range".
    std::vector<double> fitted(size_t(n), 1e60);
    // Fitted rows have a stride of n+1, and only the first n values are copied. With n = 20, curve
    // 2 starts at offset 42. The int64_t cast keeps the product from overflowing int.
    if (results_.fitted) std::copy_n(results_.fitted + int64_t(r) * (n + 1), n, fitted.begin());
    // Both curves must reorder; any failure ends construction with ready_ false.
    if (!vol->TacToDynamicOrder(measured.data()) || !vol->TacToDynamicOrder(fitted.data())) return;
    measured_.push_back(std::move(measured));
    fitted_.push_back(std::move(fitted));
    // The item is added after both vectors are pushed, so a combo index always matches an index
    // into measured_ and fitted_.
    curves_->addItem(toQt(roi ? roi->name : CString(L"whole volume")));
  }
  // This is connected only after the loop. Adding the first item moves the current index to 0, and
  // that must not call fillTable while the lists are still being filled.
  connect(curves_, &QComboBox::currentIndexChanged, this, [this](int i) {
    fillTable(i);
    plot_->update();
  });
  // This call is needed because the connection above missed the initial index change.
  fillTable(0);
  ready_ = true;
}

// Rebuilds the table for one curve, with one row per requested result (nReq) from
// TW_SingleCurveRow. A negative index, which an empty combo reports, leaves the table empty.
void CDlgDiduSingleCurveResult::fillTable(int curve) {
  table_->clear();
  if (curve < 0) return;
  for (int j = 0; j < results_.nReq; ++j) {
    const TW_SINGLECURVEROW row = TW_SingleCurveRow(results_, curve, j);
    table_->addTopLevelItem(new QTreeWidgetItem(
        {toQt(row.name), toQt(row.value), toQt(row.units), toQt(row.bounds), toQt(row.spread)}));
  }
}

// Builds the plot for the selected curve. It takes a y range covering both curves, sets the six y
// and x labels, then draws the fitted curve and the measured curve over it. Without a valid
// selection, axis or range, only the background is returned.
TW_PLOT_SCENE CDlgDiduSingleCurveResult::Scene(const TW_PANE_RECT& pane) {
  TW_PLOT_SCENE scene;
  scene.fillBackground = true;
  scene.background = background;
  const int c = curves_->currentIndex();
  if (c < 0 || c >= int(measured_.size()) || axis_.empty()) return scene;
  const int n = int(axis_.size());
  // 1e60 marks "no range". If lo still holds it after TW_GetPlotRange, that curve gave no range.
  double lo = 1e60, hi = 1e60, lo2 = 1e60, hi2 = 1e60;
  TW_GetPlotRange(measured_[size_t(c)].data(), n, &lo, &hi);
  TW_GetPlotRange(fitted_[size_t(c)].data(), n, &lo2, &hi2);
  // If only one curve has a range, that range is used; if both do, their union is. Measured 2..8
  // with fitted 1..7 gives 1..8.
  if (lo == 1e60) lo = lo2, hi = hi2;
  else if (lo2 != 1e60) lo = std::min(lo, lo2), hi = std::max(hi, hi2);
  if (lo == 1e60) return scene;
  // With offset off, a range of 2..8 becomes 0..8, and the y labels read 0, 1.6, 3.2, 4.8, 6.4 and
  // 8.
  if (!offset_->isChecked() && lo > 0) lo = 0;
  for (int i = 0; i < 6; ++i) yLabels_[i]->setText(toQt(FmtStr(L"%8.4lf", lo + i * (hi - lo) / 5)));
  // The x labels span the smallest to largest axis value, not the first to last, so an unsorted
  // axis still labels correctly.
  const auto [amin, amax] = std::minmax_element(axis_.begin(), axis_.end());
  for (int i = 0; i < 6; ++i) {
    double v = *amin + i * (*amax - *amin) / 5;
    if (kind_ == 0) v -= axis_[0];  // time as the offset from the axis start
    xLabels_[i]->setText(toQt(axisText(kind_, v, axisUnits_)));
  }
  double yMin = lo, yMax = hi;
  TW_DrawPaneTac(&scene, &yMin, &yMax, pane, fitted_[size_t(c)].data(), axis_.data(), n, fitColour, 0xFFFFFFFF,
                 background, 0, nullptr, 0, false);
  // Reset so the measured curve is drawn against the same lo..hi as the fitted one, whatever the
  // first call left in these.
  yMin = lo, yMax = hi;
  // Drawn second, so the measured curve lies on top of the fit.
  TW_DrawPaneTac(&scene, &yMin, &yMax, pane, measured_[size_t(c)].data(), axis_.data(), n, dataColour, dataColour,
                 background, 3, nullptr, 0, false);
  return scene;
}

// Paints the plot by filling the background and then the scene. It also refreshes the swatch
// palettes on each paint, so the plot_->update() in chooseColour updates the swatches too.
// Returning true keeps the default paint from running.
bool CDlgDiduSingleCurveResult::eventFilter(QObject* watched, QEvent* event) {
  if (watched == plot_ && event->type() == QEvent::Paint) {
    QPainter painter(plot_);
    const QRect r = plot_->rect();
    painter.fillRect(r, colourOf(background));
    const TW_PLOT_SCENE scene = Scene(TW_PANE_RECT{r.left(), r.top(), r.right(), r.bottom()});
    twkdx::paintScene(painter, scene);
    const uint32_t swatch[3] = {dataColour, fitColour, background};
    for (int i = 0; i < 3; ++i) {
      QPalette p = swatches_[i]->palette();
      p.setColor(QPalette::Window, colourOf(swatch[i]));
      swatches_[i]->setPalette(p);
    }
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Cancelling the picker leaves the colour unchanged. On success, the repaint shows the new colour
// in both the plot and its swatch.
void CDlgDiduSingleCurveResult::chooseColour(uint32_t* colour) {
  COLORREF chosen = *colour;
  if (!TW_ChooseColor(&chosen)) return;
  *colour = chosen;
  plot_->update();
}

// Opens the stored report text through PR_NotepadExeOpenString, with the temp folder from the
// options.
void CDlgDiduSingleCurveResult::OnReport() { PR_NotepadExeOpenString(TW_Options().tempFolder.GetString(), report_.GetString()); }

// Returns false without showing anything if construction did not finish. Otherwise it returns true
// only when the window is closed with OK.
bool TW_ShowSingleCurveResults(const TW_SINGLECURVE& results, const CString& report) {
  CDlgDiduSingleCurveResult window(results, report);
  if (!window.Ready()) return false;
  return twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
}
