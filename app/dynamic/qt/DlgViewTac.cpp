// The curve window.

#include "DlgViewTac.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "AppOptions.h"
#include "CommandTable.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "PanelSlots.h"
#include "dynamics/Dynamics.h"
#include "ConcConv.h"
#include "DrawSet.h"
#include "DynExpDialogs.h"
#include "DynExpQtKit.h"
#include "FilePickers.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"

using twkdx::colourOf;
using twkdx::toQt;

namespace {
// This is the "no value" sentinel for `PlotRange`. A curve whose minimum is still `kVoid` after
// `TW_GetPlotRange` is treated as having no defined value.
constexpr double kVoid = 1e60;
// This points to the newest modeless voxel browser. It is set by `TW_NewVoxelTacBrowser` and
// cleared by that browser's destructor.
CDlgViewTac* g_browser = nullptr;

// These are the starting values of the program's TAC conversion record, `g_ConcConvTac`. "Convert
// TAC to Concentration" edits that record in place, so changes last for the rest of the run.
VA_CONCCONV tacConversion() {
  VA_CONCCONV r;
  r.method = 0;
  r.hct = 0;
  r.flipAngle = 10.0;
  r.tr = 0.012;
  r.te = 0.00385;
  r.r1 = 4.2;
  r.waterFraction = 0.8;
  r.lifetime = 0.69;
  r.relaxationRate = 1.1;
  r.manualBaseline = 0;
  r.skipFirst = 0;
  r.averageNext = 1;
  return r;
}

// Only T1 is set here; the other fields keep whatever `VA_TISSUEATTRIB` starts with.
VA_TISSUEATTRIB tacAttributes() {
  VA_TISSUEATTRIB a;
  a.t1 = 1.48;
  return a;
}
}  // namespace

VA_CONCCONV g_ConcConvTac = tacConversion();
VA_TISSUEATTRIB g_TissueAttribTac = tacAttributes();

