// The driver's message objects: percentages from the driver's counters,
// questions to the question function, translated texts, the converting
// variant, and the defragmentation's requests and status map, the last
// against a real defragmentation of a fragmented NTFS volume.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "backup/driver/PartitionRWBlock.h"
#include "backup/driver/ZynkProgress.h"
#include "backup/driver/tests/AdaptersRig.h"
#include "bio/BlockDevices.h"
#include "common/HandleTable.h"
#include "engine/core/Progress.h"
#include "engine/model/DriverGlue.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/qm/QmWriter.h"
#include "vossel/vossel.h"

namespace {

using adapters::CRecordingSink;

// The questions put, and the answer each one gets.
struct Asked {
  std::vector<std::pair<int, int>> questions;
  int answer = 1;
  // During question 53: the report's drive letter and whether it offers to go on.
  char reportDrive = 0;
  std::uint32_t reportWillRun = 9;
};
Asked g_asked;
int Question(int question, int additional) {
  g_asked.questions.emplace_back(question, additional);
  if (question == 53) {
    const auto* report = CHandleTable::Instance().Get<FsReport>(static_cast<ZHandle>(additional), fatdefrag::kReportKind);
    if (report) {
      g_asked.reportDrive = report->driveLetter;
      g_asked.reportWillRun = report->willRun.Get();
    }
  }
  return g_asked.answer;
}

class ZynkProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { g_asked = Asked{}; }
  CRecordingSink m_sink;
};

