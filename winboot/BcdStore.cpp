#include "winboot/BcdStore.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "reg/src/RegApi.h"
#include "winboot/RegStrings.h"

namespace {

constexpr char kBootManager[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr char kDisplayOrder[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\24000001";
constexpr std::uint32_t kLoaderType = 0x10200003, kEarlierLoaderType = 0x10300006;
constexpr std::uint32_t kNameBytes = 78;  // 38 UTF-16 characters and their zero
constexpr std::uint32_t kMaxBcdKeyDepth = 64;
constexpr std::uint64_t kGregorianTo1601 = 0x146BF33E42C000ull;
constexpr std::uint64_t kUnixTo1601Seconds = 11644473600ull;

// An open store: the hive and its "Objects" key. Changes reach the file only
// through Finish with success; any failure drops them.
class CStore {
 public:
  explicit CStore(IRegHiveFile* file) {
    if (!file) {
      m_error = regerr::kInvalid;
      return;
    }
    m_error = RegHiveOpen(file, &m_hive);
    if (m_error == zerr::kSuccess) m_error = Open(0, "Objects", &m_objects);
  }
  ~CStore() { Finish(false); }
  CStore(const CStore&) = delete;
  CStore& operator=(const CStore&) = delete;

  EngineError Error() const { return m_error; }
  CRegHive* Hive() const { return m_hive; }
  std::uint32_t Objects() const { return m_objects; }
  void Changed() { m_changed = true; }

  EngineError Open(std::uint32_t key, const char* path, std::uint32_t* out) const {
    return RegHiveOpenKey(m_hive, key, path, false, RegNameLength(path), out);
  }
  EngineError Query(std::uint32_t key, const char* name, std::vector<std::uint8_t>* data, std::uint32_t* type) const {
    const void* p = nullptr;
    std::uint32_t size = 0;
    ZRETURN_IF_ERROR(RegHiveQueryValue(m_hive, key, name, false, RegNameLength(name), &p, &size, type));
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    data->assign(bytes, bytes + size);
    return zerr::kSuccess;
  }
  EngineError Set(std::uint32_t key, const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
    ZRETURN_IF_ERROR(RegHiveSetValue(m_hive, key, name, false, RegNameLength(name), type, data, size));
    m_changed = true;
    return zerr::kSuccess;
  }
  EngineError Create(std::uint32_t parent, const char* name, std::uint32_t* out) {
    ZRETURN_IF_ERROR(RegHiveCreateKey(m_hive, parent, name, false, RegNameLength(name), out));
    m_changed = true;
    return zerr::kSuccess;
  }
  EngineError DeleteTree(std::uint32_t key, std::uint32_t depth = 0) {
    if (depth > kMaxBcdKeyDepth) return regerr::kDamaged;
    for (;;) {
      const void* name = nullptr;
      bool utf16 = false;
      std::uint32_t length = 0, child = 0;
      if (RegHiveEnumKey(m_hive, key, 0, &name, &utf16, &length, &child) != zerr::kSuccess) break;
      ZRETURN_IF_ERROR(DeleteTree(child, depth + 1));
    }
    ZRETURN_IF_ERROR(RegHiveDeleteKey(m_hive, key));
    m_changed = true;
    // Deleting may move the cells that list keys: look "Objects" up again.
    return Open(0, "Objects", &m_objects);
  }

  // Writes the hive back when it changed and result is success; otherwise
  // drops every change. The write's own failure is the answer.
  EngineError Finish(bool success) {
    if (!m_hive) return m_error;
    EngineError result = zerr::kSuccess;
    if (m_changed && success)
      result = RegHiveFlush(m_hive);
    else
      RegHiveSetModified(m_hive, false);
    (void)RegHiveClose(m_hive);
    m_hive = nullptr;
    return result;
  }

 private:
  CRegHive* m_hive = nullptr;
  std::uint32_t m_objects = 0;
  EngineError m_error = zerr::kSuccess;
  bool m_changed = false;
};

bool NamesPartition(const std::uint8_t* data, std::uint32_t size, const BcdDeviceElement& want) {
  if (size < sizeof(BcdDeviceElement)) return false;
  BcdDeviceElement e;
  std::memcpy(&e, data, sizeof e);
  // Only a partition device names a partition; other kinds lay out their
  // data differently.
  if (e.deviceType != want.deviceType || e.style != want.style) return false;
  if (want.style == 1)
    return std::memcmp(e.disk, want.disk, 4) == 0 && std::memcmp(e.partition, want.partition, 8) == 0;
  return std::memcmp(e.disk, want.disk, 16) == 0 && std::memcmp(e.partition, want.partition, 16) == 0;
}

// The application device of an object names the partition.
bool ObjectNamesPartition(const CStore& s, std::uint32_t object, const BcdDeviceElement& want) {
  std::uint32_t element = 0, type = 0;
  std::vector<std::uint8_t> data;
  return s.Open(object, "Elements\\11000001", &element) == zerr::kSuccess &&
         s.Query(element, "Element", &data, &type) == zerr::kSuccess && type == kRegBinary &&
         NamesPartition(data.data(), static_cast<std::uint32_t>(data.size()), want);
}

bool IsLoader(const CStore& s, std::uint32_t object) {
  std::uint32_t description = 0, type = 0;
  std::vector<std::uint8_t> data;
  if (s.Open(object, "Description", &description) != zerr::kSuccess ||
      s.Query(description, "Type", &data, &type) != zerr::kSuccess || type != kRegDword || data.size() != 4)
    return false;
  const std::uint32_t t = zbits::GetLE32(data.data());
  return t == kLoaderType || t == kEarlierLoaderType;
}

EngineError RemoveEntries(IRegHiveFile* file, const BcdDeviceElement& want) {
  CStore s(file);
  ZRETURN_IF_ERROR(s.Error());
  std::uint32_t order = 0, type = 0;
  std::vector<std::uint8_t> list;
  ZRETURN_IF_ERROR(s.Open(s.Objects(), kDisplayOrder, &order));
  ZRETURN_IF_ERROR(s.Query(order, "Element", &list, &type));
  if (type != kRegMultiSz) list.clear();
  std::uint32_t removed = 0;
  bool listChanged = false;
  for (std::size_t at = 0; at + kNameBytes <= list.size() && (list[at] || list[at + 1]);) {
    std::uint32_t object = 0;
    if (RegHiveOpenKey(s.Hive(), s.Objects(), &list[at], true, 38, &object) == zerr::kSuccess &&
        ObjectNamesPartition(s, object, want)) {
      ZRETURN_IF_ERROR(s.DeleteTree(object));
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at), list.begin() + static_cast<std::ptrdiff_t>(at + kNameBytes));
      ++removed;
      listChanged = true;
      continue;
    }
    at += kNameBytes;
  }
  // Loaders left out of the menu boot from the partition just as well: they
  // go too, so that no entry names a partition that is gone.
  for (std::uint32_t index = 0;;) {
    const void* name = nullptr;
    bool utf16 = false;
    std::uint32_t length = 0, object = 0;
    if (RegHiveEnumKey(s.Hive(), s.Objects(), index, &name, &utf16, &length, &object) != zerr::kSuccess) break;
    if (IsLoader(s, object) && ObjectNamesPartition(s, object, want)) {
      ZRETURN_IF_ERROR(s.DeleteTree(object));
      ++removed;
      continue;
    }
    ++index;
  }
  if (!removed) return bcd::kNotFound;
  if (listChanged) {
    ZRETURN_IF_ERROR(s.Open(s.Objects(), kDisplayOrder, &order));
    ZRETURN_IF_ERROR(s.Set(order, "Element", kRegMultiSz, list.data(), static_cast<std::uint32_t>(list.size())));
  }
  return s.Finish(true);
}

struct GuidTime {
  std::uint64_t time = 0;
  std::uint16_t sequence = 0;
  std::uint8_t node[6] = {};
};

EngineError TakeCachedTime(CStore& s, GuidTime* out) {
  std::uint32_t description = 0, type = 0;
  std::vector<std::uint8_t> cache;
  ZRETURN_IF_ERROR(s.Open(0, "Description", &description));
  ZRETURN_IF_ERROR(s.Query(description, "GuidCache", &cache, &type));
  if (type != kRegBinary || cache.size() <= 23) return bcd::kDamagedCache;
  const auto count = static_cast<std::int32_t>(zbits::GetLE32(cache.data() + 8));
  if (count <= 0) return bcd::kNoTimesLeft;
  out->time = zbits::GetLE64(cache.data()) - static_cast<std::uint64_t>(count);
  out->sequence = zbits::GetLE16(cache.data() + 12);
  std::memcpy(out->node, cache.data() + 14, 6);
  zbits::PutLE32(cache.data() + 8, static_cast<std::uint32_t>(count - 1));
  return s.Set(description, "GuidCache", kRegBinary, cache.data(), static_cast<std::uint32_t>(cache.size()));
}

EngineError StoreTimeRange(CStore& s) {
  std::uint64_t start = 0;
  std::uint32_t count = 0, sequence = 0;
  std::uint8_t node[6];
  UuidAllocateTimeRange(&start, &count, &sequence, node);
  std::uint32_t description = 0, type = 0;
  ZRETURN_IF_ERROR(s.Open(0, "Description", &description));
  std::vector<std::uint8_t> cache;
  if (s.Query(description, "GuidCache", &cache, &type) != zerr::kSuccess || type != kRegBinary || cache.size() <= 23)
    cache.assign(24, 0);
  zbits::PutLE64(cache.data(), start + count);
  zbits::PutLE32(cache.data() + 8, count);
  zbits::PutLE16(cache.data() + 12, static_cast<std::uint16_t>(sequence));
  std::memcpy(cache.data() + 14, node, 6);
  return s.Set(description, "GuidCache", kRegBinary, cache.data(), static_cast<std::uint32_t>(cache.size()));
}

EngineError NewObjectGuid(CStore& s, std::uint8_t* guid) {
  GuidTime t;
  if (TakeCachedTime(s, &t) != zerr::kSuccess) {
    ZRETURN_IF_ERROR(StoreTimeRange(s));
    ZRETURN_IF_ERROR(TakeCachedTime(s, &t));
  }
  const std::uint64_t g = t.time + kGregorianTo1601;
  zbits::PutLE32(guid, static_cast<std::uint32_t>(g));
  zbits::PutLE16(guid + 4, static_cast<std::uint16_t>(g >> 32));
  zbits::PutLE16(guid + 6, static_cast<std::uint16_t>(((g >> 48) & 0x0FFF) + 0x1000));
  guid[8] = static_cast<std::uint8_t>(0x80 | ((t.sequence >> 8) & 0x3F));
  guid[9] = static_cast<std::uint8_t>(t.sequence);
  std::memcpy(guid + 10, t.node, 6);
  return zerr::kSuccess;
}

EngineError SetElement(CStore& s, std::uint32_t elements, const char* id, std::uint32_t type,
                       const std::vector<std::uint8_t>& data) {
  std::uint32_t key = 0;
  ZRETURN_IF_ERROR(s.Create(elements, id, &key));
  return s.Set(key, "Element", type, data.data(), static_cast<std::uint32_t>(data.size()));
}

EngineError CreateLoaderEntry(CStore& s, const BcdDeviceElement& device, const std::uint8_t* guid,
                              std::uint32_t kind) {
  char name[40] = "{";
  GuidToLowerString(guid, name + 1, sizeof name - 1);
  std::strcat(name, "}");
  std::uint32_t object = 0, description = 0, elements = 0;
  ZRETURN_IF_ERROR(s.Create(s.Objects(), name, &object));
  ZRETURN_IF_ERROR(s.Create(object, "Description", &description));
  const bool earlier = kind == bcd::kEarlierWindows;
  std::uint8_t type[4];
  zbits::PutLE32(type, earlier ? kEarlierLoaderType : kLoaderType);
  ZRETURN_IF_ERROR(s.Set(description, "Type", kRegDword, type, 4));
  ZRETURN_IF_ERROR(s.Create(object, "Elements", &elements));
  const auto* d = reinterpret_cast<const std::uint8_t*>(&device);
  const std::vector<std::uint8_t> deviceData(d, d + sizeof device);
  ZRETURN_IF_ERROR(SetElement(s, elements, "11000001", kRegBinary, deviceData));
  ZRETURN_IF_ERROR(SetElement(s, elements, "12000002", kRegSz,
                              RegUtf16z(earlier ? "\\ntldr" : "\\Windows\\system32\\winload.exe")));
  ZRETURN_IF_ERROR(SetElement(s, elements, "12000004", kRegSz,
                              RegUtf16z(earlier                         ? "Microsoft Windows"
                                     : kind == bcd::kServer2008 ? "Microsoft Windows Server 2008"
                                                                     : "Microsoft Windows Vista")));
  if (earlier) {
    std::vector<std::uint8_t> one(8, 0), list(16, 0);
    one[0] = 1;
    zbits::PutLE64(list.data(), 0x12000004);
    zbits::PutLE64(list.data() + 8, 6);
    ZRETURN_IF_ERROR(SetElement(s, elements, "45000001", kRegBinary, one));
    ZRETURN_IF_ERROR(SetElement(s, elements, "47000001", kRegBinary, list));
  } else {
    ZRETURN_IF_ERROR(SetElement(s, elements, "21000001", kRegBinary, deviceData));
    ZRETURN_IF_ERROR(SetElement(s, elements, "22000002", kRegSz, RegUtf16z("\\Windows")));
  }
  std::uint32_t order = 0, valueType = 0;
  std::vector<std::uint8_t> list;
  ZRETURN_IF_ERROR(s.Open(s.Objects(), kDisplayOrder, &order));
  ZRETURN_IF_ERROR(s.Query(order, "Element", &list, &valueType));
  if (valueType != kRegMultiSz || list.size() <= 4) list.clear();
  if (!list.empty()) list.resize(list.size() - 2);  // the new name goes over the final zero
  for (int i = 0; i < 38; ++i) {
    list.push_back(static_cast<std::uint8_t>(name[i]));
    list.push_back(0);
  }
  list.insert(list.end(), 4, 0);
  return s.Set(order, "Element", kRegMultiSz, list.data(), static_cast<std::uint32_t>(list.size()));
}

EngineError AddEntry(IRegHiveFile* file, const BcdDeviceElement& device, std::uint32_t kind) {
  if (kind > bcd::kEarlierWindows) return regerr::kInvalid;
  CStore s(file);
  ZRETURN_IF_ERROR(s.Error());
  std::uint8_t guid[16];
  ZRETURN_IF_ERROR(NewObjectGuid(s, guid));
  ZRETURN_IF_ERROR(CreateLoaderEntry(s, device, guid, kind));
  return s.Finish(true);
}

struct RewriteContext {
  BcdDeviceElement from, to;
};

bool CountTest(std::uint8_t* data, std::uint32_t size, void* context) {
  return NamesPartition(data, size, *static_cast<const BcdDeviceElement*>(context));
}

// Each element takes the first rewrite whose old device it names, once: a
// chain of moves (one partition into the place another leaves) is not
// followed further.
bool RewriteTest(std::uint8_t* data, std::uint32_t size, void* context) {
  for (const RewriteContext& c : *static_cast<const std::vector<RewriteContext>*>(context)) {
    if (!NamesPartition(data, size, c.from)) continue;
    std::memcpy(data + offsetof(BcdDeviceElement, partition), c.to.partition, 16);
    std::memcpy(data + offsetof(BcdDeviceElement, disk), c.to.disk, 16);
    return true;
  }
  return false;
}

EngineError Count(IRegHiveFile* file, const BcdDeviceElement& want, bool* found) {
  std::uint32_t count = 0;
  BcdDeviceElement copy = want;
  ZRETURN_IF_ERROR(BcdForEachDeviceElement(file, CountTest, &copy, &count));
  if (found) *found = count > 0;
  return zerr::kSuccess;
}

EngineError Rewrite(IRegHiveFile* file, std::vector<RewriteContext> table, std::uint32_t* count,
                    std::uint32_t* second) {
  if (count) *count = 0;
  if (second) *second = 0;
  return BcdForEachDeviceElement(file, RewriteTest, &table, count);
}

std::uint64_t (*g_uuidClock)() = nullptr;

}  // namespace

