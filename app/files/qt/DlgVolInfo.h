#pragma once
// CDlgVolInfo, the "Volume Info" dialog: a thin Qt view over VolInfo. The element tree of the
// header ("Data header"), the value of the selected element ("Element value"), the summary or
// full-info table with "Full info", sorting by column header and "Copy Info".

#include <QDialog>

#include "VolInfo.h"

class CColumnTreeCtrl;
class DicomNodeModel;
class QCheckBox;
class QTreeView;
class QTreeWidget;

// Rows a column tree shows of a table: a row is a widget item of its own, and a header of a million
// elements would take a frozen window and a gigabyte to show whole; "Copy Info" copies every row.
constexpr size_t kInfoTableShownRows = 10000;
// Shows a table in a column tree: its columns at the widths for the tree's client area, its first
// kInfoTableShownRows rows and, below them, a row that counts the rows not shown.
void TW_ShowInfoTable(CColumnTreeCtrl* tree, const DicomInfoTable& table, bool fullInfo);

class CDlgVolInfo : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgVolInfo(VolInfo* info, QWidget* parent = nullptr);

  // Builds the trees; false when the dialog is to close at once.
  bool OnInitDialog();

  // The element tree: a view over the header's nodes, which makes the rows it shows as they are
  // shown (a node's children as it is opened), so that a header of a million elements opens at once.
  QTreeView* ElementTree() const { return elements_; }
  QTreeWidget* ValueTree() const { return value_; }
  CColumnTreeCtrl* Table() const { return table_; }
  QCheckBox* FullInfo() const { return fullInfo_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void fillTable();

  VolInfo* info_;
  QTreeView* elements_ = nullptr;
  DicomNodeModel* nodes_ = nullptr;
  QTreeWidget* value_ = nullptr;
  CColumnTreeCtrl* table_ = nullptr;
  QCheckBox* fullInfo_ = nullptr;
};
