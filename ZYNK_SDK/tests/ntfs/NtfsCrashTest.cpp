// Power cut at evenly spread writes of a workload through the NTFS driver:
// every image still mounts read-only with ntfs-3g, says it is dirty, and
// holds whole every file written before the last flush that finished.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::Pattern;
using fattest::Utf16;
using ntfstest::VolumeFlags;
// Failures after the cut are expected: only what reached the disk counts.
void PutUnchecked(ZYNK::CZYNK* z, const std::string& path, const std::string& data, std::uint64_t at = 0) {
  (void)ntfstest::Put(z, path, data, at);
}
using testrig::RunTool;

using ntfstest::CDiskBlock;

// The workload in three phases, the first two ending with a flush; writes
// counted when each flush returned.
struct Phases {
  std::map<std::string, std::string> flushed[2];
  int flushedAt[2] = {0, 0};
};

void Workload(ZYNK::CZYNK* z, bio::CFaultyDisk* disk, Phases* phases) {
  auto flush = [&](int phase) {
    if (z->FlushAll() == 0 && !disk->crashed()) phases->flushedAt[phase] = disk->writes();
  };
  std::map<std::string, std::string>& a = phases->flushed[0];
  (void)z->MkDir(ZYNK::STR_UTF16, u"/keep");
  (void)z->MkDir(ZYNK::STR_UTF16, u"/work");
  for (int i = 0; i < 60; ++i) {
    const std::string path = "keep/a" + std::to_string(i) + ".bin";
    a[path] = Pattern(i % 3 == 0 ? 100 + i : 20000 + 1000 * i, 7 + i);
    PutUnchecked(z, "/" + path, a[path]);
  }
  for (int i = 0; i < 20; ++i) PutUnchecked(z, "/work/t" + std::to_string(i), Pattern(5000, 90 + i));
  flush(0);
  std::map<std::string, std::string>& b = phases->flushed[1];
  b = a;
  for (int i = 0; i < 200; ++i) {
    const std::string path = "keep/b" + std::to_string(i) + ".txt";
    b[path] = Pattern(300 + 37 * i, 1000 + i);
    PutUnchecked(z, "/" + path, b[path]);
  }
  for (int i = 0; i < 20; i += 2) (void)z->Unlink(ZYNK::STR_UTF16, Utf16("/work/t" + std::to_string(i)).c_str());
  (void)z->Rename(ZYNK::STR_UTF16, u"/work/t1", u"/work/renamed");
  PutUnchecked(z, "/work/grows", Pattern(1 << 20, 5));
  // A file whose names overflow its record: the later names and the list
  // that names them are rewritten after this flush.
  const std::string linked = Pattern(3000, 77);
  PutUnchecked(z, "/keep/linked", linked);
  b["keep/linked"] = linked;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "a_long_name_for_one_more_hard_link_number_" + std::to_string(i);
    (void)ntfstest::Link(z, "/keep/linked", "/keep", name);
    b["keep/" + name] = linked;
  }
  flush(1);
  // Unflushed changes up to the close.
  for (int i = 0; i < 100; ++i) PutUnchecked(z, "/work/c" + std::to_string(i), Pattern(700, 2000 + i));
  for (int i = 1; i < 20; i += 4) (void)z->Unlink(ZYNK::STR_UTF16, Utf16("/work/t" + std::to_string(i)).c_str());
  PutUnchecked(z, "/work/grows", Pattern(1 << 19, 6), 1 << 20);
  for (int i = 16; i < 40; ++i) {
    (void)ntfstest::Link(z, "/keep/linked", "/work", "a_long_name_for_one_more_hard_link_number_" + std::to_string(i));
  }
}

