// The Windows 9x disk I/O library over the stand-in machine: sector runs,
// the 16/32-bit mode switch, the error question, lock checks, drive letters,
// locks and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/win32/Registry.h"
#include "platform/win32/Win9x.h"
#include "selvik/Selvik.h"

namespace {
namespace fs = std::filesystem;

// Gives each test a fresh machine with one 1 MiB disk image, a fixed volume C: that starts at
// sector 63, and a registry file of its own. Tests change the machine state, call the library and
// then check results, registry or recorded thunk runs. InitDLL is left to the tests, because many
// must set options or faults before it.
class SelvikTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side out of each other's directory.
    dir = fs::temp_directory_path() / ("selvik-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZWIN32_REGISTRY", (dir / "registry").c_str(), 1);
    // The machine state is global to the process, so faults and drives set by an earlier test
    // would otherwise still be there.
    ResetWin9xMachine();
    disk = (dir / "disk.img").string();
    // 1 MiB: each sector starts with its own number.
    std::ofstream f(disk, std::ios::binary);
    // 2048 sectors of 512 bytes make up the 1 MiB. The number in front lets a test prove which
    // sector it got, not just that a read succeeded.
    for (std::uint32_t s = 0; s < 2048; ++s) {
      char sector[512] = {};
      std::memcpy(sector, &s, 4);
      f.write(sector, 512);
    }
    // Closing writes out the stream's buffer, so the image is complete before the library opens
    // it.
    f.close();
    Win9xMachineState().disks = {disk};
    Win9xVolume c;
    c.partitionStart = 63;
    // Volumes are keyed by drive number with A: as 1, so 3 is C:.
    Win9xMachineState().volumes[3] = c;
    params = {};
    params.biosDrive = 0x80;
    params.heads = 255;
    params.sectorsPerTrack = 63;
  }
  // CloseDLL copes with a library that never started or is already closed, so it can run after any
  // test. The error_code form of remove_all keeps a failed cleanup from throwing.
  void TearDown() override {
    CloseDLL();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Has to be called before InitDLL, which is where the library reads its options; a change made
  // later waits for the next start.
  void SetOption(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vandrel Software\\Brantis", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
  }
  // Gives 0 if no mode has been written, which differs from both 16 and 32.
  DWORD CurrentMode() {
    HKEY key = nullptr;
    DWORD v = 0, size = 4, type = 0;
    RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Vandrel Software\\Brantis", &key);
    RegQueryValueExA(key, "CurrentMode", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    return v;
  }
  // Copies the four bytes out because a char buffer promises no alignment for a 32-bit read. The
  // byte order matches, as SetUp stored the number with memcpy too.
  static std::uint32_t SectorNumber(const std::vector<char>& buf, std::size_t i) {
    std::uint32_t n;
    std::memcpy(&n, buf.data() + i * 512, 4);
    return n;
  }
  fs::path dir;
  std::string disk;
  Win9xDriveParams params{};
};

// Covers the plain 32-bit path: a read is checked by sector numbers, a write by looking into the
// image file itself.
TEST_F(SelvikTest, DriverPathReadsAndWritesTheDiskImage) {
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  EXPECT_EQ(CurrentMode(), 32u);
  std::vector<char> buf(10 * 512);
  ASSERT_EQ(AbsRW32(0, &params, 100, 10, buf.data(), 0), 0u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(SectorNumber(buf, i), 100 + i);
  std::memset(buf.data(), 0xAB, 512);
  ASSERT_EQ(AbsRW32(1, &params, 5, 1, buf.data(), 0), 0u);
  std::ifstream f(disk, std::ios::binary);
  f.seekg(5 * 512);
  // get returns the byte as a value from 0 to 255, so 0xAB compares equal without a sign problem.
  EXPECT_EQ(f.get(), 0xAB);
  // An empty list proves that the driver did the work and the 16-bit side was not called.
  EXPECT_TRUE(Win9xMachineState().thunkRuns.empty());
}

// The driver refuses disk 0x80, so the first transfer has to finish through the 16-bit path and
// leave that mode set.
TEST_F(SelvikTest, InvalidDriveSwitchesToSixteenBitModeForGoodAndRunsAre127Sectors) {
  Win9xMachineState().driverInvalidDrives = {0x80};
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  std::vector<char> buf(300 * 512);
  ASSERT_EQ(AbsRW32(0, &params, 1000, 300, buf.data(), 0), 0u);
  EXPECT_EQ(CurrentMode(), 16u);
  using Run = std::pair<std::uint32_t, std::uint32_t>;
  // The runs follow each other without a gap: 1000 + 127 = 1127, 1127 + 127 = 1254, and 46 sectors
  // remain of the 300.
  EXPECT_EQ(Win9xMachineState().thunkRuns, (std::vector<Run>{{1000, 127}, {1127, 127}, {1254, 46}}));
  // Looks at the first and last sector and at both sides of the border between runs, where a wrong
  // buffer step would show.
  for (std::size_t i : {0u, 126u, 127u, 299u}) EXPECT_EQ(SectorNumber(buf, i), 1000 + i);
  // Later calls go straight to the 16-bit path, even when the driver would answer.
  Win9xMachineState().driverInvalidDrives.clear();
  Win9xMachineState().thunkRuns.clear();
  // Zero sectors still reach the 16-bit side as one empty run, which also shows which path was
  // taken.
  ASSERT_EQ(AbsRW32(0, &params, 0, 0, buf.data(), 0), 0u);
  EXPECT_EQ(Win9xMachineState().thunkRuns, (std::vector<Run>{{0, 0}}));
}

// First both options are set and 32-bit mode wins, so a refused drive is an error and the thunk
// stays unused. Then only the 16-bit option is left.
TEST_F(SelvikTest, ForcedModes) {
  SetOption("Force16BitMode", 1);
  SetOption("Force32BitMode", 1);
  Win9xMachineState().driverInvalidDrives = {0x80};
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  EXPECT_EQ(CurrentMode(), 32u);
  std::vector<char> buf(512);
  EXPECT_EQ(AbsRW32(0, &params, 0, 1, buf.data(), 0), selvik::kCannotDo);
  EXPECT_TRUE(Win9xMachineState().thunkRuns.empty());
  // The library must be closed and started again here, since the options are read at start.
  CloseDLL();
  SetOption("Force32BitMode", 0);
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  EXPECT_EQ(CurrentMode(), 16u);
  // The driver still refuses this disk, so success with one thunk run shows that the call went
  // through the 16-bit side.
  EXPECT_EQ(AbsRW32(0, &params, 7, 1, buf.data(), 0), 0u);
  EXPECT_EQ(SectorNumber(buf, 0), 7u);
  EXPECT_EQ(Win9xMachineState().thunkRuns.size(), 1u);
}

TEST_F(SelvikTest, ReadRefusedWhenALockedDriveWasWrittenToByAnotherProgram) {
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  Win9xMachineState().volumes[3].writtenSince = true;
  // The fill value makes it visible whether a refused read touched the buffer.
  std::vector<char> buf(512, 0x55);
  // Drive mask bit n names logical drive n + 1: bit 2 is C:.
  EXPECT_EQ(AbsRW32(0, &params, 0, 1, buf.data(), 1u << 2), selvik::kWrittenByOther);
  EXPECT_EQ(buf[0], 0x55);
  // The state was read and reset: the next read goes through.
  EXPECT_EQ(AbsRW32(0, &params, 0, 1, buf.data(), 1u << 2), 0u);
  // A write does not check.
  Win9xMachineState().volumes[3].writtenSince = true;
  EXPECT_EQ(AbsRW32(1, &params, 0, 1, buf.data(), 1u << 2), 0u);
}

TEST_F(SelvikTest, ErrorQuestionAnswers) {
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  // Disk 0x80 fails at sector 9, so a read of sectors 8 and 9 runs into it.
  Win9xMachineState().badSectors = {{0x80, 9}};
  std::vector<char> buf(4 * 512);
  // No host window: abort.
  EXPECT_EQ(AbsRW32(0, &params, 8, 2, buf.data(), 0), selvik::kAborted);
  // Flag bit 1 suppresses the question, and the result changes from kAborted to kCannotDo.
  EXPECT_EQ(AbsRW32(2, &params, 8, 2, buf.data(), 0), selvik::kCannotDo);
  std::vector<std::pair<DWORD, LONG>> asked;
  int retries = 0;
  // Repairs the sector and answers Retry on the first question; later questions get 7, which is
  // none of the known answers.
  Win9xMachineState().hostWindow = [&](DWORD w, LONG l) -> DWORD {
    asked.push_back({w, l});
    if (retries++ == 0) {
      Win9xMachineState().badSectors.clear();
      return selvik::kRetry;
    }
    return 7;
  };
  EXPECT_EQ(AbsRW32(0, &params, 8, 2, buf.data(), 0), 0u);
  // Index 1 holds sector 9, the one that was bad, so the repeated request delivered the data.
  EXPECT_EQ(SectorNumber(buf, 1), 9u);
  ASSERT_EQ(asked.size(), 1u);
  // The disk is passed as its distance from 0x80, here 0.
  EXPECT_EQ(asked[0], (std::pair<DWORD, LONG>{2, 0}));
  Win9xMachineState().badSectors = {{0x80, 9}};
  // The counter has moved past 0, so the host now answers 7, and an unknown answer counts as a
  // failure.
  EXPECT_EQ(AbsRW32(0, &params, 8, 2, buf.data(), 0), selvik::kFailed);
  Win9xMachineState().hostWindow = [](DWORD, LONG) -> DWORD { return selvik::kIgnore; };
  EXPECT_EQ(AbsRW32(0, &params, 8, 2, buf.data(), 0), 0u);
  EXPECT_TRUE(selvik::LastTransferUnreliable());
  // A read away from the bad sector succeeds, and the next check shows that a new transfer clears
  // the mark.
  EXPECT_EQ(AbsRW32(0, &params, 0, 1, buf.data(), 0), 0u);
  EXPECT_FALSE(selvik::LastTransferUnreliable());
}

// The thunk and vwin32 steps succeed and the driver step fails, so exactly one message is
// expected. TearDown then closes what was opened.
TEST_F(SelvikTest, StartFailuresAnswerZeroWithAMessage) {
  Win9xMachineState().noDriver = true;
  EXPECT_EQ(InitDLL(FALSE, 0, 0, 0), 0);
  ASSERT_EQ(Win9xMachineState().messageBoxes.size(), 1u);
  EXPECT_EQ(Win9xMachineState().messageBoxes[0], "Selvik.dll: CreateFile SelvikDrv");
}

TEST_F(SelvikTest, LogicalDrivesLettersLocksMediaAndCmos) {
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  std::vector<char> buf(512);
  EXPECT_EQ(SysRW32(0, 3, 2, 1, buf.data()), 0u);
  // Sector 2 of C: is disk sector 63 + 2 = 65.
  EXPECT_EQ(SectorNumber(buf, 0), 65u);
  // Drive 4 was never set up on this machine, so it does not report as a fixed disk.
  EXPECT_EQ(SysRW32(0, 4, 2, 1, buf.data()), selvik::kFailed);
  // The start sector must match the volume's exactly: 63 finds C:, while 64, or 63 on another
  // disk, gives 256 for no letter.
  EXPECT_EQ(GetDriveLetter32(0x80, 63), 3u);
  EXPECT_EQ(GetDriveLetter32(0x80, 64), 256u);
  EXPECT_EQ(GetDriveLetter32(0x81, 63), 256u);
  // Sector 63 begins with 63 = 0x3F; its byte 21 is 0 in this image.
  EXPECT_EQ(GetMedia32(3), 0u);
  EXPECT_EQ(IsMediaRemovable32(3), 0u);
  Win9xVolume& c = Win9xMachineState().volumes[3];
  EXPECT_EQ(LockLogicalDisk32(FALSE, 0, 3), 0);
  EXPECT_EQ(IsDiskLocked32('C'), 1u);
  EXPECT_EQ(LockLogicalDisk32(TRUE, 0, 3), 0);
  EXPECT_EQ(IsDiskLocked32('C'), 0u);
  // Nothing is locked any more, so a second unlock is an error.
  EXPECT_EQ(LockLogicalDisk32(TRUE, 0, 3), -1);
  c.lockLevel0Refused = true;
  // Mode 0 falls back to lock level 1 when level 0 is refused, and the return value names the
  // level reached.
  EXPECT_EQ(LockLogicalDisk32(FALSE, 0, 3), 1);
  EXPECT_EQ(c.lockLevel, 1);
  // Puts the volume back to unlocked by hand, so the next calls start without a lock.
  c.lockLevel = -1;
  // Level 0 is still refused, and with mode 1 the call gives up where mode 0 fell back.
  EXPECT_EQ(LockLogicalDisk32(FALSE, 1, 3), -1);
  c.holdsSwapFile = true;
  // With this mode the lock is refused while the volume holds the swap file or Windows; once
  // neither is there, level 1 is reached.
  EXPECT_EQ(LockLogicalDisk32(FALSE, 0x80000001u, 3), -1);
  c.holdsSwapFile = false;
  c.holdsWindows = true;
  EXPECT_EQ(LockLogicalDisk32(FALSE, 0x80000001u, 3), -1);
  c.holdsWindows = false;
  EXPECT_EQ(LockLogicalDisk32(FALSE, 0x80000001u, 3), 1);
  SetCMOS32(0x10, 0x44);
  EXPECT_EQ(GetCMOS32(0x10), 0x44u);
  // Index 0x90 is not accepted: the write answers 0, and reading it back gives 0 instead of the 1
  // that was sent.
  EXPECT_EQ(SetCMOS32(0x90, 1), 0u);
  EXPECT_EQ(GetCMOS32(0x90), 0u);
  Win9xDriveParams p{};
  DWORD sectors = 0;
  EXPECT_EQ(GetDriveParameters32(0x80, &p, 0, &sectors, nullptr), 0u);
  EXPECT_EQ(p.totalSectors, 2048u);
  EXPECT_EQ(p.biosDrive, 0x80);
  // Both bits are set: extended BIOS and LBA.
  EXPECT_EQ(p.flags, 3);
  std::uint8_t info[40];
  // Filling with 0xEE shows which bytes the call leaves alone; byte 0 is checked at the end.
  std::memset(info, 0xEE, sizeof info);
  EXPECT_EQ(GetDLLVersion(info), 1);
  Win9xMachineState().driverVersion = 5;
  // A driver version other than the library's makes the answer 0, yet the version fields are
  // filled in all the same.
  EXPECT_EQ(GetDLLVersion(info), 0);
  std::uint32_t v20, v24, v36;
  std::memcpy(&v20, info + 20, 4);
  std::memcpy(&v24, info + 24, 4);
  std::memcpy(&v36, info + 36, 4);
  EXPECT_EQ(v20, selvik::kVersion);
  EXPECT_EQ(v24, selvik::kVersion);
  EXPECT_EQ(v36, 5u);
  EXPECT_EQ(info[0], 0xEE);
}

// Relies on being the first test in the process that logs, because the file is cut at the first
// message alone. Stopping and starting the log in the middle must keep the earlier text.
TEST_F(SelvikTest, LogTruncatesOnceThenAppends) {
  auto& ide = Win9xMachineState().ide;
  ide[0].present = true;
  ide[0].identify[0] = 0x40;
  ASSERT_EQ(InitDLL(TRUE, 0, 0, 0), 1);
  Win9xDriveParams p{};
  HDDDescription d{};
  ASSERT_EQ(GetDriveParameters32(0x80, &p, 0x10, nullptr, &d), 0u);
  // The second identical call is there to show that the IDE block is not logged again.
  GetDriveParameters32(0x80, &p, 0x10, nullptr, &d);
  EXPECT_EQ(IsLogEnabled(), 1);
  FlushLogicalDisk32(3, TRUE);
  DisableLog();
  EXPECT_EQ(IsLogEnabled(), 0);
  EnableLog();
  FlushAll32();
  CloseDLL();
  // The library code is linked into the test program here, so the log lands beside that program.
  const fs::path log = fs::path(::program_invocation_name).parent_path() / "SelvikLog.txt";
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  EXPECT_NE(text.find("This DLL was compiled on the Sep 26 2008\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Use 32 bit mode\n\n========= Drive (0x80 )Geometry Information  =========\n"), std::string::npos) << text;
  // The closing line is followed directly by the next start block, which proves that EnableLog
  // appended.
  EXPECT_NE(text.find("Log is closed. Good luck!\nDate is "), std::string::npos) << text;
  EXPECT_NE(text.find("Flush all drives\n"), std::string::npos);
  // Numbers are in hex: 800 is 2048 sectors, FF is 255 heads and 3F is 63. Cylinders are 0, as
  // 2048 sectors do not fill one of 255 x 63 = 16065.
  EXPECT_NE(text.find("   TotSect   Cylinders    Heads TrkPerSec Sector Ebios LBA\n       800        0      FF       3F   512    1  1\n\n"),
            std::string::npos)
      << text;
  // The IDE block once per BIOS drive.
  const std::string ide0 = "IDE Information:\n\tPrimary Controller     - Master drive\n\tDisk 0 is an Fixed IDE Hard drive  that supports SMART\n";
  EXPECT_NE(text.find(ide0), std::string::npos) << text;
  // Searching from the front and from the back finds the same place, so the block occurs once.
  EXPECT_EQ(text.find(ide0), text.rfind(ide0));
  EXPECT_NE(text.find("  1\n\nFlush logical drive C:\n"), std::string::npos);
  // One start block from InitDLL, one from EnableLog: the file was not cut again.
  EXPECT_NE(text.find("The internal version of SelvikDll is "), text.rfind("The internal version of SelvikDll is "));
  // The flush of one drive and the flush of all drives each count as one.
  EXPECT_EQ(Win9xMachineState().flushes, 2);
  fs::remove(log);
}

}  // namespace

#include <dlfcn.h>

namespace {
TEST(SelvikLibraryTest, TheSharedLibraryExportsEveryEntry) {
  // RTLD_NOW resolves functions at load time, so one that was left undefined fails here and not at
  // its first call. RTLD_LOCAL keeps the library's names apart from the copy linked into this
  // program.
  void* lib = ::dlopen(SELVIK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* name : {"InitDLL", "CloseDLL", "AbsRW32", "SysRW32", "FlushAll32", "FlushLogicalDisk32", "EnableLog",
                           "DisableLog", "IsLogEnabled", "CloseAll32", "GetDriveParameters32", "GetHDDDescription32",
                           "GetDriveLetter32", "LockLogicalDisk32", "IsDiskLocked32", "GetMedia32",
                           "IsMediaRemovable32", "GetCMOS32", "SetCMOS32", "GetDLLVersion"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  ::dlclose(lib);
}
}  // namespace

namespace {
// IDENTIFY data as a disk returns it: text in byte-swapped pairs.
void PutText(std::array<std::uint8_t, 512>& id, int offset, int length, const std::string& text) {
  std::string padded = text;
  // Pads with blanks, or cuts a text that is too long. The length must be even, because the loop
  // reads a pair each time: "SER123" is stored as "ES1R32".
  padded.resize(static_cast<std::size_t>(length), ' ');
  for (int j = 0; j < length; j += 2) {
    id[offset + j] = static_cast<std::uint8_t>(padded[j + 1]);
    id[offset + j + 1] = static_cast<std::uint8_t>(padded[j]);
  }
}

TEST_F(SelvikTest, IdeIdentificationSkipsAtapiDevicesAndKeepsTextsInTheirFields) {
  auto& ide = Win9xMachineState().ide;
  ide[0].present = true;
  ide[1].present = true;
  ide[1].atapi = true;
  ide[2].present = true;
  ide[2].smart = false;
  ide[2].identify[0] = 0x40;
  ide[2].identify[120] = 0x00;
  ide[2].identify[121] = 0x08;  // words 60-61: 2048 sectors
  PutText(ide[2].identify, 20, 20, "SER123");
  PutText(ide[2].identify, 46, 8, "FW1.0");
  // Fills the model field completely, leaving no blank at its end.
  PutText(ide[2].identify, 54, 40, std::string(40, 'M'));
  ASSERT_EQ(InitDLL(FALSE, 0, 0, 0), 1);
  HDDDescription d{};
  // Index 1 is the second hard disk: device 2, the ATAPI device 1 is not counted.
  ASSERT_EQ(GetHDDDescription32(1, &d), 1u);
  EXPECT_EQ(d.deviceIndex, 2);
  // Comes back in reading order with the padding removed.
  EXPECT_STREQ(reinterpret_cast<const char*>(d.identify + 20), "SER123");
  EXPECT_STREQ(reinterpret_cast<const char*>(d.identify + 46), "FW1.0");
  // One of the 40 characters gives way to the terminator, so the text cannot run on into the field
  // after it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.identify + 54)), std::string(39, 'M'));
  EXPECT_STREQ(d.text, "IDE Hard drive ");
  // Two hard disks exist, at index 0 and 1, so index 2 finds none.
  EXPECT_EQ(GetHDDDescription32(2, &d), 0u);
  Win9xDriveParams p{};
  DWORD sectors = 0;
  HDDDescription d2{};
  // A second disk is needed so that BIOS drive 0x81 exists.
  Win9xMachineState().disks = {disk, disk};
  EXPECT_EQ(GetDriveParameters32(0x81, &p, 0x10, &sectors, &d2), 0u);
  EXPECT_EQ(sectors, 2048u);
}
}  // namespace
