// The restore wizard base.
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"

#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QMetaObject>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/ArchiveControls.h"
#include "qt_ui/lib/wizardlib/ArchiveDbDialogs.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

namespace {
constexpr unsigned long kWrongPassword = 65590;
constexpr unsigned kDiskBits = 0x000F, kPartitionBits = 0xFFF0, kArchiveType = 0x200000, kArchiveType2 = 0x2000000;
constexpr unsigned kPropArchiveType = 314, kPropArchiveComment = 318, kPropLocation1 = 20495, kPropLocation2 = 20496;
// The archive page's stack: what to pick, the properties, the error, the password.
enum ArchiveStack { kStackChoose = 0, kStackProperties = 1, kStackError = 2, kStackPassword = 3 };
constexpr int kDottedWidth = 380;

void ShowStack(QStackedWidget* stack, int index) {
  if (stack && index < stack->count()) stack->setCurrentIndex(index);
}
}  // namespace

CRestoreWizardBase::CRestoreWizardBase(QWidget* parent, CWizardModelCore* model, int width, int height,
                                       unsigned flags)
    : CQRVWizard(parent, model, width, height, flags) {
  m_selectionTimer.setSingleShot(true);
  m_selectionTimer.setInterval(15);
  // The wizard's own slot opens the archive; a wizard without one opens it here.
  connect(&m_selectionTimer, &QTimer::timeout, this, [this] {
    if (metaObject()->indexOfSlot("OnSelectTimerDone()") >= 0)
      QMetaObject::invokeMethod(this, "OnSelectTimerDone");
    else
      OpenArchive();
  });
}

std::uint32_t CRestoreWizardBase::InitRestore() {
  const QVariant context = ContextObjectId();
  if (!context.isValid()) {
    if (Settings() && !Settings()->ReadStringList("WizardExternalArguments").isEmpty()) {
      m_contextObject.clear();
      m_contextType = 0;
      m_chooseArchive = false;
    }
    return 0;
  }
  QVariant type;
  if (const unsigned long e = Repository()->GetValue(mvc::kPropType, context, &type)) return static_cast<std::uint32_t>(e);
  const unsigned t = type.toUInt();
  if (t & (kDiskBits | kPartitionBits)) {
    m_contextObject = context;
    m_contextType = t;
    m_chooseArchive = true;
  } else if (t == kArchiveType || t == kArchiveType2) {
    m_contextObject.clear();
    m_contextType = t;
    m_chooseArchive = false;
  } else {
    m_contextObject.clear();
    m_contextType = 0;
    m_chooseArchive = true;
  }
  return 0;
}

bool CRestoreWizardBase::IsRestorePageAppropriate(int pageId, bool* handled) {
  const bool archive = pageId == GetRestorePageId(kArchiveIndex);
  const bool password = pageId == GetRestorePageId(kPasswordIndex);
  const bool error = pageId == GetRestorePageId(kOpenErrorIndex);
  if (handled) *handled = archive || password || error;
  if (archive) return m_chooseArchive;
  if (error) return !m_chooseArchive && m_lastOpenResult != 0 && m_lastOpenResult != kWrongPassword;
  if (password) return !m_chooseArchive && m_lastOpenResult == kWrongPassword;
  return false;
}

bool CRestoreWizardBase::OnOpenArchiveComplete(CCommandComplete* event) {
  if (!event || event->GetCommandID() != mvc::kOpenArchive) return false;
  m_lastOpenResult = static_cast<unsigned>(event->GetResult());
  if (m_lastOpenResult != 0) {
    QString description;
    m_openErrorText =
        GetErrorDescription(m_lastOpenResult, nullptr, description)
            ? tr("The Wizard could not open the archive file.<br>The following error had occured: <b>%1</b>").arg(description)
            : tr("The Wizard could not open the archive file, perhaps this is not archive file.");
    return true;
  }
  m_archiveId = event->GetCommandResults().isEmpty() ? QVariant() : event->GetCommandResults().first();
  m_openErrorText.clear();
  return false;
}

std::uint32_t CRestoreWizardBase::CloseArchive() {
  if (!m_archiveId.isValid()) return 0;
  CCloseArchiveArgs args(m_archiveId);
  args.SetRepository(Repository());
  if (const unsigned long e = Repository()->ExecuteCommand(mvc::kCloseArchive, RootId(), &args, mvc::kSynchronous))
    return static_cast<std::uint32_t>(e);
  m_archiveId.clear();
  return 0;
}

