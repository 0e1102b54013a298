#pragma once
// The disk of the NTFS cluster-size tests: 64 MiB, MBR, one NTFS volume of
// 4 KiB clusters made by mkntfs and filled through ntfs-3g with a folder of
// 400 files (Unicode names, small resident and larger non-resident ones, so
// that its index has blocks and a second level), a deep tree and files of
// several MiB whose runs start anywhere, and a sparse file whose data lie
// between holes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#include <map>
#include <string>

#include "tests/fixtures/Fixtures.h"

namespace ntfsdisks {

// A disk of `diskMiB` with one NTFS partition of 4 KiB clusters at `part`,
// made by mkntfs and filled by ntfs-3g with `files`.
inline bool MakeDisk(const std::string& out, std::uint32_t diskMiB, const testrig::PartSpan& part,
                     const std::string& label, const std::map<std::string, std::string>& files) {
  testrig::MakeImage(out, std::uint64_t{diskMiB} * testrig::kMiB);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(part.start) +
                                ", size=" + std::to_string(part.sectors) + ", type=7\n"))
    return false;
  testrig::FormatOptions opt;
  opt.label = label;
  opt.files = files;
  opt.extraArgs = {"-c", "4096"};
  return testrig::FormatPartition(out, part, testrig::Fs::kNtfs, opt);
}

// Runs `fill` on a read-write ntfs-3g mount of the partition's volume, then
// puts the volume back into the disk.
inline bool Fill(const std::string& out, const testrig::PartSpan& part,
                 const std::function<bool(const testrig::TempDir& mnt)>& fill) {
  testrig::TempDir dir;
  const std::string volume = dir.File("volume");
  testrig::ExtractPartition(out, part, volume);
  testrig::TempDir mnt;
  if (!testrig::RunTool({"ntfs-3g", volume, mnt.path()}).ok()) return false;
  const bool ok = fill(mnt);
  if (!testrig::RunTool({"umount", mnt.path()}).ok() || !ok) return false;
  testrig::CopyRange(volume, 0, out, part.offset(), part.bytes());
  return true;
}

// Writes a whole file; false (and no file) when the volume is full.
inline bool Put(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace ntfsdisks

namespace clusterimages {

inline constexpr std::uint32_t kDiskMiB = 64;
inline constexpr std::uint32_t kFirst = 2048;
inline constexpr std::uint32_t kSectors = 62 * 2048;

inline std::string Noise(std::uint32_t seed, std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (std::size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<char>(x >> 24));
  }
  return out;
}

// The sparse file: its size, and the pieces of data written into it (the
// rest are holes ntfs-3g leaves unallocated).
inline constexpr const char* kSparseName = "SPARSE/holes.bin";
inline constexpr std::size_t kSparseSize = 421888;
inline std::map<std::size_t, std::string> SparsePieces() {
  return {{12288, Noise(7, 8192)}, {409600, Noise(8, 12288)}, {200000, Noise(9, 1000)}};
}
inline std::string SparseContent() {
  std::string s(kSparseSize, '\0');
  for (const auto& [at, data] : SparsePieces()) s.replace(at, data.size(), data);
  return s;
}

// The files the formatter's fill writes.
inline std::map<std::string, std::string> VolumeFiles() {
  std::map<std::string, std::string> f;
  f["README.TXT"] = "cluster sizes\n";
  for (int i = 0; i < 400; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, i % 3 == 0 ? "MANY/Gr\xC3\xBC\xC3\x9F" "e-%03d.txt"
                                     : i % 3 == 1 ? "MANY/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF-%03d.bin"
                                                  : "MANY/plain-%03d.dat",
                  i);
    f[name] = i % 7 == 0 ? Noise(i, 5000 + 37 * i) : std::string(static_cast<std::size_t>(20 + i), 'a' + i % 26);
  }
  f["DEEP/a/b/c/d/e/f/g/leaf.txt"] = "leaf\n";
  f["BIG/one.bin"] = Noise(1, 2621440 + 123);
  f["BIG/two.bin"] = Noise(2, 700001);
  f["BIG/three.bin"] = Noise(3, 65537);
  f["BIG/empty.bin"] = "";
  return f;
}

