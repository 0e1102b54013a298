// A Windows dynamic disk turned back into a basic MBR disk through the
// engine's entry (dynamic2basic in a step, then the step's apply): the
// simple volumes become partitions where they lie, their bytes untouched;
// groups and volumes the conversion cannot carry are refused before any
// write; a power cut at any write leaves a disk that the checkers accept and
// that a new run finishes.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/TestDisks.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "tests/ldm/LdmFixture.h"

namespace {

using testrig::Fs;

constexpr std::uint64_t kDynamicDiskSectors = 196608;  // 96 MiB

// Simple volumes at absolute sectors (the database counts from sector 63).
struct VolumeSpec {
  std::uint64_t start, sectors;
  Fs fs;
  bool formatted;
};
const VolumeSpec kVolumes[] = {
    {2048, 20480, Fs::kNtfs, true},      // 10 MiB
    {24576, 69632, Fs::kFat32, true},    // 34 MiB
    {96256, 32768, Fs::kFat16, true},    // 16 MiB
    {131072, 4096, Fs::kFat12, false},   // raw bytes
    {139264, 4096, Fs::kFat12, true},    // 2 MiB
};
constexpr int kVolumeCount = 5;

ldmfix::Config OneDisk() {
  ldmfix::Config c;
  c.diskSectors = kDynamicDiskSectors;
  for (int i = 0; i < kVolumeCount; ++i) {
    const std::uint64_t rel = kVolumes[i].start - ldmfix::kLogicalStart;
    c.volumes.push_back({"Volume" + std::to_string(i + 1), ldmfix::Kind::kSimple, kVolumes[i].sectors, 0, 0,
                         {{0, rel, kVolumes[i].sectors, 0, 0}}});
  }
  return c;
}

std::string TypeOf(Fs fs) {
  switch (fs) {
    case Fs::kNtfs: return "7";
    case Fs::kFat32: return "c";
    case Fs::kFat16: return "e";
    case Fs::kFat12: return "1";
    default: return "?";
  }
}

int AnswerYes(int, int) { return 1; }

std::map<std::string, std::string> FilesOf(int volume) {
  return {{"readme.txt", "volume " + std::to_string(volume + 1) + "\n"},
          {"data/blob.bin", std::string(70000 + 1000 * volume, static_cast<char>('a' + volume))}};
}

class DynamicToBasicTest : public EngineTest {
 protected:
  // The dynamic disk with its volumes, made once for the whole suite.
  static void SetUpTestSuite() {
    s_dir = new testrig::TempDir;
    s_base = s_dir->File("dynamic.img");
    const ldmfix::Config c = OneDisk();
    std::string error;
    if (!ldmfix::Write(c, {s_base}, &error)) {
      s_error = error;
      return;
    }
    // The first volume, the system volume of a disk that was made dynamic,
    // keeps an active table entry of its own beside the container.
    std::uint8_t entry[16] = {0x80};
    entry[4] = 0x42;
    zbits::PutLE32(entry + 8, static_cast<std::uint32_t>(kVolumes[0].start));
    zbits::PutLE32(entry + 12, static_cast<std::uint32_t>(kVolumes[0].sectors));
    testrig::WriteRange(s_base, 446 + 16, std::string(reinterpret_cast<char*>(entry), 16));
    for (int i = 0; i < kVolumeCount; ++i) {
      const std::string flat = s_dir->File("v" + std::to_string(i));
      const std::uint64_t bytes = kVolumes[i].sectors * 512;
      std::string data;
      if (kVolumes[i].formatted) {
        testrig::FormatOptions o;
        o.label = "VOL" + std::to_string(i + 1);
        o.files = FilesOf(i);
        if (!testrig::FormatFile(flat, bytes, kVolumes[i].fs, o)) {
          s_error = "cannot format volume " + std::to_string(i + 1);
          return;
        }
        data = testrig::ReadFile(flat);
      } else {
        data.assign(bytes, '\0');
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 7919) >> 5);
      }
      if (!ldmfix::WriteVolumeData(c, i, {s_base}, data, &error)) {
        s_error = error;
        return;
      }
      std::filesystem::remove(flat);
    }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    ZREQUIRE_TOOL("sfdisk");
    ZREQUIRE_TOOL("mkntfs");
    ZREQUIRE_TOOL("mkfs.fat");
    ASSERT_TRUE(s_error.empty()) << s_error;
    if (testrig::HaveTool("ldmtool")) { ASSERT_NE(LdmtoolScan(s_base).find(GroupGuidText()), std::string::npos); }
    m_image = m_dir.File("disk.img");
    ASSERT_TRUE(testrig::CopySparse(s_base, m_image));
    for (int i = 0; i < kVolumeCount; ++i)
      m_volumeSums.push_back(testrig::Sha256(m_image, kVolumes[i].start * 512, kVolumes[i].sectors * 512));
  }
  void TearDown() override {
    EngineTest::TearDown();
    bio::SetDiskSource(nullptr);
    SetCritAnsHandler(nullptr);
    bio::SetCmos(nullptr);
  }

  // The engine over the images behind a disk that loses power at write
  // `crashAt` (0: never).
  void Boot(const std::vector<std::string>& images, int crashAt = 0) {
    bio::SetCmos(&m_cmos);
    m_source = std::make_unique<bio::CTestDiskSource>();
    m_disks.clear();
    for (std::size_t i = 0; i < images.size(); ++i) {
      std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(images[i]).release());
      ASSERT_TRUE(dev) << images[i];
      auto disk = std::make_shared<bio::CFaultyDisk>(dev);
      if (crashAt && i == 0) disk->CrashAtWrite(crashAt);
      m_disks.push_back(disk);
      m_source->Add("disk" + std::to_string(i), disk);
    }
    bio::SetDiskSource(m_source.get());
    SetCritAnsHandler(AnswerYes);
    ::mkdir(EngineFolder().c_str(), 0700);
    std::string module = EngineFolder() + "/./.";
    ASSERT_EQ(stubAct(0, 528, module.data(), 0), 0u);
    ASSERT_EQ(InitEngine(0), 0u);
    m_running = true;
  }

  void PowerLoss() {
    StopEngine();
    m_running = false;
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
    m_source.reset();
    m_disks.clear();
  }

  CHardDisk* Disk(std::uint32_t step, std::uint32_t index) {
    CStep* s = ResolveStep(step);
    return s && s->GetPc() ? s->GetPc()->FindDiskByIndex(index) : nullptr;
  }

  // dynamic2basic on disk 0 in a new step; its answer, and with `apply` the
  // answer of the step's apply in place of it when the request was taken.
  EngineError Convert(std::uint8_t primaries, bool apply = true, std::uint32_t* opened = nullptr) {
    const std::uint32_t step = OpenStep();
    if (opened) *opened = step;
    CHardDisk* disk = Disk(step, 0);
    EXPECT_NE(disk, nullptr);
    if (!disk) return zerr::kInternal;
    std::uint8_t rec[168] = {};
    zbits::PutLE32(rec, disk->GetHandle());
    rec[4] = primaries;
    const EngineError e = stubAct(step, 303, rec, sizeof rec);
    if (e != 0 || !apply) return e;
    std::uint8_t go[4] = {};
    return stubAct(step, 262, go, 4);
  }

  // The checks of a converted disk: the table that sfdisk reads, with the
  // first `primaries` volumes in it and the others logical, every volume's
  // bytes as they were, the checkers clean, and no LDM group left.
  void ExpectConverted(std::size_t primaries, bool haveLogicals, bool headerGone = true) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_image);
    const std::size_t expected = kVolumeCount + (haveLogicals ? 1 : 0);
    ASSERT_EQ(parts.size(), expected) << testrig::SfdiskDump(m_image);
    std::size_t at = 0;
    for (int i = 0; i < kVolumeCount; ++i, ++at) {
      if (at == primaries && haveLogicals) {
        EXPECT_TRUE(parts[at].type == "5" || parts[at].type == "f") << parts[at].type;
        ++at;
      }
      SCOPED_TRACE("volume " + std::to_string(i + 1));
      EXPECT_EQ(parts[at].start, kVolumes[i].start);
      EXPECT_EQ(parts[at].sectors, kVolumes[i].sectors);
      EXPECT_EQ(parts[at].type, kVolumes[i].formatted ? TypeOf(kVolumes[i].fs) : "7");
      EXPECT_EQ(testrig::Sha256(m_image, kVolumes[i].start * 512, kVolumes[i].sectors * 512), m_volumeSums[i]);
      if (kVolumes[i].formatted) {
        EXPECT_TRUE(testrig::CheckPartition(m_image, parts[at], kVolumes[i].fs, &report)) << report;
      }
    }
    // The system volume's partition stays active when it is a primary.
    std::size_t bootable = 0;
    std::istringstream dump(testrig::SfdiskDump(m_image));
    for (std::string line; std::getline(dump, line);)
      if (line.find("bootable") != std::string::npos) {
        ++bootable;
        EXPECT_NE(line.find("start=        2048,"), std::string::npos) << line;
      }
    EXPECT_EQ(bootable, primaries > 0 ? 1u : 0u);
    // The disk signature of the dynamic disk stays.
    EXPECT_EQ(testrig::ReadRange(m_image, 440, 4), testrig::ReadRange(s_base, 440, 4));
    if (headerGone) { EXPECT_NE(testrig::ReadRange(m_image, 6 * 512, 8), "PRIVHEAD"); }
    if (testrig::HaveTool("ldmtool")) { EXPECT_EQ(LdmtoolScan(m_image).find(GroupGuidText()), std::string::npos); }
  }

  // The group's GUID as ldmtool prints it.
  static std::string GroupGuidText() {
    std::string g = ldmfix::GroupGuid();
    for (auto& ch : g) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return g;
  }
  static std::string LdmtoolScan(const std::string& image) {
    const testrig::RunResult r = testrig::RunTool({"ldmtool", "-d", image, "scan"});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }

  // Every file of each formatted volume, read by the real tools, is the
  // file the volume was made with.
  void ExpectFiles() {
    const bool fuse = testrig::FacilityMissing(testrig::Facility::kFuse).empty();
    for (int i = 0; i < kVolumeCount; ++i) {
      if (!kVolumes[i].formatted || (kVolumes[i].fs == Fs::kNtfs && !fuse)) continue;
      SCOPED_TRACE("files of volume " + std::to_string(i + 1));
      std::map<std::string, std::string> got;
      ASSERT_TRUE(testrig::VolumeManifest(m_image, kVolumes[i].fs, &got, kVolumes[i].start * 512));
      EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(FilesOf(i), kVolumes[i].fs), got), "");
    }
  }

  static testrig::TempDir* s_dir;
  static std::string s_base, s_error;
  std::string m_image;
  std::vector<std::string> m_volumeSums;
  bio::CMemoryCmos m_cmos;
  std::unique_ptr<bio::CTestDiskSource> m_source;
  std::vector<std::shared_ptr<bio::CFaultyDisk>> m_disks;
};

