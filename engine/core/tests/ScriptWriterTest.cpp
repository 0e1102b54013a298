// The operation script writer: scripted sessions against golden scripts,
// the cyclic-backup template, and the texts, passwords and record offsets
// from outside that must not shape the script.
#include "engine/core/ScriptWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/ScriptRecords.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/VObject.h"
#include "vossel/vossel.h"

namespace {

std::string GoldenPath(const std::string& name) {
  const char* root = std::getenv("ZYNK_SOURCE_DIR");
  return std::string(root ? root : ".") + "/engine/core/tests/golden/scripts/" + name;
}

// The creation time is the only line that changes from run to run.
std::string ScrubTime(const std::string& text) {
  static const std::regex kTime("// Time of creation: [^\n]*\n");
  return std::regex_replace(text, kTime, "// Time of creation: <time>\n");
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