// Every file as it reads, the sparse one included.
inline std::map<std::string, std::string> ExpectedFiles() {
  std::map<std::string, std::string> f = VolumeFiles();
  f[kSparseName] = SparseContent();
  return f;
}

// The recipe: the disk with its one volume; the sparse file's pieces are
// written past its end through the mount, which leaves holes between them.
inline bool MakeDisk(const std::string& out) {
  const testrig::PartSpan part{kFirst, kSectors, "7"};
  return ntfsdisks::MakeDisk(out, kDiskMiB, part, "CLUSTERS", VolumeFiles()) &&
         ntfsdisks::Fill(out, part, [](const testrig::TempDir& mnt) {
           const std::string file = mnt.File(kSparseName);
           std::filesystem::create_directories(mnt.File("SPARSE"));
           testrig::WriteFile(file, "");
           for (const auto& [at, data] : SparsePieces()) testrig::WriteRange(file, at, data);
           return ::truncate(file.c_str(), kSparseSize) == 0;
         });
}

}  // namespace clusterimages

namespace mftimages {

// The disk of the $MFT defragmentation tests: 32 MiB, MBR, one 24 MiB NTFS
// volume of 4 KiB clusters whose $MFT ntfs-3g had to grow into the holes
// between data files: the volume was filled with 64 KiB files, every
// fourth deleted, 1,200 small files made, then a run of data files deleted:
// 80 of them leave room for a whole new $MFT, 40 (tight) do not.
inline constexpr std::uint32_t kDiskMiB = 32;
inline constexpr std::uint32_t kFirst = 2048;
inline constexpr std::uint32_t kSectors = 24 * 2048;

inline bool MakeDisk(const std::string& out, bool tight) {
  const testrig::PartSpan part{kFirst, kSectors, "7"};
  int files = 0;
  const bool ok = ntfsdisks::MakeDisk(out, kDiskMiB, part, "MFTFRAG", {}) &&
                  ntfsdisks::Fill(out, part, [&](const testrig::TempDir& mnt) {
                    std::filesystem::create_directories(mnt.File("FILL"));
                    std::filesystem::create_directories(mnt.File("SMALL"));
                    auto fill = [&](int i) {
                      char name[32];
                      std::snprintf(name, sizeof name, "FILL/d%03d", i);
                      return mnt.File(name);
                    };
                    while (files < 1000 &&
                           ntfsdisks::Put(fill(files), clusterimages::Noise(static_cast<std::uint32_t>(files), 65536)))
                      ++files;
                    for (int i = 0; i < files; i += 4) std::remove(fill(i).c_str());
                    for (int k = 0; k < 1200; ++k) {
                      char name[32];
                      std::snprintf(name, sizeof name, "SMALL/e%04d", k);
                      if (!ntfsdisks::Put(mnt.File(name), std::to_string(k) + "\n")) break;
                    }
                    for (int i = 100; i < (tight ? 140 : 180); ++i) std::remove(fill(i).c_str());
                    return true;
                  });
  return ok && files > 200;
}

}  // namespace mftimages

namespace fragimages {

// The disk of the defragmentation tests: 48 MiB, MBR, one 40 MiB NTFS
// volume of 4 KiB clusters on which ntfs-3g wrote twelve files of 640 KiB
// and eight of 320 KiB in 32 KiB pieces, one piece of each in turn, then
// deleted the eight: every kept file lies in many runs between holes.
inline constexpr std::uint32_t kDiskMiB = 48;
inline constexpr std::uint32_t kFirst = 2048;
inline constexpr std::uint32_t kSectors = 40 * 2048;
inline constexpr int kKept = 12;
inline constexpr int kPieces = 20;

inline std::string KeptName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "FRAG/f%02d.bin", i);
  return name;
}