// Runs a task on the driver over an image with the power cut at write
// `crashAt` (0: never); answers the writes made, with their offsets.
template <typename F>
int RunTask(const std::string& image, int crashAt, F&& task, std::vector<std::uint64_t>* offsets = nullptr,
            std::uint32_t options = 0) {
  std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(image).release());
  EXPECT_TRUE(dev) << image;
  if (!dev) return 0;
  auto disk = std::make_shared<bio::CFaultyDisk>(dev);
  if (crashAt) disk->CrashAtWrite(crashAt);
  CDiskBlock block(disk);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  std::uint32_t type = 0;
  EXPECT_EQ(z->Init(ZYNK_GetStringsService(), &block, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), &type, options), 0u);
  task(z, disk.get());
  delete z;
  if (offsets != nullptr) *offsets = block.offsets;
  return disk->writes();
}

// Runs the workload on an image with the power cut at write `crashAt`
// (0: never); answers the writes made, with their offsets.
int RunOn(const std::string& image, int crashAt, Phases* phases, std::vector<std::uint64_t>* offsets = nullptr) {
  return RunTask(image, crashAt, [&](ZYNK::CZYNK* z, bio::CFaultyDisk* disk) { Workload(z, disk, phases); }, offsets);
}

TEST(NtfsPowerLoss, EveryCutLeavesAMountableDirtyVolumeWithTheFlushedFiles) {
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("ntfsinfo");
  testrig::TempDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(testrig::FormatFile(pristine, 48 * testrig::kMiB, testrig::Fs::kNtfs));
  // A run without a cut counts the writes and the flush points.
  Phases clean;
  const std::string whole = dir.File("whole.img");
  ASSERT_TRUE(testrig::CopySparse(pristine, whole));
  std::vector<std::uint64_t> offsets;
  const int total = RunOn(whole, 0, &clean, &offsets);
  // The mirror of the first MFT records: a cut just before one of its
  // writes leaves a record and its mirror copy apart, which ntfs-3g refuses
  // to mount until ntfsfix has copied the record over.
  const std::uint64_t mirror = ntfstest::ReadMftPlaces(pristine).mirror;
  auto mirrorWrite = [&](int n) {
    return n >= 1 && std::size_t(n) <= offsets.size() && offsets[n - 1] >= mirror && offsets[n - 1] < mirror + 4096;
  };
  ASSERT_GT(clean.flushedAt[0], 0);
  ASSERT_GT(clean.flushedAt[1], clean.flushedAt[0]);
  ASSERT_GT(total, 100);
  EXPECT_EQ(VolumeFlags(whole), "0x0000");
  // Fifty cuts from the write after the dirty flag to the one before the
  // clean flag.
  int mended = 0;
  for (int k = 0; k < 50; ++k) {
    const int at = 3 + int(std::int64_t(k) * (total - 4) / 49);
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string image = dir.File("cut.img");
    ASSERT_TRUE(testrig::CopySparse(pristine, image));
    Phases cut;
    (void)RunOn(image, at, &cut);
    if (mirrorWrite(at)) {
      auto fix = RunTool({"ntfsfix", image});
      EXPECT_NE(fix.out.find("MFTMirr"), std::string::npos) << fix.out;
      ++mended;
    }
    EXPECT_EQ(VolumeFlags(image), "0x0001");
    std::map<std::string, std::string> found;
    ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &found));
    // Writes before the cut landed; a flush whose writes all did holds.
    const std::map<std::string, std::string>* expected = nullptr;
    if (at - 1 >= clean.flushedAt[1]) expected = &clean.flushed[1];
    else if (at - 1 >= clean.flushedAt[0]) expected = &clean.flushed[0];
    std::string bad;
    for (const auto& f : expected ? *expected : std::map<std::string, std::string>{}) {
      auto it = found.find("/" + f.first);
      if (it == found.end() || it->second != testrig::Sha256Of(f.second)) bad += " " + f.first;
    }
    EXPECT_EQ(bad, "");
  }
  // Cuts between a record and its mirror are a handful of the writes.
  EXPECT_LE(mended, 3);
}