TEST_F(ZynkProgressTest, TurnsTheDriversCountersIntoThePercentagesOfItsPasses) {
  struct Case {
    const char* name;
    std::uint16_t passes;
    std::uint64_t total;
    bool add;  // the positions are added, not set
    std::vector<std::uint64_t> positions;
    std::vector<float> operation;
    std::vector<float> sub;
    std::uint32_t passIndex;
  };
  const std::uint64_t huge = 1ull << 62;
  const Case cases[] = {
      {"no total", 0, 0, false, {5, 10}, {0, 0}, {0, 0}, 0},
      {"one pass", 0, 200, false, {50, 100, 200}, {25, 50, 100}, {25, 50, 100}, 0},
      {"added", 0, 100, true, {25, 25, 50}, {25, 50, 100}, {25, 50, 100}, 0},
      {"four passes", 4, 100, false, {0, 50, 100, 0, 50, 100}, {0, 12, 25, 25, 37, 50}, {0, 50, 100, 0, 50, 100}, 1},
      {"zero to zero is no new pass", 4, 100, false, {0, 0, 30}, {0, 0, 7}, {0, 0, 30}, 0},
      // Counters whose product with 100 passes 2^64 still give their share.
      {"huge counters", 0, huge, false, {huge / 2, huge}, {50, 100}, {50, 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordingSink sink;
    CZynkProgress m(c.passes);
    ASSERT_EQ(m.SetSinks(&sink, Question), 0);
    m.SetTotal(c.total);
    for (const std::uint64_t p : c.positions) c.add ? m.AddPosition(p) : m.SetPosition(p);
    EXPECT_EQ(sink.operation, c.operation);
    EXPECT_EQ(sink.sub, c.sub);
    EXPECT_EQ(m.PassIndex(), c.passIndex);
    EXPECT_EQ(m.GetTotal(), c.total);
  }
}

TEST_F(ZynkProgressTest, PutsTheDriversQuestionsAsQuestion273) {
  struct Case {
    int kind;
    std::uint32_t flags;
    int confirmed, otherwise;
  } const cases[] = {
      {0, 0x80000000u, 1, 0}, {1, 0x20000000u, 1, 2}, {2, 0x60000000u, 5, 3}, {3, 0xD0000000u, 6, 2},
      {4, 0xD0000000u, 6, 2}, {5, 0x60000000u, 4, 2}, {6, 0, 0, 0},           {7, 0, 0, 0},
  };
  CZynkProgress m(1);
  m.SetSinks(&m_sink, Question);
  for (const Case& c : cases) {
    for (const int answer : {1, 0}) {
      g_asked = Asked{};
      g_asked.answer = answer;
      EXPECT_EQ(m.Ask(c.kind, "Volume %s has %u errors", "C:", 3u), answer ? c.confirmed : c.otherwise)
          << c.kind << " " << answer;
      ASSERT_EQ(g_asked.questions.size(), 1u);
      EXPECT_EQ(g_asked.questions[0].first, 273);
      EXPECT_EQ(static_cast<std::uint32_t>(g_asked.questions[0].second), 0xFFFFFFu | c.flags);
      // The key names the formatted text.
      EXPECT_STREQ(getMessage(0xFFFFFF), "Volume C: has 3 errors");
    }
  }
  // Without a text the confirmed answer, unasked.
  g_asked = Asked{};
  EXPECT_EQ(m.Ask(3, nullptr), 6);
  EXPECT_TRUE(g_asked.questions.empty());
  // A retry question while stopping is answered yes once; the next is asked.
  m.SetCancelled();
  EXPECT_EQ(m.Ask(4, "Retry?"), 6);
  EXPECT_TRUE(g_asked.questions.empty());
  EXPECT_FALSE(m.IsCancelled(false));
  g_asked.answer = 0;
  EXPECT_EQ(m.Ask(4, "Retry?"), 2);
  EXPECT_EQ(g_asked.questions.size(), 1u);
}

TEST_F(ZynkProgressTest, ConfirmsAStopBeforeTheDriverIsTold) {
  CZynkProgress m(0);
  m.SetSinks(&m_sink, Question);
  EXPECT_FALSE(m.IsCancelled(false));
  // The user's stop reaches the driver once the engine's question 3 (the
  // display's confirmation, not the object's question function) says yes.
  DiskSetBreak(1);
  EXPECT_FALSE(m.IsCancelled(false));
  EXPECT_EQ(m_sink.confirmations, 1);
  EXPECT_FALSE(m.IsCancelled(false));  // asked once per stop
  EXPECT_EQ(m_sink.confirmations, 1);
  m_sink.confirm = 1;
  DiskSetBreak(1);
  EXPECT_TRUE(m.IsCancelled(false));
  EXPECT_TRUE(m.IsCancelled(false));
  EXPECT_FALSE(m.IsCancelled(true));  // taken, and forgotten
  EXPECT_FALSE(m.IsCancelled(false));
  // A stop the disk layer has had confirmed already is not asked again,
  // and the disk layer keeps it for its own transfers.
  DiskSetAccessCancelled(1);
  EXPECT_TRUE(m.IsCancelled(false));
  EXPECT_EQ(m_sink.confirmations, 2);
  EXPECT_EQ(DiskGetAccessCancelled(), 1u);
  DiskSetAccessCancelled(0);
  EXPECT_TRUE(g_asked.questions.empty());
  // A stop left pending does not outlive the object.
  {
    CZynkProgress other(0);
    DiskSetBreak(1);
  }
  EXPECT_EQ(DiskTakeBreakState(), 0u);
  // Requests are served only by the defragmentation's object.
  std::uint8_t record[32] = {};
  m.SetRequestHandled(true);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_RPRT, record), 0);
  EXPECT_FALSE(m.GetRequestHandled());
}

TEST_F(ZynkProgressTest, ShowsLinesAndTranslationsWhoseConversionsMatch) {
  // A driver catalogue in a language folder of the working folder.
  testrig::TempDir dir;
  std::filesystem::create_directories(dir.File("resource/lang"));
  zqm::CQmWriter driver;
  driver.Add("Checking %s: %u%% done", "Pr\xC3\xBC" "fe %s: %u%% fertig");
  driver.Add("Copying %s", "Kopiere %d");  // a conversion changed: not used
  ASSERT_TRUE(zqm::CQmWriter::WriteFile(dir.File("resource/lang/zynk_xd.qm"), driver.Build()));
  zqm::CQmWriter own;
  ASSERT_TRUE(zqm::CQmWriter::WriteFile(dir.File("resource/lang/vossel_xd.qm"), own.Build()));
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::int32_t loaded = LoadTranslator("xd");
  std::filesystem::current_path(was);
  ASSERT_EQ(loaded, 1);

  CZynkProgress m(1);
  m.SetSinks(&m_sink, Question);
  EXPECT_EQ(m.StartProgress("Checking %s: %u%% done", "C:", 40u), 1);
  EXPECT_EQ(m.Print(2, "Copying %s", "a.txt"), 13);
  EXPECT_EQ(m.Print(0, "plain"), 5);
  EXPECT_EQ(m.Print(1, nullptr), 0);
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"Pr\xC3\xBC" "fe C:: 40% fertig", 0}, {"Copying a.txt", 1}, {"plain", 0}};
  EXPECT_EQ(m_sink.lines, want);
  // A text longer than the buffer is cut, not overrun.
  const std::string longText(3000, 'x');
  EXPECT_EQ(m.Print(1, "%s", longText.c_str()), static_cast<int>(CZynkProgress::kTextSize - 1));
}

