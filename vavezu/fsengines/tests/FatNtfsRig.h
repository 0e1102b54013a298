#pragma once
// What the tests of the conversions between FAT and NTFS share: a tree of
// long, Unicode and case-only names, deep folders, a folder of many files
// and files of every size; FAT partitions filled with it; and the NTFS
// checkers' verdict on a converted volume with its files as one ntfs-3g
// mount shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/EngineError.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsResize.h"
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

// ntfs-3g names: two that differ only in case, long, Unicode, and names
// whose short forms collide.
inline std::map<std::string, std::string> NtfsFiles(int many) {
  std::map<std::string, std::string> f = TreeFiles(many);
  f["case/abc.txt"] = "lower\n";
  f["case/ABC.txt"] = "upper\n";
  for (int i = 0; i < 12; ++i) f["collide/Long file name " + std::to_string(i) + ".txt"] = Noise(900 + i, 40 + i);
  return f;
}

// A disk image with one NTFS partition (type 7) made by mkntfs and filled
// through ntfs-3g; "" on failure.
inline std::string MakeNtfsDisk(const testrig::TempDir& dir, std::uint32_t first, std::uint32_t sectors,
                                const std::vector<std::string>& args, const std::map<std::string, std::string>& files) {
  const std::string image = dir.File("ntfs.img");
  testrig::MakeImage(image, (std::uint64_t{first} + sectors + 2048) * 512);
  if (!testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(first) + ", size=" + std::to_string(sectors) +
                                  ", type=7\n"))
    return "";
  testrig::FormatOptions o;
  o.label = "FROMNTFS";
  o.files = files;
  o.extraArgs = args;
  return testrig::FormatPartition(image, {first, sectors, "7"}, Fs::kNtfs, o) ? image : "";
}

// ntfsfix -n and ntfsresize -i -f -n accept the volume (a file of its own),
// and one read-only mount shows exactly the files.
// A volume with bad clusters in $BadClus is looked at with --bad-sectors.
inline void ExpectNtfsVolume(const std::string& volume, const std::map<std::string, std::string>& files,
                             bool badSectors = false) {
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, Fs::kNtfs, &report)) << report;
  std::vector<std::string> argv{"ntfsresize", "-i", "-f", "-n", volume};
  if (badSectors) argv.insert(argv.begin() + 1, "--bad-sectors");
  const auto resize = testrig::RunTool(argv);
  EXPECT_TRUE(resize.ok()) << resize.out << resize.err;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(volume, Fs::kNtfs, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kNtfs), got), "");
}

// The resize driver the engine start resumes a pending job with.
class CResizeDriver {
 public:
  CResizeDriver() : m_old(GetFsResizeDriver()) { SetFsResizeDriver(FsResize); }
  ~CResizeDriver() { SetFsResizeDriver(m_old); }
  CResizeDriver(const CResizeDriver&) = delete;
  CResizeDriver& operator=(const CResizeDriver&) = delete;

 private:
  FsResizeFunc m_old;
};

// Where the restart record's engine state keeps a conversion's own step:
// 1 while data and directories are written, 2 once the finishing step's
// state is saved.
inline constexpr std::size_t kConvertStep = 273;

// A conversion cut by a power loss at every `slices`-th of the chosen
// writes from `slice` on (CutPoints over `writes`): each time on a disk
// `make` writes afresh, the job `run` loses its disk at the cut, the next
// start resumes what was pending, and `check` judges the image (pending:
// whether the job had recorded itself; `pendingSeen` looks at the record
// before the resume). Both of the conversion's steps must have been cut in.
inline void CutAndResume(int writes, int spread, int edge, std::size_t slice, std::size_t slices,
                         const std::function<std::string(const testrig::TempDir&)>& make,
                         const std::function<EngineError()>& run,
                         const std::function<void(const std::string&, const testrig::TempDir&, bool)>& check,
                         const std::function<void()>& pendingSeen = {}) {
  ASSERT_GT(writes, 2 * edge + spread) << "the job makes too few writes to spread the cuts over";
  CResizeDriver driver;
  const std::vector<int> cuts = testrig::CutPoints(writes, spread, edge);
  int resumedAt[3] = {};
  for (std::size_t i = slice; i < cuts.size(); i += slices) {
    const int cut = cuts[i];
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(writes));
    testrig::TempDir dir;
    const std::string image = make(dir);
    ASSERT_FALSE(image.empty());
    bool pending = false;
    {
      CCoreDisks disks;
      auto faulty = disks.AddImage(image, true);
      disks.Start();
      faulty->CrashAtWrite(cut);
      EXPECT_NE(run(), 0u) << "a job that lost its disk reported success";
      ASSERT_TRUE(faulty->crashed());
      disks.Reboot({image});
      pending = RestartIsPending();
      if (pending) {
        ++resumedAt[std::min<int>(RestartRecord().engineState[kConvertStep], 2)];
        if (pendingSeen) pendingSeen();
        EXPECT_EQ(RestartResume(), 0u);
      }
      EXPECT_FALSE(RestartIsPending());
    }
    check(image, dir, pending);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(resumedAt[1], 0) << "no cut fell while data and folders were written";
  EXPECT_GT(resumedAt[2], 0) << "no cut fell in the finishing step";
}

// A job run once over the image as the only disk; nothing may be left
// pending after it.
inline EngineError RunOnImage(const std::string& image, const std::function<EngineError()>& run) {
  CResizeDriver driver;
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  const EngineError e = run();
  EXPECT_FALSE(RestartIsPending());
  return e;
}

// The writes an uncut job makes on a disk `make` writes.
inline int CountWrites(const std::function<std::string(const testrig::TempDir&)>& make,
                       const std::function<EngineError()>& run) {
  testrig::TempDir dir;
  const std::string image = make(dir);
  EXPECT_FALSE(image.empty());
  CResizeDriver driver;
  CCoreDisks disks;
  auto faulty = disks.AddImage(image, true);
  disks.Start();
  EXPECT_EQ(run(), 0u);
  return faulty->writes();
}

}  // namespace fatntfs
