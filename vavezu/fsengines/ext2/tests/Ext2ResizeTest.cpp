// Resizes of populated ext2/ext3 volumes through the core's entry point, in
// place and onto another disk, growing and shrinking: the result passes
// e2fsck -fn, has the size asked for, and every file (many in one folder,
// one reaching double-indirect blocks, sparse ones up to 1 GiB reaching
// triple-indirect blocks, hard links, symbolic links) reads back equal
// through one debugfs rdump. Power lost at the first and last writes of a
// shrink, a grow or a journal's removal and at points spread between them
// is finished each time at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/ext2/tests/Ext2Checks.h"
#include "vavezu/fsengines/ext2/tests/Ext2Fixtures.h"

namespace {

using ext2fix::kVolumeFirst;
using ext2fix::PopulatedCase;

int AnswerYes(int, int) { return 1; }

std::uint64_t BlockCount(const std::string& volume) { return ext2fix::BlockCountOf(volume); }

class Ext2Resizes : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFsResizeDriver(FsResize);
    SetFsQuestionFunc(AnswerYes);
  }
  void TearDown() override {
    SetFsResizeDriver(nullptr);
    SetFsQuestionFunc(nullptr);
    FsClearDataChanged();
  }

  // The volume at kVolumeFirst of an image, as a file of its own.
  std::string Volume(const std::string& image, std::uint32_t sectors, const std::string& name) {
    testrig::PartSpan span{kVolumeFirst, sectors, "83"};
    const std::string out = m_dir.File(name);
    testrig::ExtractPartition(image, span, out);
    return out;
  }
  // Every file of a volume, by one extraction with debugfs.
  std::map<std::string, std::string> Files(const std::string& volume) {
    return ext2fix::RdumpManifest(volume, m_dir.File("tree"));
  }
  // Every extended attribute of the files that carry them, by one debugfs run.
  std::string Attributes(const std::string& volume) { return ext2fix::AttributeListing(volume, m_dir.File("ea.cmd")); }
  // What the fixture's volume holds.
  std::map<std::string, std::string> Expected(const std::string& fixture, std::uint32_t sectors) {
    const std::string image = testrig::SharedImage(fixture);
    EXPECT_FALSE(image.empty());
    return Files(Volume(image, sectors, "expected.img"));
  }
  std::map<std::string, std::string> Expected(const PopulatedCase& c) {
    auto files = Expected(c.fixture, c.sectors);
    EXPECT_GT(files.size(), c.files - c.removed);
    return files;
  }
  PartitionRecord Record(const char* kind, std::uint32_t oldSectors, std::uint32_t sectors) const {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x83;
    r.firstSector = kVolumeFirst;
    r.hiddenSectors = kVolumeFirst;
    r.sectorCount = sectors;
    r.maxSectorCount = std::max(oldSectors * 2, sectors);
    r.fsKind = std::string(kind) == "ext3" ? 8 : 5;
    return r;
  }
  PartitionRecord Record(const PopulatedCase& c, std::uint32_t sectors) const {
    return Record(c.kind, c.sectors, sectors);
  }
  // The result: e2fsck -fn clean, the size asked for, every file equal.
  void Verify(const std::string& image, std::uint32_t sectors, std::uint32_t blockSize,
              const std::map<std::string, std::string>& expected) {
    const std::string volume = Volume(image, sectors, "result.img");
    const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", volume});
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    EXPECT_EQ(BlockCount(volume), sectors / (blockSize / 512));
    EXPECT_EQ(testrig::ManifestDifference(Files(volume), expected), "");
  }

  // Resizes a private copy of a shared disk in place or onto a new disk,
  // whose image *result names; a copy leaves its source as it was.
  void Resize(const char* fixture, const char* kind, std::uint32_t oldSectors, std::uint32_t sectors, bool copy,
              std::string* result) {
    const std::string image = testrig::PrivateCopy(fixture, m_dir, "disk.img");
    ASSERT_FALSE(image.empty());
    // Room on the disk for the new size.
    const std::uint64_t room = (std::uint64_t{kVolumeFirst} + sectors + 2048) * 512;
    if (!copy && std::filesystem::file_size(image) < room) std::filesystem::resize_file(image, room);
    const std::string before = testrig::Sha256(image);
    *result = image;
    m_disks.AddImage(image);
    if (copy) {
      *result = m_dir.File("target.img");
      testrig::MakeImage(*result, room);
      m_disks.AddImage(*result);
    }
    m_disks.Start();
    PartitionRecord r = Record(kind, oldSectors, sectors);
    PartitionRecord to = r;
    to.biosDisk = 0x81;
    const EngineError e = ResizePartitionFs(&r, nullptr, copy ? &to : nullptr);
    ASSERT_EQ(e, 0u) << std::hex << e;
    EXPECT_FALSE(RestartIsPending());
    CloseBlockDevices();
    if (copy) {
      EXPECT_EQ(testrig::Sha256(image), before) << "a copy changed its source";
    }
  }

  testrig::TempDir m_dir;
  CCoreDisks m_disks;
};

