// FAT32 and FAT16 volumes converted into NTFS in place by the core's
// resize entry (the job names NTFS for a FAT volume): ntfsfix and
// ntfsresize accept the result, and one ntfs-3g mount shows every file
// under its long name with its contents. A power loss at the job's first and
// last writes and at points spread between them is resumed at the next
// start to the same result; a cut before the job recorded itself left the
// FAT volume as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bio/BlockDevices.h"
#include "engine/model/ModelEnv.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/fsengines/tests/FatNtfsRig.h"
#include "vavezu/ntfs/Fat2Ntfs.h"

using namespace corefix;
using fatntfs::TreeFiles;

namespace {

constexpr std::uint32_t kConvertFirst = 2048;

struct Layout {
  const char* name;
  Fs fs;
  std::uint32_t sectors;
  std::vector<std::string> args;  // mkfs.fat
  std::uint8_t ntfsSpc;           // 0: the converter's choice
  int many = 300;                 // files in the folder of many
  std::vector<std::uint32_t> bad = {};  // bad 1 KiB blocks mkfs.fat marks
};

PartitionRecord NtfsJob(const Layout& l) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x07;
  r.firstSector = kConvertFirst;
  r.sectorCount = l.sectors;
  r.maxSectorCount = l.sectors;
  r.fsKind = fscore::kFsNtfs;
  r.sectorsPerCluster = l.ntfsSpc;
  return r;
}

std::string MakeDisk(const testrig::TempDir& dir, const Layout& l, const std::map<std::string, std::string>& files) {
  std::vector<std::string> args = l.args;
  if (!l.bad.empty()) {
    std::string list;
    for (const std::uint32_t b : l.bad) list += std::to_string(b) + "\n";
    std::ofstream(dir.File("bad.txt")) << list;
    args.insert(args.end(), {"-l", dir.File("bad.txt")});
  }
  return fatntfs::MakeFatDisk(dir, l.name, {{kConvertFirst, l.sectors, l.fs, args, files}});
}

EngineError Convert(const Layout& l) {
  PartitionRecord r = NtfsJob(l);
  return ResizePartitionFs(&r, nullptr, nullptr);
}

// The NTFS checkers' verdict on the partition, and its files.
void ExpectNtfs(const std::string& image, const Layout& l, const std::map<std::string, std::string>& files,
                const testrig::TempDir& dir) {
  fatntfs::ExpectNtfsVolume(VolumeFile(image, kConvertFirst, l.sectors, dir.File("volume")), files, !l.bad.empty());
}

class FatToNtfs : public ::testing::TestWithParam<Layout> {};

// Where the FAT12/16 volume of a disk keeps its first FAT and its root
// directory (byte offsets in the image), from its boot sector.
struct FatPlaces {
  std::uint64_t fat, root;
};
FatPlaces PlacesOf(const std::string& image) {
  const std::uint64_t base = std::uint64_t{kConvertFirst} * 512;
  const std::string boot = testrig::ReadRange(image, base, 512);
  const auto u16 = [&](int at) { return static_cast<std::uint8_t>(boot[at]) | static_cast<std::uint8_t>(boot[at + 1]) << 8; };
  const std::uint64_t fat = base + static_cast<std::uint64_t>(u16(14)) * 512;
  return {fat, fat + std::uint64_t{static_cast<std::uint8_t>(boot[16])} * u16(22) * 512};
}

}  // namespace

