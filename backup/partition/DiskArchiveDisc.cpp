/*
 * Stages a disk archive in a temporary folder, then lets a disc set copy it into room reserved on
 * its discs. Attach sets the room's size and a copy callback, and SetReady opens that callback
 * once the archive is finished. For archives without volumes, one function runs the whole
 * sequence, from staging to ending the disc run.
 */
#include "backup/partition/DiskArchiveDisc.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/partition/ArchiveRecords.h"
#include "common/Packed.h"

namespace backup {
namespace {

constexpr EngineError kCannotCreate = 65563;  // "Can't open/create file"
constexpr EngineError kDescriptorTooLarge = 69655;

}  // namespace

StagedDescriptor::StagedDescriptor() {
  std::error_code ec;
  // mkdtemp replaces the X's in place, so afterwards the pattern holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "zynk-disc-XXXXXX").string();
  // The folder is the owner's alone.
  if (ec || !::mkdtemp(pattern.data())) {
    m_status = kCannotCreate;
    return;
  }
  m_folder = pattern;
  m_path = (m_folder / "DISK.ZQA").string();
}

StagedDescriptor::~StagedDescriptor() {
  std::error_code ec;
  // The folder name is empty when construction failed, so nothing is removed then.
  if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
}

std::uint64_t StagedDescriptor::StagedBytes() const {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(m_path, ec);
  return ec ? 0 : std::uint64_t{n};
}

// The callback keeps `this`, so the object must outlive the set's last call to it.
void StagedDescriptor::Attach(cdarc::DiscSet* set, std::uint64_t reserved) {
  set->descriptorBytes = reserved;
  set->writeDescriptor = [this, reserved](CNAFile* out) -> EngineError {
    if (!m_ready) return 0;  // not this disc's: its room stays zero
    std::FILE* f = std::fopen(m_path.c_str(), "rb");
    if (!f) return zerr::kReadFile;
    std::vector<char> chunk(64 * 1024);
    std::uint64_t copied = 0;
    EngineError e = 0;
    for (std::size_t n; e == 0 && (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;) {
      copied += n;
      // Checked before the write, so no byte past the room goes out: with 49640 reserved, a
      // 50000-byte file fails on its first chunk.
      if (copied > reserved) e = kDescriptorTooLarge;
      else e = EngineError(out->WriteFile(chunk.data(), std::uint32_t(n)));
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart.
    if (e == 0 && std::ferror(f)) e = zerr::kReadFile;
    std::fclose(f);
    if (e == 0 && copied == 0) e = zerr::kReadFile;
    return e;
  };
}

// 63 track sectors and a 1000-byte header give 32256 + 1000 + 16384 = 49640 bytes; a track of 0
// counts as one sector.
std::uint64_t DescriptorRoom(std::uint32_t trackSectors, std::uint64_t headerBytes) {
  return std::uint64_t{std::max<std::uint32_t>(trackSectors, 1)} * 512 + headerBytes + 16384;
}

EngineError WriteDescriptorOnlyDisc(const std::uint8_t* rec, std::uint32_t length, std::uint32_t diskIndex,
                                    const char* path, std::uint64_t room,
                                    const std::function<EngineError(const char* staged)>& write) {
  StagedDescriptor staged;
  ZRETURN_IF_ERROR(staged.Status());
  // The set's session is the one the archive is created with.
  cdarc::DiscRun run(true, rec, length, diskIndex, 0, path, true);
  EngineError e = write(staged.Path().c_str());
  if (e == 0) {
    // The archive is whole before the disc is made: its room is at least its size.
    staged.Attach(&run.Set(), std::max(room, staged.StagedBytes()));
    staged.SetReady(true);
    run.Begin();
    const std::uint32_t burner = zbits::GetLE32(rec + kBackupBurnerOffset);
    const std::uint32_t speed = zbits::GetLE32(rec + kBackupBurnSpeedOffset);
    e = cdarc::WriteFilesOnlyDisc(std::uint8_t(burner), speed, path);
  }
  return run.End(e);
}

}  // namespace backup