struct ResizeCase {
  const char* name;
  const PopulatedCase* volume;
  std::uint32_t sectors;  // new size
  bool copy;              // onto another disk
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class Ext2ResizeCases : public Ext2Resizes, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(Ext2ResizeCases, CheckerAcceptsAndEveryFileIsEqual) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const ResizeCase& c = GetParam();
  const PopulatedCase& v = *c.volume;
  const auto expected = Expected(v);
  std::string result;
  ASSERT_NO_FATAL_FAILURE(Resize(v.fixture, v.kind, v.sectors, c.sectors, c.copy, &result));
  Verify(result, c.sectors, v.blockSize, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Populated, Ext2ResizeCases,
    ::testing::Values(ResizeCase{"Grow1K", &ext2fix::kPop1k, 196608, false},
                      // Four groups and a short fifth: the fifth group's inodes
                      // and blocks and what lay behind it move.
                      ResizeCase{"Shrink1K", &ext2fix::kPop1k, 59154, false},
                      ResizeCase{"Grow4KExt3", &ext2fix::kPop4k, 327680, false},
                      ResizeCase{"Shrink4KExt3", &ext2fix::kPop4k, 122880, false},
                      ResizeCase{"CopyGrow1K", &ext2fix::kPop1k, 180000, true},
                      ResizeCase{"CopyShrink1K", &ext2fix::kPop1k, 59154, true},
                      // Past 32 groups of 1 KiB blocks the descriptors take a
                      // second block: every group with a superblock copy moves
                      // its bitmaps and inode table up, and data in the way moves.
                      ResizeCase{"GrowPast32Groups", &ext2fix::kCut, 528290, false},
                      ResizeCase{"CopyGrowPast32Groups", &ext2fix::kCut, 528290, true},
                      ResizeCase{"CopyShrink4KExt3", &ext2fix::kPop4k, 131072, true},
                      // A sparse 1 GiB file: its data, single-, double- and
                      // triple-indirect blocks move into the first group.
                      ResizeCase{"ShrinkTripleIndirect", &ext2fix::kTind, 16386, false},
                      ResizeCase{"CopyGrowTripleIndirect", &ext2fix::kTind, 65536, true}),
    [](const ::testing::TestParamInfo<ResizeCase>& i) { return std::string(i.param.name); });

// ---- volumes as today's mke2fs makes them ----------------------------------------

const ext2fix::ModernCase& Today(const char* fixture) {
  for (const ext2fix::ModernCase& c : ext2fix::ModernCases())
    if (std::string(c.fixture) == fixture) return c;
  throw std::logic_error(fixture);
}

struct TodayCase {
  const char* name;
  const char* fixture;
  std::uint32_t sectors;  // new size
  bool copy;              // onto another disk
};

void PrintTo(const TodayCase& c, std::ostream* os) { *os << c.name; }

class Ext2TodayCases : public Ext2Resizes, public ::testing::WithParamInterface<TodayCase> {
 protected:
  // Files, attributes and hashed folders after a job: the checker, the
  // size, every file and attribute equal, the folder's index walked.
  void VerifyToday(const std::string& image, std::uint32_t sectors, const ext2fix::ModernCase& v,
                   const std::map<std::string, std::string>& files, const std::string& attributes) {
    Verify(image, sectors, v.blockSize, files);
    const std::string volume = Volume(image, sectors, "result.img");
    EXPECT_EQ(Attributes(volume), attributes);
    ext2fix::ExpectIndexWalked(volume, v);
  }
};

TEST_P(Ext2TodayCases, CheckerAcceptsAndEveryFileAndAttributeIsEqual) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const TodayCase& c = GetParam();
  const ext2fix::ModernCase& v = Today(c.fixture);
  const auto files = Expected(v.fixture, ext2fix::kModernSectors);
  ASSERT_GT(files.size(), ext2fix::EntriesOf(v));
  const std::string attributes = Attributes(Volume(testrig::SharedImage(v.fixture), ext2fix::kModernSectors, "a.img"));
  ASSERT_NE(attributes.find("user.same"), std::string::npos);
  std::string result;
  ASSERT_NO_FATAL_FAILURE(Resize(v.fixture, v.kind, ext2fix::kModernSectors, c.sectors, c.copy, &result));
  VerifyToday(result, c.sectors, v, files, attributes);
}