// Power cut while the MFT's records move down: no file changes, so after
// every cut every file still reads back whole through ntfs-3g.
TEST(NtfsPowerLoss, CutsDuringRecordMovesLoseNoFile) {
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("ntfsinfo");
  testrig::TempDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(testrig::FormatFile(pristine, 32 * testrig::kMiB, testrig::Fs::kNtfs));
  // Holes below a folder of files, a file with many names and one with
  // clusters; the driver makes them and closes the volume clean.
  std::map<std::string, std::string> files;
  (void)RunTask(pristine, 0, [&](ZYNK::CZYNK* z, bio::CFaultyDisk*) {
    (void)z->MkDir(ZYNK::STR_UTF16, u"/low");
    for (int i = 0; i < 80; ++i) PutUnchecked(z, "/low/f" + std::to_string(i), "x");
    (void)z->MkDir(ZYNK::STR_UTF16, u"/high");
    for (int i = 0; i < 25; ++i) {
      files["high/h" + std::to_string(i)] = Pattern(i % 3 ? 200 : 9000, 300 + i);
      PutUnchecked(z, "/high/h" + std::to_string(i), files["high/h" + std::to_string(i)]);
    }
    files["linked"] = Pattern(6000, 4);
    PutUnchecked(z, "/linked", files["linked"]);
    for (int i = 0; i < 12; ++i) {
      const std::string name = "a_long_name_for_one_more_hard_link_number_" + std::to_string(i);
      (void)ntfstest::Link(z, "/linked", "/high", name);
      files["high/" + name] = files["linked"];
    }
    for (int i = 0; i < 80; ++i) (void)z->Unlink(ZYNK::STR_UTF16, Utf16("/low/f" + std::to_string(i)).c_str());
  });
  ASSERT_EQ(VolumeFlags(pristine), "0x0000");
  std::uint32_t moved = 0;
  auto compact = [&](ZYNK::CZYNK* z, bio::CFaultyDisk*) {
    std::uint8_t request[8] = {0, 0, 0, 0, 3, 0, 0, 0}, report[20] = {};
    std::uint32_t returned = 0;
    if (z->GetVolume()->FsIoControl(155, request, 8, report, 20, &returned) == 0) moved = zbits::GetLE32(report + 8);
  };
  const std::string whole = dir.File("whole.img");
  ASSERT_TRUE(testrig::CopySparse(pristine, whole));
  std::vector<std::uint64_t> offsets;
  const int total = RunTask(whole, 0, compact, &offsets);
  ASSERT_GT(total, 40);
  EXPECT_GE(moved, 27u);
  const std::uint64_t mirror = ntfstest::ReadMftPlaces(pristine).mirror;
  for (int k = 0; k < 12; ++k) {
    const int at = 3 + int(std::int64_t(k) * (total - 4) / 11);
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string image = dir.File("cut.img");
    ASSERT_TRUE(testrig::CopySparse(pristine, image));
    (void)RunTask(image, at, compact);
    // A cut between a record and its mirror copy is what ntfsfix mends.
    if (std::size_t(at) <= offsets.size() && offsets[at - 1] >= mirror && offsets[at - 1] < mirror + 4096) {
      (void)RunTool({"ntfsfix", image});
    }
    std::map<std::string, std::string> found;
    ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &found));
    std::string bad;
    for (const auto& f : files) {
      auto it = found.find("/" + f.first);
      if (it == found.end() || it->second != testrig::Sha256Of(f.second)) bad += " " + f.first;
    }
    EXPECT_EQ(bad, "");
  }
}

