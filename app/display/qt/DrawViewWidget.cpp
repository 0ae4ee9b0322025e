/*
 * Puts a CDrawView onto a Qt widget. Qt paint, resize, focus, key, mouse and wheel events are
 * turned into calls to the view's own handlers, using its flag and virtual-key codes. The view's
 * requests for invalidation, cursor shape, cursor position and a focus rectangle are turned into
 * Qt calls. The widget registers with its document when built and unregisters when destroyed.
 * Painting renders the view into bitmap_, copies that to the screen and draws the focus rectangle
 * on top. clientWidth and clientHeight are refreshed from the widget size before each render and
 * on resize, so the view's geometry always uses the current size.
 */
#include "DrawViewWidget.h"

#include <cmath>

#include <QCursor>
#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "DocDraw.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ViewGeometry.h"
#include "ViewCursors.h"

namespace {

// Only the left and right buttons and Shift and Ctrl are passed on; the middle button and Alt give
// no flag.
unsigned mouseFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
  unsigned flags = 0;
  if (buttons & Qt::LeftButton) flags |= TW_MK_LBUTTON;
  if (buttons & Qt::RightButton) flags |= TW_MK_RBUTTON;
  if (modifiers & Qt::ShiftModifier) flags |= TW_MK_SHIFT;
  if (modifiers & Qt::ControlModifier) flags |= TW_MK_CONTROL;
  return flags;
}

// floor rather than truncation sends fractional positions left of or above the widget to negative
// pixels: -0.5 becomes -1, not 0.
POINT2D clientPoint(const QPointF& p) { return POINT2D{int(std::floor(p.x())), int(std::floor(p.y()))}; }

}  // namespace

CDrawViewWidget::CDrawViewWidget(CDrawDoc* doc, QWidget* parent) : QWidget(parent) {
  // Qt does not clear the background before paintEvent, which draws the rendered image over the
  // widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, OnMouseMove would only get moves while a button is held.
  setMouseTracking(true);
  clientWidth = width();
  clientHeight = height();
  // A null document is allowed; the widget then belongs to no document.
  if (doc) doc->AddView(this);
}

CDrawViewWidget::~CDrawViewWidget() {
  if (CDrawDoc* doc = GetDocument()) doc->RemoveView(this);
}

void CDrawViewWidget::OnInitialUpdate() {
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  // A document of exactly one object starts with that object selected. Then each volume set gets a
  // projection record for this view.
  if (doc->objects.size() == 1) doc->SetSelection({doc->objects.front()});
  for (CDrawObj* obj : doc->objects)
    if (obj->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVolumeSet())
      static_cast<CDrawSet*>(obj)->AddViewProjection(this);
  update();
}

void CDrawViewWidget::OnActivateView(bool activate) {
  // Read before SetActive, so only a real change of the active state repaints at once. The
  // activate hook runs on every activation, changed or not.
  const bool changed = IsActive() != activate;
  SetActive(activate);
  if (changed) RedrawNow();
  if (activate && TW_ViewHooks().activateView) TW_ViewHooks().activateView(this);
}

// repaint paints synchronously, unlike update, which InvalidateClient uses to queue a paint.
void CDrawViewWidget::RedrawNow() { repaint(); }

void CDrawViewWidget::ZoomAll() {
  ZoomAllObjects();
  update();
}

void CDrawViewWidget::InvalidateClient() { update(); }

void CDrawViewWidget::InvalidateRect(const RECT2D& r) {
  // QRect built from two corner points includes both, so right and bottom are part of the
  // repainted area.
  update(QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)));
}

void CDrawViewWidget::SetViewCursor(TW_CURSOR cursor, int brushRadius, bool paint) {
  shownCursor_ = cursor;
  // The brush cursor is built on each call from the paint flag and radius; every other shape comes
  // from TW_ViewCursor.
  setCursor(cursor == TW_CURSOR::Brush ? TW_CreateBrushCursor(paint, brushRadius) : TW_ViewCursor(cursor));
}

