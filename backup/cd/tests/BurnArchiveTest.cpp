// An archive that lies on a partition burned onto emulated discs, one disc
// per volume, read back by the real tools and by the archive library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/cd/ArcCdFile.h"
#include "backup/cd/DiscSets.h"
#include "common/Packed.h"
#include "cdb/tests/drive/DriveTestRig.h"
#include "engine/core/BurnServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/tests/EngineFixture.h"
#include "platform/trannic/tests/ArchiveKit.h"

namespace {

using mmcemu::Medium;
using trannic_test::Block;

// The archive library's volume callback naming volumes as the burner counts them.
EngineError ZqCallback(std::uint8_t event, void* data, std::uint64_t context) {
  if (event != trannic::kEventNextVolume) return trannic_test::TestCallback(event, data, context);
  auto* ref = static_cast<std::uint8_t*>(data);
  std::string name = imgRef_GetFileName(ref);
  burn::NextVolumeName(name.data(), name.size() + 1);
  std::vector<std::uint8_t> fresh(trannic::kReferenceRoom);
  if (!trannic::MakeFileReference(fresh.data(), fresh.size(), ref[2], ref[3], "", name.c_str())) return 0x1001A;
  std::memcpy(ref, fresh.data(), trannic::kReferenceRoom);
  return 0;
}

EngineError WriteArchive(const std::string& path, const std::vector<Block>& blocks, std::uint32_t volumeSectors) {
  trannic_test::Volumes volumes;
  auto ref = trannic_test::FileRef(path);
  trannic::CRecordBinding binding(ref.data(), ZqCallback, reinterpret_cast<std::uint64_t>(&volumes), nullptr);
  binding.Record().volumeSectors = volumeSectors;
  const auto header = trannic_test::MakeHeader(64);
  trannic::CHDArchive* a = nullptr;
  EngineError e = naCrtArch(&binding.Record(), header.data(), 0, nullptr, &a);
  if (e) return e;
  for (const Block& b : blocks) {
    std::uint8_t rec[trannic::kBlockRecordSize];
    trannic_test::BlockRecord(rec, b);
    std::uint32_t count = 0;
    if ((e = naArchRW(1, a, rec, nullptr, const_cast<std::uint8_t*>(b.data.data()), &count))) break;
  }
  const EngineError closed = naCloseArch(a);
  return e ? e : closed;
}

EngineError ReadArchive(const std::string& path, std::vector<Block>* out) {
  trannic_test::Volumes volumes;
  auto ref = trannic_test::FileRef(path);
  trannic::CRecordBinding binding(ref.data(), ZqCallback, reinterpret_cast<std::uint64_t>(&volumes), nullptr);
  trannic::CHDArchive* archive = nullptr;
  std::uint8_t* header = nullptr;
  EngineError e = naOpenArch(&binding.Record(), &header, &archive, 0);
  std::vector<std::uint8_t> buffer(64 * 512);
  while (e == 0) {
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    std::uint32_t count = 0;
    if ((e = naArchRW(0, archive, rec, nullptr, buffer.data(), &count))) break;
    Block b;
    std::memcpy(&b.first, rec + trannic::kBlockFirst, 4);
    std::memcpy(&b.sectors, rec + trannic::kBlockCount, 4);
    b.data.assign(buffer.begin(), buffer.begin() + std::size_t(b.sectors) * 512);
    out->push_back(std::move(b));
  }
  if (archive) naCloseArch(archive);
  naFreeBuffer(header);
  return e == trannic::kEndOfArchive ? 0 : e;
}

// The volumes of an archive in a host folder, in the burner's order.
std::vector<std::string> VolumeNames(const std::string& dir, std::string first) {
  std::vector<std::string> names;
  while (std::filesystem::exists(dir + "/" + first)) {
    names.push_back(first);
    burn::NextVolumeName(first.data(), first.size() + 1);
  }
  return names;
}

// The disc callback of the tests: a used or missing medium is replaced by a
// blank one, the burned one kept as an image the real tools read.
struct Discs {
  drivetest::Library* lib = nullptr;
  Medium medium = Medium::kCdR;
  std::vector<std::string> burned;
  int media = 0;
  int codes[17] = {};
  bool cancelAfterFirst = false;

