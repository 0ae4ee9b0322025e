#pragma once
// The mouse in a view as its user works it, for the sweeps: a press, a move and a release sent to
// the view's widget at client points, with the buttons held and the keys pressed.

#include <QApplication>
#include <QMouseEvent>
#include <QPoint>
#include <QWidget>

namespace twk::sweep {

inline void mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held,
                  Qt::KeyboardModifiers keys = Qt::NoModifier, QPoint global = QPoint(-1, -1)) {
  QMouseEvent event(type, QPointF(at), QPointF(global == QPoint(-1, -1) ? w->mapToGlobal(at) : global), button, held,
                    keys);
  QApplication::sendEvent(w, &event);
}
// The pointer moved onto the point with no button held.
inline void hover(QWidget* w, QPoint at, Qt::KeyboardModifiers keys = Qt::NoModifier) {
  mouse(w, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton, keys);
}
inline void click(QWidget* w, QPoint at, Qt::KeyboardModifiers keys = Qt::NoModifier) {
  hover(w, at, keys);
  mouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, keys);
  mouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, keys);
}
inline void doubleClick(QWidget* w, QPoint at) {
  click(w, at);
  mouse(w, QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
  mouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}
// Pressed at from, moved to to in four steps with the button held, released there.
inline void drag(QWidget* w, QPoint from, QPoint to, Qt::KeyboardModifiers keys = Qt::NoModifier,
                 Qt::MouseButton button = Qt::LeftButton) {
  hover(w, from, keys);
  mouse(w, QEvent::MouseButtonPress, from, button, button, keys);
  for (int i = 1; i <= 4; ++i) mouse(w, QEvent::MouseMove, from + (to - from) * i / 4, Qt::NoButton, button, keys);
  mouse(w, QEvent::MouseButtonRelease, to, button, Qt::NoButton, keys);
}

}  // namespace twk::sweep
