// The file open/save and folder dialogs.
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

namespace {

QString WithSlash(const QString& folder) {
  if (folder.isEmpty() || folder.endsWith('/') || folder.endsWith('\\')) return folder;
  return folder + (IsUNCPath(folder) ? '\\' : '/');
}

// The part of a path after its last slash, or its last backslash.
QString BareName(const QString& path) {
  int cut = path.lastIndexOf('/');
  if (cut < 0) cut = path.lastIndexOf('\\');
  return path.mid(cut + 1);
}

QString FolderOf(const QString& path) {
  int cut = path.lastIndexOf('/');
  if (cut < 0) cut = path.lastIndexOf('\\');
  return cut < 0 ? QString() : path.left(cut + 1);
}

// The remembered-folder block of a dialog kind and key (invalid without one).
CXMLSettingsBlock RememberBlock(const char* kind, const QString& key) {
  auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  if (key.isEmpty() || !app || !app->GetRootSettings().IsValid()) return CXMLSettingsBlock();
  return app->GetAppSettings().GetFirstBlockForPath(QStringLiteral("%1/%2").arg(QLatin1String(kind), key));
}

QStringList Patterns(const QString& filter) {
  const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\(([^)]*)\\)")).match(filter);
  return (m.hasMatch() ? m.captured(1) : filter).split(' ', Qt::SkipEmptyParts);
}

}  // namespace

bool IsUNCPath(const QString& path) { return path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("/*")); }

CLocalFolderBrowser::CLocalFolderBrowser(QWidget* parent, unsigned controlFlags) : QWidget(parent), m_flags(controlFlags) {
  setObjectName("m_lpFileBrowser");
  auto* layout = new QVBoxLayout(this);
  m_address = new QLineEdit(this);
  m_address->setObjectName("m_lpAddressEdit");
  m_address->setVisible(m_flags & kShowAddressBar);
  m_address->setReadOnly(!(m_flags & kShowEditAddressBar));
  m_list = new QListWidget(this);
  m_list->setObjectName("m_lpItemList");
  m_name = new QLineEdit(this);
  m_name->setObjectName("m_lpFileNameEdit");
  m_name->setVisible(m_flags & kShowFileNameBar);
  m_filter = new QComboBox(this);
  m_filter->setObjectName("m_lpFilterCombo");
  layout->addWidget(m_address);
  layout->addWidget(m_list);
  layout->addWidget(m_name);
  layout->addWidget(m_filter);
  connect(m_name, &QLineEdit::textChanged, this, &CLocalFolderBrowser::FileNameEditChanged);
  connect(m_filter, &QComboBox::currentIndexChanged, this, [this] { Fill(); });
  // Only the user's choice of a file names it; a list taking focus does not.
  connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    if (!m_folderOnly && item && !QFileInfo(m_folder + item->text()).isDir()) m_name->setText(item->text());
  });
}

void CLocalFolderBrowser::SetFilters(const QStringList& filters, int index) {
  m_filters = filters;
  const QSignalBlocker block(m_filter);
  m_filter->clear();
  m_filter->addItems(filters);
  m_filter->setVisible(!filters.isEmpty());
  if (index >= 0 && index < filters.size()) m_filter->setCurrentIndex(index);
}

bool CLocalFolderBrowser::Start(const QString& path, bool folderOnly) {
  m_folderOnly = folderOnly;
  QString folder = folderOnly ? path : FolderOf(path);
  if (!folderOnly) m_name->setText(BareName(path));
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::currentPath();
  return OpenFolder(folder);
}

