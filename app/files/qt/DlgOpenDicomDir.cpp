/*
 * Shows an OpenDicomDir browser's study tree, tag table and preview in a Qt dialog and forwards
 * each user action to the browser. The browser holds the state and reports back through the notify
 * callback with a bitmask of changes, which onChange turns into rebuilds or refreshes of the
 * widgets. Each tree row stores a pointer to its browser item under kItemRole, and rows_ maps
 * items back to rows. syncing_ is raised while the dialog writes into its own widgets, so the Qt
 * signals this causes are not sent back to the browser. TW_InstallDicomDialogs registers this
 * dialog and two others as the views the DICOM code opens, and TW_RemoveDicomDialogs clears them.
 */
#include "DlgOpenDicomDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

#include "ColumnTreeCtrl.h"
#include "DicomNodeImages.h"
#include "DlgDicomExtractorCT.h"
#include "DlgVolInfo.h"
#include "DocDraw.h"
#include "TwkMem.h"
#include "TwkUi.h"

namespace {

QString toQt(const CString& s) { return QString::fromStdWString(s.wstr()); }
CString fromQt(const QString& s) { return CString(s.toStdWString()); }

// Role under which column 0 of each row holds its VA_DICOMTREEITEM pointer as a quintptr; ItemOf
// reads it back.
constexpr int kItemRole = Qt::UserRole + 1;

// The preview: the picture centred on the menu colour.
class PreviewArea : public QWidget {
 public:
  // The image is not owned: it points at the dialog's preview_, which refreshTags re-renders
  // before calling update.
  PreviewArea(const QImage* image, QWidget* parent) : QWidget(parent), image_(image) { setMinimumSize(160, 160); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    // A null preview (no values, or just cleared) leaves only the background.
    if (image_->isNull()) return;
    // Integer centring: a 100-pixel-wide image in a 160-pixel area starts at x = 30, and an image
    // larger than the area gets a negative offset and is clipped on both sides.
    p.drawImage((width() - image_->width()) / 2, (height() - image_->height()) / 2, *image_);
  }

 private:
  const QImage* image_;
};

}  // namespace