inline bool MakeDisk(const std::string& out) {
  const testrig::PartSpan part{kFirst, kSectors, "7"};
  return ntfsdisks::MakeDisk(out, kDiskMiB, part, "FRAGGED", {{"README.TXT", "fragmented\n"}}) &&
         ntfsdisks::Fill(out, part, [](const testrig::TempDir& mnt) {
           std::filesystem::create_directories(mnt.File("FRAG"));
           std::filesystem::create_directories(mnt.File("GONE"));
           auto gone = [&](int i) {
             char name[32];
             std::snprintf(name, sizeof name, "GONE/g%02d.bin", i);
             return mnt.File(name);
           };
           std::vector<FILE*> files;
           for (int i = 0; i < kKept + 8; ++i) {
             files.push_back(std::fopen((i < kKept ? mnt.File(KeptName(i)) : gone(i - kKept)).c_str(), "wb"));
             if (!files.back()) return false;
           }
           bool ok = true;
           for (int piece = 0; piece < kPieces; ++piece)
             for (int i = 0; i < kKept + 8; ++i) {
               if (i >= kKept && piece >= kPieces / 2) continue;
               const std::string data = clusterimages::Noise(static_cast<std::uint32_t>(i * 100 + piece), 32768);
               ok = std::fwrite(data.data(), 1, data.size(), files[i]) == data.size() && ok;
               ok = std::fflush(files[i]) == 0 && ok;
             }
           for (FILE* f : files) ok = std::fclose(f) == 0 && ok;
           for (int i = 0; i < 8; ++i) std::remove(gone(i).c_str());
           return ok;
         });
}

}  // namespace fragimages

namespace packimages {

// The disk of the packing tests: 40 MiB, MBR, one 32 MiB NTFS volume of
// 4 KiB clusters. ntfs-3g wrote 40 files of four folders and as many
// others in 8 KiB pieces, one piece of each in turn, then deleted the
// others: file i lies in 3 + i % 12 pieces of 8 KiB + 4 KiB x (i / 12), so
// fragment counts and sizes differ. A pagefile.sys in the root was written
// the same way, and a sparse file with data in its middle.
inline constexpr std::uint32_t kDiskMiB = 40;
inline constexpr std::uint32_t kFirst = 2048;
inline constexpr std::uint32_t kSectors = 32 * 2048;
inline constexpr int kFiles = 40;

inline std::string FileName(int i) {
  char name[40];
  std::snprintf(name, sizeof name, "D%d/file%02d.bin", i % 4, i);
  return name;
}
inline int Pieces(int i) { return 3 + i % 12; }
inline std::size_t PieceBytes(int i) { return 8192 + 4096 * static_cast<std::size_t>(i / 12); }

inline bool MakeDisk(const std::string& out) {
  const testrig::PartSpan part{kFirst, kSectors, "7"};
  return ntfsdisks::MakeDisk(out, kDiskMiB, part, "PACKED", {{"README.TXT", "packed\n"}}) &&
         ntfsdisks::Fill(out, part, [](const testrig::TempDir& mnt) {
           for (int d = 0; d < 4; ++d) std::filesystem::create_directories(mnt.File("D" + std::to_string(d)));
           std::filesystem::create_directories(mnt.File("GONE"));
           struct Open {
             std::string path;
             int pieces;
             std::size_t bytes;
             bool keep;
             FILE* f;
           };
           std::vector<Open> files;
           for (int i = 0; i < kFiles; ++i) {
             files.push_back({mnt.File(FileName(i)), Pieces(i), PieceBytes(i), true, nullptr});
             files.push_back({mnt.File("GONE/g" + std::to_string(i) + ".bin"), Pieces(i), 8192, false, nullptr});
           }
           files.push_back({mnt.File("pagefile.sys"), 12, 16384, true, nullptr});
           bool ok = true;
           for (Open& o : files) ok = (o.f = std::fopen(o.path.c_str(), "wb")) != nullptr && ok;
           if (!ok) return false;
           for (int piece = 0; piece < 16; ++piece)
             for (std::size_t k = 0; k < files.size(); ++k) {
               Open& o = files[k];
               if (piece >= o.pieces) continue;
               const std::string data = clusterimages::Noise(static_cast<std::uint32_t>(k * 100 + piece), o.bytes);
               ok = std::fwrite(data.data(), 1, data.size(), o.f) == data.size() && ok;
               ok = std::fflush(o.f) == 0 && ok;
             }
           for (Open& o : files) ok = std::fclose(o.f) == 0 && ok;
           for (const Open& o : files)
             if (!o.keep) ok = std::remove(o.path.c_str()) == 0 && ok;
           // A file with holes: 1 MiB long, 64 KiB of data in its middle.
           FILE* sparse = std::fopen(mnt.File("D0/holes.bin").c_str(), "wb");
           if (!sparse) return false;
           const std::string middle = clusterimages::Noise(4242, 65536);
           ok = std::fseek(sparse, 512 * 1024, SEEK_SET) == 0 && ok;
           ok = std::fwrite(middle.data(), 1, middle.size(), sparse) == middle.size() && ok;
           ok = std::fseek(sparse, 1024 * 1024 - 1, SEEK_SET) == 0 && std::fputc(0, sparse) == 0 && ok;
           return std::fclose(sparse) == 0 && ok;
         });
}

}  // namespace packimages

