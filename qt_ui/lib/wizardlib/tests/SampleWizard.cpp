// A small wizard library on the framework: a welcome page, a page listing
// the disks the wizard can offer, and a completion page. On Finish, with the
// setting "SampleLabel", it opens a step and hands the engine a label
// operation for the first partition; the step stays virtual unless the host
// allows applying ("AllowPhysicalApply"). With "SampleProgressPage" the
// disk page leads to a progress page, to be looked at.
#include <QCoreApplication>
#include <QTreeWidget>
#include <cstring>

#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/lib/wizardlib/tests/SampleWizard.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

namespace {

using namespace samplewiz;

constexpr std::int32_t kActSetLabel = 265;
constexpr std::uint32_t kLabelRecordSize = 169, kLabelPartitionOffset = 4, kLabelTextOffset = 168;

class CSampleWizard : public CQRVWizard {
  Q_OBJECT
 public:
  CSampleWizard(QWidget* parent, CWizardModelCore* model, bool)
      : CQRVWizard(parent, model, 500, 300, wizflags::kSizeGiven | wizflags::kCloseStepsOnReject) {}

  void OnBeforePageChanged(int, int, bool&) override {}
  bool appropriate(int pageId) override {
    if (pageId == kProgressPage) return Settings() && Settings()->ReadBool("SampleProgressPage", false);
    return CQRVWizard::appropriate(pageId);
  }
  void OnAfterPageChanged(int newId, int) override {
    if (newId != kDisksPage || !m_disks) return;
    m_disks->clear();
    QSharedPointer<QVector<QVariant>> suitable;
    Model()->GetSuitableObjects(&suitable);
    for (const QVariant& disk : *suitable) {
      QVariant name;
      Repository()->GetValue(mvc::kPropName, disk, &name);
      auto* item = new QTreeWidgetItem(m_disks, {name.toString()});
      QVariant children;
      Repository()->GetValue(mvc::kPropChildren, disk, &children);
      for (const QVariant& c : children.value<QList<QVariant>>()) {
        QVariant cn, path;
        Repository()->GetValue(mvc::kPropName, c, &cn);
        Repository()->GetValue(mvc::kPropPath, c, &path);
        new QTreeWidgetItem(item, {cn.toString(), path.toString()});
      }
    }
    m_disks->expandAll();
    if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(true);
  }

 protected:
  // The welcome page waits for the engine manager; then Next may go on.
  void OnManagerOpened(unsigned long result) override {
    if (result == 0)
      if (CWizardPage* welcome = GetPageById(kWelcomePage)) welcome->SetNextEnabled(true);
    CQRVWizard::OnManagerOpened(result);
  }
  QString GetLoadingText() override { return tr("Reading the disks..."); }
  bool CreatePages() override {
    AddDecorativePage(tr("Welcome to the Sample Wizard"),
                      tr("This wizard lists the disks of the computer and can label a partition."), true,
                      tr("To continue, click Next."), QString(), this, nullptr);
    CInteriorPage* page = AddInteriorPage(kDisksPage, tr("Disks"), tr("The disks the wizard can work with"),
                                          QString(), "DisksPage");
    m_disks = new QTreeWidget;
    m_disks->setObjectName("DiskList");
    m_disks->setHeaderLabels({tr("Object"), tr("Device")});
    page->AddPageWidget(m_disks);
    page->SetNextEnabled(false);
    if (!AddProgressPage(kProgressPage, tr("Labelling the partition"), tr("The wizard is labelling the partition."),
                         "sample_progress.ui", "sample_progress"))
      return false;
    AddDecorativePage(tr("Completing the Sample Wizard"), tr("Click Finish to hand the operation over."), false,
                      QString(), QString(), this, nullptr);
    if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) done->SetPageId(kCompletionPage);
    // A page added after it gave the progress page its Next back.
    GetPageById(kProgressPage)->SetNextEnabled(false);
    return true;
  }

 public:
  void accept() override {
    const QString label = Settings() ? Settings()->ReadString("SampleLabel", QString()) : QString();
    if (!label.isEmpty()) SetResult(static_cast<unsigned>(HandLabel(label)));
    if (Result() == 0 && Settings() && Settings()->ReadBool("AllowPhysicalApply", false))
      SetResult(static_cast<unsigned>(Repository()->Commit(true, 0)));
    CQRVWizard::accept();
  }

 private:
  unsigned long HandLabel(const QString& label) {
    QSharedPointer<QVector<QVariant>> suitable;
    Model()->GetSuitableObjects(&suitable);
    if (suitable->isEmpty()) return mvc::kObjectNotFound;
    if (const unsigned long e = Repository()->ExecuteCommand(mvc::kOpenStep, RootId(), nullptr, mvc::kSynchronous))
      return e;
    // The step's objects are new; the first partition of the first disk.
    QVariant disks, children;
    Repository()->GetValue(mvc::kPropChildren, RootId(), &disks);
    const QList<QVariant> d = disks.value<QList<QVariant>>();
    if (d.isEmpty()) return mvc::kObjectNotFound;
    Repository()->GetValue(mvc::kPropChildren, d.first(), &children);
    QVariant partition;
    for (const QVariant& c : children.value<QList<QVariant>>()) {
      QVariant type;
      Repository()->GetValue(mvc::kPropType, c, &type);
      if (type.toUInt() == mvc::kTypePartition) {
        partition = c;
        break;
      }
    }
    if (!partition.isValid()) return mvc::kObjectNotFound;
    const QByteArray text = label.toUtf8();
    QByteArray record(static_cast<int>(kLabelRecordSize + text.size()), '\0');
    const std::uint32_t length = static_cast<std::uint32_t>(record.size());
    std::memcpy(record.data(), &length, 4);
    std::memcpy(record.data() + kLabelTextOffset, text.constData(), static_cast<std::size_t>(text.size()));
    CEngineOperationArg op(kActSetLabel, record);
    op.AddObjectHandle(kLabelPartitionOffset, partition);
    return Repository()->ExecuteCommand(mvc::kEngineOperation, RootId(), &op, mvc::kSynchronous);
  }

  QTreeWidget* m_disks = nullptr;
};

QString Title() { return QCoreApplication::translate("SampleWizard", "Sample Wizard"); }
QString Description() {
  return QCoreApplication::translate("SampleWizard", "Lists the disks and labels a partition.");
}

const WizardLibDescriptor kSample = {"wizsample", "sample", 2, 0x20000, Title, Description,
                                     &CWizardModelImpl<CSampleWizard>::Create};

}  // namespace

ZYNK_WIZARD_LIBRARY_EXPORTS(kSample)

#include "SampleWizard.moc"