// Builds every widget, then connects the signals, and registers onChange with the browser last, so
// no notification arrives before the widgets exist; the tree itself stays empty until showEvent.
CDlgOpenDicomDir::CDlgOpenDicomDir(OpenDicomDir* browser, QWidget* parent) : QDialog(parent), browser_(browser) {
  setWindowTitle(QStringLiteral("DICOM Tree"));
  setObjectName(QStringLiteral("DICOM Tree"));
  resize(1100, 680);
  auto* layout = new QVBoxLayout(this);
  folder_ = new QLabel(toQt(browser_->Folder()), this);
  layout->addWidget(folder_);

  auto* options = new QHBoxLayout;
  fullInfo_ = new QCheckBox(QStringLiteral("Full info"), this);
  useSeriesUid_ = new QCheckBox(QStringLiteral("Use Series UID"), this);
  combineStudies_ = new QCheckBox(QStringLiteral("Combine Studies"), this);
  filter_ = new QLineEdit(toQt(browser_->SeriesFilter()), this);
  options->addWidget(fullInfo_);
  options->addWidget(useSeriesUid_);
  options->addWidget(combineStudies_);
  options->addWidget(new QLabel(QStringLiteral("Only Series containing"), this));
  options->addWidget(filter_, 1);
  layout->addLayout(options);

  auto* split = new QSplitter(Qt::Horizontal, this);
  tree_ = new CColumnTreeCtrl(split);
  tree_->setObjectName(QStringLiteral("StudyTree"));
  tree_->setRootIsDecorated(true);
  tree_->setIconSize(QSize(16, 16));
  // layoutColumns sizes at most these six columns, from the viewport width.
  const char* titles[6] = {"Description", "Series", "Dimension WxHxDxN", "Time (s)", "Echo time (ms)", "b-value (s/mm^2)"};
  for (int i = 0; i < 6; ++i) tree_->InsertColumn(i, QString::fromLatin1(titles[i]), 100);
  auto* right = new QSplitter(Qt::Vertical, split);
  tags_ = new CColumnTreeCtrl(right);
  tags_->setObjectName(QStringLiteral("TagTree"));
  tags_->setRootIsDecorated(false);
  previewArea_ = new PreviewArea(&preview_, right);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  layout->addWidget(split, 1);

  auto* grid = new QGridLayout;
  // Captions and actions are paired by index. Button looks buttons up by caption, with or without
  // the '&', so renaming a caption also changes what Button finds.
  const char* captions[13] = {"&Browse", "Refresh", "Load", "Copy", "Delete", "Show Compatible Volumes", "Check Subtree",
                              "Check\\Uncheck All", "Check Range", "Compare", "Set b-value", "Set TE", "Copy Info"};
  const std::function<void()> actions[13] = {
      [this] { browser_->OnBrowse(); },
      [this] { browser_->OnRefresh(); },
      [this] { browser_->OnLoad(); },
      [this] { browser_->OnCopy(); },
      [this] { browser_->OnDelete(); },
      [this] { browser_->OnShowCompatibleVolumes(); },
      [this] { browser_->OnCheckSubtree(); },
      [this] { browser_->OnCheckUncheckAll(); },
      [this] { browser_->OnCheckRange(); },
      [this] { browser_->OnCompare(); },
      [this] { browser_->OnSetBvalue(); },
      [this] { browser_->OnSetTE(); },
      [this] { browser_->OnCopyInfo(); },
  };
  // Seven buttons per grid row: index 7, "Check\Uncheck All", starts the second row at column 0.
  for (int i = 0; i < 13; ++i) grid->addWidget(addButton(QString::fromLatin1(captions[i]), actions[i]), i / 7, i % 7);
  layout->addLayout(grid);
  // Load stays disabled until the tree is built; it then follows browser_->LoadEnabled().
  Button(QStringLiteral("Load"))->setEnabled(false);
  refreshOptions();

  // A toggle is forwarded only when the user made it; refreshOptions toggles the boxes under
  // syncing_, and that change came from the browser.
  connect(fullInfo_, &QCheckBox::toggled, this, [this](bool on) {
    if (!syncing_) browser_->SetFullInfo(on);
  });
  connect(useSeriesUid_, &QCheckBox::toggled, this, [this](bool on) {
    if (!syncing_) browser_->SetUseSeriesUid(on);
  });
  connect(combineStudies_, &QCheckBox::toggled, this, [this](bool on) {
    if (!syncing_) browser_->SetCombineStudies(on);
  });
  // Every edit of the filter is passed on as it is typed, with no syncing_ check; nothing in this
  // dialog writes the filter after construction.
  connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) { browser_->SetSeriesFilter(fromQt(text)); });
  // Current-row changes made by rebuildRows or selectHighlighted happen under syncing_ and are
  // ignored, so only user navigation reaches OnSelect; a null current row is ignored too.
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
    if (syncing_ || !current) return;
    const Qt::KeyboardModifiers keys = modifiers();
    browser_->OnSelect(ItemOf(current), keys & Qt::ControlModifier, keys & Qt::ShiftModifier);
  });
  // pressedOnHighlighted_ is set by eventFilter at press time, before Qt moves the current row, so
  // it tells whether this row was already highlighted.
  tree_->SetClickCallback([this](QTreeWidgetItem* row, bool) {
    VA_DICOMTREEITEM* item = ItemOf(row);
    // Only a click on the item that was highlighted before the click repeats the Ctrl/Shift rule.
    if (!item || item != pressedOnHighlighted_) return;
    const Qt::KeyboardModifiers keys = modifiers();
    browser_->OnClickLabel(item, keys & Qt::ControlModifier, keys & Qt::ShiftModifier);
  });
  // Check changes made by refreshRows run under syncing_ and are not echoed back.
  tree_->SetCheckCallback([this](QTreeWidgetItem* row, bool checked) {
    if (!syncing_) browser_->SetChecked(ItemOf(row), checked);
  });
  // Expansion applied by rebuildRows runs under syncing_ and is not echoed back; only the user's
  // expanding and collapsing reaches the browser.
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* row) {
    if (!syncing_) browser_->SetExpanded(ItemOf(row), true);
  });
  connect(tree_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* row) {
    if (!syncing_) browser_->SetExpanded(ItemOf(row), false);
  });
  tags_->SetColumnClickCallback([this](int column) { browser_->OnTagHeaderClick(column); });
  // Mouse presses arrive at the viewport, not the tree, so the filter is installed there; on the
  // preview it catches resizes so the picture is re-rendered at the new size.
  tree_->viewport()->installEventFilter(this);
  previewArea_->installEventFilter(this);
  // The destructor clears this callback, so the browser is left holding no callback into a
  // destroyed dialog.
  browser_->SetNotify([this](unsigned changes) { onChange(changes); });
}

CDlgOpenDicomDir::~CDlgOpenDicomDir() { browser_->SetNotify(nullptr); }

QPushButton* CDlgOpenDicomDir::addButton(const QString& text, std::function<void()> action) {
  auto* button = new QPushButton(text, this);
  // No button becomes the default button, so Enter in the filter box presses none of them.
  button->setAutoDefault(false);
  connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
    // Nothing starts inside a running operation (a scan pumps events while it reads).
    if (!PR_InWorkProcess()) action();
  });
  buttons_.push_back(button);
  return button;
}