// The parent argument is ignored and the dialog is created without a parent. Null strings become
// the default title or an empty name or unit.
CDlgViewTac::CDlgViewTac(QWidget* /*parent*/, const wchar_t* title, const wchar_t* valueName,
                         const wchar_t* valueUnits, const wchar_t* argName, const wchar_t* argUnits,
                         VA_CONCCONV* conc, const VA_TISSUEATTRIB* attrib, bool enableConcentration)
    : QDialog(nullptr),
      title_(title ? title : L"Dynamic Activity Curve"),
      valueName_(valueName ? valueName : L""),
      valueUnits_(valueUnits ? valueUnits : L""),
      argName_(argName ? argName : L""),
      argUnits_(argUnits ? argUnits : L"") {
  // `own_` is used only when no record is given. Here it gets a manual baseline and averaging of
  // 1.
  own_.manualBaseline = 1;
  own_.averageNext = 1;
  // A caller's record must outlive the dialog, because "Concentration" edits it through this
  // pointer.
  conc_ = conc ? conc : &own_;
  if (attrib) attrib_ = *attrib;
  else attrib_.t1 = 1.0;

  setObjectName(QStringLiteral("CDlgViewTac"));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  valueMax_ = new QLabel(this);
  valueMax_->setObjectName(QStringLiteral("ValueMax"));
  valueUnitsLabel_ = new QLabel(toQt(valueUnits_), this);
  top->addWidget(valueMax_);
  top->addWidget(valueUnitsLabel_);
  top->addStretch(1);
  status_ = new QLabel(this);
  top->addWidget(status_);
  layout->addLayout(top);
  pane_ = new QGroupBox(this);
  pane_->setMinimumSize(360, 220);
  // The group box is painted by `eventFilter`, which draws the curve scene inside it.
  pane_->installEventFilter(this);
  layout->addWidget(pane_, 1);
  auto* bottom = new QHBoxLayout;
  timeMin_ = new QLabel(this);
  timeMax_ = new QLabel(this);
  timeMin_->setObjectName(QStringLiteral("TimeMin"));
  timeMax_->setObjectName(QStringLiteral("TimeMax"));
  argUnitsLabel_ = new QLabel(toQt(argUnits_), this);
  bottom->addWidget(timeMin_);
  bottom->addStretch(1);
  bottom->addWidget(timeMax_);
  bottom->addWidget(argUnitsLabel_);
  layout->addLayout(bottom);
  auto* controls = new QHBoxLayout;
  auto* attributes = new QPushButton(QStringLiteral("Attributes"), this);
  concButton_ = new QPushButton(QStringLiteral("Concentration"), this);
  concButton_->setEnabled(enableConcentration);
  radiusText_ = new QLabel(this);
  auto* up = new QToolButton(this);
  up->setArrowType(Qt::UpArrow);
  auto* down = new QToolButton(this);
  down->setArrowType(Qt::DownArrow);
  twoD_ = new QCheckBox(QStringLiteral("2D"), this);
  // The 2D flag starts on. `TW_FeedVoxelTacBrowser` reads it through `Is2D` when it samples a
  // voxel's neighbourhood.
  twoD_->setChecked(true);
  allLayers_ = new QCheckBox(QStringLiteral("Show all layers"), this);
  auto* save = new QPushButton(QStringLiteral("Save"), this);
  for (QWidget* w : std::initializer_list<QWidget*>{attributes, concButton_, radiusText_, up, down, twoD_, allLayers_, save})
    controls->addWidget(w);
  layout->addLayout(controls);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(attributes, &QPushButton::clicked, this, &CDlgViewTac::OnAttributes);
  connect(concButton_, &QPushButton::clicked, this, &CDlgViewTac::OnConcentration);
  // `OnSpin(0)` widens the radius and `OnSpin(1)` narrows it.
  connect(up, &QToolButton::clicked, this, [this] { OnSpin(0); });
  connect(down, &QToolButton::clicked, this, [this] { OnSpin(1); });
  connect(save, &QPushButton::clicked, this, &CDlgViewTac::OnSave);
  radiusText_->setText(QStringLiteral("radius 0 voxels"));
  // The caption reads `conc_->method`, so it is set only after `conc_` is chosen.
  setCaption();
}

bool CDlgViewTac::Is2D() const { return twoD_->isChecked(); }

// Every call drops the previous data first. On bad input it returns with no curves and `n_` at 0,
// without calling `rebuild`.
void CDlgViewTac::SetCurves(int tag, const double* const* curves, int count, const uint32_t* colours,
                            const double* times, int n) {
  curves_.clear();
  converted_.clear();
  colours_.clear();
  times_.clear();
  tag_ = tag;
  n_ = 0;
  if (!curves || !times || count < 0 || n < 0) return;
  for (int i = 0; i < count; ++i) {
    // Each `curves[i]` must hold `n` values. The values are copied, so the caller may free its
    // arrays after the call.
    curves_.emplace_back(curves[i], curves[i] + n);
    // Without colours the ROI palette is cycled, so any number of curves has one.
    colours_.push_back(colours ? colours[i] : uint32_t(TW_RoiPaletteColour(i)));
  }
  times_.assign(times, times + n);
  n_ = n;
  if (n > 0) {
    // The minimum and maximum are taken over all times rather than the first and last, so
    // unordered times still give the right span.
    const auto [lo, hi] = std::minmax_element(times_.begin(), times_.end());
    timeMin_v = *lo;
    timeMax_v = *hi;
    // Absolute clock times (seconds since an epoch) are labelled from 0.
    if (timeMin_v > 1e9) {
      timeMax_v -= timeMin_v;
      timeMin_v = 0;
    }
  }
  rebuild();
}

// `converted_` is rebuilt from the untouched copies each time. `VA_TacToConc` converts in place,
// so changing settings never converts an already converted curve again.
void CDlgViewTac::rebuild() {
  converted_ = curves_;
  for (auto& curve : converted_) VA_TacToConc(&attrib_, conc_, curve.data(), n_);
  updateLabels();
  pane_->update();
}

