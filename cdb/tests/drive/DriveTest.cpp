// Start-up, the drive table, the burner and media records, the retry and
// sense rules of the command executor, address conversions and cue sheets.
#include <gtest/gtest.h>

#include <cstring>

#include "cdb/Ccdb_Core.h"
#include "cdb/Ccdb_Device.h"
#include "cdb/CdbHandles.h"
#include "cdb/tests/drive/DriveTestRig.h"

using drivetest::Library;
using mmcemu::Medium;

// Walks through the library's states: not started, started without drives, stopped, and started
// without a core. Calls that need the core answer 77 in each state that lacks one.
TEST(CdbDrives, StartsAndStopsWithoutDrives) {
  EXPECT_EQ(cdbGetVersion(), 0x20050607u);
  uint8_t list[4], count = 4;
  EXPECT_EQ(cdbGetDrives(list, &count), 77) << "before cdbInit";
  {
    // The constructor calls cdbInit and the destructor cdbDone, so the closing brace of this block
    // stops the library.
    Library lib(std::vector<mmcemu::DriveModel>{});
    ASSERT_EQ(lib.InitStatus(), 0);
    // The count goes in as the room in the list and comes out as the number of drives. It is set
    // to 4 again so that the 0 below must come from the call.
    count = 4;
    EXPECT_EQ(cdbGetDrives(list, &count), 0);
    EXPECT_EQ(count, 0);
    CDB_BURNER_INFO burner;
    CDB_MEDIA_INFO media;
    EXPECT_EQ(cdbGetBurnerInfo(1, &burner), 15);
    EXPECT_EQ(cdbGetMediaInfo(1, &media), 15);
    EXPECT_EQ(cdbOpenSession(1, 0, 1), 15);
    EXPECT_EQ(cdbErase(0, 0), 15);
    EXPECT_EQ(cdbInit(1024, 1, nullptr), 0) << "a second start keeps the core";
    EXPECT_EQ(cdbGetVersion(), 0x20050607u);
  }
  EXPECT_EQ(cdbGetDrives(list, &count), 77) << "after cdbDone";
  // A pool above 1,024 objects leaves the library stopped; without the
  // create flag it starts without a core.
  EXPECT_EQ(cdbInit(2000, 1, nullptr), 22);
  EXPECT_EQ(OsWrap_IsInitialized(), 0);
  // An empty pool is refused with the same status as one that is too large.
  EXPECT_EQ(cdbInit(0, 1, nullptr), 22);
  // Being initialised and having a core are separate: this start succeeds and OsWrap_IsInitialized
  // says 1, yet the drive calls still answer 77. It needs its own cdbDone.
  EXPECT_EQ(cdbInit(1024, 0, nullptr), 0);
  EXPECT_EQ(OsWrap_IsInitialized(), 1);
  EXPECT_EQ(cdbGetDrives(list, &count), 77);
  EXPECT_EQ(cdbLockDisc(1), 77);
  EXPECT_EQ(cdbDone(), 0);
}

TEST(CdbDrives, FindsEmulatedDrivesAndFillsTheBurnerRecord) {
  mmcemu::DriveModel writer, reader, disk;
  reader.product = "DVD READER";
  reader.writeAbilities = 0;
  reader.plusR = reader.plusRw = false;
  disk.peripheralType = 0;  // a disk is not kept
  Library lib({writer, disk, reader});
  ASSERT_EQ(lib.InitStatus(), 0);
  uint8_t list[4] = {}, count = 0;
  // With room for 0 drives the call fails with 12 but stores the number needed, so a caller can
  // ask first, make room and call again.
  EXPECT_EQ(cdbGetDrives(list, &count), 12);
  EXPECT_EQ(count, 2);
  count = 2;
  EXPECT_EQ(cdbGetDrives(list, &count), 0);
  // Numbers are given to the drives that are kept, without gaps: the disk between the two takes
  // none, so the reader is drive 2.
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 2);

  CDB_BURNER_INFO info;
  // The filler makes leftovers visible: the last byte of vendorId is 0 below only if the call
  // wrote that far.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(cdbGetBurnerInfo(1, &info), 0);
  EXPECT_EQ(info.flags, cdbburner::kCdR | cdbburner::kCdRw | cdbburner::kDvdR | cdbburner::kDvdRw | cdbburner::kDvdRam |
                            cdbburner::kDvdPlusR | cdbburner::kDvdPlusRw);
  // The names keep the fixed widths of the INQUIRY answer, 8 characters for the vendor and 16 for
  // the product, filled up with blanks.
  EXPECT_STREQ(info.vendorId, "ZYNKEMU ");
  EXPECT_STREQ(info.productId, "MMC WRITER      ");
  EXPECT_EQ(info.vendorId[1023], 0);
  ASSERT_EQ(cdbGetBurnerInfo(2, &info), 0);
  EXPECT_EQ(info.flags, 0u) << "a reader writes nothing";
  EXPECT_STREQ(info.productId, "DVD READER      ");
  EXPECT_EQ(cdbGetBurnerInfo(3, &info), 15);
  // 257 is 0x101, and the cast to 8 bits leaves 1, the writer.
  EXPECT_EQ(cdbGetBurnerInfo(static_cast<uint8_t>(257), &info), 0) << "the low 8 bits name the drive";
  EXPECT_EQ(cdbGetBurnerInfo(static_cast<uint8_t>(257), nullptr), 22);
  EXPECT_NE(drivetest::Lines().find("device type 0x00 instead of 0x05"), std::string::npos);
}