std::uint32_t CRestoreWizardBase::OpenArchive() {
  if (const std::uint32_t e = CloseArchive()) return e;
  m_openArgs.SetRepository(Repository());
  if (m_chooseArchive) {
    CWizardPage* page = ArchivePage();
    auto* stack = page ? page->findChild<QStackedWidget*>("ArchPropsStack") : nullptr;
    if (!stack) return wizres::kMissingWidget;
    const unsigned long e = Repository()->ExecuteCommand(mvc::kOpenArchive, RootId(), &m_openArgs, mvc::kSynchronous);
    if (e == kWrongPassword) {
      ShowStack(stack, kStackPassword);
      if (auto* edit = page->findChild<QLineEdit*>("PasswdLineEdit")) edit->clear();
      return kWrongPassword;
    }
    if (e != 0) {
      if (auto* text = page->findChild<QLabel*>("ArchErrText")) text->setText(m_openErrorText);
      ShowStack(stack, kStackError);
      return static_cast<std::uint32_t>(e);
    }
    ShowArchiveProperties(stack);
    if (m_archiveId.isValid()) page->SetNextEnabled(true);
  } else {
    const unsigned long e = Repository()->ExecuteCommand(mvc::kOpenArchive, RootId(), &m_openArgs, mvc::kSynchronous);
    CWizardPage* passwordPage = GetPageById(GetRestorePageId(kPasswordIndex));
    if (e == kWrongPassword) {
      if (passwordPage)
        if (auto* edit = passwordPage->findChild<QLineEdit*>("PasswdLineEdit")) edit->clear();
      return kWrongPassword;
    }
    if (e != 0) {
      if (CWizardPage* errorPage = GetPageById(GetRestorePageId(kOpenErrorIndex)))
        if (auto* tip = errorPage->findChild<CStaticTip*>("ArchiveOpenErrorTip")) tip->SetTipText(m_openErrorText);
      return static_cast<std::uint32_t>(e);
    }
  }
  QVariant type;
  if (const unsigned long r = Repository()->GetValue(kPropArchiveType, m_archiveId, &type)) return static_cast<std::uint32_t>(r);
  m_archiveType = type.toUInt();
  return 0;
}

void CRestoreWizardBase::ShowArchiveProperties(QStackedWidget* stack) {
  CWizardPage* page = ArchivePage();
  if (auto* sheet = page ? page->findChild<CPropertySheetCtl*>("ArchPropertyCtl") : nullptr)
    ShowArchivePropertySheet(sheet, m_archiveId);
  ShowStack(stack, kStackProperties);
}

bool CRestoreWizardBase::ResolveArchiveLocation(COpenArchiveArgs* args, CMVCRepository* repository,
                                                const CFSItem& item, const QString& name) {
  args->SetFileName(QString());
  args->SetPassword(QString());
  args->SetZYNKID(QVariant());
  if (!item.isValid()) return false;
  if (item.IsZYNK()) {
    // A file of a partition's volume: the engine opens it in that partition,
    // named by its path there; the driver's listing says whether it is there.
    QVariant id;
    void* handle = nullptr;
    if (!item.GetZYNKAddr() || !GetPartObject(repository, item.GetZYNKAddr(), &id, &handle)) return false;
    QString path = item.GetPath();
    if (item.IsDir()) path += name;
    const int cut = path.lastIndexOf('/');
    if (cut < 0) return false;
    CUrlOperator folder(MakeZYNKURL(item.GetZYNKAddr(), path.left(cut + 1)));
    QString error;
    if (!folder.CheckChildExistance(path.mid(cut + 1), &error)) return false;
    args->SetFileName(path);
    args->SetZYNKID(id);
    return true;
  }
  if (!item.CheckFileExistance(name)) return false;
  QString path = item.GetPath();
  if (item.IsDir()) path += name;
  args->SetFileName(path);
  return true;
}