BcdDeviceElement BcdMbrDevice(std::uint32_t signature, std::uint64_t startOffset) {
  BcdDeviceElement e{};
  e.deviceType = 6;
  e.length = 72;
  e.style = 1;
  zbits::PutLE64(e.partition, startOffset);
  zbits::PutLE32(e.disk, signature);
  return e;
}

BcdDeviceElement BcdGptDevice(const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid) {
  BcdDeviceElement e{};
  e.deviceType = 6;
  e.length = 72;
  e.style = 0;
  std::memcpy(e.partition, partitionGuid, 16);
  std::memcpy(e.disk, diskGuid, 16);
  return e;
}

EngineError BcdForEachDeviceElement(IRegHiveFile* file, BcdDeviceTest test, void* context, std::uint32_t* count) {
  if (count) *count = 0;
  if (!test) return regerr::kInvalid;
  CStore s(file);
  ZRETURN_IF_ERROR(s.Error());
  std::uint32_t matched = 0;
  for (std::uint32_t index = 0;; ++index) {
    const void* name = nullptr;
    bool utf16 = false;
    std::uint32_t length = 0, object = 0, elements = 0;
    if (RegHiveEnumKey(s.Hive(), s.Objects(), index, &name, &utf16, &length, &object) != zerr::kSuccess) break;
    if (s.Open(object, "Elements", &elements) != zerr::kSuccess) continue;
    for (const char* id : {"11000001", "21000001"}) {
      std::uint32_t element = 0, type = 0;
      std::vector<std::uint8_t> data;
      if (s.Open(elements, id, &element) != zerr::kSuccess || s.Query(element, "Element", &data, &type) != zerr::kSuccess ||
          type != kRegBinary || data.size() < sizeof(BcdDeviceElement))
        continue;
      const std::vector<std::uint8_t> before = data;
      if (!test(data.data(), static_cast<std::uint32_t>(data.size()), context)) continue;
      ++matched;
      if (data != before)
        ZRETURN_IF_ERROR(s.Set(element, "Element", kRegBinary, data.data(), static_cast<std::uint32_t>(data.size())));
    }
  }
  ZRETURN_IF_ERROR(s.Finish(true));
  if (count) *count = matched;
  return zerr::kSuccess;
}

