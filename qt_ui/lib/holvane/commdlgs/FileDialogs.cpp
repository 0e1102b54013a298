// The file open/save and folder dialogs.
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

namespace {

QString WithFolderSeparator(const QString& folder) {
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

// "Images (*.zqa *.img)" as the browser's filter: its text and its masks.
QList<CFilterDesc> Filters(const QStringList& filters) {
  QList<CFilterDesc> out;
  static const QRegularExpression masks(QStringLiteral("\\(([^)]*)\\)"));
  for (const QString& f : filters) {
    const QRegularExpressionMatch m = masks.match(f);
    out.append(CFilterDesc(f, m.hasMatch() ? m.captured(1) : f));
  }
  return out;
}

}  // namespace

bool IsUNCPath(const QString& path) { return path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("/*")); }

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
  // The browser takes the height the dialog is given; the stretch under it
  // only keeps the buttons apart from it.
  layout->addStretch(0);
  layout->addLayout(row);
  return ok;
}

CFileBrowserCtl* AddBrowser(QDialog* dialog, QVBoxLayout* layout) {
  auto* browser = new CFileBrowserCtl(dialog, "m_lpFileBrowser");
  browser->setObjectName("m_lpFileBrowser");
  layout->addWidget(browser, 1);
  return browser;
}

bool TypedPlaceKind(int kind) { return kind == CFSItem::kLocal || kind == CFSItem::kNetwork; }

}  // namespace

FileOpenSaveDlg::FileOpenSaveDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("FileOpenSaveDlg");
  auto* layout = new QVBoxLayout(this);
  m_browser = AddBrowser(this, layout);
  m_ok = AddButtons(this, layout);
  connect(m_browser, &CFileBrowserCtl::BrowserError, this, &FileOpenSaveDlg::FileBrowser_BrowserError);
  connect(m_ok, &QPushButton::clicked, this, &FileOpenSaveDlg::OKBtn_clicked);
  connect(m_browser, &CFileBrowserCtl::FileNameEditChanged, this,
          &FileOpenSaveDlg::m_lpFileBrowser_FileNameEditChanged);
  connect(m_browser, &CFileBrowserCtl::SelectionChanged, this, &FileOpenSaveDlg::m_lpFileBrowser_SelectionChanged);
}

void FileOpenSaveDlg::FileBrowser_BrowserError(int, const QString& text) { IssueErrorMessage(this, text); }

void FileOpenSaveDlg::m_lpFileBrowser_SelectionChanged(QTreeWidgetItem* row) {
  if (row) m_ok->setEnabled(CFileBrowserTreeView::ItemOf(row).isValid());
}

void FileOpenSaveDlg::m_lpFileBrowser_FileNameEditChanged(const QString& text) {
  if (m_browser->CurrentKind() == CFSItem::kRecorder) {
    m_ok->setEnabled(true);
    return;
  }
  CFSItem item;
  m_ok->setEnabled(!text.isEmpty() && m_browser->GetSelectedItem(&item, false) && item.isValid());
}

void FileOpenSaveDlg::OKBtn_clicked() {
  if (m_browser->CurrentKind() == CFSItem::kRecorder) {
    done(1);
    return;
  }
  CFSItem item;
  if (!m_browser->GetSelectedItem(&item, false)) return;
  const unsigned flags = m_browser->GetControlFlags();
  const bool acceptFolder = flags & CFileBrowserCtl::eCanAcceptFolder;
  const QString remembered = item.GetPath();
  if ((flags & CFileBrowserCtl::eShowEditAddressBar) && TypedPlaceKind(m_browser->CurrentKind()) &&
      m_browser->ActiveEditModified() && !acceptFolder) {
    // A typed place is opened; typed again, the same place is not an answer.
    const QString typed = m_browser->ActiveEditText();
    m_browser->returnPressed();
    if (remembered == typed || !m_browser->GetSelectedItem(&item, false)) return;
  }
  if (item.IsDir()) {
    // A chosen folder is opened, unless a folder is an answer.
    const QString before = item.GetPath();
    m_browser->SetCurrentItem(item);
    if (!m_browser->GetSelectedItem(&item, false)) return;
    if (item.GetPath() != before && !acceptFolder) return;
    if (item.IsDir() && !acceptFolder) return;
  }
  const bool exists = (save || mustExist) && (item.IsDir() && acceptFolder ? item.CheckFileExistance(QString())
                                                                           : m_browser->SelectedFileExists());
  const QString shown = m_browser->GetFileNameText(true).toHtmlEscaped();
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

BrowseForFolderDlg::BrowseForFolderDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("BrowseForFolderDlg");
  auto* layout = new QVBoxLayout(this);
  auto* label = new CTaskDlgLabel(this, "m_lpTaskLabel");
  label->setObjectName("m_lpTaskLabel");
  label->hide();
  layout->addWidget(label);
  m_browser = AddBrowser(this, layout);
  m_browser->SetControlFlags(7);
  m_ok = AddButtons(this, layout);
  connect(m_browser, &CFileBrowserCtl::BrowserError, this, &BrowseForFolderDlg::FileBrowser_BrowserError);
  connect(m_ok, &QPushButton::clicked, this, &BrowseForFolderDlg::OKBtn_clicked);
  connect(m_browser, &CFileBrowserCtl::SelectionChanged, this, &BrowseForFolderDlg::m_lpFileBrowser_SelectionChanged);
}