// Grown to six groups and a short seventh; shrunk to two groups, which
// moves the last groups' inodes and blocks (attribute blocks among them).
INSTANTIATE_TEST_SUITE_P(
    Mke2fs, Ext2TodayCases,
    ::testing::Values(TodayCase{"GrowExt2", "ext2-today", 90000, false},
                      TodayCase{"ShrinkExt2", "ext2-today", 32770, false},
                      TodayCase{"GrowExt3", "ext3-today", 90000, false},
                      TodayCase{"ShrinkExt3", "ext3-today", 32770, false},
                      TodayCase{"GrowInodes128", "ext2-today-i128", 90000, false},
                      TodayCase{"ShrinkInodes128", "ext2-today-i128", 32770, false},
                      TodayCase{"Grow4K", "ext3-today-4k", 90000, false},
                      TodayCase{"Shrink4K", "ext3-today-4k", 32768, false},
                      TodayCase{"GrowWithoutResizeInode", "ext2-today-nores", 90000, false},
                      TodayCase{"ShrinkWithoutResizeInode", "ext2-today-nores", 32770, false},
                      TodayCase{"ShrinkWithoutHashedFolders", "ext2-today-nohash", 32770, false},
                      TodayCase{"CopyShrinkExt3", "ext3-today", 32770, true},
                      TodayCase{"CopyGrow4K", "ext3-today-4k", 90000, true}),
    [](const ::testing::TestParamInfo<TodayCase>& i) { return std::string(i.param.name); });

// A grow takes its descriptor blocks from those reserved behind the table,
// to the last one, and the tables stay where they are; a grow past them
// then moves the tables of the groups with copies.
TEST_F(Ext2Resizes, GrowingUsesUpTheReservedDescriptorBlocks) {
  ZREQUIRE_TOOL("mke2fs");
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const std::uint32_t sectors = 65536;
  const std::string root = m_dir.File("root");
  testrig::WriteFile(root + "/a/file", std::string(50000, 'f'));
  const std::string volume = m_dir.File("volume.img");
  testrig::MakeImage(volume, std::uint64_t{sectors} * 512);
  // One descriptor block and one reserved behind it.
  ASSERT_TRUE(testrig::RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-N", "1024", "-E",
                                "resize=300000", "-d", root, volume})
                  .ok());
  const auto files = Files(volume);
  const std::uint32_t grown = 2 * (1 + 32 * 8192 + 1000);  // 33 groups: two descriptor blocks
  const std::uint32_t past = 2 * (1 + 64 * 8192 + 1000);   // 65 groups: three
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, (std::uint64_t{kVolumeFirst} + past + 2048) * 512);
  testrig::CopyRange(volume, 0, image, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{sectors} * 512);
  const std::string before = testrig::Sha256(image);
  m_disks.AddImage(image);
  m_disks.Start();
  PartitionRecord r = Record("ext2", past, grown);
  ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  CloseBlockDevices();
  Verify(image, grown, 1024, files);
  const testrig::RunResult dump = testrig::RunTool({"dumpe2fs", "-h", Volume(image, grown, "result.img")});
  EXPECT_NE(dump.out.find("resize_inode"), std::string::npos) << dump.out;
  EXPECT_EQ(dump.out.find("Reserved GDT blocks"), std::string::npos) << dump.out;
  // With none reserved any more.
  m_disks.Start();
  r = Record("ext2", past, past);
  ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  CloseBlockDevices();
  Verify(image, past, 1024, files);
  EXPECT_NE(before, testrig::Sha256(image));
}

