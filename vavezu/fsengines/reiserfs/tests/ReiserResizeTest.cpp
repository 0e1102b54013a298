// Resizes of populated ReiserFS volumes through the core's entry point, in
// place and onto another disk, growing and shrinking: the result passes
// reiserfsck --check, has the size asked for, and every file reads back
// equal through one debugreiserfs listing. Power lost at the first and last
// writes of a shrink and at points spread between them is finished each
// time at the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"
#include "vavezu/fsengines/reiserfs/tests/ReiserFixtures.h"

namespace {

using namespace reiserfix;

int AnswerYes(int, int) { return 1; }

class ReiserResizes : public ::testing::Test {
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

  PartitionRecord Record(const PopulatedCase& c, std::uint32_t sectors) const {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x83;
    r.firstSector = kVolumeFirst;
    r.hiddenSectors = kVolumeFirst;
    r.sectorCount = sectors;
    r.maxSectorCount = c.sectors * 3;
    r.fsKind = fscore::kFsReiser;
    return r;
  }
  // The result: reiserfsck clean, the size asked for, every file equal.
  void Verify(const std::string& image, std::uint32_t sectors, const PopulatedCase& c) {
    const std::string volume = m_dir.File("result.img");
    std::filesystem::remove(volume);
    testrig::CopyRange(image, std::uint64_t{kVolumeFirst} * 512, volume, 0, std::uint64_t{sectors} * 512);
    std::filesystem::resize_file(volume, std::uint64_t{sectors} * 512);
    VerifyVolume(volume, sectors, c);
  }
  void VerifyVolume(const std::string& volume, std::uint32_t sectors, const PopulatedCase& c) {
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kReiser, &report)) << report;
    const std::string super = testrig::ReadRange(volume, 65536, 4);
    EXPECT_EQ(zbits::GetLE32(super.data()), sectors / (c.blockSize / 512));
    std::string error;
    const auto listed = ListVolume(volume, 0, sectors, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(testrig::ManifestDifference(listed, testrig::ManifestOfFiles(FilesOf(c), testrig::Fs::kReiser)), "");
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

class ReiserResizeCases : public ReiserResizes, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(ReiserResizeCases, CheckerAcceptsAndEveryFileIsEqual) {
  ZREQUIRE_TOOL("reiserfsck");
  ZREQUIRE_TOOL("debugreiserfs");
  const ResizeCase& c = GetParam();
  const PopulatedCase& v = *c.volume;
  const std::string image = testrig::PrivateCopy(v.fixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  std::string target;
  m_disks.AddImage(image);
  if (c.copy) {
    target = m_dir.File("target.img");
    testrig::MakeImage(target, (std::uint64_t{kVolumeFirst} + c.sectors + 2048) * 512);
    m_disks.AddImage(target);
  }
  m_disks.Start();
  PartitionRecord r = Record(v, c.sectors);
  PartitionRecord to = r;
  to.biosDisk = 0x81;
  const EngineError e = ResizePartitionFs(&r, nullptr, c.copy ? &to : nullptr);
  ASSERT_EQ(e, 0u) << std::hex << e;
  EXPECT_FALSE(RestartIsPending());
  CloseBlockDevices();
  if (c.copy) EXPECT_EQ(testrig::Sha256(image), before) << "a copy changed its source";
  Verify(c.copy ? target : image, c.sectors, v);
}

INSTANTIATE_TEST_SUITE_P(
    Populated, ReiserResizeCases,
    ::testing::Values(
        // 32768 blocks of 4 KiB to 65536: a second bitmap block.
        ResizeCase{"Grow4K", &kPop36, 524288, false},
        // Everything but the journal lies past the new end and moves: data,
        // leaves and the root.
        ResizeCase{"Shrink4K", &kPop36, 90000, false},
        // A tree of three levels in 1 KiB blocks, from four bitmap blocks to eight.
        ResizeCase{"Grow1K35", &kPop35, 131072, false},
        ResizeCase{"Shrink1K35", &kPop35, 24000, false},
        // Exactly at a bitmap block's boundary: the bitmap count drops to 2.
        ResizeCase{"ShrinkToBitmapBoundary1K35", &kPop35, 32768, false},
        ResizeCase{"CopyGrow4K", &kPop36, 400000, true},
        ResizeCase{"CopyShrink1K35", &kPop35, 24000, true},
        ResizeCase{"CopySameSize4K", &kPop36, 262144, true}),
    [](const ::testing::TestParamInfo<ResizeCase>& i) { return std::string(i.param.name); });

// What cannot be done is refused before anything is written; the check of
// a job's parameters writes nothing either.
TEST_F(ReiserResizes, RefusalsAndChecksLeaveTheDiskAsItWas) {
  const PopulatedCase& v = kCut;
  const std::string image = testrig::PrivateCopy(v.fixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  // The same volume marked as not cleanly unmounted.
  const std::string unclean = m_dir.File("unclean.img");
  ASSERT_TRUE(testrig::CopySparse(image, unclean));
  testrig::WriteRange(unclean, std::uint64_t{kVolumeFirst} * 512 + 65536 + 50, std::string("\2\0", 2));
  // The same volume whose root node has no level a tree node may have: the
  // shrink would find it only after moving the root past the new end.
  const std::string broken = m_dir.File("broken.img");
  ASSERT_TRUE(testrig::CopySparse(image, broken));
  const std::uint32_t root = zbits::GetLE32(testrig::ReadRange(image, std::uint64_t{kVolumeFirst} * 512 + 65536 + 8, 4).data());
  testrig::WriteRange(broken, std::uint64_t{kVolumeFirst} * 512 + std::uint64_t{root} * v.blockSize, std::string("\0\0", 2));
  struct Refusal {
    const char* name;
    std::string disk;
    std::uint32_t sectors;
    EngineError error;
    std::uint32_t copyTo = 0;     // a copy onto this first sector of the same disk
  };
  const Refusal refusals[] = {
      {"fewer free blocks than data to move", image, 17000, CoreCodeToError(reiserfs::kErrNoRoom)},
      {"past the disk's end", image, v.sectors * 3, CoreCodeToError(fscore::kCodeNoRoom)},
      {"not cleanly unmounted", unclean, v.sectors - 2000, CoreCodeToError(reiserfs::kErrBadVolume)},
      {"a tree that does not hold together", broken, v.sectors - 2000, CoreCodeToError(reiserfs::kErrBadVolume)},
      // Blocks past the new end would be read from where the copy wrote.
      {"an overlapping copy", image, v.sectors, CoreCodeToError(fscore::kCodeDenied), kVolumeFirst + 4096},
  };
  for (const Refusal& x : refusals) {
    SCOPED_TRACE(x.name);
    const std::string before = testrig::Sha256(x.disk);
    m_disks.Clear();
    m_disks.AddImage(x.disk);
    m_disks.Start();
    PartitionRecord r = Record(v, x.sectors);
    PartitionRecord target = r;
    target.firstSector = x.copyTo;
    EXPECT_EQ(ResizePartitionFs(&r, nullptr, x.copyTo ? &target : nullptr), x.error);
    EXPECT_FALSE(RestartIsPending());
    // The same answer from the check, which never writes.
    PartitionRecord check = Record(v, x.sectors);
    if (!x.copyTo) {
      EXPECT_EQ(CoreCodeToError(CheckFsParams(&check)), x.error);
    }
    CloseBlockDevices();
    EXPECT_EQ(testrig::Sha256(x.disk), before);
  }
  // A job that can be done checks clean, and writes nothing.
  const std::string before = testrig::Sha256(image);
  m_disks.Clear();
  m_disks.AddImage(image);
  m_disks.Start();
  PartitionRecord ok = Record(v, v.sectors - 2000);
  EXPECT_EQ(CheckFsParams(&ok), 0u);
  // No consistency check of ReiserFS volumes is offered.
  PartitionRecord whole = Record(v, v.sectors);
  EXPECT_EQ(CheckPartitionFs(&whole), zerr::kInvalidOpcode);
  CloseBlockDevices();
  EXPECT_EQ(testrig::Sha256(image), before);
}

// The volume of a memory disk as a file of its own.
void SaveVolume(const bio::CMemoryDisk& mem, std::uint32_t sectors, const std::string& out) {
  std::string data(std::size_t{sectors} * 512, '\0');
  mem.Peek(std::uint64_t{kVolumeFirst} * 512, data.data(), data.size());
  testrig::WriteFile(out, data);
}

// Power lost at the first and last writes of an in-place shrink that moves
// every data block and tree node, and at points spread between them: the next start finishes the shrink from the
// restart record and the save area.
TEST_F(ReiserResizes, PowerLossDuringAShrinkIsFinishedAtTheNextStart) {
  ZREQUIRE_TOOL("reiserfsck");
  ZREQUIRE_TOOL("debugreiserfs");
  const PopulatedCase& v = kCut;
  const std::uint32_t sectors = 18800;  // 9400 blocks of the 12000
  const std::string base = testrig::SharedImage(v.fixture);
  ASSERT_FALSE(base.empty());
  const auto original = MemoryDiskOf(base);
  const std::string saved = m_dir.File("saved.img");
  const auto boot = [&](std::shared_ptr<bio::CMemoryDisk> mem, int crashAt) {
    return m_disks.BootMemory(mem, crashAt);
  };
  const auto copyOf = [&] { return std::make_shared<bio::CMemoryDisk>(*original); };
  const auto verify = [&](const bio::CMemoryDisk& mem, std::uint32_t size) {
    SaveVolume(mem, size, saved);
    VerifyVolume(saved, size, v);
  };

  auto mem = copyOf();
  auto disk = boot(mem, 0);
  PartitionRecord r = Record(v, sectors);
  ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  const int writes = disk->writes();
  CloseBlockDevices();
  verify(*mem, sectors);
  ASSERT_GT(writes, 100);

  const std::vector<int> points = testrig::CutPoints(writes, 30);
  int resumed = 0;
  for (int n : points) {
    SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(writes));
    mem = copyOf();
    boot(mem, n);
    r = Record(v, sectors);
    // The shrink is done before the restart program is taken out of the
    // boot sector; a cut in that removal alone leaves it to the next start.
    if (ResizePartitionFs(&r, nullptr, nullptr) == 0)
      EXPECT_GT(n, writes - 3) << "a cut before the shrink's end was answered as success";
    boot(mem, 0);
    if (RestartIsPending()) {
      ++resumed;
      EXPECT_EQ(RestartResume(), 0u);
      EXPECT_FALSE(RestartIsPending());
      CloseBlockDevices();
      verify(*mem, sectors);
    } else {
      CloseBlockDevices();
      verify(*mem, v.sectors);
    }
    if (HasFailure()) break;
  }
  // Only the first few cuts come before the restart record is on the disk.
  EXPECT_GT(resumed, static_cast<int>(points.size()) - 10);

  // A block that cannot be written half way through the relocation, while
  // the machine keeps running: restart support stays, and the next start
  // (the disk mended) finishes the shrink.
  mem = copyOf();
  disk = boot(mem, 0);
  disk->AddBadSector(kVolumeFirst + (8192 + 400) * 2);
  r = Record(v, sectors);
  EXPECT_NE(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  EXPECT_TRUE(RestartIsPending());
  boot(mem, 0);
  EXPECT_EQ(RestartResume(), 0u);
  CloseBlockDevices();
  verify(*mem, sectors);
}

}  // namespace
