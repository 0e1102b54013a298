// Windows boot data after layout changes through stubAct, with the whole
// engine: partitions holding synthetic XP and Vista installations are
// moved, resized, copied and deleted, and the BOOT.INI and BCD corrections
// run; the drive letters, volume keys and BCD loaders are then read back
// with hivexregedit from one extraction of each volume, every changed hive
// opens in hivexsh, and the volumes pass fsck.fat -n and ntfsfix -n.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/tests/ArchiveRequests.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "enginehost/WholeEngine.h"
#include "platform/trannic/trannic.h"
#include "winboot/tests/BootFixLayout.h"
#include "winboot/tests/WinLayout.h"

namespace {

using namespace bootfix;
using testrig::Fs;
using testrig::PartSpan;

constexpr std::uint64_t kSector = 512;
constexpr EngineError kNoCorrections = 73754;

class BootFixTest : public EngineTest {
 protected:
  // The fixture's disk, and as many empty disks (160 MiB unless told) after it.
  void Start(const std::string& fixture, int emptyDisks = 0, std::uint64_t emptySize = 160 * testrig::kMiB) {
    ZREQUIRE_TOOL("hivexregedit");
    ZREQUIRE_TOOL("hivexsh");
    RegisterWholeEngine();
    const std::string image = testrig::PrivateCopy(fixture, m_dir, "disk.img");
    ASSERT_FALSE(image.empty());
    std::vector<std::string> images = {image};
    for (int i = 0; i < emptyDisks; ++i) {
      images.push_back(m_dir.File("empty" + std::to_string(i) + ".img"));
      testrig::MakeImage(images.back(), emptySize);
    }
    StartOnImages(images);
    Unattended();
  }
  // A new engine over the disk as the last apply left it.
  void StartOver() {
    ASSERT_EQ(Restart(0), 0u);
    Unattended();
  }
  // Questions are answered yes.
  static void Unattended() {
    std::uint8_t mode[4] = {2, 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  }
  std::string Image() const { return m_images[0]; }
  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  static CHardDisk* DiskOf(std::uint32_t step) { return ResolveStep(step)->GetPc()->FindDiskByIndex(0); }
  static std::uint32_t At(std::uint32_t step, std::uint64_t offset) {
    CPartitionBase* p = DiskOf(step)->GetPartitionAtSector(static_cast<std::uint32_t>(offset / kSector));
    return p ? p->GetHandle() : 0;
  }
  EngineError Move(std::uint32_t step, std::uint64_t from, std::uint64_t to, std::uint64_t length) {
    std::vector<std::uint8_t> rec(181, 0);
    zbits::PutLE64(rec.data() + 4, to / kSector);
    zbits::PutLE64(rec.data() + 12, length / kSector);
    zbits::PutLE32(rec.data() + 20, At(step, from));
    return stubAct(step, 513, rec.data(), 181);
  }
  static std::vector<std::uint8_t> Record(std::uint32_t partition) {
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(rec.data() + 453, partition);
    return rec;
  }
  // A correction action on the disk (DiskInfo: the handle at 4), queued
  // and applied; the apply's answer.
  EngineError Correct(std::int32_t action, std::uint32_t handle) {
    if (m_applied) {
      StartOver();
      if (::testing::Test::HasFatalFailure()) return zerr::kInternal;
    }
    m_applied = true;
    const std::uint32_t s = OpenStep();
    std::vector<std::uint8_t> rec(462, 0);
    zbits::PutLE32(rec.data() + 4, handle == 0 ? DiskOf(s)->GetHandle() : handle);
    EXPECT_EQ(stubAct(s, action, rec.data(), 462), 0u);
    return Apply(s);
  }

  // The object (a partition or a disk) backed up into the archive file, applied.
  void BackUp(std::uint32_t step, std::uint32_t source, const std::string& archive) {
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(source, archive, 0);
    ASSERT_EQ(stubAct(step, 274, rec.data(), std::uint32_t(rec.size())), 0u);
    ASSERT_EQ(Apply(step), 0u);
  }
  // A restore of the archive file onto the target.
  static std::vector<std::uint8_t> RestoreFrom(const std::string& archive, std::uint32_t target, std::uint8_t flags,
                                               std::uint32_t newStart = 0) {
    return archivetest::RestoreRecord(target, archivetest::HostFileReference(archive).data(), "", flags, newStart);
  }

  // The files of the volume at the offset, extracted once; the checker's
  // verdict on it.
  std::string Extract(std::uint64_t offset, Fs fs, int disk = 0) {
    const std::string tree = m_dir.File("tree" + std::to_string(disk) + "-" + std::to_string(offset));
    std::filesystem::remove_all(tree);
    EXPECT_TRUE(testrig::ExtractVolume(m_images[disk], fs, tree, offset));
    std::string report;
    const PartSpan span = Span(offset, disk);
    EXPECT_TRUE(testrig::CheckPartition(m_images[disk], span, fs, &report)) << report;
    // A replaced file leaves neither its new copy nor the old one behind.
    for (const auto& [path, digest] : testrig::TreeManifest(tree))
      EXPECT_EQ(path.find("ZYNK"), std::string::npos) << path;
    return tree;
  }
  PartSpan Span(std::uint64_t offset, int disk = 0) {
    for (const PartSpan& p : testrig::ListPartitions(m_images[disk]))
      if (p.offset() == offset) return p;
    ADD_FAILURE() << "no partition at " << offset;
    return {};
  }
  // The hive's export after hivexsh opened it.
  std::string Hive(const std::string& path) {
    const testrig::RunResult r = testrig::RunTool({"hivexsh", path}, "ls\nexit\n");
    EXPECT_TRUE(r.ok()) << path << ": " << r.err;
    return wintest::ExportHive(path);
  }
  static std::string LetterLine(const char* drive, std::uint64_t offset, std::uint32_t signature = kSignature) {
    return std::string("\"\\\\DosDevices\\\\") + drive + "\"=hex(3):" + Mbr(signature, offset) + "\n";
  }
  // The volume keys the fixers make spell the prefix's second number in
  // capitals; the fixture's own keys are in small letters.
  static std::string KeyHeader(std::uint64_t offset, std::uint64_t length, bool made = true) {
    std::string name = VolumeKey(offset, length);
    if (made) name.replace(0, std::strlen(kVolumeKey), "1&30A96598&0&");
    return "[\\ControlSet001\\Enum\\STORAGE\\Volume\\" + name + "]";
  }
  // The values of one key of an export.
  static std::string KeyText(const std::string& hive, const std::string& header) {
    const std::size_t at = hive.find(header);
    if (at == std::string::npos) return {};
    return hive.substr(at, hive.find("\n\n", at) - at);
  }
  static std::string Device(std::uint64_t offset) { return DeviceHex(kSignature, offset); }
  static std::string LoaderKey(const std::string& loader) { return "[\\Objects\\" + loader + "]"; }

  bool m_applied = false;  // a correction was applied: the next one starts over

  void ExpectContains(const std::string& text, const std::string& part) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part;
  }
  void ExpectLacks(const std::string& text, const std::string& part) {
    EXPECT_EQ(text.find(part), std::string::npos) << "present: " << part;
  }
};

TEST_F(BootFixTest, MovedPartitionTakesItsLettersKeysAndLoaders) {
  Start("winboot-bootfix");
  const std::uint64_t to = kP2 + 16 * kMiB;
  const std::uint32_t s = OpenStep();
  ASSERT_EQ(Move(s, kP2, to, kLength), 0u);
  ASSERT_EQ(Apply(s), 0u);

  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string xpHive = Hive(xp + "/WINDOWS/system32/config/system");
  ExpectContains(xpHive, LetterLine("C:", kP1));
  ExpectContains(xpHive, LetterLine("D:", to));
  ExpectLacks(xpHive, LetterLine("D:", kP2));
  // The new place gets its volume key with the four values; the old stays.
  const std::string key = KeyText(xpHive, KeyHeader(to, kLength));
  ExpectContains(key, "\"ClassGUID\"=" + wintest::SzHex(kClassGuid));
  ExpectContains(key, "\"Service\"=" + wintest::SzHex("volsnap"));
  ExpectContains(key, "\"ConfigFlags\"=dword:00000000");
  ExpectContains(xpHive, KeyHeader(kP2, kLength, false));

  const std::string store = Hive(xp + "/Boot/BCD");
  ExpectContains(store, Device(to));
  ExpectLacks(store, Device(kP2));
  ExpectContains(store, Device(kGone));  // only the moved partition's loaders change

  const std::string vista = Extract(to, Fs::kNtfs);
  const std::string vistaHive = Hive(vista + "/Windows/System32/config/SYSTEM");
  ExpectContains(vistaHive, LetterLine("C:", to));
  ExpectContains(vistaHive, LetterLine("E:", kP1));
}

TEST_F(BootFixTest, ResizeAddsAVolumeKeyAndKeepsLettersAndLoaders) {
  Start("winboot-bootfix");
  const std::uint64_t grown = kLength + 16 * kMiB;
  const std::uint32_t s = OpenStep();
  ASSERT_EQ(Move(s, kP2, kP2, grown), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string xpHive = Hive(xp + "/WINDOWS/system32/config/system");
  ExpectContains(xpHive, LetterLine("D:", kP2));
  ExpectContains(xpHive, KeyHeader(kP2, grown));
  ExpectContains(xpHive, KeyHeader(kP2, kLength, false));
  // p1 was not resized: its key has no sibling of another length.
  EXPECT_EQ(xpHive.find(VolumeKey(kP1, grown)), std::string::npos);
  ExpectContains(Hive(xp + "/Boot/BCD"), Device(kP2));
  (void)Extract(kP2, Fs::kNtfs);
}

TEST_F(BootFixTest, DeletedPartitionLosesItsLoaders) {
  Start("winboot-bootfix");
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, kP2));
  ASSERT_EQ(stubAct(s, 81, rec.data(), 457), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string store = Hive(xp + "/Boot/BCD");
  ExpectLacks(store, LoaderKey(kVista));
  ExpectLacks(store, Device(kP2));
  ExpectContains(store, LoaderKey(kGoneLoader));
  // The display order keeps only the other loader.
  ExpectContains(store, "\"Element\"=hex(7):" + wintest::NamesHex({kGoneLoader}));
  // The drive letters are Windows' own to drop; they stay.
  ExpectContains(Hive(xp + "/WINDOWS/system32/config/system"), LetterLine("D:", kP2));
}

TEST_F(BootFixTest, WipedPartitionLosesItsLoaders) {
  Start("winboot-bootfix");
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec(164, 0);
  zbits::PutLE32(rec.data(), At(s, kP2));
  // A wipe of the free space keeps the contents, and the loaders with them.
  ASSERT_EQ(stubAct(s, 269, rec.data(), 164), 0u);
  ASSERT_EQ(Apply(s), 0u);
  ExpectContains(Hive(Extract(kP1, Fs::kFat32) + "/Boot/BCD"), LoaderKey(kVista));
  StartOver();
  const std::uint32_t s2 = OpenStep();
  zbits::PutLE32(rec.data(), At(s2, kP2));
  rec[163] = 0x01;  // the whole partition
  ASSERT_EQ(stubAct(s2, 269, rec.data(), 164), 0u);
  ASSERT_EQ(Apply(s2), 0u);
  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string store = Hive(xp + "/Boot/BCD");
  ExpectLacks(store, LoaderKey(kVista));
  ExpectContains(store, LoaderKey(kGoneLoader));
  EXPECT_EQ(testrig::ReadRange(Image(), kP2, 512), std::string(512, '\0'));
}

// The wipe by a numbered method does the same: whole, the loaders go.
TEST_F(BootFixTest, PartitionWipedByAMethodLosesItsLoaders) {
  Start("winboot-bootfix");
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec(174, 0);
  zbits::PutLE32(rec.data(), At(s, kP2));
  zbits::PutLE32(rec.data() + 166, 1);  // the whole partition, method 0
  ASSERT_EQ(stubAct(s, 546, rec.data(), 174), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const std::string store = Hive(Extract(kP1, Fs::kFat32) + "/Boot/BCD");
  ExpectLacks(store, LoaderKey(kVista));
  ExpectContains(store, LoaderKey(kGoneLoader));
  EXPECT_NE(testrig::ReadRange(Image(), kP2 + 3, 8), "NTFS    ");
}

TEST_F(BootFixTest, ACopiedDiskNamesItsOwnSignature) {
  Start("winboot-bootfix", 1);
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec(373, 0);
  zbits::PutLE32(rec.data() + 369, ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetHandle());
  zbits::PutLE32(rec.data() + 365, ResolveStep(s)->GetPc()->FindDiskByIndex(1)->GetHandle());
  ASSERT_EQ(stubAct(s, 33, rec.data(), 373), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const std::string id = testrig::ReadRange(m_images[1], 440, 4);
  const std::uint32_t copy = zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(id.data()));
  ASSERT_NE(copy, kSignature);
  ASSERT_NE(copy, 0u);
  // The copy's installations name the copy; the source's stay as they were.
  const std::string xp = Extract(kP1, Fs::kFat32, 1);
  const std::string hive = Hive(xp + "/WINDOWS/system32/config/system");
  ExpectContains(hive, LetterLine("C:", kP1, copy));
  ExpectContains(hive, LetterLine("D:", kP2, copy));
  ExpectContains(Hive(xp + "/Boot/BCD"), DeviceHex(copy, kP2));
  const std::string vista = Extract(kP2, Fs::kNtfs, 1);
  ExpectContains(Hive(vista + "/Windows/System32/config/SYSTEM"), LetterLine("C:", kP2, copy));
  const std::string source = Extract(kP1, Fs::kFat32, 0);
  ExpectContains(Hive(source + "/WINDOWS/system32/config/system"), LetterLine("C:", kP1));
  ExpectContains(Hive(source + "/Boot/BCD"), Device(kP2));
}

TEST_F(BootFixTest, CopiedVistaNamesItsPlaceAndGetsALoader) {
  Start("winboot-bootfix");
  const std::uint64_t copyAt = kP2 + kLength;
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, kP2));
  zbits::PutLE32(rec.data() + 120, At(s, copyAt + kMiB));
  ASSERT_EQ(stubAct(s, 88, rec.data(), 457), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_EQ(parts.size(), 3u);
  const std::uint64_t copy = parts[2].offset();

  const std::string copied = Extract(copy, Fs::kNtfs);
  const std::string copyHive = Hive(copied + "/Windows/System32/config/SYSTEM");
  ExpectContains(copyHive, LetterLine("C:", copy));
  const std::string source = Extract(kP2, Fs::kNtfs);
  ExpectContains(Hive(source + "/Windows/System32/config/SYSTEM"), LetterLine("C:", kP2));

  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string store = Hive(xp + "/Boot/BCD");
  ExpectContains(store, Device(kP2));
  ExpectContains(store, Device(copy));
  ExpectContains(store, wintest::SzHex("Microsoft Windows Vista"));
}

TEST_F(BootFixTest, RestoredVistaElsewhereNamesItsPlaceAndGetsALoader) {
  Start("winboot-bootfix");
  const std::string archive = m_dir.File("vista.zqa");
  {
    const std::uint32_t s = OpenStep();
    BackUp(s, At(s, kP2), archive);
  }
  StartOver();
  const std::uint64_t place = kP2 + kLength + 2 * kMiB;
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = RestoreFrom(archive, At(s, place), backup::kRestoreAsIs, std::uint32_t(place / kSector));
  ASSERT_EQ(stubAct(s, 272, rec.data(), std::uint32_t(rec.size())), 0u);
  ASSERT_EQ(Apply(s), 0u);

  const std::string restored = Extract(place, Fs::kNtfs);
  ExpectContains(Hive(restored + "/Windows/System32/config/SYSTEM"), LetterLine("C:", place));
  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string store = Hive(xp + "/Boot/BCD");
  ExpectContains(store, Device(kP2));
  ExpectContains(store, Device(place));
}

// A whole disk restored onto itself puts its partitions back where they
// were: a second disk whose store boots the first disk's Vista keeps that
// loader (clearing the disk for the restore takes no loader of a partition
// that comes back).
TEST_F(BootFixTest, ARestoredDiskLeavesTheLoadersOfOtherDisksThatBootItsPartitions) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("hivexsh");
  const std::string first = testrig::PrivateCopy("winboot-bootfix", m_dir, "disk.img");
  const std::string second = testrig::PrivateCopy("winboot-bootfix", m_dir, "other.img");
  ASSERT_FALSE(first.empty() || second.empty());
  // The second disk is another disk: its own signature, its store (a copy
  // of the first's) naming the first disk's partitions.
  std::string id(4, '\0');
  zbits::PutLE32(reinterpret_cast<std::uint8_t*>(id.data()), kSignature + 1);
  testrig::WriteRange(second, 440, id);
  RegisterWholeEngine();
  StartOnImages({first, second});
  Unattended();
  const std::string archive = m_dir.File("disk.zqa");
  {
    const std::uint32_t s = OpenStep();
    BackUp(s, DiskOf(s)->GetHandle(), archive);
  }
  StartOver();
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = RestoreFrom(archive, DiskOf(s)->GetHandle(), 0);
  ASSERT_EQ(stubAct(s, 272, rec.data(), std::uint32_t(rec.size())), 0u);
  ASSERT_EQ(Apply(s), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  const std::string other = Hive(Extract(kP1, Fs::kFat32, 1) + "/Boot/BCD");
  ExpectContains(other, LoaderKey(kVista));
  ExpectContains(other, Device(kP2));
  ExpectContains(Hive(Extract(kP1, Fs::kFat32, 0) + "/Boot/BCD"), Device(kP2));
}

// The whole disk restored in proportion onto a disk twice its size: the
// Vista partition moves, the XP one grows in place, and the installations
// of both follow, named by the archived disk's signature.
TEST_F(BootFixTest, ADiskRestoredInProportionTakesItsPlacesAlong) {
  ZREQUIRE_TOOL("mtype");
  Start("winboot-bootfix", 1, 320 * kMiB);
  const std::string archive = m_dir.File("disk.zqa");
  {
    const std::uint32_t s = OpenStep();
    BackUp(s, DiskOf(s)->GetHandle(), archive);
  }
  StartOver();
  const std::uint32_t s = OpenStep();
  constexpr std::uint8_t kInProportion = 0x01;
  std::vector<std::uint8_t> rec =
      RestoreFrom(archive, ResolveStep(s)->GetPc()->FindDiskByIndex(1)->GetHandle(), kInProportion);
  ASSERT_EQ(stubAct(s, 272, rec.data(), std::uint32_t(rec.size())), 0u);
  ASSERT_EQ(Apply(s), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string id = testrig::ReadRange(m_images[1], 440, 4);
  EXPECT_EQ(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(id.data())), kSignature);
  const std::vector<PartSpan> parts = testrig::ListPartitions(m_images[1]);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].offset(), kP1);
  const std::uint64_t xpLength = parts[0].bytes(), vistaAt = parts[1].offset(), vistaLength = parts[1].bytes();
  ASSERT_GT(xpLength, kLength);
  ASSERT_GT(vistaAt, kP2);

  const std::string xp = Extract(kP1, Fs::kFat32, 1);
  const std::string xpHive = Hive(xp + "/WINDOWS/system32/config/system");
  ExpectContains(xpHive, LetterLine("C:", kP1));
  ExpectContains(xpHive, LetterLine("D:", vistaAt));
  ExpectLacks(xpHive, LetterLine("D:", kP2));
  ExpectContains(xpHive, KeyHeader(vistaAt, vistaLength));
  const std::string store = Hive(xp + "/Boot/BCD");
  ExpectContains(store, Device(vistaAt));
  ExpectLacks(store, Device(kP2));
  ExpectContains(store, Device(kP1));
  // The partition numbers stay: BOOT.INI is right as it was.
  const testrig::RunResult ini =
      testrig::RunTool({"mtype", "-i", m_images[1] + "@@" + std::to_string(kP1), "::BOOT.INI"});
  ASSERT_TRUE(ini.ok()) << ini.err;
  EXPECT_NE(ini.out.find("default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS"), std::string::npos) << ini.out;
  EXPECT_NE(ini.out.find("multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\""),
            std::string::npos)
      << ini.out;

  const std::string vista = Extract(vistaAt, Fs::kNtfs, 1);
  const std::string vistaHive = Hive(vista + "/Windows/System32/config/SYSTEM");
  ExpectContains(vistaHive, LetterLine("C:", vistaAt));
  ExpectContains(vistaHive, LetterLine("E:", kP1));
  ExpectLacks(vistaHive, LetterLine("C:", kP2));
  // The source disk is as it was.
  ExpectContains(Hive(Extract(kP1, Fs::kFat32, 0) + "/Boot/BCD"), Device(kP2));
}

