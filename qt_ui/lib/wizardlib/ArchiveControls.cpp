// The property sheet of the wizards' forms and the archive content list.
#include "qt_ui/lib/wizardlib/ArchiveControls.h"

#include <QBitArray>
#include <QCursor>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/outside/mvc/MvcArchives.h"

namespace {
// Shows the properties of a repository object, either as a small HTML table or on a form whose
// widgets are found by object name. A sheet has to be bound to a repository and told its forms
// before it can show a page; a form is loaded on first use and then kept, and without a page the
// text view takes over. The archive functions drive the sheet through three callbacks that give
// the page id, the properties to read and extra texts. The list functions fill a tree with one row
// per object, and each row keeps its object's id.
QWidget* MakePropertySheetCtl(QWidget* parent, const char* name) { return new CPropertySheetCtl(parent, name); }
const CClassFactoryRegistrar kPropertySheet("CPropertySheetCtl", &MakePropertySheetCtl);
}  // namespace

namespace {

// The properties object pages show, with the widgets that show them.
struct PropertyWidget {
  unsigned property;
  const char* name;
};
// Read in two ways: ShowPropertiesFor walks all rows to empty the widgets, and PropertyWidgetName
// looks up one property. A property without a row here is skipped on a page even when the property
// list asks for it.
constexpr PropertyWidget kPropertyWidgets[] = {
    {mvc::kPropName, "PROPID_QRV_NAME"},
    {mvc::kPropFsText, "PROPID_QRV_FILESYSTEM"},
    {mvc::kPropArchiveTypeText, "PROPID_QRV_ARCHIVETYPENAME"},
    {mvc::kPropArchiveVersion, "PROPID_QRV_ARCHIVEVERSION"},
    {mvc::kPropArchiveTime, "PROPID_QRV_ARCHIVETIME"},
    {mvc::kPropArchiveComment, "PROPID_QRV_ARCHIVECOMMENT"},
    {mvc::kPropArchiveFlags, "PROPID_QRV_ARCHIVEFLAGS"},
    {mvc::kPropArchivePath, "PROPID_QRV_ARCHIVELABEL"},
    {mvc::kPropBaseArchivePath, "PROPID_QRV_BASEARCHIVEPATH"},
    {mvc::kPropShownSize, "PROPID_QRV_SIZE"},
    {mvc::kPropShownUsed, "PROPID_QRV_USED"},
};

// A value as its widget shows it: sizes formatted, times in the local
// format, texts on one line.
QString ValueText(unsigned property, const QVariant& v) {
  // Sizes are picked out by property, since a plain number in the variant does not tell that it is
  // a size.
  if (property == mvc::kPropShownSize || property == mvc::kPropShownUsed) return GetFormattedSize(v.toULongLong(), true);
  if (v.typeId() == QMetaType::QDateTime) return QLocale().toString(v.toDateTime(), QLocale::ShortFormat);
  // simplified() turns line breaks and runs of blanks into single blanks, so a comment "a\n  b"
  // fits a one-line field as "a b".
  return v.toString().simplified();
}

// Handles line edits and labels; a widget of another class that bears the name is left unchanged.
void SetShownText(QWidget* widget, const QString& text) {
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setText(text);
    // setText leaves the cursor at the end, where a long path would show only its tail.
    edit->setCursorPosition(0);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(text);
  }
}

}  // namespace

// The text view is the stack's first page, so it is the current one until an object page is
// chosen.
CPropertySheetCtl::CPropertySheetCtl(QWidget* parent, const char* name) : QStackedWidget(parent) {
  m_text = new QTextBrowser(this);
  m_text->setOpenLinks(false);
  addWidget(m_text);
  const auto named = [this](const QString& text) { m_text->setObjectName(text); };
  // Connected before the name is set below, so that the first name reaches the text view too.
  connect(this, &QObject::objectNameChanged, m_text, named);
  if (name) setObjectName(QString::fromLatin1(name));
}

QWidget* CPropertySheetCtl::CurrentObjectPage() const { return currentWidget() == m_text ? nullptr : currentWidget(); }

QString CPropertySheetCtl::PropertyWidgetName(unsigned property) {
  for (const PropertyWidget& w : kPropertyWidgets)
    if (w.property == property) return QString::fromLatin1(w.name);
  return QString();
}