EngineError BcdCountMbrEntries(IRegHiveFile* file, std::uint32_t signature, std::uint64_t startOffset, bool* found) {
  return Count(file, BcdMbrDevice(signature, startOffset), found);
}

EngineError BcdCountGptEntries(IRegHiveFile* file, const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid,
                               bool* found) {
  if (!found || !diskGuid || !partitionGuid) return regerr::kInvalid;
  return Count(file, BcdGptDevice(diskGuid, partitionGuid), found);
}

EngineError BcdRewriteMbrDevice(IRegHiveFile* file, std::uint32_t oldSignature, std::uint32_t newSignature,
                                std::uint64_t oldOffset, std::uint64_t newOffset, std::uint32_t* count,
                                std::uint32_t* second) {
  return Rewrite(file, {{BcdMbrDevice(oldSignature, oldOffset), BcdMbrDevice(newSignature, newOffset)}}, count,
                 second);
}

EngineError BcdRewriteMbrDevices(IRegHiveFile* file, const std::vector<BcdMbrMove>& moves, std::uint32_t* count) {
  std::vector<RewriteContext> table;
  for (const BcdMbrMove& m : moves)
    if (m.oldSignature != m.newSignature || m.oldOffset != m.newOffset)
      table.push_back({BcdMbrDevice(m.oldSignature, m.oldOffset), BcdMbrDevice(m.newSignature, m.newOffset)});
  return Rewrite(file, std::move(table), count, nullptr);
}

