// Partition addresses and look-ups.
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QQueue>
#include <iconv.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <cstring>

#include "platform/win32/Guid.h"
#include "platform/win32/System.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "zynkapi/zynkapi.h"

namespace {

char16_t* Duplicate(const QString& text) {
  const std::size_t n = static_cast<std::size_t>(text.size());
  auto* copy = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  std::memcpy(copy, text.utf16(), n * sizeof(char16_t));
  copy[n] = 0;
  return copy;
}

bool IsAddressInterface(const GUID& id) {
  static const char* const kIds[] = {"{8469F2F8-121B-441B-A12D-68F3AD8848A0}", "{735D4C88-13F6-44F0-B772-89C4479324E5}"};
  for (const char* text : kIds) {
    GUID g{};
    if (GuidFromString(text, &g) && std::memcmp(&g, &id, sizeof g) == 0) return true;
  }
  return false;
}

int g_driverStarts = 0;

}  // namespace

CRWBlockHolder::CRWBlockHolder(void* handle, int kind, CMVCRepositoryBase* repository, std::uintptr_t length,
                               const QVariant& id)
    : m_handle(handle), m_kind(kind), m_repository(repository), m_guard(dynamic_cast<QObject*>(repository)),
      m_guarded(!m_guard.isNull()), m_length(length), m_id(id) {}

bool CRWBlockHolder::Release() {
  if (--m_refs > 0) return false;
  switch (m_kind) {
    case kRepositoryDevice: {
      auto* device = static_cast<CEngineHandleBlock*>(m_handle);
      if (device) ZYNKInformRWBlockDestroy(device);
      // A repository that is a QObject may be gone by now: only a live one
      // is asked to give the device back.
      const bool live = m_repository && (!m_guard.isNull() || !m_guarded);
      if (device && live) (void)m_repository->ExecuteCommand(kCmdReleaseBlock, m_id, nullptr, 4);
      delete device;
      break;
    }
    case kEngineReader: {
      std::uint32_t reader = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m_handle));
      if (reader) (void)CallStubAct(321, &reader, static_cast<std::uint32_t>(m_length));
      break;
    }
    case kEngineImage: {
      const auto image = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m_handle));
      std::uint32_t release[3] = {1, 0, image};
      if (image) (void)CallStubAct(564, release, sizeof release);
      break;
    }
    default:
      break;
  }
  m_kind = 0;
  m_handle = nullptr;
  m_length = 0;
  return true;
}

bool CZynkAddress::Release() {
  if (--m_refs > 0) return false;
  delete this;
  return true;
}

bool CZynkAddress::QueryInterface(const GUID& id, void** out) {
  if (!out) return false;
  *out = nullptr;
  if (!IsAddressInterface(id)) return false;
  AddRef();
  *out = static_cast<IZYNKAddress*>(this);
  return true;
}

bool CZynkAddress::Parse(const char16_t* text) {
  if (!text) return false;
  QString s = QString::fromUtf16(text).toLower();
  for (const char* word : {"partlog", "disk", "part", "primary"}) s.remove(QLatin1String(word));
  bool ok[3] = {};
  const unsigned disk = s.section('.', 0, 0).toUInt(&ok[0], 10);
  const unsigned partition = s.section('.', 1, 1).toUInt(&ok[1], 10);
  const unsigned logical = s.section('.', 2, 2).toUInt(&ok[2], 10);
  if (!ok[0] || !ok[1] || !ok[2]) return false;
  m_disk = disk;
  m_partition = partition;
  m_logical = logical;
  m_primary = s.section('.', -1) == QLatin1String("yes");
  return true;
}

char16_t* CZynkAddress::GetText() {
  return Duplicate(QStringLiteral("disk%1.part%2.partlog%3.primary%4")
                       .arg(m_disk)
                       .arg(m_partition)
                       .arg(m_logical)
                       .arg(m_primary ? QStringLiteral("yes") : QStringLiteral("no")));
}

char16_t* CZynkAddress::GetDisplayText() {
  return Duplicate(QCoreApplication::translate("QObject", "Disk %1, partition %2:").arg(m_disk).arg(m_partition));
}

void CZynkAddress::FreeText(char16_t* text) { std::free(text); }

IZYNKAddress* CreateZynkAddress(const QString& text) {
  auto* a = new CZynkAddress;
  a->m_valid = a->Parse(reinterpret_cast<const char16_t*>(text.utf16()));
  a->AddRef();
  return a;
}

