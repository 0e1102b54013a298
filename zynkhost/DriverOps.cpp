// The partition objects' way into the file-system driver: one driver
// instance per mounted partition, paths and names in UTF-8.
#include "zynkhost/DriverOps.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "backup/driver/DriverFiles.h"
#include "backup/driver/ZynkProgress.h"
#include "engine/core/EngineErrors.h"
#include "engine/model/VolumeDriver.h"
#include "platform/mirlo/mirlo.h"
#include "zynkhost/DriverProgress.h"

namespace {

using ZYNK::STR_CHAR;

// Every type but archives of files (the partition's own data is never one).
constexpr std::uint32_t kMountMask = 0xFFFFEFFF;
constexpr std::uint32_t kMountOptions = 0x10000020;

bool EndOfListing(std::uint32_t rc) {
  return rc == ZYNK::ZYNK_ERR_NO_ENTRY || rc == ZYNK::ZYNK_ERR_NOT_FOUND || rc == ZYNK::ZYNK_ERR_NO_SUCH_FILE;
}

// Names come in the volume's own string type (NTFS: UTF-16).
void ToEntry(const ZYNK::t_FileInfo& info, DriverDirEntry* out) {
  if (info.strType == ZYNK::STR_UTF16) {
    std::uint16_t wide[258] = {};
    std::memcpy(wide, info.name, sizeof info.name);
    if (utf16stoutf8s(out->name, wide, sizeof out->name) < 0) out->name[0] = 0;
  } else {
    const std::size_t n = strnlen(reinterpret_cast<const char*>(info.name), sizeof info.name);
    const std::size_t keep = n < sizeof out->name ? n : sizeof out->name - 1;
    std::memcpy(out->name, info.name, keep);
    out->name[keep] = 0;
  }
  out->folder = (info.attributes & ZYNK::FILE_ATTR_DIRECTORY) != 0;
  out->size = info.size;
  out->attributes = info.attributes;
}

class CDriverVolume final : public IDriverVolume {
 public:
  explicit CDriverVolume(ZYNK::CZYNK* zynk) : m_zynk(zynk) {}
  ~CDriverVolume() override { delete m_zynk; }

  std::uint32_t GetInfo(DriverVolumeInfo* out) override {
    std::uint32_t bytesPerSector = 0;
    ZYNK::VolumeState state{};
    std::uint32_t rc = m_zynk->GetVolumeInfo(out->freeClusters, out->totalClusters, out->bytesPerCluster, out->serial,
                                             STR_CHAR, out->label, sizeof out->label - 1, &state, &bytesPerSector);
    out->label[sizeof out->label - 1] = 0;
    return rc;
  }

  std::uint32_t Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                        std::uint32_t* returned) override {
    return m_zynk->FsIoControl(code, in, inSize, out, outSize, returned);
  }

  std::uint32_t List(const char* folder, bool (*visit)(const DriverDirEntry&, void*), void* context) override {
    std::string pattern(folder);
    if (pattern.empty() || pattern.back() != '/') pattern.push_back('/');
    pattern.push_back('*');
    auto info = std::make_unique<ZYNK::t_FileInfo>();
    void* search = nullptr;
    std::uint32_t rc = m_zynk->FindFirst(STR_CHAR, pattern.c_str(), *info, search);
    if (EndOfListing(rc)) return 0;
    if (rc != 0) return rc;
    DriverDirEntry entry;
    for (;;) {
      ToEntry(*info, &entry);
      if (std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0 && !visit(entry, context)) break;
      rc = m_zynk->FindNext(search, *info);
      if (rc != 0) break;
    }
    (void)m_zynk->FindClose(search);
    return EndOfListing(rc) ? 0 : rc;
  }

  std::uint32_t Stat(const char* path, DriverDirEntry* out) override {
    auto info = std::make_unique<ZYNK::t_FileInfo>();
    const std::uint32_t rc = m_zynk->GetFSObjInfo(STR_CHAR, path, *info);
    if (rc == 0) ToEntry(*info, out);
    return rc;
  }

  std::uint32_t Unlink(const char* path) override { return m_zynk->Unlink(STR_CHAR, path); }

  std::uint32_t ReadAt(const char* path, std::uint64_t offset, void* buffer, std::uint32_t length,
                       std::uint32_t* done) override {
    void* file = nullptr;
    std::uint32_t rc = m_zynk->Open(file, STR_CHAR, path, 0);
    if (rc != 0) return rc;
    rc = m_zynk->Seek(file, offset, ZYNK::SEEK_ORIG_START);
    if (rc == 0) rc = m_zynk->Read(*done, buffer, length, file);
    const std::uint32_t closed = m_zynk->Close(file);
    return rc != 0 ? rc : closed;
  }

  std::uint32_t WriteAt(const char* path, std::uint64_t offset, const void* data, std::uint32_t length) override {
    void* file = nullptr;
    std::uint32_t rc = m_zynk->Open(file, STR_CHAR, path, 0);
    if (rc != 0) return rc;
    std::uint32_t done = 0;
    rc = m_zynk->Seek(file, offset, ZYNK::SEEK_ORIG_START);
    if (rc == 0) rc = m_zynk->Write(done, data, length, file);
    if (rc == 0 && done != length) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
    if (rc == 0) rc = m_zynk->Flush(file);
    const std::uint32_t closed = m_zynk->Close(file);
    if (rc == 0) rc = closed;
    if (rc == 0) rc = m_zynk->FlushAll();
    return rc;
  }

