#pragma once
// The shared images of the core's tests: what each recipe makes and what
// the tests that read it expect of it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/model/PartitionRecord.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/FsRecords.h"

namespace corefix {

using testrig::Fs;

// FAT volumes at the cluster counts where the type changes, and of each
// type with files ("fscore-fat-bounds": one image per row, named by it).
struct FatCase {
  const char* name;
  Fs fs;
  std::uint32_t sectors;
  std::vector<std::string> args;
  std::uint8_t type;           // expected type code
  std::uint32_t clusters;      // expected cluster count (0: any)
  std::uint32_t patchTotal;    // when not 0: the 16-bit total is lowered to this
  std::uint8_t partType;
  const char* label;
};

inline const std::map<std::string, std::string> kFatFiles = {
    {"README.TXT", "a short file\n"},
    {"DATA/BLOB.BIN", std::string(200000, 'b')},
    {"DATA/MORE/ODD.TXT", std::string(5000, 'o')}};

inline const std::vector<FatCase>& FatCases() {
  static const std::vector<FatCase> cases = {
      {"fat12_4084", Fs::kFat12, 4141, {"-a", "-s", "1", "-R", "1", "-r", "512"}, 1, 4084, 0, 0x01, "BOUNDARY"},
      // mkfs.fat makes no FAT16 with fewer than 4,087 clusters; two fewer
      // sectors in the recorded size give the smallest FAT16.
      {"fat16_4085", Fs::kFat16, 4152, {"-a", "-s", "1", "-R", "1", "-r", "512"}, 0, 4085, 4150, 0x04, "BOUNDARY"},
      {"fat16_65524", Fs::kFat16, 66069, {"-a", "-s", "1", "-R", "1", "-r", "512"}, 0, 65524, 0, 0x06, "BOUNDARY"},
      {"fat32_65525", Fs::kFat32, 66581, {"-a", "-s", "1", "-R", "32"}, 2, 65525, 0, 0x0B, "BOUNDARY"},
      {"fat12_files", Fs::kFat12, 16000, {}, 1, 0, 0, 0x01, "TWELVE"},
      {"fat16_files", Fs::kFat16, 81920, {}, 0, 0, 0, 0x06, "SIXTEEN"},
      {"fat32_files", Fs::kFat32, 600000, {}, 2, 0, 0, 0x0C, "THIRTYTWO"},
  };
  return cases;
}

// Contents that do not compress into runs of one byte.
inline std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// "fscore-fat32-half": a disk with a 64 MiB FAT32 volume of 512-byte
// clusters at sector 2048, about half of it in files.
inline constexpr std::uint32_t kHalfFirst = 2048;
inline constexpr std::uint32_t kHalfSectors = 131072;
inline std::map<std::string, std::string> HalfFiles() {
  std::map<std::string, std::string> f;
  for (int i = 0; i < 12; ++i) f["DATA/F" + std::to_string(i) + ".BIN"] = Noise(2500000 + i * 7919, i + 1);
  f["SMALL.TXT"] = "small\n";
  return f;
}

// "fscore-fat16-disk": a disk with a 20 MiB FAT16 volume at sector 2048 and
// 1 MiB behind it.
inline constexpr std::uint32_t kWipeFirst = 2048;
inline constexpr std::uint32_t kWipeSectors = 40960;
inline const std::map<std::string, std::string> kWipeFiles = {{"KEEP.TXT", "kept\n"},
                                                             {"DIR/BIG.BIN", std::string(300000, 'k')}};

// "fscore-probe-volumes": one volume of each kind the model's probe knows,
// named by its type code.
struct ProbeVolume {
  Fs fs;
  std::uint64_t bytes;
  std::uint8_t kind;
};
inline constexpr ProbeVolume kProbeVolumes[] = {
    {Fs::kFat12, 4u << 20, 1}, {Fs::kFat16, 32u << 20, 0}, {Fs::kFat32, 300u << 20, 2}, {Fs::kNtfs, 16u << 20, 4},
    {Fs::kExt2, 16u << 20, 5}, {Fs::kExt3, 16u << 20, 8},  {Fs::kSwap, 8u << 20, 7}};

// "fscore-fat16-root100": a 20 MB FAT16 volume with 100 files in its root.
inline std::map<std::string, std::string> RootFiles() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 100; ++i) files["F" + std::to_string(i) + ".TXT"] = "x";
  return files;
}