// Code page 850 for two letters; a text holding 0xFF cannot be converted.
class CTwoLetterStrings final : public ZYNK_Strings {
 public:
  std::int32_t Convert(ZYNK::STRType type, const void* src, std::uint32_t length, void* dst, std::uint32_t size,
                       std::uint32_t* written) override {
    if (type != ZYNK::STR_CHAR) return ZYNK_Strings::Convert(type, src, length, dst, size, written);
    const auto* s = static_cast<const std::uint8_t*>(src);
    auto* d = static_cast<std::uint16_t*>(dst);
    std::uint32_t n = 0;
    for (; n + 1 < size && s[n] != 0; ++n) {
      if (s[n] == 0xFF) return -1;
      d[n] = s[n] == 0x84 ? 0xE4 : s[n] == 0x81 ? 0xFC : s[n];
    }
    d[n] = 0;
    if (written) *written = n;
    return 0;
  }
};

TEST_F(ZynkProgressTest, ConvertingVariantShowsCodePageNamesInUtf8) {
  CTwoLetterStrings strings;
  CZynkTextProgress m(2, &strings);
  m.SetSinks(&m_sink, Question);
  EXPECT_EQ(m.GetPassCount(), 2u);
  const char name[] = {'M', static_cast<char>(0x84), 'r', 'z', '-', static_cast<char>(0x81), 0};
  const char bad[] = {'x', static_cast<char>(0xFF), 0};
  m.Print(1, "File %s", name);
  m.Print(1, "Count %u", 7u);     // no name: left as it is
  m.Print(1, "File %s", bad);     // not convertible: left as it is
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"File M\xC3\xA4rz-\xC3\xBC", 0}, {"Count 7", 0}, {std::string("File ") + bad, 0}};
  EXPECT_EQ(m_sink.lines, want);
}

// ---- defragmentation --------------------------------------------------------------------

// The driver's statistics record of a report request, with a fragmented-file list.
std::vector<std::uint8_t> Statistics(std::uint32_t clusterBytes, std::uint64_t volumeBytes, std::uint32_t seconds) {
  std::vector<std::uint8_t> s(160 + 64, 0);
  zbits::PutLE64(&s[0], volumeBytes);
  zbits::PutLE64(&s[8], volumeBytes / 4);
  zbits::PutLE32(&s[104], clusterBytes);
  zbits::PutLE32(&s[112], 10);
  zbits::PutLE32(&s[116], 2);
  zbits::PutLE32(&s[144], seconds);
  zbits::PutLE32(&s[160], 18 + 5);  // one entry, "a.bin", then the end
  zbits::PutLE32(&s[164], 7);
  zbits::PutLE64(&s[168], 4096);
  zbits::PutLE16(&s[176], 5);
  std::memcpy(&s[178], "a.bin", 5);
  return s;
}

std::vector<std::uint8_t> MoveRecord(std::uint32_t from, std::uint32_t to, std::uint32_t count, std::uint32_t flags,
                                     ZHandle bitmap) {
  std::vector<std::uint8_t> r(20, 0);
  zbits::PutLE32(&r[0], from);
  zbits::PutLE32(&r[4], to);
  zbits::PutLE32(&r[8], count);
  zbits::PutLE32(&r[12], flags);
  zbits::PutLE32(&r[16], bitmap);
  return r;
}

