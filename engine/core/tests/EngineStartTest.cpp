#include "engine/core/EngineStart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bio/BadBlockMaps.h"
#include "common/Packed.h"
#include "engine/core/Progress.h"
#include "engine/core/StubAct.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

class EngineStartTest : public EngineTest {};

struct LogLine {
  std::string text;
  std::uint32_t extra;
};
std::vector<LogLine> g_lines;
int RecordLogLine(std::uint32_t, std::int32_t, std::int32_t, const char* text, std::uint32_t extra) {
  g_lines.push_back({text ? text : "", extra});
  return 0;
}

}  // namespace

TEST_F(EngineStartTest, ReinitBuildsANewRootAndStopReleasesAll) {
  StartEngine();
  std::uint8_t rec[4] = {};
  ASSERT_EQ(stubAct(0, 258, rec, 4), 0u);
  const std::uint32_t step = zbits::GetLE32(rec);
  CStep* oldRoot = ResolveStep(0);
  EXPECT_EQ(InitEngine(2), 0u);
  EXPECT_EQ(ResolveStep(step), nullptr);  // every step went
  ASSERT_NE(ResolveStep(0), nullptr);
  EXPECT_EQ(ResolveStep(0)->Next(), nullptr);
  EXPECT_EQ(ResolveStep(0)->GetPc()->GetChildCount(), 1u);
  (void)oldRoot;
  // The second engine log lives in the engine folder.
  EXPECT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_NE(testrig::ReadFile(EngineFolder() + "/vxlog.txt").find("Product code"), std::string::npos);
  EXPECT_EQ(StopEngine(), 69633u);
  EXPECT_EQ(InitEngine(2), 69633u);
  EXPECT_EQ(stubAct(0, 258, rec, 4), 69633u);
}

TEST_F(EngineStartTest, FileSystemMessagesReachTheLog) {
  StartEngine();
  std::uint8_t table[36] = {};
  zbits::PutLE32(table + 20, RegisterProgressCallback(5, reinterpret_cast<void*>(RecordLogLine)));
  ASSERT_EQ(stubAct(0, 289, table, 36), 0u);
  CProgressSink sink;
  g_lines.clear();
  FsCoreMessageSink(2, "copied 10 files\r\n");
  FsCoreMessageSink(2, "done\n");
  FsCoreMessageSink(7, "ignored");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "copied 10 files");
  EXPECT_EQ(g_lines[0].extra, 1u);
  EXPECT_EQ(g_lines[1].text, "done");
  EXPECT_EQ(g_lines[1].extra, 0u);
}