bool CRestoreWizardBase::InitArchivePage() {
  m_givenPath.clear();
  if (!m_chooseArchive) {
    CFSItem item;
    bool found = false;
    bool fromContext = false;
    const QVariant context = ContextObjectId();
    if (context.isValid() && !m_contextObject.isValid()) {
      QVariant folder, name;
      if (Repository()->GetValue(kPropLocation1, context, &folder) != 0 ||
          Repository()->GetValue(kPropLocation2, context, &name) != 0)
        return false;
      item = CFSItem(folder.toString(), name.toString());
      found = true;
      fromContext = true;
    } else if (Settings()) {
      // A file of this computer, or one of a partition's volume by its URL.
      for (const QString& entry : Settings()->ReadStringList("WizardExternalArguments"))
        if (QFileInfo(entry.trimmed()).isFile() || entry.trimmed().startsWith(QLatin1String("zyn://"))) {
          item = CFSItem(entry.trimmed());
          found = true;
          break;
        }
    }
    if (found) m_givenPath = item.GetPath();
    if (!found) {
      m_chooseArchive = true;
    } else if (!ResolveArchiveLocation(&m_openArgs, Repository(), item, QString())) {
      m_chooseArchive = true;
    } else if (OpenArchive() != 0) {
      m_chooseArchive = !fromContext;
      if (!m_openErrorText.isEmpty()) {
        QString description;
        const QString text =
            GetErrorDescription(m_lastOpenResult, nullptr, description)
                ? tr("The following error has occured: <b>%1</b>. Please try to select another archive file.").arg(description)
                : tr("Perhaps, the file is not a valid archive file. Please try to select another archive file.");
        const QString file = GetDottedString(m_openArgs.GetFileName(), font(), kDottedWidth, 0);
        ShowAssistantTextFor(this, nullptr, "ArchDetailsGroup",
                             tr("Sorry, the wizard could not open archive <nobr>\"%1\"</nobr>").arg(file), text,
                             QString(), 1, 16, 33);
      }
    }
  }
  if (!m_chooseArchive) return true;
  // The user chooses on the archive page, with its open-archive control.
  CWizardPage* page = ArchivePage();
  return page && page->findChild<QWidget*>("OpenArchiveCtrl");
}

void CRestoreWizardBase::PresentGivenArchive(CFileBrowserCtl* browser) {
  if (!browser || m_givenPath.isEmpty()) return;
  // From here on the page's own choice rules: the browser's selection of
  // the file opens it again, its properties or its error on the stack.
  m_chooseArchive = true;
  browser->BrowseToPath(m_givenPath);
  // A file the page's filter does not list leaves its folder selected with
  // its name typed, as a user who typed it would have it.
  CFSItem item;
  if (browser->GetSelectedItem(&item, false)) OnArchiveSelectionChanged(item, QString());
}

bool CRestoreWizardBase::AddOpenErrorPage(const QString& title, const QString& subtitle, const QString& form) {
  CInteriorPage* page = AddFormPage(GetRestorePageId(kOpenErrorIndex), title, subtitle, form);
  if (!page) return false;
  if (auto* tip = page->findChild<CStaticTip*>("ArchiveOpenErrorTip")) tip->SetPixmapByName("warning_large.png");
  return true;
}

bool CRestoreWizardBase::AddPasswordPage(const QString& title, const QString& subtitle, const QString& form) {
  CInteriorPage* page = AddFormPage(GetRestorePageId(kPasswordIndex), title, subtitle, form);
  if (!page) return false;
  auto* picture = page->findChild<QLabel*>("ArchPasswdPixmap");
  auto* edit = page->findChild<QLineEdit*>("PasswdLineEdit");
  if (!picture || !edit) return false;
  picture->setPixmap(QPixmap::fromImage(LoadResourceImage("keys_large")));
  edit->setValidator(GetAppRxValidator(edit, kRxString));
  return true;
}

void CRestoreWizardBase::OnPasswordTextChanged(const QString& text) {
  if (CWizardPage* page = GetCurrentPage())
    if (auto* b = page->findChild<QPushButton*>("VerifyPasswdButton")) b->setEnabled(!text.isEmpty());
}