TEST_P(FatToNtfs, ConvertedVolumeKeepsEveryFileUnderItsName) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("mcopy");
  const Layout& l = GetParam();
  const auto files = TreeFiles(l.many);
  testrig::TempDir dir;
  const std::string image = MakeDisk(dir, l, files);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(fatntfs::RunOnImage(image, [&] { return Convert(l); }), 0u);
  ExpectNtfs(image, l, files, dir);
  if (!l.bad.empty()) {
    // The FAT's bad clusters are NTFS's: ntfsresize finds them in $BadClus
    // (two clusters of 4 KiB hold the three bad blocks; after a shift the
    // sectors of each straddle one NTFS cluster more).
    const bool shifted = std::find(l.args.begin(), l.args.end(), "-a") != l.args.end();
    const auto info = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", dir.File("volume")});
    EXPECT_NE((info.out + info.err).find(shifted ? "has at least 5 bad sectors" : "has at least 2 bad sectors"),
              std::string::npos)
        << info.out << info.err;
  }
  // The short names stay as the DOS names of the long ones; a short name
  // in the code page ("GRÜßE", read through code page 437) that is its long
  // name but for case makes one name, the long one, a DOS name too.
  const std::string volume = dir.File("volume");
  const auto dos = testrig::RunTool({"ntfsls", "-f", "-x", "-p", "/", volume});
  ASSERT_TRUE(dos.ok()) << dos.err;
  EXPECT_EQ(dos.out, "ALONGF~1.TEX\nbig\nempty.bin\nGr\xC3\xBC\xC3\x9F" "e\nlevel0\nmany\nMIXEDC~1.TXT\nREADME.TXT\nreadme2.txt\n");
  const auto ls = testrig::RunTool({"ntfsls", "-f", "-R", "-p", "/Gr\xC3\xBC\xC3\x9F" "e", volume});
  ASSERT_TRUE(ls.ok()) << ls.err;
  EXPECT_EQ(ls.out, "/Gr\xC3\xBC\xC3\x9F" "e:\n.\n\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.dat\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatToNtfs,
                         ::testing::Values(Layout{"fat32_4k", Fs::kFat32, 600000, {"-s", "8"}, 8, 10000},
                                           Layout{"fat32_512", Fs::kFat32, 140000, {"-s", "2"}, 1},
                                           Layout{"fat16_2k", Fs::kFat16, 250000, {"-s", "4"}, 0},
                                           Layout{"fat32_bad", Fs::kFat32, 600000, {"-s", "8"}, 8, 300, {50000, 50001, 90000}},
                                           Layout{"fat12", Fs::kFat12, 30000, {"-s", "8"}, 0, 100},
                                           // Data areas out of line with the NTFS clusters: the data
                                           // moves down onto them first.
                                           Layout{"fat32_shift", Fs::kFat32, 600000, {"-a", "-s", "8", "-R", "33"}, 8},
                                           Layout{"fat16_shift", Fs::kFat16, 250000, {"-a", "-s", "4", "-R", "3"}, 4},
                                           // Cluster 2 would move over the end of the only FAT,
                                           // clusters after bad ones into their bad sectors: they are
                                           // copied higher up first.
                                           Layout{"fat32_shift_one_fat", Fs::kFat32, 600000,
                                                  {"-a", "-s", "8", "-R", "33", "-f", "1"}, 8},
                                           Layout{"fat32_shift_bad", Fs::kFat32, 600000, {"-a", "-s", "8", "-R", "33"}, 8,
                                                  300, {50000, 50001, 90000}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file in hundreds of pieces (written by mtools into the one-cluster
// holes every other deleted file left) needs more than its base record:
// the sizing pass counts its extension record, and it comes out whole,
// its record with an attribute list.
TEST(FatToNtfsFragments, AFileInHundredsOfPiecesGetsItsExtensionRecord) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("mdel");
  const Layout l{"fragments", Fs::kFat16, 250000, {"-s", "4"}, 0};
  std::map<std::string, std::string> files;
  for (int i = 0; i < 800; ++i) files["p/piece" + std::to_string(1000 + i) + ".bin"] = fatntfs::Noise(2048, i);
  testrig::TempDir dir;
  const std::string image = MakeDisk(dir, l, files);
  ASSERT_FALSE(image.empty());
  const std::string at = image + "@@" + std::to_string(std::uint64_t{kConvertFirst} * 512);
  const std::map<std::string, std::string> mtools{{"MTOOLS_SKIP_CHECK", "1"}};
  std::vector<std::string> del{"mdel", "-i", at};
  for (int i = 1; i < 800; i += 2) {
    const std::string name = "p/piece" + std::to_string(1000 + i) + ".bin";
    del.push_back("::/" + name);
    files.erase(name);
  }
  ASSERT_TRUE(testrig::RunTool(del, "", mtools).ok());
  files["big.bin"] = fatntfs::Noise(1200000, 77);
  std::ofstream(dir.File("big.bin"), std::ios::binary) << files["big.bin"];
  ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", at, dir.File("big.bin"), "::/big.bin"}, "", mtools).ok());
  ASSERT_EQ(fatntfs::RunOnImage(image, [&] { return Convert(l); }), 0u);
  ExpectNtfs(image, l, files, dir);
  const auto info = testrig::RunTool({"ntfsinfo", "-f", "-F", "/big.bin", dir.File("volume")});
  ASSERT_TRUE(info.ok()) << info.err;
  EXPECT_NE(info.out.find("$ATTRIBUTE_LIST"), std::string::npos) << info.out;
}

TEST(FatToNtfsRefusals, WhatIsNotConvertedIsLeftAsItWas) {
  ZREQUIRE_TOOL("mcopy");
  const std::map<std::string, std::string> files = {{"KEEP.TXT", "kept\n"}};
  struct Case {
    Layout layout;
    EngineError error;
  };
  // NTFS clusters larger than the FAT's.
  const Case cases[] = {
      {{"larger", Fs::kFat32, 100000, {"-s", "1"}, 8}, 65570},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.name);
    testrig::TempDir dir;
    const std::string image = MakeDisk(dir, c.layout, files);
    ASSERT_FALSE(image.empty());
    const std::string before = testrig::ReadRange(image, 0, 4 << 20);
    EXPECT_EQ(fatntfs::RunOnImage(image, [&] { return Convert(c.layout); }), c.error);
    EXPECT_TRUE(testrig::ReadRange(image, 0, 4 << 20) == before) << "the volume was changed";
  }
}

// A short name's bytes are characters of the DOS code page the engine
// runs with: the same byte names another character under another code
// page, and a byte the code page does not define (0xDB in code page 874)
// refuses the conversion before anything is written (65601), the reason
// naming the entry.
TEST(FatToNtfsCodePages, AShortNameReadsThroughTheCodePage) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("ntfsfix");
  const Layout l{"codepage", Fs::kFat16, 40000, {"-s", "4"}, 0};
  struct Case {
    unsigned codePage;
    char byte;
    const char* name;  // in UTF-8; null: refused
  };
  const Case cases[] = {{437, '\x9D', "KEE\xC2\xA5.TXT"}, {850, '\x9D', "KEE\xC3\x98.TXT"}, {874, '\xDB', nullptr}};
  const unsigned saved = Utf8GetOemCodePage();
  struct Restore {
    unsigned codePage;
    ~Restore() { Utf8SetOemCodePage(codePage); }
  } restore{saved};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    ASSERT_EQ(Utf8SetOemCodePage(c.codePage), 0);
    testrig::TempDir dir;
    const std::string image = MakeDisk(dir, l, {{"KEEP.TXT", "kept\n"}});
    ASSERT_FALSE(image.empty());
    // The root's entry, its fourth byte the code page's.
    const std::uint64_t root = PlacesOf(image).root;
    const std::size_t at = testrig::ReadRange(image, root, 512).find("KEEP    TXT");
    ASSERT_NE(at, std::string::npos);
    testrig::WriteRange(image, root + at + 3, std::string(1, c.byte));
    const std::string before = testrig::ReadRange(image, 0, 4 << 20);
    ClearRefusalReason();
    const EngineError e = fatntfs::RunOnImage(image, [&] { return Convert(l); });
    if (!c.name) {
      EXPECT_EQ(e, 65601u);
      EXPECT_TRUE(testrig::ReadRange(image, 0, 4 << 20) == before) << "the volume was changed";
      EXPECT_EQ(RefusalReason(), 2440u);
      EXPECT_EQ(RefusalDetail(), "KEE\\xDB.TXT");
      continue;
    }
    ASSERT_EQ(e, 0u);
    ExpectNtfs(image, l, {{c.name, "kept\n"}}, dir);
  }
}

