// The model object, the tree walk and the check-list helper.
#include "qt_ui/lib/wizardlib/WizardModel.h"

#include <QCoreApplication>
#include <QTreeWidget>
#include <cstring>
#include <deque>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/CheckList.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

namespace {
constexpr unsigned kModelDiskBits = 0x000F, kModelPartitionBits = 0xFFF0;
constexpr unsigned kErroneousVolumesBit = 3;
constexpr unsigned long kProductSchedulerUsable = 2;

unsigned long ReadUInt(CMVCRepositoryBase* r, unsigned property, const QVariant& id, unsigned* out) {
  QVariant v;
  const unsigned long e = r->GetValue(property, id, &v);
  if (e == 0) *out = v.toUInt();
  return e;
}

unsigned long ReadBits(CMVCRepositoryBase* r, unsigned property, const QVariant& id, QBitArray* out) {
  QVariant v;
  const unsigned long e = r->GetValue(property, id, &v);
  if (e == 0) *out = v.toBitArray();
  return e;
}

// Loads an object's content when it is a container whose content is not
// loaded; *container tells whether it is one.
std::uint32_t LoadIfNeeded(CMVCRepositoryBase* r, const QVariant& id, unsigned flags, bool* container) {
  QVariant v;
  if (const unsigned long e = r->GetValue(mvc::kPropContainer, id, &v)) return static_cast<std::uint32_t>(e);
  *container = v.toBool();
  if (!*container) return 0;
  if (const unsigned long e = r->GetValue(mvc::kPropContentLoaded, id, &v)) return static_cast<std::uint32_t>(e);
  if (!v.toBool())
    if (const unsigned long e = r->ExecuteCommand(mvc::kLoadContent, id, nullptr, flags))
      return static_cast<std::uint32_t>(e);
  return 0;
}

std::uint32_t Children(CMVCRepositoryBase* r, const QVariant& id, QList<QVariant>* out) {
  QVariant v;
  if (const unsigned long e = r->GetValue(mvc::kPropChildren, id, &v)) return static_cast<std::uint32_t>(e);
  *out = v.value<QList<QVariant>>();
  return 0;
}
}  // namespace

bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

CWizardModelCore::CWizardModelCore()
    : m_suitable(QSharedPointer<QVector<QVariant>>::create()), m_unusable(QSharedPointer<UnusableObjects>::create()) {}

CWizardModelCore::~CWizardModelCore() = default;

void CWizardModelCore::AddRef() { ++m_refs; }

bool CWizardModelCore::Release() {
  if (--m_refs > 0) return false;
  delete this;
  return true;
}

bool CWizardModelCore::QueryInterface(const GUID* iid, void** out) {
  if (!out) return false;
  *out = nullptr;
  if (!iid || !(*iid == kIID_WizardModel || *iid == kIID_WizardModel2)) return false;
  AddRef();
  *out = static_cast<IWizardModel*>(this);
  return true;
}

std::uint32_t CWizardModelCore::Init(WIZARD_CONTEXT* context) {
  m_context = context;
  if (!context) return wizres::kBadArgument;
  ++context->UseCount;
  m_contextValid = context->Repository && context->Settings && context->RootId.isValid();
  return m_contextValid ? 0 : wizres::kBadArgument;
}

void CWizardModelCore::Done() {
  DestroyWizard();
  if (m_context) m_context->Release();
  m_context = nullptr;
  m_contextValid = false;
}

CMVCRepositoryBase* CWizardModelCore::Repository() const { return m_context ? m_context->Repository : nullptr; }

bool CWizardModelCore::GetContext(WIZARD_CONTEXT** out) {
  if (!out || !m_contextValid) return false;
  *out = m_context;
  ++m_context->UseCount;
  return true;
}

std::uint32_t CWizardModelCore::CreateWizard(QWidget* parent) {
  if (!m_contextValid) return wizres::kNoContext;
  if (m_wizard) return 0;
  m_wizard = NewWizard(parent);
  Q_CHECK_PTR(m_wizard);
  const std::uint32_t e = m_wizard->Start();
  if (e == 0 || IsSilentError(e)) return 0;
  IssueError(parent, e, nullptr, nullptr);
  return e;
}

