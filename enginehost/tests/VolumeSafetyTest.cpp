// What the engine must never do to a user's volumes, through stubAct with
// the whole engine on images the real tools made: cut a file system it does
// not take, change a table it could not read whole, leave data it was asked
// to wipe, answer success for work it did not do, or make another file
// system than the one asked. The real checkers judge every result, and
// refused work leaves the image byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/tests/EngineFixture.h"
#include "enginehost/WholeEngine.h"
#include "tests/fixtures/Regex.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

constexpr std::uint64_t kSafetySector = 512;
constexpr EngineError kExt4Refused = 0x10098;      // "The partition holds an ext4 file system, ..."
constexpr EngineError kLockedEntry = 65541;
constexpr EngineError kTooShortToQueue = 65683;
constexpr EngineError kInvalidForObject = 73730;   // "Operation is invalid for this object"
constexpr EngineError kTooManyForFat16 = 65559;    // "... more than 65525 clusters for FAT16 disk"
constexpr EngineError kOutOfRange = 65564;         // "Partition parameters out of range"
constexpr EngineError kUnreadable = 0x100A4;       // "The partition holds data in no file system this program reads ..."

std::string Random(std::size_t bytes, unsigned seed) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

class VolumeSafety : public EngineTest {
 protected:
  // An ext4 volume as today's mke2fs makes it, with files, in a partition.
  bool Ext4Partition(const std::string& image, const PartSpan& part, const std::map<std::string, std::string>& files) {
    const std::string root = m_dir.File("ext4-root" + std::to_string(part.start));
    for (const auto& [path, data] : files) testrig::WriteFile(root + "/" + path, data);
    const std::string volume = m_dir.File("ext4-" + std::to_string(part.start) + ".vol");
    testrig::MakeImage(volume, part.bytes());
    const testrig::RunResult r = testrig::RunTool({"mke2fs", "-q", "-F", "-t", "ext4", "-d", root, volume});
    EXPECT_TRUE(r.ok()) << r.err;
    if (!r.ok()) return false;
    testrig::CopyRange(volume, 0, image, part.offset(), part.bytes());
    return true;
  }
  // A sparse disk of `bytes` laid out by sfdisk or sgdisk.
  std::string Disk(const std::string& name, std::uint64_t bytes, const std::string& sfdisk) {
    const std::string image = m_dir.File(name);
    testrig::MakeImage(image, bytes);
    EXPECT_TRUE(testrig::Sfdisk(image, sfdisk));
    return image;
  }
  void Start(const std::vector<std::string>& images) {
    RegisterWholeEngine();
    StartOnImages(images);
    // Every question is answered yes, as a user who wants the work done.
    std::uint8_t mode[4] = {2, 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  }
  static std::uint32_t DiskHandle(std::uint32_t step, int index = 0) {
    std::vector<std::uint8_t> rec(529, 0);
    EXPECT_EQ(stubAct(step, 128, rec.data(), 529), 0u);
    return zbits::GetLE32(rec.data() + 17 + 4 * index);
  }
  // The partition or free space that holds a sector (135).
  static std::uint32_t At(std::uint32_t step, std::uint64_t sector) {
    std::vector<std::uint8_t> rec(28, 0);
    zbits::PutLE32(rec.data() + 16, DiskHandle(step));
    zbits::PutLE32(rec.data() + 12, static_cast<std::uint32_t>(sector));
    rec[24] = 2;
    if (stubAct(step, 135, rec.data(), 28) != 0) return 0;
    return zbits::GetLE32(rec.data() + 20);
  }
  static std::vector<std::uint8_t> Record(std::uint32_t partition) {
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(rec.data() + 453, partition);
    return rec;
  }
  // The partition's record as fillPartitionHandle (130) gives it.
  static std::vector<std::uint8_t> Filled(std::uint32_t step, std::uint32_t partition) {
    std::vector<std::uint8_t> rec = Record(partition);
    EXPECT_EQ(stubAct(step, 130, rec.data(), 457), 0u);
    return rec;
  }
  static EngineError Move(std::uint32_t step, std::uint32_t partition, std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint8_t> rec(181, 0);
    zbits::PutLE64(rec.data() + 4, first);
    zbits::PutLE64(rec.data() + 12, count);
    zbits::PutLE32(rec.data() + 20, partition);
    return stubAct(step, 513, rec.data(), 181);
  }
  // wipeAdvanced (546) of an object's free space with one random pass.
  static EngineError WipeFreeSpace(std::uint32_t step, std::uint32_t object) {
    std::vector<std::uint8_t> rec(174, 0);
    zbits::PutLE32(rec.data(), object);
    zbits::PutLE32(rec.data() + 160, 6);
    return stubAct(step, 546, rec.data(), 174);
  }
  static EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  // The checker's verdict on the volume at a partition of the image.
  static void ExpectClean(const std::string& image, const PartSpan& part, Fs fs) {
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, part, fs, &report)) << report;
  }
};