// A FAT whose tree does not account for it (a used cluster no file
// reaches, two files on one chain, a file with a size and no chain) is
// refused before anything is written.
TEST(FatToNtfsRefusals, AFatTheTreeDoesNotAddUpToIsRefused) {
  ZREQUIRE_TOOL("mcopy");
  const Layout l{"unsound", Fs::kFat16, 40000, {"-s", "4"}, 0};
  const std::map<std::string, std::string> files = {{"A.BIN", fatntfs::Noise(5000, 1)}, {"B.BIN", fatntfs::Noise(5000, 2)}};
  struct Case {
    const char* name;
    EngineError error;
  };
  const Case cases[] = {{"lost", 65560}, {"shared", 65560}, {"no_chain", 65569}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrig::TempDir dir;
    const std::string image = MakeDisk(dir, l, files);
    ASSERT_FALSE(image.empty());
    const auto [fat, root] = PlacesOf(image);
    const std::string dirData = testrig::ReadRange(image, root, 32 * 16);
    const auto entryOf = [&](const char* name) {
      const std::size_t at = dirData.find(name);
      EXPECT_NE(at, std::string::npos) << name;
      return root + at;
    };
    const std::uint64_t a = entryOf("A       BIN"), b = entryOf("B       BIN");
    const auto startOf = [&](std::uint64_t entry) {
      const std::string v = testrig::ReadRange(image, entry + 26, 2);
      return static_cast<std::uint8_t>(v[0]) | static_cast<std::uint8_t>(v[1]) << 8;
    };
    const auto setFat = [&](std::uint32_t cluster, std::uint16_t value) {
      testrig::WriteRange(image, fat + 2ull * cluster, std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
    };
    const std::uint32_t bStart = startOf(b);
    if (std::string(c.name) == "lost") {
      setFat(9000, 0xFFFF);
    } else if (std::string(c.name) == "shared") {
      const std::uint32_t aStart = startOf(a);
      testrig::WriteRange(image, b + 26, std::string{static_cast<char>(aStart & 0xFF), static_cast<char>(aStart >> 8)});
    } else {
      // B's clusters given back, its entry keeping the size.
      for (std::uint32_t c = bStart; c >= 2 && c < 0xFFF8;) {
        const std::string next = testrig::ReadRange(image, fat + 2ull * c, 2);
        setFat(c, 0);
        c = static_cast<std::uint8_t>(next[0]) | static_cast<std::uint8_t>(next[1]) << 8;
      }
      testrig::WriteRange(image, b + 26, std::string(2, '\0'));
    }
    const std::string before = testrig::ReadRange(image, 0, 4 << 20);
    EXPECT_EQ(fatntfs::RunOnImage(image, [&] { return Convert(l); }), c.error);
    EXPECT_TRUE(testrig::ReadRange(image, 0, 4 << 20) == before) << "the volume was changed";
  }
}

// A write that fails before the finishing step ends the job with nothing
// pending: the FAT volume is as it was.
TEST(FatToNtfsRefusals, AFailedWriteBeforeTheFinishLeavesTheFatVolume) {
  ZREQUIRE_TOOL("fsck.fat");
  const Layout l{"failing", Fs::kFat32, 150000, {"-s", "2"}, 2};
  const auto files = TreeFiles(50);
  testrig::TempDir dir;
  const std::string image = MakeDisk(dir, l, files);
  ASSERT_FALSE(image.empty());
  {
    fatntfs::CResizeDriver driver;
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    // The highest clusters take the finishing step's state, the last write
    // before that step: their sectors cannot be written.
    const std::uint64_t lastCluster = (l.sectors - 1) / l.ntfsSpc - 1;
    for (std::uint64_t c = lastCluster - 7; c <= lastCluster; ++c) faulty->AddBadSector(kConvertFirst + c * l.ntfsSpc);
    EXPECT_NE(Convert(l), 0u);
    EXPECT_FALSE(RestartIsPending());
  }
  const std::string volume = VolumeFile(image, kConvertFirst, l.sectors, dir.File("volume"));
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, Fs::kFat32, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(volume, Fs::kFat32, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kFat32), got), "");
}

