// A dynamic disk holding a synthetic XP installation turned basic through
// stubAct with the whole engine: the installation's drive letters, which
// named the dynamic volumes by their volume ids, name the new partitions by
// disk signature and offset; letters of volumes elsewhere stay; the hive
// opens in hivexsh and the volumes pass their checkers.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "enginehost/WholeEngine.h"
#include "tests/ldm/LdmFixture.h"
#include "winboot/tests/BootFixLayout.h"
#include "winboot/tests/WinLayout.h"

namespace {

using testrig::Fs;

// The first volume ends at sector 2048 + 81920 = 83968, which leaves 2048 sectors free before the
// second one at 86016; that one ends at 126976, inside the 196608 sectors of the disk.
constexpr std::uint64_t kXpStart = 2048, kXpSectors = 81920;       // 40 MiB, FAT32
constexpr std::uint64_t kDataStart = 86016, kDataSectors = 40960;  // 20 MiB, NTFS

// A GUID text in the byte order Windows stores it in binary values.
std::string GuidBytes(const std::string& text) {
  // Braces and dashes drop out here, so the text may come with or without them.
  std::string hex;
  for (char ch : text)
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
  std::string b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // The swaps below index up to byte 7, so text that does not yield 16 bytes returns empty before
  // them.
  if (b.size() != 16) return {};
  // The first three fields are stored little-endian and the last eight bytes as written:
  // {0F0E0D0C-0B0A-0908-0706-...} becomes 0C 0D 0E 0F 0A 0B 08 09 07 06 and so on.
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

// The same value serves as input and as expectation: "hex" is the short form for a binary value,
// while the exported text is searched for its equal, "hex(3)". The doubled backslashes that reach
// the text stand for single ones in the value's name.
std::string DmioLetter(const char* drive, const std::string& guid, const char* kind = "hex") {
  const std::string value = "DMIO:ID:" + GuidBytes(guid);
  return std::string("\"\\\\DosDevices\\\\") + drive + "\"=" + kind + ":" + wintest::Hex(value.data(), value.size()) +
         "\n";
}
// The offset is in bytes, so callers multiply the start sector by 512.
std::string MbrLetter(const char* drive, std::uint32_t signature, std::uint64_t offset) {
  return std::string("\"\\\\DosDevices\\\\") + drive + "\"=hex(3):" + bootfix::Mbr(signature, offset) + "\n";
}

// No volume of the test disk has this id, so the letter that carries it must come through
// unchanged.
constexpr const char* kOtherGuid = "{0F0E0D0C-0B0A-0908-0706-050403020100}";

class DynamicToBasicBootTest : public EngineTest {};

TEST_F(DynamicToBasicBootTest, DriveLettersFollowTheVolumesToTheirPartitions) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("hivexsh");
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("mkfs.fat");
  RegisterWholeEngine();
  ldmfix::Config c;
  c.diskSectors = 196608;
  // Extents count from the start of the logical disk, hence the subtraction; the partitions are
  // later expected at the absolute sectors.
  c.volumes = {
      {"Volume1", ldmfix::Kind::kSimple, kXpSectors, 0, 0, {{0, kXpStart - ldmfix::kLogicalStart, kXpSectors, 0, 0}}},
      {"Volume2", ldmfix::Kind::kSimple, kDataSectors, 0, 0,
       {{0, kDataStart - ldmfix::kLogicalStart, kDataSectors, 0, 0}}},
  };
  const std::string image = m_dir.File("dynamic.img");
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, {image}, &error)) << error;
  const std::string hive =
      bootfix::SystemHive(DmioLetter("C:", ldmfix::VolumeGuid(0)) + DmioLetter("D:", ldmfix::VolumeGuid(1)) +
                              DmioLetter("E:", kOtherGuid),
                          "");
  ASSERT_FALSE(hive.empty());
  testrig::FormatOptions xp;
  xp.files = {
      {"BOOT.INI", bootfix::kBootIni},
      {"NTLDR", std::string(wintest::kXpLoaderBytes, 'L')},
      {"NTDETECT.COM", std::string(wintest::kXpDetectBytes, 'D')},
      {"WINDOWS/system32/config/system", hive},
      {"WINDOWS/system32/ntoskrnl.exe", wintest::PeWithVersion(0x50001, wintest::kXpSp2)},
      {"WINDOWS/system32/secpol.msc", "x"},
  };
  testrig::FormatOptions data;
  data.files = {{"data.txt", "data\n"}};
  // Each file system is built in a flat file of exactly the volume's size, then laid into the
  // volume's extent; the file goes away so that the next pass starts without it.
  for (auto [index, fs, options] : {std::tuple{0, Fs::kFat32, &xp}, std::tuple{1, Fs::kNtfs, &data}}) {
    const std::string flat = m_dir.File("flat");
    ASSERT_TRUE(testrig::FormatFile(flat, c.volumes[index].size * 512, fs, *options));
    ASSERT_TRUE(ldmfix::WriteVolumeData(c, index, {image}, testrig::ReadFile(flat), &error)) << error;
    std::filesystem::remove(flat);
  }
  // The disk signature is the four bytes at 440 of the master boot record. It is read before the
  // conversion, so the letters must name the signature the disk had at the start.
  const std::string id = testrig::ReadRange(image, 440, 4);
  const std::uint32_t signature = zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(id.data()));

  StartOnImages({image});
  std::uint8_t mode[4] = {2, 0, 0, 0};  // unattended
  ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  const std::uint32_t step = OpenStep();
  std::uint8_t rec[168] = {};
  // The handle comes from the step's own model, since the request is made on that step.
  zbits::PutLE32(rec, ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetHandle());
  rec[4] = 4;
  ASSERT_EQ(stubAct(step, 303, rec, sizeof rec), 0u);
  std::uint8_t go[4] = {};
  // Action 303 only queues the conversion; this one applies the step, and the image is examined
  // after it.
  ASSERT_EQ(stubAct(step, 262, go, 4), 0u);

  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  // The checks below index both partitions, so a wrong count has to end the test here.
  ASSERT_EQ(parts.size(), 2u) << testrig::SfdiskDump(image);
  EXPECT_EQ(parts[0].start, kXpStart);
  EXPECT_EQ(parts[1].start, kDataStart);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], Fs::kFat32, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[1], Fs::kNtfs, &report)) << report;
  const std::string tree = m_dir.File("tree");
  ASSERT_TRUE(testrig::ExtractVolume(image, Fs::kFat32, tree, kXpStart * 512));
  const std::string path = tree + "/WINDOWS/system32/config/system";
  const testrig::RunResult opened = testrig::RunTool({"hivexsh", path}, "ls\nexit\n");
  EXPECT_TRUE(opened.ok()) << opened.err;
  const std::string exported = wintest::ExportHive(path);
  // C: must now give byte offset 2048 * 512 = 1048576 and D: 86016 * 512 = 44040192.
  EXPECT_NE(exported.find(MbrLetter("C:", signature, kXpStart * 512)), std::string::npos) << exported;
  EXPECT_NE(exported.find(MbrLetter("D:", signature, kDataStart * 512)), std::string::npos) << exported;
  EXPECT_NE(exported.find(DmioLetter("E:", kOtherGuid, "hex(3)")), std::string::npos) << exported;
}

}  // namespace
