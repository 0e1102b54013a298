// Quarnel: the differential image backup wizard. The user picks an image
// archive as the base, ticks the partitions it holds to back up again as a
// differential archive of it, and goes through the backup pages. The new
// archive lies by default beside the base and has the base's password.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/ArchiveControls.h"
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/MvcArchives.h"
#include "qt_ui/outside/mvc/OutsideServices.h"
#include "qt_ui/wizards/quarnel/ImageBackupPages.h"

namespace {

using namespace backupwiz;
using namespace ibackup;

constexpr unsigned kFileBackupArchive = 6;
constexpr unsigned kTypeWholeList = 0x100000, kTypeFirstTrack = 0x400000, kTypeMbr = 0x800000, kHiddenTypes = 0x110200;
// Item roles: the object's id, its item data, its sub-archive flags, its type.
constexpr int kRoleId = Qt::UserRole, kRoleData = Qt::UserRole + 1, kRoleFlags = Qt::UserRole + 2,
              kRoleType = Qt::UserRole + 3;

class CIBackupWizard : public CBackupWizardBase {
  Q_OBJECT
 public:
  CIBackupWizard(QWidget* parent, CWizardModelCore* model, bool)
      : CBackupWizardBase(parent, model, 380, 300,
                          wizflags::kDialogUnits | wizflags::kSizeGiven | wizflags::kCloseStepsOnReject) {}

  int GetRestorePageId(int index) override {
    switch (index) {
      case kOpenErrorIndex: return kOpenErrorPage;
      case kPasswordIndex: return kPasswordPage;
      case kArchiveIndex: return kArchivePage;
      default: return -1;
    }
  }

 public slots:
  void OnBeforePageChanged(int from, int to, bool& allow) override {
    CBackupWizardBase::OnBeforePageChanged(from, to, allow);
    if (!allow || to != kSummaryPage || from >= to) return;
    auto* tip = OnPage<QLabel>(kSummaryPage, "LastTimeTip");
    if (!tip) return;
    char password[128] = {};
    Options().CopyStringToBufferA("ImagePassword", password, sizeof password, QString(), QString());
    const bool protectedBase = password[0] != 0;
    std::memset(password, 0, sizeof password);
    tip->setVisible(protectedBase);
    if (protectedBase) tip->setText(tr("A new archive will be protected with the same password as the base archive"));
  }
  void OnSelectTimerDone() { (void)OpenArchive(); }
  void ArchContentLV_changed() {
    const bool some = CollectSubArchives();
    if (CWizardPage* p = GetPageById(kObjectsPage)) p->SetNextEnabled(some);
  }
  void ArchContentListView_selectionChanged() {
    auto* list = OnPage<QTreeWidget>(kObjectsPage, "ArchContentListView");
    auto* sheet = OnPage<CPropertySheetCtl>(kObjectsPage, "PropSheetCtl");
    QTreeWidgetItem* item = list ? list->currentItem() : nullptr;
    if (item && sheet) sheet->ShowPropertiesFor(item->data(0, kRoleId), 4096);
  }

 protected:
  bool CreatePages() override {
    AddDecorativePage(tr("Welcome to the Differential Backup Wizard"),
                      tr("This wizard helps you to create a differential backup."), true, tr("To continue, click Next"),
                      QString(), this, nullptr);
    AddDecorativePage(tr("Completing the Differential Backup Wizard"), QString(), false,
                      tr("To close this Wizard, click Finish"), QString(), this, nullptr);
    if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) done->SetPageId(kCompletionPage);
    if (!AddArchiveChoicePages(tr("Please select a base archive for differential backup."), "ibkp_choosearchive.ui"))
      return false;

    CInteriorPage* content = AddFormPage(kObjectsPage, tr("Archive content"),
                                         tr("On this page, you can review an archive content."), "ibkp_archivecontent.ui");
    if (!content) return false;
    auto* list = content->findChild<QTreeWidget*>("ArchContentListView");
    auto* sheet = content->findChild<CPropertySheetCtl*>("PropSheetCtl");
    auto* tip = content->findChild<QLabel*>("BadArchiveStaticTip");
    auto* stack = content->findChild<QStackedWidget*>("ArchInfoStack");
    if (!list || !sheet || !tip || !stack) return false;
    SetUpArchiveList(list, sheet, Repository());
    tip->setPixmap(QPixmap());
    stack->setCurrentIndex(0);
    connect(list, &QTreeWidget::itemChanged, this, &CIBackupWizard::ArchContentLV_changed);
    connect(list, &QTreeWidget::itemSelectionChanged, this, &CIBackupWizard::ArchContentListView_selectionChanged);
    return CreateBackupPages(kImageOptions | kCopyOptions | kDiscOptions | kHotBackupOptions, true, true);
  }

  std::uint32_t Init() override {
    if (const std::uint32_t e = CBackupWizardBase::Init()) return e;
    return InitRestore();
  }