std::vector<std::uint32_t> Cells(const CZynkDefragProgress& m, std::uint32_t cells) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < cells; ++i) out.push_back(ReadMapCell(m.MapBuffer(), i));
  return out;
}

TEST_F(ZynkProgressTest, DefragmentationAnswersReportsBadBlocksAndMoves) {
  // An analysis: the report is shown (53) and the run ends there.
  {
    CZynkDefragProgress m('C', 16, true);
    m.SetSinks(&m_sink, Question);
    EXPECT_EQ(m.GetPassCount(), 1u);
    auto s = Statistics(4096, 64 * 4096, 0);
    EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_RPRT, s.data()), 0);
    ASSERT_EQ(g_asked.questions.size(), 1u);
    EXPECT_EQ(g_asked.questions[0].first, 53);
    EXPECT_EQ(g_asked.reportDrive, 'C');
    EXPECT_EQ(g_asked.reportWillRun, 0u);
    EXPECT_EQ(m.Clusters(), 64u);
    EXPECT_TRUE(m.GetRequestHandled());
    // The report's handle is gone after the question.
    EXPECT_EQ(CHandleTable::Instance().Get<FsReport>(static_cast<ZHandle>(g_asked.questions[0].second),
                                                     fatdefrag::kReportKind),
              nullptr);
  }
  g_asked = Asked{};
  CZynkDefragProgress m('D', 16, false);
  m.SetSinks(&m_sink, Question);
  EXPECT_EQ(m.GetPassCount(), 4u);
  // A move before any report: no clusters, the map stays empty.
  std::uint8_t bits[8] = {0xFF, 0x0F, 0, 0, 0, 0, 0, 0};  // clusters 0-11 used
  ZYNK::t_RecordBuffer lent{bits, sizeof bits};
  const ZHandle bitmap = ZYNK::RegisterRecordBuffer(&lent);
  ASSERT_NE(bitmap, kNullHandle);
  {
    CZynkDefragProgress early('D', 16, false);
    early.SetSinks(&m_sink, Question);
    auto move = MoveRecord(0, 20, 4, 3, bitmap);
    EXPECT_EQ(early.SyncRequest(ZYNK::REQUEST_MOVE, move.data()), 1);
    EXPECT_EQ(Cells(early, 16), std::vector<std::uint32_t>(16, 0));
  }
  // The report before the run: go on when the user says so.
  auto s = Statistics(4096, 64 * 4096, 0);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_RPRT, s.data()), 1);
  EXPECT_EQ(g_asked.reportWillRun, 1u);
  g_asked.answer = 0;
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_RPRT, s.data()), 0);
  g_asked.answer = 1;
  // 64 clusters in 16 cells of 4: cells 0-2 used.
  auto first = MoveRecord(0, 40, 4, 3, bitmap);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_MOVE, first.data()), 1);
  std::vector<std::uint32_t> want(16, 0);
  want[0] = want[1] = want[2] = 1;
  EXPECT_EQ(Cells(m, 16), want);  // the first move's own ranges are not shown
  EXPECT_TRUE(m_sink.notified.empty());
  // The next move shows its source range only, and the display hears of it.
  bits[0] = 0xF0;
  bits[5] = 0x0F;  // clusters 40-43 used now
  auto second = MoveRecord(4, 40, 4, 3, bitmap);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_MOVE, second.data()), 1);
  want[1] = 3;
  EXPECT_EQ(Cells(m, 16), want);
  ASSERT_EQ(m_sink.notified.size(), 2u);
  EXPECT_EQ(m_sink.notified[0], CZynkDefragProgress::kMapEvent);
  const ZRecordBuffer* shown = ResolveBuffer(m_sink.notified[1]);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->data, m.MapBuffer());
  EXPECT_EQ(zbits::GetLE32(m.MapBuffer()), 16u);
  EXPECT_EQ(zbits::GetLE32(m.MapBuffer() + 4), (16u * 3 + 7) / 8 + 12);
  // The next shows its destination only; the previous ranges are drawn
  // from the bitmap again.
  auto third = MoveRecord(20, 50, 1, 2, bitmap);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_MOVE, third.data()), 1);
  want[1] = 1;
  want[10] = 1;
  want[12] = 4;
  EXPECT_EQ(Cells(m, 16), want);
  ZYNK::UnregisterRecordBuffer(bitmap);
  // A move that names no bitmap any more changes no cell.
  auto fourth = MoveRecord(60, 8, 1, 3, bitmap);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_MOVE, fourth.data()), 1);
  EXPECT_EQ(Cells(m, 16), want);

  // A file the driver cannot read: question 52 with the name; no stops it.
  g_asked = Asked{};
  std::uint8_t bad[16] = {};
  zbits::PutLE16(bad, 5);
  bad[3] = 1;
  std::memcpy(bad + 4, "a.bin", 6);
  g_asked.answer = 0;
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_BADB, bad), 1);
  ASSERT_EQ(g_asked.questions.size(), 1u);
  EXPECT_EQ(g_asked.questions[0].first, 52);
  EXPECT_TRUE(m.IsCancelled(false));
  // Requests this object does not serve, and records that are missing.
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_CANC, bad), 0);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_DFRG, bad), 0);
  EXPECT_EQ(m.SyncRequest(ZYNK::REQUEST_MOVE, nullptr), 0);
  EXPECT_FALSE(m.GetRequestHandled());
}