void CDrawViewWidget::SetFocusRect(const RECT2D* r) {
  // The old rectangle is kept so its area is repainted too. Both areas are widened by one pixel so
  // the old outline is erased and the new one drawn. A null r removes the rectangle.
  const QRect old = focusRect_;
  focusRect_ = r ? QRect(QPoint(r->left, r->top), QPoint(r->right, r->bottom)) : QRect();
  update(old.adjusted(-1, -1, 1, 1));
  update(focusRect_.adjusted(-1, -1, 1, 1));
}

bool CDrawViewWidget::GetCursorClientPos(POINT2D* point) const {
  if (!point) return false;
  // The pointer as the last mouse message found it; before any, where the screen has it.
  if (CDrawView::GetCursorClientPos(point)) return true;
  // Mapped into widget coordinates; the point can lie outside the widget.
  const QPoint p = mapFromGlobal(QCursor::pos());
  *point = POINT2D{p.x(), p.y()};
  return true;
}

void CDrawViewWidget::SetCursorClientPos(POINT2D point) {
  // The point is recorded even while the widget is hidden, so GetCursorClientPos returns it; the
  // real pointer only moves when the widget is visible.
  NoteCursor(point);
  if (isVisible()) QCursor::setPos(mapToGlobal(QPoint(point.x, point.y)));
}

void CDrawViewWidget::MaximizeFrame() {
  // Walks up to the nearest MDI subwindow; if there is none, nothing happens.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* frame = qobject_cast<QMdiSubWindow*>(w)) {
      frame->showMaximized();
      return;
    }
}

void CDrawViewWidget::paintEvent(QPaintEvent*) {
  clientWidth = width();
  clientHeight = height();
  // When rendering fails nothing is drawn in this paint, not even the focus rectangle.
  if (!TW_RenderViewInto(this, &bitmap_)) return;
  QPainter painter(this);
  painter.drawImage(0, 0, bitmap_);
  if (!focusRect_.isNull()) {
    // The tools' rubber band over the picture, visible on light and dark images alike.
    painter.setPen(QPen(Qt::white, 1, Qt::SolidLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(focusRect_);
    // The dotted black pen over the solid white one leaves white in the gaps, so the outline shows
    // on any background.
    painter.setPen(QPen(Qt::black, 1, Qt::DotLine));
    painter.drawRect(focusRect_);
  }
}

void CDrawViewWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  clientWidth = width();
  clientHeight = height();
  // ZoomAll refits all objects on every resize, replacing any zoom or pan set before.
  ZoomAll();
}

// Keys without a case give 0, which keyPressEvent treats as no key message. Plus and Equal, and
// Minus and Underscore, give the same code, so shifted and unshifted presses act alike.
int CDrawViewWidget::VirtualKey(int k) {
  switch (k) {
    case Qt::Key_Backspace: return TW_VK_BACK;
    case Qt::Key_Escape: return TW_VK_ESCAPE;
    case Qt::Key_Space: return TW_VK_SPACE;
    case Qt::Key_PageUp: return TW_VK_PRIOR;
    case Qt::Key_PageDown: return TW_VK_NEXT;
    case Qt::Key_Left: return TW_VK_LEFT;
    case Qt::Key_Up: return TW_VK_UP;
    case Qt::Key_Right: return TW_VK_RIGHT;
    case Qt::Key_Down: return TW_VK_DOWN;
    case Qt::Key_F3: return TW_VK_F3;
    case Qt::Key_F4: return TW_VK_F4;
    case Qt::Key_F5: return TW_VK_F5;
    case Qt::Key_F7: return TW_VK_F7;
    case Qt::Key_F8: return TW_VK_F8;
    case Qt::Key_F9: return TW_VK_F9;
    case Qt::Key_F11: return TW_VK_F11;
    case Qt::Key_F12: return TW_VK_F12;
    case Qt::Key_Plus:
    case Qt::Key_Equal: return TW_VK_OEM_PLUS;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: return TW_VK_OEM_MINUS;
    default: return 0;
  }
}

void CDrawViewWidget::keyPressEvent(QKeyEvent* event) {
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  const int vk = VirtualKey(event->key());
  // handled is true only when the key maps to a code and OnViewKey reports that it took it.
  bool handled = vk && OnViewKey(vk, ctrl);
  // The character message follows the key message, as both reach the view.
  const QString text = event->text();
  // With Alt held no character message is sent at all.
  if (!(event->modifiers() & Qt::AltModifier)) {
    // Only the first UTF-16 unit of the text is passed, or 0 when the key gives no text.
    int ch = text.isEmpty() ? 0 : text.at(0).unicode();
    // Forces '+' and '-' under Ctrl, so the check below recognises them whatever text the platform
    // gives with Ctrl.
    if (ctrl && (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Equal)) ch = '+';
    if (ctrl && (event->key() == Qt::Key_Minus || event->key() == Qt::Key_Underscore)) ch = '-';
    // Ctrl with plus or minus was handled as a key; the character would zoom a second time. A
    // Backspace handled as a key has removed its point: the character must not remove another.
    const bool zoomChar = ctrl && (ch == '+' || ch == '-' || ch == '=' || ch == '_');
    // 8 is the Backspace character code; it is skipped only if the matching key message was
    // handled.
    const bool backspaceDone = ch == 8 && vk == TW_VK_BACK && handled;
    // OnViewChar runs even when the key message was handled, and either one handling the event
    // counts.
    if (!zoomChar && !backspaceDone) handled = OnViewChar(ch, ctrl) || handled;
  }
  // Unhandled keys go to QWidget, which passes them on to the parent.
  if (!handled) QWidget::keyPressEvent(event);
}

void CDrawViewWidget::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Focus makes this the active view before OnSetFocus runs.
  OnActivateView(true);
  OnSetFocus();
}

