// The motion-profile panel.
#include "DlgMotionProfile.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "CommandTable.h"
#include "DocDraw.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "PanelSlots.h"
#include "TwkMem.h"
#include "ViewGeometry.h"
#include "Vol.h"
#include "registration/MotionProfile.h"
#include "volume/VolumeBox.h"

namespace {

// This is the index of the main frame's panel slot that holds the open panel; opening, closing and
// the destructor each check or clear this slot.
constexpr int kMotionProfileSlot = 4;
// The colour argument of the profile's rendering (green), as the panel has always passed it.
constexpr int kProfileColour = 65280;

// The single open panel, null when none is open. Opening sets it; closing and the destructor clear
// it, but only when it is their panel.
CDlgMotionProfile* g_profile = nullptr;

// The pointer over a view feeds the panel, after whatever fed the curve panels before. The feed is
// a type of its own so that opening the panel can tell whether it is still in the view hooks (the
// shell resets them when it closes) and join again when it is not.
struct MotionProfileFeed {
  // The hook that was in place before joining is called first, so whatever it fed still receives
  // every pointer move.
  std::function<void(CDrawView*, CDrawSet*, const RECT3D*)> previous;
  void operator()(CDrawView* view, CDrawSet* set, const RECT3D* voxel) const {
    if (previous) previous(view, set, voxel);
    if (!voxel || !g_profile) return;
    // The voxel's corner coordinates are converted to unsigned to form the point that the panel
    // samples.
    const uint32_t point[3] = {uint32_t(voxel->x0), uint32_t(voxel->y0), uint32_t(voxel->z0)};
    TW_UpdateMotionProfile(view, point);
  }
};

void joinCursorHook() {
  auto& hook = TW_ViewHooks().updateCurvePanels;
  // If the hook already holds a feed, it is left alone. Wrapping again would nest a second feed,
  // and the panel would update twice per move.
  if (hook.target<MotionProfileFeed>()) return;
  hook = MotionProfileFeed{hook};
}

QString toQt(const CString& text) { return QString::fromWCharArray(text.GetString()); }

}  // namespace

// All three axes start checked and equalisation starts unchecked. The pane's event filter routes
// its painting through eventFilter.
CDlgMotionProfile::CDlgMotionProfile(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Motion Profile Diagram"));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  const char* names[3] = {"X", "Y", "Z"};
  for (int k = 0; k < 3; ++k) {
    axes_[k] = new QCheckBox(QString::fromLatin1(names[k]), this);
    axes_[k]->setObjectName(QString::fromLatin1(names[k]));
    axes_[k]->setChecked(true);
    row->addWidget(axes_[k]);
    // The axes take effect with the next update (the pointer's next move).
  }
  equalize_ = new QCheckBox(QStringLiteral("Signal equalize"), this);
  equalize_->setObjectName(QStringLiteral("Signal equalize"));
  row->addWidget(equalize_);
  row->addStretch();
  layout->addLayout(row);
  info_ = new QLabel(QStringLiteral("Info"), this);
  info_->setObjectName(QStringLiteral("Info"));
  layout->addWidget(info_);
  pane_ = new QFrame(this);
  pane_->setFrameShape(QFrame::Box);
  pane_->setMinimumSize(320, 240);
  pane_->installEventFilter(this);
  layout->addWidget(pane_, 1);
  connect(equalize_, &QCheckBox::clicked, this, &CDlgMotionProfile::OnEqualize);
  // The watch id is kept so the destructor can stop the callback before this panel is gone.
  removalWatch_ = TW_WatchObjectRemoval([this](const CDrawObj* o, TW_OBJECT_REMOVAL) { sourceRemoved(o); });
}

CDlgMotionProfile::~CDlgMotionProfile() {
  TW_UnwatchObjectRemoval(removalWatch_);
  freeSeries();
  pf_free(&profile_);
  // The global pointer and the slot are only released when this panel is the one held; a panel
  // that was already closed has cleared both.
  if (g_profile == this) {
    g_profile = nullptr;
    if (TW_PanelInSlot(kMotionProfileSlot) == this) TW_StorePanelInSlot(kMotionProfileSlot, nullptr);
  }
}

// Only the voxel copies and their sources are dropped; the profile, the stored view and the set
// stay as they are.
void CDlgMotionProfile::freeSeries() {
  pf_free(&a_);
  pf_free(&b_);
  pf_free(&mask_);
  dims_ = DIM3D{};
  sources_.clear();
}