testrig::TempDir* DynamicToBasicTest::s_dir = nullptr;
std::string DynamicToBasicTest::s_base, DynamicToBasicTest::s_error;

// The number of primaries asked for, and the primaries and logicals made.
struct PrimaryCase {
  std::uint8_t asked;
  std::size_t primaries;
};

TEST_F(DynamicToBasicTest, SimpleVolumesBecomePartitionsWhereTheyLie) {
  for (const PrimaryCase c : {PrimaryCase{4, 3}, PrimaryCase{2, 2}, PrimaryCase{0, 0}}) {
    SCOPED_TRACE("primaries asked " + std::to_string(c.asked));
    ASSERT_TRUE(testrig::CopySparse(s_base, m_image));
    Boot({m_image});
    if (HasFatalFailure()) return;
    // The plan already shows the basic disk; nothing is written yet.
    const std::uint32_t step = OpenStep();
    CHardDisk* planned = Disk(step, 0);
    ASSERT_NE(planned, nullptr);
    ASSERT_TRUE(planned->IsDynamic());
    std::uint8_t rec[168] = {};
    zbits::PutLE32(rec, planned->GetHandle());
    rec[4] = c.asked;
    ASSERT_EQ(stubAct(step, 303, rec, sizeof rec), 0u);
    planned = Disk(step, 0);
    EXPECT_FALSE(planned->IsDynamic());
    EXPECT_EQ(testrig::Sha256(m_image), testrig::Sha256(s_base));
    std::uint8_t go[4] = {};
    ASSERT_EQ(stubAct(step, 262, go, 4), 0u);
    // The model built again from the disk sees a basic disk with the volumes.
    CHardDisk* disk = Disk(0, 0);
    ASSERT_NE(disk, nullptr);
    EXPECT_FALSE(disk->IsDynamic());
    int partitions = 0;
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true))
      if (p->GetType() == kKindPartition) ++partitions;
    EXPECT_EQ(partitions, kVolumeCount);
    // A second request finds a basic disk: nothing to do.
    EXPECT_EQ(Convert(c.asked), 0u);
    PowerLoss();
    ExpectConverted(c.primaries, c.primaries < kVolumeCount);
    if (c.asked == 4) ExpectFiles();
  }
}

