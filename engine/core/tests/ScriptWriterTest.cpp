// The operation script writer: scripted sessions against golden scripts,
// the cyclic-backup template, and the texts, passwords and record offsets
// from outside that must not shape the script.
#include "engine/core/ScriptWriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/ScriptRecords.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/VObject.h"
#include "tests/fixtures/Regex.h"
#include "vossel/vossel.h"

namespace {

std::string GoldenPath(const std::string& name) {
  const char* root = std::getenv("ZYNK_SOURCE_DIR");
  return std::string(root ? root : ".") + "/engine/core/tests/golden/scripts/" + name;
}

// The creation time is the only line that changes from run to run.
std::string ScrubTime(const std::string& text) {
  static const std::string kTime("// Time of creation: [^\n]*\n");
  return testrig::RegexReplace(text, kTime, "// Time of creation: <time>\n");
}

void ExpectGolden(const std::string& actual, const std::string& name) {
  const std::string text = ScrubTime(actual);
  if (std::getenv("ZYNK_UPDATE_GOLDEN")) {
    std::ofstream(GoldenPath(name), std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, testrig::ReadFile(GoldenPath(name))) << name;
}

struct Id {
  std::uint32_t kind, disk, number, key, flags;
};
void PutId(std::vector<std::uint8_t>& rec, std::uint32_t at, const Id& id) {
  ASSERT_LE(at + 156, rec.size());
  zbits::PutLE32(&rec[at], id.kind);
  zbits::PutLE32(&rec[at + 4], id.disk);
  zbits::PutLE32(&rec[at + 8], id.number);
  zbits::PutLE32(&rec[at + 12], id.key);
  zbits::PutLE32(&rec[at + 24], id.flags);
}
void PutText(std::vector<std::uint8_t>& rec, std::uint32_t at, const std::string& text) {
  ASSERT_LE(at + text.size() + 1, rec.size());
  std::memcpy(&rec[at], text.data(), text.size());
  rec[at + text.size()] = 0;
}

constexpr Id kFirstPrimary{13, 0, 1, 0, 1};
constexpr Id kSecondByKey{13, 0, 2, 22528, 1};
constexpr Id kLogical{13, 1, 5, 0, 0};
constexpr Id kDisk0{8, 0, 0, 0, 0};
constexpr Id kDisk1{8, 1, 0, 0, 0};

class ScriptWriterTest : public EngineTest {
 protected:
  void TearDown() override {
    if (m_excludes) UnregisterBuffer(m_excludes);
    EngineTest::TearDown();
  }

  // Puts a record into a step's queue as the engine keeps it.
  static void Queue(CStep* step, std::int32_t action, const std::vector<std::uint8_t>& rec,
                    EngineError result = 0) {
    PendingOp* op = step->QueueOperation(action, rec.data(), static_cast<std::uint32_t>(rec.size()));
    ASSERT_NE(op, nullptr);
    std::memcpy(op->record, rec.data(), rec.size());
    op->result = result;
  }

  std::vector<std::uint8_t> Request(std::uint32_t options, const std::string& path) {
    std::vector<std::uint8_t> req(384 + path.size() + 1, 0);
    zbits::PutLE32(&req[0], static_cast<std::uint32_t>(req.size()));
    zbits::PutLE32(&req[8], options);
    PutText(req, 384, path);
    return req;
  }
  std::uint32_t Generate(std::vector<std::uint8_t>& req, std::uint32_t step = 0) {
    return stubAct(step, 296, req.data(), static_cast<std::uint32_t>(req.size()));
  }

  // A backup of disk 0 into /arc/disk.zqa on the first primary, with an
  // incremental base, a comment and an exclusion list.
  std::vector<std::uint8_t> BackupRecord(const std::string& comment, const std::string& password) {
    std::vector<std::uint8_t> rec(1400, 0);
    zbits::PutLE32(&rec[0], static_cast<std::uint32_t>(rec.size()));
    zbits::PutLE32(&rec[16], 0x10000 | 0x400000 | 0x200000);
    rec[20] = 0x02;  // shadow copies
    zbits::PutLE32(&rec[24], 5);
    zbits::PutLE32(&rec[28], 4096);
    PutText(rec, 32, password);
    zbits::PutLE32(&rec[712], 4);
    rec[716] = 'D';
    PutId(rec, 726, kDisk0);
    PutId(rec, 882, kFirstPrimary);
    PutId(rec, 1038, kSecondByKey);
    zbits::PutLE32(&rec[1198], m_excludes);
    zbits::PutLE32(&rec[1202], 1300);
    zbits::PutLE32(&rec[1206], 1340);
    PutText(rec, 1210, "/arc/disk.zqa");
    PutText(rec, 1300, "/arc/base.zqa");
    PutText(rec, 1340, comment);
    return rec;
  }
  void RegisterExcludes(const std::string& list) {
    m_list.assign(list.begin(), list.end());
    m_list.push_back('\0');
    m_list.push_back('\0');
    m_buffer.data = m_list.data();
    m_buffer.capacity = static_cast<std::uint32_t>(m_list.size());
    m_excludes = RegisterBuffer(&m_buffer);
  }

  std::vector<char> m_list;
  ZRecordBuffer m_buffer;
  ZHandle m_excludes = 0;
};

TEST_F(ScriptWriterTest, EmptyQueueWritesHeaderAndTrailerOnly) {
  StartEngine();
  const std::string path = m_dir.File("empty.qtv");
  std::vector<std::uint8_t> req = Request(0, path);
  ASSERT_EQ(Generate(req), 0u);
  std::string header = getMessage(6);
  header.replace(header.find("%s"), 2, "<time>\n");
  EXPECT_EQ(ScrubTime(testrig::ReadFile(path)),
            header + getMessage(662) + getMessage(664) + getMessage(666));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ScriptWriterTest, RequestChecks) {
  StartEngine();
  std::vector<std::uint8_t> req = Request(0, m_dir.File("x.qtv"));
  EXPECT_EQ(stubAct(0, 296, nullptr, 400), 69642u);
  EXPECT_EQ(stubAct(0, 296, req.data(), static_cast<std::uint32_t>(req.size()) - 1), 69642u);
  EXPECT_EQ(Generate(req, 0x12345), 69638u);
  std::vector<std::uint8_t> noFolder = Request(0, m_dir.File("missing/x.qtv"));
  EXPECT_EQ(Generate(noFolder), 65571u);
}

// Two steps of queued operations of most kinds, with every option: the
// schedule (monthly by week), settings, confirmation, check and apply after
// each operation, and shutdown.
TEST_F(ScriptWriterTest, ScriptedSessionMatchesGolden) {
  StartEngine();
  RegisterExcludes(std::string("*.tmp\0/var/cache", 16));
  CStep* root = ResolveStep(0);

  // A partition created through the engine itself.
  std::vector<std::uint8_t> create(1421, 0);
  zbits::PutLE64(&create[0], 63488);
  zbits::PutLE64(&create[8], 16065);
  PutId(create, 24, kFirstPrimary);
  create[180] = 0x02 | 0x20;
  Queue(root, 515, create);

  std::vector<std::uint8_t> del(457, 0);
  del[3] = 0x40;
  PutText(del, 42, "SYSTEM     ");
  del[53] = 4;
  PutId(del, 141, kSecondByKey);
  Queue(root, 81, del);

  // Failed while it was queued: left out.
  Queue(root, 82, del, 65683);

  std::vector<std::uint8_t> copy(457, 0);
  copy[3] = 0x00;
  copy[4] = 0x03;  // at the beginning, with a size
  zbits::PutLE32(&copy[20], 20480);
  PutId(copy, 141, kFirstPrimary);
  PutId(copy, 297, kLogical);
  Queue(root, 88, copy);

  std::vector<std::uint8_t> move(181, 0);
  move[0] = 0x10 | 0x40;
  zbits::PutLE64(&move[4], 2048);
  zbits::PutLE64(&move[12], std::uint64_t{0x2'0000'0000} * 2 + 2);  // above 4 TB
  PutId(move, 24, kSecondByKey);
  Queue(root, 513, move);

  std::vector<std::uint8_t> wipe(164, 0);
  PutId(wipe, 4, kFirstPrimary);
  wipe[160] = 0x55;
  wipe[161] = 3;
  wipe[162] = 40;
  wipe[163] = 0x03;
  Queue(root, 269, wipe);

  std::vector<std::uint8_t> wipe2(174, 0);
  PutId(wipe2, 4, kDisk1);
  zbits::PutLE32(&wipe2[160], 7);
  zbits::PutLE16(&wipe2[164], 2);
  zbits::PutLE32(&wipe2[166], 1);
  Queue(root, 546, wipe2);

  // No command in the script language.
  std::vector<std::uint8_t> clear(462, 0);
  PutId(clear, 12, kDisk0);
  Queue(root, 44, clear);

  std::uint8_t child[4] = {};
  ASSERT_EQ(stubAct(0, 258, child, 4), 0u);
  CStep* step = ResolveStep(zbits::GetLE32(child));
  ASSERT_NE(step, nullptr);

  Queue(step, 274, BackupRecord("Weekly \"full\"\tset", "secret"));

  std::vector<std::uint8_t> restore(204 + 165 + 5 + 20, 0);
  zbits::PutLE32(&restore[16], 3);
  restore[20] = 1;
  zbits::PutLE32(&restore[24], 63);
  zbits::PutLE32(&restore[28], 40960);
  PutId(restore, 32, kLogical);
  PutText(restore, 188, "pw");
  zbits::PutLE16(&restore[204], 165 + 5 + 20);
  PutId(restore, 208, kFirstPrimary);
  PutText(restore, 204 + 164, "DISC1");
  PutText(restore, 204 + 170, "/arc/sys.zqa");
  Queue(step, 272, restore);

  std::vector<std::uint8_t> merge(400, 0);
  PutId(merge, 12, kFirstPrimary);
  zbits::PutLE32(&merge[172], 1);
  PutText(merge, 176, "pw");
  PutText(merge, 192, "merged");
  PutText(merge, 320, "/a/one.zqa");
  PutText(merge, 331, "/a/two");
  Queue(step, 281, merge);

  std::vector<std::uint8_t> label(169 + 12, 0);
  PutId(label, 12, kSecondByKey);
  PutText(label, 168, "DATA");
  Queue(step, 265, label);

  const std::string path = m_dir.File("session.qtv");
  std::vector<std::uint8_t> req = Request(0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x40, path);
  zbits::PutLE16(&req[16], 2026);
  zbits::PutLE16(&req[18], 1);
  zbits::PutLE16(&req[20], 15);
  zbits::PutLE16(&req[22], 2027);
  zbits::PutLE16(&req[24], 6);
  zbits::PutLE16(&req[26], 30);
  zbits::PutLE32(&req[40], 1);
  zbits::PutLE32(&req[44], 4);
  zbits::PutLE16(&req[48], 2);
  zbits::PutLE16(&req[50], 0x22);   // Monday, Friday
  zbits::PutLE16(&req[52], 0x801);  // January, December
  // Written from the child step, the walk starts at the root.
  ASSERT_EQ(Generate(req, zbits::GetLE32(child)), 0u);
  const std::string script = testrig::ReadFile(path);
  ExpectGolden(script, "session.qtv");
  // The password stays out of the script unless asked for.
  EXPECT_EQ(script.find("secret"), std::string::npos);

  std::vector<std::uint8_t> fromStep = Request(0x80 | 0x20, path);
  ASSERT_EQ(Generate(fromStep, zbits::GetLE32(child)), 0u);
  const std::string own = testrig::ReadFile(path);
  EXPECT_EQ(own.find("create /fs"), std::string::npos);
  EXPECT_NE(own.find("\tpwd = \"secret\"\r\n"), std::string::npos);
  EXPECT_NE(own.find("\tbase_pwd = \"secret\"\r\n"), std::string::npos);
  std::uint8_t back[4] = {};
  EXPECT_EQ(stubAct(zbits::GetLE32(child), 259, back, 4), 0u);
}

// The other commands, with every option clear: no operation trailers,
// apply at the end.
TEST_F(ScriptWriterTest, EveryCommandMatchesGolden) {
  StartEngine();
  CStep* root = ResolveStep(0);
  auto rec = [](std::size_t n) { return std::vector<std::uint8_t>(n, 0); };

  std::vector<std::uint8_t> r = rec(373);  // disk copy
  r[2] = 0x80;
  r[3] = 0x02;
  zbits::PutLE32(&r[8], 100000);
  PutId(r, 53, kDisk0);
  PutId(r, 209, kDisk1);
  Queue(root, 33, r);
  r = rec(462);
  PutId(r, 12, kDisk1);
  Queue(root, 43, r);
  r = rec(457);  // flags: active, hidden
  r[2] = 0x03;
  PutId(r, 141, kLogical);
  Queue(root, 82, r);
  r = rec(457);  // format 84 with a label; the volume has no file system yet
  PutText(r, 42, "NEWVOL     ");
  r[53] = 2;
  r[40] = 8;
  zbits::PutLE32(&r[36], 512);
  zbits::PutLE16(&r[34], 32);
  PutId(r, 141, kFirstPrimary);
  Queue(root, 84, r);
  r = rec(1707);  // format 516 without a label
  PutId(r, 4, kSecondByKey);
  r[165] = 8;
  zbits::PutLE32(&r[166], 4096);
  zbits::PutLE32(&r[178], 1);
  zbits::PutLE32(&r[190], 0);
  Queue(root, 516, r);
  r = rec(457);  // resize with the left boundary
  r[3] = 0x01;
  zbits::PutLE32(&r[116], 4096);
  zbits::PutLE32(&r[20], 30000);
  PutId(r, 141, kFirstPrimary);
  Queue(root, 87, r);
  r = rec(457);  // a copy that moves, to a position
  r[3] = 0x80;
  zbits::PutLE32(&r[116], 0x80000000u);  // past 2^31: written as the record holds it
  PutId(r, 141, kFirstPrimary);
  PutId(r, 297, kSecondByKey);
  Queue(root, 121, r);
  r = rec(176 + 20);
  PutId(r, 9, kFirstPrimary);
  PutText(r, 175, "/mnt/data");
  Queue(root, 103, r);
  r = rec(457);
  r[53] = 4;
  PutId(r, 141, kLogical);
  Queue(root, 105, r);
  r = rec(182);
  r[169] = 2;
  PutId(r, 4, kLogical);
  Queue(root, 521, r);
  for (const std::int32_t code : {107, 108, 109, 111, 112}) {
    r = rec(457);
    r[40] = 16;
    zbits::PutLE32(&r[36], 1024);
    zbits::PutLE16(&r[34], 6);
    PutId(r, 141, kFirstPrimary);
    Queue(root, code, r);
  }
  r = rec(1312);
  zbits::PutLE32(&r[1009], 0x12345678);
  r[344] = 0x83;
  PutId(r, 12, kFirstPrimary);
  for (const std::int32_t code : {113, 117, 119}) Queue(root, code, r);
  r = rec(164);
  PutId(r, 8, kLogical);
  Queue(root, 118, r);
  r = rec(165);  // SID change of a partition, no parameters
  zbits::PutLE32(&r[0], 165);
  PutId(r, 8, kFirstPrimary);
  Queue(root, 287, r);
  r = rec(200);  // of a disk, with parameters
  zbits::PutLE32(&r[0], 200);
  PutId(r, 8, kDisk0);
  PutText(r, 164, "/name=HOST");
  Queue(root, 287, r);
  r = rec(800);
  PutId(r, 20, kDisk0);
  PutId(r, 176, kFirstPrimary);
  PutId(r, 176 + 2 * 156, Id{13, 0, 3, 0, 1});
  Queue(root, 291, r);
  r = rec(340);
  PutId(r, 12, kFirstPrimary);
  PutId(r, 168, kSecondByKey);
  PutText(r, 324, "merged");
  Queue(root, 299, r);
  r = rec(168);
  r[4] = 1;
  PutId(r, 12, kDisk1);
  Queue(root, 303, r);
  r = rec(164);
  r[160] = 0x03;
  PutId(r, 4, kFirstPrimary);
  Queue(root, 327, r);
  r = rec(168);
  zbits::PutLE32(&r[160], 0x200 | 0x1 | 0x40);
  zbits::PutLE32(&r[164], 65536);
  PutId(r, 0, kFirstPrimary);
  Queue(root, 519, r);
  zbits::PutLE32(&r[160], 0x400);
  Queue(root, 519, r);
  r = rec(164);
  r[160] = 0x03;
  PutId(r, 0, kFirstPrimary);
  Queue(root, 537, r);
  r = rec(462);
  PutId(r, 12, kDisk0);
  Queue(root, 539, r);
  Queue(root, 540, r);
  r = rec(1421);  // a bootable hidden backup partition with boot-manager options
  zbits::PutLE64(&r[0], 100000);
  zbits::PutLE64(&r[8], 30000);
  PutId(r, 24, kDisk1);
  r[180] = 0x08 | 0x10 | 0x04 | 0x40;
  zbits::PutLE32(&r[1314], 1);
  zbits::PutLE16(&r[1318], 180);
  r[1322] = 60;
  PutText(r, 1323, "Press F2");
  Queue(root, 515, r);
  r = rec(1237);  // recovery environment
  zbits::PutLE32(&r[0], 3);
  zbits::PutLE32(&r[4], 2);
  PutText(r, 173, "/iso/rescue.iso");
  r[433] = 1;
  PutId(r, 438, kFirstPrimary);
  PutText(r, 594, "/rescue");
  zbits::PutLE32(&r[1130], 1);
  zbits::PutLE16(&r[1134], 90);
  r[1138] = 134;
  PutText(r, 1139, "Starting");
  for (const std::int32_t code : {776, 777, 778, 779, 780}) Queue(root, code, r);
  r = rec(1400);  // no command in the script language
  Queue(root, 548, r);

  const std::string path = m_dir.File("commands.qtv");
  std::vector<std::uint8_t> req = Request(0, path);
  ASSERT_EQ(Generate(req), 0u);
  ExpectGolden(testrig::ReadFile(path), "commands.qtv");
}

// A command that cannot be written ends the script with its error.
TEST_F(ScriptWriterTest, CommandFailures) {
  StartEngine();
  CStep* root = ResolveStep(0);
  const std::string path = m_dir.File("fail.qtv");
  struct Case {
    const char* what;
    std::int32_t code;
    std::uint32_t length, at, value;
    Id id;
    EngineError expect;
  } cases[] = {
      {"clear of a whole disk", 546, 174, 166, 0, kDisk0, 73730},
      {"wipe method above 9", 546, 174, 160, 10, kFirstPrimary, 69642},
      {"conversion to ext2", 105, 457, 53, 5, kFirstPrimary, 65555},
      {"recovery scenario 0", 776, 1237, 0, 0, kFirstPrimary, 69642},
      {"recovery system 4", 780, 1237, 4, 4, kFirstPrimary, 69642},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    while (root->GetQueueHead()) root->DropOperation(root->GetQueueHead());
    std::vector<std::uint8_t> r(c.length, 0);
    PutId(r, c.code == 546 ? 4 : c.code == 105 ? 141 : 438, c.id);
    if (c.code >= 776) zbits::PutLE32(&r[0], 1), zbits::PutLE32(&r[4], 1);
    zbits::PutLE32(&r[c.at], c.value);
    Queue(root, c.code, r);
    std::vector<std::uint8_t> req = Request(0, path);
    EXPECT_EQ(Generate(req), c.expect);
  }
  // The options of an uninstall describe only; their faults do not stop it.
  while (root->GetQueueHead()) root->DropOperation(root->GetQueueHead());
  std::vector<std::uint8_t> r(1237, 0);
  Queue(root, 778, r);
  std::vector<std::uint8_t> req = Request(0, path);
  EXPECT_EQ(Generate(req), 0u);
  EXPECT_NE(testrig::ReadFile(path).find(getMessage(662) + std::string("kvt uninstall\r\n\r\n")), std::string::npos);
}

// A write that fails part-way (the file-size limit here) is a file I/O
// error, and the partial script is removed.
TEST_F(ScriptWriterTest, FailedWriteLeavesNoScript) {
  StartEngine();
  const std::string path = m_dir.File("cut.qtv");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<std::uint8_t> req = Request(0x08, path);
    const std::uint32_t e = stubAct(0, 296, req.data(), static_cast<std::uint32_t>(req.size()));
    struct stat st {};
    ::_exit(e == 65563u && ::stat(path.c_str(), &st) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ScriptWriterTest, WeeklyAndMonthlyConditions) {
  StartEngine();
  const std::string path = m_dir.File("when.qtv");
  std::vector<std::uint8_t> weekly = Request(0x10, path);
  zbits::PutLE16(&weekly[16], 2026);
  zbits::PutLE16(&weekly[18], 3);
  zbits::PutLE16(&weekly[20], 1);
  zbits::PutLE32(&weekly[44], 2);
  zbits::PutLE16(&weekly[50], 0x7F);
  ASSERT_EQ(Generate(weekly), 0u);
  std::string s = testrig::ReadFile(path);
  EXPECT_NE(s.find("((year(nowtime) > 2026) or\r\n\t((year(nowtime) == 2026) and (month(nowtime) > 3)) or\r\n\t"
                   "((year(nowtime) == 2026) and (month(nowtime) == 3) and (dayofmonth(nowtime) >= 1))) and\r\n\t("
                   "(dayofweek(nowtime) == 0) or (dayofweek(nowtime) == 1) or (dayofweek(nowtime) == 2) or "
                   "(dayofweek(nowtime) == 3) or (dayofweek(nowtime) == 4) or (dayofweek(nowtime) == 5) or "
                   "(dayofweek(nowtime) == 6))))\r\nthen\r\n\texit(0)\r\nendif\r\n\r\n"),
            std::string::npos)
      << s;
  // Monthly by day numbers: days 1 and 31 of March.
  std::vector<std::uint8_t> monthly = Request(0x10, path);
  zbits::PutLE32(&monthly[44], 3);
  zbits::PutLE32(&monthly[48], 0x40000001);
  zbits::PutLE16(&monthly[52], 0x4);
  ASSERT_EQ(Generate(monthly), 0u);
  s = testrig::ReadFile(path);
  EXPECT_NE(s.find(" and\r\n\t((dayofmonth(nowtime) == 1) or (dayofmonth(nowtime) == 31)) and\r\n\t("
                   "(month(nowtime) == 3))))\r\n"),
            std::string::npos)
      << s;
  // Monthly by week with week 0: an empty week condition.
  std::vector<std::uint8_t> byWeek = Request(0x10, path);
  zbits::PutLE32(&byWeek[44], 4);
  zbits::PutLE16(&byWeek[50], 0x1);
  zbits::PutLE16(&byWeek[52], 0x1);
  ASSERT_EQ(Generate(byWeek), 0u);
  s = testrig::ReadFile(path);
  EXPECT_NE(s.find(" and\r\n\t() and\r\n\t((dayofweek(nowtime) == 0)) and\r\n\t((month(nowtime) == 1))))\r\n"),
            std::string::npos)
      << s;
}

TEST_F(ScriptWriterTest, CyclicTemplateMatchesGolden) {
  StartEngine();
  const std::string folder = m_dir.File("cyc");
  ::mkdir(folder.c_str(), 0700);
  const std::string templ =
      "// cyclic backup\r\n"
      "v_mode = PARAMETER(workmode) // mode\r\n"
      "v_disk = PARAMETER(dsk)\r\n"
      "v_part = PARAMETER(partn)\r\n"
      "v_count = PARAMETER(count)\r\n"
      "v_size = PARAMETER(size)\r\n"
      "v_dir = STRINGPARAMETER(dir) // folder\r\n"
      "img = $(v_dir)\r\n"
      "  options\r\n"
      "\tcmp = 9\r\n"
      "\t// a comment is dropped\r\n"
      "\tc mp = 1\r\n"
      "\tsplit_size = 100\r\n\r\n"
      "\tlabel = \"old\"\r\n"
      "store\r\n"
      "EXIT(value(v_ExitCode))\r\n";
  std::ofstream(folder + "/CYCLBCKP.QTV", std::ios::binary) << templ;
  Queue(ResolveStep(0), 274, BackupRecord("cyclic", ""));
  const std::string path = folder + "/cyclic.qtv";
  std::vector<std::uint8_t> req = Request(0x40, path);
  zbits::PutLE32(&req[60], 1);
  zbits::PutLE32(&req[64], 2);
  zbits::PutLE32(&req[68], 700);
  zbits::PutLE32(&req[72], 3);
  zbits::PutLE32(&req[76], 1);
  zbits::PutLE32(&req[80], 0xFFFFFFFF);
  PutText(req, 84, "/backups/cyclic/long-folder-name");
  ASSERT_EQ(Generate(req), 0u);
  ExpectGolden(testrig::ReadFile(path), "cyclic.qtv");

  // Lines that end with a bare line feed hold no block: copied unchanged.
  std::string bare = "options\ncmp = 1\nstore\n";
  std::ofstream(folder + "/CYCLBCKP.QTV", std::ios::binary | std::ios::trunc) << bare;
  std::vector<std::uint8_t> plain = Request(0, path);
  zbits::PutLE32(&plain[60], 1);
  ASSERT_EQ(Generate(plain), 0u);
  EXPECT_NE(testrig::ReadFile(path).find(getMessage(662) + bare), std::string::npos);

  // Missing and empty templates.
  std::ofstream(folder + "/CYCLBCKP.QTV", std::ios::binary | std::ios::trunc);
  EXPECT_EQ(Generate(plain), 69664u);
  ::unlink((folder + "/CYCLBCKP.QTV").c_str());
  EXPECT_EQ(Generate(plain), 65571u);
}

// Texts from outside cannot end their quotes or add lines; a refused text
// or a record offset outside the record fails the script, which is then
// not left behind.
TEST_F(ScriptWriterTest, OutsideTextsAndOffsetsCannotShapeTheScript) {
  StartEngine();
  const std::string path = m_dir.File("bad.qtv");
  struct Case {
    const char* what;
    std::string labelText;
    EngineError expect;
  } cases[] = {
      {"plain", "DATA", 0},
      {"quote", "A\"B", 0},
      {"line break", "x\"\r\nwipe disk", 69642},
      {"trailing backslash", "x\\", 69642},
      {"backslash before quote", "x\\\"", 69642},
      {"windows path", "C:\\data\\x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CStep* root = ResolveStep(0);
    while (root->GetQueueHead()) root->DropOperation(root->GetQueueHead());
    std::vector<std::uint8_t> label(169 + 32, 0);
    PutId(label, 12, kSecondByKey);
    PutText(label, 168, c.labelText);
    Queue(root, 265, label);
    std::vector<std::uint8_t> req = Request(0, path);
    EXPECT_EQ(Generate(req), c.expect);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    EXPECT_EQ(exists, c.expect == 0);
    if (exists) {
      const std::string s = testrig::ReadFile(path);
      std::string quoted;
      ASSERT_TRUE(AppendQuotedText(quoted, c.labelText));
      EXPECT_NE(s.find("label /setlabel = \"" + quoted + "\"\r\n\r\n"), std::string::npos) << s;
    }
  }
  EXPECT_EQ(std::string("A\\\"B"), [] {
    std::string q;
    AppendQuotedText(q, "A\"B");
    return q;
  }());

  // Backup records: offsets beyond the record, a stale exclusion handle.
  CStep* root = ResolveStep(0);
  while (root->GetQueueHead()) root->DropOperation(root->GetQueueHead());
  std::vector<std::uint8_t> backup = BackupRecord("c", "");
  zbits::PutLE32(&backup[1206], 5000);
  Queue(root, 274, backup);
  std::vector<std::uint8_t> req = Request(0, path);
  EXPECT_EQ(Generate(req), 69642u);
  root->DropOperation(root->GetQueueHead());
  backup = BackupRecord("c", "");
  zbits::PutLE32(&backup[1202], 12);  // inside the fixed fields
  Queue(root, 274, backup);
  EXPECT_EQ(Generate(req), 69642u);
  root->DropOperation(root->GetQueueHead());
  backup = BackupRecord("c", "");
  zbits::PutLE32(&backup[1198], 0xDEAD);
  Queue(root, 274, backup);
  EXPECT_EQ(Generate(req), 69642u);
  root->DropOperation(root->GetQueueHead());
  // A record shorter than the fields its command reads.
  std::vector<std::uint8_t> shortDelete(100, 0);
  Queue(root, 81, shortDelete);
  EXPECT_EQ(Generate(req), 69642u);
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

}  // namespace
