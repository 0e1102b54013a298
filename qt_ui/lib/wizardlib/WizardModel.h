#pragma once
// The model object between the exports and the wizard dialog: it holds the
// library context for one call, creates, runs and destroys the wizard, says
// whether the wizard can run at all, and finds the disks it can offer and
// those it cannot use. Also the repository tree walk and the cast helper
// the framework finds its widgets with.
#include <QBitArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QVariant>
#include <QVector>
#include <functional>

#include "platform/win32/Win32Types.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"

class CMVCRepositoryBase;
class CQRVWizard;
class QTreeWidget;
class QTreeWidgetItem;
class CCheckListItem;

bool operator==(const GUID& a, const GUID& b);
inline constexpr GUID kIID_WizardModel = {0x8469F2F8, 0x121B, 0x441B, {0xA1, 0x2D, 0x68, 0xF3, 0xAD, 0x88, 0x48, 0xA0}};
inline constexpr GUID kIID_WizardModel2 = {0x6DC219A9, 0xEA38, 0x4E21, {0xAD, 0x39, 0x92, 0x38, 0x0D, 0x6F, 0x49, 0xB1}};

using UnusableObjects = QList<QPair<QVariant, QString>>;

// The interface the exports use, in slot order.
class IWizardModel {
 public:
  virtual void AddRef() = 0;
  virtual bool Release() = 0;
  virtual bool QueryInterface(const GUID* iid, void** out) = 0;
  virtual std::uint32_t Init(WIZARD_CONTEXT* context) = 0;
  virtual void Done() = 0;
  virtual std::uint32_t CreateWizard(QWidget* parent) = 0;
  virtual void DestroyWizard() = 0;
  virtual std::uint32_t Run() = 0;
  virtual bool CanExecute() = 0;
  virtual bool IsContextValid() = 0;
  virtual bool GetContext(WIZARD_CONTEXT** out) = 0;
  virtual void GetSuitableObjects(QSharedPointer<QVector<QVariant>>* out) = 0;
  virtual bool IsSuitableObject(const QVariant& id) = 0;
  virtual bool HasSuitableObjects() = 0;
  virtual void GetUnusableObjects(QSharedPointer<UnusableObjects>* out) = 0;

 protected:
  virtual ~IWizardModel() = default;
};

// A partition-level object met by the walk.
struct PartitionCheckRecord {
  QVariant id;
  unsigned type = 0;
  QBitArray caps;
  QVariant property271;
  unsigned property282 = 0;
};

// The template's behaviour, shared by every instance.
class CWizardModelCore : public IWizardModel {
 public:
  void AddRef() override;
  bool Release() override;
  bool QueryInterface(const GUID* iid, void** out) override;
  std::uint32_t Init(WIZARD_CONTEXT* context) override;
  void Done() override;
  std::uint32_t CreateWizard(QWidget* parent) override;
  void DestroyWizard() override;
  std::uint32_t Run() override;
  bool CanExecute() override;
  bool IsContextValid() override { return m_contextValid; }
  bool GetContext(WIZARD_CONTEXT** out) override;
  void GetSuitableObjects(QSharedPointer<QVector<QVariant>>* out) override { *out = m_suitable; }
  bool IsSuitableObject(const QVariant& id) override { return m_suitable->contains(id); }
  bool HasSuitableObjects() override;
  void GetUnusableObjects(QSharedPointer<UnusableObjects>* out) override { *out = m_unusable; }

  virtual bool CheckEngineCapabilities();
  virtual bool IsObjectSuitable(const QVariant& id, unsigned type);
  virtual void GetRequiredEngineCaps(QVector<unsigned>* out) { out->clear(); }
  virtual void GetRequiredObjectCaps(QVector<unsigned>* out) { out->clear(); }
  virtual bool IsAnyObjectCapEnough() { return true; }
  virtual bool AcceptsAnyObject() { return false; }
  virtual bool CheckErroneousVolumes();
  virtual void AddSuitableObject(const QVariant& id);
  virtual bool CheckPartition(const PartitionCheckRecord&) { return true; }
  virtual std::uint32_t SelectObject(const QVariant& id);

  CMVCRepositoryBase* Repository() const;
  CQRVWizard* Wizard() const { return m_wizard; }
  // The disk whose volumes are being checked, for a library's own check.
  QVariant PendingDiskId() const { return m_pending.id; }
  QBitArray PendingDiskState() const { return m_pending.state; }
  QBitArray PendingDiskCaps() const { return m_pending.caps; }
  void AddUnusableObject(const QVariant& id, const QString& reason);

 protected:
  CWizardModelCore();
  ~CWizardModelCore() override;
  // The concrete wizard dialog of the library.
  virtual CQRVWizard* NewWizard(QWidget* parent) = 0;

 private:
  struct PendingDisk {
    QVariant id;
    QBitArray caps;
    QBitArray state;
    unsigned type = 0;
  };
  std::uint32_t m_refs = 0;
  CQRVWizard* m_wizard = nullptr;
  WIZARD_CONTEXT* m_context = nullptr;
  bool m_contextValid = false;
  bool m_suitableKnown = false;
  QSharedPointer<QVector<QVariant>> m_suitable;
  QSharedPointer<UnusableObjects> m_unusable;
  PendingDisk m_pending;
};

template <typename TWizard>
class CWizardModelImpl : public CWizardModelCore {
 public:
  // The only way to make one: with its first reference.
  static IWizardModel* Create() {
    auto* model = new CWizardModelImpl<TWizard>();
    model->AddRef();
    return model;
  }

 protected:
  CQRVWizard* NewWizard(QWidget* parent) override { return new TWizard(parent, this, true); }
};

// The repository tree walk: every object below the start, breadth-first per
// child of the start. The visitor gets (object id, caller value, the value
// it returned for the parent, out value for the children).
using WalkVisitor = std::function<std::uint32_t(const QVariant& id, const QVariant& callerValue,
                                                const QVariant& parentValue, QVariant* childValue)>;
// stopped: set when a visitor asked to stop.
std::uint32_t WalkRepositoryTree(CMVCRepositoryBase* repository, const QVariant& start, unsigned flags,
                                 const QVariant& callerValue, const QVariant& startValue, const WalkVisitor& visitor,
                                 bool* stopped = nullptr);

// A check-list item for an object: a check box when its type lies in the
// check-box mask, else a controller; none when the type leaves the type
// mask (isExactly32 then says whether the type is 32).
bool CreateCheckListItemForObject(CMVCRepositoryBase* repository, QTreeWidget* list, QTreeWidgetItem* parent,
                                  const QVariant& id, QTreeWidgetItem* after, unsigned typeMask,
                                  unsigned checkBoxMask, CCheckListItem** out, bool* isExactly32, int defaultKind);

// The object when it inherits the target's class, else null.
template <typename T>
T* SafeCast(QObject* object) {
  if (!object || !object->inherits(T::staticMetaObject.className())) return nullptr;
  return static_cast<T*>(object);
}