// Power cut while the MFT grows over scattered clusters and its runs go on
// in a record of their own: after every cut ntfs-3g mounts the volume, it
// is dirty, and every file made before reads back whole.
TEST(NtfsPowerLoss, CutsWhileTheMftGrowsIntoPiecesLoseNoFile) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("istat");
  ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
  testrig::TempDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(testrig::FormatFile(pristine, 16 * testrig::kMiB, testrig::Fs::kNtfs));
  std::map<std::string, std::string> files;
  ASSERT_TRUE(ntfstest::FillLeavingSingleClusters(pristine, &files));
  // Files through the driver up to shortly before the MFT's runs outgrow
  // its record.
  (void)RunTask(pristine, 0, [&](ZYNK::CZYNK* z, bio::CFaultyDisk*) {
    for (int i = 0; i < 1400; ++i) {
      const std::string name = "new" + std::to_string(i);
      files[name] = "file " + std::to_string(i);
      PutUnchecked(z, "/" + name, files[name]);
    }
  });
  ASSERT_EQ(VolumeFlags(pristine), "0x0000");
  auto hasList = [](const std::string& image) {
    return RunTool({"istat", image, "0"}).out.find("$ATTRIBUTE_LIST") != std::string::npos;
  };
  ASSERT_FALSE(hasList(pristine));
  // Nothing reaches the disk after the cut: the run stops there.
  auto grow = [&](ZYNK::CZYNK* z, bio::CFaultyDisk* disk) {
    for (int i = 0; i < 1000 && !disk->crashed(); ++i) PutUnchecked(z, "/more" + std::to_string(i), "more");
  };
  const std::string whole = dir.File("whole.img");
  ASSERT_TRUE(testrig::CopySparse(pristine, whole));
  std::vector<std::uint64_t> offsets;
  const int total = RunTask(whole, 0, grow, &offsets);
  ASSERT_TRUE(hasList(whole));
  const auto [mft, mirror, recordBytes] = ntfstest::ReadMftPlaces(pristine);
  // The first write of a record below the first user record: the MFT's
  // runs going on in a record of their own.
  int piece = 0;
  for (std::size_t i = 0; i < offsets.size() && piece == 0; ++i) {
    if (offsets[i] >= mft + 16 * 1024 && offsets[i] < mft + 24 * 1024) piece = int(i) + 1;
  }
  ASSERT_GT(piece, 3);
  // Around the first write of that record, and a few spread over the run.
  std::vector<int> cuts = {piece - 1, piece, piece + 1, piece + 2};
  for (int k = 0; k < 3; ++k) cuts.push_back(3 + int(std::int64_t(k) * (total - 4) / 2));
  for (int at : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string image = dir.File("cut.img");
    ASSERT_TRUE(testrig::CopySparse(pristine, image));
    (void)RunTask(image, at, grow);
    // A cut between a record and its mirror copy is what ntfsfix mends.
    if (std::size_t(at) <= offsets.size() && offsets[at - 1] >= mirror && offsets[at - 1] < mirror + 4096) {
      (void)RunTool({"ntfsfix", image});
    }
    EXPECT_EQ(VolumeFlags(image), "0x0001");
    // Every file with its size, read through the MFT as the cut left it.
    auto listing = RunTool({"ntfsls", "-l", "-f", image});
    ASSERT_TRUE(listing.ok()) << listing.err;
    std::map<std::string, std::string> sizes;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string size, name;
      for (std::string w; words >> w;) (size.empty() ? size : name) = w;
      sizes[name] = size;
    }
    std::string bad;
    for (const auto& f : files) {
      auto it = sizes.find(f.first);
      if (it == sizes.end() || it->second != std::to_string(f.second.size())) bad += " " + f.first;
    }
    EXPECT_EQ(bad, "");
    // Where the MFT's new record is written, a mount reads every file.
    if (at != piece && at != piece + 1) continue;
    std::map<std::string, std::string> found;
    ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &found));
    bad.clear();
    for (const auto& f : files) {
      auto it = found.find("/" + f.first);
      if (it == found.end() || it->second != testrig::Sha256Of(f.second)) bad += " " + f.first;
    }
    EXPECT_EQ(bad, "");
  }
}

