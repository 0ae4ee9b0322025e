// Drawing of vector objects and selection trackers with QPainter, and the kind dispatch of
// CDrawObj::Draw.

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygon>

#include <algorithm>
#include <cmath>
#include <vector>

#include "DocDraw.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "VolProj.h"
#include "ViewGeometry.h"
#include "render/HermiteSpline.h"
#include "render/ProjectionGeometry.h"

namespace {

// Converts a COLORREF to a QColor using the Windows channel macros; alpha is clamped to 0..255, so
// a percentage product that overshoots still yields a valid colour.
QColor argb(COLORREF c, int alpha) {
  return QColor(int(GetRValue(c)), int(GetGValue(c)), int(GetBValue(c)), std::clamp(alpha, 0, 255));
}
// Reads a packed 0xAARRGGBB value: for example, 0x80FF0000 gives red 255, green 0, blue 0 and
// alpha 128.
QColor fromArgb(uint32_t v) { return QColor(int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF), int(v >> 24)); }

QString qstr(const CString& s) { return QString::fromWCharArray(s.GetString(), s.GetLength()); }

// Every caller wraps this in save/restore, so these hints never outlive the drawing that set them.
void prepare(QPainter* dc) {
  dc->setRenderHint(QPainter::Antialiasing, true);
  dc->setRenderHint(QPainter::SmoothPixmapTransform, true);
}

}  // namespace

// Dispatches on kind with static_cast, so kind must match the object's real class; rectangle,
// rounded rectangle and ellipse all go to CDrawRect::Draw.
void CDrawObj::Draw(CDrawView* view, QPainter* dc, int dx, int dy) {
  switch (kind) {
    case DRAWOBJ_RECT:
    case DRAWOBJ_ROUNDRECT:
    case DRAWOBJ_ELLIPSE: static_cast<CDrawRect*>(this)->Draw(view, dc, dx, dy); break;
    case DRAWOBJ_POLY: static_cast<CDrawPoly*>(this)->Draw(view, dc, dx, dy); break;
    case DRAWOBJ_ARC: static_cast<CDrawArc*>(this)->Draw(view, dc, dx, dy); break;
    case DRAWOBJ_SET: static_cast<CDrawSet*>(this)->Draw(view, dc, dx, dy); break;
    default: break;  // volume layers are drawn by their set
  }
}

// Draws with anti-aliasing off and a cosmetic zero-width pen, so the line is one pixel wide
// whatever the painter's transform; it returns false only for a null painter.
bool TW_DrawLine(QPainter* dc, COLORREF color, int x0, int y0, int x1, int y1) {
  if (!dc) return false;
  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  QPen pen(argb(color, 255));
  pen.setCosmetic(true);
  pen.setWidth(0);
  dc->setPen(pen);
  dc->drawLine(x0, y0, x1, y1);
  dc->restore();
  return true;
}

// Builds a closed triangle whose first and last points are both the tip, ready for a polyline or
// polygon. The unit vector points from the tip back toward from; for example, from (0,0) to (10,0)
// with length 15 and halfWidth 5 gives (10,0), (-5,-5), (-5,5), (10,0). If from equals to, the
// unit stays zero and all four points are the tip.
void TW_ArrowHeadPoints(DPOINT from, DPOINT to, double length, double halfWidth, POINT2D out[4]) {
  double ux = from.x - to.x, uy = from.y - to.y;
  const double len = std::hypot(ux, uy);
  if (len > 0) {
    ux /= len;
    uy /= len;
  }
  const double nx = -uy, ny = ux;
  auto r = [](double v) { return int32_t(std::floor(v + 0.5)); };
  const POINT2D tip{r(to.x), r(to.y)};
  out[0] = tip;
  out[1] = POINT2D{tip.x + r(length * ux + halfWidth * nx), tip.y + r(length * uy + halfWidth * ny)};
  out[2] = POINT2D{tip.x + r(length * ux - halfWidth * nx), tip.y + r(length * uy - halfWidth * ny)};
  out[3] = tip;
}

// The painter is translated to (x,y) and rotated by angle degrees, so the text baseline starts at
// (x,y) and follows the angle; a 16-pixel font is used.
void TW_DrawRotatedText(QPainter* dc, const wchar_t* text, double x, double y, double angle, COLORREF color) {
  if (!dc || !text) return;
  dc->save();
  QFont font(QStringLiteral("Times New Roman"));
  font.setPixelSize(16);
  dc->setFont(font);
  dc->translate(x, y);
  dc->rotate(angle);
  dc->setPen(argb(color, 255));
  dc->drawText(QPointF(0, 0), QString::fromWCharArray(text));
  dc->restore();
}