namespace {
// Reads a bool property; loads the content of a container when asked.
unsigned long Children(CMVCRepositoryBase* r, const QVariant& id, unsigned flags, QList<QVariant>* children) {
  children->clear();
  QVariant v;
  if (const unsigned long e = r->GetValue(kPropHasChildren, id, &v)) return e;
  if (!v.toBool()) return 0;
  if (const unsigned long e = r->GetValue(kPropContentLoaded, id, &v)) return e;
  if (!v.toBool())
    if (const unsigned long e = r->ExecuteCommand(kCmdLoadContent, id, nullptr, flags)) return e;
  if (const unsigned long e = r->GetValue(kPropChildIds, id, &v)) return e;
  *children = v.toList();
  return 0;
}
}  // namespace

unsigned long WalkObjectTree(CMVCRepositoryBase* repository, const QVariant& start, WalkCallback callback, void* context,
                             unsigned flags) {
  if (!repository || !callback) return holvaneerr::kUnexpected;
  QList<QVariant> top;
  if (const unsigned long e = Children(repository, start, flags, &top)) return e;
  for (const QVariant& child : top) {
    QQueue<QVariant> queue;
    queue.enqueue(child);
    // A repository whose tree loops back would keep the queue growing.
    int visited = 0;
    while (!queue.isEmpty()) {
      if (++visited > 1000000) return holvaneerr::kUnexpected;
      const QVariant id = queue.dequeue();
      const unsigned long r = callback(repository, id, context);
      if (r == holvaneerr::kAborted) return 0;
      if (r == holvaneerr::kWalkSkipChildren) continue;
      if (r != 0) return r;
      QList<QVariant> children;
      if (const unsigned long e = Children(repository, id, flags, &children)) return e;
      for (const QVariant& c : children) queue.enqueue(c);
    }
  }
  return 0;
}

bool FindObjects(CMVCRepositoryBase* repository, ObjectPredicate predicate, void* context, QList<QVariant>* result) {
  if (!repository || !predicate || !result) return false;
  const QVariant root = repository->GetQRVRootID();
  if (!root.isValid()) return false;
  result->clear();
  struct Search {
    ObjectPredicate predicate;
    void* context;
    QList<QVariant>* result;
  } search{predicate, context, result};
  const unsigned long e = WalkObjectTree(
      repository, root,
      [](CMVCRepositoryBase* r, const QVariant& id, void* c) -> unsigned long {
        auto* s = static_cast<Search*>(c);
        if (!s->predicate(r, id, s->context)) return 0;
        s->result->append(id);
        return holvaneerr::kAborted;
      },
      &search, 0);
  return e == 0 && !result->isEmpty();
}

namespace {
// Both look-ups take the repository's lock; this one runs inside it.
bool HandleOf(CMVCRepositoryBase* repository, const QVariant& id, void** handle) {
  auto* object = dynamic_cast<CQRVObject*>(repository->GetObjectByID(id));
  return object && object->GetEngineHandle(handle) == 0;
}
}  // namespace

bool GetObjectHandle(CMVCRepositoryBase* repository, const QVariant& id, void** handle) {
  if (!repository || !handle) return false;
  QMutexLocker lock(repository->GetMutex());
  *handle = nullptr;
  return HandleOf(repository, id, handle);
}

bool GetPartObject(CMVCRepositoryBase* repository, IZYNKAddress* address, QVariant* id, void** handle) {
  if (!repository || !address || !id || !handle) return false;
  QMutexLocker lock(repository->GetMutex());
  *id = QVariant();
  *handle = nullptr;
  struct Wanted {
    unsigned disk, partition;
  } wanted{address->GetDiskNumber(), address->GetPartitionNumber()};
  QList<QVariant> found;
  const bool any = FindObjects(
      repository,
      [](CMVCRepositoryBase* r, const QVariant& objectId, void* c) {
        const auto* w = static_cast<const Wanted*>(c);
        CMVCObject* object = r->GetObjectByID(objectId);
        QVariant disk, partition;
        return object && object->GetValue(kPropDiskNumber, &disk) == 0 &&
               object->GetValue(kPropPartitionNumber, &partition) == 0 && disk.toUInt() == w->disk &&
               partition.toUInt() == w->partition;
      },
      &wanted, &found);
  if (!any) return false;
  auto* object = dynamic_cast<CQRVObject*>(repository->GetObjectByID(found.first()));
  void* h = nullptr;
  if (!object || object->GetEngineHandle(&h) != 0) return false;
  *id = found.first();
  *handle = h;
  return true;
}