// Power cut while files are made, grown and deleted, without a flush in
// between: the bits that mark clusters and records used reach the disk
// before any record that names them, those that free them after, so after
// every cut ntfsresize finds no cluster in use that $Bitmap calls free (at
// most ones marked that nothing uses yet) and ntfsfix accepts the volume.
TEST(NtfsPowerLoss, EveryCutLeavesNoUsedClusterMarkedFree) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  testrig::TempDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(testrig::FormatFile(pristine, 32 * testrig::kMiB, testrig::Fs::kNtfs));
  auto work = [&](ZYNK::CZYNK* z, bio::CFaultyDisk* disk) {
    (void)z->MkDir(ZYNK::STR_UTF16, u"/w");
    for (int i = 0; i < 24 && !disk->crashed(); ++i) PutUnchecked(z, "/w/f" + std::to_string(i), Pattern(6000 + 900 * i, i));
    for (int i = 0; i < 24 && !disk->crashed(); i += 3) PutUnchecked(z, "/w/f" + std::to_string(i), Pattern(20000, 50 + i), 6000);
    for (int i = 1; i < 24 && !disk->crashed(); i += 4) (void)z->Unlink(ZYNK::STR_UTF16, Utf16("/w/f" + std::to_string(i)).c_str());
    for (int i = 0; i < 8 && !disk->crashed(); ++i) PutUnchecked(z, "/w/g" + std::to_string(i), Pattern(9000, 80 + i));
  };
  const std::string whole = dir.File("whole.img");
  ASSERT_TRUE(testrig::CopySparse(pristine, whole));
  std::vector<std::uint64_t> offsets;
  const int total = RunTask(whole, 0, work, &offsets);
  ASSERT_GT(total, 60);
  EXPECT_TRUE(RunTool({"ntfsfix", "-n", whole}).ok());
  EXPECT_TRUE(RunTool({"ntfsresize", "-i", "-f", "-n", whole}).ok());
  const auto [mft, mirror, recordBytes] = ntfstest::ReadMftPlaces(pristine);
  // Spread cuts, and cuts right after writes of file records, where a
  // record naming new clusters would be on the disk before their bits.
  std::vector<int> cuts = testrig::CutPoints(total, 8, 3);
  std::vector<int> afterRecords;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] >= mft + 24 * recordBytes && offsets[i] < mft + (1u << 20)) afterRecords.push_back(int(i) + 2);
  }
  for (std::size_t k = 0; k < 16 && !afterRecords.empty(); ++k) {
    cuts.push_back(afterRecords[k * afterRecords.size() / 16]);
  }
  for (int at : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string image = dir.File("cut.img");
    ASSERT_TRUE(testrig::CopySparse(pristine, image));
    (void)RunTask(image, at, work);
    // A cut between a record and its mirror copy is what ntfsfix mends.
    if (std::size_t(at) <= offsets.size() && offsets[at - 1] >= mirror && offsets[at - 1] < mirror + 4096) {
      (void)RunTool({"ntfsfix", image});
    }
    const testrig::RunResult check = RunTool({"ntfsfix", "-n", image});
    EXPECT_TRUE(check.ok()) << check.out << check.err;
    const testrig::RunResult r = RunTool({"ntfsresize", "-i", "-f", "-n", image});
    EXPECT_EQ(r.out.find("missing cluster"), std::string::npos) << r.out;
    EXPECT_TRUE(r.ok() || r.out.find("extra cluster in $Bitmap") != std::string::npos) << r.out << r.err;
  }
}