// An object with no document is drawn with fill, outline and both diagonals regardless of its
// style. Fill alpha comes from fillPercent and is capped at 255; for example, 50 percent gives
// 127.
void CDrawRect::Draw(CDrawView* view, QPainter* dc, int dx, int dy) {
  if (!view || !dc) return;
  dc->save();
  prepare(dc);
  const RECT2D r = view->WorldToClientRect(rect, -dx, -dy);
  if (kind == DRAWOBJ_RECT) {
    // The client rectangle's right and bottom edges are included, so width and height get +1.
    const QRect q(r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1);
    if (!view->contoursOnly && (!document || style.filled))
      dc->fillRect(q, argb(style.fillColor, std::min(255, g_DrawSettings.fillPercent * 255 / 100)));
    QPen pen(argb(style.lineColor, g_DrawSettings.penPercent * 255 / 100));
    pen.setWidthF(1.0);
    dc->setPen(pen);
    dc->setBrush(Qt::NoBrush);
    if (!document || style.outlined) dc->drawRect(q);
    if (!document) {
      dc->drawLine(r.left, r.top, r.right + 1, r.bottom + 1);
      dc->drawLine(r.left, r.bottom + 1, r.right + 1, r.top);
    }
  } else {
    // Every kind other than DRAWOBJ_RECT takes this branch; restoring here also drops the hints
    // set by prepare.
    dc->restore();
    // An ellipse draws with the context's current pen and brush.
    dc->save();
    dc->drawEllipse(QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)));
  }
  dc->restore();
}

// Pen width is lineWidth scaled by the view and floored, or 1 in contours-only mode or for a
// near-zero width. Angles are taken with client y negated, so they grow counter-clockwise as
// QPainter expects, in units of 1/16 degree.
void CDrawArc::Draw(CDrawView* view, QPainter* dc, int dx, int dy) {
  if (!view || !dc || !IsVisibleInView(view)) return;
  const RECT2D r = view->WorldToClientRect(rect, -dx, -dy);
  const POINT2D s = view->WorldToClientPoint(start, -dx, -dy), e = view->WorldToClientPoint(end, -dx, -dy);
  dc->save();
  prepare(dc);
  if (style.outlined) {
    const int width =
        view->contoursOnly || style.lineWidth < 1e-6 ? 1 : int(std::floor(style.lineWidth * view->scale));
    dc->setPen(QPen(argb(style.lineColor, 255), width));
  } else {
    dc->setPen(Qt::NoPen);
  }
  const double cx = (r.left + r.right) / 2.0, cy = (r.top + r.bottom) / 2.0;
  // Counter-clockwise on the screen from the start radial to the end radial.
  const double a0 = std::atan2(-(s.y - cy), s.x - cx) * 180 / M_PI, a1 = std::atan2(-(e.y - cy), e.x - cx) * 180 / M_PI;
  double span = a1 - a0;
  while (span <= 0) span += 360;
  dc->drawArc(QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)), int(std::lround(a0 * 16)), int(std::lround(span * 16)));
  dc->restore();
}