// An ext4 volume, which the ext2/ext3 engine does not take, holds data all
// the same: its shrink and a wipe of its "free space" are refused while
// planned and name ext4; a move of it whole comes out right.
TEST_F(VolumeSafety, AnExt4VolumeIsNeverCutNorWipedAsFree) {
  ZREQUIRE_TOOL("mke2fs");
  ZREQUIRE_TOOL("e2fsck");
  const std::string image =
      Disk("ext4.img", 128 * testrig::kMiB, "label: dos\nstart=2048, size=100000, type=83\n");
  const PartSpan part = testrig::ListPartitions(image).at(0);
  ASSERT_TRUE(Ext4Partition(image, part, {{"a.bin", Random(300000, 1)}, {"dir/b.bin", Random(200000, 2)}}));
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kExt3, &files, part.offset()));
  const std::string before = testrig::Sha256(image);
  Start({image});

  std::uint32_t s = OpenStep();
  const std::uint32_t p = At(s, part.start + 10);
  EXPECT_EQ(Move(s, p, part.start, part.sectors * 7 / 10), kExt4Refused);
  EXPECT_EQ(WipeFreeSpace(s, p), kExt4Refused);
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::Sha256(image), before);

  s = OpenStep();
  constexpr std::uint64_t kTo = 120000;
  ASSERT_EQ(Move(s, At(s, part.start + 10), kTo, part.sectors), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const PartSpan moved = testrig::ListPartitions(image).at(0);
  EXPECT_EQ(moved.start, kTo);
  EXPECT_EQ(moved.sectors, part.sectors);
  ExpectClean(image, moved, Fs::kExt3);
  std::map<std::string, std::string> after;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kExt3, &after, moved.offset()));
  EXPECT_EQ(testrig::ManifestDifference(files, after), "");
}

// A first extended boot record that links to itself hides the partitions
// behind it: the disk is locked, and a partition created in what it shows
// as free is refused with nothing written.
TEST_F(VolumeSafety, ALoopingExtendedChainLocksTheDisk) {
  const std::string image = Disk("loop.img", 64 * testrig::kMiB,
                                 "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=100000, type=5\n"
                                 "start=24576, size=20000, type=83\nstart=47104, size=20000, type=83\n");
  std::string link = testrig::ReadRange(image, 22528 * kSafetySector + 446 + 16, 16);
  ASSERT_EQ(static_cast<std::uint8_t>(link[4]), 0x05);
  link.replace(8, 4, std::string(4, '\0'));  // relative start 0: the record itself
  testrig::WriteRange(image, 22528 * kSafetySector + 446 + 16, link);
  const std::string before = testrig::Sha256(image);
  Start({image});

  const std::uint32_t s = OpenStep();
  for (const std::uint64_t sector : {3000u, 30000u, 80000u}) {
    const std::vector<std::uint8_t> rec = Filled(s, At(s, sector));
    EXPECT_TRUE(rec[2] & 0x80) << "locked: the object at sector " << sector;
  }
  std::vector<std::uint8_t> create(1421, 0);
  zbits::PutLE32(create.data() + 8, 10000);
  zbits::PutLE32(create.data() + 16, At(s, 80000));
  EXPECT_EQ(stubAct(s, 515, create.data(), 1421), kLockedEntry);
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::Sha256(image), before);
}

