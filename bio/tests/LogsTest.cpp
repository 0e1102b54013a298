// Text logs and the restart file, byte for byte against golden files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bio/BioErrors.h"
#include "bio/RestartLog.h"
#include "bio/TextLog.h"
#include "bio/tests/BioTestEnv.h"

namespace {

using biotest::BioTest;
using biotest::FakeStep;

std::string Golden(const std::string& name) {
  return testrig::ReadFile(testrig::SourceDir() + "/bio/tests/golden/" + name);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

class LogTest : public BioTest {
 protected:
  void SetUp() override {
    BioTest::SetUp();
    clock.seconds = 1700000000;  // 14.11.2023 22:13:20
  }
};

TEST_F(LogTest, JournalLinesAreByteExact) {
  CTextLog log("stubact.log", 1);
  EXPECT_EQ(std::string(log.path()), tmp.File("stubact.log"));
  ASSERT_EQ(log.WriteStartHeader(bio::kStartRestart | bio::kStartEbios | bio::kStartCdbEmulator), 0u);
  ASSERT_EQ(log.WriteStartHeader(0), 0u);
  ASSERT_EQ(log.WriteApplyHeader(), 0u);
  log.SetPrefix(">> ");
  ASSERT_EQ(log.WriteKeyU("Disk", 0x81), 0u);
  ASSERT_EQ(log.WriteKeyS("Label", "DATA"), 0u);
  ASSERT_EQ(log.WriteKeyBool("Active", 7), 0u);
  ASSERT_EQ(log.WriteLine("Copy partition"), 0u);
  log.SetPrefix(nullptr);
  ASSERT_EQ(log.WriteLine(nullptr), 0u);
  ASSERT_EQ(log.WriteTimeSeparator(), 0u);
  ASSERT_EQ(log.WriteCloseHeader(), 0u);
  EXPECT_FALSE(Exists(log.path()));  // buffered until flushed
  ASSERT_EQ(log.Flush(FakeStep()), 0u);
  EXPECT_EQ(testrig::ReadFile(log.path()), Golden("journal.golden"));
  EXPECT_EQ(log.BufferedBytes(), 0u);
}

TEST_F(LogTest, DebugLogHeaderAndPrintf) {
  EXPECT_EQ(DebugLogPrintf("nobody listens %d\n", 1), 0u);
  CTextLog debug("vxlog.txt", 0);
  SetDebugLog(&debug);
  ASSERT_TRUE(IsDebugLogOpen());
  WriteLogHeader(bio::kProductCode, bio::kStubVersion);
  ASSERT_EQ(debug.Flush(FakeStep()), 0u);
  EXPECT_EQ(testrig::ReadFile(debug.path()), Golden("vxlog.golden"));
  std::string big(5000, 'q');
  DebugLogPrintf("%s", big.c_str());
  EXPECT_EQ(debug.BufferedBytes(), 4095u);  // formatted texts stop at 4,095 characters
  EXPECT_EQ(LogPrintf(nullptr, "x"), zerr::kBadParameter);
  SetDebugLog(nullptr);
}

TEST_F(LogTest, ChunkBoundariesAndAFullBuffer) {
  CTextLog log("chunks.log", 1);
  const std::string a(4086, 'a'), ten(10, 'b');
  log.Write(a.c_str());
  log.Write(ten.c_str());  // exactly the free space: stays in chunk 0
  EXPECT_EQ(log.current(), 0);
  EXPECT_EQ(log.fill(), 4096);
  log.Write("c");  // one byte more starts the next chunk
  EXPECT_EQ(log.current(), 1);
  EXPECT_EQ(log.fill(), 1);
  const std::string spill(4100, 'd');  // spread over chunks 1 and 2
  log.Write(spill.c_str());
  EXPECT_EQ(log.current(), 2);
  EXPECT_EQ(log.fill(), 4101 - 4096);
  ASSERT_EQ(log.Flush(FakeStep()), 0u);
  EXPECT_EQ(testrig::ReadFile(log.path()), a + ten + "c" + spill);

  // 2,560 chunks hold 10,485,760 bytes; what comes after is dropped until the flush.
  const std::string line(4000, 'x');
  for (int i = 0; i < 2700; ++i) ASSERT_EQ(log.Write(line.c_str()), 0u);
  EXPECT_EQ(log.current(), CTextLog::kMaxChunks);
  unlink(log.path());
  ASSERT_EQ(log.Flush(FakeStep()), 0u);
  struct stat st {};
  ASSERT_EQ(stat(log.path(), &st), 0);
  EXPECT_EQ(st.st_size, 2560 * 4096);
  log.Write("again");
  EXPECT_EQ(log.BufferedBytes(), 5u);
}

TEST_F(LogTest, LogModesAndFlushWithoutAStep) {
  CTextLog log("modes.log", 1);
  log.Write("kept\n");
  EXPECT_EQ(log.Flush(nullptr), 0u);  // no step: stays in memory
  EXPECT_EQ(log.BufferedBytes(), 5u);
  hooks.logMode = 1;
  EXPECT_EQ(log.Flush(FakeStep()), 0u);  // logging off: discarded, no file
  EXPECT_EQ(log.BufferedBytes(), 0u);
  EXPECT_FALSE(Exists(log.path()));

  hooks.logMode = 2;
  hooks.root = FakeStep();
  log.Write("one\n");
  EXPECT_EQ(testrig::ReadFile(log.path()), "one\n");  // write-through
  log.Write("two\n");
  EXPECT_EQ(testrig::ReadFile(log.path()), "one\ntwo\n");

  // Settings that cannot be loaded drop the text of a Write, and keep a Flush's.
  hooks.logMode = 0;
  hooks.root = nullptr;
  log.Write("three\n");
  hooks.layoutError = zerr::kReadFile;
  EXPECT_EQ(log.Flush(FakeStep()), zerr::kReadFile);
  EXPECT_EQ(log.BufferedBytes(), 6u);
  hooks.root = FakeStep();
  EXPECT_EQ(log.Write("lost"), zerr::kReadFile);
  EXPECT_EQ(log.BufferedBytes(), 6u);
}

TEST_F(LogTest, TextIsConvertedToTheLocaleOrKeptAsItIs) {
  CTextLog log("utf8.log", 1);
  // In the C locale "ö" has no multibyte form: the text is kept unchanged.
  log.Write("Gr\xC3\xB6\xC3\x9F" "e\n");
  bio::SetLogTextConverter([](const std::string& in, std::string* out) {
    *out = "[" + in + "]";
    return true;
  });
  log.Write("x");
  bio::SetLogTextConverter(nullptr);
  ASSERT_EQ(log.Flush(FakeStep()), 0u);
  EXPECT_EQ(testrig::ReadFile(log.path()), "Gr\xC3\xB6\xC3\x9F" "e\n[x]");
}

// Hooks of an engine that has a volume and a partition record to offer.
class CVolumeHooks : public biotest::CFakeHooks {
 public:
  EngineError AppendToVolumeFile(CStep* step, const std::string& path, const std::string& text) override {
    if (!step) return bioerr::kNoDriveLetter;
    volumePath = path;
    volumeText += text;
    return 0;
  }
  EngineError GetPartitionMountPoint(CPartitionBase* p, std::string* out) override {
    if (reinterpret_cast<std::uintptr_t>(p) == 1) return zerr::kReadFile;
    *out = "/mnt/data";
    return 0;
  }
  std::string volumePath, volumeText;
};

TEST_F(LogTest, VolumeFlushAndMountPointGoThroughTheEngine) {
  CVolumeHooks volume;
  bio::SetEngineHooks(&volume);
  CTextLog log("vol.log", 1);
  log.Write("to the volume\n");
  EXPECT_EQ(log.FlushToVolume(nullptr), bioerr::kNoDriveLetter);
  EXPECT_EQ(log.BufferedBytes(), 14u);  // kept for another try
  EXPECT_EQ(log.FlushToVolume(FakeStep()), 0u);
  EXPECT_EQ(volume.volumeText, "to the volume\n");
  EXPECT_EQ(volume.volumePath, log.path());
  EXPECT_EQ(log.BufferedBytes(), 0u);

  static char partition;
  EXPECT_EQ(log.WriteMountPoint(nullptr), zerr::kBadParameter);
  EXPECT_EQ(log.WriteMountPoint(reinterpret_cast<CPartitionBase*>(std::uintptr_t{1})), zerr::kReadFile);
  EXPECT_EQ(log.WriteMountPoint(reinterpret_cast<CPartitionBase*>(&partition)), 0u);
  ASSERT_EQ(log.Flush(FakeStep()), 0u);
  EXPECT_EQ(testrig::ReadFile(log.path()), "Mount point: /mnt/data\n");
  bio::SetEngineHooks(&hooks);
}

TEST_F(LogTest, OpenFailuresAndReportErrors) {
  hooks.logFolder = tmp.path() + "/ro";
  ASSERT_EQ(mkdir(hooks.logFolder.c_str(), 0755), 0);
  CTextLog loud("x.log", 1), quiet("x.log", 0);
  ASSERT_EQ(std::string(loud.path()), hooks.logFolder + "/x.log");
  ASSERT_EQ(mkdir(loud.path(), 0755), 0);  // a folder where the file should be
  loud.Write("a");
  quiet.Write("a");
  EXPECT_EQ(loud.Flush(FakeStep()), zerr::kCantOpenFile);
  EXPECT_EQ(loud.BufferedBytes(), 1u);  // the text stays
  EXPECT_EQ(quiet.Flush(FakeStep()), 0u);
}

TEST_F(LogTest, PathsComeFromTheConfiguredFolders) {
  // The settings' folder when it exists (with '\' separators turned into '/').
  const std::string logs = tmp.path() + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  hooks.logFolder = tmp.path() + "\\logs";
  hooks.moduleName = tmp.path() + "/";
  EXPECT_EQ(std::string(CTextLog("a.log", 0).path()), logs + "/a.log");
  // A missing settings folder: the engine folder.
  hooks.logFolder = tmp.path() + "/missing";
  EXPECT_EQ(std::string(CTextLog("a.log", 0).path()), tmp.path() + "/a.log");
  // Neither, and a relative name: never the current directory.
  hooks.logFolder = "relative";
  hooks.moduleName.clear();
  EXPECT_EQ(std::string(CTextLog("b.log", 0).path()), tmp.path() + "/b.log");

  CTextLog p("p.log", 0);
  p.SetPrefix(std::string(200, 'p').c_str());
  EXPECT_EQ(std::strlen(p.prefix()), 127u);
  p.SetPrefix("");
  EXPECT_EQ(std::strlen(p.prefix()), 0u);
}

TEST_F(LogTest, DiscLogLivesInTheLogFolder) {
  testrig::WriteFile(tmp.File("cdb.log"), "old session\n");
  // A "cdb.log" in the current directory is not ours to delete.
  testrig::TempDir cwd;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  testrig::WriteFile("cdb.log", "someone else's\n");
  hooks.root = FakeStep();
  EXPECT_EQ(OpenDiscLog(), 0);
  WriteDiscLog("burning\n");
  EXPECT_EQ(CloseDiscLog(), 0);
  EXPECT_EQ(testrig::ReadFile("cdb.log"), "someone else's\n");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(testrig::ReadFile(tmp.File("cdb.log")), "burning\n");
  EXPECT_EQ(WriteDiscLog("closed"), 0);
  EXPECT_EQ(CloseDiscLog(), 0);
}

TEST_F(LogTest, RestartFileIsByteExactAndWalksItsRecords) {
  hooks.moduleName = tmp.path() + "/";
  CRestartLog log;
  EXPECT_EQ(log.path(), tmp.File("restart.log"));
  ASSERT_EQ(log.AppendRecord(5, "0123456789", 10), 0u);
  EXPECT_EQ(testrig::ReadFile(log.path()).size(), 37u);
  ASSERT_EQ(log.AppendRecord(6, nullptr, 0), 0u);
  const std::uint8_t three[] = {1, 2, 3};
  ASSERT_EQ(log.AppendRecord(0x120, three, 3), 0u);
  EXPECT_EQ(testrig::ReadFile(log.path()), Golden("restart3.golden"));

  ASSERT_EQ(log.Load(), 0u);
  std::uint32_t kinds[3] = {};
  EXPECT_EQ(log.GetRecordKinds(kinds, 3), 3u);
  EXPECT_EQ(kinds[0], 5u);
  EXPECT_EQ(kinds[1], 6u);
  EXPECT_EQ(kinds[2], 0x120u);
  EXPECT_EQ(log.GetRecordKinds(nullptr), 3u);
  const std::uint8_t* rec = nullptr;
  std::uint32_t len = 0;
  ASSERT_EQ(log.NextRecord(&rec, &len), 0u);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(len, 37u);
  EXPECT_EQ(std::memcmp(rec + 24, "0123456789", 10), 0);
  ASSERT_EQ(log.NextRecord(&rec, &len), 0u);
  EXPECT_EQ(len, 27u);
  ASSERT_EQ(log.NextRecord(&rec, &len), 0u);
  ASSERT_EQ(log.NextRecord(&rec, &len), 0u);
  EXPECT_EQ(rec, nullptr);
}

TEST_F(LogTest, DamagedRestartRecordsStopTheWalk) {
  const std::string golden = Golden("restart3.golden");
  struct Case {
    const char* what;
    std::size_t offset;  // where the second record (at 37) is damaged
    std::uint32_t value;
    EngineError error;
  } cases[] = {
      {"magic", 37, 0x31464E4A, bioerr::kRestartLogFormat},
      {"version", 41, 0x90091FC3, bioerr::kIncompatibleVersion},
      {"length below the header", 45, 26, bioerr::kRestartLogFormat},
      {"length zero", 45, 0, bioerr::kRestartLogFormat},
      {"length past the file", 45, 1000, bioerr::kRestartLogFormat},
      {"data longer than the record", 57, 5, bioerr::kRestartLogFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = golden;
    zbits::PutLE32(bytes.data() + c.offset, c.value);
    testrig::WriteFile(tmp.File("restart.log"), bytes);
    CRestartLog log;
    ASSERT_EQ(log.Load(), 0u);
    EXPECT_EQ(log.GetRecordKinds(nullptr), 0u);
    const std::uint8_t* rec = nullptr;
    EXPECT_EQ(log.NextRecord(&rec), 0u);
    EXPECT_NE(rec, nullptr);
    EXPECT_EQ(log.NextRecord(&rec), c.error);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(log.NextRecord(&rec), c.error);  // it stays there, never loops or reads outside
  }
  // A file cut inside a header.
  testrig::WriteFile(tmp.File("restart.log"), golden.substr(0, 37 + 10));
  CRestartLog cut;
  ASSERT_EQ(cut.Load(), 0u);
  EXPECT_EQ(cut.GetRecordKinds(nullptr), 0u);
  EXPECT_EQ(cut.NextRecord(nullptr), 0u);
  EXPECT_EQ(cut.NextRecord(nullptr), bioerr::kRestartLogFormat);
  EXPECT_EQ(CRestartLog().GetRecordKinds(nullptr), 0u);  // nothing loaded
}

TEST_F(LogTest, RestartFileIsRemovedOnlyAfterItsOperationsRan) {
  const std::string path = tmp.File("restart.log");
  const std::string golden = Golden("restart3.golden");
  {
    // Replay: the file stays until the walk has come back for more after the last record.
    testrig::WriteFile(path, golden);
    CRestartLog log;
    ASSERT_EQ(log.Load(), 0u);
    EXPECT_EQ(log.Remove(), 0);
    EXPECT_TRUE(log.removalPending());
    for (int i = 0; i < 3; ++i) {
      const std::uint8_t* rec = nullptr;
      ASSERT_EQ(log.NextRecord(&rec), 0u);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(testrig::ReadFile(path), golden) << "record " << i << " not yet carried out";
    }
    EXPECT_EQ(log.NextRecord(nullptr), 0u);
    EXPECT_FALSE(Exists(path));
  }
  {
    // A crash during the replay (the object never finishes): the operations survive.
    testrig::WriteFile(path, golden);
    CRestartLog log;
    ASSERT_EQ(log.Load(), 0u);
    log.Remove();
    log.NextRecord(nullptr);
  }
  EXPECT_EQ(testrig::ReadFile(path), golden);
  {
    // Re-append: the first new record replaces the old file in one step.
    CRestartLog log;
    ASSERT_EQ(log.Load(), 0u);
    log.Remove();
    EXPECT_EQ(testrig::ReadFile(path), golden);
    ASSERT_EQ(log.AppendRecord(6, nullptr, 0), 0u);
    ASSERT_EQ(log.AppendRecord(0x120, "\x01\x02\x03", 3), 0u);
    EXPECT_EQ(testrig::ReadFile(path), golden.substr(37));
    EXPECT_FALSE(Exists(path + ".new"));
  }
  {
    // Nothing loaded, or an empty file: removed at once.
    CRestartLog log;
    EXPECT_EQ(log.Remove(), 0);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(log.Load(), 0u);  // creates an empty file
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(log.Remove(), 0);
    EXPECT_FALSE(Exists(path));
  }
  // Without an engine folder the file lives in the configured log folder.
  hooks.moduleName.clear();
  EXPECT_EQ(CRestartLog().path(), tmp.File("restart.log"));
}

}  // namespace