// Groups and volumes that cannot leave the group as partitions: the request
// is refused in the plan, the apply writes nothing.
TEST_F(DynamicToBasicTest, RefusedBeforeAnyWrite) {
  using ldmfix::Kind;
  struct Case {
    const char* name;
    int disks;
    std::vector<ldmfix::Volume> volumes;
    bool gpt = false;
  };
  const std::vector<Case> cases = {
      {"spanned over two disks", 2,
       {{"Volume1", Kind::kSimple, 4096, 0, 0, {{0, 4000, 4096, 0, 0}}},
        {"Volume2", Kind::kSpanned, 8192, 0, 0, {{0, 10000, 4096, 0, 0}, {1, 0, 4096, 4096, 0}}}}},
      {"striped", 2, {{"Volume1", Kind::kStriped, 8192, 128, 2, {{0, 4000, 4096, 0, 0}, {1, 4000, 4096, 0, 1}}}}},
      {"mirrored", 2, {{"Volume1", Kind::kMirror, 4096, 0, 0, {{0, 4000, 4096, 0, 0}, {1, 4000, 4096, 0, 1}}}}},
      {"a simple volume of two extents", 1,
       {{"Volume1", Kind::kSimple, 8192, 0, 0, {{0, 4000, 4096, 0, 0}, {0, 12000, 4096, 4096, 0}}}}},
      // Five volumes back to back: the fourth, a logical, has no sector
      // before it for its extended boot record.
      {"no room for an extended boot record", 1,
       {{"Volume1", Kind::kSimple, 2048, 0, 0, {{0, 1985, 2048, 0, 0}}},
        {"Volume2", Kind::kSimple, 2048, 0, 0, {{0, 4033, 2048, 0, 0}}},
        {"Volume3", Kind::kSimple, 2048, 0, 0, {{0, 6081, 2048, 0, 0}}},
        {"Volume4", Kind::kSimple, 2048, 0, 0, {{0, 8129, 2048, 0, 0}}},
        {"Volume5", Kind::kSimple, 2048, 0, 0, {{0, 10177, 2048, 0, 0}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ldmfix::Config config;
    config.disks = c.disks;
    config.diskSectors = 65536;
    config.volumes = c.volumes;
    std::vector<std::string> images;
    for (int i = 0; i < c.disks; ++i) images.push_back(m_dir.File(std::string("g") + std::to_string(i) + ".img"));
    if (c.gpt) {
      ZREQUIRE_TOOL("sgdisk");
      config.gpt = true;
      config.metaStart = 2048;
      config.metaSectors = 2048;
      config.dataStart = 4096;
      config.dataSectors = 57344;
      for (const std::string& image : images) {
        testrig::MakeImage(image, 32 * testrig::kMiB);
        ASSERT_TRUE(testrig::Sgdisk(image, {"-o", "-n", "1:2048:+1M", "-t", "1:4201", "-n", "2:4096:+28M", "-t", "2:4200"}));
      }
    }
    std::string error;
    ASSERT_TRUE(ldmfix::Write(config, images, &error)) << error;
    std::vector<std::string> sums;
    for (const std::string& image : images) sums.push_back(testrig::Sha256(image));
    Boot(images);
    if (HasFatalFailure()) return;
    std::uint32_t step = 0;
    const EngineError e = Convert(4, false, &step);
    EXPECT_NE(e, 0u);
    if (std::string(c.name) != "no room for an extended boot record") {
      EXPECT_EQ(e, zerr::kInvalidOpcode);
    }
    std::uint8_t go[4] = {};
    EXPECT_EQ(stubAct(step, 262, go, 4), 0u);
    EXPECT_TRUE(Disk(0, 0)->IsDynamic());
    PowerLoss();
    for (std::size_t i = 0; i < images.size(); ++i) EXPECT_EQ(testrig::Sha256(images[i]), sums[i]) << images[i];
    for (const auto& d : m_disks) EXPECT_EQ(d->writes(), 0);
  }
}

// A GPT dynamic disk becomes an MBR disk: its volume a partition where it
// lies, the GPT's headers gone so that no tool finds them.
TEST_F(DynamicToBasicTest, AGptDynamicDiskBecomesAnMbrDisk) {
  ZREQUIRE_TOOL("sgdisk");
  ldmfix::Config config;
  config.diskSectors = 65536;
  config.gpt = true;
  config.metaStart = 2048;
  config.metaSectors = 2048;
  config.dataStart = 4096;
  config.dataSectors = 57344;
  config.volumes = {{"Volume1", ldmfix::Kind::kSimple, 20480, 0, 0, {{0, 2048, 20480, 0, 0}}}};
  const std::string image = m_dir.File("gpt.img");
  testrig::MakeImage(image, 32 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sgdisk(image, {"-o", "-n", "1:2048:+1M", "-t", "1:4201", "-n", "2:4096:+28M", "-t", "2:4200"}));
  std::string error;
  ASSERT_TRUE(ldmfix::Write(config, {image}, &error)) << error;
  testrig::FormatOptions o;
  o.files = FilesOf(0);
  const std::string flat = m_dir.File("v");
  ASSERT_TRUE(testrig::FormatFile(flat, 20480 * 512, Fs::kFat16, o));
  ASSERT_TRUE(ldmfix::WriteVolumeData(config, 0, {image}, testrig::ReadFile(flat), &error)) << error;
  const std::uint64_t start = 4096 + 2048;
  const std::string volume = testrig::Sha256(image, start * 512, 20480 * 512);
  Boot({image});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Disk(0, 0)->IsDynamic());
  ASSERT_EQ(Convert(4), 0u);
  EXPECT_FALSE(Disk(0, 0)->IsDynamic());
  PowerLoss();
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(image);
  EXPECT_EQ(parts[0].start, start);
  EXPECT_EQ(parts[0].sectors, 20480u);
  EXPECT_EQ(parts[0].type, "e");
  EXPECT_EQ(testrig::Sha256(image, start * 512, 20480 * 512), volume);
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], Fs::kFat16, &report)) << report;
  EXPECT_NE(testrig::ReadRange(image, 512, 8), "EFI PART");
  EXPECT_NE(testrig::ReadRange(image, 32 * testrig::kMiB - 512, 8), "EFI PART");
}