// A wipe of a disk's free space reaches its last sector: the sectors behind
// the last whole cylinder, a gap between partitions and the free clusters
// go; the table, the boot loader's gap before the first partition, every
// file and a volume no engine takes stay, and every checker is clean.
TEST_F(VolumeSafety, AFreeSpaceWipeReachesTheDisksLastSector) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mke2fs");
  // 200 MiB: 25 cylinders of 255 × 63 sectors, then 7,975 sectors more.
  constexpr std::uint64_t kDisk = 409600, kCylinders = 25 * 16065;
  const std::string image = Disk("wipe.img", kDisk * kSafetySector,
                                 "label: dos\nstart=2048, size=100000, type=c\nstart=104448, size=60000, type=83\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  testrig::FormatOptions fat;
  fat.files = {{"KEEP.BIN", Random(400000, 3)}, {"DIR/ALSO.TXT", "kept\n"}};
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat32, fat));
  ASSERT_TRUE(Ext4Partition(image, parts[1], {{"kept.bin", Random(100000, 4)}}));
  struct Planted {
    std::uint64_t sector, count;
    bool wiped;
  };
  const Planted planted[] = {{100, 900, false},                       // behind track 0, before the first partition
                             {102448, 1500, true},                    // between the partitions
                             {200000, 1000, true},                    // free space
                             {kCylinders, kDisk - kCylinders, true}};  // behind the last whole cylinder
  for (const Planted& p : planted) testrig::WriteRange(image, p.sector * kSafetySector, Random(p.count * kSafetySector, 5));
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat32, &files, parts[0].offset()));
  const std::string table = testrig::ReadRange(image, 0, kSafetySector);
  const std::string ext4Bytes = testrig::Sha256(image, parts[1].offset(), parts[1].bytes());
  Start({image});

  const std::uint32_t s = OpenStep();
  ASSERT_EQ(WipeFreeSpace(s, DiskHandle(s)), 0u);
  ASSERT_EQ(Apply(s), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  for (const Planted& p : planted) {
    const std::string now = testrig::ReadRange(image, p.sector * kSafetySector, p.count * kSafetySector);
    const std::string was = Random(p.count * kSafetySector, 5);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < p.count; ++i)
      kept += now.compare(i * kSafetySector, kSafetySector, was, i * kSafetySector, kSafetySector) == 0;
    EXPECT_EQ(kept, p.wiped ? 0 : p.count) << "sectors left as planted from " << p.sector;
  }
  EXPECT_EQ(testrig::ReadRange(image, 0, kSafetySector), table);
  EXPECT_EQ(testrig::Sha256(image, parts[1].offset(), parts[1].bytes()), ext4Bytes);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  ExpectClean(image, parts[0], Fs::kFat32);
  ExpectClean(image, parts[1], Fs::kExt3);
  std::map<std::string, std::string> after;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat32, &after, parts[0].offset()));
  EXPECT_EQ(testrig::ManifestDifference(files, after), "");
}

// The MBR-to-GPT conversion (332) takes the record lengths the table gives
// it: one too short to be replayed is refused while planned; the whole one
// converts, and the FAT partition becomes a basic-data partition named so.
TEST_F(VolumeSafety, AGptConversionIsDoneOrRefusedWhenPlanned) {
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("mkfs.fat");
  const std::string image = Disk("mbr.img", 64 * testrig::kMiB, "label: dos\nstart=2048, size=40960, type=c\n");
  const PartSpan part = testrig::ListPartitions(image).at(0);
  ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kFat32, {}));
  const std::string before = testrig::Sha256(image);
  Start({image});

  std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec(160, 0);
  zbits::PutLE32(rec.data(), DiskHandle(s));
  EXPECT_EQ(stubAct(s, 332, rec.data(), 4), kTooShortToQueue);
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::Sha256(image), before);

  s = OpenStep();
  zbits::PutLE32(rec.data(), DiskHandle(s));
  ASSERT_EQ(stubAct(s, 332, rec.data(), 160), 0u);
  ASSERT_EQ(Apply(s), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(image, &report)) << report;
  const testrig::RunResult info = testrig::RunTool({"sgdisk", "-i", "1", image});
  EXPECT_NE(info.out.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Partition name: 'Basic data partition'"), std::string::npos) << info.out;
  ExpectClean(image, testrig::ListPartitions(image).at(0), Fs::kFat32);
}