TEST_F(BootFixTest, TheInstallationScanAnswersThroughTheEntry) {
  Start("winboot-bootfix");
  std::uint8_t count[4] = {};
  ASSERT_EQ(stubAct(0, 534, count, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(count), 2u);
  // The records go into a registered buffer, after those already there.
  std::vector<std::uint8_t> array(3 * 452, 0xEE);
  ZRecordBuffer buffer{array.data(), static_cast<std::uint32_t>(array.size())};
  const ZHandle handle = RegisterBuffer(&buffer);
  std::uint8_t query[20] = {};
  zbits::PutLE32(query, handle);
  zbits::PutLE32(query + 4, 2);  // two filled: no room for two more
  zbits::PutLE32(query + 8, 1);
  zbits::PutLE32(query + 16, 1);
  EXPECT_EQ(stubAct(0, 534, query, 0), 69658u);
  EXPECT_EQ(zbits::GetLE32(query + 4), 2u);
  EXPECT_EQ(array, std::vector<std::uint8_t>(3 * 452, 0xEE));
  zbits::PutLE32(query + 4, 1);
  ASSERT_EQ(stubAct(0, 534, query, 0), 0u);
  UnregisterBuffer(handle);
  EXPECT_EQ(zbits::GetLE32(query + 4), 3u);
  EXPECT_EQ(zbits::GetLE32(query + 12), 0u);  // no server among them
  EXPECT_EQ(array[0], 0xEE);
  const std::uint8_t* xp = array.data() + 452;
  const std::uint8_t* vista = array.data() + 2 * 452;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(xp + 28)), "WINDOWS");
  EXPECT_EQ(zbits::GetLE32(xp + 12), 1u);  // BCD
  EXPECT_EQ(zbits::GetLE32(xp + 20), 1u);  // BOOT.INI
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vista + 28)), "Windows");
  EXPECT_EQ(zbits::GetLE32(vista + 4), 1u);  // the second partition of its list
  EXPECT_GT(zbits::GetLE32(vista + 288), 0x3FFFu);  // Vista or later
  EXPECT_LE(zbits::GetLE32(xp + 288), 0x3FFFu);
}

