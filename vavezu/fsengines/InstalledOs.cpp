// Installed-system detection: the boot sector's own code and texts name a
// family, the loader files in the root folder tell its version.
#include "vavezu/fsengines/InstalledOs.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/ntfs/NtfsFileAccess.h"

namespace {

using fscore::IsFat;

bool Contains(const std::vector<std::uint8_t>& text, std::string_view what) {
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size()).find(what) != std::string_view::npos;
}

// The file's bytes as searchable text.
void AsText(std::vector<std::uint8_t>* data) {
  data->push_back(0);
  NulsToSpaces(data->data(), data->size());
}

int NtfsSystem(const FsJobParams& job) {
  NtfsVolumeHandle* volume = nullptr;
  NtfsFile* file = nullptr;
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  int found = fscore::kOsNone;
  if (NtfsVolumeOpen(job.disk, job.firstSector, job.sectorCount, &volume) == 0 &&
      NtfsFileOpen(volume, u"\\ntldr", &file) == 0 && NtfsFileReadAll(file, &buffer, &size) == 0 && size != 0) {
    std::vector<std::uint8_t> text(buffer, buffer + size);
    AsText(&text);
    found = Contains(text, "<Windows root>") || Contains(text, "<windows 2000 root>") || !Contains(text, "NTDETECT V4")
                ? fscore::kOsWin2000
                : fscore::kOsWinNt4;
  }
  std::free(buffer);
  NtfsFileClose(&file);
  NtfsVolumeClose(&volume);
  return found;
}

// The FAT volume's root files, read through the core's FAT cache.
class CFatRoot {
 public:
  explicit CFatRoot(const FsJobParams& job) : m_first(job.firstSector) {
    if (GetDriveParameters(job.disk, &m_drive, 0) != 0) return;
    m_io = FsSectorIo::OnDrive(m_drive);
    m_ok = ProbeVolume(m_io, m_first, 0, job.sectorCount, &m_info) == 0 && IsFat(m_info.fsType);
  }
  ~CFatRoot() { CloseFsContext(&m_info); }
  bool Exists(const char* name) {
    std::uint32_t size = 0;
    return m_ok && FatReadRootFile(m_io, m_first, m_info, name, nullptr, &size) == 0;
  }
  // The file's size; false when it is missing or cannot be read.
  bool Size(const char* name, std::uint32_t* size) {
    return m_ok && FatReadRootFile(m_io, m_first, m_info, name, nullptr, size) == 0;
  }
  bool Read(const char* name, std::vector<std::uint8_t>* text) {
    std::uint32_t size = 0;
    if (!m_ok || FatReadRootFile(m_io, m_first, m_info, name, text, &size) != 0) return false;
    AsText(text);
    return true;
  }

 private:
  DriveParams m_drive{};
  FsSectorIo m_io;
  std::uint64_t m_first;
  FsVolumeInfo m_info{};
  bool m_ok = false;
};

int FatSystem(const FsJobParams& job, int hint) {
  CFatRoot root(job);
  std::vector<std::uint8_t> text;
  switch (hint) {
    case fscore::kOsWinNt: {
      if (!root.Read("NTLDR      ", &text) || text.size() <= 1) return fscore::kOsNone;
      const int found = Contains(text, "NTDETECT V4") ? fscore::kOsWinNt4 : fscore::kOsWinNt;
      return root.Exists("BOOT    INI") ? found : fscore::kOsNone;
    }
    case fscore::kOsWin2000:
      return root.Exists("NTLDR      ") ? fscore::kOsWin2000 : fscore::kOsNone;
    case fscore::kOsMsDos: {
      std::uint32_t size = 0;
      if (!root.Size("IO      SYS", &size)) return fscore::kOsNone;
      if (size <= 51199) return fscore::kOsMsDos;
      if (!root.Read("IO      SYS", &text)) return fscore::kOsNone;
      if (Contains(text, "FAT32")) return fscore::kOsWin98;
      if (!root.Exists("COMMAND COM")) return fscore::kOsWin95;
      if (!root.Read("COMMAND COM", &text)) return fscore::kOsNone;
      return Contains(text, "Millennium") ? fscore::kOsWin98 : fscore::kOsWin95;
    }
    default:
      return fscore::kOsNone;
  }
}

}  // namespace

void NulsToSpaces(std::uint8_t* buffer, std::size_t length) {
  if (length == 0) return;
  buffer[length - 1] = 0;
  for (std::size_t i = 0; i + 1 < length; ++i)
    if (buffer[i] == 0) buffer[i] = ' ';
}

int BootSectorOsHint(const FsJobParams& job, const char* text) {
  const std::string_view t(text);
  const auto has = [&](std::string_view what) { return t.find(what) != std::string_view::npos; };
  if (IsFat(job.fsType)) {
    if (has("NTLDR")) return has("BOOT") ? fscore::kOsWinNt : fscore::kOsWin2000;
    return has("IO      SYS") ? fscore::kOsMsDos : fscore::kOsNone;
  }
  if (job.fsType == fscore::kFsNtfs) {
    if (has("NTFS")) return has("Ctrl") ? fscore::kOsWin2000 : fscore::kOsWinNt;
    return fscore::kOsNone;
  }
  return -1;
}

int DetectInstalledOs(const FsJobParams& job) {
  DriveParams drive{};
  std::uint8_t boot[512];
  if (GetDriveParameters(job.disk, &drive, 0) != 0 || AbsRW(0, &drive, job.firstSector, 1, boot) != 0 ||
      zbits::GetLE16(boot + 510) != 0xAA55)
    return fscore::kOsNone;
  // Our own boot sectors keep the code of the system they were made for.
  if (std::memcmp(boot + 3, "VANDREL#", 8) == 0) return fscore::kOsOwnBootCode | static_cast<std::int8_t>(boot[509]);
  if (!IsFat(job.fsType) && job.fsType != fscore::kFsNtfs) return fscore::kOsNone;
  NulsToSpaces(boot, sizeof boot);
  if (job.fsType == fscore::kFsNtfs) return NtfsSystem(job);
  return FatSystem(job, BootSectorOsHint(job, reinterpret_cast<const char*>(boot)));
}