void CWizardModelCore::DestroyWizard() {
  if (!m_wizard) return;
  m_wizard->LeaveRepository();
  delete m_wizard;
  m_wizard = nullptr;
}

std::uint32_t CWizardModelCore::Run() {
  return m_wizard ? static_cast<std::uint32_t>(m_wizard->exec()) : wizres::kNotInitialised;
}

bool CWizardModelCore::CanExecute() {
  if (!m_contextValid) return false;
  if (!CheckEngineCapabilities()) return false;
  CPropertyBag* bag = m_context->Settings;
  if (bag->ReadBool("UseSchedulerMode", false) && !(GetProductFlags() & kProductSchedulerUsable)) return false;
  if (!bag->ReadBool("UseContextInfo", false)) return true;
  QVariant id;
  bag->Read("WizardContextInfo", &id);
  unsigned type = 0;
  if (ReadUInt(Repository(), mvc::kPropType, id, &type) != 0) return false;
  return IsObjectSuitable(id, type);
}

bool CWizardModelCore::CheckEngineCapabilities() {
  QBitArray caps;
  if (CQRVManager::GetEngineCaps(&caps) != 0) return false;
  QVector<unsigned> needed;
  GetRequiredEngineCaps(&needed);
  for (unsigned bit : needed)
    if (static_cast<int>(bit) >= caps.size() || !caps.testBit(static_cast<int>(bit))) return false;
  return true;
}

bool CWizardModelCore::IsObjectSuitable(const QVariant& id, unsigned type) {
  QVector<unsigned> needed;
  GetRequiredObjectCaps(&needed);
  if (!needed.isEmpty()) {
    QBitArray caps;
    if (ReadBits(Repository(), mvc::kPropCaps, id, &caps) != 0) return false;
    bool any = false;
    for (unsigned bit : needed)
      if (static_cast<int>(bit) < caps.size() && caps.testBit(static_cast<int>(bit))) any = true;
    if (!any) return false;
  }
  if (AcceptsAnyObject()) return true;
  if (type & kModelPartitionBits) {
    QVariant excluded;
    if (Repository()->GetValue(mvc::kPropExcluded, id, &excluded) != 0) return false;
    return !excluded.toBool();
  }
  return type != 2;
}

bool CWizardModelCore::HasSuitableObjects() {
  if (m_suitableKnown) return true;
  if (!m_contextValid) return false;
  m_suitable->clear();
  bool stopped = false;
  const std::uint32_t e = WalkRepositoryTree(
      Repository(), m_context->RootId, mvc::kSynchronous, QVariant(), QVariant(),
      [this](const QVariant& id, const QVariant&, const QVariant&, QVariant*) { return SelectObject(id); }, &stopped);
  if (m_pending.id.isValid()) {
    AddSuitableObject(m_pending.id);
    m_pending = {};
  }
  m_suitableKnown = e == 0 && !stopped && !m_suitable->isEmpty();
  return m_suitableKnown;
}

bool CWizardModelCore::CheckErroneousVolumes() {
  if (m_pending.state.size() <= static_cast<int>(kErroneousVolumesBit) ||
      !m_pending.state.testBit(kErroneousVolumesBit))
    return true;
  for (const auto& entry : *m_unusable)
    if (entry.first == m_pending.id) return false;
  m_unusable->append({m_pending.id, QCoreApplication::translate(
                                        "CQRVWizard",
                                        "This hard disk contains erroneous volumes. The wizard cannot work with this "
                                        "disk. We recommend you to use a repair tool first.")});
  return false;
}

void CWizardModelCore::AddUnusableObject(const QVariant& id, const QString& reason) {
  for (const auto& entry : *m_unusable)
    if (entry.first == id) return;
  m_unusable->append({id, reason});
}