bool CLocalFolderBrowser::OpenFolder(const QString& folder) {
  if (!QFileInfo(folder).isDir()) return false;
  m_folder = WithSlash(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
  m_address->setText(m_folder);
  m_address->setModified(false);
  if (m_folderOnly) m_name->clear();
  Fill();
  return true;
}

void CLocalFolderBrowser::Fill() {
  m_list->clear();
  QDir dir(m_folder);
  QStringList patterns;
  if (m_filter->currentIndex() >= 0 && m_filter->currentIndex() < m_filters.size())
    patterns = Patterns(m_filters[m_filter->currentIndex()]);
  for (const QFileInfo& f : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) m_list->addItem(f.fileName());
  if (!m_folderOnly)
    for (const QFileInfo& f : dir.entryInfoList(patterns, QDir::Files, QDir::Name)) m_list->addItem(f.fileName());
}

QString CLocalFolderBrowser::FileNameText() const {
  if (!m_name->text().trimmed().isEmpty() || !m_folderOnly) return m_name->text().trimmed();
  const QList<QListWidgetItem*> chosen = m_list->selectedItems();
  return chosen.isEmpty() ? QString() : chosen.first()->text();
}

QString CLocalFolderBrowser::SelectedPath(bool combine) const {
  QString name = FileNameText();
  if (name.isEmpty()) return m_folderOnly ? m_folder : QString();
  QString path = QDir::isAbsolutePath(name) ? name : m_folder + name;
  if (combine && !m_folderOnly && !BareName(name).contains('.') && !QFileInfo(path).isDir() &&
      m_filter->currentIndex() >= 0 && m_filter->currentIndex() < m_filters.size()) {
    for (const QString& p : Patterns(m_filters[m_filter->currentIndex()]))
      if (p.startsWith(QLatin1String("*.")) && p.indexOf('*', 1) < 0 && !p.contains('?')) {
        path += p.mid(1);
        break;
      }
  }
  return path;
}

bool CLocalFolderBrowser::returnPressed() {
  const QString typed = m_address->text().trimmed();
  if (OpenFolder(typed)) return true;
  emit BrowserError(2, tr("The folder <b>%1</b> does not exist.").arg(typed.toHtmlEscaped()));
  return false;
}

namespace {

// OK and Cancel under the browser; Cancel, Esc and the close box give 0.
QPushButton* AddButtons(QDialog* dialog, QVBoxLayout* layout) {
  auto* row = new QHBoxLayout;
  row->setObjectName("layout1");
  auto* ok = new QPushButton(QObject::tr("OK"), dialog);
  ok->setObjectName("OKBtn");
  ok->setDefault(true);
  auto* cancel = new QPushButton(QObject::tr("Cancel"), dialog);
  cancel->setObjectName("CancelBtn");
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->done(0); });
  row->addStretch(1);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addStretch(1);
  layout->addLayout(row);
  return ok;
}

// The browser over the buttons; its errors are shown over the dialog.
CLocalFolderBrowser* AddBrowser(QDialog* dialog, unsigned controlFlags, QPushButton** ok) {
  auto* layout = new QVBoxLayout(dialog);
  auto* browser = new CLocalFolderBrowser(dialog, controlFlags);
  layout->addWidget(browser);
  *ok = AddButtons(dialog, layout);
  QObject::connect(browser, &CLocalFolderBrowser::BrowserError, dialog,
                   [dialog](int, const QString& text) { IssueErrorMessage(dialog, text); });
  return browser;
}

}  // namespace

FileOpenSaveDlg::FileOpenSaveDlg(QWidget* parent, unsigned controlFlags) : QDialog(parent) {
  setObjectName("FileOpenSaveDlg");
  m_browser = AddBrowser(this, controlFlags, &m_ok);
  connect(m_ok, &QPushButton::clicked, this, &FileOpenSaveDlg::OKBtn_clicked);
  connect(m_browser, &CLocalFolderBrowser::FileNameEditChanged, this, &FileOpenSaveDlg::FileNameEditChanged);
}

void FileOpenSaveDlg::FileNameEditChanged(const QString& text) { m_ok->setEnabled(!text.trimmed().isEmpty()); }

void FileOpenSaveDlg::OKBtn_clicked() {
  const QString item = m_browser->SelectedPath(false);
  if (item.isEmpty()) return;
  const unsigned flags = m_browser->ControlFlags();
  const bool acceptFolder = flags & kCanAcceptFolder;
  if ((flags & kShowEditAddressBar) && m_browser->AddressEdit()->isModified() && !acceptFolder) {
    // A typed place is opened, not taken as the answer.
    m_browser->returnPressed();
    return;
  }
  if (QFileInfo(item).isDir()) {
    const QString before = m_browser->Folder();
    m_browser->OpenFolder(item);
    m_browser->FileNameEdit()->clear();
    if (!acceptFolder && m_browser->Folder() != before) return;
  }
  const QString chosen = m_browser->SelectedPath(true);
  const bool exists = (save || mustExist) && QFileInfo::exists(chosen);
  const QString shown = QFileInfo(chosen).fileName().toHtmlEscaped();
  if (save) {
    if (exists && !noReplaceQuestion &&
        VandrelMsgBox(this, tr("Replace file?"),
                      tr("File <b>%1</b> already exists. Are you sure you want to replace it ?").arg(shown), QString(),
                      QString(), kIconWarning, 13, 0x304, 0, QString(), nullptr) != 13)
      return;
    done(1);
    return;
  }
  if (mustExist && !exists) {
    VandrelMsgBox(this, tr("Cannot open file"), tr("File <b>%1</b> does not exist.").arg(shown), QString(), QString(),
                  kIconWarning, 780, 0, 0, QString(), nullptr);
    return;
  }
  done(1);
}