namespace {
constexpr int kConvertEdge = 6;
constexpr int kConvertSpread = 11;  // the aligned conversion makes about 20 writes: nearly every one is cut
constexpr int kConvertSlices = 2;
// Aligned, and out of line with 2 KiB NTFS clusters: the shift
// writes each chunk twice (the save area, then its new place) and records
// both.
struct CutLayout {
  Layout layout;
  bool shifts;
};
const CutLayout kCutLayouts[] = {
    {{"fat32_cut", Fs::kFat32, 150000, {"-s", "2"}, 2}, false},
    {{"fat32_shift_cut", Fs::kFat32, 300000, {"-a", "-s", "4", "-R", "35"}, 4}, true},
};

const std::map<std::string, std::string>& FatCutFiles() {
  static const auto files = TreeFiles(300);
  return files;
}

struct Cut {
  int layout, slice;
};
class FatToNtfsPowerLoss : public ::testing::TestWithParam<Cut> {};
}  // namespace

TEST_P(FatToNtfsPowerLoss, EveryCutResumesToTheConvertedVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  const Layout& l = kCutLayouts[GetParam().layout].layout;
  const auto make = [&](const testrig::TempDir& dir) { return MakeDisk(dir, l, FatCutFiles()); };
  const auto run = [&] { return Convert(l); };
  const int writes = fatntfs::CountWrites(make, run);
  // Where the cuts fell in the shift: a chunk in the save area (odd
  // position), one moved (even), the shift done.
  int shiftCuts[3] = {};
  const auto seen = [&] {
    const NtfsConvertState s = LoadConvertState();
    FatShiftState st{};
    std::memcpy(&st, s.rest, sizeof st);
    if (s.kind == kConvertFromFat && s.step == 1 && st.sectors != 0) ++shiftCuts[st.done ? 2 : st.position % 2];
  };
  fatntfs::CutAndResume(writes, kConvertSpread, kConvertEdge, GetParam().slice, kConvertSlices, make, run,
                        [&](const std::string& image, const testrig::TempDir& dir, bool pending) {
                          if (pending) return ExpectNtfs(image, l, FatCutFiles(), dir);
                          // Cut before the job recorded itself: still the FAT volume.
                          const std::string volume = VolumeFile(image, kConvertFirst, l.sectors, dir.File("volume"));
                          std::string report;
                          EXPECT_TRUE(testrig::CheckFs(volume, Fs::kFat32, &report)) << report;
                          std::map<std::string, std::string> got;
                          ASSERT_TRUE(testrig::VolumeManifest(volume, Fs::kFat32, &got));
                          EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(FatCutFiles(), Fs::kFat32), got),
                                    "");
                        },
                        seen);
  if (kCutLayouts[GetParam().layout].shifts) {
    EXPECT_GT(shiftCuts[0], 0) << "no cut fell after a chunk was moved";
    EXPECT_GT(shiftCuts[1], 0) << "no cut fell with a chunk in the save area";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, FatToNtfsPowerLoss,
                         ::testing::Values(Cut{0, 0}, Cut{0, 1}, Cut{1, 0}, Cut{1, 1}),
                         [](const auto& info) {
                           return std::string(kCutLayouts[info.param.layout].layout.name) + "_" +
                                  std::to_string(info.param.slice);
                         });