// Passes the driver's calls on to a defragmentation's message object and
// looks at its map around each move.
class CWatchedDefrag final : public ZYNK::IMessage {
 public:
  explicit CWatchedDefrag(CZynkDefragProgress& inner) : m_inner(inner) {}
  int Hook0() override { return m_inner.Hook0(); }
  int Hook1() override { return m_inner.Hook1(); }
  int Hook2() override { return m_inner.Hook2(); }
  int StartProgress(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    return m_inner.StartProgress("%s", text.c_str());
  }
  int EndProgress() override { return m_inner.EndProgress(); }
  void SetTotal(const std::uint64_t& total) override { m_inner.SetTotal(total); }
  std::uint64_t GetTotal() override { return m_inner.GetTotal(); }
  void SetPosition(const std::uint64_t& position) override { m_inner.SetPosition(position); }
  std::uint64_t GetPosition() override { return m_inner.GetPosition(); }
  void AddPosition(const std::uint64_t& amount) override { m_inner.AddPosition(amount); }
  std::uint32_t GetPercent() override { return m_inner.GetPercent(); }
  int Print(int kind, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    return m_inner.Print(kind, "%s", text.c_str());
  }
  int Ask(int kind, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    return m_inner.Ask(kind, "%s", text.c_str());
  }
  bool IsCancelled(bool clear) override { return m_inner.IsCancelled(clear); }

  int SyncRequest(std::uint32_t code, void* request) override {
    const bool first = m_inner.MapBuffer() == nullptr;
    const int rc = m_inner.SyncRequest(code, request);
    if (code != ZYNK::REQUEST_MOVE || !request || !m_inner.MapBuffer()) return rc;
    const auto* move = static_cast<const std::uint8_t*>(request);
    if (first) {
      for (std::uint32_t c = 0; c < m_inner.Clusters(); ++c) drawn.push_back(ReadMapCell(m_inner.MapBuffer(), c));
      return rc;
    }
    // A move's source range shows as such (its target is left to the next
    // move); the ranges of the move before, no longer highlighted, as the
    // bitmap has them now: its target used.
    const std::uint32_t from = zbits::GetLE32(move), to = zbits::GetLE32(move + 4),
                        count = zbits::GetLE32(move + 8);
    auto inside = [count](std::uint32_t c, std::uint32_t start) { return c >= start && c - start < count; };
    for (std::uint32_t c = from; c < from + count; ++c)
      if (ReadMapCell(m_inner.MapBuffer(), c) != kCellFirstRange) ++sourcesNotShown;
    for (std::uint32_t c = m_lastTo; c < m_lastTo + m_lastCount; ++c)
      if (!inside(c, from) && !inside(c, to) && ReadMapCell(m_inner.MapBuffer(), c) != kCellUsed)
        ++earlierTargetsNotUsed;
    m_lastTo = to;
    m_lastCount = count;
    ++moves;
    return rc;
  }