TEST(CdbDrives, FillsTheMediaRecordByMedium) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  CDB_MEDIA_INFO info;
  EXPECT_EQ(cdbGetMediaInfo(1, &info), 123) << "no medium";
  struct Case {
    Medium medium;
    uint32_t type;
    uint32_t blank, appendable;
    // The two CD rows expect 150 blocks more than the medium was made with, since time addresses
    // start two seconds before block 0: 40,000 + 150 = 40,150. The DVD rows expect the plain
    // 40,000.
    int32_t capacity;
  };
  const uint32_t blocks = 40000;
  const Case cases[] = {
      {Medium::kCdR, 2, 1, 1, static_cast<int32_t>(blocks + 150)},  // the lead-out time as a block count
      {Medium::kCdRw, 3, 1, 1, static_cast<int32_t>(blocks + 150)},
      {Medium::kDvdR, 5, 1, 1, static_cast<int32_t>(blocks)},
      {Medium::kDvdPlusR, 10, 1, 1, static_cast<int32_t>(blocks)},
      {Medium::kDvdPlusRw, 9, 1, 1, static_cast<int32_t>(blocks)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(lib.Load(0, c.medium, blocks));
    // Filled afresh for each medium, so that the zeros expected in reserved and padding cannot be
    // left over from the row before.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(cdbGetMediaInfo(1, &info), 0);
    EXPECT_EQ(info.mediaType, c.type);
    EXPECT_EQ(info.blank, c.blank) << c.type;
    EXPECT_EQ(info.appendable, c.appendable) << c.type;
    EXPECT_EQ(info.capacity, c.capacity) << c.type;
    EXPECT_EQ(info.recordedBlocks, 0) << c.type;
    EXPECT_EQ(info.blockLength, 2048u);
    EXPECT_EQ(info.reserved, 0);
    EXPECT_EQ(info.padding[0] | info.padding[1] | info.padding[2], 0);
  }
  // A DVD+RW counts what its file system holds, not its physical size.
  std::string iso = testrig::SharedImage("cdb-burn-source") + "/source.iso";
  ASSERT_TRUE(lib.Load(0, Medium::kDvdPlusRw, blocks));
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0x880), 0);
  ASSERT_EQ(cdbGetMediaInfo(1, &info), 0);
  EXPECT_EQ(info.recordedBlocks, static_cast<int32_t>(testrig::ReadFile(iso).size() / 2048));
  // A finalised CD-R is neither blank nor appendable.
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, blocks));
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0), 0);
  ASSERT_EQ(cdbGetMediaInfo(1, &info), 0);
  EXPECT_EQ(info.blank, 0u);
  EXPECT_EQ(info.appendable, 0u);
  EXPECT_EQ(info.recordedBlocks, static_cast<int32_t>(testrig::ReadFile(iso).size() / 2048));
}