// The arguments are not used; they are there so that the function has the shape of a
// PropIdFunction. ArchivePropertyIds starts from this list and adds to it.
QList<unsigned> CPropertySheetCtl::DefaultGetPropIDListForObject(CMVCRepositoryBase*, const QVariant&) {
  return {mvc::kPropName, mvc::kPropFsText, mvc::kPropArchiveTypeText, mvc::kPropArchiveVersion,
          mvc::kPropArchiveTime, mvc::kPropArchiveComment, mvc::kPropArchivePath};
}

QWidget* CPropertySheetCtl::LoadObjectPage(int pageId) {
  // Negative ids are refused before the cast, which would turn -1 into 4294967295. An id that
  // AddObjectPage has not registered gives null as well.
  if (pageId < 0 || !m_pages.contains(static_cast<unsigned>(pageId))) return nullptr;
  // Only successful loads are kept, so a form that failed is tried again on the next call.
  // Registering another form for an id already loaded does not replace its page.
  if (QWidget* page = m_loaded.value(pageId)) return page;
  auto* holder = new QWidget(this);
  QWidget* form = nullptr;
  if (!LoadWidgetFromUIFile(holder, nullptr, m_pages.value(static_cast<unsigned>(pageId)), &form,
                            QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding) ||
      !form) {
    // The holder is already a child of the sheet and would stay there as an empty widget.
    delete holder;
    return nullptr;
  }
  // The stack already holds the text view, so adding a page does not switch to it;
  // ShowPropertiesFor does that.
  addWidget(holder);
  m_loaded.insert(pageId, holder);
  return holder;
}

void CPropertySheetCtl::ShowPropertiesFor(const QVariant& id, unsigned flags, const PageIdFunction& pageOf,
                                          const PropIdFunction& properties, const BagFunction& bag) {
  // The page function is called only with a bound repository and a valid id, so the callbacks need
  // not check either.
  QWidget* page = m_repository && id.isValid() && pageOf ? LoadObjectPage(pageOf(m_repository, id)) : nullptr;
  if (!page) return ShowPropertiesFor(id, flags);
  m_shown = id;
  // Every value widget is emptied first: a value the object lacks shows none.
  for (const PropertyWidget& w : kPropertyWidgets)
    for (QWidget* shown : page->findChildren<QWidget*>(QString::fromLatin1(w.name))) SetShownText(shown, QString());
  for (unsigned property : properties ? properties(m_repository, id) : DefaultGetPropIDListForObject(m_repository, id)) {
    const QString name = PropertyWidgetName(property);
    QVariant v;
    // GetValue answers 0 on success. A property without a widget, a failed read or an invalid
    // value leaves the widget empty, as the loop above made it.
    if (name.isEmpty() || m_repository->GetValue(property, id, &v) != 0 || !v.isValid()) continue;
    for (QWidget* shown : page->findChildren<QWidget*>(name)) SetShownText(shown, ValueText(property, v));
  }
  // These texts are keyed by widget name and written last, so they win over a property's value in
  // the same widget.
  QMap<QString, QString> texts;
  if (bag) bag(m_repository, id, &texts);
  for (auto it = texts.cbegin(); it != texts.cend(); ++it)
    for (QWidget* shown : page->findChildren<QWidget*>(it.key())) SetShownText(shown, it.value());
  // Switched last, so the page comes up with its new values already in place.
  setCurrentWidget(page);
}

void CPropertySheetCtl::ShowPropertiesFor(const QVariant& id, unsigned) {
  m_shown = id;
  setCurrentWidget(m_text);
  // The view is cleared so that the text of the object shown before does not stay under the new
  // id.
  if (!m_repository || !id.isValid()) {
    m_text->clear();
    return;
  }
  QVariant v;
  const auto text = [this, &id, &v](unsigned property) {
    return m_repository->GetValue(property, id, &v) == 0 ? v.toString() : QString();
  };
  const auto size = [this, &id, &v](unsigned property) {
    return m_repository->GetValue(property, id, &v) == 0 ? GetFormattedSize(v.toULongLong()) : QString();
  };
  QString html = QStringLiteral("<table>");
  // A row without a value is left out. Both texts are escaped, since a name such as "A<B" would
  // otherwise be read as markup, and both go into one arg() call, so a "%2" inside the label is
  // not replaced.
  const auto row = [&html](const QString& label, const QString& value) {
    if (!value.isEmpty())
      html += QStringLiteral("<tr><td>%1</td><td><b>%2</b></td></tr>").arg(label.toHtmlEscaped(), value.toHtmlEscaped());
  };
  row(tr("Name:"), text(mvc::kPropName));
  row(tr("Type:"), text(mvc::kPropTypeText));
  row(tr("File system:"), text(mvc::kPropFsText));
  row(tr("Size:"), size(mvc::kPropShownSize));
  row(tr("Used:"), size(mvc::kPropShownUsed));
  html += QStringLiteral("</table>");
  m_text->setHtml(html);
}