// One disk of a group of two leaves it: its simple volume becomes a
// partition where it lies; the other disk, its database and its volume stay
// byte for byte, and the group (ldmtool reads it) lists the first disk as
// missing; the model built again sees a basic and a dynamic disk.
TEST_F(DynamicToBasicTest, ADiskOfAGroupOfTwoLeavesIt) {
  ldmfix::Config config;
  config.disks = 2;
  config.diskSectors = 65536;
  config.volumes = {{"Volume1", ldmfix::Kind::kSimple, 20480, 0, 0, {{0, 1985, 20480, 0, 0}}},
                    {"Volume2", ldmfix::Kind::kSimple, 20480, 0, 0, {{1, 1985, 20480, 0, 0}}}};
  const std::vector<std::string> images = {m_dir.File("g0.img"), m_dir.File("g1.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(config, images, &error)) << error;
  for (int v = 0; v < 2; ++v) {
    testrig::FormatOptions o;
    o.files = FilesOf(v);
    const std::string flat = m_dir.File("v" + std::to_string(v));
    ASSERT_TRUE(testrig::FormatFile(flat, 20480 * 512, Fs::kFat16, o));
    ASSERT_TRUE(ldmfix::WriteVolumeData(config, v, images, testrig::ReadFile(flat), &error)) << error;
  }
  const std::string other = testrig::Sha256(images[1]);
  const std::string volume = testrig::Sha256(images[0], 2048 * 512, 20480 * 512);
  Boot(images);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Convert(4), 0u);
  CPc* pc = ResolveStep(0)->GetPc();
  ASSERT_EQ(pc->GetChildCount(), 2u);
  EXPECT_FALSE(Disk(0, 0)->IsDynamic());
  ASSERT_NE(Disk(0, 1), nullptr);
  EXPECT_TRUE(Disk(0, 1)->IsDynamic());
  PowerLoss();

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(images[0], &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(images[0]);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(images[0]);
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[0].sectors, 20480u);
  EXPECT_EQ(testrig::Sha256(images[0], 2048 * 512, 20480 * 512), volume);
  EXPECT_TRUE(testrig::CheckPartition(images[0], parts[0], Fs::kFat16, &report)) << report;
  EXPECT_EQ(testrig::Sha256(images[1]), other);
  if (testrig::HaveTool("ldmtool")) {
    EXPECT_EQ(LdmtoolScan(images[0]).find(GroupGuidText()), std::string::npos);
    const testrig::RunResult shown = testrig::RunTool({"ldmtool", "-d", images[1], "show", "diskgroup", GroupGuidText()});
    EXPECT_TRUE(shown.ok()) << shown.err;
    EXPECT_NE(shown.out.find("Volume2"), std::string::npos) << shown.out;
  }
}

// A disk copy of a dynamic disk: its simple volumes become basic partitions
// of the target where they lie, each volume's bytes copied, no database or
// private header carried along. A sector-by-sector copy (which would carry
// them), a dynamic target and a volume of several extents are refused with
// both disks as they were.
TEST_F(DynamicToBasicTest, ADynamicDiskIsCopiedOntoABasicOne) {
  const std::string target = m_dir.File("target.img");
  testrig::MakeImage(target, kDynamicDiskSectors * 512);
  Boot({m_image, target});
  if (HasFatalFailure()) return;
  const std::string sourceSum = testrig::Sha256(m_image);
  const auto copy = [&](std::uint8_t byte4, std::uint32_t from, std::uint32_t to) {
    const std::uint32_t step = OpenStep();
    std::uint8_t rec[373] = {};
    rec[4] = byte4;
    zbits::PutLE32(rec + 369, Disk(step, from)->GetHandle());
    zbits::PutLE32(rec + 365, Disk(step, to)->GetHandle());
    const EngineError e = stubAct(step, 33, rec, sizeof rec);
    std::uint8_t go[4] = {};
    if (e == 0) return stubAct(step, 262, go, 4);
    EXPECT_EQ(stubAct(step, 259, go, 4), 0u);  // the refused plan goes
    return e;
  };
  const std::string blank = testrig::Sha256(target);
  EXPECT_EQ(copy(0x40, 0, 1), zerr::kInvalidOpcode);
  EXPECT_EQ(copy(0, 1, 0), 73743u);
  EXPECT_EQ(testrig::Sha256(target), blank);
  ASSERT_EQ(copy(0, 0, 1), 0u);
  PowerLoss();
  EXPECT_EQ(testrig::Sha256(m_image), sourceSum);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
  // Three primaries, then the others as logical partitions.
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(target);
  ASSERT_EQ(parts.size(), kVolumeCount + 1u) << testrig::SfdiskDump(target);
  EXPECT_TRUE(parts[3].type == "5" || parts[3].type == "f") << parts[3].type;
  for (int i = 0; i < kVolumeCount; ++i) {
    SCOPED_TRACE("volume " + std::to_string(i + 1));
    const testrig::PartSpan& p = parts[i < 3 ? i : i + 1];
    EXPECT_EQ(p.start, kVolumes[i].start);
    EXPECT_EQ(p.sectors, kVolumes[i].sectors);
    EXPECT_EQ(p.type, kVolumes[i].formatted ? TypeOf(kVolumes[i].fs) : "7");
    if (!kVolumes[i].formatted) {
      EXPECT_EQ(testrig::Sha256(target, kVolumes[i].start * 512, kVolumes[i].sectors * 512), m_volumeSums[i]);
      continue;
    }
    // A volume's boot sectors name its new place; its files are the ones it had.
    EXPECT_TRUE(testrig::CheckPartition(target, p, kVolumes[i].fs, &report)) << report;
    if (kVolumes[i].fs == Fs::kNtfs && !testrig::FacilityMissing(testrig::Facility::kFuse).empty()) continue;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(target, kVolumes[i].fs, &got, p.offset()));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(FilesOf(i), kVolumes[i].fs), got), "");
  }
  EXPECT_NE(testrig::ReadRange(target, 6 * 512, 8), "PRIVHEAD");
  if (testrig::HaveTool("ldmtool")) { EXPECT_EQ(LdmtoolScan(target).find(GroupGuidText()), std::string::npos); }
}

