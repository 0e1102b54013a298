#pragma once
// What the disk map's files share: the items' translations, the palette and
// fonts they draw with, and the small geometry and list helpers.
#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QList>
#include <QPalette>
#include <QRect>
#include <QString>
#include <algorithm>

#include "qt_ui/lib/holvane/commctls/DiskMap.h"

namespace diskmap {

inline QString T(const char* text) { return QCoreApplication::translate("CUDRItem", text); }

inline QPalette ActivePalette() {
  QPalette p = qApp ? QApplication::palette() : QPalette();
  p.setCurrentColorGroup(QPalette::Active);
  return p;
}

inline QFont BoldFont() {
  QFont f = QApplication::font();
  f.setWeight(QFont::Bold);
  return f;
}

inline quint64 Size(const CUDRItem* item) { return item->GetItemConstraint(eCurrentExtent).size; }

inline void ExpandTo(QRect& r, const QSize& min, const QSize& max) {
  r.setWidth(std::clamp(r.width(), min.width(), std::max(min.width(), max.width())));
  r.setHeight(std::clamp(r.height(), min.height(), std::max(min.height(), max.height())));
}

// A destroyed object is a QObject only by now: compared by address, never
// cast back.
inline bool Same(const CUDRItem* item, const QObject* object) {
  return static_cast<const void*>(item) == static_cast<const void*>(object);
}
inline void DropFrom(QList<CUDRItem*>& list, const QObject* object) {
  list.removeIf([object](CUDRItem* i) { return Same(i, object); });
}

}  // namespace diskmap