// Power cut while a volume grows into the device behind it: after every
// cut ntfsfix accepts the volume at its old size or its new one, every file
// reads back whole, and growing again from the disk alone (the volume is
// dirty then, so by force) completes it.
TEST(NtfsPowerLoss, CutsWhileTheVolumeGrowsLeaveACheckableVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("ntfsinfo");
  testrig::TempDir dir;
  const std::string pristine = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(pristine.empty());
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(pristine, testrig::Fs::kNtfs, &files));
  ASSERT_FALSE(files.empty());
  constexpr std::uint64_t kGrown = 96ULL << 20;
  ASSERT_EQ(::truncate(pristine.c_str(), off_t(kGrown)), 0);
  const std::string untouched = testrig::Sha256(pristine);
  const auto clustersOf = [](const std::string& image) {
    return ntfstest::NumberAfter(RunTool({"ntfsinfo", "-f", "-m", image}).out, "Volume Size in Clusters: ");
  };
  // Every cluster in use is marked so in $Bitmap: ntfsresize accepts the
  // volume, or finds at most clusters marked that nothing uses (a cut
  // between a mark and the record that takes the cluster leaves those).
  const auto noneMissing = [](const std::string& image) -> ::testing::AssertionResult {
    const testrig::RunResult r = RunTool({"ntfsresize", "-i", "-f", "-n", image});
    if (r.ok()) return ::testing::AssertionSuccess();
    if (r.out.find("extra cluster in $Bitmap") != std::string::npos &&
        r.out.find("missing cluster") == std::string::npos && r.out.find("accounting mismatch") != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << r.out << r.err;
  };
  const std::uint64_t before = clustersOf(pristine), after = (kGrown - 512) / 2048;
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, after);
  std::uint32_t rc = 0;
  auto grow = [&](ZYNK::CZYNK* z, bio::CFaultyDisk*) {
    std::uint8_t in[16] = {};
    zbits::PutLE64(in, kGrown);
    rc = z->FsIoControl(ZYNK::IOCTL_EXTEND_VOLUME, in, sizeof in, nullptr, 0, nullptr);
  };
  const std::string whole = dir.File("whole.img");
  ASSERT_TRUE(testrig::CopySparse(pristine, whole));
  std::vector<std::uint64_t> offsets;
  const int total = RunTask(whole, 0, grow, &offsets);
  ASSERT_EQ(rc, 0u);
  ASSERT_GT(total, 6);
  EXPECT_EQ(clustersOf(whole), after);
  EXPECT_TRUE(RunTool({"ntfsfix", "-n", whole}).ok());
  EXPECT_TRUE(RunTool({"ntfsresize", "-i", "-f", "-n", whole}).ok());
  const std::uint64_t mirror = ntfstest::ReadMftPlaces(pristine).mirror;
  for (int at : testrig::CutPoints(total, 8, 4)) {
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string image = dir.File("cut.img");
    ASSERT_TRUE(testrig::CopySparse(pristine, image));
    (void)RunTask(image, at, grow);
    if (at == 1) {
      // Nothing was written: the volume is as it came.
      EXPECT_EQ(testrig::Sha256(image), untouched);
      continue;
    }
    // A cut between a record and its mirror copy, or between the backup
    // boot sector and sector 0 (the last write of the size), is what
    // ntfsfix mends; every other cut leaves a volume it accepts as it is.
    if (offsets[at - 1] >= mirror && offsets[at - 1] < mirror + 4096) {
      (void)RunTool({"ntfsfix", image});
    } else if (offsets[at - 1] == 0) {
      const testrig::RunResult fix = RunTool({"ntfsfix", image});
      EXPECT_NE(fix.out.find("alternate boot sector"), std::string::npos) << fix.out;
      const testrig::RunResult check = RunTool({"ntfsfix", "-n", image});
      EXPECT_TRUE(check.ok()) << check.out << check.err;
    } else {
      const testrig::RunResult check = RunTool({"ntfsfix", "-n", image});
      EXPECT_TRUE(check.ok()) << check.out << check.err;
    }
    const std::uint64_t clusters = clustersOf(image);
    EXPECT_TRUE(clusters == before || clusters == after) << clusters;
    EXPECT_TRUE(noneMissing(image));
    std::map<std::string, std::string> found;
    ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &found));
    EXPECT_EQ(testrig::ManifestDifference(files, found), "");
    rc = 1;
    (void)RunTask(image, 0, grow, nullptr, ZYNK::NTFS_OPT_FORCE);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(clustersOf(image), after);
    EXPECT_TRUE(noneMissing(image));
  }
}

}  // namespace
