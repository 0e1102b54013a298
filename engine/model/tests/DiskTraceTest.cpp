// The disk's debug trace of the table records it reads, and the BOOT.INI
// check that follows a change of partition numbers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "bio/TextLog.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"

namespace {

class CCapturedLog : public CTextLog {
 public:
  CCapturedLog() : CTextLog("trace.txt", 0) {}
  EngineError Write(const char* text) override {
    m_text += text;
    return 0;
  }
  std::string m_text;
};

// A memory disk of 20 cylinders with one FAT16 partition at cylinder 1.
class TraceDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mem = std::make_shared<bio::CMemoryDisk>(20 * 16065);
    std::uint8_t s0[512] = {};
    s0[510] = 0x55;
    s0[511] = 0xAA;
    std::uint8_t* e = s0 + 446;
    e[0] = 0x80;
    e[4] = 0x06;
    e[1] = 0; e[2] = 0x01; e[3] = 1;                 // 1/0/1
    e[5] = 254; e[6] = 0x3F; e[7] = 2;               // 2/254/63
    zbits::PutLE32(e + 8, 16065);
    zbits::PutLE32(e + 12, 2 * 16065);
    mem->Poke(0, s0, sizeof s0);
    source_.Add("mem:0", mem);
    bio::SetDiskSource(&source_);
    InitBlockDevices(127);
  }
  void TearDown() override {
    SetDebugLog(nullptr);
    SetBootIniCheckHook(nullptr);
    SetLogMessageHook(nullptr);
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  bio::CTestDiskSource source_;
};

TEST_F(TraceDisk, EveryRecordReadIsTracedWhenTheDebugLogIsOpen) {
  CCapturedLog log;
  SetDebugLog(&log);
  CPc pc;
  CHardDisk* disk = AdoptDrive(pc);
  ASSERT_NE(disk, nullptr);
  const std::string& t = log.m_text;
  for (const char* line :
       {"\nFDISK>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n", "FDISK> raw info, type            : 0x06\n",
        "FDISK> raw info, bootable        : Yes\n", "FDISK> raw info, start cylinder  : 1 (0x0001)\n",
        "FDISK> raw info, end side        : 254 (0x00FE)\n", "FDISK> raw info, end sector      : 63 (0x003F)\n",
        "FDISK> raw info, relative sectors: 16065 (0x00003EC1)\n", "FDISK> raw info, size            : 32130 (0x00007D82)\n",
        "FDISK> primary       : Yes\n", "FDISK> parent start  : 0 (0x00000000)\n",
        "FDISK> unpacked start         : 16065 (0x00003EC1)\n", "FDISK> unpacked end           : 48194 (0x0000BC42)\n",
        "FDISK> unpacked end cylinder  : 2 (0x0002)\n", "FDISK> unpacked end sector    : 63 (0x003F)\n"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "in\n" << t;
  }
  const std::size_t traced = t.size();
  SetDebugLog(nullptr);
  ASSERT_EQ(disk->ReadPartitionTable(), zerr::kSuccess);
  EXPECT_EQ(log.m_text.size(), traced) << "a closed log gets nothing";
}

struct BootIniCalls {
  static inline int checks = 0, logged = 0;
  static inline std::uint32_t loggedValue = 0;
  static inline bool corrected = false;
  static inline EngineError result = 0;
};

TEST_F(TraceDisk, BootIniCheckClearsTheMarkOnceChecked) {
  CPc pc;
  CHardDisk* disk = AdoptDrive(pc);
  ASSERT_NE(disk, nullptr);
  SetBootIniCheckHook([](CHardDisk*, bool* corrected) {
    ++BootIniCalls::checks;
    *corrected = BootIniCalls::corrected;
    return BootIniCalls::result;
  });
  SetLogMessageHook([](std::uint32_t message, std::uint32_t value) {
    if (message == 651) ++BootIniCalls::logged;
    BootIniCalls::loggedValue = value;
  });
  // Planning touches no file.
  EXPECT_EQ(CheckBootIni(disk), zerr::kSuccess);
  EXPECT_EQ(BootIniCalls::checks, 0);

  CRealModeScope real;
  SetDiskMark(disk, 1);
  ASSERT_EQ(GetDiskMark(disk->GetIndex()), 1);
  BootIniCalls::result = zerr::kReadFile;
  EXPECT_EQ(CheckBootIni(disk), zerr::kReadFile);
  EXPECT_EQ(GetDiskMark(disk->GetIndex()), 1) << "a failed check keeps the mark";
  BootIniCalls::result = 0;
  BootIniCalls::corrected = true;
  EXPECT_EQ(CheckBootIni(disk), zerr::kSuccess);
  EXPECT_EQ(BootIniCalls::logged, 1);
  EXPECT_EQ(BootIniCalls::loggedValue, disk->GetIndex());
  EXPECT_EQ(GetDiskMark(disk->GetIndex()), 0);
  BootIniCalls::corrected = false;
  EXPECT_EQ(CheckBootIni(disk), zerr::kSuccess);
  EXPECT_EQ(BootIniCalls::logged, 1) << "nothing corrected, nothing logged";
  EXPECT_EQ(CheckBootIni(nullptr), zerr::kBadParameter);
}

}  // namespace
