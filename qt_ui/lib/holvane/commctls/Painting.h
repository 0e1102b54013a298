/*
 * Declares the drawing helpers that the controls call from their paint code. The drawing functions
 * take the caller's QPainter, the target rectangle or polygon and the colours, and the gradient
 * variants also take the flag bits defined here. The colour model functions convert one QColor to
 * its three integer parts, returned through pointers, and back again.
 */
#pragma once
// Painting routines of the controls: gradients, rounded frames, shadowed
// text, and the Windows HLS colour model (each part 0 to 240).
#include <QColor>
#include <QPalette>
#include <QPolygon>
#include <QRect>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QPainter;
class QPixmap;

// Gradient flags.
inline constexpr unsigned kGradientVertical = 0x1;
// The flags are separate bits and can be combined in one argument: vertical and reversed together
// give 0x5.
inline constexpr unsigned kGradientReversed = 0x4;
inline constexpr unsigned kGradientLightness = 0x8;

HOLVANE_API void DrawGradient(QPainter* p, const QColor& from, const QColor& to, const QRect& r, unsigned flags);
HOLVANE_API void RGBToHLS(const QColor& c, int* hue, int* luminance, int* saturation);
HOLVANE_API QColor HLSToRGB(int hue, int luminance, int saturation);
HOLVANE_API QPolygon MakeRoundRectPolygon(const QRect& r);
HOLVANE_API void DrawRoundRect(QPainter* p, const QRect& r, const QColor& fill, const QColor& pen, int penWidth);
HOLVANE_API void DrawGradientRoundRect(QPainter* p, const QRect& r, const QColor& from, const QColor& to,
                                       const QColor& pen, unsigned flags, int penWidth);
HOLVANE_API void DrawGradientPolygon(QPainter* p, const QPolygon& polygon, const QColor& from, const QColor& to,
                                     const QColor& pen, unsigned flags, int penWidth);
HOLVANE_API bool MakeGradientBackground(int height, QPixmap* out);
HOLVANE_API void DrawShadowedText(QPainter* p, const QString& text, const QRect& r, const QPalette& cg, int alignment,
                                  const QColor& color, int options);