bool CRestoreWizardBase::AddArchivePage(const QString& title, const QString& subtitle, const QString& form) {
  CInteriorPage* page = AddFormPage(GetRestorePageId(kArchiveIndex), title, subtitle, form);
  if (!page) return false;
  auto* error = page->findChild<QLabel*>("ArchErrPixmap");
  auto* picture = page->findChild<QLabel*>("ArchPasswdPixmap");
  auto* edit = page->findChild<QLineEdit*>("PasswdLineEdit");
  if (!error || !picture || !edit) return false;
  error->setPixmap(QPixmap::fromImage(LoadResourceImage("warning_large.png")));
  picture->setPixmap(QPixmap::fromImage(LoadResourceImage("keys_large")));
  edit->setValidator(GetAppRxValidator(edit, kRxString));
  // The archive's properties stand on the stack's properties widget; a form
  // that has no sheet of its own gets one there, in place of its text.
  auto* sheet = page->findChild<CPropertySheetCtl*>("ArchPropertyCtl");
  auto* stack = page->findChild<QStackedWidget*>("ArchPropsStack");
  QWidget* properties = stack && stack->count() > kStackProperties ? stack->widget(kStackProperties) : nullptr;
  if (!sheet && properties) {
    sheet = new CPropertySheetCtl(properties, "ArchPropertyCtl");
    if (auto* column = qobject_cast<QBoxLayout*>(properties->layout())) column->insertWidget(0, sheet, 1);
    if (auto* text = properties->findChild<QLabel*>("ArchPropsText")) text->hide();
  }
  if (sheet) {
    AddArchivePropertyPages(sheet);
    sheet->BindToRepository(Repository());
    // Each comment label shows the comment, through the wizard's own slot
    // where it has one; the sheet's links stand for the form's button.
    const bool ownSlot = metaObject()->indexOfSlot("ShowComment()") >= 0;
    for (CLabelEx* label : ArchiveCommentLabels(sheet)) {
      if (ownSlot)
        connect(label, SIGNAL(Clicked()), this, SLOT(ShowComment()));
      else
        connect(label, qOverload<>(&CLabelEx::Clicked), this, [this, label] { ShowArchiveComment(label); });
    }
    if (auto* button = page->findChild<QWidget*>("ShowCommentButton")) button->hide();
  }
  return true;
}

void CRestoreWizardBase::OnArchiveSelectionChanged(const CFSItem& item, const QString& name) {
  m_selectionTimer.stop();
  if (CWizardPage* page = GetCurrentPage()) page->SetNextEnabled(false);
  CWizardPage* page = ArchivePage();
  auto* stack = page ? page->findChild<QStackedWidget*>("ArchPropsStack") : nullptr;
  if (!stack) return;
  if (ResolveArchiveLocation(&m_openArgs, Repository(), item, name))
    m_selectionTimer.start();
  else
    ShowStack(stack, kStackChoose);
}

namespace {
constexpr std::uint32_t kDeclined = 65681;  // "Aborted by user"
}  // namespace

std::uint32_t CRestoreWizardBase::OnDeleteArchive(const QVariant& archiveId) {
  const std::uint32_t e = RunArchiveDbDialog(kDeleteArchiveDlgClass, archiveId);
  // The engine gave the deleted archive back: it is no longer open.
  if (e == 0 && archiveId == m_archiveId) m_archiveId = QVariant();
  return e;
}

std::uint32_t CRestoreWizardBase::OnAddArchiveToDb() { return RunArchiveDbDialog(kAddArchiveToDbDlgClass, QVariant()); }

std::uint32_t CRestoreWizardBase::RunArchiveDbDialog(const char* className, const QVariant& archiveId) {
  CWizardPage* page = ArchivePage();
  QWidget* control = page ? page->findChild<QWidget*>("OpenArchiveCtrl") : nullptr;
  if (!control) return static_cast<std::uint32_t>(mvc::kObjectNotFound);
  IActionImpl* dialog = CreateDlgInstance(className, this, this, Repository(), RootId(), archiveId);
  if (!dialog) return static_cast<std::uint32_t>(mvc::kObjectNotFound);
  if (auto* remove = dynamic_cast<CDeleteArchiveDlg*>(dialog)) remove->SetConfirmation(m_confirmDelete);
  if (auto* add = dynamic_cast<CAddArchive2DBDlg*>(dialog)) add->SetChooser(m_pickArchiveFile);
  CPropertyBag bag;
  std::uint32_t e = kDeclined;
  if (dialog->Accepts(&bag)) {
    e = static_cast<std::uint32_t>(dialog->Run(&bag));
    // The archives the control lists changed.
    if (e == 0) {
      if (auto* browser = control->findChild<CFileBrowserCtl*>()) browser->OnRefresh();
    }
  }
  dialog->Release();
  return e;
}

void CRestoreWizardBase::OnPasswordReturnPressed() {
  if (CWizardPage* page = GetCurrentPage())
    if (auto* b = page->findChild<QPushButton*>("VerifyPasswdButton")) b->animateClick();
}

