/*
 * Shows a VolInfo in a Qt dialog: a tree of the header's DICOM elements on the left, and on the
 * right the selected element's value above an info table. DicomNodeModel presents the DCMNODE tree
 * without copying it, making indexes only for the rows the view asks for. The dialog forwards Full
 * info, Copy Info and column clicks to VolInfo and refills the table from it. OnInitDialog must
 * run before exec, since it creates the model and the selection handler. TW_ShowInfoTable fills
 * this table and also the tag table of the DICOM tree dialog.
 */
#include "DlgVolInfo.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSplitter>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ColumnTreeCtrl.h"
#include "DicomLoad.h"
#include "DicomNodeImages.h"
#include "TwkDicom.h"

namespace {

QString toQt(const CString& s) { return QString::fromStdWString(s.wstr()); }

}  // namespace

// The element tree of a header for a tree view, read where it lies: an index stands for a node by
// its parent (the internal pointer; null for the root) and its place among the parent's children,
// so that the view asks for the rows it shows and nothing is made for the others. A node with
// children shows the open folder until it is closed once, then the closed one while it is closed.
class DicomNodeModel : public QAbstractItemModel {
 public:
  // parent() must turn an index's internal pointer, which is a parent node, back into that node's
  // own index. The constructor therefore walks the tree with a stack and records, for each node
  // that has children, its parent and row. Leaves are left out because they never own rows. A node
  // reached twice keeps its first place, and rows are capped at INT_MAX to fit Qt's int.
  explicit DicomNodeModel(const DCMNODE* root, QObject* parent) : QAbstractItemModel(parent), root_(root) {
    // The places of the nodes that have children (sequences and items), for the parents of indexes.
    std::vector<const DCMNODE*> pending;
    if (root_) pending.push_back(root_);
    while (!pending.empty()) {
      const DCMNODE* node = pending.back();
      pending.pop_back();
      for (uint32_t i = 0; i < node->numChildren; ++i) {
        const DCMNODE* child = node->children[i];
        // Null children and leaves are skipped.
        if (!child || child->numChildren == 0) continue;
        places_.emplace(child, std::make_pair(node, int(std::min<uint32_t>(i, INT_MAX))));
        pending.push_back(child);
      }
    }
  }

  // The root's index carries a null pointer; any other index names its node as child number row of
  // the node it carries.
  const DCMNODE* node(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    const auto* parent = static_cast<const DCMNODE*>(index.internalPointer());
    return parent ? parent->children[index.row()] : root_;
  }

  // One column only; the invisible top level has a single row, the header root. A row past the
  // parent's children, or a null child, gives an invalid index.
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row == 0 && root_ ? createIndex(0, 0, nullptr) : QModelIndex();
    const DCMNODE* owner = node(parent);
    if (!owner || uint32_t(row) >= owner->numChildren || !owner->children[row]) return {};
    return createIndex(row, 0, const_cast<DCMNODE*>(owner));
  }

  // A child of the header root gets the root's own index (0, 0, null). For deeper nodes, places_
  // gives the owner's parent and row: an owner that is child 3 of node P yields createIndex(3, 0,
  // P). An owner missing from places_ gives an invalid parent.
  QModelIndex parent(const QModelIndex& child) const override {
    if (!child.isValid()) return {};
    const auto* owner = static_cast<const DCMNODE*>(child.internalPointer());
    if (!owner) return {};
    if (owner == root_) return createIndex(0, 0, nullptr);
    const auto place = places_.find(owner);
    if (place == places_.end()) return {};
    return createIndex(place->second.second, 0, const_cast<DCMNODE*>(place->second.first));
  }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    if (!parent.isValid()) return root_ ? 1 : 0;
    const DCMNODE* owner = node(parent);
    // A leaf gives 0, and an invalid owner gives 0 as well.
    return owner ? int(std::min<uint32_t>(owner->numChildren, INT_MAX)) : 0;
  }
  int columnCount(const QModelIndex& = QModelIndex()) const override { return 1; }

  QVariant data(const QModelIndex& index, int role) const override {
    const DCMNODE* n = node(index);
    if (!n) return {};
    if (role == Qt::DisplayRole) return toQt(CString(n->text ? n->text : L"DICOM header"));
    // Leaves use image 2; a node with children uses the 0x181 image while it is in closed_,
    // otherwise the 0x180 one.
    if (role == Qt::DecorationRole)
      return TW_DicomNodeIcon(n->numChildren == 0 ? 2 : closed_.count(n) ? TW_DicomNodeImageIndex(0x181)
                                                                          : TW_DicomNodeImageIndex(0x180));
    return {};
  }

  // Open and closed folders follow the nodes' expansion.
  void setOpen(const QModelIndex& index, bool open) {
    // Only this index's decoration is reported as changed.
    const DCMNODE* n = node(index);
    if (!n) return;
    if (open) closed_.erase(n);
    else closed_.insert(n);
    emit dataChanged(index, index, {Qt::DecorationRole});
  }

 private:
  const DCMNODE* root_;
  // Each node with children, mapped to its parent and its row there; filled once in the
  // constructor.
  std::unordered_map<const DCMNODE*, std::pair<const DCMNODE*, int>> places_;
  // Nodes collapsed since they were last expanded; a node never collapsed is absent and shows
  // open.
  std::unordered_set<const DCMNODE*> closed_;
};

