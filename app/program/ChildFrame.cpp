/*
 * Wraps one CDrawViewWidget in an MDI subwindow that deletes itself when closed. A close is
 * refused while TW_PumpRunning reports true. When this frame holds the document's only view, the
 * close first asks SaveModified, unless CloseWithoutQuestion has set noQuestion_. The destructor
 * deletes the view itself and then tells the application once the document has no views left.
 */
#include "ChildFrame.h"

#include <QCloseEvent>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawViewWidget.h"
#include "ProgressPump.h"

CChildFrame::CChildFrame(CDrawDoc* doc, QWidget* parent) : QMdiSubWindow(parent) {
  setAttribute(Qt::WA_DeleteOnClose);
  view_ = new CDrawViewWidget(doc, this);
  view_->setObjectName(QStringLiteral("DrawView"));
  setWidget(view_);
  if (doc) setWindowTitle(QString::fromStdWString(doc->GetTitle().wstr()));
  resize(480, 400);
}

CChildFrame::~CChildFrame() {
  // The document must be read before the view is deleted, because Document() reaches it through
  // view_.
  CDrawDoc* doc = Document();
  // The view leaves its document before the document may go.
  delete view_;
  view_ = nullptr;
  // OnLastViewClosed is called only after this view has been removed, so an empty Views() means no
  // other frame still shows the document.
  if (doc && doc->Views().empty())
    if (CDrawApp* app = CDrawApp::Get()) app->OnLastViewClosed(doc);
}

CDrawView* CChildFrame::View() const { return view_; }

CDrawDoc* CChildFrame::Document() const { return view_ ? view_->GetDocument() : nullptr; }

CChildFrame* CChildFrame::OfView(const CDrawView* view) {
  // Only a CDrawViewWidget can have a frame: any other view type gives null, and so does a widget
  // that no CChildFrame contains.
  auto* widget = dynamic_cast<const CDrawViewWidget*>(view);
  if (!widget) return nullptr;
  for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget())
    if (auto* frame = qobject_cast<CChildFrame*>(w)) return frame;
  return nullptr;
}

void CChildFrame::ActivateView(bool activate) {
  if (view_) view_->OnActivateView(activate);
}

void CChildFrame::CloseWithoutQuestion() {
  noQuestion_ = true;
  close();
}

void CChildFrame::closeEvent(QCloseEvent* event) {
  if (TW_PumpRunning()) {
    event->ignore();
    return;
  }
  CDrawDoc* doc = Document();
  // The last window of a document closes the document: ask first.
  if (!noQuestion_ && doc && doc->Views().size() == 1 && !doc->SaveModified()) {
    event->ignore();
    return;
  }
  // Both refusals above ignore the event and return before this point, so the subwindow stays open
  // and is not deleted.
  QMdiSubWindow::closeEvent(event);
}
