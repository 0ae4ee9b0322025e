/*
 * Builds the non-modal Layers panel: a four-column tree with one row per layer of a document's
 * active set, a grid of command buttons, and controls for unmarked display, interlacing and
 * opacity. Each row stores its layer's address, so the click, check and drag callbacks map rows
 * back to layers, change the set, and then rebuild every row through FillLayerTree. The main frame
 * registers one panel, which TW_OpenDlgLayerCtrl creates. AttachToView moves the panel to another
 * view, while removal notices and DetachDocument drop the set. Optional commands go through a
 * shared hook table, and buttons whose hook is empty are disabled.
 */
#include "DlgLayerCtrl.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "AppOptions.h"
#include "ColumnTreeCtrl.h"
#include "CommandBoundary.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawViewWidget.h"
#include "DrawVol.h"
#include "FilePickers.h"
#include "MainFrame.h"
#include "ProgressPump.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "ViewFilter.h"
#include "paths/FilePaths.h"
#include "render/ColorSchemes.h"
#include "volume/VoxelAccess.h"

namespace {

QString toQt(const CString& s) { return QString::fromStdWString(s.wstr()); }

// Red comes from the low byte, green from the second byte and blue from the third; for example,
// 0x0000FF gives pure red.
QColor fromColorref(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// The middle of the slices that hold ROI voxels at time point t; false for an empty ROI.
bool roiMidSlice(const CVol* vol, int t, int* slice) {
  if (!vol || !vol->frame || !slice) return false;
  const FRAME* f = vol->frame;
  // t is clamped to 0..T()-1, and a T() of 0 gives 0. Each slice is scanned only until its first
  // nonzero voxel. Example: ROI voxels on slices 4 through 9 give (4+9)/2 = 6, rounded down.
  t = std::clamp(t, 0, std::max(0, vol->T() - 1));
  int first = -1, last = -1;
  for (int z = 0; z < vol->D(); ++z) {
    bool found = false;
    for (int y = 0; y < vol->H() && !found; ++y)
      for (int x = 0; x < vol->W() && !found; ++x) found = twk::voxelValue(f, x, y, z, t) != 0;
    if (found) {
      if (first < 0) first = z;
      last = z;
    }
  }
  if (first < 0) return false;
  *slice = (first + last) / 2;
  return true;
}

}  // namespace

// A single table is shared by every caller and created on first use. Its members start empty, and
// updateButtons disables the buttons of any hook left empty.
TW_LAYERPANEL_HOOKS& TW_LayerPanelHooks() {
  static TW_LAYERPANEL_HOOKS hooks;
  return hooks;
}

CDlgLayerCtrl::CDlgLayerCtrl(CDrawView* view, QWidget* parent) : QDialog(parent), view_(view) {
  setObjectName(QStringLiteral("LayersPanel"));
  setWindowTitle(QStringLiteral("Layers"));
  setModal(false);
  auto* layout = new QVBoxLayout(this);

  tree_ = new CColumnTreeCtrl(this);
  tree_->setObjectName(QStringLiteral("LayerTree"));
  tree_->setIconSize(QSize(24, 24));
  tree_->setRootIsDecorated(false);
  tree_->setMinimumHeight(140);
  layout->addWidget(tree_, 1);

  auto* grid = new QGridLayout;
  const struct {
    int id;
    const char* caption;
    int row, column;
  } buttons[] = {
      {IDC_LAYER_NEW_ROI_3D, "New ROI 3D", 0, 0},       {IDC_LAYER_NEW_ROI_4D, "New ROI 4D", 0, 1},
      {IDC_LAYER_LOAD_IMAGE, "Load Image", 0, 2},       {IDC_LAYER_LOAD_DICOM, "Load DICOM", 0, 3},
      {IDC_LAYER_DUPLICATE, "Duplicate", 1, 0},         {IDC_LAYER_REMOVE_ACTIVE, "Remove Active", 1, 1},
      {IDC_LAYER_REMOVE_UNMARKED, "Remove Unmarked", 1, 2}, {IDC_LAYER_MARK_ALL, "Mark\\Unmark All", 1, 3},
      {IDC_LAYER_SAVE_IMAGE, "Save Image", 2, 0},       {IDC_LAYER_SAVE_ALL, "Save All", 2, 1},
      {IDC_LAYER_SAVE_DICOM, "Save DICOM", 2, 2},       {IDC_LAYER_INFO, "Info", 2, 3},
      {IDC_LAYER_ROI_STATS_3D, "ROI Stats 3D", 3, 0},   {IDC_LAYER_ROI_STATS_4D, "ROI Stats 4D", 3, 1},
      {IDC_LAYER_VIEW_FILTER, "ViewFilter", 3, 2},      {IDC_LAYER_ATTRIBUTES, "Attributes", 3, 3},
      {IDC_LAYER_OPERATION, "Operation", 4, 0},
  };
  for (const auto& b : buttons) {
    const int id = b.id;
    // A click does nothing when no set is attached or while TW_PumpRunning reports true; each
    // hook-backed case also checks that its hook exists before calling it.
    QPushButton* button = addButton(id, QString::fromUtf8(b.caption), [this, id] {
      TW_LAYERPANEL_HOOKS& hooks = TW_LayerPanelHooks();
      if (!set_ || TW_PumpRunning()) return;
      switch (id) {
        case IDC_LAYER_NEW_ROI_3D: OnNewRoi(false); break;
        case IDC_LAYER_NEW_ROI_4D: OnNewRoi(true); break;
        case IDC_LAYER_LOAD_IMAGE: OnLoadImage(); break;
        case IDC_LAYER_REMOVE_ACTIVE: OnRemoveActive(); break;
        case IDC_LAYER_REMOVE_UNMARKED: OnRemoveUnmarked(); break;
        case IDC_LAYER_MARK_ALL: OnMarkUnmarkAll(); break;
        case IDC_LAYER_VIEW_FILTER: OnViewFilter(); break;
        case IDC_LAYER_LOAD_DICOM:
          // The last layer becomes active and the rows are rebuilt only when the hook reports
          // success.
          if (hooks.loadDicom && hooks.loadDicom(set_)) {
            set_->SetActiveLayerLast();
            FillLayerTree(true);
          }
          break;
        case IDC_LAYER_SAVE_DICOM:
          if (hooks.saveDicom) hooks.saveDicom(set_);
          tree_->setFocus();
          break;
        case IDC_LAYER_SAVE_IMAGE:
          if (hooks.saveImage) hooks.saveImage(set_);
          FillLayerTree(false);
          tree_->setFocus();
          break;
        case IDC_LAYER_SAVE_ALL:
          if (hooks.saveAll) hooks.saveAll(set_, view_);
          break;
        case IDC_LAYER_DUPLICATE:
          // Duplicate is skipped while PR_InWorkProcess reports true, as are new ROI and both
          // remove commands.
          if (PR_InWorkProcess() || !hooks.duplicate) break;
          hooks.duplicate(set_);
          FillLayerTree(true);
          break;
        case IDC_LAYER_ROI_STATS_3D:
        case IDC_LAYER_ROI_STATS_4D:
          // The statistics hook gets 1 from the 3D button and 2 from the 4D button.
          if (hooks.roiStatistics) hooks.roiStatistics(set_, view_, id == IDC_LAYER_ROI_STATS_3D ? 1 : 2);
          FillLayerTree(true);
          break;
        case IDC_LAYER_INFO:
          if (hooks.info) hooks.info(set_, view_);
          tree_->setFocus();
          break;
        case IDC_LAYER_ATTRIBUTES: {
          CDrawVol* active = set_->GetActiveLayer();
          // Attributes apply only to an active layer whose volume has a frame and is an ROI; any
          // other layer gets a named error instead.
          if (active && active->vol && active->vol->frame && active->vol->IsROI()) {
            if (hooks.attributes) hooks.attributes(active);
          } else {
            twk::showNamedError(L"CDlgLayerCtrl::OnBnClickedOvrRoiAttrib", L"ROI is not present or enabled");
          }
          break;
        }
        case IDC_LAYER_OPERATION:
          if (hooks.operation) hooks.operation(set_);
          break;
        default: break;
      }
    });
    grid->addWidget(button, b.row, b.column);
  }
  layout->addLayout(grid);

  auto* interlaceRow = new QHBoxLayout;
  displayUnmarked_ = new QCheckBox(QStringLiteral("Display unmarked layers"), this);
  interlace_ = new QComboBox(this);
  interlace_->addItems({QStringLiteral("Interlace None"), QStringLiteral("Interlace X"), QStringLiteral("Interlace Y"),
                        QStringLiteral("Interlace XY")});
  interlaceCell_ = new QSlider(Qt::Horizontal, this);
  interlaceCell_->setRange(1, 200);
  interlaceCellText_ = new QLabel(QStringLiteral("1"), this);
  interlaceCellText_->setMinimumWidth(28);
  interlaceRow->addWidget(displayUnmarked_);
  interlaceRow->addWidget(interlace_);
  interlaceRow->addWidget(interlaceCell_, 1);
  interlaceRow->addWidget(interlaceCellText_);
  layout->addLayout(interlaceRow);

  auto* alphaRow = new QHBoxLayout;
  opacity_ = new QSlider(Qt::Horizontal, this);
  opacity_->setObjectName(QStringLiteral("Alpha"));
  opacity_->setRange(0, 100);
  applyAllRois_ = new QCheckBox(QStringLiteral("Apply to all ROIs"), this);
  alphaRow->addWidget(new QLabel(QStringLiteral("Alpha"), this));
  alphaRow->addWidget(new QLabel(QStringLiteral("0%"), this));
  alphaRow->addWidget(opacity_, 1);
  alphaRow->addWidget(new QLabel(QStringLiteral("100%"), this));
  alphaRow->addWidget(applyAllRois_);
  layout->addLayout(alphaRow);

  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &CDlgLayerCtrl::accept);
  connect(box, &QDialogButtonBox::rejected, this, &CDlgLayerCtrl::reject);
  layout->addWidget(box);