void BrowseForFolderDlg::FileBrowser_BrowserError(int, const QString& text) { IssueErrorMessage(this, text); }

void BrowseForFolderDlg::m_lpFileBrowser_SelectionChanged(QTreeWidgetItem* row) {
  if (row) m_ok->setEnabled(CFileBrowserTreeView::ItemOf(row).isValid());
}

void BrowseForFolderDlg::OKBtn_clicked() {
  CFSItem item;
  if (!m_browser->GetSelectedItem(&item, false)) return;
  const unsigned flags = m_browser->GetControlFlags();
  if (m_browser->CurrentKind() != CFSItem::kRecorder && (flags & CFileBrowserCtl::eShowEditAddressBar) &&
      TypedPlaceKind(m_browser->CurrentKind()) && m_browser->ActiveEditModified()) {
    m_browser->returnPressed();
    return;
  }
  done(1);
}

int GetFileName(QWidget* parent, FileDlgParams* params) {
  if (!params || params->size != sizeof(FileDlgParams) || params->rootMask == 0) return 0;
  FileOpenSaveDlg dlg(parent);
  dlg.setWindowTitle(params->caption);
  dlg.save = params->dialogFlags & kFileDlgSave;
  dlg.mustExist = params->dialogFlags & kFileDlgMustExist;
  dlg.noReplaceQuestion = params->dialogFlags & kFileDlgNoReplaceQuestion;
  CXMLSettingsBlock remembered = RememberBlock("OpenSaveFileDlgs", params->settingsKey);
  const QString folder = remembered.GetText(QStringLiteral("OpenSaveFilePath"), QString());
  if (remembered.IsValid() && !folder.isEmpty()) params->fileName = folder + BareName(params->fileName);
  dlg.OKButton()->setText(dlg.save ? QObject::tr("&Save") : QObject::tr("&Open"));
  if (!dlg.Browser()->Initialize(params->controlFlags | kShowEditAddressBar, params->rootMask, dlg.save,
                                 CFileBrowserTreeView::kFilesAndFolders, Filters(params->filters),
                                 static_cast<IFsItemEnum*>(params->enumerator), false, params->filterIndex,
                                 params->fileName))
    return 0;
  const int result = dlg.exec();
  if (!result) return 0;
  CFSItem chosen;
  if (!dlg.Browser()->GetSelectedItem(&chosen, true) || chosen.GetPath().isEmpty()) return 0;
  params->result = chosen.GetPath();
  const QString chosenFolder = FolderOf(params->result);
  if (!chosenFolder.isEmpty() && remembered.IsValid() && chosen.GetItemType() == CFSItem::kLocal)
    remembered.PutText(QStringLiteral("OpenSaveFilePath"), chosenFolder);
  return result;
}

int SelectFolder(QWidget* parent, FolderDlgParams* params) {
  if (!params || params->size != sizeof(FolderDlgParams) || params->rootMask == 0) return 0;
  BrowseForFolderDlg dlg(parent);
  dlg.setWindowTitle(params->caption.isEmpty() ? GetProductInfoString(17) : params->caption);
  if (auto* label = dlg.findChild<CTaskDlgLabel*>("m_lpTaskLabel");
      label && (!params->labelCaption.isEmpty() || !params->labelSubCaption.isEmpty())) {
    label->SetCaption(params->labelCaption);
    label->SetSubCaption(params->labelSubCaption);
    label->SetIcon(params->labelIcon);
    label->show();
  }
  CXMLSettingsBlock remembered = RememberBlock("OpenSaveDirDlgs", params->settingsKey);
  QString folder = params->initialFolder;
  const QString stored = remembered.GetText(QStringLiteral("OpenSaveDirPath"), QString());
  if (remembered.IsValid() && !stored.isEmpty()) folder = stored;
  if (!dlg.Browser()->Initialize((params->controlFlags & ~kShowFileNameBar) | kShowAddressBar | kShowEditAddressBar,
                                 params->rootMask, false, CFileBrowserTreeView::kFoldersOnly, {},
                                 static_cast<IFsItemEnum*>(params->enumerator), false, 0, WithFolderSeparator(folder)))
    return 0;
  const int result = dlg.exec();
  if (!result) return 0;
  CFSItem chosen;
  if (!dlg.Browser()->GetSelectedItem(&chosen, false) || chosen.GetPath().isEmpty()) return 0;
  params->result = WithFolderSeparator(chosen.GetPath());
  if (remembered.IsValid() && chosen.GetItemType() == CFSItem::kLocal)
    remembered.PutText(QStringLiteral("OpenSaveDirPath"), params->result);
  return result;
}