  std::vector<std::uint32_t> drawn;  // the map as the first move drew it, a cell a cluster
  std::uint32_t moves = 0, sourcesNotShown = 0, earlierTargetsNotUsed = 0;

 private:
  static std::string Format(const char* format, va_list args) {
    char text[1024] = {};
    std::vsnprintf(text, sizeof text, format, args);
    return text;
  }
  CZynkDefragProgress& m_inner;
  std::uint32_t m_lastTo = 0, m_lastCount = 0;
};

TEST_F(ZynkProgressTest, DefragmentationMapDrawsTheVolumesBitmapAndFollowsEachMove) {
  ZREQUIRE_TOOL("ntfscat");
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string volume = testrig::PrivateCopy("ntfs-fragmented", dir, "frag.vol");
  ASSERT_FALSE(volume.empty());
  // The volume's bitmap before the defragmentation, as ntfs-3g reads it.
  const testrig::RunResult before = testrig::RunTool({"ntfscat", volume, "$Bitmap"});
  ASSERT_TRUE(before.ok()) << before.err;
  setenv("ZDISK_IMAGES", volume.c_str(), 1);
  ASSERT_EQ(InitBlockDevices(0), 0u);
  const std::uint64_t sectors = std::filesystem::file_size(volume) / 512;
  CPartitionRWBlock device;
  ASSERT_EQ(device.OpenSectors(0x80, 0, sectors), 0u);
  // One cell a cluster: the map is the bitmap.
  const std::uint32_t cells = static_cast<std::uint32_t>(sectors * 512 / 4096);
  CZynkDefragProgress m('E', cells, false);
  CRecordingSink sink;
  m.SetSinks(&sink, Question);
  CWatchedDefrag watched(m);
  std::uint8_t options[32] = {};
  zbits::PutLE32(options, 32);
  zbits::PutLE32(options + 16, ZYNK::REQUEST_RPRT);
  zbits::PutLE32(options + 20, ZYNK::REQUEST_BADB);
  zbits::PutLE32(options + 24, ZYNK::REQUEST_MOVE);
  std::vector<std::uint8_t> report(13900, 0);
  std::uint32_t used = 0;
  const std::uint32_t rc = ZYNK::CZYNK::DefragFs(
      ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), &device, ZYNK_GetStringsService(), ZYNK_GetTimeService(), &watched,
      reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(options), reinterpret_cast<ZYNK::ZYNK_DEFRAG_REPORT*>(report.data()),
      static_cast<std::uint32_t>(report.size()), &used, nullptr);
  ASSERT_EQ(rc, 0u) << std::hex << rc;
  ASSERT_EQ(device.Flush(), 0u);
  CloseBlockDevices();
  unsetenv("ZDISK_IMAGES");
  const std::uint32_t clusters = m.Clusters();
  ASSERT_GT(clusters, cells - 8);
  ASSERT_EQ(watched.drawn.size(), clusters) << "no file was moved";
  ASSERT_GE(watched.moves, 2u) << "one move only";
  ASSERT_GE(before.out.size(), (clusters + 7) / 8);
  // Drawn at the first move: cell for cluster, the bitmap.
  std::uint32_t differ = 0, usedBefore = 0;
  for (std::uint32_t c = 0; c < clusters; ++c) {
    const bool set = (static_cast<std::uint8_t>(before.out[c / 8]) >> (c % 8) & 1) != 0;
    usedBefore += set ? 1 : 0;
    if (watched.drawn[c] != (set ? kCellUsed : kCellFree)) ++differ;
  }
  EXPECT_EQ(differ, 0u) << "of " << clusters << " clusters, " << usedBefore << " used";
  // Each move: its source highlighted, the previous target used.
  EXPECT_EQ(watched.sourcesNotShown, 0u);
  EXPECT_EQ(watched.earlierTargetsNotUsed, 0u);
  EXPECT_EQ(sink.notified.size(), 2u * watched.moves);
  // The moves left the volume sound.
  std::string checked;
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &checked)) << checked;
}

}  // namespace