  void Keep() {
    mmcemu::Drive& d = lib->Drive(0);
    if (d.DiscStatus() == 0) return;
    burned.push_back(lib->File("disc" + std::to_string(burned.size()) + ".iso"));
    EXPECT_TRUE(d.ExportUserData(burned.back()));
  }
  bool LoadBlank() { return lib->Drive(0).LoadBlank(medium, lib->File("medium" + std::to_string(++media)), 60000); }

  static int Callback(int code, void* context, void*, void*) {
    auto* self = static_cast<Discs*>(context);
    if (code >= 0 && code <= 16) ++self->codes[code];
    if (code == cdarc::kCodeClosing && self->cancelAfterFirst) engine::SetBreak(1);
    if (code != cdarc::kCodeMediaProblem) return 0;
    self->Keep();
    return self->LoadBlank() ? 1 : 0;
  }
};

// What the burn shows through the host's progress functions.
struct Shown {
  int begun = 0, ended = 0;
  std::uint32_t firstStep = 0;
  std::vector<std::uint32_t> operation, sub;  // percents of levels 1 and 2
};
Shown g_shown;
int OnBegin(const void* list, std::uint32_t*) {
  ++g_shown.begun;
  g_shown.firstStep = zbits::GetLE32(static_cast<const std::uint8_t*>(list) + 8);
  return 0;
}
int OnEnd(std::uint32_t) {
  ++g_shown.ended;
  return 0;
}
int OnPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  if (level == 1) g_shown.operation.push_back(percent);
  if (level == 2) g_shown.sub.push_back(percent);
  return 0;
}