TEST_F(EngineStartTest, BadBlockMapsRecordFailedTransfers) {
  StartEngineWith({kTwoPrimaries, kTwoPrimaries}, 0, 0u);
  CBadBlockMaps* maps = GetBadBlockMaps();
  ASSERT_NE(maps, nullptr);
  EXPECT_EQ(maps->GetCount(), 2);
  InitBadBlockMaps(ResolveStep(0));
  EXPECT_EQ(GetBadBlockMaps(), maps);  // once per program
  int answer = 9;
  EXPECT_EQ(OnDiskIoError(0x81, 100, 4, 128, &answer), 0);  // recording is off
  maps->SetEnabled(1);
  EXPECT_EQ(OnDiskIoError(0x81, 100, 4, 128, &answer), 1);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(maps->Find(1)->GetBit(101), 1);
  EXPECT_EQ(maps->Find(0)->GetBit(101), 0);
  EXPECT_EQ(OnDiskIoError(1, 100, 4, 0, &answer), 0);  // a good retry resets the counter
  EXPECT_EQ(maps->Find(1)->GetBit(101), 0);
  std::uint8_t rec[4] = {};
  ASSERT_EQ(stubAct(0, 533, rec, 4), 0u);
  EXPECT_NE(zbits::GetLE32(rec), 0u);
  ASSERT_EQ(stubAct(0, 535, rec, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(rec), 0u);  // no action observer on this platform
}

// The entries a program outside the engine uses for buffer handles and the
// bad-block maps.
TEST_F(EngineStartTest, BufferHandlesAndBadSectorsForCallersOutside) {
  StartEngineWith({kTwoPrimaries}, 0, 0u);
  char data[16] = {};
  const std::uint32_t h = RegisterEngineBuffer(data, sizeof data);
  ASSERT_NE(h, 0u);
  std::uint32_t capacity = 0;
  EXPECT_EQ(ResolveEngineBuffer(h, &capacity), data);
  EXPECT_EQ(capacity, 16u);
  UnregisterEngineBuffer(h);
  EXPECT_EQ(ResolveEngineBuffer(h, &capacity), nullptr);
  UnregisterEngineBuffer(h);  // a stale handle changes nothing
  EXPECT_EQ(RegisterEngineBuffer(nullptr, 4), 0u);

  CBadBlockMaps* maps = GetBadBlockMaps();
  ASSERT_NE(maps, nullptr);
  maps->SetEnabled(1);
  int answer = 0;
  OnDiskIoError(0, 100, 3, 128, &answer);
  OnDiskIoError(0, 200, 1, 128, &answer);
  std::uint64_t sectors[8] = {};
  std::uint32_t count = 0;
  ASSERT_EQ(GetEngineBadSectors(0, 0, 1000, sectors, 8, &count), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(sectors[0], 100u);
  EXPECT_EQ(sectors[2], 102u);
  EXPECT_EQ(sectors[3], 200u);
  // The count covers what did not fit; a range before them has none.
  ASSERT_EQ(GetEngineBadSectors(0, 101, 1000, sectors, 1, &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(sectors[0], 101u);
  ASSERT_EQ(GetEngineBadSectors(0, 0, 99, sectors, 8, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetEngineBadSectors(0, 5, 4, sectors, 8, &count), zerr::kBadParameter);
  OnDiskIoError(0, 100, 3, 0, &answer);
  OnDiskIoError(0, 200, 1, 0, &answer);
  maps->SetEnabled(0);
}

TEST_F(EngineStartTest, CheckApplyStepWithNothingInUse) {
  StartEngine();
  const std::uint32_t freeSpace = HandleOf(0, 13, 0, 2, 1);
  ASSERT_NE(freeSpace, 0u);
  std::vector<std::uint8_t> rec(457, 0);
  zbits::PutLE32(rec.data() + 453, freeSpace);
  stubAct(0, 81, rec.data(), 457);
  std::uint8_t s[4] = {};
  ASSERT_EQ(stubAct(0, 258, s, 4), 0u);
  EXPECT_EQ(stubAct(zbits::GetLE32(s), 285, nullptr, 0), 0u);
  EXPECT_EQ(ResolveStep(0)->GetVorlanePartition(), nullptr);
  EXPECT_EQ(ResolveStep(0)->GetBootPartition(), nullptr);  // no boot drive letter here
}

TEST_F(EngineStartTest, OneShotEntries) {
  StartEngine();
  StopEngine();
  m_running = false;
  std::uint32_t answer = 7;
  EXPECT_EQ(IsThereBVOnce(&answer), 0u);
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(IsThereBVOnce(nullptr), 0u);
  EXPECT_EQ(stubAct(0, 258, &answer, 4), 69633u);  // stopped again
  // Without a hidden backup partition there is nothing to delete.
  EXPECT_EQ(DeleteBVOnce(0), 0u);
  EXPECT_EQ(stubAct(0, 258, &answer, 4), 69633u);
}

TEST_F(EngineStartTest, ArchiveReadersOnTheRoot) {
  std::uint32_t archive = 5;
  // No root step: nothing is sent.
  EXPECT_EQ(OpenArchiveReaderByPath(&archive, "/backups/a.arc", 0, 0, true), 0u);
  EXPECT_EQ(archive, 0u);
  std::uint8_t rec[8] = {};
  EXPECT_EQ(CloseArchiveReaderOnRoot(rec, sizeof rec), 0u);
  StartEngine();
  // The archive actions are not linked into this engine: no archive, no reader.
  archive = 5;
  EXPECT_EQ(OpenArchiveReaderByPath(&archive, "/backups/a.arc", 0, 0, true), 0u);
  EXPECT_EQ(archive, 0u);
  EXPECT_EQ(OpenArchiveReaderByPath(nullptr, "/backups/a.arc", 7, 3, true), 0u);
  EXPECT_EQ(OpenArchiveReaderByPath(&archive, nullptr, 0, 0, false), 0u);
  const std::string tooLong(kMaxArchivePath + 1, 'a');
  EXPECT_EQ(OpenArchiveReaderByPath(&archive, tooLong.c_str(), 0, 0, false), 0u);
  EXPECT_EQ(CloseArchiveReaderOnRoot(rec, sizeof rec), stubAct(0, 321, rec, sizeof rec));
}