  std::uint32_t Create(const char* path) override {
    void* file = nullptr;
    std::uint32_t rc = m_zynk->Open(file, STR_CHAR, path, ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_TRUNCATE);
    if (rc != 0) return rc;
    rc = m_zynk->Flush(file);
    const std::uint32_t closed = m_zynk->Close(file);
    if (rc == 0) rc = closed;
    if (rc == 0) rc = m_zynk->FlushAll();
    return rc;
  }

  std::uint32_t RemoveDir(const char* path) override {
    std::uint32_t rc = m_zynk->RmDir(STR_CHAR, path);
    if (rc == 0) rc = m_zynk->FlushAll();
    return rc;
  }

  std::uint32_t MakeDir(const char* path) override {
    std::uint32_t rc = m_zynk->MkDir(STR_CHAR, path);
    if (rc == 0) rc = m_zynk->FlushAll();
    return rc;
  }

  std::uint32_t SetAttributes(const char* path, std::uint32_t attributes) override {
    std::uint32_t rc = m_zynk->SetAttr(STR_CHAR, path, attributes);
    if (rc == 0) rc = m_zynk->FlushAll();
    return rc;
  }

  std::uint32_t Rename(const char* oldPath, const char* newPath) override {
    std::uint32_t rc = m_zynk->Rename(STR_CHAR, oldPath, newPath);
    if (rc == 0) rc = m_zynk->FlushAll();
    return rc;
  }

 private:
  ZYNK::CZYNK* m_zynk;
};

IDriverVolume* Mount(ZYNK::CRWBlock* device, std::uint32_t* fsType, std::uint32_t* code) {
  *code = 0;
  ZYNK::CMemoryManager* manager = ZYNK_GetMemoryManager();
  auto* zynk = new (manager) ZYNK::CZYNK(manager);
  if (!zynk) {
    *code = ZYNK::ZYNK_ERR_NO_MEMORY;
    return nullptr;
  }
  *code = zynk->Init(ZYNK_GetStringsService(), device, kMountMask, ZYNK_GetTimeService(), fsType, kMountOptions);
  CDriverVolume* volume = *code == 0 ? new (std::nothrow) CDriverVolume(zynk) : nullptr;
  if (!volume) {
    if (*code == 0) *code = ZYNK::ZYNK_ERR_NO_MEMORY;
    delete zynk;
  }
  return volume;
}

std::uint32_t Check(std::uint32_t fsType, ZYNK::CRWBlock* device, bool write, bool option, std::uint8_t report[88],
                    std::uint32_t message) {
  ZYNK::CHKDSK_INFO info{};
  const std::uint32_t rc = ZYNK::CZYNK::CheckFs(fsType, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), device,
                                                ZYNK_GetTimeService(), DriverMessageOf(message), write, option, info);
  std::memcpy(report, &info, sizeof info);
  return rc;
}

std::uint32_t Defragment(std::uint32_t fsType, ZYNK::CRWBlock* device, const std::uint8_t* options,
                         std::uint8_t* report, std::uint32_t reportSize, std::uint32_t message) {
  std::uint32_t used = 0;
  return ZYNK::CZYNK::DefragFs(fsType, ZYNK_GetMemoryManager(), device, ZYNK_GetStringsService(),
                               ZYNK_GetTimeService(), DriverMessageOf(message),
                               reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(options),
                               reinterpret_cast<ZYNK::ZYNK_DEFRAG_REPORT*>(report), reportSize, &used, nullptr);
}

std::int32_t KindOf(std::uint32_t fsType) { return MapFsType(static_cast<std::int32_t>(fsType), 1); }

// The driver API library's instance on a device the model deletes goes first.
void BlockGone(ZYNK::CRWBlock* device) { (void)NotifyBlockDeviceGone(device); }

bool FormatLimits(std::uint32_t fsType, std::uint64_t sectors, std::uint32_t* standard, std::uint32_t* smallest,
                  std::uint32_t* largest) {
  ZYNK::t_FormatParams limits{};
  if (!ZYNK::CZYNK::GetFsFormatParameters(fsType, sectors, 512, &limits)) return false;
  *standard = limits.standard;
  *smallest = limits.smallest;
  *largest = limits.largest;
  return true;
}

std::uint32_t Format(std::uint32_t fsType, ZYNK::CRWBlock* device, std::uint32_t sectorSize, std::uint32_t clusterSize,
                     const char* label, const std::uint8_t options[16], bool quick, std::uint32_t message) {
  ZYNK::OptFormat opt{};
  static_assert(sizeof opt == 16);
  std::memcpy(&opt, options, sizeof opt);
  CZynkProgress fallback(1);
  fallback.SetSinks(nullptr, nullptr);
  ZYNK::IMessage* sink = message ? DriverMessageOf(message) : &fallback;
  std::uint32_t rc = ZYNK::CZYNK::FormatFs(fsType, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), device,
                                           ZYNK_GetTimeService(), sink, quick, std::uint16_t(sectorSize), clusterSize,
                                           STR_CHAR, label ? label : "", &opt);
  if (rc == 0) rc = device->Flush();
  return rc;
}

const VolumeDriverServices kVolumeDriverServices = {Mount,  Check,           Defragment,         ZynkErrorToEngineError,
                                        KindOf, OpenDriverMessage, CloseDriverMessage, BlockGone,
                                        FormatLimits, Format};

}  // namespace

void RegisterDriverOps() { SetDriverServices(&kVolumeDriverServices); }
void UnregisterDriverOps() { SetDriverServices(nullptr); }
