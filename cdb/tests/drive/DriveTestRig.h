#pragma once
// What the drive tests share: emulated drives installed as the library's
// transport, pauses counted instead of slept, the library's lines kept.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cdb/cdb.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/mmcdrive/MmcDrive.h"

namespace drivetest {

// Sum and number of the pauses the library asked for since the last reset.
std::atomic<uint64_t>& PausedMs();
std::atomic<uint32_t>& Pauses();
void ResetPauses();
// Every line the library printed since the last reset.
std::string Lines();
void ResetLines();

// Drives on media in a temporary folder, the library started over them with
// a small cache, stopped again at the end.
class Library {
 public:
  explicit Library(std::vector<mmcemu::DriveModel> models = {mmcemu::DriveModel{}}, int32_t cacheObjects = 8);
  ~Library();
  mmcemu::Drive& Drive(size_t i) { return *m_drives[i]; }
  std::string File(const std::string& name) const { return m_dir.File(name); }
  bool Load(size_t drive, mmcemu::Medium medium, uint32_t blocks);
  int32_t InitStatus() const { return m_init; }

 private:
  testrig::TempDir m_dir;
  std::vector<std::unique_ptr<mmcemu::Drive>> m_drives;
  std::unique_ptr<mmcemu::Rig> m_rig;
  int32_t m_init = -1;
};

// Writes an image file through one session; the close's status is returned.
int32_t BurnImage(uint8_t drive, const std::string& image, int32_t flags, const char* name = "image.iso");

}  // namespace drivetest