// A converted volume with bad clusters in $BadClus, defragmented: question
// 51 names the bad runs first (0 stops, nothing written); going on, files
// whose packed place passes over the bad clusters are named by question 52
// during the analysis, every file ends in one run and the checkers accept
// the volume.
namespace {
struct BadHost {
  int answer51 = 1;
  std::map<int, int> asked;
  int badRuns = -1;
};
BadHost g_bad;
int BadAsk(int question, int additional) {
  ++g_bad.asked[question];
  if (question == 51) {
    g_bad.badRuns = additional;
    return g_bad.answer51;
  }
  return 1;
}
}  // namespace

TEST(NtfsDefragBadClusters, AskedFirstAndSteppedOver) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("fiwalk");
  const Layout l{"defrag_bad", Fs::kFat32, 600000, {"-s", "8"}, 8, 40, {700, 701, 1500}};
  const auto files = TreeFiles(l.many);
  testrig::TempDir dir;
  const std::string image = MakeDisk(dir, l, files);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(fatntfs::RunOnImage(image, [&] { return Convert(l); }), 0u);
  PartitionRecord r = NtfsJob(l);
  r.fsKind = fscore::kFsNtfs;
  r.sectorsPerCluster = 0;
  SetFsQuestionFunc(BadAsk);
  g_bad = BadHost{};
  g_bad.answer51 = 0;
  const std::string before = testrig::Sha256(image);
  EXPECT_EQ(fatntfs::RunOnImage(image, [&] { return DefragmentNtfsVolume(&r, 0x800); }), 0u);
  EXPECT_EQ(g_bad.badRuns, 2) << "the three bad blocks lie in two runs of clusters";
  EXPECT_EQ(g_bad.asked[53], 0) << "nothing after a no";
  EXPECT_EQ(testrig::Sha256(image), before);
  g_bad = BadHost{};
  EXPECT_EQ(fatntfs::RunOnImage(image, [&] { return DefragmentNtfsVolume(&r, 0x800); }), 0u);
  SetFsQuestionFunc(nullptr);
  EXPECT_EQ(g_bad.asked[51], 1);
  EXPECT_EQ(g_bad.asked[53], 2);
  EXPECT_GE(g_bad.asked[52], 1) << "no file was placed over the bad clusters";
  ExpectNtfs(image, l, files, dir);
  const auto walk = testrig::RunTool({"fiwalk", "-X", dir.File("runs.xml"), dir.File("volume")});
  ASSERT_TRUE(walk.ok()) << walk.err;
  // Every file's data in one run: fiwalk lists one byte run per data run.
  const std::string x = testrig::ReadFile(dir.File("runs.xml"));
  for (std::size_t at = 0; (at = x.find("<fileobject>", at)) != std::string::npos;) {
    const std::string o = x.substr(at, x.find("</fileobject>", at) - at);
    at += o.size();
    const std::size_t n = o.find("<filename>");
    if (n == std::string::npos || o.find("<alloc>1</alloc>") == std::string::npos || o[n + 10] == '$') continue;
    std::size_t runs = 0;
    std::uint64_t next = 0;
    for (std::size_t b = 0; (b = o.find("img_offset='", b)) != std::string::npos;) {
      const std::uint64_t offset = std::stoull(o.substr(b + 12));
      const std::size_t len = o.find("len='", b);
      runs += offset != next;
      next = offset + std::stoull(o.substr(len + 5));
      b = len;
    }
    EXPECT_LE(runs, 1u) << o.substr(n, o.find("</filename>") - n);
  }
}
