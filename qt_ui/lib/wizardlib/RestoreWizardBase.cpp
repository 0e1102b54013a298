// The restore wizard base.
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "platform/mvc/MvcRepository.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"

namespace {
constexpr unsigned long kWrongPassword = 65590;
constexpr unsigned kDiskBits = 0x000F, kPartitionBits = 0xFFF0, kArchiveType = 0x200000, kArchiveType2 = 0x2000000;
constexpr unsigned kPropArchiveType = 314, kPropLocation1 = 20495, kPropLocation2 = 20496;
}  // namespace

CRestoreWizardBase::CRestoreWizardBase(QWidget* parent, CWizardModelCore* model, int width, int height,
                                       unsigned flags)
    : CQRVWizard(parent, model, width, height, flags) {
  m_selectionTimer.setSingleShot(true);
  m_selectionTimer.setInterval(15);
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
  const bool archive = pageId == GetRestorePageId(kArchivePage);
  const bool password = pageId == GetRestorePageId(kPasswordPage);
  const bool error = pageId == GetRestorePageId(kOpenErrorPage);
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
  // The archive page itself needs the archive control, which this system
  // does not have yet; the archive the host gave opens without it.
  const unsigned long e = Repository()->ExecuteCommand(mvc::kOpenArchive, RootId(), &m_openArgs, mvc::kSynchronous);
  CWizardPage* passwordPage = GetPageById(GetRestorePageId(kPasswordPage));
  if (e == kWrongPassword) {
    if (passwordPage)
      if (auto* edit = passwordPage->findChild<QLineEdit*>("PasswdLineEdit")) edit->clear();
    return kWrongPassword;
  }
  if (e != 0) {
    if (CWizardPage* errorPage = GetPageById(GetRestorePageId(kOpenErrorPage)))
      if (auto* tip = errorPage->findChild<CStaticTip*>("ArchiveOpenErrorTip")) tip->SetTipText(m_openErrorText);
    return static_cast<std::uint32_t>(e);
  }
  QVariant type;
  if (const unsigned long r = Repository()->GetValue(kPropArchiveType, m_archiveId, &type)) return static_cast<std::uint32_t>(r);
  m_archiveType = type.toUInt();
  return 0;
}

bool CRestoreWizardBase::ResolveArchiveLocation(COpenArchiveArgs* args, const QString& path) {
  args->SetFileName(QString());
  args->SetPassword(QString());
  args->SetZYNKID(QVariant());
  if (path.isEmpty() || !QFileInfo(path).isFile()) return false;
  args->SetFileName(path);
  return true;
}

bool CRestoreWizardBase::InitArchivePage() {
  if (!m_chooseArchive) {
    QString file;
    bool fromContext = false;
    const QVariant context = ContextObjectId();
    if (context.isValid() && !m_contextObject.isValid()) {
      QVariant folder, name;
      if (Repository()->GetValue(kPropLocation1, context, &folder) != 0 ||
          Repository()->GetValue(kPropLocation2, context, &name) != 0)
        return false;
      file = name.toString();
      fromContext = true;
    } else if (Settings()) {
      for (const QString& entry : Settings()->ReadStringList("WizardExternalArguments"))
        if (QFileInfo(entry.trimmed()).isFile()) {
          file = entry.trimmed();
          break;
        }
    }
    if (file.isEmpty()) {
      m_chooseArchive = true;
    } else if (!ResolveArchiveLocation(&m_openArgs, file)) {
      m_chooseArchive = true;
    } else if (OpenArchive() != 0) {
      m_chooseArchive = !fromContext;
    }
  }
  // Choosing on the archive page needs the archive control, not built here.
  return !m_chooseArchive;
}

bool CRestoreWizardBase::AddOpenErrorPage(const QString& title, const QString& subtitle, const QString& form) {
  CInteriorPage* page = AddFormPage(GetRestorePageId(kOpenErrorPage), title, subtitle, form);
  if (!page) return false;
  if (auto* tip = page->findChild<CStaticTip*>("ArchiveOpenErrorTip")) tip->SetPixmapByName("warning_large.png");
  return true;
}

bool CRestoreWizardBase::AddPasswordPage(const QString& title, const QString& subtitle, const QString& form) {
  CInteriorPage* page = AddFormPage(GetRestorePageId(kPasswordPage), title, subtitle, form);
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