void CDrawViewWidget::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  // Another window taking the input (a tool window such as the curve browser, opened over the
  // view) leaves the view the one the user works in: the pointer over it still feeds that window.
  if (event->reason() != Qt::ActiveWindowFocusReason) OnActivateView(false);
}

void CDrawViewWidget::mousePressEvent(QMouseEvent* event) {
  // buttons() is the state after the event: on a release, the released button is no longer among
  // the flags, while button() still names it.
  const unsigned flags = mouseFlags(event->buttons(), event->modifiers());
  const POINT2D p = clientPoint(event->position());
  // Other buttons call nothing but are still accepted, so they do not reach the parent.
  if (event->button() == Qt::LeftButton) OnLButtonDown(flags, p);
  else if (event->button() == Qt::RightButton) OnRButtonDown(flags, p);
  event->accept();
}

void CDrawViewWidget::mouseReleaseEvent(QMouseEvent* event) {
  const unsigned flags = mouseFlags(event->buttons(), event->modifiers());
  const POINT2D p = clientPoint(event->position());
  if (event->button() == Qt::LeftButton) OnLButtonUp(flags, p);
  else if (event->button() == Qt::RightButton) OnRButtonUp(flags, p);
  event->accept();
}

void CDrawViewWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  const unsigned flags = mouseFlags(event->buttons(), event->modifiers());
  const POINT2D p = clientPoint(event->position());
  if (event->button() == Qt::LeftButton) OnLButtonDblClk(flags, p);
  else if (event->button() == Qt::RightButton) OnRButtonDblClk(flags, p);
  event->accept();
}

void CDrawViewWidget::mouseMoveEvent(QMouseEvent* event) {
  OnMouseMove(mouseFlags(event->buttons(), event->modifiers()), clientPoint(event->position()));
  event->accept();
}

void CDrawViewWidget::wheelEvent(QWheelEvent* event) {
  // One notch is 120; finer wheels add up until a notch is reached.
  wheelRemainder_ += event->angleDelta().y();
  const unsigned flags = mouseFlags(event->buttons(), event->modifiers());
  const POINT2D p = clientPoint(event->position());
  // Example: three events of 40 add up to 120 and send one +120 step. An event of 250 sends two
  // steps and keeps 10. An event of -130 sends one -120 step and keeps -10.
  while (wheelRemainder_ >= 120 || wheelRemainder_ <= -120) {
    const int step = wheelRemainder_ > 0 ? 120 : -120;
    wheelRemainder_ -= step;
    // Every step of one event uses that event's flags and position.
    OnMouseWheel(flags, step, p);
  }
  event->accept();
}
