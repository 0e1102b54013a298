#pragma once
// Named groups of file masks that backups leave out (or take in), kept in
// the product part of the settings file under an element the owner names.
#include <QList>
#include <QObject>
#include <QStringList>

#include "qt_ui/lib/holvane/HolvaneExport.h"

struct ExcludeItem {
  QString mask;
  QString description;
};

struct HOLVANE_API ExcludeGroup {
  QString name;
  QString id;
  bool expanded = false;
  bool selected = false;
  QList<ExcludeItem> items;
};

class HOLVANE_API CExcludeGroups : public QObject {
  Q_OBJECT
 public:
  CExcludeGroups(const QString& settingsName, QObject* parent);
  ~CExcludeGroups() override;
  // Appends the stored groups to the list.
  void LoadFromProductSettings();
  // Replaces the stored groups by the list.
  void SaveToProductSettings();
  // The group of that id, made (named after its id) when there is none.
  ExcludeGroup& AddNewGroup(const QString& id);
  void AddNewFilter(const QString& groupId, const QString& mask, const QString& description);
  // The masks of the selected groups, in list order.
  QStringList GetSelectedItems() const;
  void SetSelected(const QString& groupId, bool selected);
  const QList<ExcludeGroup>& Groups() const { return m_groups; }

 private:
  QList<ExcludeGroup> m_groups;
  ExcludeGroup m_empty;
  QString m_settingsName;
};