void CRestoreWizardBase::OnVerifyPassword() {
  CWizardPage* page = GetCurrentPage();
  auto* edit = page ? page->findChild<QLineEdit*>("PasswdLineEdit") : nullptr;
  if (!edit || !edit->hasAcceptableInput()) return;
  m_openArgs.SetPassword(edit->text());
  OpenArchive();
  if (!m_archiveId.isValid()) {
    edit->setFocus();
    return;
  }
  if (!m_chooseArchive) {
    CQRVWizard::OnNextPage();
    return;
  }
  if (auto* control = page->findChild<QWidget*>("OpenArchiveCtrl")) control->setFocus();
}

void CRestoreWizardBase::OnNextPage() {
  CWizardPage* page = GetCurrentPage();
  if (!page || page != ArchivePage()) return CQRVWizard::OnNextPage();
  QWidget* control = page->findChild<QWidget*>("OpenArchiveCtrl");
  auto* browser = control ? control->findChild<CFileBrowserCtl*>() : nullptr;
  if (!browser || !(browser->GetControlFlags() & CFileBrowserCtl::eShowEditAddressBar))
    return CQRVWizard::OnNextPage();
  QLineEdit* line = nullptr;
  if (browser->GetControlFlags() & CFileBrowserCtl::eShowAddressBar)
    line = browser->findChild<QLineEdit*>("m_lpAddressEdit");
  else if (browser->GetControlFlags() & CFileBrowserCtl::eShowFileNameBar)
    line = browser->findChild<QLineEdit*>("m_lpFileNameEdit");
  else if (auto* lookIn = browser->findChild<QComboBox*>("m_lpLookInComboBox"))
    line = lookIn->lineEdit();
  if (!line || !line->isModified()) return CQRVWizard::OnNextPage();
  // A typed path is taken as Return would take it; the page stays, and Next
  // waits for the selection to be exactly what was typed.
  const QString typed = line->text();
  browser->returnPressed();
  CFSItem selected;
  page->SetNextEnabled(browser->GetSelectedItem(&selected, false) && selected.GetPath() == typed);
}

CFileBrowserCtl* CRestoreWizardBase::AttachArchiveBrowser(CWizardPage* page, const QString& filter) {
  auto* holder = page ? page->findChild<QWidget*>("OpenArchiveCtrl") : nullptr;
  if (!holder) return nullptr;
  auto* browser = new CFileBrowserCtl(holder, "OpenArchiveBrowser");
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser);
  // The library's enumerator gives the partitions of the disks (and the
  // hidden backup partition's volumes) beside the local drives; the
  // navigation buttons switch between them, the look-in bar holds the
  // new-folder button.
  browser->Initialize(CFileBrowserCtl::eShowNavBar | CFileBrowserCtl::eShowLookInBar |
                          CFileBrowserCtl::eShowFileNameBar | CFileBrowserCtl::eShowEditAddressBar,
                      27, false, CFileBrowserTreeView::eModeFiles, {}, wizardlib::Context().ItemEnumerator, true, 0,
                      QString());
  if (!filter.isEmpty()) browser->SetFilter(filter);
  connect(browser, &CFileBrowserCtl::SelectionChanged, this, [this, browser](QTreeWidgetItem*) {
    CFSItem item;
    if (browser->GetSelectedItem(&item, false)) OnArchiveSelectionChanged(item, QString());
  });
  return browser;
}

void CRestoreWizardBase::ConnectPasswordControls(CWizardPage* page) {
  if (!page) return;
  if (auto* b = page->findChild<QPushButton*>("VerifyPasswdButton"))
    connect(b, &QPushButton::clicked, this, &CRestoreWizardBase::OnVerifyPassword);
  if (auto* edit = page->findChild<QLineEdit*>("PasswdLineEdit")) {
    connect(edit, &QLineEdit::returnPressed, this, &CRestoreWizardBase::OnPasswordReturnPressed);
    connect(edit, &QLineEdit::textChanged, this, &CRestoreWizardBase::OnPasswordTextChanged);
  }
}

void CRestoreWizardBase::ShowArchiveComment(QWidget* near) {
  QVariant comment;
  if (Repository()->GetValue(kPropArchiveComment, m_archiveId, &comment) != 0) return;
  const QString text = comment.toString().trimmed();
  if (text.isEmpty()) return;
  ShowAssistantTextFor(near ? near : this, nullptr, tr("Comment"), text, QString(), 2, 0, 0);
}