void CDlgMotionProfile::sourceRemoved(const CDrawObj* object) {
  // A removal of any object other than the stored set or one of the copies' layers is ignored.
  if (!object || (object != set_ && std::find(sources_.begin(), sources_.end(), object) == sources_.end())) return;
  freeSeries();
  pf_free(&profile_);
  width_ = height_ = 0;
  set_ = nullptr;
  // With no stored view, the next update needs a view before it computes anything.
  view_ = nullptr;
  update();
}

bool CDlgMotionProfile::rebuild(CDrawSet* set) {
  freeSeries();
  if (!set || !set->IsVolumeSet()) return false;
  std::vector<const CVol*> series;
  std::vector<const CDrawObj*> layers;
  // The loop takes at most the first two layers, in layer order, that are marked and hold a framed
  // volume of more than one time point.
  for (int i = 0; i < set->NumLayers() && series.size() < 2; ++i) {
    const CDrawVol* layer = set->GetLayer(i);
    const CVol* vol = layer ? layer->vol : nullptr;
    if (layer && layer->IsMarked() && vol && vol->frame && vol->T() > 1) {
      series.push_back(vol);
      layers.push_back(layer);
    }
  }
  if (series.empty()) return true;  // nothing to show: empty copies, zero dimensions
  const DIM3D d = series[0]->frame->dim;
  // A second layer of another grid cannot be read along the first one's lines.
  if (series.size() > 1) {
    const DIM3D e = series[1]->frame->dim;
    // For example, a 64x64x20x10 first layer and a 64x64x20x12 second layer keep only the first.
    if (e.w != d.w || e.h != d.h || e.d != d.d || e.t != d.t) {
      series.pop_back();
      layers.pop_back();
    }
  }
  CVol* roi = nullptr;
  int candidates = 0;
  // A failed ROI lookup, or more than one ROI candidate, refuses the set. The series are then read
  // as 64-bit reals.
  if (!CDrawSet::WorkVolROI_SingleOptional(set, &roi)) return false;
  set->WorkVolROI(&candidates);
  if (candidates > 1) return false;
  a_ = static_cast<double*>(VA_VolGetAll(series[0]->frame, 0, 64, 0));
  if (!a_) return false;
  if (series.size() > 1 && !(b_ = static_cast<double*>(VA_VolGetAll(series[1]->frame, 0, 64, 0)))) {
    freeSeries();
    return false;
  }
  // The voxel count is computed in 64 bits; for example, 2048x2048x1024 would overflow a 32-bit
  // int.
  const int64_t voxels = int64_t(d.w) * d.h * d.d;
  if (roi && roi->frame) {
    const DIM3D r = roi->frame->dim;
    if (r.w != d.w || r.h != d.h || r.d != d.d) {  // a mask of another grid does not apply
      freeSeries();
      return false;
    }
    mask_ = static_cast<uint8_t*>(VA_VolGetBox(roi->frame, 0, nullptr, 8, 1, 0));
  } else {
    // Without an ROI, a zero-filled mask of at least one byte is allocated, so an empty grid still
    // gives a non-null mask.
    mask_ = static_cast<uint8_t*>(pf_calloc(std::max<int64_t>(1, voxels)));
  }
  if (!mask_) {
    freeSeries();
    return false;
  }
  dims_ = d;
  sources_ = layers;
  // The ROI's layer joins the sources, so removing it also drops the copies.
  if (roi) sources_.push_back(set->GetLayerOfVol(roi));
  return true;
}

