// The core's wipe: a partition wiped whole holds the fill byte; the free
// space of a FAT volume is wiped and checked while its files and tables stay
// (fsck.fat, mtools, and sleuthkit's blkls for the unallocated sectors); a
// sector that cannot be written fails the pass instead of passing as "OK";
// the caller's log takes what fits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/model/VObject.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/fsengines/FsWipe.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using testrig::Fs;

// Options and a log registered as the record buffers a caller hands over.
class WipeRequest {
 public:
  WipeRequest(std::uint8_t fill, std::uint8_t passes, std::uint8_t flags, std::uint32_t logSize = 4096)
      : m_log(logSize, '\0') {
    m_options.fill = fill;
    m_options.passes = passes;
    m_options.percent = 100;
    m_options.flags = flags;
    m_logBuffer.data = m_log.data();
    m_logBuffer.capacity = logSize;
    m_options.logSize = logSize;
    m_options.log = RegisterBuffer(&m_logBuffer);
    m_optionsBuffer.data = &m_options;
    m_optionsBuffer.capacity = sizeof m_options;
    m_handle = RegisterBuffer(&m_optionsBuffer);
  }
  ~WipeRequest() {
    UnregisterBuffer(m_handle);
    UnregisterBuffer(m_options.log);
  }
  ZHandle handle() const { return m_handle; }
  std::string log() const { return std::string(m_log.data()); }

 private:
  WipeOptions m_options{};
  std::vector<char> m_log;
  ZRecordBuffer m_logBuffer, m_optionsBuffer;
  ZHandle m_handle = 0;
};

class CoreWipe : public ::testing::Test {
 protected:
  void SetUp() override { m_image = testrig::PrivateCopy("fscore-fat16-disk", m_dir, "disk.img"); }
  void Start() {
    m_faulty = m_disks.AddImage(m_image, true);
    m_disks.Start();
  }
  // The free-space wipe as the mover's wipe job runs it.
  std::uint32_t WipeFree(const WipeRequest& request) {
    SectorMoveJob job{};
    job.sourceDisk = job.targetDisk = 0x80;
    job.modeFlags = fscore::kMoveWipe;
    job.targetFirstSector = request.handle();
    job.sourceFirstSector = corefix::kWipeFirst;
    job.sectorCount = corefix::kWipeSectors;
    FsVolumeInfo info{};
    DriveParams drive{};
    std::uint32_t code = OpenFsVolume(job, &info, &drive);
    EXPECT_EQ(code, 0u);
    FsVolumeInfo counted{};
    EXPECT_EQ(ProbeFileSystem(corefix::kWipeFirst, &drive, fscore::kProbeCount, &counted), 0u);
    CloseFsContext(&counted);
    if (code == 0) code = WipeUnusedSpace(&job, &info, FsFirstDataSector(info), counted.freeSectors);
    CloseFsContext(&info);
    return code;
  }
  std::string Volume() { return corefix::VolumeFile(m_image, corefix::kWipeFirst, corefix::kWipeSectors, m_dir.File("out.img")); }
  testrig::TempDir m_dir;
  std::string m_image;
  CCoreDisks m_disks;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
};