// A GPT entry has no hidden type id, active flag or type byte: those
// changes are refused instead of answered done. Partitions past the eighth
// keep their entries' numbers, and a new one takes the next free number
// and the basic-data name.
TEST_F(VolumeSafety, GptEntriesRefuseMbrFlagsAndKeepTheirNumbers) {
  ZREQUIRE_TOOL("sgdisk");
  const std::string image = m_dir.File("gpt.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  std::vector<std::string> args = {"-o"};
  for (int i = 1; i <= 10; ++i) {
    args.push_back("-n");
    args.push_back(std::to_string(i) + ":0:+2M");
    args.push_back("-t");
    args.push_back(std::to_string(i) + ":0700");
  }
  ASSERT_TRUE(testrig::Sgdisk(image, args));
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 10u);
  Start({image});

  const std::uint32_t s = OpenStep();
  for (std::size_t i = 7; i < 10; ++i) {
    std::vector<std::uint8_t> info(1312, 0);
    zbits::PutLE32(info.data() + 4, At(s, parts[i].start + 1));
    ASSERT_EQ(stubAct(s, 110, info.data(), 1312), 0u);
    EXPECT_EQ(zbits::GetLE32(info.data() + 942), i + 1) << "partition at " << parts[i].start;
  }
  const std::uint32_t first = At(s, parts[0].start + 1);
  for (const std::uint8_t flags : {0x02, 0x01}) {
    std::vector<std::uint8_t> rec = Record(first);
    rec[2] = flags;
    EXPECT_EQ(stubAct(s, 82, rec.data(), 457), kInvalidForObject) << int{flags};
  }
  std::vector<std::uint8_t> type(1312, 0);
  zbits::PutLE32(type.data() + 4, first);
  type[344] = 0x0C;
  EXPECT_EQ(stubAct(s, 119, type.data(), 1312), kInvalidForObject);
  std::vector<std::uint8_t> create(1421, 0);
  zbits::PutLE32(create.data() + 8, 4096);
  zbits::PutLE32(create.data() + 16, At(s, parts[9].start + parts[9].sectors + 100));
  ASSERT_EQ(stubAct(s, 515, create.data(), 1421), 0u);
  std::vector<std::uint8_t> info(1312, 0);
  zbits::PutLE32(info.data() + 4, zbits::GetLE32(create.data() + 20));
  ASSERT_EQ(stubAct(s, 110, info.data(), 1312), 0u);
  EXPECT_EQ(zbits::GetLE32(info.data() + 942), 11u);
  ASSERT_EQ(Apply(s), 0u);

  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(image, &report)) << report;
  const testrig::RunResult one = testrig::RunTool({"sgdisk", "-i", "1", image});
  EXPECT_NE(one.out.find("Partition GUID code: EBD0A0A2"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("Attribute flags: 0000000000000000"), std::string::npos) << one.out;
  const testrig::RunResult made = testrig::RunTool({"sgdisk", "-i", "11", image});
  EXPECT_NE(made.out.find("Partition name: 'Basic data partition'"), std::string::npos) << made.out;
}

// A FAT16 volume grown, or given smaller clusters, past the 65,524 clusters
// FAT16 counts is refused when the request is queued, with nothing written
// at the apply; a growth FAT16 can count is carried out.
TEST_F(VolumeSafety, Fat16LimitsAreDecidedWhenQueued) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("fsck.fat");
  const std::string image = Disk("fat16.img", 300 * testrig::kMiB, "label: dos\nstart=2048, size=204800, type=6\n");
  const PartSpan part = testrig::ListPartitions(image).at(0);
  testrig::FormatOptions opt;
  opt.extraArgs = {"-s", "4"};
  opt.files = {{"KEEP.BIN", Random(300000, 6)}};
  ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kFat16, opt));
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat16, &files, part.offset()));
  const std::string before = testrig::Sha256(image);
  Start({image});

  std::uint32_t s = OpenStep();
  const std::uint32_t p = At(s, part.start + 10);
  EXPECT_EQ(Move(s, p, part.start, 400000), kTooManyForFat16);  // 100,000 clusters of 2 KiB
  std::vector<std::uint8_t> rec = Filled(s, p);
  rec[40] = 2;  // 1 KiB clusters: about 102,000 of them
  EXPECT_EQ(stubAct(s, 107, rec.data(), 457), kTooManyForFat16);
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::Sha256(image), before);

  s = OpenStep();
  ASSERT_EQ(Move(s, At(s, part.start + 10), part.start, 240000), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const PartSpan grown = testrig::ListPartitions(image).at(0);
  EXPECT_EQ(grown.sectors, 240000u);
  ExpectClean(image, grown, Fs::kFat16);
  const testrig::RunResult stat = testrig::RunTool({"fsstat", "-o", std::to_string(grown.start), image});
  EXPECT_NE(stat.out.find("FAT16"), std::string::npos) << stat.out;
  std::map<std::string, std::string> after;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat16, &after, grown.offset()));
  EXPECT_EQ(testrig::ManifestDifference(files, after), "");
}

