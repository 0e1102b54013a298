#pragma once
// The property sheet of a repository object on the wizards' forms.
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QVariant>
#include <QWidget>
#include <functional>

#include "qt_ui/lib/holvane/commctls/FSItem.h"

class CLabelEx;
class CMVCRepositoryBase;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

// A repository object's properties: as a short text by default, or on the
// page of its kind, a form whose widgets named for properties
// ("PROPID_QRV_...") show their values. The text view goes by the sheet's
// own name.
class CPropertySheetCtl : public QStackedWidget {
  Q_OBJECT
 public:
  // The page id of an object (-1: none), the properties its page shows, and
  // texts for widgets of the page by their names.
  using PageIdFunction = std::function<int(CMVCRepositoryBase*, const QVariant&)>;
  using PropIdFunction = std::function<QList<unsigned>(CMVCRepositoryBase*, const QVariant&)>;
  using BagFunction = std::function<void(CMVCRepositoryBase*, const QVariant&, QMap<QString, QString>*)>;

  explicit CPropertySheetCtl(QWidget* parent = nullptr, const char* name = nullptr);
  // The form of a page id, loaded when it is first shown.
  void AddObjectPage(unsigned pageId, const QString& form) { m_pages.insert(pageId, form); }
  void BindToRepository(CMVCRepositoryBase* repository) { m_repository = repository; }
  CMVCRepositoryBase* Repository() const { return m_repository; }
  // Name, type, file system, size and use of the object, as text.
  void ShowPropertiesFor(const QVariant& id, unsigned flags);
  // The object on the page its page id names, or as text without one.
  void ShowPropertiesFor(const QVariant& id, unsigned flags, const PageIdFunction& pageOf,
                         const PropIdFunction& properties, const BagFunction& bag);
  QVariant Shown() const { return m_shown; }
  // The page shown, null while the text is.
  QWidget* CurrentObjectPage() const;
  // The page of a page id, its form loaded the first time; null without one.
  QWidget* LoadObjectPage(int pageId);
  // The properties every object page shows.
  static QList<unsigned> DefaultGetPropIDListForObject(CMVCRepositoryBase* repository, const QVariant& id);
  // The name of the widgets that show a property ("PROPID_QRV_..."), empty for none.
  static QString PropertyWidgetName(unsigned property);

 private:
  QTextBrowser* m_text;
  QMap<unsigned, QString> m_pages;
  QMap<int, QWidget*> m_loaded;
  CMVCRepositoryBase* m_repository = nullptr;
  QVariant m_shown;
};

// The archive pages' sheet: a page of each archive type (property 314),
// loaded at once.
void AddArchivePropertyPages(CPropertySheetCtl* sheet);
// An archive on the page of its type with its properties, its protection
// and its time as words; the pages' comment labels are links exactly when
// the archive has a comment. The text view for a type without a page.
void ShowArchivePropertySheet(CPropertySheetCtl* sheet, const QVariant& archive);
// The comment labels of the archive sheet's pages.
QList<CLabelEx*> ArchiveCommentLabels(CPropertySheetCtl* sheet);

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
