// Volumes the system formats, booted in a PC (qemu-system-i386): the
// engine's FAT12, FAT16, FAT32 and NTFS formats (through formatPartition,
// 516, with the defaults getDefaultFormatInfo, 517, gives) and the driver's
// FAT16 and newer NTFS formats, each on the active partition of a disk
// whose MBR the partition-table library writes. The loaders the real tools
// put in their root folders print a marker with the drive they were handed;
// a volume without one shows its text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/FormatParams.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/Packed.h"
#include "engine/core/tests/EngineFixture.h"
#include "enginehost/WholeEngine.h"
#include "fdisk/src/TableIo.h"
#include "tests/fixtures/Qemu.h"

namespace {

using testrig::Fs;

enum class Maker { kEngine, kDriver };

struct VolumeCase {
  const char* name;
  Maker maker;
  std::uint8_t kind;          // the engine's file-system kind, or the driver's type
  std::uint32_t mib;          // the partition's size
  const char* partitionType;  // for sfdisk
  std::vector<std::string> loaders;  // put in the root, in this order
  bool crowded;               // hundreds of other files before them
  const char* marker;         // what the boot must show
};

std::string Loader(const std::string& name) { return testrig::MarkerProgram("LOADER-" + name); }

class VolumeBoot : public EngineTest, public ::testing::WithParamInterface<VolumeCase> {
 protected:
  // A disk of one active partition and the library's MBR code.
  testrig::PartSpan MakeDisk(const VolumeCase& c) {
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, (std::uint64_t{c.mib} + 2) * testrig::kMiB);
    EXPECT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=2048, size=" + std::to_string(c.mib) + "MiB, type=" +
                                             c.partitionType + ", bootable\n"));
    testrig::WriteRange(m_image, 0, std::string(reinterpret_cast<const char*>(kMbrBootCode), sizeof kMbrBootCode));
    const auto parts = testrig::ListPartitions(m_image);
    EXPECT_EQ(parts.size(), 1u);
    return parts.empty() ? testrig::PartSpan{} : parts[0];
  }

  void EngineFormat(std::uint8_t kind) {
    RegisterWholeEngine();
    StartOnImages({m_image});
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec(1707, 0);
    zbits::PutLE32(rec.data(), HandleOf(step, 13, 0, 0, 1));
    rec[165] = kind;
    ASSERT_EQ(stubAct(step, 517, rec.data(), 1707), 0u);
    ASSERT_EQ(stubAct(step, 516, rec.data(), 1707), 0u);
    std::uint8_t apply[4] = {};
    ASSERT_EQ(stubAct(step, 262, apply, 4), 0u);
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
  }

  void DriverFormat(std::uint32_t type, const testrig::PartSpan& part) {
    const int fd = ::open(m_image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ZYNK::CFileRWBlock device(fd, true, false, part.offset(), part.bytes());
    ZYNK::OptFormat options{};
    options.hiddenSectors = static_cast<std::uint32_t>(part.start);
    options.sectorsPerTrack = 63;
    options.heads = 255;
    options.media = 0xF8;
    options.windowsVersion = 6;  // the newer boot code on NTFS
    ZYNK::t_FormatParams sizes{};
    ASSERT_TRUE(ZYNK::CZYNK::GetFsFormatParameters(type, part.sectors, 512, &sizes));
    ASSERT_EQ(ZYNK::CZYNK::FormatFs(type, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                                    ZYNK_GetTimeService(), nullptr, true, 512, sizes.standard, ZYNK::STR_CHAR,
                                    "BOOTTEST", &options),
              0u);
    ASSERT_EQ(device.Flush(), 0u);
  }

  // The loaders (and the crowd before them) through the real tools; on FAT
  // the first loader's clusters go around another file's.
  void PutFiles(const VolumeCase& c, const testrig::PartSpan& part) {
    const bool ntfs = c.partitionType == std::string("7");
    std::map<std::string, std::string> crowd;
    if (c.crowded)
      for (int i = 0; i < 300; ++i) crowd["a file with a long name " + std::to_string(i) + ".txt"] = std::to_string(i);
    if (ntfs) {
      const std::string volume = m_dir.File("volume");
      testrig::ExtractPartition(m_image, part, volume);
      std::map<std::string, std::string> files = crowd;
      for (const std::string& l : c.loaders) files[l] = Loader(l == "bootmgr" ? "BOOTMGR" : l);
      ASSERT_TRUE(testrig::NtfsPut(volume, files));
      testrig::CopyRange(volume, 0, m_image, part.offset(), part.bytes());
      return;
    }
    const std::string volume = m_image + "@@" + std::to_string(part.offset());
    if (!crowd.empty()) ASSERT_TRUE(testrig::FatPut(volume, crowd));
    ASSERT_TRUE(testrig::FatPut(volume, {{"GAP", std::string(4096, 'g')}, {"OTHER", std::string(8192, 'o')}}));
    ASSERT_TRUE(testrig::RunTool({"mdel", "-i", volume, "::/GAP"}, "", {{"MTOOLS_SKIP_CHECK", "1"}}).ok());
    for (const std::string& l : c.loaders) ASSERT_TRUE(testrig::FatPut(volume, {{l, Loader(l)}}));
  }

  std::string m_image;
};

TEST_P(VolumeBoot, StartsItsLoaderOrShowsItsText) {
  const VolumeCase& c = GetParam();
  const testrig::PartSpan part = MakeDisk(c);
  ASSERT_GT(part.sectors, 0u);
  if (c.maker == Maker::kEngine)
    EngineFormat(c.kind);
  else
    DriverFormat(c.kind, part);
  if (HasFatalFailure()) return;
  PutFiles(c, part);
  if (HasFatalFailure()) return;
  testrig::QemuBoot boot;
  boot.disk = m_image;
  boot.marker = c.marker;
  const testrig::QemuResult r = testrig::BootInQemu(boot);
  EXPECT_TRUE(r.reached) << c.name << ":\n" << r.serial;
}

const VolumeCase kCases[] = {
    {"fat12", Maker::kEngine, 1, 8, "1", {"NTLDR"}, false, "LOADER-NTLDR DL=80 END"},
    {"fat16", Maker::kEngine, 0, 32, "6", {"BOOTMGR", "NTLDR"}, false, "LOADER-BOOTMGR DL=80 END"},
    {"fat32", Maker::kEngine, 2, 300, "c", {"NTLDR"}, true, "LOADER-NTLDR DL=80 END"},
    {"ntfs", Maker::kEngine, 4, 32, "7", {"BOOTMGR", "NTLDR"}, false, "LOADER-NTLDR DL=80 END"},
    {"ntfs_missing", Maker::kEngine, 4, 32, "7", {}, false, "NTLDR is missing\r\nPress Ctrl+Alt+Del to restart"},
    {"fat16_missing", Maker::kEngine, 0, 32, "6", {}, false, "No system on this partition."},
    {"driver_fat16", Maker::kDriver, ZYNK::ZYNK_FS_FAT16, 40, "6", {"BOOTMGR"}, false, "LOADER-BOOTMGR DL=80 END"},
    {"driver_ntfs_newer", Maker::kDriver, ZYNK::ZYNK_FS_NTFS, 32, "7", {"NTLDR", "bootmgr"}, true,
     "LOADER-BOOTMGR DL=80 END"},
};
INSTANTIATE_TEST_SUITE_P(Formats, VolumeBoot, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VolumeCase>& i) { return std::string(i.param.name); });

}  // namespace
