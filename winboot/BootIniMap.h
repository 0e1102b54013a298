#pragma once
// The BOOT.INI lines of one disk's boot partitions against the Windows
// installations really on the disk: lines that lost their installation are
// rebound, installations without a line get one, lines that name nothing
// are removed, and the changed files are written back.
#include <cstdint>
#include <string>
#include <vector>

#include "winboot/WinVersion.h"

class CHardDisk;
class CPartitionBase;

namespace bootini {
inline constexpr std::uint8_t kResolved = 0x01, kScsi = 0x02, kAdd = 0x04, kRewrite = 0x08, kDefault = 0x10,
                              kOtherDisk = 0x20;
}  // namespace bootini

struct BootEntry {
  std::uint32_t rdisk = 0, partition = 0;
  std::uint8_t flags = 0;
  std::string path;  // at most 31 characters
};

struct BootPartitionRecord {
  std::uint32_t arc = 0;
  WinVersionCode loaderVersion = 0;
  CPartitionBase* partition = nullptr;
  std::vector<BootEntry> entries;
};

struct BootIniInstall {
  std::uint32_t diskIndex = 0, arc = 0;
  WinVersionCode version = 0;
  std::string folder;                // at most 31 characters
  std::vector<std::size_t> links;    // boot partition records that boot it
};

// The ARC partition number of a partition of the disk: 1 for none, free
// space or an extended partition.
std::uint32_t ArcPartitionNumber(CHardDisk* disk, CPartitionBase* partition);
// The loader's version guessed from the sizes of NTLDR and NTDETECT.COM.
WinVersionCode LoaderVersionFromSizes(std::uint64_t ntldr, std::uint64_t ntdetect);

class CBootIniMap {
 public:
  // 0, or 1 for a null or dynamic disk or a map past its capacity.
  int Scan(CHardDisk* disk);
  // True when at least one BOOT.INI was written.
  bool Correct();

  const std::vector<BootPartitionRecord>& Records() const { return m_records; }
  const std::vector<BootIniInstall>& Installs() const { return m_installs; }

 private:
  bool Reserve(std::size_t bytes);
  bool Link(std::size_t install, std::size_t record);
  void Unlink(std::size_t install, std::size_t record);
  int FindInstall(const BootEntry& e) const;
  void PlanRebinding(bool* changed);
  void AddEntries(bool* changed);
  bool WriteRecord(BootPartitionRecord& r);
  std::string DisplayName(const BootIniInstall& i) const;

  CHardDisk* m_disk = nullptr;
  std::size_t m_used = 0;  // bytes of the 8,192-byte arena the records take
  std::vector<BootPartitionRecord> m_records;
  std::vector<BootIniInstall> m_installs;
};