// Linear search returning null when no caption matches; "Browse" matches "&Browse" once the
// ampersand is removed.
QPushButton* CDlgOpenDicomDir::Button(const QString& text) const {
  for (QPushButton* b : buttons_)
    if (b->text() == text || QString(b->text()).remove(QLatin1Char('&')) == text) return b;
  return nullptr;
}

QTreeWidgetItem* CDlgOpenDicomDir::RowOf(const VA_DICOMTREEITEM* item) const {
  auto it = rows_.find(item);
  return it == rows_.end() ? nullptr : it->second;
}

// A row without the role yields 0, hence null, as does a null row.
VA_DICOMTREEITEM* CDlgOpenDicomDir::ItemOf(const QTreeWidgetItem* row) const {
  return row ? reinterpret_cast<VA_DICOMTREEITEM*>(row->data(0, kItemRole).value<quintptr>()) : nullptr;
}

// opening_ keeps a second show from scheduling another scan before the first has run; opened_
// marks the scan done, and only then do resizes and changes touch the tags or the Load button.
void CDlgOpenDicomDir::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  layoutColumns();
  if (opened_ || opening_) return;
  opening_ = true;
  // The tree is built once the dialog is on the screen, so that a long scan shows it painted.
  QTimer::singleShot(0, this, [this] {
    opened_ = true;
    browser_->OnInitDialog();
    for (QPushButton* b : buttons_)
      if (b->text() == QLatin1String("Load")) b->setEnabled(browser_->LoadEnabled());
    // If OnInitDialog has already settled a result, the dialog closes at once, as Accepted only
    // for IDOK.
    if (browser_->Result()) done(browser_->Result() == IDOK ? QDialog::Accepted : QDialog::Rejected);
  });
}

// Columns are resized at every size; the tag table and preview are redrawn only after the tree has
// been built.
void CDlgOpenDicomDir::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  layoutColumns();
  if (opened_) refreshTags();
}

void CDlgOpenDicomDir::layoutColumns() {
  const std::vector<int> widths = TW_DicomTreeColumnWidths(tree_->viewport()->width());
  // The loop stops at six or at the column count, whichever is smaller.
  for (int i = 0; i < 6 && i < tree_->ColumnCount(); ++i) tree_->header()->resizeSection(i, widths[size_t(i)]);
}

// At press time this records whether the pressed row is the browser's highlighted item and which
// modifiers were held; the event is always passed on to the dialog.
bool CDlgOpenDicomDir::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree_->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    VA_DICOMTREEITEM* item = ItemOf(tree_->itemAt(mouse->position().toPoint()));
    pressedOnHighlighted_ = item && item == browser_->Highlighted() ? item : nullptr;
    pressKeys_ = mouse->modifiers();
    pressing_ = true;
  }
  // pressing_ is cleared on release; between press and release, modifiers() reports the keys held
  // at the press.
  if (watched == tree_->viewport() && event->type() == QEvent::MouseButtonRelease) pressing_ = false;
  if (watched == previewArea_ && event->type() == QEvent::Resize) refreshTags();
  return QDialog::eventFilter(watched, event);
}

Qt::KeyboardModifiers CDlgOpenDicomDir::modifiers() const {
  return pressing_ ? pressKeys_ : QApplication::keyboardModifiers();
}

// Escape and the close button come here; the browser is told before the dialog closes.
void CDlgOpenDicomDir::reject() {
  browser_->OnCancel();
  QDialog::reject();
}

// A rebuild already refreshes the rows, so kRowsChanged is handled only without one: changes =
// kTreeRebuilt | kRowsChanged calls rebuildRows once and refreshRows only from inside it.
void CDlgOpenDicomDir::onChange(unsigned changes) {
  if (changes & OpenDicomDir::kFolderChanged) folder_->setText(toQt(browser_->Folder()));
  if (changes & OpenDicomDir::kTreeRebuilt) {
    rebuildRows();
    if (opened_) Button(QStringLiteral("Load"))->setEnabled(browser_->LoadEnabled());
  }
  else if (changes & OpenDicomDir::kRowsChanged) refreshRows();
  if (changes & OpenDicomDir::kSelectionChanged) selectHighlighted();
  if (changes & OpenDicomDir::kTagsChanged) refreshTags();
  if (changes & OpenDicomDir::kOptionsChanged) refreshOptions();
  // Once the browser has a result, the dialog closes on the next pass of the event loop rather
  // than inside the browser's notification.
  if (opened_ && browser_->Result() && isVisible())
    QTimer::singleShot(0, this, [this] { done(browser_->Result() == IDOK ? QDialog::Accepted : QDialog::Rejected); });
}

