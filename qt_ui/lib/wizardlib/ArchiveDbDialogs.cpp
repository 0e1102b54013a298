// The archive database's dialog actions over the repository's archive
// commands.
#include "qt_ui/lib/wizardlib/ArchiveDbDialogs.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

// Carries out the two archive database actions and ties them to the buttons of a wizard page. Both
// actions follow one order: Bind stores the repository and the ids, Accepts asks the user, and Run
// sends a synchronous command to the repository's root object. Run needs the repository from Bind
// and, when adding, the path that Accepts stored.
const char kDeleteArchiveDlgClass[] = "CDeleteArchiveDlg";
const char kAddArchiveToDbDlgClass[] = "CAddArchive2DBDlg";

namespace {
CActionObject* MakeDeleteArchiveDlg(QWidget* parent, QObject*) { return new CDeleteArchiveDlg(parent); }
CActionObject* MakeAddArchiveDlg(QWidget* parent, QObject*) { return new CAddArchive2DBDlg(parent); }
const CClassFactoryRegistrar kDeleteArchive(kDeleteArchiveDlgClass, &MakeDeleteArchiveDlg);
const CClassFactoryRegistrar kAddArchive(kAddArchiveToDbDlgClass, &MakeAddArchiveDlg);
}  // namespace

bool CDeleteArchiveDlg::Bind(CMVCRepositoryBase* repository, const QVariant& root, const QVariant& archive) {
  m_repository = repository;
  m_root = root;
  m_archive = archive;
  return repository && archive.isValid();
}

bool CDeleteArchiveDlg::Accepts(CPropertyBag*) {
  QVariant path;
  // A path that cannot be read leaves the name in the question empty; the question is still asked.
  if (m_repository->GetValue(mvc::kPropPath, m_archive, &path) != 0) path = QString();
  const QString question =
      tr("Do you really want to delete the archive <b>%1</b>? Its files are deleted from the disk.")
          .arg(path.toString().toHtmlEscaped());
  if (m_ask) return m_ask(question);
  // No is the default button, so pressing Return at once does not delete the archive.
  return QMessageBox::question(m_parent, tr("Delete archive"), question, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

unsigned long CDeleteArchiveDlg::Run(CPropertyBag*) {
  // The archive travels in the arguments, while the command itself is addressed to the root
  // object.
  CCloseArchiveArgs args(m_archive);
  args.SetRepository(m_repository);
  return m_repository->ExecuteCommand(mvc::kDeleteArchive, m_root, &args, mvc::kSynchronous);
}

bool CAddArchive2DBDlg::Bind(CMVCRepositoryBase* repository, const QVariant& root, const QVariant&) {
  m_repository = repository;
  m_root = root;
  // Forgets the file of an earlier round, so a reused object cannot add it again.
  m_path.clear();
  return repository != nullptr;
}

bool CAddArchive2DBDlg::Accepts(CPropertyBag*) {
  FileDlgParams params;
  // The library's dialog offers nothing without places to browse: the
  // machine's drives and folders, the driver's volumes and the network, as
  // where archives lie.
  params.controlFlags = 7;
  params.rootMask = 27;
  params.dialogFlags = kFileDlgMustExist;
  params.settingsKey = QStringLiteral("CAddArchive2DBDlg");
  params.caption = tr("Add archive");
  params.filters = QStringList{tr("Archive files (*.zqa)"), tr("All files (*)")};
  // Only an answer of 1 takes the path; any other empties it, and Accepts then answers false.
  const int chosen = m_choose ? m_choose(&params) : GetFileName(m_parent, &params);
  m_path = chosen == 1 ? params.result : QString();
  return !m_path.isEmpty();
}

unsigned long CAddArchive2DBDlg::Run(CPropertyBag*) {
  COpenArchiveArgs args;
  args.SetRepository(m_repository);
  // Made absolute, so the path does not depend on the current directory of the process.
  args.SetFileName(QFileInfo(m_path).absoluteFilePath());
  return m_repository->ExecuteCommand(mvc::kAddArchiveToDb, m_root, &args, mvc::kSynchronous);
}

void ConnectArchiveDbButtons(CRestoreWizardBase* wizard, CWizardPage* page) {
  if (!page) return;
  if (auto* add = page->findChild<QPushButton*>("ArchDBAddButton"))
    QObject::connect(add, &QPushButton::clicked, wizard, [wizard] { wizard->OnAddArchiveToDb(); });
  auto* remove = page->findChild<QPushButton*>("ArchDBDeleteButton");
  if (!remove) return;
  QObject::connect(remove, &QPushButton::clicked, wizard, [wizard] {
    // Tested again at the click, because the button's state changes only when the stack switches
    // pages.
    if (wizard->ArchiveId().isValid()) wizard->OnDeleteArchive(wizard->ArchiveId());
  });
  auto* stack = page->findChild<QStackedWidget*>("ArchPropsStack");
  // currentChanged reports later switches only, so the first state is set here. Without a stack
  // the button stays disabled.
  remove->setEnabled(stack && stack->currentIndex() == 1);
  if (stack)
    QObject::connect(stack, &QStackedWidget::currentChanged, remove,
                     [remove, wizard](int shown) { remove->setEnabled(shown == 1 && wizard->ArchiveId().isValid()); });
}