  bool appropriate(int pageId) override {
    bool handled = false;
    const bool take = IsRestorePageAppropriate(pageId, &handled);
    return handled ? take : CBackupWizardBase::appropriate(pageId);
  }

  void OnManagerOpened(unsigned long result) override {
    CQRVWizard::OnManagerOpened(result);
    if (CWizardPage* p = GetCurrentPage()) p->SetCancelEnabled(true);
    if (result != 0) return;
    if (auto* loading = findChild<QWidget*>("LoadingWizardForm")) loading->hide();
    if (InitArchivePage() && CanStart()) {
      if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(true);
      if (QPushButton* next = button(1)) next->setFocus();
    }
  }

  std::uint32_t OpenArchive() override {
    if (CWizardPage* p = GetPageById(kArchivePage)) p->SetNextEnabled(false);
    if (const std::uint32_t e = CRestoreWizardBase::OpenArchive()) return e;
    if (ArchiveType() == kFileBackupArchive) return 0;
    QVariant flags, path;
    if (const unsigned long e = Repository()->GetValue(mvc::kPropArchiveFlags, ArchiveId(), &flags))
      return static_cast<std::uint32_t>(e);
    const unsigned property = flags.toBitArray().size() > 6 && flags.toBitArray().testBit(6) ? 363 : mvc::kPropArchivePath;
    if (const unsigned long e = Repository()->GetValue(property, ArchiveId(), &path)) return static_cast<std::uint32_t>(e);
    unsigned kind = 0;
    if (const std::uint32_t e = PlaceOfArchive(OpenArguments().GetZYNKID(), path.toString(), &kind, &m_baseFolder))
      return e;
    m_baseKind = static_cast<int>(kind);
    Args().SetBaseArchive(path.toString(), ArchiveId());
    PreferDestination(kind);
    if (CWizardPage* p = GetPageById(kArchivePage)) p->SetNextEnabled(true);
    return 0;
  }

  bool PrepareObjectsPage() override { return FillArchiveContent(); }
  QString GetProgressMovieName() override { return QStringLiteral("quarnel_progress"); }
  unsigned GetPredictLevel(int) override { return 2; }
  bool GetDefaultNameKind() override { return true; }
  QString GetDefaultBasePath(unsigned kind) override {
    if (!m_baseFolder.isEmpty() && static_cast<int>(kind) == m_baseKind) return m_baseFolder;
    return CBackupWizardBase::GetDefaultBasePath(kind);
  }
  bool FillFoldersTree() override {
    if (!CBackupWizardBase::FillFoldersTree()) return false;
    // Beside the base, where the base's kind of place is the one chosen.
    if (!m_baseFolder.isEmpty() && static_cast<int>(DestinationKind()) == m_baseKind) BrowseToFolder(m_baseFolder);
    return true;
  }

  void OnCommandComplete(CCommandComplete* event) override {
    if (OnOpenArchiveComplete(event)) return;
    if (event->GetCommandID() == mvc::kOpenArchive && event->GetResult() == 0) {
      SetEstimateValid(false);
      // The new archive gets the base's password for this run only: the
      // options that are stored never hold it.
      Options().Write("ImagePassword", QVariant(OpenArguments().GetPassword()));
    }
    CBackupWizardBase::OnCommandComplete(event);
  }

  bool CompletionCancelEnabled() override { return !PhysicalApply() || (Flags() & wizflags::kCloseStepsOnAccept); }
  bool CompletionBackEnabled() override { return !PhysicalApply() || (Flags() & wizflags::kCloseStepsOnAccept); }

 public:
  void reject() override {
    SelectionTimer().stop();
    CBackupWizardBase::reject();
  }

 private:
  bool PhysicalApply() const { return Settings() && Settings()->ReadBool("AllowPhysicalApply", false); }

  QTreeWidgetItem* MakeItem(QTreeWidgetItem* parent, QTreeWidget* list, const QVariant& id, unsigned* type) {
    QTreeWidgetItem* item = AddArchiveObjectItem(Repository(), list, parent, id);
    QVariant t;
    (void)Repository()->GetValue(mvc::kPropType, id, &t);
    *type = t.toUInt();
    item->setData(0, kRoleType, *type);
    return item;
  }