EngineError BcdRewriteGptDevice(IRegHiveFile* file, const std::uint8_t* oldDisk, const std::uint8_t* newDisk,
                                const std::uint8_t* oldPartition, const std::uint8_t* newPartition,
                                std::uint32_t* count, std::uint32_t* second) {
  if (!oldDisk || !newDisk || !oldPartition || !newPartition) return regerr::kInvalid;
  return Rewrite(file, {{BcdGptDevice(oldDisk, oldPartition), BcdGptDevice(newDisk, newPartition)}}, count, second);
}

EngineError BcdRemoveMbrEntries(IRegHiveFile* file, std::uint32_t signature, std::uint64_t startOffset) {
  return RemoveEntries(file, BcdMbrDevice(signature, startOffset));
}

EngineError BcdRemoveGptEntries(IRegHiveFile* file, const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid) {
  if (!diskGuid || !partitionGuid) return regerr::kInvalid;
  return RemoveEntries(file, BcdGptDevice(diskGuid, partitionGuid));
}

EngineError BcdAddMbrEntry(IRegHiveFile* file, std::uint32_t signature, std::uint64_t startOffset,
                           std::uint32_t kind) {
  return AddEntry(file, BcdMbrDevice(signature, startOffset), kind);
}

EngineError BcdAddGptEntry(IRegHiveFile* file, const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid,
                           std::uint32_t kind) {
  if (!diskGuid || !partitionGuid) return regerr::kInvalid;
  return AddEntry(file, BcdGptDevice(diskGuid, partitionGuid), kind);
}