namespace {

// The sheet's page of each archive type (property 314).
struct ArchivePropertyPage {
  unsigned archiveType;
  int pageId;
  const char* form;
};
// Archive types and page ids are separate numbers: type 3 is shown on page 2 and type 0 on page 3.
// Type 2 has no row, so such an archive gets the text view.
constexpr ArchivePropertyPage kArchivePropertyPages[] = {
    {0, 3, "complexarch_props_short.ui"}, {1, 1, "partarch_props_short.ui"}, {3, 2, "hddarch_props_short.ui"},
    {4, 4, "archmbr_props_short.ui"},     {5, 5, "archft_props_short.ui"},   {6, 6, "fbarch_props_short.ui"}};
constexpr const char* kCommentLabels[] = {"txtHDDArchComment", "txtPartArchComment", "txt1stTrackArchComment",
                                          "txtMBRArchComment", "txtFBArchComment"};

// A failed read and an unlisted type both give -1, which LoadObjectPage refuses, and the sheet
// falls back to text.
int ArchivePageOf(CMVCRepositoryBase* r, const QVariant& id) {
  QVariant type;
  if (r->GetValue(mvc::kPropArchiveType, id, &type) != 0) return -1;
  for (const ArchivePropertyPage& p : kArchivePropertyPages)
    if (p.archiveType == type.toUInt()) return p.pageId;
  return -1;
}

QList<unsigned> ArchivePropertyIds(CMVCRepositoryBase* r, const QVariant& id) {
  QList<unsigned> list = CPropertySheetCtl::DefaultGetPropIDListForObject(r, id);
  list << mvc::kPropArchiveType << mvc::kPropArchiveFlags;
  // The base archive path and the size are asked for only when the type can be read and is a file
  // archive.
  QVariant type;
  if (r->GetValue(mvc::kPropArchiveType, id, &type) == 0 && type.toUInt() == mvc::kArchiveFiles)
    list << mvc::kPropBaseArchivePath << mvc::kPropShownSize;
  return list;
}

void ArchivePropertyTexts(CMVCRepositoryBase* r, const QVariant& id, QMap<QString, QString>* texts) {
  QVariant flags, time;
  // Failed flags become an empty bit array, shown as "No". The size is tested first because
  // testBit needs an index inside the array.
  const QBitArray bits = r->GetValue(mvc::kPropArchiveFlags, id, &flags) == 0 ? flags.toBitArray() : QBitArray();
  texts->insert(QStringLiteral("ArchProtectLabel"),
                bits.size() > 0 && bits.testBit(0) ? QObject::tr("Yes") : QObject::tr("No"));
  if (r->GetValue(mvc::kPropArchiveTime, id, &time) == 0 && time.isValid())
    texts->insert(QStringLiteral("ArchTimeLabel"), QLocale().toString(time.toDateTime(), QLocale::ShortFormat));
}

}  // namespace

void AddArchivePropertyPages(CPropertySheetCtl* sheet) {
  for (const ArchivePropertyPage& p : kArchivePropertyPages) {
    // The id has to be registered before LoadObjectPage accepts it. Loading here, not on first
    // show, lets ArchiveCommentLabels find the labels of pages that were not shown yet.
    sheet->AddObjectPage(static_cast<unsigned>(p.pageId), QString::fromLatin1(p.form));
    (void)sheet->LoadObjectPage(p.pageId);
  }
}

QList<CLabelEx*> ArchiveCommentLabels(CPropertySheetCtl* sheet) {
  QList<CLabelEx*> labels;
  // The search covers hidden pages too, but only forms that are loaded; a name that is not found
  // adds nothing.
  for (const char* name : kCommentLabels) labels += sheet->findChildren<CLabelEx*>(QString::fromLatin1(name));
  return labels;
}

