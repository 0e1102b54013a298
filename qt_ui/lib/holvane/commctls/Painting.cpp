// Painting routines.
#include "qt_ui/lib/holvane/commctls/Painting.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegion>
#include <QStyle>
#include <algorithm>
#include <array>

#include "qt_ui/lib/holvane/app/AppPalette.h"

namespace {
constexpr int kHlsMax = 240, kRgbMax = 255;

int HueToChannel(int m1, int m2, int x) {
  if (x < 0) x += kHlsMax;
  if (x > kHlsMax) x -= kHlsMax;
  if (x < kHlsMax / 6) return m1 + ((m2 - m1) * x + kHlsMax / 12) / (kHlsMax / 6);
  if (x < kHlsMax / 2) return m2;
  if (x < kHlsMax * 2 / 3) return m1 + ((m2 - m1) * (kHlsMax * 2 / 3 - x) + kHlsMax / 12) / (kHlsMax / 6);
  return m1;
}

// The four corner arcs of a 10 x 10 ellipse, made once.
const QPolygon* CornerArcs() {
  static const std::array<QPolygon, 4> arcs = [] {
    std::array<QPolygon, 4> a;
    const int starts[4] = {90, 180, 270, 0};
    for (int i = 0; i < 4; ++i) {
      QPainterPath path;
      path.arcMoveTo(QRectF(0, 0, 9, 9), starts[i]);
      path.arcTo(QRectF(0, 0, 9, 9), starts[i], 90);
      for (const QPointF& pt : path.toSubpathPolygons().value(0)) {
        const QPoint q = pt.toPoint();
        if (a[i].isEmpty() || a[i].last() != q) a[i] << q;
      }
    }
    return a;
  }();
  return arcs.data();
}
}  // namespace

void RGBToHLS(const QColor& c, int* hue, int* luminance, int* saturation) {
  const int r = c.red(), g = c.green(), b = c.blue();
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const int l = ((mx + mn) * kHlsMax + kRgbMax) / (2 * kRgbMax);
  int h = 160, s = 0;
  if (mx != mn) {
    const int d = mx - mn;
    s = l <= kHlsMax / 2 ? (d * kHlsMax + (mx + mn) / 2) / (mx + mn)
                         : (d * kHlsMax + (2 * kRgbMax - mx - mn) / 2) / (2 * kRgbMax - mx - mn);
    const int rd = ((mx - r) * (kHlsMax / 6) + d / 2) / d;
    const int gd = ((mx - g) * (kHlsMax / 6) + d / 2) / d;
    const int bd = ((mx - b) * (kHlsMax / 6) + d / 2) / d;
    if (r == mx) h = bd - gd;
    else if (g == mx) h = kHlsMax / 3 + rd - bd;
    else h = 2 * kHlsMax / 3 + gd - rd;
    if (h < 0) h += kHlsMax;
    if (h > kHlsMax) h -= kHlsMax;
  }
  if (hue) *hue = h;
  if (luminance) *luminance = l;
  if (saturation) *saturation = s;
}

QColor HLSToRGB(int h, int l, int s) {
  const int m2 = l <= kHlsMax / 2 ? (l * (kHlsMax + s) + kHlsMax / 2) / kHlsMax : l + s - (l * s + kHlsMax / 2) / kHlsMax;
  const int m1 = 2 * l - m2;
  auto channel = [&](int x) {
    return std::clamp((HueToChannel(m1, m2, x) * kRgbMax + kHlsMax / 2) / kHlsMax, 0, 255);
  };
  return QColor(channel(h + kHlsMax / 3), channel(h), channel(h - kHlsMax / 3));
}

