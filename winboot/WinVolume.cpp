#include "winboot/WinVolume.h"

#include <cstdlib>
#include <cstring>

#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/fat/FatVolume.h"
#include "vavezu/ntfs/NtfsFileAccess.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/NtfsTypes.h"

namespace {

// Deeper paths than this are not something the probe asks for; the bound
// keeps a hostile folder tree from making a lookup run long.
constexpr std::uint32_t kNtfsDirectoryFlag = 0x10000000;
constexpr std::uint8_t kNtfsDosNamespace = 2;

std::string Utf16Name(const std::uint16_t* units, std::size_t count) {
  const int need = Utf16ToUtf8(nullptr, 0, units, count);
  if (need <= 0) return {};
  std::string out(static_cast<std::size_t>(need), '\0');
  if (Utf16ToUtf8(out.data(), out.size(), units, count) != need) return {};
  return out;
}

std::vector<std::uint16_t> Utf16Of(const std::string& name) {
  const int need = Utf8ToUtf16(nullptr, 0, name.data(), name.size());
  if (need <= 0) return {};
  std::vector<std::uint16_t> out(static_cast<std::size_t>(need));
  if (Utf8ToUtf16(out.data(), out.size(), name.data(), name.size()) != need) return {};
  return out;
}

class CNtfsWinVolume : public IWinVolume {
 public:
  explicit CNtfsWinVolume(NtfsVolumeHandle* handle) : m_handle(handle) {}
  ~CNtfsWinVolume() override { NtfsVolumeClose(&m_handle); }
  CNtfsWinVolume(const CNtfsWinVolume&) = delete;
  CNtfsWinVolume& operator=(const CNtfsWinVolume&) = delete;

  bool Find(const std::string& path, VolumeFileInfo* info) override {
    CUInt64 record(0u);
    VolumeFileInfo found;
    if (!Resolve(path, &record, &found)) return false;
    if (info) *info = found;
    return true;
  }

  EngineError ListRoot(std::vector<VolumeFileInfo>* entries) override {
    entries->clear();
    return Walk(CUInt64(ntfs::kRootRecord), [&](const std::uint8_t* key, const std::uint8_t*) {
      entries->push_back(InfoOf(key));
      return false;
    });
  }

  EngineError ReadAll(const std::string& path, std::uint32_t limit, std::vector<std::uint8_t>* data) override {
    CUInt64 record(0u);
    VolumeFileInfo info;
    if (!Resolve(path, &record, &info) || info.directory) return zerr::kReadFile;
    NtfsFile* file = nullptr;
    if (NtfsFileOpenRef(m_handle, record, &file) != 0) return zerr::kReadFile;
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    const int code = NtfsFileReadAll(file, &buffer, &size);
    NtfsFileClose(&file);
    if (code != 0) return zerr::kReadFile;
    EngineError result = zerr::kSuccess;
    if (size > limit)
      result = zerr::kReadFile;
    else
      data->assign(buffer, buffer + size);
    std::free(buffer);
    return result;
  }

 private:
  // The directory's entries, DOS names left out (the long name of the same
  // file follows or came before); stops when visit answers true.
  template <class Visit>
  EngineError Walk(const CUInt64& directory, Visit visit) {
    NtfsWalker w{};
    w.volume = m_handle;
    int code = NtfsWalkFirst(&w, directory, 1);
    while (code == 0) {
      const std::uint8_t* key = ntfs::EntryKey(w.entry);
      if (ntfs::EntryKeyLength(w.entry) >= ntfs::kFnName &&
          ntfs::EntryKeyLength(w.entry) >= ntfs::kFnName + 2u * key[ntfs::kFnNameLength] &&
          key[ntfs::kFnNamespace] != kNtfsDosNamespace && visit(key, w.entry))
        break;
      code = NtfsWalkNext(&w);
    }
    NtfsWalkClose(&w);
    return code == 0 || code == kWalkNoEntry ? zerr::kSuccess : zerr::kReadFile;
  }

  static VolumeFileInfo InfoOf(const std::uint8_t* key) {
    VolumeFileInfo info;
    std::vector<std::uint16_t> units(key[ntfs::kFnNameLength]);
    std::memcpy(units.data(), ntfs::FileNameText(key), units.size() * 2);
    info.name = Utf16Name(units.data(), units.size());
    info.directory = ntfs::U32(key, ntfs::kFnAttributes) & kNtfsDirectoryFlag;
    info.size = ntfs::U64(key, ntfs::kFnDataSize);
    return info;
  }

  bool Resolve(const std::string& path, CUInt64* record, VolumeFileInfo* info) {
    const std::vector<std::string> parts = SplitVolumePath(path);
    if (parts.empty() || parts.size() > kMaxPathDepth) return false;
    CUInt64 current(ntfs::kRootRecord);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::vector<std::uint16_t> name = Utf16Of(parts[i]);
      if (name.empty()) return false;
      bool found = false;
      const bool last = i + 1 == parts.size();
      if (Walk(current, [&](const std::uint8_t* key, const std::uint8_t* entry) {
            const bool directory = ntfs::U32(key, ntfs::kFnAttributes) & kNtfsDirectoryFlag;
            if ((last || directory) && NtfsNameCompare(ntfs::FileNameText(key), key[ntfs::kFnNameLength],
                                                       name.data(), static_cast<std::uint32_t>(name.size()),
                                                       false) == 0) {
              current = NtfsFileRef::Load(entry).GetRecordNumber();
              if (last) *info = InfoOf(key);
              found = true;
            }
            return found;
          }) != zerr::kSuccess ||
          !found)
        return false;
    }
    *record = current;
    return true;
  }

