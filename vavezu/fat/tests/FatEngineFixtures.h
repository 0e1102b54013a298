#pragma once
// The FAT engine tests' shared disks ("fateng-volumes": fat16.img and
// fat32.img): an MBR disk with one FAT volume at sector 2048 and free space
// behind it, filled by mtools with long names, a deep tree, a folder of many
// files and files of several sizes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/fixtures/Fixtures.h"

namespace fateng {

struct VolumeCase {
  const char* name;
  testrig::Fs fs;
  std::uint32_t sectors;     // of the volume
  std::uint32_t diskMib;
  const char* type;          // partition type id for sfdisk
  const char* spc;           // sectors per cluster for mkfs.fat
};
inline constexpr std::uint32_t kFirst = 2048;
inline constexpr VolumeCase kVolumes[] = {
    {"fat16", testrig::Fs::kFat16, 65536, 96, "6", "4"},
    {"fat32", testrig::Fs::kFat32, 81920, 128, "c", "1"},
};

// Contents that do not compress into runs of one byte.
inline std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Cluster bytes of the volumes (mkfs.fat -s).
inline std::uint32_t ClusterBytes(const VolumeCase& v) { return static_cast<std::uint32_t>(std::stoul(v.spc)) * 512; }

// The fragmented files: "FRAG/Pn.BIN" of two clusters each are written,
// the even ones deleted, and "FRAG/WHOLE.BIN" then fills the holes.
inline constexpr int kFragPieces = 40;
inline std::string FragPiece(int i) { return "FRAG/P" + std::to_string(i) + ".BIN"; }
inline std::string FragWhole(const VolumeCase& v) { return Noise(std::size_t{ClusterBytes(v)} * 40 + 77, 99); }

inline std::map<std::string, std::string> TreeFiles(const VolumeCase& v, bool withDeleted = false) {
  std::map<std::string, std::string> f;
  for (int i = 0; i < kFragPieces; ++i)
    if (withDeleted || i % 2) f[FragPiece(i)] = Noise(ClusterBytes(v) + 1, 500 + i);
  if (!withDeleted) f["FRAG/WHOLE.BIN"] = FragWhole(v);
  // Ten thousand files in one folder where clusters are small (8.3 names,
  // which mtools writes without searching the folder for a free short name).
  if (v.fs == testrig::Fs::kFat32)
    for (int i = 0; i < 10000; ++i) f["CROWD/E" + std::to_string(i) + ".TXT"] = std::to_string(i);
  f["README.TXT"] = "a short file\n";
  f["A file with a rather long name, spaces and more than thirteen characters.txt"] = Noise(70000, 1);
  f["Mixed Case.name.with dots.bin"] = Noise(3000, 2);
  std::string deep;
  for (int i = 0; i < 12; ++i) {
    deep += "level" + std::to_string(i) + "/";
    f[deep + "here" + std::to_string(i) + ".dat"] = Noise(1000 + 517 * i, 10 + i);
  }
  for (int i = 0; i < 300; ++i) f["many/file" + std::to_string(i) + ".txt"] = "file " + std::to_string(i) + "\n";
  f["BIG/LARGE.BIN"] = Noise(3 * 1024 * 1024 + 123, 3);
  f["BIG/EMPTY.TXT"] = "";
  return f;
}

// Directories TreeFiles makes (its folders, the root not counted).
inline std::uint32_t TreeDirectories(const VolumeCase& v) { return 12 + 1 + 1 + 1 + (v.fs == testrig::Fs::kFat32); }

// "fateng-shrink": a 16 MiB FAT16 volume at sector 2048 of a 24 MiB disk
// whose files lie behind 11 MiB of free space (a filler file was written
// first and deleted), so that shrinking it to half moves every file.
inline constexpr VolumeCase kShrinkVolume = {"shrink", testrig::Fs::kFat16, 32768, 24, "6", "4"};
inline constexpr std::uint32_t kShrinkTo = 16384;
inline std::map<std::string, std::string> ShrinkFiles() {
  std::map<std::string, std::string> f;
  f["A long name that needs several entries of its own.bin"] = Noise(300000, 7);
  std::string deep;
  for (int i = 0; i < 5; ++i) {
    deep += "Depth " + std::to_string(i) + "/";
    f[deep + "n" + std::to_string(i) + ".txt"] = Noise(2100 * (i + 1), 70 + i);
  }
  for (int i = 0; i < 200; ++i) f["ROW/R" + std::to_string(i) + ".TXT"] = Noise(100 + i, 900 + i);
  f["MIDDLE.BIN"] = Noise(1024 * 1024 + 5, 8);
  return f;
}

// "fateng-bigfile": a 2,600 MiB FAT32 volume (4 KiB clusters) at sector 2048
// whose file of 2 GiB lies behind 400 MiB of free space (a filler written
// first and deleted), beside a few small files. The big file is zeros but
// for 4 KiB of noise at the start of each MiB, so the image stays sparse;
// WriteBigFile makes it again (sparse) for a test to compare against.
inline constexpr VolumeCase kBigVolume = {"big", testrig::Fs::kFat32, 2600u * 2048, 2700, "c", "8"};
inline constexpr std::uint32_t kBigShrinkTo = 2300u * 2048;  // cuts into the big file
inline constexpr std::uint64_t kBigFileBytes = std::uint64_t{2} << 30;
inline std::map<std::string, std::string> BigSmallFiles() {
  return {{"SMALL/ONE.TXT", "one\n"}, {"A long name beside the big file.txt", Noise(9000, 41)}};
}

// A file of zeros with noise at the start of each MiB, written sparse.
inline bool SparseFile(const std::string& path, std::uint64_t bytes, std::uint32_t seed) {
  testrig::MakeImage(path, bytes);
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t at = 0; at < bytes && ok; at += testrig::kMiB) {
    const std::string mark = Noise(4096, seed + static_cast<std::uint32_t>(at / testrig::kMiB));
    ok = ::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(mark.size());
  }
  return ::close(fd) == 0 && ok;
}
inline bool WriteBigFile(const std::string& path) { return SparseFile(path, kBigFileBytes, 7000); }

}  // namespace fateng
