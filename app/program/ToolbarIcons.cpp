// The toolbar's pictures. Every picture is drawn on a 32-unit grid; the 16 pixel picture is the same
// drawing at half scale with its strokes kept at least one pixel wide, so that both stay crisp.
#include "ToolbarIcons.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace {

// The program's toolbar palette.
const QColor kInk(0x24, 0x33, 0x4D);     // outlines
const QColor kBlue(0x2F, 0x6E, 0xBA);    // the view's own tools
const QColor kPale(0xDD, 0xE7, 0xF3);    // fills
const QColor kAccent(0xE0, 0x7B, 0x1F);  // what a tool adds or changes
const QColor kRoi(0xC8, 0x32, 0x3C);     // regions of interest
const QColor kGreen(0x2E, 0x8B, 0x57);   // curves and time

class Picture {
 public:
  Picture(QPainter& p, int size) : p_(p), scale_(size / 32.0) {
    p_.setRenderHint(QPainter::Antialiasing);
    p_.scale(scale_, scale_);
  }
  // A stroke of `width` units, never thinner than one pixel.
  QPen pen(const QColor& colour, double width, Qt::PenStyle style = Qt::SolidLine) const {
    QPen pen(colour, std::max(width, 1.0 / scale_), style, Qt::RoundCap, Qt::RoundJoin);
    return pen;
  }
  void stroke(const QColor& colour, double width) { p_.setPen(pen(colour, width)); p_.setBrush(Qt::NoBrush); }
  void fill(const QColor& outline, double width, const QColor& inside) {
    p_.setPen(pen(outline, width));
    p_.setBrush(inside);
  }
  void line(double x0, double y0, double x1, double y1) { p_.drawLine(QPointF(x0, y0), QPointF(x1, y1)); }
  void polyline(std::initializer_list<QPointF> points) {
    const QPolygonF polygon(points);
    p_.drawPolyline(polygon);
  }
  void polygon(std::initializer_list<QPointF> points) {
    const QPolygonF polygon(points);
    p_.drawPolygon(polygon);
  }
  void dot(double x, double y, double r, const QColor& colour) {
    p_.setPen(Qt::NoPen);
    p_.setBrush(colour);
    p_.drawEllipse(QPointF(x, y), r, r);
  }
  void box(double x, double y, double w, double h, const QColor& colour) {
    p_.setPen(Qt::NoPen);
    p_.setBrush(colour);
    p_.drawRect(QRectF(x, y, w, h));
  }
  // A magnifier whose lens has its centre at (cx, cy) and radius r, the handle to the lower right.
  void magnifier(double cx, double cy, double r) {
    p_.setPen(pen(kInk, 4.0));
    const double d = r * std::sqrt(0.5);
    line(cx + d + 1.5, cy + d + 1.5, cx + d + 7.5, cy + d + 7.5);
    fill(kInk, 2.2, kPale);
    p_.drawEllipse(QPointF(cx, cy), r, r);
  }
  QPainter& p() { return p_; }

 private:
  QPainter& p_;
  double scale_;
};