TEST_F(BootFixTest, CorrectBcdPurgesVanishedLoadersOnce) {
  Start("winboot-bootfix");
  EXPECT_EQ(Correct(540, 0), 0u);
  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string store = Hive(xp + "/Boot/BCD");
  ExpectLacks(store, LoaderKey(kGoneLoader));
  ExpectLacks(store, Device(kGone));
  ExpectContains(store, LoaderKey(kVista));
  ExpectContains(store, "\"Element\"=hex(7):" + wintest::NamesHex({kVista}));
  EXPECT_EQ(Correct(540, 0), kNoCorrections);
}

TEST_F(BootFixTest, VolumeClassKeysAreRepairedOnce) {
  Start("winboot-bootfix");
  EXPECT_EQ(Correct(540, 0xFFFFFFFF), 0u);
  const std::string xp = Extract(kP1, Fs::kFat32);
  const std::string hive = Hive(xp + "/WINDOWS/system32/config/system");
  ExpectContains(KeyText(hive, KeyHeader(kP1, kLength, false)), "\"ClassGUID\"=" + wintest::SzHex(kClassGuid));
  EXPECT_EQ(Correct(540, 0xFFFFFFFF), 65556u);
}

TEST_F(BootFixTest, CorrectBootIniRenumbersOnTheVolume) {
  ZREQUIRE_TOOL("mtype");
  Start("winboot-bootini");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(Correct(539, 0), 0u);
  const testrig::RunResult text =
      testrig::RunTool({"mtype", "-i", Image() + "@@" + std::to_string(parts[1].offset()), "::BOOT.INI"});
  ASSERT_TRUE(text.ok()) << text.err;
  EXPECT_NE(text.out.find("default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("partition(1)"), std::string::npos) << text.out;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(Image(), parts[1], Fs::kFat32, &report)) << report;
  EXPECT_EQ(Correct(539, 0), kNoCorrections);
}

}  // namespace