void CWizardModelCore::AddSuitableObject(const QVariant& id) {
  if (!IsSuitableObject(id)) m_suitable->append(id);
}

std::uint32_t CWizardModelCore::SelectObject(const QVariant& id) {
  CMVCRepositoryBase* r = Repository();
  unsigned type = 0;
  QBitArray caps;
  if (const unsigned long e = ReadUInt(r, mvc::kPropType, id, &type)) return static_cast<std::uint32_t>(e);
  if (const unsigned long e = ReadBits(r, mvc::kPropCaps, id, &caps)) return static_cast<std::uint32_t>(e);
  if (type & kModelDiskBits) {
    if (m_pending.id.isValid()) {
      AddSuitableObject(m_pending.id);
      m_pending = {};
    }
    QBitArray state;
    if (const unsigned long e = ReadBits(r, mvc::kPropDiskState, id, &state)) return static_cast<std::uint32_t>(e);
    m_pending = {id, caps, state, type};
    if (!CheckErroneousVolumes()) {
      m_pending = {};
      return wizres::kWalkSkipChildren;
    }
    return 0;
  }
  if (type & kModelPartitionBits) {
    PartitionCheckRecord rec{id, type, caps, {}, 0};
    if (const unsigned long e = r->GetValue(271, id, &rec.property271)) return static_cast<std::uint32_t>(e);
    if (const unsigned long e = ReadUInt(r, 282, id, &rec.property282)) return static_cast<std::uint32_t>(e);
    (void)CheckPartition(rec);
  }
  return 0;
}

std::uint32_t WalkRepositoryTree(CMVCRepositoryBase* repository, const QVariant& start, unsigned flags,
                                 const QVariant& callerValue, const QVariant& startValue, const WalkVisitor& visitor,
                                 bool* stopped) {
  if (stopped) *stopped = false;
  if (!repository) return wizres::kNoEnumerator;
  bool container = false;
  if (const std::uint32_t e = LoadIfNeeded(repository, start, flags, &container)) return e;
  if (!container) return 0;
  QList<QVariant> top;
  if (const std::uint32_t e = Children(repository, start, &top)) return e;
  for (const QVariant& child : top) {
    std::deque<std::pair<QVariant, QVariant>> queue{{child, startValue}};
    while (!queue.empty()) {
      const auto [id, parentValue] = queue.front();
      queue.pop_front();
      QVariant childValue;
      const std::uint32_t r = visitor(id, callerValue, parentValue, &childValue);
      if (r == wizres::kWalkStop) {
        if (stopped) *stopped = true;
        return 0;
      }
      if (r == wizres::kWalkSkipChildren) continue;
      if (r != 0) return r;
      bool isContainer = false;
      if (const std::uint32_t e = LoadIfNeeded(repository, id, flags, &isContainer)) return e;
      if (!isContainer) continue;
      QList<QVariant> children;
      if (const std::uint32_t e = Children(repository, id, &children)) return e;
      for (const QVariant& c : children) queue.emplace_back(c, childValue);
    }
  }
  return 0;
}

bool CreateCheckListItemForObject(CMVCRepositoryBase* repository, QTreeWidget* list, QTreeWidgetItem* parent,
                                  const QVariant& id, QTreeWidgetItem* after, unsigned typeMask,
                                  unsigned checkBoxMask, CCheckListItem** out, bool* isExactly32, int defaultKind) {
  if (!repository || !out) return false;
  *out = nullptr;
  // Kind 1 a check box, else a controller without one.
  int kind = defaultKind;
  if (id.isValid()) {
    unsigned type = 0;
    if (ReadUInt(repository, mvc::kPropType, id, &type) != 0) return false;
    if (type & ~typeMask) {
      if (isExactly32) *isExactly32 = type == 32;
      return false;
    }
    kind = (type & checkBoxMask) ? 1 : 0;
  }
  CCheckListItem* item = parent ? new CCheckListItem(parent, id, after) : new CCheckListItem(list, id, after);
  if (kind != 1) item->RemoveCheckBox();
  *out = item;
  return true;
}
