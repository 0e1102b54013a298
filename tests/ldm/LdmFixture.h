#pragma once
// Writes Windows dynamic-disk (LDM) databases onto disk images for tests:
// an MBR with one type-0x42 container, the private header (sectors 6, N-1
// and N-192), the table of contents and the database in the last 2,048
// sectors, and the volumes' data placed on the members as the layout says.
// No Linux tool writes LDM; ldmtool reads what this writes.
#include <cstdint>
#include <string>
#include <vector>

namespace ldmfix {

inline constexpr std::uint64_t kLogicalStart = 63;   // sectors
inline constexpr std::uint64_t kConfigSectors = 2048;

enum class Kind { kSimple, kSpanned, kStriped, kMirror, kRaid5 };

// One piece of a volume on a disk; for a mirror `column` is the plex.
struct Member {
  int disk = 0;
  std::uint64_t start = 0;         // 512-byte sectors from the logical disk start
  std::uint64_t size = 0;
  std::uint64_t volumeOffset = 0;  // sectors within the volume (within the column for striped/RAID-5)
  std::uint32_t column = 0;
};

struct Volume {
  std::string name;
  Kind kind = Kind::kSimple;
  std::uint64_t size = 0;          // sectors
  std::uint32_t stripe = 0;        // sectors, striped and RAID-5
  std::uint32_t columns = 0;
  std::vector<Member> members;
};

struct Config {
  std::string groupName = "TestDg0";
  std::uint64_t diskSectors = 65536;  // in sectors of sectorSize
  int disks = 1;
  std::uint64_t committed = 10;    // the database's committed sequence
  std::uint64_t configSectors = kConfigSectors;  // the configuration area at the end
  // The disk's sector size. LBAs of the private header, the table of
  // contents and the configuration count these sectors; partition starts,
  // sizes and volume offsets always count 512-byte sectors.
  std::uint32_t sectorSize = 512;
  // A GPT dynamic disk: the images already hold a GPT (made by sgdisk) with
  // an LDM metadata and an LDM data partition at these sectors; the private
  // header and the database go into the metadata partition and the tables
  // are left alone.
  bool gpt = false;
  std::uint64_t metaStart = 0, metaSectors = 0, dataStart = 0, dataSectors = 0;
  std::uint64_t LogicalStart() const { return gpt ? dataStart : kLogicalStart; }
  std::vector<Volume> volumes;
};

// GUID texts the fixture uses (stable, for comparisons).
std::string GroupGuid();
std::string DiskGuid(int disk);
std::string VolumeGuid(int volume);

// Creates the images (diskSectors each) and writes tables, headers and
// databases. False with a message when the configuration cannot be written.
bool Write(const Config& config, const std::vector<std::string>& images, std::string* error);

// Places `data` (volume.size sectors) on the members of volume `index`,
// with parity for RAID-5.
bool WriteVolumeData(const Config& config, int index, const std::vector<std::string>& images,
                     const std::string& data, std::string* error);

// Where volume sector v of a volume lives: (disk, absolute 512-byte sector).
struct Place {
  int disk = -1;
  std::uint64_t sector = 0;
};
Place Locate(const Volume& volume, std::uint64_t v, int plex = 0, std::uint32_t sectorSize = 512,
             std::uint64_t logicalStart = kLogicalStart);
// RAID-5: disk and sector of the parity of the row holding volume sector v.
Place ParityOf(const Volume& volume, std::uint64_t v, std::uint32_t sectorSize = 512,
               std::uint64_t logicalStart = kLogicalStart);

}  // namespace ldmfix