  connect(displayUnmarked_, &QCheckBox::toggled, this, [this](bool on) { OnDisplayUnmarked(on); });
  connect(interlace_, &QComboBox::currentIndexChanged, this, [this](int index) { OnInterlaceMode(index); });
  connect(interlaceCell_, &QSlider::valueChanged, this, [this](int value) { OnInterlaceCell(value); });
  connect(opacity_, &QSlider::valueChanged, this, [this](int value) { OnOpacity(value); });

  tree_->SetClickCallback([this](QTreeWidgetItem* item, bool) { OnItemClicked(item); });
  tree_->SetCheckCallback([this](QTreeWidgetItem* item, bool checked) { OnCheckToggled(item, checked); });
  tree_->SetDoubleClickCallback([this](QTreeWidgetItem* item, bool ctrl) { OnItemDoubleClicked(item, ctrl); });
  tree_->SetDragCallbacks([this](QTreeWidgetItem* item) { BeginDrag(item); }, [this](QPoint p) { DragMove(p); },
                          [this](QPoint p) { EndDrag(p); });
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnCurrentItemChanged(current); });
  tree_->installEventFilter(this);
  resize(520, 440);
  // The rows hold the layers, the panel its set: it learns when one is deleted.
  removalWatch_ = TW_WatchObjectRemoval([this](const CDrawObj* object, TW_OBJECT_REMOVAL how) {
    // Only the Deleted kind of removal is handled; any other TW_OBJECT_REMOVAL value is ignored.
    if (how == TW_OBJECT_REMOVAL::Deleted) ObjectDeleted(object);
  });
}