// "fscore-ntfs-disk" and "fscore-ntfs-full": a 100 MiB MBR disk with one
// NTFS partition at sector 2048 (type 7) of the given size, filled through
// ntfs-3g with noise files to about the given share of it, small files in
// folders, a hard link and a stream; the rest of the disk free.
inline constexpr std::uint32_t kNtfsFirst = 2048;
inline constexpr std::uint64_t kNtfsDiskBytes = 100ull << 20;
struct NtfsDiskShape {
  std::uint32_t sectors;
  std::uint32_t percentFull;
};
inline constexpr NtfsDiskShape kNtfsDisk = {81920, 55};
inline constexpr NtfsDiskShape kNtfsFull = {32768, 95};
inline std::map<std::string, std::string> NtfsDiskFiles(const NtfsDiskShape& shape) {
  std::map<std::string, std::string> f;
  for (int i = 0; i < 40; ++i) f["tree/d" + std::to_string(i % 7) + "/small" + std::to_string(i) + ".txt"] =
      Noise(100 + i * 37, 500 + i);
  f["readme.txt"] = "kept across every resize\n";
  f["readme.txt:note"] = "a stream of the readme";
  // Noise files of 512 KiB up to the share, less the metadata and the
  // small files.
  const std::uint64_t want = std::uint64_t{shape.sectors} * 512 * shape.percentFull / 100;
  const std::uint64_t meta = std::uint64_t{shape.sectors} * 512 / 16 + (3u << 19);
  for (std::uint64_t used = 0, i = 0; used + meta + (512u << 10) <= want; used += 512u << 10, ++i)
    f["data/blob" + std::to_string(i) + ".bin"] = Noise(512u << 10, 9000 + static_cast<std::uint32_t>(i));
  // Written last, so their data lies high: a file whose 40 streams need an
  // attribute list and extension records, which a shrink rewrites together.
  if (shape.percentFull < 90) {
    f["zz/streams.txt"] = "a file of many streams\n";
    for (int i = 0; i < 40; ++i)
      f["zz/streams.txt:s" + std::to_string(i)] = std::string(6000, static_cast<char>('a' + i % 26)) + std::to_string(i);
  }
  return f;
}

// Every alternate data stream of a volume (a plain file), through one
// read-only ntfs-3g mount that shows streams as attributes, as getfattr
// dumps them with the mount's path cut off.
inline std::string StreamsOf(const std::string& volume) {
  testrig::ReadOnlyMount mount(volume, testrig::Fs::kNtfs, "streams_interface=xattr");
  EXPECT_TRUE(mount.ok()) << mount.error();
  if (!mount.ok()) return "";
  const auto r = testrig::RunTool({"getfattr", "-R", "-d", "-m", "^user\\.", mount.path()});
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  std::string out = r.out;
  // getfattr names files without the leading slash.
  const std::string prefix = mount.path().substr(mount.path()[0] == '/' ? 1 : 0);
  for (std::size_t at; (at = out.find(prefix)) != std::string::npos;) out.erase(at, prefix.size());
  return out;
}

// The volume of a disk image at a first sector, as a file of its own for the
// tools that take no offset.
inline std::string VolumeFile(const std::string& image, std::uint64_t first, std::uint64_t sectors,
                              const std::string& out) {
  testrig::PartSpan span;
  span.start = first;
  span.sectors = sectors;
  testrig::ExtractPartition(image, span, out);
  return out;
}

// The record of an NTFS volume at kNtfsFirst on the first disk.
inline PartitionRecord NtfsRecord(std::uint32_t sectors, std::uint32_t maxSectors) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x07;
  r.firstSector = kNtfsFirst;
  r.sectorCount = sectors;
  r.maxSectorCount = maxSectors;
  r.fsKind = fscore::kFsNtfs;
  return r;
}

}  // namespace corefix
