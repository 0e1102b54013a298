// The ext2/ext3 engine through the core's entry points on image disks:
// volumes made by mke2fs probe as dumpe2fs -h describes them and pass the
// engine's check exactly when they carry only what the engine handles (and
// e2fsck -fn agrees they are sound); volumes it does not handle, ext4 among
// them, and damaged ones are refused and left byte for byte as they were.
// Our own formats pass e2fsck -fn and mount; ext3 ones carry a journal
// dumpe2fs shows; every volume gets its own UUID.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/ext2/tests/Ext2Fixtures.h"
#include "zynkhost/Ext3Journal.h"

namespace {

using testrig::Fs;

constexpr std::uint32_t kFirst = 2048;

// dumpe2fs -h as "key" -> "value".
std::map<std::string, std::string> SuperFields(const std::string& volume) {
  const testrig::RunResult r = testrig::RunTool({"dumpe2fs", "-h", volume});
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
  }
  return out;
}

std::uint64_t Field(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? ~0ull : std::stoull(it->second);
}

class Ext2OnImage : public ::testing::Test {
 protected:
  // A disk of kFirst sectors and the volume (a fixture volume, or `sectors` of zeros).
  void Make(const std::string& volume, std::uint32_t sectors) {
    m_sectors = sectors;
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, (std::uint64_t{kFirst} + sectors) * 512);
    if (!volume.empty()) testrig::CopyRange(volume, 0, m_image, std::uint64_t{kFirst} * 512, std::uint64_t{sectors} * 512);
  }
  void Start(bool faulty = false) {
    m_faulty = m_disks.AddImage(m_image, faulty);
    m_disks.Start();
  }
  // A record for a new volume of the type, with the core's defaults and
  // the block size asked for.
  PartitionRecord NewVolume(std::uint8_t type, std::uint8_t spc) const {
    PartitionRecord r = Record(type);
    EXPECT_EQ(QueryFsParams(&r, 1), 0u);
    r.sectorsPerCluster = spc;
    return r;
  }
  PartitionRecord Record(std::uint8_t type) const {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x83;
    r.firstSector = kFirst;
    r.hiddenSectors = kFirst;
    r.sectorCount = m_sectors;
    r.maxSectorCount = m_sectors;
    r.fsKind = type;
    return r;
  }
  std::string Volume() {
    testrig::PartSpan span{kFirst, m_sectors, "83"};
    const std::string out = m_dir.File("vol.img");
    testrig::ExtractPartition(m_image, span, out);
    return out;
  }
  std::string VolumeSha() { return testrig::Sha256(m_image, std::uint64_t{kFirst} * 512, std::uint64_t{m_sectors} * 512); }

  testrig::TempDir m_dir;
  std::string m_image;
  std::uint32_t m_sectors = 0;
  CCoreDisks m_disks;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
};

}  // namespace
namespace ext2fix {
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }
}  // namespace ext2fix
namespace {

class Ext2Volumes : public Ext2OnImage, public ::testing::WithParamInterface<ext2fix::VolumeCase> {};

TEST_P(Ext2Volumes, ProbeAndCheckAgreeWithTheTools) {
  ZREQUIRE_TOOL("dumpe2fs");
  ZREQUIRE_TOOL("e2fsck");
  const ext2fix::VolumeCase& c = GetParam();
  const std::string dir = testrig::SharedImage("ext2-volumes");
  ASSERT_FALSE(dir.empty());
  const std::string source = dir + "/" + c.name + ".img";
  const auto fields = SuperFields(source);
  Make(source, c.sectors);
  const std::string before = VolumeSha();
  Start();
  PartitionRecord r = Record(5);
  r.flagsA |= 0x10;  // identify in full: free space and label
  const std::uint32_t info = GetPartitionFsInfo(&r);
  PartitionRecord check = Record(c.type ? c.type : 5);
  const std::uint32_t checked = CheckFsParams(&check);
  PartitionRecord whole = Record(c.type ? c.type : 5);
  const EngineError proved = CheckPartitionFs(&whole);
  CloseBlockDevices();
  // The check only reads: it takes every volume the probe takes, also
  // those a resize would refuse.
  EXPECT_EQ(proved, c.probed ? 0u : zerr::kInvalidOpcode);
  EXPECT_EQ(VolumeSha(), before) << "a probe or check wrote to the volume";
  if (!c.probed) {
    EXPECT_EQ(info, 3u);
    EXPECT_EQ(checked, 3u);
    return;
  }
  ASSERT_EQ(info, 0u);
  EXPECT_EQ(r.fsKind, c.type);
  const std::uint64_t spb = Field(fields, "Block size") / 512;
  EXPECT_EQ(r.fsSectors, Field(fields, "Block count") * spb);
  EXPECT_EQ(r.usedSectors, c.sectors - Field(fields, "Free blocks") * spb);
  EXPECT_EQ(r.sectorsPerCluster, spb);
  std::string label(r.label, 11);
  label.erase(label.find_last_not_of(std::string(" \0", 2)) + 1);
  EXPECT_EQ(label, fields.at("Filesystem volume name").substr(0, 11));
  const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", source});
  EXPECT_TRUE(fsck.ok()) << fsck.out;
  EXPECT_EQ(checked, c.handled ? 0u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Mke2fs, Ext2Volumes, ::testing::ValuesIn(ext2fix::VolumeCases()),
                         [](const ::testing::TestParamInfo<ext2fix::VolumeCase>& i) { return std::string(i.param.name); });

// Damage that the probe or the check must catch; nothing is written either way.
TEST_F(Ext2OnImage, DamagedVolumesAreRefusedUntouched) {
  const std::string dir = testrig::SharedImage("ext2-volumes");
  ASSERT_FALSE(dir.empty());
  const ext2fix::VolumeCase& base = ext2fix::VolumeCases()[0];
  struct Damage {
    const char* name;
    std::uint64_t offset;  // in the volume
    std::vector<std::uint8_t> bytes;
    std::uint32_t info, check;
  };
  const std::vector<Damage> damages = {
      {"magic EF51", 1024 + 56, {0x51, 0xEF}, 3, 3},
      {"8 KiB blocks", 1024 + 24, {3, 0, 0, 0}, 3, 3},
      {"journal to replay", 1024 + 96, {0x06, 0, 0, 0}, 3, 3},
      // Inode tables of twice the size the bitmaps keep for them.
      {"256-byte inodes", 1024 + 88, {0, 1}, 0, 8},
      // Readable, but not written: a compatible feature the engine does not know.
      {"lazy_bg", 1024 + 92, {0x40, 0, 0, 0}, 0, 3},
      {"extents", 1024 + 96, {0x42, 0, 0, 0}, 3, 3},
      {"free blocks one too many", 1024 + 12, {}, 0, 8},
      {"group 1 bitmap outside its group", 2048 + 32, {5, 0, 0, 0}, 0, 8},
      {"group 0 inode table on its last block", 2048 + 8, {0xFF, 0x1F, 0, 0}, 0, 8},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    m_disks.Clear();
    Make(dir + "/" + base.name + ".img", base.sectors);
    std::string bytes(d.bytes.begin(), d.bytes.end());
    if (bytes.empty()) {
      // One more free block than the bitmaps show.
      bytes = testrig::ReadRange(m_image, std::uint64_t{kFirst} * 512 + d.offset, 4);
      zbits::PutLE32(reinterpret_cast<std::uint8_t*>(bytes.data()), zbits::GetLE32(bytes.data()) + 1);
    }
    testrig::WriteRange(m_image, std::uint64_t{kFirst} * 512 + d.offset, bytes);
    const std::string before = VolumeSha();
    Start();
    PartitionRecord r = Record(5);
    EXPECT_EQ(GetPartitionFsInfo(&r), d.info);
    PartitionRecord check = Record(5);
    EXPECT_EQ(CheckFsParams(&check), d.check);
    CloseBlockDevices();
    EXPECT_EQ(VolumeSha(), before);
  }
}

struct FormatCase {
  const char* name;
  std::uint32_t sectors;
  std::uint8_t spc;
  std::uint8_t type;
  std::uint64_t blocks, inodes, reserved;  // ~0: whatever dumpe2fs says
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Ext2Formats : public Ext2OnImage, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Ext2Formats, CheckerAcceptsAndALoopMountReadsIt) {
  ZREQUIRE_TOOL("dumpe2fs");
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  const FormatCase& c = GetParam();
  std::set<std::string> uuids;
  // Twice: each volume gets a UUID of its own.
  for (int round = 0; round < 2; ++round) {
    m_disks.Clear();
    Make("", c.sectors);
    Start();
    PartitionRecord r = NewVolume(c.type, c.spc);
    std::memcpy(r.label, "NEW VOLUME ", 11);
    const std::uint32_t result = FormatPartition(&r);
    ASSERT_EQ(result & 0xFF, 0u) << result;
    EXPECT_EQ(result >> 8, c.type);
    PartitionRecord probe = Record(5);
    EXPECT_EQ(GetPartitionFsInfo(&probe), 0u);
    EXPECT_EQ(probe.fsKind, c.type);
    CloseBlockDevices();
    const std::string volume = Volume();
    const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", volume});
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    const auto f = SuperFields(volume);
    if (c.blocks != ~0ull) {
      EXPECT_EQ(Field(f, "Block count"), c.blocks);
    }
    if (c.inodes != ~0ull) {
      EXPECT_EQ(Field(f, "Inode count"), c.inodes);
    }
    if (c.reserved != ~0ull) {
      EXPECT_EQ(Field(f, "Reserved block count"), c.reserved);
    }
    EXPECT_EQ(Field(f, "Block size"), c.spc * 512u);
    EXPECT_EQ(f.at("Filesystem volume name"), "NEW VOLUME");
    const bool journal = f.at("Filesystem features").find("has_journal") != std::string::npos;
    EXPECT_EQ(journal, c.type == 8);
    if (c.type == 8) {
      EXPECT_EQ(Field(f, "Journal inode"), 8u) << "dumpe2fs shows no journal";
      EXPECT_GT(Field(f, "Total journal blocks"), 0u);
    }
    uuids.insert(f.at("Filesystem UUID"));
    testrig::ReadOnlyMount mount(volume, c.type == 8 ? Fs::kExt3 : Fs::kExt2);
    ASSERT_TRUE(mount.ok()) << mount.error();
    const auto tree = testrig::TreeManifest(mount.path());
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.count("/lost+found"), 1u);
  }
  EXPECT_EQ(uuids.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Ext2Formats,
    ::testing::Values(FormatCase{"TwoGroupsOf1K", 20480, 2, 5, 10240, 2560, 512},
                      // The last group would be too small for its metadata: it is dropped.
                      FormatCase{"ShortLastGroupDropped", 32790, 2, 5, 16385, ~0ull, ~0ull},
                      FormatCase{"Ext2Of2K", 40000, 4, 5, 10000, 5008, 500},
                      FormatCase{"Ext3Of4K", 131072, 8, 8, 16384, 16384, 819},
                      FormatCase{"Ext3Of1K", 65536, 2, 8, 32768, ~0ull, ~0ull}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST_F(Ext2OnImage, AJournalThatDoesNotFitLeavesASoundExt2Volume) {
  ZREQUIRE_TOOL("e2fsck");
  Make("", 2048);  // 1,024 blocks: below the smallest journal
  Start();
  PartitionRecord r = NewVolume(8, 2);
  EXPECT_EQ(FormatPartition(&r), 35u | 8u << 8);
  CloseBlockDevices();
  const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", Volume()});
  EXPECT_TRUE(fsck.ok()) << fsck.out;
}

TEST_F(Ext2OnImage, BadSectorsGoToTheBadBlockInodeOrStopTheFormat) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("dumpe2fs");
  // 1 KiB blocks; sector 9000 is block 4500 (data), sector 20 block 10 (group 0's inode table).
  Make("", 20480);
  Start(true);
  m_faulty->AddBadSector(kFirst + 9000);
  PartitionRecord r = NewVolume(5, 2);
  r.flagsA |= 0x20;
  ASSERT_EQ(FormatPartition(&r) & 0xFF, 0u);
  CloseBlockDevices();
  const std::string volume = Volume();
  const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", volume});
  EXPECT_TRUE(fsck.ok()) << fsck.out;
  const testrig::RunResult bad = testrig::RunTool({"dumpe2fs", "-b", volume});
  EXPECT_EQ(bad.out, "4500\n");

  m_disks.Clear();
  Start(true);
  m_faulty->AddBadSector(kFirst + 20);
  r.flagsA |= 0x20;
  EXPECT_EQ(FormatPartition(&r), 16u | 5u << 8);
}

// Without the driver's journal calls neither an ext3 format nor ext2 into
// ext3 is offered, and nothing is written.
TEST_F(Ext2OnImage, WithoutTheDriverExt3IsNotSupported) {
  ZREQUIRE_TOOL("mke2fs");
  Make("", 20480);
  ASSERT_TRUE(testrig::RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O", "none,sparse_super",
                                Volume()}).ok());
  testrig::CopyRange(m_dir.File("vol.img"), 0, m_image, std::uint64_t{kFirst} * 512, std::uint64_t{m_sectors} * 512);
  const std::string before = VolumeSha();
  UnregisterExt3Journals();
  Start();
  PartitionRecord format = NewVolume(8, 2);
  const std::uint32_t formatted = FormatPartition(&format);
  SetFsResizeDriver(FsResize);
  PartitionRecord convert = Record(8);
  const EngineError converted = ResizePartitionFs(&convert, nullptr, nullptr);
  SetFsResizeDriver(nullptr);
  CloseBlockDevices();
  RegisterExt3Journals();
  EXPECT_EQ(formatted & 0xFF, 3u);
  EXPECT_EQ(converted, zerr::kInvalidOpcode);
  EXPECT_EQ(VolumeSha(), before);
}

TEST(Ext3Journal, DriverResultsBecomeEngineNumbers) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0},   {7, 10},  {9, 11},  {10, 35}, {11, 35},
                                                           {14, 35}, {15, 35}, {16, 11}, {32, 128}, {3, 18}};
  for (const auto& [result, number] : cases) EXPECT_EQ(Ext3MapDriverResult(result), number) << result;
}

}  // namespace