CDlgLayerCtrl::~CDlgLayerCtrl() {
  // The watch is removed first, so the removal callback cannot reach a destroyed panel. The
  // frame's slot is cleared only if it still points at this panel.
  TW_UnwatchObjectRemoval(removalWatch_);
  if (CMainFrame* frame = CMainFrame::Get(); frame && frame->Panel(TW_PANEL_LAYERS) == this)
    frame->SetPanel(TW_PANEL_LAYERS, nullptr);
}

QPushButton* CDlgLayerCtrl::addButton(int id, const QString& text, std::function<void()> action) {
  auto* button = new QPushButton(text, this);
  // The object name is "Button" followed by the numeric id.
  button->setObjectName(QStringLiteral("Button%1").arg(id));
  button->setAutoDefault(false);
  // A button ends as a row does: an exception is refused under its name ("Layers > Duplicate") and
  // what it left half-done put back.
  connect(button, &QPushButton::clicked, this, [action = std::move(action), name = CString(L"Layers > " + text.toStdWString())] {
    TW_RunWithinBoundary(name, action);
  });
  // buttons_ keeps each id with its button for Button and updateButtons. Duplicate ids are not
  // rejected, and Button returns the first match.
  buttons_.emplace_back(id, button);
  return button;
}

QPushButton* CDlgLayerCtrl::Button(int id) const {
  for (const auto& [buttonId, button] : buttons_)
    if (buttonId == id) return button;
  return nullptr;
}

// Only the ten hook-backed buttons are changed here; the others keep their state. Both ROI
// statistics buttons follow the single roiStatistics hook.
void CDlgLayerCtrl::updateButtons() {
  const TW_LAYERPANEL_HOOKS& hooks = TW_LayerPanelHooks();
  const std::pair<int, bool> installed[] = {
      {IDC_LAYER_LOAD_DICOM, bool(hooks.loadDicom)},   {IDC_LAYER_SAVE_DICOM, bool(hooks.saveDicom)},
      {IDC_LAYER_SAVE_IMAGE, bool(hooks.saveImage)},   {IDC_LAYER_SAVE_ALL, bool(hooks.saveAll)},
      {IDC_LAYER_DUPLICATE, bool(hooks.duplicate)},    {IDC_LAYER_ROI_STATS_3D, bool(hooks.roiStatistics)},
      {IDC_LAYER_ROI_STATS_4D, bool(hooks.roiStatistics)}, {IDC_LAYER_INFO, bool(hooks.info)},
      {IDC_LAYER_ATTRIBUTES, bool(hooks.attributes)},  {IDC_LAYER_OPERATION, bool(hooks.operation)},
  };
  for (const auto& [id, on] : installed)
    if (QPushButton* b = Button(id)) {
      b->setEnabled(on);
      b->setToolTip(on ? QString() : QStringLiteral("Not available yet: the operation is not part of this build"));
    }
}

// Returns false when the view has no document or the document has no active set, and
// TW_OpenDlgLayerCtrl then deletes the panel. Otherwise it returns the result of FillLayerTree.
bool CDlgLayerCtrl::OnInitDialog() {
  CDrawDoc* doc = view_ ? view_->GetDocument() : nullptr;
  set_ = doc ? doc->GetActiveSet() : nullptr;
  if (!set_) return false;
  viewObject_ = dynamic_cast<QObject*>(view_);
  if (viewObject_)
    connect(viewObject_, &QObject::destroyed, this, [this] {
      view_ = nullptr;
      viewObject_ = nullptr;
    });
  tree_->SetFirstColumnMinWidth(10);
  SetupColumns();
  {
    // The blockers keep these setters from reaching OnDisplayUnmarked, OnInterlaceMode and
    // OnInterlaceCell, which would mark the document or refill the tree.
    const QSignalBlocker b1(displayUnmarked_), b2(interlace_), b3(interlaceCell_);
    displayUnmarked_->setChecked(set_->displayUnmarked != 0);
    // The mode is clamped to the four combo entries 0..3, and the cell to the slider's range
    // 1..200.
    interlace_->setCurrentIndex(std::clamp(int(set_->interlaceMode), 0, 3));
    interlaceCell_->setValue(std::clamp(int(set_->interlaceCell), 1, 200));
    interlaceCellText_->setText(QString::number(interlaceCell_->value()));
  }
  updateButtons();
  return FillLayerTree(true);
}

// ---------------------------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------------------------