// The boot-loader note (question 36) follows a resize only where the
// volume's first sector holds a boot record: mke2fs leaves it empty.
TEST_F(Ext2Resizes, OnlyAVolumeWithABootLoaderLeavesTheNote) {
  const std::uint32_t sectors = 65536;
  const std::string volume = m_dir.File("volume.img");
  testrig::MakeImage(volume, std::uint64_t{sectors} * 512);
  ASSERT_TRUE(testrig::RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", volume}).ok());
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, (std::uint64_t{kVolumeFirst} + 2 * sectors + 2048) * 512);
  testrig::CopyRange(volume, 0, image, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{sectors} * 512);
  static int s_notes = 0;
  SetFsQuestionFunc([](int question, int) {
    if (question == 36) ++s_notes;
    return 0;
  });
  m_disks.AddImage(image);
  for (const bool loader : {false, true}) {
    SCOPED_TRACE(loader ? "with a boot record" : "without");
    if (loader) {
      std::string record(512, '\0');
      record.replace(0, 3, "\xEB\x48\x90");
      record[510] = '\x55';
      record[511] = '\xAA';
      testrig::WriteRange(image, std::uint64_t{kVolumeFirst} * 512, record);
    }
    s_notes = 0;
    m_disks.Start();
    PartitionRecord r = Record("ext2", sectors, loader ? 2 * sectors : sectors + 8192);
    ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
    CloseBlockDevices();
    EXPECT_EQ(s_notes, loader ? 1 : 0);
  }
  SetFsQuestionFunc(nullptr);
}

// Bad blocks in a group's own areas that e2fsck accepts. One in group 1's
// backup descriptors (as mke2fs -l lists it): a copy onto a disk without bad
// blocks and a grow in place keep every area used. One in group 0's inode
// table, whose inodes e2fsck holds back: both are refused, touching nothing.
TEST_F(Ext2Resizes, BadBlocksInAGroupsOwnAreas) {
  ZREQUIRE_TOOL("mke2fs");
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const std::uint32_t sectors = 32768, grown = 53154;  // three groups and a short fourth
  const std::string root = m_dir.File("root");
  testrig::WriteFile(root + "/a/file", std::string(50000, 'f'));
  for (const bool inTable : {false, true}) {
    const std::string volume = m_dir.File("volume.img");
    std::filesystem::remove(volume);
    testrig::MakeImage(volume, std::uint64_t{sectors} * 512);
    testrig::WriteFile(m_dir.File("bad.txt"), "8194\n");  // group 1 starts at 8193
    std::vector<std::string> mkfs = {"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", root, volume};
    if (!inTable) mkfs.insert(mkfs.end() - 1, {"-l", m_dir.File("bad.txt")});
    ASSERT_TRUE(testrig::RunTool(mkfs).ok());
    if (inTable) {
      const testrig::RunResult groups = testrig::RunTool({"dumpe2fs", volume});
      const std::size_t at = groups.out.find("Inode table at ");
      ASSERT_NE(at, std::string::npos) << groups.out;
      const std::string last = groups.out.substr(groups.out.find('-', at) + 1);
      const std::string bad = last.substr(0, last.find_first_not_of("0123456789"));
      testrig::WriteFile(m_dir.File("bad.cmd"), "sif <1> block[0] " + bad + "\nsif <1> size 1024\nsif <1> blocks 2\n");
      ASSERT_TRUE(testrig::RunTool({"debugfs", "-w", "-f", m_dir.File("bad.cmd"), volume}).ok());
      (void)testrig::RunTool({"e2fsck", "-fy", volume});  // the inodes there held back
    }
    const testrig::RunResult sound = testrig::RunTool({"e2fsck", "-fn", volume});
    ASSERT_TRUE(sound.ok()) << sound.out;
    const auto files = Files(volume);
    for (const bool copy : {true, false}) {
      SCOPED_TRACE(std::string(inTable ? "in the inode table, " : "in the backup descriptors, ") +
                   (copy ? "copied" : "grown in place"));
      const std::uint32_t size = copy ? sectors : grown;
      const std::uint64_t room = (std::uint64_t{kVolumeFirst} + grown + 2048) * 512;
      const std::string image = m_dir.File("disk.img"), target = m_dir.File("target.img");
      std::filesystem::remove(image);
      std::filesystem::remove(target);
      testrig::MakeImage(image, room);
      testrig::MakeImage(target, room);
      testrig::CopyRange(volume, 0, image, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{sectors} * 512);
      const std::string before = testrig::Sha256(image), empty = testrig::Sha256(target);
      m_disks.AddImage(image);
      m_disks.AddImage(target);
      m_disks.Start();
      PartitionRecord r = Record("ext2", sectors, size), to = r;
      to.biosDisk = 0x81;
      const EngineError e = ResizePartitionFs(&r, nullptr, copy ? &to : nullptr);
      PartitionRecord check = copy ? to : Record("ext2", sectors, size);
      const EngineError checked = e == 0 ? CheckPartitionFs(&check) : e;
      CloseBlockDevices();
      m_disks.Clear();
      if (inTable) {
        EXPECT_EQ(e, CoreCodeToError(ext2::kErrBadArea));
        EXPECT_EQ(testrig::Sha256(image), before);
        EXPECT_EQ(testrig::Sha256(target), empty);
        continue;
      }
      ASSERT_EQ(e, 0u);
      EXPECT_EQ(checked, 0u);
      Verify(copy ? target : image, size, 1024, files);
    }
  }
}