// Every conversion into FAT makes the type asked, through either request
// form, or is refused while planned with its reason; a FAT12 volume gets
// the FAT12 type id.
TEST_F(VolumeSafety, ConversionsMakeTheFatTypeAsked) {
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("fsstat");
  const std::string image =
      Disk("conv.img", 1600 * testrig::kMiB,
           "label: dos\nstart=2048, size=1228800, type=7\nstart=1232896, size=24576, type=7\n"
           "start=1259520, size=614400, type=6\nstart=1875968, size=1048576, type=c\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 4u);
  testrig::FormatOptions keep;
  keep.files = {{"KEEP.BIN", Random(200000, 7)}};
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kNtfs, {}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[1], Fs::kNtfs, {}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[2], Fs::kFat16, keep));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[3], Fs::kFat32, keep));
  Start({image});

  struct Case {
    std::size_t part;
    std::int32_t action;  // 105 (kind at 53) or 521 (kind at 169)
    std::uint8_t kind;    // 0 FAT16, 1 FAT12, 2 FAT32
    EngineError answer;
  };
  const Case cases[] = {
      {1, 105, 2, kOutOfRange},  // 3,064 clusters of 4 KiB: too few for FAT32
      {1, 521, 0, kOutOfRange},  // and for FAT16
      {0, 105, 0, kTooManyForFat16},
      {0, 521, 2, 0},  // 153,000 clusters: FAT32
      {1, 521, 1, 0},
      {2, 105, 2, 0},
      {3, 105, 0, 0},
  };
  const std::uint32_t s = OpenStep();
  for (const Case& c : cases) {
    const std::uint32_t p = At(s, parts[c.part].start + 10);
    EngineError e;
    if (c.action == 105) {
      std::vector<std::uint8_t> rec = Record(p);
      rec[53] = c.kind;
      e = stubAct(s, 105, rec.data(), 457);
    } else {
      std::vector<std::uint8_t> rec(182, 0);
      zbits::PutLE32(rec.data(), p);
      rec[169] = c.kind;
      e = stubAct(s, 521, rec.data(), 182);
    }
    EXPECT_EQ(e, c.answer) << "partition " << c.part << " to kind " << int{c.kind} << " by " << c.action;
  }
  ASSERT_EQ(Apply(s), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  struct Made {
    const char* type;  // as fsstat names it
    Fs fs;
    const char* id;    // as sfdisk -d gives it
  };
  const Made made[] = {{"FAT32", Fs::kFat32, "b"}, {"FAT12", Fs::kFat12, "1"}, {"FAT32", Fs::kFat32, "b"},
                       {"FAT16", Fs::kFat16, "6"}};
  const std::vector<PartSpan> now = testrig::ListPartitions(image);
  for (std::size_t i = 0; i < 4; ++i) {
    const testrig::RunResult stat = testrig::RunTool({"fsstat", "-o", std::to_string(now[i].start), image});
    EXPECT_NE(stat.out.find(std::string("File System Type: ") + made[i].type), std::string::npos) << i << stat.out;
    EXPECT_EQ(now[i].type, made[i].id) << i;
    ExpectClean(image, now[i], made[i].fs);
  }
  for (std::size_t i : {2u, 3u}) {
    std::map<std::string, std::string> after;
    ASSERT_TRUE(testrig::VolumeManifest(image, made[i].fs, &after, now[i].offset()));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(keep.files, made[i].fs), after), "") << i;
  }
}