// A power cut at each write of the conversion: the disk is either still the
// dynamic disk (a new run converts it) or already the basic one; either way
// the checkers accept it, and the volumes' bytes never change.
TEST_F(DynamicToBasicTest, PowerCutAtAnyWriteIsFinishedByTheNextRun) {
  Boot({m_image});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Convert(4), 0u);
  const int writes = m_disks[0]->writes();
  PowerLoss();
  ASSERT_GE(writes, 3);
  for (int n : testrig::CutPoints(writes, 4)) {
    SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_TRUE(testrig::CopySparse(s_base, m_image));
    Boot({m_image}, n);
    if (HasFatalFailure()) return;
    EXPECT_NE(Convert(4), 0u);
    PowerLoss();
    // Sector 0 is the last table write: until it lands the disk is the
    // dynamic disk ldmtool reads, after it a basic one sfdisk accepts.
    const bool tableLanded = testrig::ReadRange(m_image, 0, 512) != testrig::ReadRange(s_base, 0, 512);
    std::string report;
    if (tableLanded)
      EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
    else if (testrig::HaveTool("ldmtool"))
      EXPECT_NE(LdmtoolScan(m_image).find(GroupGuidText()), std::string::npos);
    for (int i = 0; i < kVolumeCount; ++i)
      EXPECT_EQ(testrig::Sha256(m_image, kVolumes[i].start * 512, kVolumes[i].sectors * 512), m_volumeSums[i]);
    Boot({m_image});
    if (HasFatalFailure()) return;
    EXPECT_EQ(Disk(0, 0)->IsDynamic(), !tableLanded);
    EXPECT_EQ(Convert(4), 0u);
    PowerLoss();
    // A cut after the table landed may leave the private header: no reader
    // looks for it on a disk without a dynamic container.
    ExpectConverted(3, true, n < writes);
  }
}

}  // namespace
