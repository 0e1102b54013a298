#pragma once
// The application palette: Qt's roles 0-15 and the library's extended roles
// 17-32 per colour group (0 disabled, 1 active, 2 inactive). Extended
// defaults follow the application palette's highlight colour and are
// computed again after it changes; explicitly set colours survive that.
#include <QColor>
#include <QList>
#include <QPair>
#include <QString>
#include <QMap>
#include <memory>

#include "qt_ui/lib/holvane/HolvaneExport.h"

enum ExtendedColorRole : unsigned {
  kCtbBackground = 17,
  kCtbItemBackground,
  kCtbItemBorder,
  kCtbItemText,
  kCtbRoItemText,
  kCtbItemCaptionText,
  kCtbItemCaptionStart,
  kCtbItemCaptionEnd,
  kMainViewBackgroundStart,
  kMainViewBackgroundEnd,
  kPblItemCaption,
  kQwhStateNormal,
  kQwhStateAttention,
  kQwhStateWarning,
  kQwhStateError,
  kQwhErrCaption,
};
inline constexpr int kGroupDisabled = 0, kGroupActive = 1, kGroupInactive = 2;

class HOLVANE_API CAppPalette {
 public:
  virtual ~CAppPalette() = default;
  // The process's palette; copies share its colours.
  static CAppPalette Instance();
  QColor GetColor(unsigned role) const { return GetColor(kGroupActive, role); }
  QColor GetColor(int group, unsigned role) const;
  void SetColor(int group, unsigned role, const QColor& colour, bool isExplicit);
  void SetColorInAllGroups(unsigned role, const QColor& colour, bool isExplicit);
  void UpdateExtendedColors() const;
  static void EnsureDefaults();
  // The role of a settings colour name (-1 for none).
  static int RoleOfSettingsName(const QString& name);
  // The colour names of the settings with their roles, in reading order.
  static const QList<QPair<QString, unsigned>>& SettingsRoles();

 private:
  struct Entry {
    QColor colour;
    bool isDefault = false;
  };
  struct Data {
    qint64 serial = -1;
    QMap<unsigned, Entry> groups[3];
  };
  explicit CAppPalette(std::shared_ptr<Data> d) : d(std::move(d)) {}
  std::shared_ptr<Data> d;
};