// The defragmentation request's options reach the FAT defragmenter: with
// "analysis only" the volume stays byte for byte as it was; with "largest
// first" every file lies in one run, the largest ones first.
TEST_F(VolumeSafety, FatDefragmentationFollowsItsOptions) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mshowfat");
  const std::string image = Disk("defrag.img", 64 * testrig::kMiB, "label: dos\nstart=2048, size=61440, type=6\n");
  const PartSpan part = testrig::ListPartitions(image).at(0);
  testrig::FormatOptions opt;
  opt.extraArgs = {"-s", "4"};
  for (int i = 0; i < 8; ++i) opt.files["GAP" + std::to_string(i) + ".BIN"] = Random(6000, 10 + i);
  ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kFat16, opt));
  // Every other small file goes, and larger files fill the holes in pieces.
  const std::string at = image + "@@" + std::to_string(part.offset());
  const std::map<std::string, std::string> env = {{"MTOOLS_SKIP_CHECK", "1"}};
  for (int i = 0; i < 8; i += 2) ASSERT_TRUE(testrig::RunTool({"mdel", "-i", at, "::GAP" + std::to_string(i) + ".BIN"}, "", env).ok());
  const std::map<std::string, std::string> big = {{"BIG1.BIN", Random(40000, 20)}, {"BIG2.BIN", Random(90000, 21)}};
  for (const auto& [name, data] : big) {
    testrig::WriteFile(m_dir.File(name), data);
    ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", at, m_dir.File(name), "::" + name}, "", env).ok());
  }
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat16, &files, part.offset()));
  const std::string before = testrig::Sha256(image);
  Start({image});

  auto defragment = [&](std::uint32_t flags) {
    const std::uint32_t s = OpenStep();
    std::vector<std::uint8_t> rec(168, 0);
    zbits::PutLE32(rec.data() + 156, At(s, part.start + 10));
    zbits::PutLE32(rec.data() + 160, flags);
    EXPECT_EQ(stubAct(s, 519, rec.data(), 168), 0u);
    EXPECT_EQ(Apply(s), 0u);
  };
  constexpr std::uint32_t kAnalysisOnly = 0x1000, kLargestFirst = 0x20;
  defragment(kAnalysisOnly);
  EXPECT_EQ(testrig::Sha256(image), before);
  defragment(kLargestFirst);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  ExpectClean(image, part, Fs::kFat16);
  std::map<std::string, std::string> after;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat16, &after, part.offset()));
  EXPECT_EQ(testrig::ManifestDifference(files, after), "");
  // Each file's clusters as mtools lists them: one run, the larger first.
  std::map<std::string, std::size_t> sizes;
  for (const auto& [name, data] : opt.files) sizes["/" + name] = data.size();
  for (const auto& [name, data] : big) sizes["/" + name] = data.size();
  std::vector<std::pair<std::size_t, std::uint64_t>> placed;  // size, first cluster
  for (const auto& [path, digest] : after) {
    const testrig::RunResult map = testrig::RunTool({"mshowfat", "-i", at, "::" + path}, "", env);
    testrig::RegexGroups m;
    ASSERT_TRUE(testrig::RegexSearch(map.out, "<(\\d+)-?(\\d*)>", &m)) << map.out;
    EXPECT_EQ(map.out.find('>'), map.out.rfind('>')) << "more than one run: " << map.out;
    placed.push_back({sizes.at(path), std::stoull(m[1])});
  }
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (std::size_t i = 1; i < placed.size(); ++i)
    EXPECT_GE(placed[i - 1].first, placed[i].first) << "a smaller file before a larger one";
}

// A FAT volume whose boot sector lost its signature (fsck.fat takes it,
// mtools reads its files, the kernel mounts it) is FAT by its parameter
// block: a shrink its files do not fit into is refused while planned with
// the disk left as it was, one they fit into resizes the volume with the
// table following, and a move takes it along; fsck.fat then finds it clean
// at its new place and size, every file whole.
TEST_F(VolumeSafety, AFatVolumeThatLostItsSignatureIsResizedAndMovedAsFat) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("fsck.fat");
  struct Case {
    Fs fs;
    std::vector<std::string> mkfs;
    std::uint64_t shrinkTo, moveTo;
  };
  // FAT16 at sector 63 as the older tools place it; FAT32 of 512-byte
  // clusters, which stays FAT32 at its new size.
  const Case cases[] = {{Fs::kFat16, {}, 40960, 2048}, {Fs::kFat32, {"-s", "1"}, 67584, 71680}};
  const std::string image =
      Disk("nosig.img", 80 * testrig::kMiB, "label: dos\nstart=63, size=65536, type=6\nstart=67584, size=69632, type=c\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  std::vector<std::map<std::string, std::string>> files(2);
  for (std::size_t i = 0; i < 2; ++i) {
    testrig::FormatOptions opt;
    opt.extraArgs = cases[i].mkfs;
    opt.files = {{"BIG.BIN", Random(12 << 20, 11 + static_cast<unsigned>(i))}, {"DIR/NOTE.TXT", "kept\n"}};
    ASSERT_TRUE(testrig::FormatPartition(image, parts[i], cases[i].fs, opt));
    testrig::WriteRange(image, parts[i].offset() + 510, std::string(2, '\0'));
    ExpectClean(image, parts[i], cases[i].fs);
    ASSERT_TRUE(testrig::VolumeManifest(image, cases[i].fs, &files[i], parts[i].offset()));
  }
  const std::string before = testrig::Sha256(image);
  Start({image});

  std::uint32_t s = OpenStep();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t p = At(s, parts[i].start + 10);
    const std::vector<std::uint8_t> rec = Filled(s, p);
    EXPECT_TRUE(rec[3] & 0x40) << "formatted";
    EXPECT_EQ(rec[53], i == 0 ? 0 : 2) << "the record's kind: FAT16 0, FAT32 2";
    EXPECT_NE(Move(s, p, parts[i].start, 20480), 0u) << "12 MiB of files do not fit into 10 MiB";
  }
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::Sha256(image), before);

  s = OpenStep();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(Move(s, At(s, parts[i].start + 10), parts[i].start, cases[i].shrinkTo), 0u) << i;
    ASSERT_EQ(Move(s, At(s, parts[i].start + 10), cases[i].moveTo, cases[i].shrinkTo), 0u) << i;
  }
  ASSERT_EQ(Apply(s), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::vector<PartSpan> now = testrig::ListPartitions(image);
  ASSERT_EQ(now.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(now[i].start, cases[i].moveTo);
    EXPECT_EQ(now[i].sectors, cases[i].shrinkTo);
    ExpectClean(image, now[i], cases[i].fs);
    std::map<std::string, std::string> after;
    ASSERT_TRUE(testrig::VolumeManifest(image, cases[i].fs, &after, now[i].offset()));
    EXPECT_EQ(testrig::ManifestDifference(files[i], after), "");
  }
}