namespace listimages {

// The disk of the system-file and attribute-list packing tests: 40 MiB,
// MBR, one 32 MiB NTFS volume of 4 KiB clusters as mkntfs lays it out
// ($MFTMirr and $LogFile in the middle, $UpCase, $Secure and $AttrDef
// after the $MFT zone), on which ntfs-3g wrote three files in 4 KiB pieces,
// one piece of each in turn, and deleted the middle one: the two kept lie
// in some 900 runs each, their $DATA spread over several extension records
// through an attribute list.
inline constexpr std::uint32_t kDiskMiB = 40;
inline constexpr std::uint32_t kFirst = 2048;
inline constexpr std::uint32_t kSectors = 32 * 2048;
inline constexpr int kPieces = 900;
inline constexpr const char* kListed[] = {"LIST/a.bin", "LIST/c.bin"};

inline bool MakeDisk(const std::string& out) {
  const testrig::PartSpan part{kFirst, kSectors, "7"};
  return ntfsdisks::MakeDisk(out, kDiskMiB, part, "LISTED", {{"README.TXT", "listed\n"}}) &&
         ntfsdisks::Fill(out, part, [](const testrig::TempDir& mnt) {
           std::filesystem::create_directories(mnt.File("LIST"));
           const std::string gone = mnt.File("LIST/b.bin");
           std::vector<FILE*> files{std::fopen(mnt.File(kListed[0]).c_str(), "wb"), std::fopen(gone.c_str(), "wb"),
                                    std::fopen(mnt.File(kListed[1]).c_str(), "wb")};
           bool ok = true;
           for (FILE* f : files) ok = f != nullptr && ok;
           for (int piece = 0; piece < kPieces && ok; ++piece)
             for (std::size_t i = 0; i < files.size(); ++i) {
               const std::string data = clusterimages::Noise(static_cast<std::uint32_t>(i * 10000 + piece), 4096);
               ok = std::fwrite(data.data(), 1, data.size(), files[i]) == data.size() && ok;
               ok = std::fflush(files[i]) == 0 && ok;
             }
           for (FILE* f : files) ok = (f && std::fclose(f) == 0) && ok;
           return std::remove(gone.c_str()) == 0 && ok;
         });
}

}  // namespace listimages
