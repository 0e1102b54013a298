#pragma once
// What the backup wizard base's files share: the message box's answers and
// the pictures its pages show.
#include <QPixmap>
#include <QString>

#include "qt_ui/lib/holvane/Resources.h"

namespace backupwiz {

constexpr unsigned kYes = 3, kNo = 4, kDefaultButton = 0x100, kEscapeButton = 0x200;

inline QPixmap Picture(const QString& name) { return QPixmap::fromImage(LoadResourceImage(name)); }

}  // namespace backupwiz