namespace {

// Uses the cross product of each pair of consecutive steps, computed in long long. Fewer than
// three points, or repeated points, count as collinear.
bool collinear(const std::vector<QPoint>& p) {
  for (size_t i = 2; i < p.size(); ++i) {
    const long long ax = p[i - 1].x() - p[i - 2].x(), ay = p[i - 1].y() - p[i - 2].y();
    const long long bx = p[i].x() - p[i - 1].x(), by = p[i].y() - p[i - 1].y();
    if (ax * by - ay * bx != 0) return false;
  }
  return true;
}

// The arc radius is half the shorter arm; a zero-length arm draws nothing. The sweep runs from arm
// p0 to arm p2 and is cut to at most 180 degrees. For example, with the vertex at the origin, p0
// at (10,0) and p2 at (0,-10): a0 = 0 and a2 = -90 + 360 = 270. The sweep of 270 becomes 90,
// starting at 270.
void drawAngle(QPainter* dc, QPoint p0, QPoint p1, QPoint p2, bool labels) {
  const double r = std::min(std::hypot(p2.x() - p1.x(), p2.y() - p1.y()), std::hypot(p0.x() - p1.x(), p0.y() - p1.y())) / 2;
  if (r < 1e-100) return;
  double a0 = std::atan2(p0.y() - p1.y(), p0.x() - p1.x()) * 180 / M_PI;
  double a2 = std::atan2(p2.y() - p1.y(), p2.x() - p1.x()) * 180 / M_PI;
  if (a2 < a0) a2 += 360;
  double start = a0, sweep = a2 - a0;
  if (sweep >= 180) {
    sweep = 360 - sweep;
    start = a2;
  }
  auto rnd = [](double v) { return int(std::floor(v + 0.5)); };
  const QRect box(QPoint(rnd(p1.x() - r), rnd(p1.y() - r)), QPoint(rnd(p1.x() + r), rnd(p1.y() + r)));
  QPen pen(fromArgb(0xC000FF00));
  pen.setWidth(0);
  dc->setPen(pen);
  dc->setBrush(Qt::NoBrush);
  // Angles here grow clockwise on the screen (y downwards), QPainter's counter-clockwise.
  dc->drawArc(box, int(std::lround(-start * 16)), int(std::lround(-sweep * 16)));
  // The arrowhead sits at the end of the arc and points along it, from a point 10 degrees back on
  // the same circle.
  const double endAngle = (start + sweep) * M_PI / 180;
  const DPOINT tip{p1.x() + r * std::cos(endAngle), p1.y() + r * std::sin(endAngle)};
  const double back = (start + sweep - 10) * M_PI / 180;
  const DPOINT from{p1.x() + r * std::cos(back), p1.y() + r * std::sin(back)};
  POINT2D head[4];
  TW_ArrowHeadPoints(from, tip, 15, 5, head);
  QPolygon poly;
  for (const POINT2D& h : head) poly << QPoint(h.x, h.y);
  dc->drawPolyline(poly);
  if (labels) {
    CString text;
    text.Format(L"%8.3lf deg", sweep);
    dc->setPen(argb(0x00FF00, 255));
    dc->drawText(p1, qstr(text));
  }
}

// A step between two projection voxels in mm.
double stepMm(const DPOINT& a, const DPOINT& b, const SPC& spacing) {
  // Each axis delta is scaled by its own spacing. A step of (3,4) voxels is 5 mm at spacing (1,1)
  // and about 7.21 mm at spacing (2,1).
  return std::hypot((b.x - a.x) * spacing.x, (b.y - a.y) * spacing.y);
}

}  // namespace

// Works only on contour 0. The output vector is cleared first, and the first point that fails to
// map returns false, leaving the vector partly filled. Each point becomes the centre of the
// projection box it maps to.
bool CDrawPoly::ProjectionVoxels(CDrawView* view, std::vector<DPOINT>* voxels, SPC* spacing) const {
  CDrawSet* set = view ? view->GetActiveSet() : nullptr;
  const CVol* base = set ? set->GetBaseVol() : nullptr;
  const VA_VOLPROJ* projection = view ? view->GetProjection() : nullptr;
  if (!base || !base->frame || !projection || !VA_GetProjSpc(projection, base->Spc(), spacing)) return false;
  // World units follow the picture (its aspect and placement), not the voxels: each point is placed
  // in the projection's voxel grid first.
  int n = 0;
  // PfHolder owns the buffer returned by ContourPoints and frees it on every return.
  const twk::PfHolder<DPOINT> p(ContourPoints(0, &n));
  voxels->clear();
  for (int i = 0; i < n; ++i) {
    const DRECT world{p[i].x, p[i].y, p[i].x, p[i].y};
    DRECT3D inProjection;
    if (!set->GetInVolCoords(view, &world, nullptr, nullptr, &inProjection)) return false;
    voxels->push_back(DPOINT{(inProjection.x0 + inProjection.x1) / 2, (inProjection.y0 + inProjection.y1) / 2});
  }
  return true;
}

// Returns -1 when the points cannot be mapped, and 0 for a single point. It sums the open path
// only, with no step from the last point back to the first.
double CDrawPoly::CurveLengthMm(CDrawView* view) const {
  std::vector<DPOINT> voxels;
  SPC spacing;
  if (!ProjectionVoxels(view, &voxels, &spacing)) return -1;
  double length = 0;
  for (size_t i = 1; i < voxels.size(); ++i) length += stepMm(voxels[i - 1], voxels[i], spacing);
  return length;
}