  NtfsVolumeHandle* m_handle;
};

// The FAT engine's volume with its directory iterator, read only.
class CFatWinVolume : public IWinVolume, private CFatVolume {
 public:
  EngineError OpenOn(std::uint8_t disk, std::uint32_t first) { return Open(disk, first, 0, true, true); }

  bool Find(const std::string& path, VolumeFileInfo* info) override {
    Entry e;
    if (!Resolve(path, &e)) return false;
    if (info) *info = e.info;
    return true;
  }

  EngineError ListRoot(std::vector<VolumeFileInfo>* entries) override {
    entries->clear();
    return Walk(RootCluster(), [&](const Entry& e) {
      entries->push_back(e.info);
      return false;
    });
  }

  EngineError ReadAll(const std::string& path, std::uint32_t limit, std::vector<std::uint8_t>* data) override {
    Entry e;
    if (!Resolve(path, &e) || e.info.directory || e.info.size > limit) return zerr::kReadFile;
    data->clear();
    if (e.info.size == 0) return zerr::kSuccess;
    std::uint32_t size = 0;
    if (e.cluster < 2 || ReadChain(e.cluster, data, &size) != zerr::kSuccess || size < e.info.size)
      return zerr::kReadFile;
    data->resize(static_cast<std::size_t>(e.info.size));
    return zerr::kSuccess;
  }

 private:
  struct Entry {
    VolumeFileInfo info;
    std::uint32_t cluster = 0;
  };

  template <class Visit>
  EngineError Walk(std::uint32_t directory, Visit visit) {
    if (LoadDirectory(directory, 0) != zerr::kSuccess) return zerr::kReadFile;
    for (;;) {
      bool found = false;
      std::uint32_t index = 0;
      if (NextEntry(&found, &index, true) != zerr::kSuccess) return zerr::kReadFile;
      if (!found) return zerr::kSuccess;
      const std::uint8_t* raw = m_dirBuffer.data() + m_current.offset;
      // The volume label is not a file.
      if (raw[11] & 0x08) continue;
      Entry e;
      e.cluster = m_current.firstCluster;
      e.info.directory = raw[11] & 0x10;
      e.info.size = zbits::GetLE32(raw + 28);
      std::size_t n = 0;
      while (n < 261 && m_current.longName[n] && m_current.longName[n] != 0xFFFF) ++n;
      e.info.name = n ? Utf16Name(m_current.longName, n) : std::string(m_current.shortName);
      if (visit(e)) return zerr::kSuccess;
    }
  }

  bool Resolve(const std::string& path, Entry* out) {
    const std::vector<std::string> parts = SplitVolumePath(path);
    if (parts.empty() || parts.size() > kMaxPathDepth) return false;
    std::uint32_t directory = RootCluster();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      bool found = false;
      Entry hit;
      if (Walk(directory, [&](const Entry& e) {
            if ((last || e.info.directory) && SameNameNoCase(e.info.name, parts[i])) {
              hit = e;
              found = true;
            }
            return found;
          }) != zerr::kSuccess ||
          !found)
        return false;
      if (!last) {
        if (hit.cluster < 2) return false;
        directory = hit.cluster;
      }
      *out = hit;
    }
    return true;
  }
};

WinVolumeOpener g_opener = nullptr;

std::unique_ptr<IWinVolume> OpenOwnReader(CPartitionBase* partition) {
  CHardDisk* disk = partition->GetDisk();
  if (!disk) return nullptr;
  const auto bios = static_cast<std::uint8_t>(disk->GetBiosNumber());
  if (partition->IsNtfs()) return OpenNtfsWinVolume(bios, partition->GetFirstSector(), partition->GetSectorCount());
  return OpenFatWinVolume(bios, partition->GetFirstSector());
}

}  // namespace

std::vector<std::string> SplitVolumePath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 0x20);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 0x20);
    if (x != y) return false;
  }
  return true;
}

bool IsReadableVolume(CPartitionBase* partition) {
  return partition && !partition->IsFreeSpace() && !partition->IsExtended() && partition->IsFormatted() &&
         (partition->IsNtfs() || partition->IsFat());
}

std::unique_ptr<IWinVolume> OpenWinVolume(CPartitionBase* partition) {
  if (!IsReadableVolume(partition)) return nullptr;
  return g_opener ? g_opener(partition) : OpenOwnReader(partition);
}

void SetWinVolumeOpener(WinVolumeOpener opener) { g_opener = opener; }

std::unique_ptr<IWinVolume> OpenNtfsWinVolume(std::uint8_t disk, std::uint64_t first, std::uint64_t sectors) {
  NtfsVolumeHandle* handle = nullptr;
  if (NtfsVolumeOpen(disk, first, sectors, &handle) != 0) return nullptr;
  return std::make_unique<CNtfsWinVolume>(handle);
}

std::unique_ptr<IWinVolume> OpenFatWinVolume(std::uint8_t disk, std::uint32_t first) {
  auto v = std::make_unique<CFatWinVolume>();
  if (v->OpenOn(disk, first) != zerr::kSuccess) return nullptr;
  return v;
}