void CDlgLayerCtrl::SetupColumns() {
  // The three value columns take 192 pixels; the description the rest.
  const int first = std::max(50, tree_->contentsRect().width() - 192);
  // Example: a contents width of 500 gives a description column of 308 pixels, and any width under
  // 242 gets the 50-pixel floor.
  tree_->InsertColumn(0, QStringLiteral("description"), first);
  tree_->InsertColumn(1, QStringLiteral("%"), 48);
  tree_->InsertColumn(2, QStringLiteral("#times"), 72);
  tree_->InsertColumn(3, QStringLiteral("type"), 72);
}

void CDlgLayerCtrl::RebuildColumns() {
  // Columns are deleted from the last one down, so each index is still valid when it is reached.
  for (int i = tree_->ColumnCount() - 1; i >= 0; --i) tree_->DeleteColumn(i);
  SetupColumns();
  FillLayerTree(true);
}

void CDlgLayerCtrl::resizeEvent(QResizeEvent* event) { QDialog::resizeEvent(event); }

bool CDlgLayerCtrl::eventFilter(QObject* watched, QEvent* event) {
  // The first column takes the width the tree has: the columns are rebuilt at every size change.
  if (watched == tree_ && event->type() == QEvent::Resize && set_) RebuildColumns();
  return QDialog::eventFilter(watched, event);
}

QString CDlgLayerCtrl::RowText(const CDrawVol* layer) {
  // A layer without a volume or frame gets empty text. Otherwise the fields are tab separated, one
  // per column, with a trailing tab: opacity 40 and 3 time points on an ROI give
  // "<title>\t40\t3\troi\t".
  if (!layer || !layer->vol || !layer->vol->frame) return QString();
  const CVol* vol = layer->vol;
  // Any type that is neither FRM_ROI nor FRM_INT is shown as real.
  const char* type = vol->Type() == FRM_ROI ? "roi" : vol->Type() == FRM_INT ? "integer" : "real";
  return toQt(PR_GetFileTitle(vol->name)) +
         QStringLiteral("\t%1\t%2\t").arg(unsigned(layer->opacity)).arg(unsigned(vol->T())) +
         QString::fromLatin1(type) + QLatin1Char('\t');
}

QImage CDlgLayerCtrl::LayerIcon(const CDrawVol* layer) {
  // The icon starts fully transparent, so a layer without a volume or frame gets a blank 24×24
  // image.
  QImage icon(24, 24, QImage::Format_ARGB32);
  icon.fill(Qt::transparent);
  if (!layer || !layer->vol || !layer->vol->frame) return icon;
  if (layer->vol->IsROI()) {
    QPainter painter(&icon);
    // The 23×23 rectangle covers x and y 0..22, which leaves a transparent one-pixel edge on the
    // right and at the bottom.
    painter.fillRect(QRect(0, 0, 23, 23), fromColorref(uint32_t(layer->filter.roiColor)));
    return icon;
  }
  for (int r = 0; r < 24; ++r) {
    // Row r maps to i = round(r·256/23), capped at 255: row 0 gives 0, row 12 gives 134, and row
    // 23 gives 256, which the cap turns into 255. Without invert, the top row shows scheme index
    // 255 and the bottom row index 0.
    const int i = std::min(255, int(std::floor(r * 256.0 / 23.0 + 0.5)));
    const uint32_t rgb = VA_SchemeInxColor(layer->filter.scheme, layer->filter.invert ? i : 255 - i);
    // Here red is read from bits 16..23 and blue from the low byte, the reverse of the order used
    // by fromColorref.
    const QRgb pixel = qRgb(int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF));
    for (int x = 0; x < 24; ++x) icon.setPixel(x, r, pixel);
  }
  return icon;
}

QString CDlgLayerCtrl::TitleText() const {
  if (!set_) return QStringLiteral("Layers");
  const CDrawDoc* doc = set_->GetDocument();
  const CVol* vol = set_->GetActiveVol();
  if (!vol || !vol->frame) return QStringLiteral("Layers");
  CString title;
  // Example: "scan: liver : w256 x h256 x d80 x t1 (2 marked)", where the document title is left
  // empty when the set has no document.
  title.Format(L"%s: %s : w%u x h%u x d%u x t%u (%u marked)", doc ? doc->GetTitle().GetString() : L"",
               vol->name.GetString(), unsigned(vol->W()), unsigned(vol->H()), unsigned(vol->D()), unsigned(vol->T()),
               unsigned(set_->NumMarkedLayers()));
  return toQt(title);
}

QTreeWidgetItem* CDlgLayerCtrl::RowOfLayer(const CDrawVol* layer) const {
  for (int i = 0; i < tree_->topLevelItemCount(); ++i)
    if (LayerOfRow(tree_->topLevelItem(i)) == layer) return tree_->topLevelItem(i);
  return nullptr;
}