// Every contour is first converted to client points, so filling, outlining, numbering and the
// angle or arrow decorations all use the same coordinates. A spline draws only its first contour.
// Alpha is the object's opacity percent scaled to 0..255.
void CDrawPoly::Draw(CDrawView* view, QPainter* dc, int dx, int dy) {
  if (!view || !dc || !document || !IsVisibleInView(view) || NumPoints() < 1) return;
  dc->save();
  prepare(dc);
  const int alpha = std::clamp(opacity * 255 / 100, 0, 255);
  const bool labels = g_DrawSettings.measurementLabels || g_CurrentTool == 5 ||
                      (g_CurrentTool == 0 && g_MovingSelectionWithRightButton);
  std::vector<std::vector<QPoint>> contours;
  const int drawn = spline ? 1 : contourCount;
  for (int c = 0; c < drawn; ++c) {
    int n = 0;
    DPOINT* p = ContourPoints(c, &n);
    std::vector<QPoint> q;
    for (int i = 0; i < n; ++i) {
      const POINT2D cp = view->WorldToClientPoint(p[i], -dx, -dy);
      q.emplace_back(cp.x, cp.y);
    }
    pf_free(&p);
    contours.push_back(std::move(q));
  }
  for (const auto& q : contours) {
    if (q.empty()) continue;
    const QPolygon poly(QList<QPoint>(q.begin(), q.end()));
    // A contour is filled only when it encloses an area: three or more points that are not all on
    // one line.
    const bool fill = !view->contoursOnly && style.filled && q.size() > 2 && !collinear(q);
    if (fill) {
      dc->setPen(Qt::NoPen);
      dc->setBrush(argb(style.fillColor, alpha));
      dc->drawPolygon(poly, Qt::OddEvenFill);
    }
    if (style.outlined) {
      QPen pen(argb(style.lineColor, alpha));
      pen.setWidthF(view->contoursOnly ? 0.0 : style.lineWidth);
      dc->setPen(pen);
      dc->setBrush(Qt::NoBrush);
      // A filled contour always gets a closed border, even when the polyline itself is open.
      if (closed || fill) dc->drawPolygon(poly);
      else dc->drawPolyline(poly);
    }
  }
  // Numbering runs on across contours, starting at 1, so every point gets its own number.
  if (view->enumerate && !contours.empty()) {
    dc->setPen(argb(style.lineColor, 255));
    int k = 1;
    for (const auto& q : contours)
      for (const QPoint& p : q) dc->drawText(p, QString::number(k++));
  }
  // A plain one-contour polyline is read as a measurement: three points draw the angle at the
  // middle point, and two points draw an arrow at the second point with its length in mm.
  if (!spline && contourCount == 1 && !contours.empty()) {
    const auto& q = contours[0];
    if (q.size() == 3) {
      drawAngle(dc, q[0], q[1], q[2], labels);
    } else if (q.size() == 2) {
      POINT2D head[4];
      TW_ArrowHeadPoints({double(q[0].x()), double(q[0].y())}, {double(q[1].x()), double(q[1].y())}, 15, 5, head);
      QPolygon tri;
      for (const POINT2D& h : head) tri << QPoint(h.x, h.y);
      dc->setPen(Qt::NoPen);
      dc->setBrush(argb(style.lineColor, 255));
      dc->drawPolygon(tri);
      std::vector<DPOINT> voxels;
      SPC spacing;
      if (labels && ProjectionVoxels(view, &voxels, &spacing) && voxels.size() == 2) {
        CString text;
        text.Format(L"%8.3lf mm", stepMm(voxels[0], voxels[1], spacing));
        // The text lies along the segment as the picture shows it (client y grows downwards).
        double angle = std::atan2(double(q[1].y() - q[0].y()), double(q[1].x() - q[0].x())) * 180 / M_PI;
        // The angle is folded into [-90,90] so the label never reads upside down; a segment drawn
        // right to left (180) gives 0.
        if (angle > 90) angle -= 180;
        if (angle < -90) angle += 180;
        TW_DrawRotatedText(dc, text, (q[0].x() + q[1].x()) / 2.0, (q[0].y() + q[1].y()) / 2.0, angle, style.lineColor);
      }
    }
  }
  // The curve-length display: an open polyline shows its length by its last point.
  if (g_DrawSettings.m_bShowCurveLength && !closed && !contours.empty() && contours[0].size() >= 2) {
    const double mm = CurveLengthMm(view);
    if (mm >= 0) {
      CString text;
      text.Format(L"%.2lf mm", mm);
      const QPoint last = contours[0].back();
      // The length label sits 6 pixels right of and above the last point.
      TW_DrawRotatedText(dc, text, last.x() + 6.0, last.y() - 6.0, 0, style.lineColor);
    }
  }
  dc->restore();
}