class BurnArchive : public EngineTest {
 protected:
  // A disk with one FAT partition labelled ARCHIVES holding the files.
  void StartOnDisk(const std::map<std::string, std::string>& files) {
    const std::string image = m_dir.File("disk.img");
    testrig::MakeImage(image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=120000, type=6\n"));
    testrig::FormatOptions o;
    o.label = "ARCHIVES";
    o.files = files;
    ASSERT_TRUE(testrig::FormatPartition(image, testrig::ListPartitions(image)[0], testrig::Fs::kFat16, o));
    StartOnImages({image});
    cdarc::RegisterCdArchive();
  }
  void TearDown() override {
    cdarc::SetDiscCallback(nullptr, nullptr);
    SetBurnServices(nullptr);
    EngineTest::TearDown();
  }
  static std::uint32_t Burn(const char* label, const char* path, std::uint32_t step = 0) {
    burn::BurnRequest r{EngineTextHandle(label), EngineTextHandle(path)};
    return stubAct(step, 288, &r, sizeof r);
  }
  testrig::TempDir m_work;
};

TEST_F(BurnArchive, EveryVolumeOnItsOwnDiscReadsBackEqual) {
  struct Case {
    const char* what;
    Medium medium;
    std::uint32_t volumeSectors;  // 0: one volume
    bool split;
  };
  const Case cases[] = {
      {"volumes on CD-R", Medium::kCdR, 300, true},
      {"one volume on DVD+R", Medium::kDvdPlusR, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir dir;
    const auto blocks = trannic_test::RandomBlocks(c.split ? 7 : 8, c.split ? 60 : 12, 32);
    std::filesystem::create_directory(dir.File("src"));
    ASSERT_EQ(WriteArchive(dir.File("src/arc.zqa"), blocks, c.volumeSectors), 0u);
    const auto names = VolumeNames(dir.File("src"), "arc.zqa");
    const std::size_t volumes = names.size();
    ASSERT_EQ(volumes > 2, c.split);
    ASSERT_EQ(volumes == 1, !c.split);
    std::map<std::string, std::string> files;
    for (const auto& n : names) files["backup/" + n] = testrig::ReadFile(dir.File("src/" + n));
    files["backup/other.txt"] = "not a volume";
    StartOnDisk(files);

    drivetest::Library lib;
    ASSERT_EQ(lib.InitStatus(), 0);
    Discs discs{&lib, c.medium};
    ASSERT_TRUE(discs.LoadBlank());
    cdarc::SetDiscCallback(Discs::Callback, &discs);
    g_shown = Shown{};
    std::uint8_t table[36] = {};
    zbits::PutLE32(table, RegisterProgressCallback(0, reinterpret_cast<void*>(OnBegin)));
    zbits::PutLE32(table + 4, RegisterProgressCallback(1, reinterpret_cast<void*>(OnEnd)));
    zbits::PutLE32(table + 12, RegisterProgressCallback(3, reinterpret_cast<void*>(OnPercent)));
    ASSERT_EQ(SetProgressFuncsRecord(table), 0u);
    ASSERT_EQ(Burn("ARCHIVES", "/backup/arc.zqa"), 0u) << drivetest::Lines();
    ResetProgressFuncs();
    // The burn is one operation of its own: begun and ended once, its bar
    // moving forward only, volume after volume, up to the end.
    EXPECT_EQ(g_shown.begun, 1);
    EXPECT_EQ(g_shown.ended, 1);
    EXPECT_EQ(g_shown.firstStep, 288u);
    ASSERT_FALSE(g_shown.operation.empty());
    EXPECT_TRUE(std::is_sorted(g_shown.operation.begin(), g_shown.operation.end()));
    EXPECT_EQ(g_shown.operation.back(), 100u);
    ASSERT_FALSE(g_shown.sub.empty());
    EXPECT_EQ(g_shown.sub.back(), 100u);
    discs.Keep();
    ASSERT_EQ(discs.burned.size(), volumes);
    EXPECT_EQ(discs.codes[cdarc::kCodeSessionOpen], static_cast<int>(volumes));

    // One listing and one extraction per disc; each holds its volume alone.
    std::filesystem::create_directory(dir.File("back"));
    for (std::size_t i = 0; i < volumes; ++i) {
      testrig::RunResult l = testrig::RunTool({"isoinfo", "-R", "-l", "-i", discs.burned[i]});
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_NE(l.out.find("  " + names[i] + " \n"), std::string::npos) << l.out;
      const std::string out = dir.File("x" + std::to_string(i));
      testrig::RunResult x =
          testrig::RunTool({"xorriso", "-osirrox", "on", "-indev", discs.burned[i], "-extract", "/", out});
      ASSERT_EQ(x.status, 0) << x.err;
      const auto manifest = testrig::TreeManifest(out);
      ASSERT_EQ(manifest.size(), 1u);
      EXPECT_EQ(manifest.begin()->first, "/" + names[i]);
      EXPECT_EQ(manifest.begin()->second, testrig::Sha256(dir.File("src/" + names[i])));
      std::filesystem::copy_file(out + "/" + names[i], dir.File("back/" + names[i]));
    }
    std::vector<Block> read;
    ASSERT_EQ(ReadArchive(dir.File("back/arc.zqa"), &read), 0u);
    ASSERT_EQ(read.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(read[i].first, blocks[i].first);
      EXPECT_TRUE(read[i].data == blocks[i].data) << "block " << i;
    }
    StopEngine();
    m_running = false;
  }
}

TEST_F(BurnArchive, RefusalsAndAFailedBurn) {
  StartOnDisk({{"backup/arc.zqa", std::string(300000, 'v')}});
  drivetest::Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  Discs discs{&lib, Medium::kCdR};
  ASSERT_TRUE(discs.LoadBlank());
  cdarc::SetDiscCallback(Discs::Callback, &discs);

  EXPECT_EQ(Burn("NOSUCH", "/backup/arc.zqa"), burn::kArchiveNotFound);
  EXPECT_EQ(Burn("ARCHIVES", "/backup/none.zqa"), burn::kArchiveNotFound) << "no volume: nothing is burned";
  EXPECT_EQ(Burn("ARCHIVES", "/backup/arc.zqa", 0x7777), 69642u) << "a handle that is no step";
  burn::BurnRequest stale{0, 0};
  EXPECT_EQ(stubAct(0, 288, &stale, sizeof stale), 69642u);
  EXPECT_EQ(lib.Drive(0).DiscStatus(), 0) << "nothing was written";

  // A write error in the drive fails the burn; the medium is left unclosed.
  // The writer thread meets the error: when the next piece is handed over
  // after it stopped, the session is reported aborted (65681), otherwise the
  // close reports the device error (69648). Either way, never a success.
  lib.Drive(0).InjectFault({0x2A, 1, 2, 3, 0x0C, 0x00, 4});
  const EngineError failed = Burn("ARCHIVES", "/backup/arc.zqa");
  EXPECT_TRUE(failed == 69648u || failed == 65681u) << failed << drivetest::Lines();

  // Without the burning services the action is not supported.
  SetBurnServices(nullptr);
  EXPECT_EQ(Burn("ARCHIVES", "/backup/arc.zqa"), 65683u);
}

TEST_F(BurnArchive, ACancelBetweenVolumesIsReportedAsACancel) {
  StartOnDisk({{"backup/arc.zqa", std::string(70000, 'a')}, {"backup/arc.zq0", std::string(5000, 'b')}});
  drivetest::Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  Discs discs{&lib, Medium::kCdR};
  discs.cancelAfterFirst = true;
  ASSERT_TRUE(discs.LoadBlank());
  cdarc::SetDiscCallback(Discs::Callback, &discs);
  EXPECT_EQ(Burn("ARCHIVES", "/backup/arc.zqa"), zerr::kAborted) << "the second volume is not on a disc";
  EXPECT_EQ(engine::IsBreak(), 0u) << "the cancel request is cleared";
  discs.Keep();
  ASSERT_EQ(discs.burned.size(), 1u) << "the second volume is not burned";
  testrig::TempDir out;
  testrig::RunResult x = testrig::RunTool({"xorriso", "-osirrox", "on", "-indev", discs.burned[0], "-extract", "/", out.File("x")});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(testrig::TreeManifest(out.File("x")).at("/arc.zqa"), testrig::Sha256Of(std::string(70000, 'a')));
}

TEST(BurnArchiveParts, AVolumeBurnedOnAnEmulatorIsAnImageFileHoldingIt) {
  testrig::TempDir dir;
  cdarc::DiscOptions options;
  options.isoFolder = dir.File("images");
  cdarc::SetDiscOptions(options);
  const std::string data(70000, 'z');
  for (std::uint8_t burner : {cdarc::kCdEmulator, cdarc::kDvdEmulator}) {
    SCOPED_TRACE(int(burner));
    cdarc::SetEmulatorFreeBlocksForTests(20000);
    CNAFile* f = cdarc::CreateCDSessionFile(burner, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->SetFileSize(data.size()), 0);
    ASSERT_EQ(f->OpenCreateFile("arc.zq0", 0x8000, CNAFile::kAccessWrite, 0), 0);
    EXPECT_EQ(f->WriteFile(data.data(), 1000), 0);
    EXPECT_EQ(f->WriteFile(data.data() + 1000, std::uint32_t(data.size() - 1000)), 0);
    EXPECT_NE(f->WriteFile(data.data(), 1), 0) << "nothing past the size set";
    ASSERT_EQ(f->CloseFile(), 0);
    DeleteNAFile(f);
    const std::string iso = dir.File("images/arc_0.iso");
    ASSERT_TRUE(std::filesystem::exists(iso));
    testrig::RunResult x = testrig::RunTool({"xorriso", "-osirrox", "on", "-indev", iso, "-extract", "/", dir.File("x")});
    ASSERT_EQ(x.status, 0) << x.err;
    const auto manifest = testrig::TreeManifest(dir.File("x"));
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest.at("/arc.zq0"), testrig::Sha256Of(data));
    std::filesystem::remove_all(dir.File("x"));
    std::filesystem::remove(iso);
  }
  // A volume larger than the disc is refused before anything is written.
  cdarc::SetEmulatorFreeBlocksForTests(10240 + 100);
  CNAFile* f = cdarc::CreateCDSessionFile(cdarc::kCdEmulator, 0);
  ASSERT_EQ(f->SetFileSize(std::uint64_t{200} * 2048), 0);
  EXPECT_EQ(f->OpenCreateFile("big.zqa", 0x8000, CNAFile::kAccessWrite, 0), 69655);
  DeleteNAFile(f);
  EXPECT_FALSE(std::filesystem::exists(dir.File("images/big_0.iso")));
  cdarc::SetEmulatorFreeBlocksForTests(0);
  cdarc::SetDiscOptions(cdarc::DiscOptions{});
}

TEST(BurnArchiveParts, PartsArePlannedFromTheFreeBlocks) {
  // The DVD emulator's disc: parts of 256,000 blocks and a smaller last one
  // only when at least 1,536 blocks remain; the part names run on.
  testrig::TempDir dir;
  cdarc::DiscOptions options;
  options.isoFolder = dir.File("images");
  cdarc::SetDiscOptions(options);
  struct Case {
    std::uint32_t free;
    std::vector<std::uint64_t> parts;  // bytes
  } const cases[] = {
      {10240 + 30 + 256000 + 1000, {256000ull * 2048}},
      {10240 + 30 + 256000 + 2000, {256000ull * 2048, (2000ull - 0) * 2048}},
  };
  for (const Case& c : cases) {
    cdarc::SetEmulatorFreeBlocksForTests(c.free);
    cdarc::ResetDiscCounters();
    CNAFile* f = cdarc::CreateCDArcFile(cdarc::kDvdEmulator, 0);
    ASSERT_EQ(f->OpenCreateFile("set.zqa", 0x8000, CNAFile::kAccessWrite, 0), 0);
    EXPECT_EQ(cdarc::GetCurrentPartName("set.zqa"), "set.ZQA");
    EXPECT_EQ(f->GetMaxFileSize(), c.parts[0]);
    char name[32] = "set.ZQA";
    std::uint32_t disc = 9;
    ASSERT_EQ(cdarc::NextVolumeName(name, sizeof name, &disc), 0u);
    EXPECT_STREQ(name, "set.001");
    EXPECT_EQ(disc, c.parts.size() > 1 ? 0u : 1u) << "the next volume's disc";
    // Abandoned: nothing of the 500 MiB part is written out.
    cdarc::AbortDisc();
    DeleteNAFile(f);
    EXPECT_FALSE(std::filesystem::exists(dir.File("images/set_0.iso")));
  }
  std::filesystem::remove_all(dir.File("images"));
  cdarc::SetEmulatorFreeBlocksForTests(0);
  cdarc::SetDiscOptions(cdarc::DiscOptions{});
}

std::vector<std::uint32_t> g_cdEvents;
void OnCdEvent(std::uint32_t event, std::uint32_t value, std::uint32_t, std::uint32_t) {
  g_cdEvents.push_back(event * 100 + value);
}

TEST(BurnArchiveParts, TheEngineLeavesALibraryItDidNotStartRunning) {
  drivetest::Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  g_cdEvents.clear();
  ASSERT_EQ(cdarc::CdInit(OnCdEvent, 7), 0u);
  ASSERT_EQ(cdarc::CdDone(), 0u);
  EXPECT_EQ(g_cdEvents, (std::vector<std::uint32_t>{7, 107}));
  std::uint8_t list[4], count = sizeof list;
  EXPECT_EQ(cdbGetDrives(list, &count), 0) << "still running";
  EXPECT_EQ(count, 1);
}

TEST(BurnArchiveParts, DiscCountsRoundUp) {
  struct Case {
    std::uint64_t megabytes;
    std::uint32_t cds, dvds;
  } const cases[] = {{0, 1, 1}, {1, 1, 1}, {700, 1, 1}, {701, 2, 1}, {1400, 2, 1}, {1500, 3, 1}, {4700, 7, 1}, {4701, 7, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(cdarc::DiscsNeeded(c.megabytes, 700), c.cds) << c.megabytes;
    EXPECT_EQ(cdarc::DiscsNeeded(c.megabytes, 4700), c.dvds) << c.megabytes;
  }
}

TEST(BurnArchiveParts, InfoTextAndLabelsNameTheSetAndTheDisc) {
  cdarc::DiscSet set;
  set.disk = true;
  set.diskIndex = 1;
  const std::uint32_t guid[2] = {0x11223344, 0xAABBCCDD};
  const std::string info = cdarc::InfoText(set, 3, guid, "a-long-computer-name", "01.02.2026 03:04:05 (GM)");
  EXPECT_EQ(info.size(), cdarc::kInfoTextSize);
  EXPECT_EQ(info.substr(0, info.find('\0')),
            "DiskID: aabbccdd:11223344:3\r\nArchive of the disk #1 \r\nComputer name: a-long-computer-name\r\n"
            "CD creation time:  01.02.2026 03:04:05 (GM)\r\nCD Disk #3\r\n");
  char labels[cdarc::kLabelRecordSize];
  cdarc::FillLabels(set, 3, guid, "a-long-computer-name", labels);
  EXPECT_STREQ(labels, "CD3:a-long-com:1 ");
  EXPECT_STREQ(labels + cdarc::kLabelVolumeSet, "aabbccdd:11223344:3");
  EXPECT_STREQ(labels + cdarc::kLabelAbstract, "INFO.TXT");
  // A partition's label keeps to its 32 bytes whatever the name.
  set.disk = false;
  set.partitionNumber = 4;
  cdarc::FillLabels(set, 12, guid, std::string(60, 'h').c_str(), labels);
  EXPECT_STREQ(labels, "CD12:hhhhhhhhhh:1:4 ");
  EXPECT_EQ(labels[31], 0);
}

TEST(BurnArchiveParts, OnlyDrivesThatWriteAreListed) {
  mmcemu::DriveModel reader;
  reader.writeAbilities = 0;
  reader.plusR = reader.plusRw = false;
  drivetest::Library lib({mmcemu::DriveModel{}, reader, mmcemu::DriveModel{}});
  ASSERT_EQ(lib.InitStatus(), 0);
  std::uint8_t count = 0;
  EXPECT_EQ(cdarc::GetCDBurners(nullptr, &count), 65562u);
  EXPECT_EQ(count, 2);
  std::uint8_t list[2] = {};
  ASSERT_EQ(cdarc::GetCDBurners(list, &count), 0u);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 3);
}

TEST(BurnArchiveParts, VolumeNamesCountLikeAnOdometer) {
  struct Case {
    const char* name;
    const char* next;
  } const cases[] = {
      {"arc.zqa", "arc.zq0"}, {"arc.zq0", "arc.zq1"}, {"arc.zq9", "arc.z00"}, {"arc.z09", "arc.z10"},
      {"arc.z99", "arc.000"}, {"arc.099", "arc.100"}, {"arc.999", "arc.000"}, {"a.b/arc.zqa", "a.b/arc.zq0"},
      {"arc", "arc"},         {"arc.zip", "arc.zip"}, {"arc.zq", "arc.zq"},   {"arc.zqa0", "arc.zqa0"},
      {"arc.q00", "arc.q00"}, {"arc.", "arc."},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    burn::NextVolumeName(name.data(), name.size() + 1);
    EXPECT_EQ(name, c.next) << c.name;
  }
  EXPECT_TRUE(burn::IsVolumeExtension("zqa"));
  EXPECT_TRUE(burn::IsVolumeExtension("z42"));
  EXPECT_FALSE(burn::IsVolumeExtension("zq"));
  EXPECT_FALSE(burn::IsVolumeExtension("za0"));
}

}  // namespace