std::size_t GuidToLowerString(const std::uint8_t* guid, char* buffer, std::size_t size) {
  if (!guid || !buffer || size <= 35) return 0;
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static const char kHex[] = "0123456789abcdef";
  char text[37];
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kHex[guid[kOrder[i]] >> 4];
    text[at++] = kHex[guid[kOrder[i]] & 0xF];
  }
  std::memcpy(buffer, text, 36);
  if (size > 36) buffer[36] = 0;
  return 36;
}

void SetUuidClock(std::uint64_t (*seconds1601)()) { g_uuidClock = seconds1601; }

void UuidAllocateTimeRange(std::uint64_t* start, std::uint32_t* count, std::uint32_t* sequence,
                           std::uint8_t* node) {
  static std::uint64_t lastEnd = 0;
  static std::uint32_t counter = 0;
  static bool used = false;
  if (!used) {
    ++counter;
    used = true;
  }
  const std::uint64_t seconds =
      g_uuidClock ? g_uuidClock() : static_cast<std::uint64_t>(std::time(nullptr)) + kUnixTo1601Seconds;
  const std::uint64_t now = seconds * 10'000'000ull;
  std::uint64_t delta = 0;
  if (now > lastEnd) {
    delta = now - lastEnd;
  } else {
    ++counter;
    lastEnd = now - 20'000;
    delta = 20'000;
  }
  if (delta > 10'000'000) delta = 10'000'000;
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(delta, 10'000));
  *start = now - delta;
  *count = n;
  lastEnd = *start + n;
  *sequence = counter;
  std::memcpy(node, "zynkbc", 6);
}