void CDrawObj::DrawTracker(CDrawView* view, QPainter* dc) {
  if (!view || !dc) return;
  // Highlight 1 and 2 pick their own colours; any other value uses the third.
  const uint32_t c = highlight == 1 ? 0x00FF00u : highlight == 2 ? 0x0000FFu : 0xFF0000u;
  // As COLORREF for plain lines, as ARGB for anti-aliased pens.
  const QColor gdi(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
  const QColor plus = fromArgb(0xFF000000u | c);
  dc->save();
  // For a volume set, the tracker shows the displayed bounds, a fainter film-view grid of cols by
  // rows cells, and black 10-pixel corner squares. Any other set draws its entries' trackers
  // instead. Both cases return before the control-point circles.
  if (kind == DRAWOBJ_SET) {
    auto* set = static_cast<CDrawSet*>(this);
    if (set->IsVolumeSet()) {
      DRECT shown;
      if (DisplayedBounds(view, &shown)) {
        const RECT2D r = view->WorldToClientRect(shown);
        QPen pen(plus);
        pen.setWidth(0);
        dc->setPen(pen);
        dc->setBrush(Qt::NoBrush);
        dc->drawRect(QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)));
        const VA_VOLPROJ* proj = view->GetProjection();
        const CVol* base = set->GetBaseVol();
        int cols = 1, rows = 1;
        if (proj && base && base->frame && VA_IsFilmView(base->Dim(), base->Spc(), proj) &&
            VA_VolProjFilmViewLayout(base->Dim(), base->Spc(), proj, &cols, &rows)) {
          QPen grid(fromArgb(0x40000000u | c));
          grid.setWidth(0);
          dc->setPen(grid);
          for (int i = 1; i < cols; ++i) {
            // Grid lines divide the rectangle evenly; for example, left 0, right 300 and 3 columns
            // put lines at x = 100 and 200.
            const int x = r.left + int(std::lround(double(r.right - r.left) * i / cols));
            dc->drawLine(x, r.top, x, r.bottom);
          }
          for (int j = 1; j < rows; ++j) {
            const int y = r.top + int(std::lround(double(r.bottom - r.top) * j / rows));
            dc->drawLine(r.left, y, r.right, y);
          }
        }
        for (const QPoint& corner : {QPoint(r.left, r.top), QPoint(r.right, r.top), QPoint(r.left, r.bottom),
                                     QPoint(r.right, r.bottom)})
          dc->fillRect(QRect(corner.x() - 5, corner.y() - 5, 10, 10), Qt::black);
      }
    } else {
      for (int i = 0; i < set->NumEntries(); ++i) set->GetEntry(i)->DrawTracker(view, dc);
    }
    dc->restore();
    return;
  }
  if (kind == DRAWOBJ_ARC) {
    const auto* a = static_cast<CDrawArc*>(this);
    const POINT2D s = view->WorldToClientPoint(a->start), e = view->WorldToClientPoint(a->end);
    const POINT2D m = view->WorldToClientPoint({(a->rect.x0 + a->rect.x1) / 2, (a->rect.y0 + a->rect.y1) / 2});
    // These arc guide lines run from start to centre to end and are drawn before prepare, so they
    // are not anti-aliased.
    dc->setPen(gdi);
    dc->drawLine(s.x, s.y, m.x, m.y);
    dc->drawLine(m.x, m.y, e.x, e.y);
  }
  prepare(dc);
  int n = 0;
  twk::PfHolder<DPOINT> points;
  // The holder takes ownership of the control-point buffer, and each point is marked by a 10-pixel
  // circle.
  GetControlPoints(&n, &points.p);
  dc->setPen(QPen(fromArgb(0xC000FF00u), 1));
  dc->setBrush(fromArgb(0x4000FF00u));
  for (int i = 0; i < n; ++i) {
    const POINT2D p = view->WorldToClientPoint(points[i]);
    dc->drawEllipse(QRect(p.x - 5, p.y - 5, 10, 10));
  }
  dc->restore();
}
