// The archive controls of the wizards' forms.
#include "qt_ui/lib/wizardlib/ArchiveControls.h"

#include <QCursor>
#include <QFileDialog>
#include <QFrame>
#include <QVBoxLayout>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/outside/mvc/MvcArchives.h"

namespace {
QWidget* MakePropertySheetCtl(QWidget* parent, const char* name) { return new CPropertySheetCtl(parent, name); }
const CClassFactoryRegistrar kPropertySheet("CPropertySheetCtl", &MakePropertySheetCtl);
}  // namespace

CPropertySheetCtl::CPropertySheetCtl(QWidget* parent, const char* name) : QTextBrowser(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  setOpenLinks(false);
}

void CPropertySheetCtl::ShowPropertiesFor(const QVariant& id, unsigned) {
  m_shown = id;
  if (!m_repository || !id.isValid()) {
    clear();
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
  setHtml(html);
}

QWidget* ShowPartitionPropsPopup(QWidget* parent, CMVCRepositoryBase* repository, const QVariant& id,
                                 const QString& templateName, const QPoint& place) {
  if (!repository || !id.isValid()) return nullptr;
  auto* popup = new QFrame(parent, Qt::Popup);
  popup->setObjectName(QStringLiteral("PartitionPropsPopup"));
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
  popup->adjustSize();
  const QPoint at = place.isNull() || !parent ? QCursor::pos() : parent->mapToGlobal(place);
  popup->move(at);
  popup->show();
  return popup;
}

void SetUpArchiveList(QTreeWidget* list, CPropertySheetCtl* sheet, CMVCRepositoryBase* repository) {
  list->setSortingEnabled(false);
  list->setHeaderLabels({QObject::tr("Name"), QObject::tr("Type"), QObject::tr("File system"), QObject::tr("Size"),
                         QObject::tr("Used")});
  for (unsigned kind : {16u, 64u}) sheet->AddObjectPage(kind, "partition_props_short.ui");
  for (unsigned kind : {1u, 2u}) sheet->AddObjectPage(kind, "hdd_props_short.ui");
  sheet->BindToRepository(repository);
}

QTreeWidgetItem* AddArchiveObjectItem(CMVCRepositoryBase* repository, QTreeWidget* list, QTreeWidgetItem* parent,
                                      const QVariant& id) {
  QVector<QVariant> v;
  repository->GetValues({mvc::kPropName, mvc::kPropTypeText, mvc::kPropFsText, mvc::kPropShownSize,
                         mvc::kPropShownUsed},
                        id, v);
  const auto size = [](const QVariant& b) { return b.isValid() ? GetFormattedSize(b.toULongLong()) : QString(); };
  const QStringList texts = {v[0].toString(), v[1].toString(), v[2].toString(), size(v[3]), size(v[4])};
  auto* item = parent ? new QTreeWidgetItem(parent, texts) : new QTreeWidgetItem(list, texts);
  item->setData(0, Qt::UserRole, id);
  item->setTextAlignment(3, Qt::AlignRight);
  item->setTextAlignment(4, Qt::AlignRight);
  item->setExpanded(true);
  return item;
}