void DrawGradient(QPainter* p, const QColor& from, const QColor& to, const QRect& r, unsigned flags) {
  if (!p) return;
  if (from == to) {
    p->fillRect(r, from);
    return;
  }
  const bool vertical = flags & kGradientVertical;
  const int first = vertical ? r.top() : r.left(), last = vertical ? r.bottom() : r.right();
  if (first > last) return;
  const int n = last - first + 1;
  if (n == 1) {
    p->fillRect(r, from);
    return;
  }
  int h1 = 0, s1 = 0, v1 = 0, h2 = 0, s2 = 0, v2 = 0;
  if (flags & kGradientLightness) {
    RGBToHLS(from, &h1, &v1, &s1);
    RGBToHLS(to, &h2, &v2, &s2);
  } else {
    from.getHsv(&h1, &s1, &v1);
    to.getHsv(&h2, &s2, &v2);
  }
  p->save();
  for (int i = 0; first + i <= last; ++i) {
    QColor c = (flags & kGradientLightness)
                   ? HLSToRGB(h2, v1 + (v2 - v1) * i / (n - 1), s2)
                   : QColor::fromHsv(std::clamp(h1 + (h2 - h1) * i / (n - 1), -1, 359), s1 + (s2 - s1) * i / (n - 1),
                                     v1 + (v2 - v1) * i / (n - 1));
    const int at = (flags & kGradientReversed) ? last - i : first + i;
    p->setPen(c);
    if (vertical) p->drawLine(r.left(), at, r.right(), at);
    else p->drawLine(at, r.top(), at, r.bottom());
  }
  p->restore();
}

QPolygon MakeRoundRectPolygon(const QRect& r) {
  if (r.right() - r.left() + 1 < 10)
    return QPolygon({r.topLeft(), QPoint(r.left(), r.bottom()), r.bottomRight(), QPoint(r.right(), r.top())});
  const QPolygon* arcs = CornerArcs();
  const QPoint at[4] = {r.topLeft(), QPoint(r.left(), r.bottom() - 9), QPoint(r.right() - 9, r.bottom() - 9),
                        QPoint(r.right() - 9, r.top())};
  QPolygon out;
  for (int i = 0; i < 4; ++i) out << arcs[i].translated(at[i]);
  out << out.first();
  return out;
}

void DrawRoundRect(QPainter* p, const QRect& r, const QColor& fill, const QColor& pen, int penWidth) {
  if (!p) return;
  p->save();
  if (fill.isValid()) p->setBrush(fill);
  p->setPen(QPen(pen, penWidth, Qt::SolidLine));
  p->drawPolygon(MakeRoundRectPolygon(r), Qt::OddEvenFill);
  p->restore();
}

void DrawGradientRoundRect(QPainter* p, const QRect& r, const QColor& from, const QColor& to, const QColor& pen,
                           unsigned flags, int penWidth) {
  if (!p) return;
  if (from == to) return DrawRoundRect(p, r, from, pen, penWidth);
  const QPolygon outline = MakeRoundRectPolygon(r);
  p->save();
  p->setClipRegion(QRegion(outline));
  DrawGradient(p, from, to, r, flags);
  p->setClipping(false);
  p->setPen(QPen(pen, penWidth, Qt::SolidLine));
  p->drawPolyline(outline);
  p->restore();
}

void DrawGradientPolygon(QPainter* p, const QPolygon& polygon, const QColor& from, const QColor& to, const QColor& pen,
                         unsigned flags, int penWidth) {
  if (!p) return;
  p->save();
  if (from == to) {
    if (from.isValid()) p->setBrush(from);
    p->setPen(QPen(pen, penWidth, Qt::SolidLine));
    p->drawPolygon(polygon);
  } else {
    p->setClipRegion(QRegion(polygon));
    DrawGradient(p, from, to, polygon.boundingRect(), flags);
    p->setClipping(false);
    if (penWidth > 0) {
      p->setPen(QPen(pen, penWidth, Qt::SolidLine));
      p->drawPolyline(polygon);
    }
  }
  p->restore();
}

bool MakeGradientBackground(int height, QPixmap* out) {
  if (!out || height <= 0) return false;
  QPixmap pixmap(10, height);
  QPainter painter(&pixmap);
  const CAppPalette palette = CAppPalette::Instance();
  DrawGradient(&painter, palette.GetColor(kMainViewBackgroundStart), palette.GetColor(kMainViewBackgroundEnd),
               pixmap.rect(), kGradientVertical | kGradientLightness);
  painter.end();
  *out = pixmap;
  return true;
}

void DrawShadowedText(QPainter* p, const QString& text, const QRect& r, const QPalette& cg, int alignment,
                      const QColor& color, int options) {
  if (!p) return;
  if ((options & 0x1) && QApplication::style()->styleHint(QStyle::SH_EtchDisabledText)) {
    p->setPen(cg.color(QPalette::Light));
    p->drawText(r.translated(1, 1), alignment, text);
  }
  p->setPen(color.isValid() ? color : cg.color(QPalette::Text));
  p->drawText(r, alignment, text);
}
