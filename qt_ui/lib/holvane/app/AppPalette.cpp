// The application palette.
#include "qt_ui/lib/holvane/app/AppPalette.h"

#include <QApplication>
#include <QPalette>

#include "qt_ui/lib/holvane/commctls/Painting.h"

namespace {
QPalette::ColorGroup QtGroup(int group) {
  switch (group) {
    case kGroupDisabled: return QPalette::Disabled;
    case kGroupInactive: return QPalette::Inactive;
    default: return QPalette::Active;
  }
}
bool HaveApp() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }
}  // namespace

CAppPalette CAppPalette::Instance() {
  static const std::shared_ptr<Data> data = std::make_shared<Data>();
  return CAppPalette(data);
}

const QList<QPair<QString, unsigned>>& CAppPalette::SettingsRoles() {
  static const QList<QPair<QString, unsigned>> roles = {
      {"Background", 10}, {"Foreground", 0}, {"Text", 6}, {"Button", 1}, {"ButtonText", 8}, {"Highlight", 12},
      {"HighlightedText", 13}, {"Link", 14}, {"LinkVisited", 15}, {"Base", 9}, {"CTB_BACKGROUND", 17},
      {"CTB_ITEM_BACKGROUND", 18}, {"CTB_ITEM_BORDER", 19}, {"CTB_RO_ITEM_TEXT", 21}, {"CTB_ITEM_TEXT", 20},
      {"CTB_ITEM_CAPTION_TEXT", 22}, {"CTB_ITEM_CAPTION_START", 23}, {"CTB_ITEM_CAPTION_END", 24},
      {"MAIN_VIEW_BACKGROUND_START", 25}, {"MAIN_VIEW_BACKGROUND_END", 26}, {"PBL_ITEM_CAPTION", 27},
      {"QWH_STATE_NORMAL", 28}, {"QWH_STATE_ATTENTION", 29}, {"QWH_STATE_WARNING", 30}, {"QWH_STATE_ERROR", 31},
      {"QWH_ERR_CAPTION", 32}};
  return roles;
}

int CAppPalette::RoleOfSettingsName(const QString& name) {
  for (const auto& [settingsName, role] : SettingsRoles())
    if (settingsName == name) return static_cast<int>(role);
  return -1;
}

QColor CAppPalette::GetColor(int group, unsigned role) const {
  if (!HaveApp() || group < 0 || group > 2) return QColor();
  if (role < 16) return QApplication::palette().color(QtGroup(group), static_cast<QPalette::ColorRole>(role));
  UpdateExtendedColors();
  const auto it = d->groups[group].find(role);
  if (it != d->groups[group].end()) return it->colour;
  return group == kGroupActive ? QColor() : GetColor(kGroupActive, role);
}

void CAppPalette::SetColor(int group, unsigned role, const QColor& colour, bool isExplicit) {
  if (!HaveApp() || group < 0 || group > 2 || role == 16) return;
  if (role < 16) {
    QPalette p = QApplication::palette();
    p.setColor(QtGroup(group), static_cast<QPalette::ColorRole>(role), colour);
    QApplication::setPalette(p);
    return;
  }
  auto& entries = d->groups[group];
  const auto it = entries.find(role);
  if (it != entries.end() && !it->isDefault && !isExplicit) return;
  entries.insert(role, Entry{colour, !isExplicit});
}

void CAppPalette::SetColorInAllGroups(unsigned role, const QColor& colour, bool isExplicit) {
  for (int g : {kGroupActive, kGroupInactive, kGroupDisabled}) SetColor(g, role, colour, isExplicit);
}

void CAppPalette::UpdateExtendedColors() const {
  if (!HaveApp()) return;
  const QPalette app = QApplication::palette();
  if (app.cacheKey() == d->serial) return;
  d->serial = app.cacheKey();
  CAppPalette self(d);
  int h = 0, l = 0, s = 0;
  RGBToHLS(app.color(QPalette::Active, QPalette::Highlight), &h, &l, &s);
  self.SetColorInAllGroups(kCtbBackground, HLSToRGB(h, 144, 116), false);
  self.SetColorInAllGroups(kCtbItemBackground, HLSToRGB(h, 217, s), false);
  self.SetColorInAllGroups(kCtbItemBorder, app.color(QPalette::Active, QPalette::Base), false);
  self.SetColorInAllGroups(kCtbItemText, app.color(QPalette::Active, QPalette::BrightText).darker(350), false);
  self.SetColor(kGroupDisabled, kCtbItemText, app.color(QPalette::Disabled, QPalette::Text), false);
  self.SetColorInAllGroups(kCtbRoItemText, app.color(QPalette::Active, QPalette::Text), false);
  self.SetColorInAllGroups(kCtbItemCaptionText, app.color(QPalette::Active, QPalette::Text).lighter(150), false);
  self.SetColorInAllGroups(kCtbItemCaptionStart, HLSToRGB(h, 230, 116), false);
  self.SetColorInAllGroups(kCtbItemCaptionEnd, HLSToRGB(h, 190, 116), false);
  self.SetColorInAllGroups(kMainViewBackgroundStart, HLSToRGB(h, 230, 116), false);
  self.SetColorInAllGroups(kMainViewBackgroundEnd, HLSToRGB(h, 190, 116), false);
  self.SetColorInAllGroups(kPblItemCaption, QColor(33, 119, 190), true);
  self.SetColorInAllGroups(kQwhStateNormal, QColor(160, 255, 160), true);
  self.SetColorInAllGroups(kQwhStateAttention, QColor(213, 255, 153), true);
  self.SetColorInAllGroups(kQwhStateWarning, QColor(255, 255, 153), true);
  self.SetColorInAllGroups(kQwhStateError, QColor(254, 132, 118), true);
  self.SetColorInAllGroups(kQwhErrCaption, QColor(153, 0, 0), true);
}

void CAppPalette::EnsureDefaults() {
  CAppPalette p = Instance();
  if (HaveApp() && p.d->groups[kGroupActive].isEmpty()) p.UpdateExtendedColors();
}