// Each row makes the drive fail one command a set number of times, then checks the final status,
// how often the command was sent and how long the executor paused. The pauses are only added up by
// the rig's sleep hook, so the ten-minute row does not take ten minutes.
TEST(CdbDrives, RetriesAndSenseRules) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, Medium::kDvdPlusRw, 10000));
  // A device object of the test's own reaches the same emulated drive below the public calls, so a
  // single command can be issued and its sends counted.
  Ccdb_Device device(25);
  ASSERT_EQ(device.GetInitStatus(), 0);
  uint8_t block[2048] = {};
  struct Case {
    const char* what;
    // The values are the command, the number of failures and the SCSI status, followed by sense
    // key, ASC and ASCQ. Status 2 is CHECK CONDITION; status 8 is BUSY and comes without sense
    // data.
    mmcemu::Fault fault;
    bool write;
    int32_t status;
    // A retried answer costs one send for each failure and one for the success, so two failures
    // make 3. An answer that is not retried gives 1, however many failures are waiting.
    uint32_t sends;
    // Each retry waits 1,000 ms, but a write held up by a long write waits only 20 ms, so its
    // three retries make 60. The last row gives up at the 601st failure, after 600 pauses or
    // 600,000 ms, with status 16.
    uint64_t pausedMs;
  };
  const Case cases[] = {
      {"becoming ready", {0x00, 3, 2, 2, 0x04, 0x01}, false, 5, 1, 0},  // 04/01 is not among the retried answers
      {"medium may have changed", {0x00, 2, 2, 6, 0x28, 0x00}, false, 0, 3, 2000},
      {"power on or reset", {0x00, 1, 2, 6, 0x29, 0x00}, false, 5, 1, 0},
      {"not ready, long write in progress", {0x00, 2, 2, 2, 0x04, 0x08}, false, 0, 3, 2000},
      {"insufficient time for operation", {0x00, 1, 2, 6, 0x2E, 0x00}, false, 0, 2, 1000},
      {"busy", {0x00, 4, 8}, false, 0, 5, 4000},
      {"no medium", {0x00, 5, 2, 2, 0x3A, 0x00}, false, 123, 1, 0},
      {"invalid field", {0x00, 1, 2, 5, 0x24, 0x00}, false, 5, 1, 0},
      {"write: long write in progress", {0x2A, 3, 2, 2, 0x04, 0x08}, true, 0, 4, 60},
      {"write: illegal mode for this track", {0x2A, 1, 2, 5, 0x64, 0x00}, true, 124, 1, 0},
      {"not ready too long", {0x00, 601, 2, 2, 0x02, 0x00}, false, 16, 601, 600000},
  };
  for (const Case& c : cases) {
    // The log counts every command since it was last cleared, so without this the sends of earlier
    // rows would be added in.
    lib.Drive(0).ClearLog();
    lib.Drive(0).InjectFault(c.fault);
    drivetest::ResetPauses();
    int32_t s = c.write ? device.Write10(block, 2048, 100, 1) : device.TestUnitReady();
    EXPECT_EQ(s, c.status) << c.what;
    EXPECT_EQ(lib.Drive(0).Count(c.write ? 0x2A : 0x00), c.sends) << c.what;
    EXPECT_EQ(drivetest::PausedMs().load(), c.pausedMs) << c.what;
    // Rows that are not retried leave failures unused: the first injects three and meets one. The
    // other two would otherwise hit the next row's command.
    lib.Drive(0).ClearFaults();
  }
  // The quiet answers print no command dump; others print one per failure.
  drivetest::ResetLines();
  lib.Drive(0).InjectFault({0x2A, 2, 2, 2, 0x04, 0x08});
  EXPECT_EQ(device.Write10(block, 2048, 100, 1), 0);
  EXPECT_EQ(drivetest::Lines().find("CDB Dump"), std::string::npos);
  // The same sense as for the write above, but on TEST UNIT READY it is printed: what stays quiet
  // depends on the command as well as on the answer.
  lib.Drive(0).InjectFault({0x00, 2, 2, 2, 0x04, 0x08});
  EXPECT_EQ(device.TestUnitReady(), 0);
  EXPECT_NE(drivetest::Lines().find("CDB Length: 6, CDB Dump: 0x00"), std::string::npos);
  EXPECT_NE(drivetest::Lines().find("Additional Sense Code (ASC): 0x04, Additional Sense Code Qualifier (ASCQ): 0x08"),
            std::string::npos);
}

