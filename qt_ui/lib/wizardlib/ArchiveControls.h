#pragma once
// The property sheet of a repository object on the wizards' forms.
#include <QMap>
#include <QPointer>
#include <QTextBrowser>
#include <QVariant>
#include <QWidget>

#include "qt_ui/lib/holvane/commctls/FSItem.h"

class CMVCRepositoryBase;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

class CPropertySheetCtl : public QTextBrowser {
  Q_OBJECT
 public:
  explicit CPropertySheetCtl(QWidget* parent = nullptr, const char* name = nullptr);
  void AddObjectPage(unsigned objectKind, const QString& form) { m_pages.insert(objectKind, form); }
  void BindToRepository(CMVCRepositoryBase* repository) { m_repository = repository; }
  // Name, type, file system, size and use of the object.
  void ShowPropertiesFor(const QVariant& id, unsigned flags);
  QVariant Shown() const { return m_shown; }

 private:
  QMap<unsigned, QString> m_pages;
  CMVCRepositoryBase* m_repository = nullptr;
  QVariant m_shown;
};

// The popup of an object's properties at a place of the parent (a null
// place: under the pointer), over the repository; it closes when the user
// clicks elsewhere. Null without an object.
QWidget* ShowPartitionPropsPopup(QWidget* parent, CMVCRepositoryBase* repository, const QVariant& id,
                                 const QString& templateName, const QPoint& place);

// The archive content list of the wizards: its columns, its property
// sheet, and one item of a repository object (name, type, file system,
// size, use; its id under Qt::UserRole).
void SetUpArchiveList(QTreeWidget* list, CPropertySheetCtl* sheet, CMVCRepositoryBase* repository);
QTreeWidgetItem* AddArchiveObjectItem(CMVCRepositoryBase* repository, QTreeWidget* list, QTreeWidgetItem* parent,
                                      const QVariant& id);