BrowseForFolderDlg::BrowseForFolderDlg(QWidget* parent, unsigned controlFlags) : QDialog(parent) {
  setObjectName("BrowseForFolderDlg");
  m_browser = AddBrowser(this, controlFlags, &m_ok);
  connect(m_ok, &QPushButton::clicked, this, &BrowseForFolderDlg::OKBtn_clicked);
  // A double click opens the folder under the pointer.
  connect(m_browser->List(), &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* it) { m_browser->OpenFolder(m_browser->Folder() + it->text()); });
}

void BrowseForFolderDlg::OKBtn_clicked() {
  if (m_browser->SelectedPath(false).isEmpty()) return;
  const unsigned flags = m_browser->ControlFlags();
  if ((flags & kShowEditAddressBar) && m_browser->AddressEdit()->isModified()) {
    m_browser->returnPressed();
    return;
  }
  done(1);
}

int GetFileName(QWidget* parent, FileDlgParams* params) {
  if (!params || params->size != sizeof(FileDlgParams)) return 0;
  FileOpenSaveDlg dlg(parent, params->controlFlags | kShowEditAddressBar | kShowFileNameBar);
  dlg.setWindowTitle(params->caption);
  dlg.save = params->dialogFlags & kFileDlgSave;
  dlg.mustExist = params->dialogFlags & kFileDlgMustExist;
  dlg.noReplaceQuestion = params->dialogFlags & kFileDlgNoReplaceQuestion;
  CXMLSettingsBlock remembered = RememberBlock("OpenSaveFileDlgs", params->settingsKey);
  const QString folder = remembered.GetText(QStringLiteral("OpenSaveFilePath"), QString());
  if (remembered.IsValid() && !folder.isEmpty()) params->fileName = folder + BareName(params->fileName);
  dlg.OKButton()->setText(dlg.save ? QObject::tr("&Save") : QObject::tr("&Open"));
  if (params->rootMask == 0) return 0;
  dlg.Browser()->SetFilters(params->filters, static_cast<int>(params->filterIndex));
  if (!dlg.Browser()->Start(params->fileName, false)) return 0;
  const int result = dlg.exec();
  if (!result) return 0;
  const QString chosen = dlg.Browser()->SelectedPath(true);
  if (chosen.isEmpty()) return 0;
  params->result = chosen;
  const QString chosenFolder = FolderOf(chosen);
  if (!chosenFolder.isEmpty() && remembered.IsValid()) remembered.PutText(QStringLiteral("OpenSaveFilePath"), chosenFolder);
  return result;
}

int SelectFolder(QWidget* parent, FolderDlgParams* params) {
  if (!params || params->size != sizeof(FolderDlgParams)) return 0;
  BrowseForFolderDlg dlg(parent, (params->controlFlags & ~kShowFileNameBar) | kShowAddressBar | kShowEditAddressBar);
  dlg.setWindowTitle(params->caption.isEmpty() ? GetProductInfoString(17) : params->caption);
  CXMLSettingsBlock remembered = RememberBlock("OpenSaveDirDlgs", params->settingsKey);
  QString folder = params->initialFolder;
  const QString stored = remembered.GetText(QStringLiteral("OpenSaveDirPath"), QString());
  if (remembered.IsValid() && !stored.isEmpty()) folder = stored;
  folder = WithSlash(folder);
  if (params->rootMask == 0) return 0;
  if (!dlg.Browser()->Start(folder, true)) return 0;
  const int result = dlg.exec();
  if (!result) return 0;
  const QString chosen = dlg.Browser()->SelectedPath(true);
  if (chosen.isEmpty()) return 0;
  params->result = chosen;
  if (remembered.IsValid()) remembered.PutText(QStringLiteral("OpenSaveDirPath"), chosen);
  return result;
}