bool GetPartInfo(CMVCRepositoryBase* repository, IZYNKAddress* address, QVariant* id, void** handle,
                 CRWBlockMPtr* block) {
  if (!block) return false;
  *block = CRWBlockMPtr();
  if (!GetPartObject(repository, address, id, handle)) return false;
  QMutexLocker lock(repository->GetMutex());
  auto* object = dynamic_cast<CQRVObject*>(repository->GetObjectByID(*id));
  CRWBlockMPtr b;
  if (!object || object->GetBlock(&b) != 0) {
    *id = QVariant();
    *handle = nullptr;
    return false;
  }
  *block = b;
  return true;
}

namespace {
// Every file system is tried on every block device.
uint32_t AnyFileSystem(ZYNK_BLOCK*) { return 0xFFFFFFFFu; }

// Converts between the OEM code page (the system's, GetOEMCP) and the
// program's texts: 8-bit texts are UTF-8 here, wide ones UTF-16. The
// length out is what was written, never more than the destination holds,
// and a zero follows when there is room.
std::int32_t ConvertCodePage(const char* to, const char* from, const void* src, std::uint32_t srcBytes, void* dst,
                             std::uint32_t dstBytes, std::uint32_t unit, std::uint32_t* written) {
  if (written) *written = 0;
  if (!src || !dst || dstBytes == 0) return -1;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* in = const_cast<char*>(static_cast<const char*>(src));
  std::size_t inLeft = srcBytes;
  char* out = static_cast<char*>(dst);
  // Room is kept for the terminating zero.
  std::size_t outLeft = dstBytes > unit ? dstBytes - unit : 0;
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ || outLeft < unit) break;  // full, or cut: what fits stays
    // A byte the code page has no character for becomes a question mark.
    std::memset(out, 0, unit);
    *out = '?';
    out += unit;
    outLeft -= unit;
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  const auto bytes = static_cast<std::uint32_t>(out - static_cast<char*>(dst));
  std::memset(out, 0, unit);
  if (written) *written = bytes / unit;
  return 0;
}

std::string OemCharset() { return "CP" + std::to_string(GetOEMCP()); }

// The library's string service: the driver's own, with the OEM
// conversions of the system's code page.
class CHolvaneStrings final : public ZYNK_Strings {
 public:
  std::int32_t ConvertOEM(ZYNK::STRType dstType, const char* src, std::uint32_t srcLength, void* dst,
                          std::uint32_t dstLength, std::uint32_t* written) override {
    if (dstType == ZYNK::STR_CHAR)
      return ConvertCodePage("UTF-8", OemCharset().c_str(), src, srcLength, dst, dstLength, 1, written);
    if (dstType == ZYNK::STR_UTF16)
      return ConvertCodePage("UTF-16LE", OemCharset().c_str(), src, srcLength, dst, dstLength * 2, 2, written);
    return -1;
  }
  std::int32_t ConvertToOEM(ZYNK::STRType srcType, const void* src, std::uint32_t srcLength, char* dst,
                            std::uint32_t dstLength, std::uint32_t* written) override {
    if (srcType == ZYNK::STR_CHAR)
      return ConvertCodePage(OemCharset().c_str(), "UTF-8", src, srcLength, dst, dstLength, 1, written);
    if (srcType == ZYNK::STR_UTF16)
      return ConvertCodePage(OemCharset().c_str(), "UTF-16LE", src, srcLength * 2, dst, dstLength, 1, written);
    return -1;
  }
};

}  // namespace

ZYNK::CStrings* GetHolvaneStringService() {
  // Lives as long as the process: the driver keeps it.
  static CHolvaneStrings strings;
  return &strings;
}

unsigned long StartDriverLibrary() {
  // Once per process; a failed first start is not tried again.
  if (g_driverStarts++ != 0) return 0;
  if (ZYNKInit(&AnyFileSystem, nullptr, GetHolvaneStringService(), nullptr) != 0) return holvaneerr::kCannotInitialize;
  // Then the engine's one start, as the recovery program has it: the engine
  // library registers the whole engine with the driver's services, so the
  // browser's driver reaches what the engine reaches.
  (void)GetStubActProc();
  return 0;
}

bool IsDriverLibraryStarted() { return g_driverStarts != 0; }