void ShowArchivePropertySheet(CPropertySheetCtl* sheet, const QVariant& archive) {
  sheet->ShowPropertiesFor(archive, 4096, &ArchivePageOf, &ArchivePropertyIds, &ArchivePropertyTexts);
  if (QWidget* shown = sheet->CurrentObjectPage())
    if (auto* label = shown->findChild<QLineEdit*>("PROPID_QRV_ARCHIVELABEL")) label->setCursorPosition(0);
  // A comment to read is a link to it.
  QVariant comment;
  CMVCRepositoryBase* repository = sheet->Repository();
  // A comment of blanks alone counts as none.
  const bool commented = repository && repository->GetValue(mvc::kPropArchiveComment, archive, &comment) == 0 &&
                         !comment.toString().trimmed().isEmpty();
  // Labels on hidden pages are set as well, so no page keeps the link state of an earlier archive.
  for (CLabelEx* label : ArchiveCommentLabels(sheet)) label->SetHyperLinkMode(commented);
}

QWidget* ShowPartitionPropsPopup(QWidget* parent, CMVCRepositoryBase* repository, const QVariant& id,
                                 const QString& templateName, const QPoint& place) {
  if (!repository || !id.isValid()) return nullptr;
  auto* popup = new QFrame(parent, Qt::Popup);
  popup->setObjectName(QStringLiteral("PartitionPropsPopup"));
  // Closing the popup deletes it together with its sheet, so a caller must not use the returned
  // pointer after that.
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setFrameShape(QFrame::Box);
  auto* layout = new QVBoxLayout(popup);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* sheet = new CPropertySheetCtl(popup, "PropSheetCtl");
  sheet->BindToRepository(repository);
  // The template names the page of partition objects.
  sheet->AddObjectPage(mvc::kTypePartition, templateName);
  sheet->ShowPropertiesFor(id, 4096);
  sheet->setMinimumSize(240, 120);
  layout->addWidget(sheet);
  // Sized once the sheet is filled and in the layout, and before the popup is placed and shown.
  popup->adjustSize();
  // QPoint(0, 0) is the null point, so it means the pointer's position and not the parent's top
  // left corner.
  const QPoint at = place.isNull() || !parent ? QCursor::pos() : parent->mapToGlobal(place);
  popup->move(at);
  popup->show();
  return popup;
}

void SetUpArchiveList(QTreeWidget* list, CPropertySheetCtl* sheet, CMVCRepositoryBase* repository) {
  list->setSortingEnabled(false);
  // The column order has to match the texts built in AddArchiveObjectItem.
  list->setHeaderLabels({QObject::tr("Name"), QObject::tr("Type"), QObject::tr("File system"), QObject::tr("Size"),
                         QObject::tr("Used")});
  // The forms are only registered here and load on first show. Ids 1 and 2 are also page ids of
  // AddArchivePropertyPages, so one sheet cannot serve both set-ups.
  for (unsigned kind : {16u, 64u}) sheet->AddObjectPage(kind, "partition_props_short.ui");
  for (unsigned kind : {1u, 2u}) sheet->AddObjectPage(kind, "hdd_props_short.ui");
  sheet->BindToRepository(repository);
}

QTreeWidgetItem* AddArchiveObjectItem(CMVCRepositoryBase* repository, QTreeWidget* list, QTreeWidgetItem* parent,
                                      const QVariant& id) {
  QVector<QVariant> v;
  // The order of these ids fixes the indexes used below and with them the columns: v[3] is the
  // shown size and goes to column 3.
  repository->GetValues({mvc::kPropName, mvc::kPropTypeText, mvc::kPropFsText, mvc::kPropShownSize,
                         mvc::kPropShownUsed},
                        id, v);
  // An unknown size gives an empty cell, not a formatted zero.
  const auto size = [](const QVariant& b) { return b.isValid() ? GetFormattedSize(b.toULongLong()) : QString(); };
  const QStringList texts = {v[0].toString(), v[1].toString(), v[2].toString(), size(v[3]), size(v[4])};
  // Without a parent the item becomes a top-level row. In both cases the tree owns it, and the
  // caller must not delete it while it is there.
  auto* item = parent ? new QTreeWidgetItem(parent, texts) : new QTreeWidgetItem(list, texts);
  item->setData(0, Qt::UserRole, id);
  item->setTextAlignment(3, Qt::AlignRight);
  item->setTextAlignment(4, Qt::AlignRight);
  // Expanding works only on an item that is already in a tree, so it comes after construction.
  item->setExpanded(true);
  return item;
}