// Drops every row and recreates them depth-first from the browser's tree, mapping each item to its
// row, all under syncing_ so no check, expansion or current change is echoed back. Expansion is
// applied after all rows exist, and selectHighlighted runs after syncing_ is lowered.
void CDlgOpenDicomDir::rebuildRows() {
  syncing_ = true;
  tree_->clear();
  rows_.clear();
  // Kept in a std::function so the lambda can call itself for the children.
  std::function<void(VA_DICOMTREEITEM*, QTreeWidgetItem*)> add = [&](VA_DICOMTREEITEM* item, QTreeWidgetItem* parent) {
    QTreeWidgetItem* row = parent ? new QTreeWidgetItem(parent) : tree_->InsertRootItem();
    // Qt::ItemIsUserCheckable is removed from the flags; checks are shown only through
    // tree_->SetChecked.
    row->setFlags((row->flags() | Qt::ItemIsSelectable | Qt::ItemIsEnabled) & ~Qt::ItemIsUserCheckable);
    row->setData(0, kItemRole, QVariant::fromValue(quintptr(item)));
    rows_[item] = row;
    for (auto& child : item->children) add(child.get(), row);
  };
  for (auto& item : browser_->Tree().items) add(item.get(), nullptr);
  refreshRows();
  for (auto& [item, row] : rows_) row->setExpanded(browser_->IsExpanded(item));
  syncing_ = false;
  selectHighlighted();
}

void CDlgOpenDicomDir::refreshRows() {
  // syncing_ is saved and restored rather than cleared, because rebuildRows calls this while
  // already syncing.
  const bool was = syncing_;
  syncing_ = true;
  for (auto& [item, row] : rows_) {
    tree_->SetItemText(row, toQt(browser_->RowText(item)));
    tree_->SetChecked(row, item->checked);
    row->setIcon(0, TW_DicomNodeIcon(item->image));
  }
  syncing_ = was;
}

void CDlgOpenDicomDir::selectHighlighted() {
  // Saved and restored like refreshRows, so a call from rebuildRows keeps it raised.
  const bool was = syncing_;
  syncing_ = true;
  QTreeWidgetItem* row = RowOf(browser_->Highlighted());
  tree_->setCurrentItem(row);
  if (row) tree_->scrollToItem(row);
  syncing_ = was;
}

// The preview is rendered to the preview area's current size, which is why resizes redo it; with
// no preview values the image stays null.
void CDlgOpenDicomDir::refreshTags() {
  TW_ShowInfoTable(tags_, browser_->Tags(), browser_->FullInfo());
  preview_ = QImage();
  const std::vector<double>& values = browser_->PreviewValues();
  if (!values.empty())
    TW_RenderImageToBitmap(values.data(), browser_->PreviewWidth(), browser_->PreviewHeight(), true,
                           previewArea_->width(), previewArea_->height(), 0, &preview_);
  previewArea_->update();
}

void CDlgOpenDicomDir::refreshOptions() {
  syncing_ = true;
  fullInfo_->setChecked(browser_->FullInfo());
  useSeriesUid_->setChecked(browser_->UseSeriesUid());
  combineStudies_->setChecked(browser_->CombineStudies());
  syncing_ = false;
}

namespace {

// Prefers the active modal widget, then the active window, then any visible main window; null
// gives a dialog with no parent.
QWidget* dialogParent() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits("QMainWindow")) return w;
  return nullptr;
}

}  // namespace

void TW_InstallDicomDialogs() {
  TW_SetOpenDicomDirView([](OpenDicomDir* browser) -> int {
    // A load request runs without the window: the item is found and loaded at once.
    if (browser->Request()) {
      browser->OnInitDialog();
      // A request that leaves no result counts as cancelled.
      return browser->Result() ? browser->Result() : IDCANCEL;
    }
    CDlgOpenDicomDir dialog(browser, dialogParent());
    return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
  });
  TW_SetVolInfoView([](VolInfo* info) {
    CDlgVolInfo dialog(info, dialogParent());
    // If OnInitDialog fails, false is returned and the dialog is never shown.
    if (!dialog.OnInitDialog()) return false;
    dialog.exec();
    return true;
  });
  TW_SetDicomExtractorView([](DicomExtractorCTSettings* settings) {
    CDlgDicomExtractorCT dialog(*settings, dialogParent());
    // Settings are written back only on Accepted; a cancelled dialog leaves *settings unchanged.
    if (dialog.exec() != QDialog::Accepted) return false;
    *settings = dialog.Settings();
    return true;
  });
}

void TW_RemoveDicomDialogs() {
  // Registers null for all three views, undoing TW_InstallDicomDialogs.
  TW_SetOpenDicomDirView(nullptr);
  TW_SetVolInfoView(nullptr);
  TW_SetDicomExtractorView(nullptr);
}