// Builds the widgets only. nodes_ is created in OnInitDialog, so the expand and collapse handlers
// check it for null.
CDlgVolInfo::CDlgVolInfo(VolInfo* info, QWidget* parent) : QDialog(parent), info_(info) {
  setWindowTitle(QStringLiteral("Volume Info"));
  setObjectName(QStringLiteral("Volume Info"));
  resize(980, 640);
  auto* layout = new QVBoxLayout(this);
  auto* split = new QSplitter(Qt::Horizontal, this);
  auto* header = new QGroupBox(QStringLiteral("Data header"), split);
  auto* headerLayout = new QVBoxLayout(header);
  elements_ = new QTreeView(header);
  elements_->setObjectName(QStringLiteral("ElementTree"));
  elements_->setHeaderHidden(true);
  elements_->setIconSize(QSize(16, 16));
  elements_->setUniformRowHeights(true);
  headerLayout->addWidget(elements_);
  auto* rightSide = new QWidget(split);
  auto* rightLayout = new QVBoxLayout(rightSide);
  auto* valueBox = new QGroupBox(QStringLiteral("Element value"), rightSide);
  auto* valueLayout = new QVBoxLayout(valueBox);
  value_ = new QTreeWidget(valueBox);
  value_->setHeaderHidden(true);
  value_->setMaximumHeight(80);
  valueLayout->addWidget(value_);
  rightLayout->addWidget(valueBox);
  table_ = new CColumnTreeCtrl(rightSide);
  table_->setObjectName(QStringLiteral("InfoTable"));
  table_->setRootIsDecorated(false);
  rightLayout->addWidget(table_, 1);
  split->setStretchFactor(1, 2);
  layout->addWidget(split, 1);

  auto* bottom = new QHBoxLayout;
  fullInfo_ = new QCheckBox(QStringLiteral("Full info"), this);
  auto* copy = new QPushButton(QStringLiteral("Copy Info"), this);
  copy->setAutoDefault(false);
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  bottom->addWidget(fullInfo_);
  bottom->addWidget(copy);
  bottom->addStretch(1);
  bottom->addWidget(ok);
  layout->addLayout(bottom);

  connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(copy, &QPushButton::clicked, this, [this] { info_->OnCopyInfo(); });
  // Full info changes the columns as well as the rows, so the whole table is rebuilt.
  connect(fullInfo_, &QCheckBox::toggled, this, [this](bool on) {
    info_->SetFullInfo(on);
    fillTable();
  });
  table_->SetColumnClickCallback([this](int column) {
    // The table is refilled only when VolInfo reports that the click changed something.
    if (info_->OnColumnClick(column)) fillTable();
  });
  connect(elements_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    if (nodes_) nodes_->setOpen(index, true);
  });
  connect(elements_, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
    if (nodes_) nodes_->setOpen(index, false);
  });
}

// Returns false, before any model is set, when VolInfo cannot initialise; the caller then skips
// exec.
bool CDlgVolInfo::OnInitDialog() {
  if (!info_->OnInitDialog()) return false;
  nodes_ = new DicomNodeModel(info_->Root(), this);
  elements_->setModel(nodes_);
  // The selection model exists only after setModel, so this connection has to follow it. Each
  // change of the current element replaces the value view with a single row of that element's
  // value text.
  connect(elements_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current, const QModelIndex& previous) {
            if (current == previous) return;
            value_->clear();
            const DCMNODE* node = nodes_->node(current);
            if (!node) return;
            auto* row = new QTreeWidgetItem(value_, QStringList(toQt(VolInfo::ValueText(node))));
            value_->setCurrentItem(row);
          });
  // Opening and selecting the header root also fills the value view through the handler above.
  const QModelIndex first = nodes_->index(0, 0);
  if (first.isValid()) {
    elements_->setExpanded(first, true);
    elements_->setCurrentIndex(first);
  }
  setWindowTitle(toQt(info_->Title()));
  fillTable();
  return true;
}

void CDlgVolInfo::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The columns take their widths from the table's client area, known once it is shown.
  fillTable();
}

void CDlgVolInfo::fillTable() { TW_ShowInfoTable(table_, info_->Table(), info_->FullInfo()); }

// Clears the rows and every column, then adds columns from the table only as far as there are
// widths. At most kInfoTableShownRows rows are shown, and fields past the last column are dropped.
void TW_ShowInfoTable(CColumnTreeCtrl* tree, const DicomInfoTable& table, bool fullInfo) {
  tree->clear();
  while (tree->ColumnCount() > 0) tree->DeleteColumn(tree->ColumnCount() - 1);
  const std::vector<int> widths = TW_DicomInfoColumnWidths(fullInfo, tree->viewport()->width());
  for (size_t i = 0; i < table.columns.size() && i < widths.size(); ++i)
    tree->InsertColumn(int(i), toQt(table.columns[i]), widths[i]);
  const size_t shown = std::min(table.rows.size(), kInfoTableShownRows);
  for (size_t r = 0; r < shown; ++r) {
    const auto& fields = table.rows[r];
    QTreeWidgetItem* row = tree->InsertRootItem();
    for (size_t i = 0; i < fields.size() && int(i) < tree->ColumnCount(); ++i) row->setText(int(i), toQt(fields[i]));
  }
  // When rows were cut, one extra row gives the count left out; with 1200 rows and a limit of 1000
  // it reads "... 200 more rows". In the full-info layout that text goes in the second column.
  if (shown < table.rows.size()) {
    QTreeWidgetItem* row = tree->InsertRootItem();
    const QString more = QStringLiteral("... %1 more rows (Copy Info copies every row)").arg(qulonglong(table.rows.size() - shown));
    row->setText(fullInfo ? 1 : 0, more);
  }
}
