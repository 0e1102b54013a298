#include "zynkhost/TempFiles.h"

#include <string>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "backup/driver/PartitionRWBlock.h"
#include "bio/BlockDevices.h"
#include "vavezu/core/TempFiles.h"
#include "zynkapi/zynkapi.h"

namespace {

// The one partition a job keeps its files on, opened on first use and kept
// until the job lets go, so that the driver mounts its volume once.
struct Partition {
  std::uint8_t disk = 0;
  std::uint32_t first = 0;
  CPartitionRWBlock* device = nullptr;
};
Partition g_open;

void Release() {
  if (!g_open.device) return;
  (void)ZYNKInformRWBlockDestroy(g_open.device);
  g_open.device->Release();
  g_open = Partition{};
}

// The device from the partition's first sector to the disk's end: its
// volume knows its own size.
CPartitionRWBlock* Device(std::uint8_t disk, std::uint32_t first) {
  if (g_open.device && g_open.disk == disk && g_open.first == first) return g_open.device;
  Release();
  if (disk < bio::kDriveBase) return nullptr;
  const std::uint64_t end = GetDiskSizeSectors(disk - bio::kDriveBase);
  auto* device = new CPartitionRWBlock;
  if (end <= first || device->OpenSectors(disk, first, end) != 0) {
    device->Release();
    return nullptr;
  }
  g_open = Partition{disk, first, device};
  return device;
}

std::string Path(const char* name) { return std::string("/") + name; }

// One file opened for the call and closed after it: closing writes the
// volume's tables, the device's sync puts everything on the disk.
template <typename Work>
std::uint32_t WithFile(std::uint8_t disk, std::uint32_t first, const char* name, const char* mode, Work work) {
  CPartitionRWBlock* device = Device(disk, first);
  if (!device) return ZYNK::ZYNK_ERR_CANT_OPEN_FILE;
  void* file = ZYNKOpenFile(device, ZYNK_PATH_BYTES, Path(name).c_str(), mode);
  if (!file) return ZYNKGetLastError() ? ZYNKGetLastError() : std::uint32_t(ZYNK::ZYNK_ERR_CANT_OPEN_FILE);
  std::uint32_t rc = work(file);
  const std::uint32_t closed = ZYNKCloseFile(file);
  if (rc == 0) rc = closed;
  if (rc == 0 && mode[0] != 'r') rc = device->Flush();
  return rc;
}

std::uint32_t Create(std::uint8_t disk, std::uint32_t first, const char* name) {
  return WithFile(disk, first, name, "w+b", [](void*) { return 0u; });
}

std::uint32_t Write(std::uint8_t disk, std::uint32_t first, const char* name, std::uint64_t offset, const void* data,
                    std::uint32_t bytes) {
  return WithFile(disk, first, name, "r+b", [&](void* file) {
    ZYNK_RETURN_IF_ERROR(ZYNKSetFilePointer(file, offset, ZYNK_FROM_START));
    std::uint32_t done = 0;
    ZYNK_RETURN_IF_ERROR(ZYNKWriteFile(file, data, bytes, &done));
    return done == bytes ? 0u : std::uint32_t(ZYNK::ZYNK_ERR_CANT_WRITE);
  });
}

std::uint32_t Read(std::uint8_t disk, std::uint32_t first, const char* name, std::uint64_t offset, void* data,
                   std::uint32_t bytes, std::uint32_t* done) {
  *done = 0;
  return WithFile(disk, first, name, "rb", [&](void* file) {
    ZYNK_RETURN_IF_ERROR(ZYNKSetFilePointer(file, offset, ZYNK_FROM_START));
    return ZYNKReadFile(file, data, bytes, done);
  });
}

std::uint32_t Size(std::uint8_t disk, std::uint32_t first, const char* name, std::uint64_t* bytes) {
  return WithFile(disk, first, name, "rb", [&](void* file) { return ZYNKGetFileSize(file, bytes); });
}

std::uint32_t Remove(std::uint8_t disk, std::uint32_t first, const char* name) {
  CPartitionRWBlock* device = Device(disk, first);
  if (!device) return ZYNK::ZYNK_ERR_CANT_OPEN_FILE;
  const std::uint32_t rc = ZYNKDeleteFile(device, ZYNK_PATH_BYTES, Path(name).c_str());
  return rc == 0 ? device->Flush() : rc;
}

const TempFileServices kFiles = {Create, Write, Read, Size, Remove, Release};

}  // namespace

void RegisterTempFiles() { SetTempFileServices(&kFiles); }
void UnregisterTempFiles() {
  Release();
  SetTempFileServices(nullptr);
}
