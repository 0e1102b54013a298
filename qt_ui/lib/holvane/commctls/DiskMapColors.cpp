// The disk map's colour schemes, from the settings or built in and held in
// one cache, and the colours an item takes from its scheme and states.
#include "qt_ui/lib/holvane/commctls/DiskMap.h"

#include <QHash>

#include "qt_ui/lib/holvane/XMLSettings.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/DiskMapHelpers.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"

using namespace diskmap;

namespace {

QHash<int, UDRColorScheme>& Cache() {
  static QHash<int, UDRColorScheme> cache;
  return cache;
}

}  // namespace

UDRColorScheme BuiltInColorScheme() {
  const QPalette pal = ActivePalette();
  UDRColorScheme s;
  s.selectedBorder = QColor(255, 200, 60);
  s.border = pal.color(QPalette::Dark);
  s.backgroundStart = QColor(255, 255, 255);
  s.backgroundEnd = QColor(214, 208, 197);
  s.highlightStart = QColor(254, 238, 186);
  s.highlightEnd = QColor(254, 213, 132);
  s.disabledStart = s.disabledEnd = s.freeSpace = QColor(245, 244, 234);
  s.freeSpaceBorder = pal.color(QPalette::Dark);
  s.text = pal.color(QPalette::ButtonText);
  s.adjustTextColor = s.adjustFreeSpaceColor = true;
  s.freeSpaceLumFactor = 105;
  s.freeSpaceBorderLumFactor = 135;
  return s;
}

bool LoadColorScheme(UDRColorScheme& scheme, int type) {
  auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  if (!app) return false;
  const CXMLSettingsBlock root = app->GetAppSettings();
  if (!root.IsValid()) return false;
  const QString hex = QString::number(static_cast<quint32>(type), 16);
  const CXMLSettingsBlock b = root.GetFirstChildBlock(QStringLiteral("UDRSettings/UDRColor[@Type='%1']").arg(hex));
  if (!b.IsValid()) return false;
  const QPalette pal = ActivePalette();
  scheme.selectedBorder = b.GetColor("SelectedBorder", QColor(255, 200, 60));
  scheme.border = b.GetColor("Border", pal.color(QPalette::Shadow));
  scheme.backgroundStart = b.GetColor("BackgroundStart", QColor(255, 255, 255));
  scheme.backgroundEnd = b.GetColor("BackgroundEnd", QColor(214, 208, 197));
  scheme.highlightStart = b.GetColor("HighlightStart", QColor(254, 238, 186));
  scheme.highlightEnd = b.GetColor("HighlightEnd", QColor(254, 213, 132));
  scheme.disabledStart = b.GetColor("DisabledStart", QColor(245, 244, 234));
  scheme.disabledEnd = b.GetColor("DisabledEnd", QColor(245, 244, 234));
  scheme.freeSpace = b.GetColor("FreeSpace", QColor(245, 244, 234));
  scheme.freeSpaceBorder = b.GetColor("FreeSpaceBorder", pal.color(QPalette::Shadow));
  scheme.text = b.GetColor("Text", pal.color(QPalette::ButtonText));
  scheme.adjustTextColor = b.GetBool("AdjustTextColor", true);
  scheme.adjustFreeSpaceColor = b.GetBool("AdjustFreeSpaceColor", true);
  scheme.freeSpaceLumFactor = b.GetInt("FreeSpaceLumFactor", 110);
  scheme.freeSpaceBorderLumFactor = b.GetInt("FreeSpaceBorderLumFactor", 130);
  return true;
}

UDRColorScheme GetColorScheme(int type) {
  auto& cache = Cache();
  if (auto it = cache.constFind(type); it != cache.constEnd()) return *it;
  UDRColorScheme s = BuiltInColorScheme();
  if (LoadColorScheme(s, type)) {
    cache.insert(type, s);
    return s;
  }
  if (!cache.contains(-1)) {
    UDRColorScheme fallback = BuiltInColorScheme();
    LoadColorScheme(fallback, -1);
    cache.insert(-1, fallback);
  }
  return cache.value(-1);
}

void ResetColorSchemeCache() { Cache().clear(); }

void CUDRItem::ReadItemColors() {
  const UDRColorScheme s = Scheme();
  m_gradientStart = s.backgroundStart;
  m_gradientEnd = s.backgroundEnd;
  m_textColor = s.text;
  UpdateMiddleColor();
}

void CUDRItem::UpdateColors() {
  const UDRColorScheme s = Scheme();
  if ((m_states & eStateMarked) && !(m_possible & eStateSelected)) {
    m_gradientStart = s.highlightStart;
    m_gradientEnd = s.highlightEnd;
  } else if (m_states & eStateHot) {
    m_gradientStart = s.backgroundStart.lighter(120);
    m_gradientEnd = s.backgroundEnd.lighter(120);
  } else if ((m_possible & eStateSelected) || qobject_cast<CUDRMarkUpItem*>(this)) {
    m_gradientStart = s.backgroundStart;
    m_gradientEnd = s.backgroundEnd;
  } else {
    m_gradientStart = m_gradientEnd = s.backgroundEnd;
  }
  UpdateMiddleColor();
  UpdateTextColor();
}

void CUDRItem::UpdateMiddleColor() {
  if (m_gradientStart == m_gradientEnd) {
    m_middle = m_gradientStart;
    return;
  }
  const auto mid = [](int a, int b) { return a + (b - a) / 2; };
  m_middle = QColor(mid(m_gradientStart.red(), m_gradientEnd.red()), mid(m_gradientStart.green(), m_gradientEnd.green()),
                    mid(m_gradientStart.blue(), m_gradientEnd.blue()));
}

void CUDRItem::UpdateTextColor() {
  if (!Scheme().adjustTextColor) return;
  int h, l, s, ht, lt, st;
  RGBToHLS(m_middle, &h, &l, &s);
  RGBToHLS(GetColorGroup(1).color(QPalette::Text), &ht, &lt, &st);
  int lum = (l >= 150 || (h >= 21 && h <= 130)) ? 0 : 240;
  if (!(m_possible & eStateSelected)) lum = lum == 240 ? 140 : 100;
  m_textColor = HLSToRGB(ht, lum, st);
}