bool CDlgMotionProfile::Update(CDrawView* view, const uint32_t point[3]) {
  // The copies are rebuilt only for a new view whose set differs, or when no view is stored yet.
  // Another view of the same set reuses them.
  if (view && view != view_) {
    CDrawSet* set = view->GetActiveSet();
    if (set != set_ || !view_) {
      const bool built = rebuild(set);
      // The view is kept even when its set gives nothing, so the next pointer move over it does
      // not try (and complain) again.
      view_ = view;
      set_ = set;
      if (!built) {
        update();
        return false;
      }
    }
    view_ = view;
  }
  if (!view_) return false;
  // Without a point, the last one is reused, as the equalisation toggle does.
  if (point) std::copy(point, point + 3, point_);
  // The old profile is freed first, so a failed computation leaves a null profile and zero size,
  // and Picture then draws nothing.
  pf_free(&profile_);
  width_ = height_ = 0;
  profile_ = VA_VolMotionProfile(equalize_->isChecked(), axes_[0]->isChecked(), axes_[1]->isChecked(),
                                 axes_[2]->isChecked(), a_, b_, mask_, &dims_, point_, &width_, &height_);
  update();
  pane_->update();
  if (!profile_) return false;
  // Minimum and maximum cover only defined values. If none is defined, the label shows the two
  // start values.
  double mn = VOID_VALUE, mx = -VOID_VALUE;
  for (int64_t i = 0; i < int64_t(width_) * height_; ++i)
    if (!twk::isUndefinedReal(profile_[i])) {
      mn = std::min(mn, profile_[i]);
      mx = std::max(mx, profile_[i]);
    }
  info_->setText(toQt(FmtStr(L"%u,%u,%u  (min=%e,max=%e)", point_[0], point_[1], point_[2], mn, mx)));
  return true;
}

const double* CDlgMotionProfile::Profile(int* width, int* height) const {
  if (width) *width = width_;
  if (height) *height = height_;
  return profile_;
}

CString CDlgMotionProfile::Info() const { return CString(info_->text().toStdWString().c_str()); }

// A null view and point recompute the profile with the stored view, point and current checkboxes.
void CDlgMotionProfile::OnEqualize() { Update(nullptr, nullptr); }

QImage CDlgMotionProfile::Picture() const {
  QImage image;
  // The image is inset by 2 pixels on each side of the pane's contents; it is empty when there is
  // no profile or the inset area has no size.
  const QRect r = pane_->contentsRect().adjusted(2, 2, -2, -2);
  if (profile_ && r.width() > 0 && r.height() > 0)
    TW_RenderImageToBitmap(profile_, width_, height_, false, r.width(), r.height(), kProfileColour, &image);
  return image;
}

bool CDlgMotionProfile::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pane_ && event->type() == QEvent::Paint) {
    const QImage image = Picture();
    if (!image.isNull()) {
      QPainter painter(pane_);
      painter.drawImage(pane_->contentsRect().topLeft() + QPoint(2, 2), image);
    }
    // Returning false lets the pane's own paint handling still run after the image is drawn.
    return false;
  }
  return QDialog::eventFilter(watched, event);
}

void CDlgMotionProfile::reject() {
  // The held panel closes through the close function, which hides it and deletes it later. Any
  // other instance closes as a normal dialog.
  if (g_profile == this) {
    TW_CloseDlgMotionProfile(this);
    return;
  }
  QDialog::reject();
}

CDlgMotionProfile* TW_OpenDlgMotionProfile(QWidget* parent) {
  // Opening is refused while a panel exists or another panel holds the slot.
  if (g_profile || TW_PanelInSlot(kMotionProfileSlot)) return nullptr;
  auto* dialog = new CDlgMotionProfile(parent);
  g_profile = dialog;
  TW_StorePanelInSlot(kMotionProfileSlot, dialog);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The feed is rejoined on each open, because the shell may have reset the view hooks since the
  // last one.
  joinCursorHook();
  dialog->show();
  return dialog;
}

CDlgMotionProfile* TW_MotionProfileDialog() { return g_profile; }

void TW_UpdateMotionProfile(CDrawView* view, const uint32_t point[3]) {
  if (g_profile) g_profile->Update(view, point);
}

void TW_CloseDlgMotionProfile(CDlgMotionProfile* dialog) {
  if (!dialog) return;
  if (g_profile == dialog) g_profile = nullptr;
  if (TW_PanelInSlot(kMotionProfileSlot) == dialog) TW_StorePanelInSlot(kMotionProfileSlot, nullptr);
  dialog->hide();
  // Deletion is deferred because this may run from inside the panel's own reject. By the time the
  // destructor runs, it no longer finds itself held.
  dialog->deleteLater();
}

// "Measure > Motion Profile Diagram": opens nothing while any floating panel is open.
TW_COMMAND_BINDINGS(motion_profile) {
  TW_BindOperation("TW_OpenDlgMotionProfile", [](const TW_COMMAND_CALL&) {
    // The menu command is stricter than the open function: any slot in use, not only the
    // motion-profile slot, blocks it.
    if (TW_AnyPanelSlotInUse()) return;
    TW_OpenDlgMotionProfile(nullptr);
  });
}