TEST(CdbDrives, AddressConversions) {
  struct Bcd {
    int32_t lba;
    uint8_t m, s, f;
    int32_t valid;
  };
  // From -150 up, an address is time minus 150 frames, so 404,849 gives 404,999 frames, or
  // 89:59:74. Below -150, 450,150 is added: -151 gives 449,999 frames, or 99:59:74. Minutes from
  // 90 up thus belong to negative addresses, which is why 404,850 is written out as 90:00:00 but
  // reported as not valid.
  const Bcd bcd[] = {{-150, 0x00, 0x00, 0x00, 1}, {0, 0x00, 0x02, 0x00, 1},      {-151, 0x99, 0x59, 0x74, 1},
                     {404849, 0x89, 0x59, 0x74, 1}, {404850, 0x90, 0x00, 0x00, 0}, {450000, 0xFF, 0xFF, 0xFF, 0},
                     {-45151, 0xFF, 0xFF, 0xFF, 0}};
  for (const Bcd& c : bcd) {
    uint8_t out[3];
    EXPECT_EQ(Ccdb_LBAToMSFBCD(c.lba, out), c.valid) << c.lba;
    EXPECT_EQ(out[0], c.m) << c.lba;
    EXPECT_EQ(out[1], c.s) << c.lba;
    EXPECT_EQ(out[2], c.f) << c.lba;
    uint8_t plain[3];
    EXPECT_EQ(LBAToMSF(c.lba, plain), c.valid) << c.lba;
    // 0xFF marks an address without a time and is no BCD number, so only the other rows are
    // compared with the plain form, where 0x89 becomes 89.
    if (c.m != 0xFF) {
      EXPECT_EQ(plain[0], OsWrap_FromBcd(c.m)) << c.lba;
    }
  }
  EXPECT_EQ(MSFToLBA(0, 2, 0, 0), 0);
  EXPECT_EQ(MSFToLBA(99, 59, 74, 0), -151);
  // With the last argument 1, the high minutes are not folded to negative addresses: 449,999
  // frames minus 150 are 449,849.
  EXPECT_EQ(MSFToLBA(99, 59, 74, 1), 449849);
  uint8_t sector[2352] = {};
  FormatRawSectorHeader(sector, 0, 1);
  // Twelve sync bytes come first, then block 0 as 00:02:00 in BCD, then the mode, 1.
  const uint8_t head[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x02, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(sector, head, 16), 0);
}

TEST(CdbDrives, DataCueSheetAndHandles) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  Ccdb_Device device(25);
  ASSERT_EQ(device.GetInitStatus(), 0);
  uint8_t sheet[1624] = {};
  uint32_t length = 0;
  device.CompileCueSheet(sheet, 1000, &length, 0);
  // Four lines of eight bytes: the lead-in, track 1 at index 0 and at index 1, and the lead-out,
  // track 0xAA. The last three bytes are a time in plain binary: 1,000 blocks and 150 frames make
  // 1,150, which is 15 seconds and 25 frames.
  const uint8_t want[32] = {0x41, 0, 0, 0x14, 0, 0, 0, 0,    0x41, 1,    0, 0x10, 0, 0,  0,  0,
                            0x41, 1, 1, 0x10, 0, 0, 2, 0,    0x41, 0xAA, 1, 0x14, 0, 0, 15, 25};
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(std::memcmp(sheet, want, 32), 0);

  // Handles are table entries: 0 is null, a stale or foreign value finds nothing.
  int object = 0;
  uint32_t h = cdbi_ToHandle(&object, cdbhandle::kFileSystem);
  EXPECT_NE(h, 0u);
  // Asking again for the same object and kind gives the same handle, not a second entry.
  EXPECT_EQ(cdbi_ToHandle(&object, cdbhandle::kFileSystem), h);
  EXPECT_EQ(cdbi_FromHandle(h, cdbhandle::kFileSystem), &object);
  // The kind is checked on the way back, so a valid handle of one kind is not accepted as another.
  EXPECT_EQ(cdbi_FromHandle(h, cdbhandle::kTreeNode), nullptr);
  EXPECT_EQ(cdbi_FromHandle(0, cdbhandle::kFileSystem), nullptr);
  EXPECT_EQ(cdbi_ToHandle(nullptr, cdbhandle::kFileSystem), 0u);
  // Handles are dropped by object, so whoever ends an object must do this first; until then its
  // handles still lead to the old address.
  cdbi_ForgetHandles(&object);
  EXPECT_EQ(cdbi_FromHandle(h, cdbhandle::kFileSystem), nullptr);
}