// A grow past the reserved descriptor blocks of ext2 and ext3, in place and
// onto another disk: the table takes the reserved block and one more, so every group with
// a superblock copy moves its bitmaps and inode table up by a block, and the
// data in their way moves elsewhere.
TEST_F(Ext2Resizes, GrowingPastTheReservedDescriptorBlocksMovesTheTables) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  for (const char* kind : {"ext2", "ext3"})
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(std::string(kind) + (copy ? " copied" : " in place"));
    const std::string fixture = std::string(kind) + "-reserve";
    const auto files = Expected(fixture, ext2fix::kReserveSectors);
    ASSERT_GT(files.size(), ext2fix::kReserveFiles);
    std::string result;
    ASSERT_NO_FATAL_FAILURE(
        Resize(fixture.c_str(), kind, ext2fix::kReserveSectors, ext2fix::kReservePast, copy, &result));
    Verify(result, ext2fix::kReservePast, 1024, files);
    const testrig::RunResult dump = testrig::RunTool({"dumpe2fs", Volume(result, ext2fix::kReservePast, "result.img")});
    EXPECT_NE(dump.out.find("Group descriptors at 2-4"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("Block bitmap at 261 (+4)"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("Reserved GDT blocks"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("has_journal") != std::string::npos, std::string(kind) == "ext3");
    m_disks.Clear();
  }
}

// ext3 into ext2 through the convert: the journal goes, every file and
// attribute stays; with another size as well the job is refused untouched.
TEST_F(Ext2Resizes, Ext3BecomesExt2WithoutItsJournal) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const ext2fix::ModernCase& v = Today("ext3-today-4k");
  const std::uint32_t sectors = ext2fix::kModernSectors;
  const auto files = Expected(v.fixture, sectors);
  const std::string attributes = Attributes(Volume(testrig::SharedImage(v.fixture), sectors, "a.img"));
  const std::string image = testrig::PrivateCopy(v.fixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  m_disks.AddImage(image);
  m_disks.Start();
  PartitionRecord r = Record("ext2", sectors, sectors + 8192);
  EXPECT_EQ(ResizePartitionFs(&r, nullptr, nullptr), zerr::kInvalidOpcode);
  EXPECT_EQ(testrig::Sha256(image), before);
  r = Record("ext2", sectors, sectors);
  ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  EXPECT_FALSE(RestartIsPending());
  CloseBlockDevices();
  Verify(image, sectors, v.blockSize, files);
  const std::string volume = Volume(image, sectors, "result.img");
  const testrig::RunResult dump = testrig::RunTool({"dumpe2fs", "-h", volume});
  EXPECT_EQ(dump.out.find("has_journal"), std::string::npos) << dump.out;
  EXPECT_EQ(dump.out.find("Journal inode"), std::string::npos) << dump.out;
  EXPECT_EQ(Attributes(volume), attributes);
}

// What the engine does not handle, or cannot fit, is refused before anything is written.
TEST_F(Ext2Resizes, RefusalsLeaveTheDiskAsItWas) {
  ZREQUIRE_TOOL("mke2fs");
  const PopulatedCase& v = ext2fix::kCut;
  const std::string image = testrig::PrivateCopy(v.fixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::string populated = testrig::PrivateCopy(ext2fix::kPop1k.fixture, m_dir, "populated.img");
  ASSERT_FALSE(populated.empty());
  // An ext4 volume in the same place.
  const std::string ext4 = m_dir.File("ext4.img");
  testrig::MakeImage(ext4, std::uint64_t{v.sectors} * 512);
  ASSERT_TRUE(testrig::RunTool({"mke2fs", "-q", "-F", "-t", "ext4", ext4}).ok());
  const std::string ext4Disk = m_dir.File("ext4disk.img");
  ASSERT_TRUE(testrig::CopySparse(image, ext4Disk));
  testrig::CopyRange(ext4, 0, ext4Disk, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{v.sectors} * 512);
  struct Refusal {
    const char* name;
    std::string disk;
    std::uint32_t sectors;
    EngineError error;
    bool temp = false;            // a temp partition for a save file is named
    std::uint32_t copyTo = 0;     // a copy onto this first sector of the same disk
  };
  const Refusal refusals[] = {
      {"ext4", ext4Disk, v.sectors * 2, CoreCodeToError(fscore::kCodeUnknownFs)},
      // Fewer inodes than are in use; fewer free blocks than data to move.
      {"too small for the inodes", populated, 49000, CoreCodeToError(ext2::kErrLimit)},
      {"too small for the data", image, 4000, CoreCodeToError(ext2::kErrNoFreeBlock)},
      {"past the disk's end", image, v.sectors * 3, CoreCodeToError(fscore::kCodeNoRoom)},
      // A save file on a temp partition inside the volume would be overwritten.
      {"a temp partition inside the volume", image, v.sectors + 8192, CoreCodeToError(fscore::kCodeDenied), true},
      // A copy onto itself would overwrite what it still has to read.
      {"an overlapping copy", image, v.sectors, CoreCodeToError(fscore::kCodeDenied), false, kVolumeFirst + 4096},
  };
  static std::string texts;
  SetFsMessageSink([](std::uint32_t, const char* text) { texts += text; });
  for (const Refusal& x : refusals) {
    SCOPED_TRACE(x.name);
    texts.clear();
    const std::string before = testrig::Sha256(x.disk);
    m_disks.Clear();
    m_disks.AddImage(x.disk);
    m_disks.Start();
    PartitionRecord r = Record(v, x.sectors);
    r.maxSectorCount = 0x7FFFFFFF;
    PartitionRecord temp = r, target = r;
    temp.firstSector = kVolumeFirst + 16;
    target.firstSector = x.copyTo;
    EXPECT_EQ(ResizePartitionFs(&r, x.temp ? &temp : nullptr, x.copyTo ? &target : nullptr), x.error);
    EXPECT_FALSE(RestartIsPending());
    CloseBlockDevices();
    EXPECT_EQ(testrig::Sha256(x.disk), before);
    // The refusal names the first feature the engine does not read.
    if (x.disk == ext4Disk) {
      EXPECT_NE(texts.find("the feature extent"), std::string::npos) << texts;
    }
  }
  SetFsMessageSink(nullptr);
}

void SaveVolume(const bio::CMemoryDisk& mem, std::uint64_t sectors, const std::string& out) {
  std::string data(sectors * 512, '\0');
  mem.Peek(std::uint64_t{kVolumeFirst} * 512, data.data(), data.size());
  testrig::WriteFile(out, data);
}

struct CutCase {
  const char* name;
  std::uint8_t fsKind;      // what the volume becomes
  int spread;               // cuts spread over the whole job
  int journalCuts;          // ... and over its journal stage
  const char* fixture = ext2fix::kCut.fixture;
  std::uint32_t oldSectors = ext2fix::kCut.sectors;
  std::uint32_t sectors = 16386;  // one group of the two
  bool attributes = false;        // a volume of today's mke2fs: attributes compared too
  bool fromExt3 = false;          // an ext3 volume losing its journal (every write is in that stage)
  std::uint32_t blockSize = 1024;
  // The disk's write cache is lost with the power (half of what was
  // written since its last sync), and the power goes in every stretch
  // between two restart records: at its last write, and in the middle of
  // a long one.
  bool cacheLost = false;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class Ext2PowerLoss : public Ext2Resizes, public ::testing::WithParamInterface<CutCase> {};

// Power lost at the first and last writes of an in-place shrink that moves
// blocks and inodes (or a grow that moves tables), and at points spread
// between them: the next start finishes the resize from the restart record.
// An ext2 volume that also becomes ext3 is cut in its journal stage too
// (the resize's own stages are the first row's), and always ends with its
// journal; an ext3 volume losing its journal always ends without.
TEST_P(Ext2PowerLoss, PowerLossAtEveryStageIsFinishedAtTheNextStart) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const CutCase& c = GetParam();
  const bool journal = c.fsKind == fscore::kFsExt3;
  const bool before = c.fromExt3;  // whether the volume as it was has a journal
  const std::uint32_t sectors = c.sectors;
  const auto expected = Expected(c.fixture, c.oldSectors);
  ASSERT_GT(expected.size(), 100u);
  const std::string base = testrig::SharedImage(c.fixture);
  ASSERT_FALSE(base.empty());
  const auto original = MemoryDiskOf(base);
  const std::string volume = m_dir.File("volume.img");
  const auto boot = [&](std::shared_ptr<bio::CMemoryDisk> mem, int crashAt) {
    return m_disks.BootMemory(mem, crashAt);
  };
  const auto copyOf = [&] { return std::make_shared<bio::CMemoryDisk>(*original); };
  const auto record = [&](std::uint8_t kind) {
    PartitionRecord r = Record("ext2", c.oldSectors, sectors);
    r.fsKind = kind;
    return r;
  };
  std::string attributes;
  if (c.attributes) {
    SaveVolume(*original, c.oldSectors, volume);
    attributes = Attributes(volume);
  }
  const auto verify = [&](const bio::CMemoryDisk& mem, std::uint32_t size, bool journalled) {
    SaveVolume(mem, size, volume);
    const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", volume});
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    const testrig::RunResult dump = testrig::RunTool({"dumpe2fs", "-h", volume});
    EXPECT_EQ(dump.out.find("has_journal") != std::string::npos, journalled) << dump.out;
    EXPECT_EQ(BlockCount(volume), size / (c.blockSize / 512));
    EXPECT_EQ(testrig::ManifestDifference(Files(volume), expected), "");
    if (c.attributes) {
      EXPECT_EQ(Attributes(volume), attributes);
    }
  };

  // The whole job once, for its number of writes; with a journal, the
  // resize alone too, for where the journal stage begins.
  int resizeWrites = 0;
  if (journal) {
    auto mem = copyOf();
    auto disk = boot(mem, 0);
    PartitionRecord r = record(fscore::kFsExt2);
    ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
    resizeWrites = disk->writes();
    CloseBlockDevices();
  }
  auto mem = copyOf();
  auto disk = boot(mem, 0);
  disk->WatchSector(fscore::kRestartRecordSector);
  PartitionRecord r = record(c.fsKind);
  ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  const int writes = disk->writes();
  const std::vector<int> records = disk->watchedWrites();
  EXPECT_FALSE(RestartIsPending());
  CloseBlockDevices();
  verify(*mem, sectors, journal);
  ASSERT_GT(writes, c.fromExt3 ? 8 : 100);

  std::set<int> points;
  for (int n : testrig::CutPoints(writes, c.spread)) points.insert(n);
  // The journal stage: from the record naming it to the primary superblock.
  for (int i = 0; c.journalCuts && i <= c.journalCuts; ++i)
    points.insert(resizeWrites - 1 + i * (writes - resizeWrites + 1) / c.journalCuts);
  for (std::size_t k = 1; c.cacheLost && k < records.size(); ++k) {
    if (records[k] - records[k - 1] < 2) continue;
    points.insert(records[k] - 1);
    if (records[k] - records[k - 1] > 8) points.insert((records[k - 1] + records[k]) / 2);
  }
  int resumed = 0;
  for (int n : points) {
    SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(writes));
    mem = copyOf();
    if (c.cacheLost) {
      boot(mem, n)->LoseUnsyncedAtCrash();
    } else {
      boot(mem, n);
    }
    r = record(c.fsKind);
    EXPECT_NE(ResizePartitionFs(&r, nullptr, nullptr), 0u);
    // The next start.
    boot(mem, 0);
    if (RestartIsPending()) {
      ++resumed;
      EXPECT_EQ(RestartResume(), 0u);
      EXPECT_FALSE(RestartIsPending());
      CloseBlockDevices();
      verify(*mem, sectors, journal);
    } else {
      // Cut before the resize began to change the volume: it is as it was.
      CloseBlockDevices();
      verify(*mem, c.oldSectors, before);
    }
    if (HasFailure()) break;
  }
  // Only the first few cuts come before the restart record is on the disk.
  EXPECT_GT(resumed, static_cast<int>(points.size()) - 10);

  // A write that fails half way (the machine keeps running) leaves a
  // half-changed volume: restart support stays, and the next start
  // finishes the job.
  if (journal) {
    // A journal that cannot be written is undone: the job fails, and the
    // volume is the resized ext2 volume, without restart support.
    mem = copyOf();
    disk = boot(mem, 0);
    disk->FailWriteAt(resizeWrites + (writes - resizeWrites) / 2);
    r = record(c.fsKind);
    EXPECT_NE(ResizePartitionFs(&r, nullptr, nullptr), 0u);
    EXPECT_FALSE(RestartIsPending());
    CloseBlockDevices();
    verify(*mem, sectors, false);
  }
  mem = copyOf();
  disk = boot(mem, 0);
  // (a removal changes the volume for good from its primary superblock on,
  // two writes before its end)
  // The sectors stay unwritable: the engine writes its restart record again
  // after a failed attempt, which would otherwise make the job succeed.
  disk->BreakSectorsAtWrite(c.fromExt3 ? writes - 2 : (journal ? resizeWrites : writes) / 2);
  r = record(c.fsKind);
  EXPECT_NE(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  EXPECT_TRUE(RestartIsPending());
  boot(mem, 0);
  EXPECT_EQ(RestartResume(), 0u);
  CloseBlockDevices();
  verify(*mem, sectors, journal);
}

INSTANTIATE_TEST_SUITE_P(Jobs, Ext2PowerLoss,
                         ::testing::Values(CutCase{"Ext2", fscore::kFsExt2, 30, 0},
                                           CutCase{"Ext2ToExt3", fscore::kFsExt3, 25, 25},
                                           // Attribute blocks, the resize inode and a hashed
                                           // folder's blocks and inodes moving.
                                           CutCase{"TodaysExt2", fscore::kFsExt2, 8, 0, "ext2-today",
                                                   ext2fix::kModernSectors, 32770, true},
                                           // The resize's journal stage on today's volume.
                                           CutCase{"TodaysExt2ToExt3", fscore::kFsExt3, 0, 10, "ext2-today",
                                                   ext2fix::kModernSectors, 32770, true},
                                           // A grow past the reserved descriptor blocks.
                                           CutCase{"GrowPastTheReserve", fscore::kFsExt2, 12, 0, "ext2-reserve",
                                                   ext2fix::kReserveSectors, ext2fix::kReservePast},
                                           // ext3 into ext2: the journal's removal cut.
                                           CutCase{"TodaysExt3ToExt2", fscore::kFsExt2, 8, 0, "ext3-today-4k",
                                                   ext2fix::kModernSectors, ext2fix::kModernSectors, true, true, 4096},
                                           // The write cache lost in every stretch of a shrink
                                           // and of a grow that moves the tables.
                                           CutCase{.name = "WriteCacheLostInAShrink", .fsKind = fscore::kFsExt2,
                                                   .spread = 0, .journalCuts = 0, .cacheLost = true},
                                           CutCase{.name = "WriteCacheLostInAGrow", .fsKind = fscore::kFsExt2,
                                                   .spread = 0, .journalCuts = 0, .fixture = "ext2-reserve",
                                                   .oldSectors = ext2fix::kReserveSectors,
                                                   .sectors = ext2fix::kReservePast, .cacheLost = true}),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

}  // namespace