// The title becomes the given title, then " : ", then the name of the current concentration
// method.
void CDlgViewTac::setCaption() {
  CString name;
  VA_GetConcentrationName(int(conc_->method), &name);
  setWindowTitle(toQt(title_ + L" : " + name));
}

// The range covers every curve with a defined value, and the lower end is pulled down to 0 when
// positive. Ranges [2,5] and [3,8] give 0..8; [-1,4] gives -1..4.
bool CDlgViewTac::PlotRange(double* min, double* max) const {
  double lo = kVoid, hi = -kVoid;
  bool any = false;
  for (const auto& curve : converted_) {
    double cmin = kVoid, cmax = kVoid;
    TW_GetPlotRange(curve.data(), n_, &cmin, &cmax);
    if (cmin == kVoid) continue;
    any = true;
    lo = std::min(lo, cmin);
    hi = std::max(hi, cmax);
  }
  if (!any) return false;
  if (lo > 0) lo = 0;
  *min = lo;
  *max = hi;
  return true;
}

// Fewer than two points cannot collapse. Otherwise the axis is collapsed when the time span is
// under 1e-100.
bool CDlgViewTac::collapsed() const {
  if (n_ < 2) return false;
  const auto [lo, hi] = std::minmax_element(times_.begin(), times_.end());
  return std::fabs(*hi - *lo) < 1e-100;
}

void CDlgViewTac::updateLabels() {
  double lo = 0, hi = 0;
  // The status text is set before the early return, so it is cleared even when there are no
  // points.
  status_->setText(collapsed() ? QStringLiteral("Function argument axis is collapsed") : QString());
  if (n_ == 0) return;
  if (!PlotRange(&lo, &hi)) {
    for (QLabel* l : {valueMax_, timeMin_, timeMax_}) l->setText(QStringLiteral("void"));
    return;
  }
  valueMax_->setText(toQt(FmtStr(L"%lf", hi)));
  timeMin_->setText(toQt(FmtStr(L"%lf", timeMin_v)));
  timeMax_->setText(toQt(FmtStr(L"%lf", timeMax_v)));
}

// An empty scene is returned when there is nothing to draw, so the pane stays blank.
TW_PLOT_SCENE CDlgViewTac::Scene(const TW_PANE_RECT& pane) {
  TW_PLOT_SCENE scene;
  double lo = 0, hi = 0;
  // A collapsed time axis is told by the status text, not by a box on every repaint.
  if (n_ == 0 || collapsed() || !PlotRange(&lo, &hi)) return scene;
  // Each curve is drawn in its colour. Its second colour is that colour XORed with the window
  // background.
  const uint32_t background = twkdx::colourRef(palette().color(QPalette::Window));
  for (size_t i = 0; i < converted_.size(); ++i) {
    // The shared range is copied fresh for each curve, so anything `TW_DrawPaneTac` writes back
    // does not carry over to the next curve.
    double yMin = lo, yMax = hi;
    // A one-point curve is drawn across the pane.
    TW_DrawPaneTac(&scene, &yMin, &yMax, pane, converted_[i].data(), times_.data(), n_, colours_[i],
                   colours_[i] ^ background, background, 3, nullptr, 0, false);
  }
  return scene;
}