TEST_F(CoreWipe, FreeSpaceOfAFatVolumeKeepsFilesAndTables) {
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("mcopy");
  Start();
  WipeRequest request(0x6B, 2, fscore::kWipeWrite | fscore::kWipeCheck | fscore::kWipeFreeSpace);
  ASSERT_EQ(WipeFree(request), 0u);
  CloseBlockDevices();
  const std::string volume = Volume();
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, Fs::kFat16, &report)) << report;
  ASSERT_TRUE(testrig::ExtractVolume(volume, Fs::kFat16, m_dir.File("files")));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(corefix::kWipeFiles, Fs::kFat16),
                                        testrig::TreeManifest(m_dir.File("files"))),
            "");
  const std::string free = testrig::RunTool({"blkls", "-A", volume}).out;
  EXPECT_GT(free.size(), std::size_t{corefix::kWipeSectors} * 512 / 2);
  EXPECT_EQ(free.find_first_not_of('\x6b'), std::string::npos);
  // Outside the volume nothing was written.
  EXPECT_EQ(testrig::ReadRange(m_image, 0, corefix::kWipeFirst * 512), std::string(corefix::kWipeFirst * 512, '\0'));
  const std::string log = request.log();
  EXPECT_NE(log.find("Wiping free space...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Pass count is 2 of 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Checking result of wiping free space...\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

TEST_F(CoreWipe, AnUnwritableSectorFailsThePass) {
  Start();
  // A sector of a free cluster near the volume's end.
  m_faulty->AddBadSector(corefix::kWipeFirst + corefix::kWipeSectors - 100);
  WipeRequest request(0x00, 1, fscore::kWipeWrite | fscore::kWipeFreeSpace);
  EXPECT_EQ(WipeFree(request), 128u + 16);
  EXPECT_NE(request.log().find("  Error\n"), std::string::npos) << request.log();
  EXPECT_EQ(request.log().find("  OK\n"), std::string::npos) << request.log();
}

TEST_F(CoreWipe, WholePartitionAndTheCheckAlone) {
  Start();
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.firstSector = corefix::kWipeFirst;
  r.sectorCount = corefix::kWipeSectors;
  std::uint8_t* raw = reinterpret_cast<std::uint8_t*>(&r);
  // Nothing is asked of a record without the wipe flag; a request without
  // options is refused.
  EXPECT_EQ(WipePartition(&r), 34u);
  {
    WipeRequest check(0x3C, 0, fscore::kWipeWrite | fscore::kWipeCheck);
    zbits::PutLE32(raw + 120, check.handle());
    EXPECT_EQ(WipePartition(&r), 0u);  // no wipe asked
    raw[130] = 0x02;
    // No pass writes: the check finds the volume's own bytes.
    EXPECT_EQ(WipePartition(&r), 67u);
    EXPECT_NE(check.log().find("Check erase result error: Disk 0 sector 2048"), std::string::npos) << check.log();
  }
  WipeRequest wipe(0x3C, 1, fscore::kWipeWrite | fscore::kWipeCheck);
  zbits::PutLE32(raw + 120, wipe.handle());
  EXPECT_EQ(WipePartition(&r), 0u);
  CloseBlockDevices();
  EXPECT_EQ(testrig::ReadRange(m_image, std::uint64_t{corefix::kWipeFirst} * 512, std::uint64_t{corefix::kWipeSectors} * 512),
            std::string(std::size_t{corefix::kWipeSectors} * 512, '\x3c'));
  EXPECT_EQ(testrig::ReadRange(m_image, std::uint64_t{corefix::kWipeFirst + corefix::kWipeSectors} * 512, 512), std::string(512, '\0'));
}

TEST(WipeDiskTest, EveryPassOverTheWholeDisk) {
  CCoreDisks disks;
  const auto d = disks.AddFaultyMemory(8192);
  disks.Start();
  DiskRecord r{};
  r.biosNumber = 0x80;
  r.sectorCount = 8192;
  std::uint8_t* raw = reinterpret_cast<std::uint8_t*>(&r);
  EXPECT_EQ(WipeDisk(&r), 34u);
  WipeRequest wipe(0xE7, 2, fscore::kWipeWrite | fscore::kWipeCheck);
  zbits::PutLE32(raw + 40, wipe.handle());
  raw[2] = 0x01;
  EXPECT_EQ(WipeDisk(&r), 0u);  // not asked
  raw[49] = 0x80;
  EXPECT_EQ(WipeDisk(&r), 0u);
  EXPECT_EQ(raw[2] & 1, 0);  // each pass clears it
  std::string all(8192 * 512, '\0');
  d.mem->Peek(0, all.data(), all.size());
  EXPECT_EQ(all.find_first_not_of('\xe7'), std::string::npos);
  EXPECT_NE(wipe.log().find("Erasing hard disk 0...\n"), std::string::npos) << wipe.log();
  EXPECT_NE(wipe.log().find("Checking hard disk 0...\n"), std::string::npos) << wipe.log();
}

TEST(LogAppend, WhatDoesNotFitIsLeftOut) {
  char log[16] = {};
  LogAppend(log, sizeof log, "%s", "0123456789");
  EXPECT_STREQ(log, "0123456789");
  // A format longer than the room left appends nothing; a shorter one still fits.
  LogAppend(log, sizeof log, "abcdefg");
  EXPECT_STREQ(log, "0123456789");
  LogAppend(log, sizeof log, "%d", 42);
  EXPECT_STREQ(log, "012345678942");
  LogAppend(nullptr, 16, "x");
  LogAppend(log, 0, "x");
  EXPECT_STREQ(log, "012345678942");
}

}  // namespace
