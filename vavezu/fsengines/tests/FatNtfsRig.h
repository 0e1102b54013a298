#pragma once
// What the tests of the conversions between FAT and NTFS share: a tree of
// long, Unicode and case-only names, deep folders, a folder of many files
// and files of every size; FAT partitions filled with it; and the NTFS
// checkers' verdict on a converted volume with its files as one ntfs-3g
// mount shows them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace fatntfs {

using testrig::Fs;

using corefix::Noise;

inline std::map<std::string, std::string> TreeFiles(int many) {
  std::map<std::string, std::string> f;
  f["README.TXT"] = "upper-case short name\n";
  f["readme2.txt"] = "lower-case short name\n";
  f["MixedCase.Txt"] = "mixed case\n";
  f["A long file name with blanks.text"] = Noise(70000, 1);
  f["Gr\xC3\xBC\xC3\x9F" "e/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"] = Noise(3000, 2);
  f["Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.dat"] = Noise(9000, 3);
  f["empty.bin"] = "";
  f["big/one.bin"] = Noise(1500000, 4);
  std::string deep;
  for (int i = 0; i < 24; ++i) deep += "level" + std::to_string(i) + "/";
  f[deep + "bottom.txt"] = "at the bottom\n";
  f[deep + "Bottom Two.TXT"] = Noise(5000, 5);
  for (int i = 0; i < many; ++i)
    f["many/file" + std::to_string(i) + ".txt"] = i % 7 == 0 ? Noise(5000 + i, 10 + i) : "f" + std::to_string(i);
  return f;
}

// mtools writes long names in the locale's character set: the files go in
// under UTF-8, as the rig's extraction reads them.
inline bool PutFatFiles(const std::string& volume, const std::map<std::string, std::string>& files,
                        const std::string& stage) {
  for (const auto& [path, data] : files) {
    const std::filesystem::path p = std::filesystem::path(stage) / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  std::vector<std::string> argv{"mcopy", "-s", "-o", "-i", volume};
  for (const auto& e : std::filesystem::directory_iterator(stage)) argv.push_back(e.path().string());
  argv.push_back("::/");
  const auto r = testrig::RunTool(argv, "", {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}});
  std::filesystem::remove_all(stage);
  if (!r.ok()) ADD_FAILURE() << r.out << r.err;
  return r.ok();
}

struct FatPart {
  std::uint32_t start, sectors;
  Fs fs;
  std::vector<std::string> args;  // mkfs.fat
  std::map<std::string, std::string> files;
};

// A disk image with the FAT partitions (MBR, type 0x0C or 0x06), each made
// by mkfs.fat and filled; "" on failure.
inline std::string MakeFatDisk(const testrig::TempDir& dir, const std::string& name, const std::vector<FatPart>& parts) {
  const std::string image = dir.File(name + ".img");
  std::uint64_t end = 0;
  std::string script = "label: dos\n";
  for (const FatPart& p : parts) {
    end = std::max<std::uint64_t>(end, std::uint64_t{p.start} + p.sectors);
    script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) +
              ", type=" + (p.fs == Fs::kFat32 ? "c" : "6") + "\n";
  }
  testrig::MakeImage(image, (end + 2048) * 512);
  if (!testrig::Sfdisk(image, script)) return "";
  for (const FatPart& p : parts) {
    const testrig::PartSpan span{p.start, p.sectors, p.fs == Fs::kFat32 ? "c" : "6"};
    testrig::FormatOptions o;
    o.label = "CONVERTME";
    o.extraArgs = p.args;
    if (!testrig::FormatPartition(image, span, p.fs, o)) return "";
    if (p.files.empty()) continue;
    const std::string volume = dir.File(name + ".vol");
    testrig::ExtractPartition(image, span, volume);
    if (!PutFatFiles(volume, p.files, dir.File("stage"))) return "";
    testrig::CopyRange(volume, 0, image, std::uint64_t{p.start} * 512, std::uint64_t{p.sectors} * 512);
    std::filesystem::remove(volume);
  }
  return image;
}

// ntfsfix -n and ntfsresize -i -f -n accept the volume (a file of its own),
// and one read-only mount shows exactly the files.
inline void ExpectNtfsVolume(const std::string& volume, const std::map<std::string, std::string>& files) {
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, Fs::kNtfs, &report)) << report;
  const auto resize = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", volume});
  EXPECT_TRUE(resize.ok()) << resize.out << resize.err;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(volume, Fs::kNtfs, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kNtfs), got), "");
}

}  // namespace fatntfs