TEST(CdbDrives, ProbesDiscsAndImageFiles) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  std::string iso = testrig::SharedImage("cdb-burn-source") + "/source.iso";
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, 60000));
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0), 0);
  // Starting at -1 tells a stored 0 from a flag that the call never wrote.
  int32_t flags[4] = {-1, -1, -1, -1};
  ASSERT_EQ(cdbGetTrackInfo(1, 1, &flags[0], &flags[1], &flags[2], &flags[3]), 0);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 1) << "Joliet";
  EXPECT_EQ(flags[2], 0);
  EXPECT_EQ(flags[3], 0);
  EXPECT_EQ(cdbGetTrackInfo(1, 2, nullptr, nullptr, nullptr, nullptr), 22);
  char16_t label[64] = {};
  ASSERT_EQ(cdbGetVolumeIdentifier(1, 0, label, 64), 0);
  EXPECT_EQ(std::u16string(label), u"SOURCEVOL") << "trailing blanks go";
  CDB_TOC_INFO toc;
  ASSERT_EQ(cdbi_GetTOCInfo(1, &toc), 0);
  ASSERT_EQ(toc.trackCount, 1);
  EXPECT_EQ(toc.tracks[0].dataTrack, 1);
  EXPECT_EQ(toc.tracks[0].firstLBA, 0);
  uint32_t modes = 0;
  ASSERT_EQ(cdbGetSupportedReadModes(1, &modes), 0);
  EXPECT_EQ(modes, 0x3Fu);
  int32_t first = 0, count = 10;
  std::vector<uint8_t> blocks(10 * 2352);
  EXPECT_EQ(cdbReadTrack(1, 1, &toc, blocks.data(), &first, &count, 2), 22);

  CDB_FILE_INFO info;
  ASSERT_EQ(cdbGetFileInfo(iso.c_str(), &info), 0);
  EXPECT_EQ(info.writeModeFlags, 0);
  EXPECT_EQ(info.blockSize, 2048);
  EXPECT_EQ(info.dataMode, 1);
  EXPECT_EQ(info.iso9660, 1);
  std::string shortFile = lib.File("short.bin");
  // 1,000 bytes are less than one block of 2,048.
  testrig::WriteFile(shortFile, std::string(1000, 'x'));
  EXPECT_EQ(cdbGetFileInfo(shortFile.c_str(), &info), 34);
  std::string raw = lib.File("raw.bin");
  // Twenty raw sectors are 47,040 bytes, a multiple of 2,352 but not of 2,048, so this file cannot
  // pass as plain 2,048-byte blocks.
  testrig::WriteFile(raw, lib.Drive(0).RawSectors(0, 20));
  ASSERT_EQ(cdbGetFileInfo(raw.c_str(), &info), 0);
  EXPECT_EQ(info.writeModeFlags, 0x11);
  EXPECT_EQ(info.blockSize, 2352);
}

TEST(CdbDrives, ErasesByMedium) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  std::string iso = testrig::SharedImage("cdb-burn-source") + "/source.iso";
  ASSERT_TRUE(lib.Load(0, Medium::kCdRw, 60000));
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0), 0);
  EXPECT_EQ(lib.Drive(0).DiscStatus(), 2);
  ASSERT_EQ(cdbErase(1, 0x3), 0);  // minimal blank, then eject
  EXPECT_EQ(lib.Drive(0).DiscStatus(), 0);
  EXPECT_TRUE(lib.Drive(0).TrayOpen());
  // The erase opened the tray, so the disc has to be loaded again before the next burn can reach
  // it.
  ASSERT_EQ(cdbLoadDisc(1), 0);
  // Burning once more shows that the minimal blank left a disc that can be written, not just one
  // that reports itself as blank.
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0), 0);
  ASSERT_EQ(cdbErase(1, 0), 0);
  EXPECT_EQ(lib.Drive(0).DiscStatus(), 0);
  // Without the eject flag the tray stays shut.
  EXPECT_FALSE(lib.Drive(0).TrayOpen());
  // A DVD+RW is formatted and its start overwritten; a CD-R cannot be blanked.
  ASSERT_TRUE(lib.Load(0, Medium::kDvdPlusRw, 60000));
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0x800), 0);
  ASSERT_EQ(cdbErase(1, 0), 0);
  CDB_MEDIA_INFO media;
  ASSERT_EQ(cdbGetMediaInfo(1, &media), 0);
  // The count follows the file system, so overwriting the start of the disc is enough to bring it
  // to 0.
  EXPECT_EQ(media.recordedBlocks, 0);
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, 60000));
  EXPECT_EQ(cdbErase(1, 0), 5);
  // The refused erase must leave the drive usable for the calls that follow.
  EXPECT_EQ(cdbLockDisc(1), 0);
  EXPECT_EQ(cdbUnLockDisc(1), 0);
  EXPECT_EQ(cdbEnableErrorRecovery(1, 0), 0);
  // Recovery is switched on again, so the drive is not left without it.
  EXPECT_EQ(cdbEnableErrorRecovery(1, 1), 0);
  uint16_t speeds[4] = {};
  EXPECT_EQ(cdbGetSpeeds(1, &speeds[0], &speeds[1], &speeds[2], &speeds[3]), 0);
  EXPECT_EQ(speeds[1], 7056);
  EXPECT_EQ(cdbSetSpeeds(1, 0xFFFF, 0xFFFF), 0);
}
