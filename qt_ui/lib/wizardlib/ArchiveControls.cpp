// The archive controls of the wizards' forms.
#include "qt_ui/lib/wizardlib/ArchiveControls.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "platform/mvc/MvcArchives.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
QWidget* MakeOpenArchiveCtrl(QWidget* parent, const char* name) { return new COpenArchiveCtrl(parent, name); }
QWidget* MakePropertySheetCtl(QWidget* parent, const char* name) { return new CPropertySheetCtl(parent, name); }
const CClassFactoryRegistrar kOpenArchive("COpenArchiveCtrl", &MakeOpenArchiveCtrl);
const CClassFactoryRegistrar kPropertySheet("CPropertySheetCtl", &MakePropertySheetCtl);
}  // namespace

COpenArchiveCtrl::COpenArchiveCtrl(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  m_edit = new QLineEdit(this);
  m_edit->setObjectName("ArchivePathEdit");
  auto* browse = new QPushButton(tr("&Browse..."), this);
  browse->setObjectName("ArchiveBrowseButton");
  row->addWidget(m_edit, 1);
  row->addWidget(browse);
  setFocusProxy(m_edit);
  connect(m_edit, &QLineEdit::returnPressed, this, &COpenArchiveCtrl::emitSelection);
  connect(m_edit, &QLineEdit::editingFinished, this, [this] {
    if (m_edit->isModified()) emitSelection();
  });
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, tr("Browse for Archive"), QFileInfo(m_edit->text()).path(),
                                                      tr("Archives (*.zqa);;All files (*)"));
    if (!file.isEmpty()) SetPath(file);
  });
}

QString COpenArchiveCtrl::Path() const { return m_edit->text(); }

void COpenArchiveCtrl::SetPath(const QString& path) {
  m_edit->setText(path);
  emitSelection();
}

void COpenArchiveCtrl::emitSelection() {
  m_edit->setModified(false);
  const QString path = m_edit->text().trimmed();
  // Only a file that exists is a selection; anything else is none.
  emit SelectionChanged(QFileInfo(path).isFile() ? CFSItem(QFileInfo(path).absoluteFilePath()) : CFSItem(), QString());
}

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