// Contents no probe reads keep every sector: a FAT16 volume whose boot
// sector is gone and a FAT32 volume left with only its backup boot sector
// are not shrunk, the refusal naming the cause while planned and the disk
// staying as it was; moved whole they come along byte for byte. A
// partition holding nothing but zeros is known to be empty and shrinks.
TEST_F(VolumeSafety, ContentsNoProbeReadsAreNotShrunkUnlessEmpty) {
  ZREQUIRE_TOOL("mkfs.fat");
  const std::string image =
      Disk("unread.img", 120 * testrig::kMiB,
           "label: dos\nstart=2048, size=65536, type=6\nstart=67584, size=20480, type=83\n"
           "start=90112, size=69632, type=c\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 3u);
  testrig::FormatOptions opt;
  opt.files = {{"DATA.BIN", Random(3 << 20, 21)}};
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat16, opt));
  opt.extraArgs = {"-s", "1"};
  ASSERT_TRUE(testrig::FormatPartition(image, parts[2], Fs::kFat32, opt));
  for (const std::size_t i : {0u, 2u}) testrig::WriteRange(image, parts[i].offset(), std::string(512, '\0'));
  const std::string contents = testrig::Sha256(image, parts[2].offset(), parts[2].bytes());
  const std::string before = testrig::Sha256(image);
  Start({image});

  std::uint32_t s = OpenStep();
  for (const std::size_t i : {0u, 2u}) {
    const std::uint32_t p = At(s, parts[i].start + 10);
    EXPECT_EQ(Move(s, p, parts[i].start, parts[i].sectors - 2048), kUnreadable) << i;
    EXPECT_EQ(Move(s, p, parts[i].start + 1024, parts[i].sectors - 2048), kUnreadable) << i << " moved and shrunk";
  }
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::Sha256(image), before);

  s = OpenStep();
  constexpr std::uint64_t kMovedTo = 163840;
  ASSERT_EQ(Move(s, At(s, parts[2].start + 10), kMovedTo, parts[2].sectors), 0u);
  ASSERT_EQ(Move(s, At(s, parts[1].start + 10), parts[1].start, 10240), 0u) << "zeros only";
  ASSERT_EQ(Apply(s), 0u);
  std::map<std::uint64_t, PartSpan> now;
  for (const PartSpan& p : testrig::ListPartitions(image)) now[p.start] = p;
  ASSERT_EQ(now.size(), 3u);
  ASSERT_TRUE(now.count(kMovedTo));
  EXPECT_EQ(testrig::Sha256(image, now[kMovedTo].offset(), now[kMovedTo].bytes()), contents);
  ASSERT_TRUE(now.count(parts[1].start));
  EXPECT_EQ(now[parts[1].start].sectors, 10240u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
}

}  // namespace