void paintPicture(Picture& a, int id) {
  QPainter& p = a.p();
  switch (id) {
    case 34130: {  // window and level: a contrast disc over a grey ramp
      for (int i = 0; i < 6; ++i) {
        const int g = 0x20 + i * 0x30;
        a.box(3 + i * 4.3, 24, 4.3, 5, QColor(g, g, g));
      }
      a.stroke(kInk, 1.2);
      p.drawRect(QRectF(3, 24, 25.8, 5));
      a.fill(kInk, 2.2, Qt::white);
      p.drawEllipse(QPointF(16, 12), 9, 9);
      QPainterPath half;
      half.moveTo(16, 3);
      half.arcTo(QRectF(7, 3, 18, 18), 90, 180);
      half.closeSubpath();
      p.setPen(Qt::NoPen);
      p.setBrush(kInk);
      p.drawPath(half);
      break;
    }
    case 32819: {  // zoom by window selection: a dashed frame under a magnifier
      p.setPen(a.pen(kBlue, 2.0, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(3, 3, 20, 16));
      a.magnifier(17, 16, 6.5);
      break;
    }
    case 32825: {  // zoom all: the four corners of the view around a magnifier
      a.stroke(kBlue, 2.6);
      a.polyline({{3, 10}, {3, 3}, {10, 3}});
      a.polyline({{22, 3}, {29, 3}, {29, 10}});
      a.polyline({{3, 22}, {3, 29}, {10, 29}});
      a.polyline({{29, 22}, {29, 29}, {22, 29}});
      a.magnifier(14, 14, 6.5);
      break;
    }
    case 32813:    // zoom in: a magnifier with a plus
    case 32814: {  // zoom out: a magnifier with a minus
      a.magnifier(13, 13, 9.5);
      a.stroke(kBlue, 3.0);
      a.line(8.5, 13, 17.5, 13);
      if (id == 32813) a.line(13, 8.5, 13, 17.5);
      break;
    }
    case 33428: {  // the view's projection: a cube and the plane it is seen on
      a.fill(kInk, 1.6, kPale);
      a.polygon({{3, 21}, {13, 17}, {29, 21}, {19, 26}});
      a.fill(kInk, 2.0, Qt::white);
      a.polygon({{9, 7}, {17, 3}, {25, 7}, {17, 11}});
      a.fill(kInk, 2.0, QColor(0xB4, 0xCB, 0xE8));
      a.polygon({{9, 7}, {17, 11}, {17, 19}, {9, 15}});
      a.fill(kInk, 2.0, kBlue);
      a.polygon({{17, 11}, {25, 7}, {25, 15}, {17, 19}});
      p.setPen(a.pen(kAccent, 1.6, Qt::DotLine));
      a.line(17, 19, 17, 23.5);
      break;
    }
    case 33277: {  // play a 4D experiment: stacked frames and a play mark
      a.fill(kInk, 1.6, kPale);
      p.drawRect(QRectF(9, 3, 19, 15));
      a.fill(kInk, 1.6, kPale);
      p.drawRect(QRectF(6, 6, 19, 15));
      a.fill(kInk, 1.8, Qt::white);
      p.drawRect(QRectF(3, 9, 19, 15));
      a.fill(kGreen, 1.4, kGreen);
      a.polygon({{9, 11.5}, {9, 21.5}, {17.5, 16.5}});
      break;
    }
    case 33360: {  // a voxel's time-activity curve: axes and a rising then falling curve
      a.stroke(kInk, 2.2);
      a.polyline({{4, 3}, {4, 28}, {29, 28}});
      a.stroke(kGreen, 2.6);
      QPainterPath curve;
      curve.moveTo(5, 26);
      curve.cubicTo(9, 26, 10, 6, 14, 6);
      curve.cubicTo(18, 6, 20, 17, 28, 18);
      p.drawPath(curve);
      a.dot(14, 6, 2.2, kAccent);
      break;
    }
    case 34553: {  // construct a vector ROI: a closed outline with its vertices
      a.fill(kRoi, 2.2, QColor(0xF4, 0xD4, 0xD6));
      a.polygon({{5, 10}, {14, 4}, {27, 9}, {24, 25}, {9, 27}});
      for (const QPointF& v : {QPointF(5, 10), QPointF(14, 4), QPointF(27, 9), QPointF(24, 25), QPointF(9, 27)}) {
        a.fill(kInk, 1.2, Qt::white);
        p.drawRect(QRectF(v.x() - 2.3, v.y() - 2.3, 4.6, 4.6));
      }
      break;
    }
    case 34608: {  // insert a polyline: an open line with its vertices
      a.stroke(kBlue, 2.4);
      a.polyline({{4, 26}, {11, 9}, {20, 21}, {28, 5}});
      for (const QPointF& v : {QPointF(4, 26), QPointF(11, 9), QPointF(20, 21), QPointF(28, 5)}) a.dot(v.x(), v.y(), 3.0, kInk);
      break;
    }
    case 34184: {  // magnetic trace: a magnet and the edge it follows
      p.setPen(a.pen(kAccent, 2.2, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      QPainterPath edge;
      edge.moveTo(3, 29);
      edge.cubicTo(10, 22, 10, 14, 20, 12);
      p.drawPath(edge);
      p.setPen(a.pen(kRoi, 5.0));
      QPainterPath magnet;
      magnet.moveTo(16, 5);
      magnet.lineTo(23, 5);
      magnet.arcTo(QRectF(19, 5, 9, 10), 90, -180);
      magnet.lineTo(16, 15);
      p.setBrush(Qt::NoBrush);
      p.drawPath(magnet);
      a.box(13.5, 2.5, 3.5, 5, kInk);
      a.box(13.5, 12.5, 3.5, 5, kInk);
      break;
    }
    case 34545: {  // rasterise vector entities: an outline over the voxels it fills
      const bool cells[5][5] = {{0, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}, {0, 1, 1, 1, 1}, {0, 0, 1, 1, 0}};
      for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
          if (cells[r][c]) a.box(4 + c * 5, 4 + r * 5, 4.2, 4.2, QColor(0xE6, 0x8A, 0x90));
      a.stroke(kRoi, 2.2);
      a.polygon({{9, 3}, {22, 6}, {29, 18}, {21, 29}, {6, 18}});
      break;
    }
    case 33304: {  // the voxel paintbrush: a brush over a painted stroke
      a.stroke(kRoi, 4.5);
      QPainterPath paint;
      paint.moveTo(4, 27);
      paint.cubicTo(8, 22, 12, 28, 16, 24);
      p.drawPath(paint);
      a.fill(kInk, 1.6, QColor(0xB0, 0x80, 0x50));
      a.polygon({{18, 15}, {27, 3}, {30, 5}, {21, 17}});
      a.fill(kInk, 1.6, kRoi);
      a.polygon({{15, 16}, {19, 13}, {22, 17}, {18, 21}, {13, 22}});
      break;
    }
    case 33251: {  // EdgeWave: waves growing from a seed up to an edge
      a.stroke(kBlue, 2.0);
      for (double r : {5.0, 10.0, 15.0}) p.drawArc(QRectF(6 - r, 26 - r, 2 * r, 2 * r), 0, 90 * 16);
      a.stroke(kInk, 3.0);
      QPainterPath edge;
      edge.moveTo(20, 3);
      edge.cubicTo(27, 10, 22, 20, 29, 29);
      p.drawPath(edge);
      a.dot(6, 26, 3.0, kAccent);
      break;
    }
    case 33288: {  // a parametric map: a tiled colour map
      const QColor map[4][4] = {
          {QColor(0x2B, 0x3A, 0x9A), QColor(0x2F, 0x6E, 0xBA), QColor(0x3C, 0xA0, 0xA0), QColor(0x2F, 0x6E, 0xBA)},
          {QColor(0x2F, 0x6E, 0xBA), QColor(0x3C, 0xA0, 0xA0), QColor(0xE8, 0xC8, 0x30), QColor(0x3C, 0xA0, 0xA0)},
          {QColor(0x3C, 0xA0, 0xA0), QColor(0xE8, 0xC8, 0x30), QColor(0xD8, 0x40, 0x30), QColor(0xE8, 0xC8, 0x30)},
          {QColor(0x2F, 0x6E, 0xBA), QColor(0x3C, 0xA0, 0xA0), QColor(0xE8, 0xC8, 0x30), QColor(0x3C, 0xA0, 0xA0)}};
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) a.box(4 + c * 6, 4 + r * 6, 6, 6, map[r][c]);
      a.stroke(kInk, 2.0);
      p.drawRect(QRectF(4, 4, 24, 24));
      break;
    }
    case 33478: {  // orthogonal projections: three panes, each with its own cut
      a.fill(kInk, 1.8, kPale);
      p.drawRect(QRectF(3, 3, 12, 12));
      p.drawRect(QRectF(17, 3, 12, 12));
      p.drawRect(QRectF(3, 17, 12, 12));
      a.fill(kBlue, 1.4, Qt::white);
      p.drawEllipse(QPointF(9, 9), 4, 4.5);
      p.drawEllipse(QPointF(23, 9), 4.5, 3.5);
      p.drawEllipse(QPointF(9, 23), 3.5, 4.5);
      a.stroke(kAccent, 1.6);
      a.line(17, 23, 29, 23);
      a.line(23, 17, 23, 29);
      break;
    }
    case 34492:    // undo: an arrow turning back to the left
    case 34493: {  // redo: the same turning to the right
      if (id == 34493) {
        p.translate(32, 0);
        p.scale(-1, 1);
      }
      a.stroke(kBlue, 3.2);
      QPainterPath turn;
      turn.moveTo(8, 12);
      turn.lineTo(19, 12);
      turn.cubicTo(31, 12, 31, 28, 19, 28);
      turn.lineTo(13, 28);
      p.drawPath(turn);
      a.fill(kBlue, 1.0, kBlue);
      a.polygon({{3, 12}, {11, 5}, {11, 19}});
      break;
    }
    default: {  // a slot without a command of its own: an empty frame
      p.setPen(a.pen(QColor(0x80, 0x8A, 0x98), 1.8, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(5, 5, 22, 22), 3, 3);
      break;
    }
  }
}

QPixmap picture(int id, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  TW_PaintToolbarPicture(painter, id, size);
  return pixmap;
}

}  // namespace

void TW_PaintToolbarPicture(QPainter& painter, int id, int size) {
  painter.save();
  Picture drawing(painter, size);
  paintPicture(drawing, id);
  painter.restore();
}

QIcon TW_ToolbarIcon(int id) {
  QIcon icon;
  icon.addPixmap(picture(id, 32));
  icon.addPixmap(picture(id, 16));
  return icon;
}