bool CDlgViewTac::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pane_ && event->type() == QEvent::Paint) {
    QPainter painter(pane_);
    const QRect r = pane_->contentsRect();
    // The drawing pane is inset from the group box's contents by 3 px left and bottom and 9 px top
    // and right.
    const TW_PANE_RECT pane{r.left() + 3, r.top() + 9, r.right() - 9, r.bottom() - 3};
    twkdx::paintScene(painter, Scene(pane));
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CDlgViewTac::OnSpin(int delta) {
  // The radius stays within 0..1000. A narrowing step at 0 leaves it at 0.
  radius_ = std::clamp(delta < 1 ? radius_ + 1 : radius_ - 1, 0, 1000);
  radiusText_->setText(toQt(FmtStr(L"radius %u voxels", unsigned(radius_))));
}

// The conversion dialog edits `*conc_` in place. The caption and the converted curves are then
// redone from that record.
void CDlgViewTac::OnConcentration() {
  TW_DlgConcConv(this, 511, false, conc_, nullptr);
  setCaption();
  rebuild();
}

// `attrib_` is this dialog's own copy, so these edits never reach the record the caller passed.
void CDlgViewTac::OnAttributes() {
  TW_DlgTissueProp(this, 5, &attrib_);
  rebuild();
}

// Only the first converted curve is saved, against the times. The header reads "value (units)" and
// "arg (units)" with a tab between. Cancelling the file picker returns false with no error shown.
bool CDlgViewTac::OnSave() {
  CString path, extension;
  int filterIndex = 0;
  if (!TW_GetFileSaveName(TW_FILTER_TAC, &TW_EditOptions().tacLoadFolder, &filterIndex, &extension, &path)) return false;
  const CString header = valueName_ + L" (" + valueUnits_ + L")\t" + argName_ + L" (" + argUnits_ + L")";
  if (converted_.empty() ||
      !VA_SaveTacFile(path.GetString(), nullptr, header.GetString(), n_, times_.data(), converted_[0].data())) {
    twk::showNamedError(L"CDlgViewTac::OnBnClickedSave", L"Failed to save Dynamic Activity Curve");
    return false;
  }
  return true;
}

// A PET volume sets the host's conversion method to 0 before the view opens. Only named
// input-function slots are shown.
void TW_ViewInputFunctions(CDynExp* host, const CVol* vol) {
  if (!host) return;
  // A PET volume of integer or real voxels converts nothing.
  if (vol && vol->IsPET()) host->ifuncConc.method = 0;
  std::vector<const double*> curves;
  std::vector<uint32_t> colours;
  // `last` is the last named slot. Its times and count are used as the time axis for every curve
  // shown, and with no named slot no window opens.
  int last = -1;
  for (int s = 0; s < DYNEXP_NUM_INPUTFUNCS; ++s)
    if (!host->ifuncName[s].IsEmpty()) {
      curves.push_back(host->ifunc[s].values);
      colours.push_back(TW_PpmCalcSlotColour(*host, s));
      last = s;
    }
  if (last < 0) return;
  // The viewer converts with the host's own records, and its Concentration button is disabled.
  CDlgViewTac viewer(nullptr, L"Input Functions", L"Concentation", L"mmol/L", L"time", L"sec", &host->ifuncConc,
                     &host->bloodAttrib, false);
  viewer.SetCurves(0, curves.data(), int(curves.size()), colours.data(), host->ifunc[last].times,
                   host->ifunc[last].count);
  twkdx::runModal([&viewer] { return viewer.exec() == QDialog::Accepted; });
}

// Only the browser created by `TW_NewVoxelTacBrowser` is deleted after closing. The modal viewers
// live on their caller's stack.
void CDlgViewTac::done(int result) {
  QDialog::done(result);
  if (modeless_) deleteLater();
}

CDlgViewTac::~CDlgViewTac() {
  if (g_browser == this) g_browser = nullptr;
}

CDlgViewTac* TW_VoxelTacBrowser() { return g_browser; }

// No check is made for an open browser; `g_browser` simply points at the new one.
CDlgViewTac* TW_NewVoxelTacBrowser(QWidget* owner) {
  auto* browser = new CDlgViewTac(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
  // Owned by the main window, as a desktop dialog is by default: it stays over the window when a
  // view is clicked instead of falling behind it.
  if (owner) browser->setParent(owner, browser->windowFlags() | Qt::Dialog);
  browser->modeless_ = true;
  browser->setWindowTitle(browser->windowTitle());
  g_browser = browser;
  return browser;
}

// Nothing happens unless a browser is open and both the set and the voxel are given.
void TW_FeedVoxelTacBrowser(CDrawView* view, CDrawSet* set, const RECT3D* voxel) {
  if (!g_browser || !set || !voxel) return;
  // The set's 4D volume: the active layer when it is 4D, else the first 4D layer.
  const CVol* vol = nullptr;
  // A layer counts as 4D when it has frame data and more than one time point.
  if (CDrawVol* active = set->GetActiveLayer(); active && active->vol && active->vol->frame && active->vol->T() > 1)
    vol = active->vol;
  for (int i = 0; !vol && i < set->NumLayers(); ++i)
    if (const CVol* v = set->GetLayerVol(i); v && v->frame && v->T() > 1) vol = v;
  if (!vol) return;
  // The holder owns the sampled curve: the voxel's neighbourhood of the browser's radius, in 2D or
  // 3D as the browser's checkbox says.
  twk::PfHolder<double> curve(
      VA_VolGetTac(vol->frame, voxel->x0, voxel->y0, voxel->z0, g_browser->Radius(), g_browser->Is2D()));
  CString name, unit;
  double* times = nullptr;
  // `GetDynamicDimension` allocates `times`, and the curve is put into dynamic order before it is
  // shown. The view's current time becomes the browser's tag.
  if (curve && vol->GetDynamicDimension(&name, &unit, &times) && vol->TacToDynamicOrder(curve)) {
    const double* curves[1] = {curve};
    g_browser->SetCurves(view ? view->CurrentTime() : 0, curves, 1, nullptr, times, vol->T());
  } else if (curve && !vol->dyn) {
    // Time points without dynamic coordinates (a mosaic split from files without times): the
    // curve in stored order against the time-point numbers.
    std::vector<double> numbers(size_t(vol->T()));
    // For example, T = 3 gives times 1, 2 and 3.
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = double(i + 1);
    const double* curves[1] = {curve};
    g_browser->SetCurves(view ? view->CurrentTime() : 0, curves, 1, nullptr, numbers.data(), vol->T());
  }
  // This is reached on every path, and `times` stays null when nothing was allocated.
  pf_free(&times);
}

// The loaded arrays are freed right after `SetCurves`, which copies them.
bool TW_TacToConcentration() {
  CString path, extension;
  int filterIndex = 0;
  if (!TW_GetFileLoadName(TW_FILTER_INPUT_FUNCTION, &TW_EditOptions().tacLoadFolder, &filterIndex, &extension, &path))
    return false;
  CString header;
  double *times = nullptr, *values = nullptr;
  int count = 0;
  CString problem;
  if (!PR_LoadTacFile(path.GetString(), &header, &times, &count, &values, false, &problem)) {
    twk::showNamedError(L"TW_TacToConcentration", L"Failed to load Dynamic Activity Curve : " + problem);
    return false;
  }
  // The global records are used, so conversion and tissue settings carry over from one run to the
  // next.
  CDlgViewTac viewer(nullptr, path.GetString(), L"", L"", L"Time", L"sec", &g_ConcConvTac, &g_TissueAttribTac, true);
  const double* curves[1] = {values};
  viewer.SetCurves(0, curves, 1, nullptr, times, count);
  pf_free(&times);
  pf_free(&values);
  return twkdx::runModal([&viewer] { return viewer.exec() == QDialog::Accepted; });
}

// "Convert TAC to Concentration" and "Voxel Time Activity Curve Browser" (slot 1 of the panels).
TW_COMMAND_BINDINGS(dynexp_dialogs) {
  TW_BindOperation("TW_TacToConcentration", [](const TW_COMMAND_CALL&) { TW_TacToConcentration(); });
  // The browser is owned by the view's top-level window, or by the active window when the view is
  // not a widget.
  TW_BindPanelCommand("CDrawView::OnVoxelTacBrowser", 1, [](CDrawView* view) -> QWidget* {
    auto* widget = dynamic_cast<QWidget*>(view);
    return TW_NewVoxelTacBrowser(widget ? widget->window() : QApplication::activeWindow());
  });
}