CDrawVol* CDlgLayerCtrl::LayerOfRow(const QTreeWidgetItem* item) const {
  // Column 0 of each row holds the layer's address as a quintptr, written by FillLayerTree. A null
  // item gives null.
  return item ? reinterpret_cast<CDrawVol*>(item->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

void CDlgLayerCtrl::ClearLayerTree() {
  // The set's active index is saved before the clear and restored after it. While filling_ is set,
  // OnCurrentItemChanged ignores the current-row changes that clearing causes.
  const int active = set_ ? set_->GetActive() : 0;
  filling_ = true;
  tree_->clear();
  filling_ = false;
  if (set_) set_->SetActive(active);
}

bool CDlgLayerCtrl::FillLayerTree(bool redraw) {
  if (!set_) return false;
  ClearLayerTree();
  // While filling_ is set, inserting and checking rows cannot activate a layer. Rows follow the
  // set's layer order.
  filling_ = true;
  for (int i = 0; i < set_->NumLayers(); ++i) {
    CDrawVol* layer = set_->GetLayer(i);
    QTreeWidgetItem* row = tree_->InsertRootItem();
    row->setIcon(0, QIcon(QPixmap::fromImage(LayerIcon(layer))));
    tree_->SetChecked(row, layer->IsMarked());
    row->setData(0, Qt::UserRole, QVariant::fromValue(quintptr(layer)));
    tree_->SetItemText(row, RowText(layer));
  }
  filling_ = false;
  // ShowActiveLayer runs after filling_ is reset and selects the active layer's row. With redraw
  // set, the views are also redrawn and the wait cursor is cleared.
  ShowActiveLayer();
  if (redraw) {
    redrawViews();
    TW_SetWaitCursor(false);
  }
  return true;
}

void CDlgLayerCtrl::ShowActiveLayer() {
  if (!set_) return;
  CDrawVol* active = set_->GetActiveLayer();
  if (QTreeWidgetItem* row = RowOfLayer(active)) {
    // The earlier value of filling_ is restored, not simply cleared, so this call keeps working
    // when made inside a fill. Setting the current row here does not activate anything again.
    const bool wasFilling = filling_;
    filling_ = true;
    tree_->setCurrentItem(row);
    tree_->scrollToItem(row);
    filling_ = wasFilling;
  }
  tree_->setFocus();
  setWindowTitle(TitleText());
  // Blocking the slider keeps OnOpacity from running, since it would mark the document. With no
  // active layer the slider shows 100.
  const QSignalBlocker block(opacity_);
  opacity_->setValue(active ? std::clamp(int(active->opacity), 0, 100) : 100);
}

void CDlgLayerCtrl::AttachToView(CDrawView* view) {
  // A null view, or the view already attached, leaves the panel unchanged. ClearLayerTree runs
  // while set_ is still the old set, so it is the old set's active index that gets restored.
  if (!view || view == view_) return;
  ClearLayerTree();
  // The old view's destroyed connection is removed so that its later destruction cannot null the
  // new view_.
  if (viewObject_) disconnect(viewObject_, &QObject::destroyed, this, nullptr);
  view_ = view;
  viewObject_ = dynamic_cast<QObject*>(view);
  if (viewObject_)
    connect(viewObject_, &QObject::destroyed, this, [this] {
      view_ = nullptr;
      viewObject_ = nullptr;
    });
  CDrawDoc* doc = view->GetDocument();
  set_ = doc ? doc->GetActiveSet() : nullptr;
  {
    const QSignalBlocker b1(displayUnmarked_), b2(interlace_), b3(interlaceCell_);
    if (set_) {
      displayUnmarked_->setChecked(set_->displayUnmarked != 0);
      interlace_->setCurrentIndex(std::clamp(int(set_->interlaceMode), 0, 3));
      interlaceCell_->setValue(std::clamp(int(set_->interlaceCell), 1, 200));
      interlaceCellText_->setText(QString::number(interlaceCell_->value()));
    }
  }
  // With no active set the tree stays cleared and only the title is reset.
  if (set_) FillLayerTree(false);
  else setWindowTitle(QStringLiteral("Layers"));
}

void CDlgLayerCtrl::DetachDocument(CDrawDoc* doc) {
  // Only acts when the panel's set belongs to doc. view_ is dropped only if it shows doc as well.
  if (!set_ || set_->GetDocument() != doc) return;
  if (view_ && view_->GetDocument() == doc) view_ = nullptr;
  forgetSet();
}

void CDlgLayerCtrl::forgetSet() {
  // Unlike ClearLayerTree, this never calls into set_, so it can run while the set is being
  // deleted.
  filling_ = true;
  tree_->clear();
  filling_ = false;
  set_ = nullptr;
  dragged_ = nullptr;
  setWindowTitle(QStringLiteral("Layers"));
}

void CDlgLayerCtrl::ObjectDeleted(const CDrawObj* object) {
  if (!object || !set_) return;
  // A deleted dragged layer is forgotten so that a drop in progress finds no layer.
  if (object == dragged_) dragged_ = nullptr;
  if (object == set_) {
    // Its view stays, with another active set: activating it again attaches the panel anew.
    view_ = nullptr;
    forgetSet();
    return;
  }
  // Only addresses are compared: the layer is being destroyed.
  for (int i = tree_->topLevelItemCount() - 1; i >= 0; --i) {
    // Rows are walked from the last one, so removing a row with takeTopLevelItem does not shift
    // the indices still to be visited.
    if (LayerOfRow(tree_->topLevelItem(i)) != object) continue;
    filling_ = true;
    delete tree_->takeTopLevelItem(i);
    filling_ = false;
  }
}

void CDlgLayerCtrl::redrawViews() {
  if (set_) CDrawDoc::RedrawAllViews(set_->GetDocument(), false);
}

void CDlgLayerCtrl::markDocument() {
  if (CDrawDoc* doc = set_ ? set_->GetDocument() : nullptr) doc->SetModifiedFlag();
}

// Clicking the row that is already active leaves the document's modified flag as it is.
void CDlgLayerCtrl::activate(int index) {
  // The document file keeps which layer is active (the one commands take first).
  if (set_->GetActive() != index) markDocument();
  set_->SetActive(index);
}

// ---------------------------------------------------------------------------------------------
// Mouse on the tree
// ---------------------------------------------------------------------------------------------

void CDlgLayerCtrl::OnItemClicked(QTreeWidgetItem* item) {
  if (!set_) return;
  // A row whose layer is no longer in the set activates nothing, but the active row is still shown
  // and the views are still redrawn.
  const int index = set_->IndexOfLayer(LayerOfRow(item));
  if (index >= 0) activate(index);
  ShowActiveLayer();
  redrawViews();
  TW_SetWaitCursor(false);
}

void CDlgLayerCtrl::OnCheckToggled(QTreeWidgetItem* item, bool checked) {
  if (!set_) return;
  CDrawVol* layer = LayerOfRow(item);
  // A check on a row whose layer has left the set is ignored, and the layer is not touched.
  if (!layer || set_->IndexOfLayer(layer) < 0) return;
  if (layer->IsMarked() != checked) markDocument();
  layer->SetMarked(checked);
  ShowActiveLayer();
  redrawViews();
  TW_SetWaitCursor(false);
}

void CDlgLayerCtrl::OnCurrentItemChanged(QTreeWidgetItem* item) {
  // This is skipped during any fill, so that rebuilding rows does not change the active layer or
  // mark the document.
  if (filling_ || !set_ || !item) return;
  const int index = set_->IndexOfLayer(LayerOfRow(item));
  if (index < 0) return;
  activate(index);
  ShowActiveLayer();
}

void CDlgLayerCtrl::OnItemDoubleClicked(QTreeWidgetItem* item, bool ctrl) {
  if (!set_) return;
  CDrawVol* layer = LayerOfRow(item);
  const int index = set_->IndexOfLayer(layer);
  if (index < 0 || !layer->vol) return;
  activate(index);
  ShowActiveLayer();
  // A plain double-click renames the layer in an editor placed at the row's top-left corner.
  // Ctrl+double-click on an ROI moves the slice to the ROI's middle instead.
  if (!ctrl) {
    const QRect rect = tree_->visualItemRect(item);
    const QPoint at = tree_->viewport()->mapToGlobal(rect.topLeft());
    CString name = layer->vol->name;
    // When TW_EditString returns false, the name is left as it was.
    if (!TW_EditString(at.x(), at.y(), &name)) return;
    // The layer may have gone while the name was asked.
    if (!set_ || set_->IndexOfLayer(layer) < 0 || !layer->vol) return;
    // A renamed layer is a change of the document (its file keeps the name's file title): it must
    // not be lost without a question. The same name again changes nothing.
    if (PR_GetFileTitle(name) != PR_GetFileTitle(layer->vol->name)) markDocument();
    layer->vol->name = name;
    if (QTreeWidgetItem* row = RowOfLayer(layer)) tree_->SetItemText(row, RowText(layer));
    setWindowTitle(TitleText());
    return;
  }
  // Ctrl+double-click on a layer that is not an ROI, or has no frame, does nothing after
  // activating it.
  if (!layer->vol->frame || !layer->vol->IsROI()) return;
  const int time = view_ ? view_->CurrentTime() : 0;
  int slice = 0;
  // An ROI with no nonzero voxel at the view's current time, or at time 0 when there is no view,
  // leaves the slice unchanged.
  if (roiMidSlice(layer->vol, time, &slice)) set_->VolChangeSlice(nullptr, 6, time, slice, 3);
}

void CDlgLayerCtrl::BeginDrag(QTreeWidgetItem* item) { dragged_ = LayerOfRow(item); }

void CDlgLayerCtrl::DragMove(QPoint global) {
  // The row under the pointer is the drop target, shown selected-looking without changing the
  // active layer.
  const QPoint local = tree_->viewport()->mapFromGlobal(global);
  // When the pointer is outside the viewport, no row is highlighted and every row's background is
  // cleared.
  QTreeWidgetItem* under = tree_->viewport()->rect().contains(local) ? tree_->itemAt(local) : nullptr;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = tree_->topLevelItem(i);
    for (int c = 0; c < tree_->columnCount(); ++c)
      row->setBackground(c, row == under ? palette().brush(QPalette::Highlight).color().lighter(160) : QBrush());
  }
}

void CDlgLayerCtrl::EndDrag(QPoint global) {
  for (int i = 0; i < tree_->topLevelItemCount(); ++i)
    for (int c = 0; c < tree_->columnCount(); ++c) tree_->topLevelItem(i)->setBackground(c, QBrush());
  // The highlights are cleared first. A drop onto the tree or one of its children reorders the
  // layers; any other target is searched for an enclosing view.
  QWidget* target = QApplication::widgetAt(global);
  if (target && (target == tree_ || tree_->isAncestorOf(target))) {
    const QPoint local = tree_->viewport()->mapFromGlobal(global);
    DropOnTree(tree_->viewport()->rect().contains(local) ? tree_->itemAt(local) : nullptr);
  } else {
    CDrawView* view = nullptr;
    // The search walks up the parent widgets until it finds a CDrawViewWidget. When none is found,
    // the rows are rebuilt and nothing moves.
    for (QWidget* w = target; w && !view; w = w->parentWidget()) view = dynamic_cast<CDrawViewWidget*>(w);
    if (view) DropOnView(view);
    else FillLayerTree(true);
  }
  dragged_ = nullptr;
}

void CDlgLayerCtrl::DropOnTree(QTreeWidgetItem* target) {
  // The drop is ignored if the dragged layer has left the set since the drag began.
  if (!set_ || !dragged_ || set_->IndexOfLayer(dragged_) < 0) return;
  CDrawVol* before = LayerOfRow(target);
  if (before == dragged_) return;  // onto itself: nothing, not even a refill
  // Onto a row: the layer takes that row's place; onto empty space: the end. It becomes active.
  set_->MoveLayer(dragged_, before);
  dragged_ = nullptr;
  FillLayerTree(true);
}

void CDlgLayerCtrl::DropOnView(CDrawView* view) {
  CDrawDoc* doc = view ? view->GetDocument() : nullptr;
  // Only a view of a different document receives a copy. Dropping on a view of the same document
  // changes nothing, but the rows are still rebuilt.
  if (set_ && dragged_ && dragged_->vol && doc && doc != set_->GetDocument()) {
    if (CDrawSet* target = doc->GetActiveSet()) {
      CVol* copy = dragged_->vol->CloneByReformat(nullptr);
      if (copy) {
        copy->name = dragged_->vol->name;
        if (target->AddLayer(&copy, dragged_->opacity, dragged_->filter.scheme, -1)) {
          target->SetActiveLayerLast();
          // The filter is copied after the add, so the new layer's view settings match the dragged
          // one and not only its scheme.
          if (CDrawVol* added = target->GetLayer(target->NumLayers() - 1)) added->filter = dragged_->filter;
          doc->RedrawAllViews(false);
        }
        delete copy;  // still ours when the set did not take it
      }
    }
  }
  dragged_ = nullptr;
  FillLayerTree(true);
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

void CDlgLayerCtrl::OnNewRoi(bool is4D) {
  // The new ROI is skipped while PR_InWorkProcess reports true; the rows are not rebuilt either.
  if (!set_ || PR_InWorkProcess()) return;
  set_->NewRoiLayer(is4D);
  FillLayerTree(true);
}

void CDlgLayerCtrl::OnLoadImage() {
  if (!set_) return;
  int count = 0;
  CString** paths = TW_GetMultiFileLoadName(TW_FILTER_RAW_ALL, &TW_EditOptions().rawLoadFolder, &TW_EditOptions().rawLoadFilterInx,
                                            &TW_EditOptions().rawLoadExt, &count);
  if (!paths) return;
  bool all = true;
  // Loading stops at the first file that fails, and the files already added stay in the set.
  for (int i = 0; i < count && all; ++i) all = set_->AddLayerVol(true, *paths[i], -1, 0, -1, nullptr, true);
  // Each path is deleted before the array is released with pf_free, whether or not the loads
  // succeeded.
  for (int i = 0; i < count; ++i) delete paths[i];
  pf_free(&paths);
  // After a failure neither the active layer nor the rows change. set_ is checked again because a
  // load can reach ObjectDeleted, which clears it.
  if (!all || !set_) return;
  set_->SetActive(set_->NumLayers() - 1);
  FillLayerTree(true);
}

void CDlgLayerCtrl::OnRemoveActive() {
  if (!set_ || PR_InWorkProcess()) return;
  // The last remaining layer can never be removed. Removal also needs an active volume and a yes
  // answer.
  if (set_->NumLayers() > 1) {
    CVol* vol = set_->GetActiveVol();
    if (vol && twk::askYesNo(CString(L"Remove Active layer?") + L" : " + PR_GetFileTitleName(vol->name)))
      set_->DeleteLayerVol(&vol);
  } else {
    twk::showNamedError(L"CDlgLayerCtrl::OnBnClickedRemoveActive", L"Not allowed to remove all layers");
  }
  // The rows are rebuilt on every path, including a declined question and the error.
  FillLayerTree(true);
}

void CDlgLayerCtrl::OnRemoveUnmarked() {
  if (!set_ || PR_InWorkProcess()) return;
  const int n = set_->NumLayers();
  const int m = set_->NumMarkedLayers();
  // Removal needs at least two layers and at least one marked layer. Example: 5 layers with 2
  // marked asks to remove 3. When every layer is marked, nothing happens and no question or error
  // is shown.
  if (n > 1 && m > 0) {
    if (m < n && twk::askYesNo(FmtStr(L"Remove %u unmarked layers?", unsigned(n - m)))) {
      // Deleting from the last index keeps the lower indices, which are still to be visited,
      // pointing at the same layers.
      for (int i = n - 1; i >= 0; --i) {
        CDrawVol* layer = set_->GetLayer(i);
        if (layer && !layer->IsMarked()) {
          CVol* vol = layer->vol;
          set_->DeleteLayerVol(&vol);
        }
      }
    }
  } else {
    twk::showNamedError(L"CDlgLayerCtrl::OnBnClickedRemoveUnmarked", L"Not allowed to remove all layers");
  }
  FillLayerTree(true);
}

void CDlgLayerCtrl::OnMarkUnmarkAll() {
  if (!set_) return;
  // When every layer is marked, all are unmarked; otherwise all are marked. The document is marked
  // once for each layer whose state flips. An empty set counts as all marked and changes nothing.
  const bool allMarked = set_->NumMarkedLayers() == set_->NumLayers();
  for (int i = 0; i < set_->NumLayers(); ++i) {
    CDrawVol* layer = set_->GetLayer(i);
    if (layer->IsMarked() == allMarked) markDocument();
    layer->SetMarked(!allMarked);
  }
  FillLayerTree(true);
}

void CDlgLayerCtrl::OnDisplayUnmarked(bool on) {
  if (!set_) return;
  // The flag is stored as 1 or 0, and the rows are rebuilt with a redraw.
  set_->displayUnmarked = on ? 1 : 0;
  FillLayerTree(true);
}

void CDlgLayerCtrl::OnInterlaceMode(int mode) {
  if (!set_ || mode < 0 || mode > 3) return;
  // Only a real change marks the document, and values outside 0..3 are ignored.
  if (set_->interlaceMode != mode) markDocument();
  set_->interlaceMode = mode;
  redrawViews();
  TW_SetWaitCursor(false);
}

void CDlgLayerCtrl::OnOpacity(int percent) {
  if (!set_) return;
  CDrawVol* active = set_->GetActiveLayer();
  if (!active) return;
  // The opacity is a percentage clamped to 0..100. It always goes to the active layer, whatever
  // its type.
  percent = std::clamp(percent, 0, 100);
  if (int(active->opacity) != percent) markDocument();
  active->opacity = percent;
  if (QTreeWidgetItem* row = RowOfLayer(active)) tree_->SetItemColumnText(row, 1, QString::number(percent));
  // With Apply to all ROIs checked, every marked ROI layer with a frame gets the same percentage.
  // Unmarked layers and non-ROI layers keep their own.
  if (applyAllRois_->isChecked()) {
    for (int i = 0; i < set_->NumLayers(); ++i) {
      CDrawVol* layer = set_->GetLayer(i);
      if (!layer->IsMarked() || !layer->vol || !layer->vol->frame || !layer->vol->IsROI()) continue;
      if (int(layer->opacity) != percent) markDocument();
      layer->opacity = percent;
      if (QTreeWidgetItem* row = RowOfLayer(layer)) tree_->SetItemColumnText(row, 1, QString::number(percent));
    }
  }
  redrawViews();
  TW_SetWaitCursor(false);
}

void CDlgLayerCtrl::OnInterlaceCell(int cell) {
  if (!set_) return;
  cell = std::clamp(cell, 1, 200);
  // The slider's range is 1..200, and the clamp keeps direct calls within it too.
  if (set_->interlaceCell != cell) markDocument();
  set_->interlaceCell = cell;
  interlaceCellText_->setText(QString::number(cell));
  redrawViews();
}

void CDlgLayerCtrl::OnViewFilter() {
  if (!set_) return;
  {
    // The modal scope lasts only for the filter dialog and ends at the closing brace, before focus
    // returns to the tree.
    TW_MODAL_SCOPE modal;
    TW_DlgVolIntWin(set_, view_);
  }
  tree_->setFocus();
  // The rows are rebuilt without a redraw to show the changed filter icons.
  FillLayerTree(false);
}

// ---------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------

void CDlgLayerCtrl::accept() { closePanel(); }

void CDlgLayerCtrl::reject() { closePanel(); }

// When this is the registered panel, it is unregistered, hidden and deleted later. Otherwise the
// dialog is only rejected.
void CDlgLayerCtrl::closePanel() {
  CMainFrame* frame = CMainFrame::Get();
  if (frame && frame->Panel(TW_PANEL_LAYERS) == this) {
    frame->SetPanel(TW_PANEL_LAYERS, nullptr);
    hide();
    // The delete is deferred because closePanel runs from this dialog's own button signal.
    deleteLater();
    return;
  }
  QDialog::reject();
}

CDlgLayerCtrl* TW_LayerPanel() {
  CMainFrame* frame = CMainFrame::Get();
  // qobject_cast gives null when the Layers slot is empty or holds another kind of panel.
  return frame ? qobject_cast<CDlgLayerCtrl*>(frame->Panel(TW_PANEL_LAYERS)) : nullptr;
}

CDlgLayerCtrl* TW_OpenDlgLayerCtrl(CDrawView* view) {
  // Returns null when a panel already exists, when there is no view, or when OnInitDialog finds no
  // active set.
  if (TW_LayerPanel() || !view) return nullptr;
  CMainFrame* frame = CMainFrame::Get();
  auto* panel = new CDlgLayerCtrl(view, frame);
  if (!panel->OnInitDialog()) {
    delete panel;
    return nullptr;
  }
  if (frame) {
    frame->SetPanel(TW_PANEL_LAYERS, panel);
    // Beside the main frame when the screen has room there, else over its right side.
    const QRect f = frame->frameGeometry();
    const QRect screen = frame->screen() ? frame->screen()->availableGeometry() : f;
    // Example: frame right edge at 1000 and panel width 520 on a screen whose right edge is 1920
    // gives x = 1008. If the screen's right edge is 1400, it gives 1000 − 520 − 40 = 440, kept no
    // further left than the screen's left edge.
    const int x = f.right() + 8 + panel->width() <= screen.right() ? f.right() + 8 : f.right() - panel->width() - 40;
    panel->move(std::max(screen.left(), x), f.top() + 60);
  }
  panel->show();
  return panel;
}

void TW_RefreshLayerPanel(CDrawSet* set) {
  CDlgLayerCtrl* panel = TW_LayerPanel();
  // A null set refreshes the panel whatever set it shows; otherwise the panel is refreshed only
  // when it shows that set.
  if (panel && (!set || panel->Set() == set)) panel->FillLayerTree(true);
}