  // The item usable as a base is ticked and may be switched off.
  std::uint32_t Describe(QTreeWidgetItem* item, const QVariant& id, unsigned type) {
    QVariant usable, data;
    if (const unsigned long e = Repository()->GetValue(mvc::kPropUsableAsBase, id, &usable))
      return static_cast<std::uint32_t>(e);
    unsigned flags = 0;
    if (usable.toBool()) {
      if (type != kTypeWholeList) {
        if (const unsigned long e = Repository()->GetValue(mvc::kPropItemData, id, &data))
          return static_cast<std::uint32_t>(e);
      }
      if (type & kTypeFirstTrack) flags = kSubFirstTrack;
      if (type & kTypeMbr) flags = kSubMbr;
      m_objectsFound = true;
    }
    item->setData(0, kRoleData, data);
    item->setData(0, kRoleFlags, flags);
    // An item that cannot be a base shows no box; it stays enabled, since a
    // disabled item would disable what lies below it too.
    item->setFlags(usable.toBool() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable)
                                   : (Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    if (usable.toBool()) item->setCheckState(0, Qt::Checked);
    return 0;
  }

  bool FillArchiveContent() {
    CWizardPage* page = GetPageById(kObjectsPage);
    auto* list = OnPage<QTreeWidget>(kObjectsPage, "ArchContentListView");
    auto* stack = OnPage<QStackedWidget>(kObjectsPage, "ArchInfoStack");
    auto* tip = OnPage<QLabel>(kObjectsPage, "BadArchiveStaticTip");
    if (page) page->SetNextEnabled(false);
    if (!list || !stack || !tip) {
      IssueError(this, wizres::kMissingWidget, nullptr, nullptr);
      return false;
    }
    const QSignalBlocker quiet(list);
    list->clear();
    Args().clear();
    m_objectsFound = false;
    std::uint32_t e = 0;
    unsigned type = 0;
    QTreeWidgetItem* root = MakeItem(nullptr, list, ArchiveId(), &type);
    // The archive's objects, breadth first; hidden kinds with what lies below.
    QList<QPair<QTreeWidgetItem*, QVariant>> queue = {{root, ArchiveId()}};
    while (!queue.isEmpty() && e == 0) {
      const auto [parent, id] = queue.takeFirst();
      QVariant children;
      if (Repository()->GetValue(mvc::kPropChildren, id, &children) != 0) continue;
      for (const QVariant& child : children.value<QList<QVariant>>()) {
        QVariant t;
        if (const unsigned long r = Repository()->GetValue(mvc::kPropType, child, &t)) {
          e = static_cast<std::uint32_t>(r);
          break;
        }
        if (t.toUInt() & kHiddenTypes) continue;
        unsigned childType = 0;
        QTreeWidgetItem* item = MakeItem(parent, list, child, &childType);
        QVariant listed;
        if (Repository()->GetValue(mvc::kPropListed, child, &listed) == 0 && listed.toBool())
          if ((e = Describe(item, child, childType)) != 0) break;
        queue.append({item, child});
      }
    }
    if (e == 0) e = Describe(root, ArchiveId(), type);
    if (m_objectsFound) {
      for (QTreeWidgetItemIterator it(list); *it; ++it)
        if ((*it)->data(0, kRoleData).isValid()) {
          list->setCurrentItem(*it);
          break;
        }
    } else {
      tip->setText(tr("The Wizard did not find any objects that can be used to make differential backup."));
    }
    stack->setCurrentIndex(m_objectsFound ? 0 : 1);
    if (page) page->SetNextEnabled(m_objectsFound && CollectSubArchives());
    if (e) IssueError(this, e, nullptr, nullptr);
    for (int c = 0; c < list->columnCount(); ++c) list->resizeColumnToContents(c);
    return e == 0;
  }

  bool CollectSubArchives() {
    auto* list = OnPage<QTreeWidget>(kObjectsPage, "ArchContentListView");
    Args().clear();
    quint64 total = 0;
    QList<QTreeWidgetItem*> queue;
    if (list)
      for (int i = 0; i < list->topLevelItemCount(); ++i) queue.append(list->topLevelItem(i));
    while (!queue.isEmpty()) {
      QTreeWidgetItem* item = queue.takeFirst();
      const bool on = item->checkState(0) == Qt::Checked && (item->flags() & Qt::ItemIsUserCheckable);
      const QVariant data = item->data(0, kRoleData);
      const auto children = [&] {
        for (int i = 0; i < item->childCount(); ++i) queue.append(item->child(i));
      };
      if (item->data(0, kRoleType).toUInt() == kTypeWholeList) {
        Args().skipUnlisted = !on;
        children();
      } else if (on && data.isValid()) {
        QVariant size;
        if (Repository()->GetValue(mvc::kPropSizeBytes, data, &size) == 0) total += size.toULongLong();
        // A whole disk stands for its partitions: they are not added again.
        Args().AddSubArchive(data, item->data(0, kRoleFlags).toUInt(), item->data(0, kRoleId));
      } else {
        children();
      }
    }
    SetTotalSize(total);
    SetEstimateValid(false);
    return Args().count() > 0;
  }

  bool m_objectsFound = false;
  int m_baseKind = -1;
  QString m_baseFolder;
};

QString Title() { return QCoreApplication::translate("CIBackupWizard", "Differential Backup Wizard"); }
QString Description() { return QCoreApplication::translate("CIBackupWizard", "Creates an differential backup"); }

const WizardLibDescriptor kQuarnel = {"quarnel", "quarnel", 2, 0x20000, Title, Description,
                                      &CWizardModelImpl<CIBackupWizard>::Create};

}  // namespace

ZYNK_WIZARD_LIBRARY_EXPORTS(kQuarnel)

#include "ImageBackupWizard.moc"
