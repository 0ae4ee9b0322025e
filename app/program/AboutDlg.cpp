/*
 * Builds a fixed About dialog with a product caption, the build number from PR_GetBuildNumber and
 * a memory line from TW_AllocatedMemoryLine, above an Ok button that accepts.
 */
#include "AboutDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "FrameTools.h"
#include "TwkMem.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Tarnwick"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Tarnwick\nQuantitative analysis of 3D and 4D medical image volumes"), this));
  CString build;
  PR_GetBuildNumber(build);
  build_ = new QLabel(QString::fromStdWString(build.wstr()), this);
  // Both text lines are read once, here in the constructor, so the memory figure does not change
  // while the dialog stays open.
  memory_ = new QLabel(QString::fromStdWString(TW_AllocatedMemoryLine().wstr()), this);
  layout->addWidget(build_);
  layout->addWidget(memory_);
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(ok);
}
