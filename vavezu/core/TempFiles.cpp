#include "vavezu/core/TempFiles.h"

#include "vavezu/core/Restart.h"

namespace {

TempFileServices g_files;

// The temp partition of the job the restart record holds.
std::uint8_t Disk() { return RestartRecord().tempDisk; }
std::uint32_t First() { return RestartRecord().moveCount.Get(); }

}  // namespace

void SetTempFileServices(const TempFileServices* services) { g_files = services ? *services : TempFileServices{}; }

bool TempFilesAvailable() { return g_files.create != nullptr && First() != 0; }

bool TempFileCreate(const char* name) { return TempFilesAvailable() && g_files.create(Disk(), First(), name) == 0; }

bool TempFileWriteAt(const char* name, std::uint64_t offset, const void* data, std::uint32_t bytes) {
  return TempFilesAvailable() && g_files.write(Disk(), First(), name, offset, data, bytes) == 0;
}

bool TempFileReadAt(const char* name, std::uint64_t offset, void* data, std::uint32_t bytes) {
  std::uint32_t done = 0;
  return TempFilesAvailable() && g_files.read(Disk(), First(), name, offset, data, bytes, &done) == 0 &&
         done == bytes;
}

bool TempFileReplace(const char* name, const void* data, std::uint32_t bytes) {
  return TempFileCreate(name) && (bytes == 0 || TempFileWriteAt(name, 0, data, bytes));
}

bool TempFileLoad(const char* name, std::vector<std::uint8_t>* data) {
  std::uint64_t bytes = 0;
  if (!TempFilesAvailable() || g_files.size(Disk(), First(), name, &bytes) != 0 || bytes > 0x7FFFFFFFu) return false;
  data->assign(static_cast<std::size_t>(bytes), 0);
  return bytes == 0 || TempFileReadAt(name, 0, data->data(), static_cast<std::uint32_t>(bytes));
}

void TempFileRemove(const char* name) {
  if (TempFilesAvailable()) (void)g_files.remove(Disk(), First(), name);
}

void TempFilesRelease() {
  if (g_files.release) g_files.release();
}
