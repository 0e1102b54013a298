// The store interface over a folder: opening, the files it writes and reads
// back, tasks, groups and refreshes.
#include "kadrem/src/Kadrem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kadrem/src/TaskFile.h"
#include "kadrem/src/tests/StoreDump.h"
#include "kadrem/src/tests/StoreFixture.h"

namespace {

using kadremtest::ReadFile;
using kadremtest::WriteFile;

// A "key  =value" line of a written file.
bool HasLine(const std::string& text, const std::string& key, const std::string& value) {
  std::size_t at = 0;
  while ((at = text.find("\n" + key, at)) != std::string::npos) {
    std::size_t p = at + 1 + key.size();
    while (p < text.size() && text[p] == ' ') ++p;
    if (text.compare(p, value.size() + 3, "=" + value + "\r\n") == 0) return true;
    ++at;
  }
  return false;
}

TEST(KadremStoreTest, OpensCreatesAndRefuses) {
  kadremtest::TestDir dir;
  const std::string folder = dir.Path("store");
  HKADREM h = nullptr, h2 = nullptr;
  EXPECT_EQ(InitKadrem(folder.c_str(), false, 0, nullptr, &h), KADREM_E_NO_MORE_ITEMS);  // no folder at all
  mkdir(folder.c_str(), 0755);
  EXPECT_EQ(InitKadrem(folder.c_str(), false, 0, nullptr, &h), KADREM_E_NO_MORE_ITEMS);
  ASSERT_EQ(InitKadrem(folder.c_str(), true, 0, nullptr, &h), 0u);
  EXPECT_EQ(access((folder + "/kadrem.ini").c_str(), F_OK), 0);
  EXPECT_EQ(InitKadrem((folder + "/").c_str(), false, 0, nullptr, &h2), KADREM_E_ALREADY_OPEN);
  HKADREMCLIENT c;
  EXPECT_EQ(FindFirstKadremClient(h, &c, nullptr), KADREM_E_NO_MORE_ITEMS);
  EXPECT_EQ(CloseKadrem(h, false), 0u);
  EXPECT_EQ(CloseKadrem(h, false), 87u);
  WriteFile(dir.Path("file"), "x");
  EXPECT_NE(InitKadrem(dir.Path("file").c_str(), true, 0, nullptr, &h), 0u);
  EXPECT_EQ(InitKadrem("", true, 0, nullptr, &h), 87u);
}

TEST(KadremStoreTest, ErrorTextsAndHelpers) {
  EXPECT_STREQ(GetKadremErrorText(KADREM_E_LOCKED), "Can't lock task (Client hang?)");
  EXPECT_STREQ(GetKadremErrorText(0xE0040603), "Unknown kadrem error 0xe0040603");
  // Only the store's own codes take the store's texts.
  EXPECT_STRNE(GetKadremErrorText(0xE0070601), "Unknown kadrem error 0xe0070601");
  EXPECT_STREQ(GetKadremErrorText(0), "");
  struct {
    const char* in;
    const char* out;
  } paths[] = {{"C:\\a\\b\\..\\c\\.\\d", "C:\\a\\c\\d"}, {"C:\\..", "C:\\"}, {"C:", "C:\\"}, {"/a/./b/", "\\a\\b\\"},
               {"\\\\srv\\share\\..\\..", "\\\\srv\\"}, {"a\\b\\.", "a\\b"}, {"..", "\\"}};
  for (const auto& p : paths) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", p.in);
    CanonicalizePath(buf);
    EXPECT_STREQ(buf, std::string(p.out).substr(0, std::strlen(p.in)).c_str()) << p.in;
  }
  GUID g;
  ASSERT_TRUE(TextToGuid("{0123ABCD-4567-89AB-CDEF-0123456789AB}", &g));
  char text[64];
  EXPECT_EQ(GuidToText(g, text, sizeof text), 38u);
  EXPECT_STREQ(text, "{0123ABCD-4567-89AB-CDEF-0123456789AB}");
  EXPECT_FALSE(TextToGuid("{0123ABCD-4567-89AB-CDEF-0123456789}", &g));
  // Texts are cut to their fields on a character boundary, line ends made blanks.
  char field[8];
  CopyFieldText(field, sizeof field, "ab\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_STREQ(field, "ab\xc3\xa9\xc3\xa9");
  CopyFieldText(field, sizeof field, "a\r\nb");
  EXPECT_STREQ(field, "a  b");
  std::uint8_t mac[6];
  EXPECT_TRUE(TextToMac("00-1a-2b-3c-4d-5e", mac));
  EXPECT_EQ(mac[5], 0x5e);
  EXPECT_FALSE(TextToMac("00-1a-2b", mac));
}

// task.ini as an agent (of some version) may leave it.
TEST(KadremStoreTest, ReadsTaskIniByItsRules) {
  kadremtest::Store s;
  const std::string ok = "{11111111-0000-0000-0000-000000000001}";
  auto client = [&](const char* name, const std::string& text) {
    mkdir(s.dir.Path(name).c_str(), 0755);
    WriteFile(s.dir.Path(name) + "/TASK.INI", text);
  };
  client("old", "[Vandrel Shared Directory Client]\nVersion=1.5\nTasks=3\n"
                "[Task2]\nName=Dup\nScript=x\nGuid=" + ok + "\nTime=10:00 on 2008-01-01\n"
                "[Task1]\nName=A\nScript=..\\a.qtv\nGuid=" + ok + "\nTime=10:00 every day, starting 2008-01-01\n"
                "Status=running\nTimeSlice=30 min\nExecuted=15\nNextExecute=10:00 every day, starting 2008-01-01\n"
                "ScriptStatus9=9\nScriptStatus10=10\n"
                "[Task0]\nName=P\nScript=../p.qtv\nGuid={11111111-0000-0000-0000-000000000002}\n"
                "Time=10:00 on 2008-01-01\nStatus=Paused\n");
  client("new", "[Vandrel Shared Directory Client]\nVersion=2.0\n");
  client("bare", "[Vandrel Shared Directory Client]\nTasks=1\n[Task0]\nName=T\nScript=t\nGuid=" + ok +
                     "\nTime=sometime\n");
  mkdir(s.dir.Path("nofile").c_str(), 0755);
  ASSERT_EQ(s.Open(), 0u);
  EXPECT_EQ(s.Client("new"), nullptr);
  EXPECT_EQ(s.Client("nofile"), nullptr);
  HKADREMCLIENT bare = s.Client("bare");
  ASSERT_NE(bare, nullptr);
  HKADREMTASK t;
  EXPECT_EQ(FindFirstKadremTask(bare, false, &t, nullptr, nullptr), KADREM_E_NO_MORE_ITEMS);  // bad time
  HKADREMCLIENT old = s.Client("old");
  ASSERT_NE(old, nullptr);
  KADREM_TASK rec;
  std::uint32_t flags;
  ASSERT_EQ(FindFirstKadremTask(old, false, &t, &rec, &flags), 0u);
  EXPECT_STREQ(rec.name, "A");
  EXPECT_EQ(rec.status, KADREM_STATUS_RUNNING);
  EXPECT_EQ(rec.timeSlice, 30);
  EXPECT_EQ(rec.executed, 15u);
  EXPECT_EQ(rec.runs[9].scriptStatus, 9u);
  EXPECT_STREQ(rec.nextExecute, "");
  EXPECT_EQ(std::string(rec.script), s.dir.path() + "/a.qtv");
  EXPECT_EQ(flags, 0u);  // running
  ASSERT_EQ(FindNextKadremTask(&t, &rec, &flags), 0u);
  EXPECT_STREQ(rec.name, "P");
  EXPECT_EQ(rec.status, KADREM_STATUS_NONE);
  EXPECT_EQ(flags, KADREM_TASK_CAN_DELETE);
  EXPECT_EQ(FindNextKadremTask(&t, &rec, &flags), KADREM_E_NO_MORE_ITEMS);
  // Written back: the words of the statuses, 1.2, ten run entries at most.
  ASSERT_EQ(ModifyKadremClient(old, "about", nullptr), 0u);
  const std::string text = ReadFile(s.dir.Path("old") + "/TASK.INI");
  EXPECT_TRUE(HasLine(text, "Status", "Unknown")) << text;
  EXPECT_TRUE(HasLine(text, "Status", "Running")) << text;
  EXPECT_TRUE(HasLine(text, "Version", "1.2")) << text;
  EXPECT_TRUE(HasLine(text, "TimeSlice", "30 min")) << text;
  EXPECT_TRUE(HasLine(text, "Features", "0x0")) << text;
  EXPECT_EQ(text.find("ScriptStatus10"), std::string::npos) << text;
}

TEST(KadremStoreTest, TasksNamesScriptsAndDeletes) {
  kadremtest::Store s;
  kadremtest::MakeClient(s.dir.path(), "pc1", "00-11-22-33-44-55");
  ASSERT_EQ(s.Open(), 0u);
  HKADREMCLIENT c = s.Client("pc1");
  ASSERT_NE(c, nullptr);
  const std::string script = s.Script("run.qtv");
  const char* daily = "10:00 every day, starting 2008-01-01";
  HKADREMTASK a, b, d;
  ASSERT_EQ(AddKadremTask(c, nullptr, "backup", nullptr, daily, script.c_str(), 1, 0, &a), 0u);
  ASSERT_EQ(AddKadremTask(c, nullptr, "Backup", nullptr, daily, script.c_str(), 0, 0, &b), 0u);
  ASSERT_EQ(AddKadremTask(c, nullptr, "Backup", "two\nScript=/etc/evil", daily, script.c_str(), 0, 5, &d), 0u);
  KADREM_TASK rec;
  ASSERT_EQ(GetKadremTaskInfo(d, &rec, nullptr), 0u);
  EXPECT_STREQ(rec.name, "Backup(1)");
  EXPECT_STREQ(rec.description, "two Script=/etc/evil");  // one line, no key of its own
  EXPECT_EQ(std::string(rec.script), script);
  EXPECT_TRUE(rec.nextExecute[0] != 0 && std::strstr(rec.nextExecute, " on ") != nullptr) << rec.nextExecute;
  ASSERT_EQ(GetKadremTaskInfo(a, &rec, nullptr), 0u);
  EXPECT_EQ(rec.wakeOnLan, 1);
  const std::string ini = ReadFile(s.dir.Path("pc1/task.ini"));
  EXPECT_EQ(ini.find("\nScript=/etc"), std::string::npos);
  EXPECT_NE(ini.find("..\\run.qtv"), std::string::npos);
  // A long name keeps its suffix within 63 bytes.
  const std::string longName(63, 'n');
  HKADREMTASK l1, l2;
  ASSERT_EQ(AddKadremTask(c, nullptr, longName.c_str(), nullptr, daily, script.c_str(), 0, 0, &l1), 0u);
  ASSERT_EQ(AddKadremTask(c, nullptr, longName.c_str(), nullptr, daily, script.c_str(), 0, 0, &l2), 0u);
  ASSERT_EQ(GetKadremTaskInfo(l2, &rec, nullptr), 0u);
  EXPECT_EQ(std::string(rec.name), std::string(60, 'n') + "(0)");
  // Scripts outside the store have no place in a task.
  HKADREMTASK x;
  EXPECT_EQ(AddKadremTask(c, nullptr, "out", nullptr, daily, "/etc/passwd", 0, 0, &x), KADREM_E_NO_RELATIVE_SCRIPT);
  EXPECT_EQ(AddKadremTask(c, nullptr, "out", nullptr, daily, (s.dir.path() + "/../x.qtv").c_str(), 0, 0, &x),
            KADREM_E_NO_RELATIVE_SCRIPT);
  EXPECT_EQ(AddKadremTask(c, nullptr, "", nullptr, daily, script.c_str(), 0, 0, &x), 87u);
  // Same values change nothing; a schedule change makes Done Assigned.
  const std::uint32_t done = KADREM_STATUS_DONE;
  ASSERT_EQ(ModifyKadremTask(a, &done, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  const std::string before = ReadFile(s.dir.Path("pc1/task.ini"));
  ASSERT_EQ(ModifyKadremTask(a, &done, "BACKUP", "", daily, script.c_str(), nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ReadFile(s.dir.Path("pc1/task.ini")), before);
  ASSERT_EQ(ModifyKadremTask(a, &done, nullptr, nullptr, "11:00 every day, starting 2008-01-01", nullptr, nullptr,
                             nullptr, nullptr),
            0u);
  ASSERT_EQ(GetKadremTaskInfo(a, &rec, nullptr), 0u);
  EXPECT_EQ(rec.status, KADREM_STATUS_ASSIGNED);
  const std::uint32_t bad = 3;
  EXPECT_EQ(ModifyKadremTask(a, &bad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 87u);

  // Deleting removes the run logs of the folder, and nothing outside it.
  std::uint32_t ignored = 0;
  RefreshKadrem(s.h, &ignored);
  TaskFileData data;
  ASSERT_EQ(ReadTaskFile(s.dir.Path("pc1"), &data), 0u);
  for (KADREM_TASK& t : data.tasks)
    if (std::strcmp(t.name, "Backup(0)") == 0) {
      t.executed = 3;
      std::strcpy(t.runs[0].log, "a.log");
      std::strcpy(t.runs[1].log, "b.log");
      std::strcpy(t.runs[2].log, "../victim");
    }
    else if (std::strcmp(t.name, "backup") == 0) {
      t.status = KADREM_STATUS_RUNNING;
    }
  ASSERT_EQ(WriteTaskFile(s.dir.Path("pc1"), data), 0u);
  WriteFile(s.dir.Path("pc1/a.log"), "a");
  WriteFile(s.dir.Path("pc1/b.log"), "b");
  WriteFile(s.dir.Path("victim"), "keep");
  std::uint32_t changes = 0;
  ASSERT_EQ(RefreshKadrem(s.h, &changes), 0u);
  EXPECT_EQ(changes, 0x4u);
  {
    // A delete whose write fails keeps the task and its logs.
    SetKadremLockRetry(5, 5);
    TaskLock held;
    ASSERT_EQ(held.Take(s.dir.Path("pc1")), 0u);
    EXPECT_EQ(DeleteKadremTask(b), KADREM_E_LOCKED);
    EXPECT_EQ(GetKadremTaskInfo(b, &rec, nullptr), 0u);
    EXPECT_EQ(access(s.dir.Path("pc1/a.log").c_str(), F_OK), 0);
    SetKadremLockRetry(5, 1000);
  }
  EXPECT_EQ(DeleteKadremTask(b), 0u);
  EXPECT_NE(access(s.dir.Path("pc1/a.log").c_str(), F_OK), 0);
  EXPECT_NE(access(s.dir.Path("pc1/b.log").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(s.dir.Path("victim")), "keep");
  EXPECT_EQ(DeleteKadremTask(a), KADREM_E_TASK_RUNNING);
  EXPECT_EQ(DeleteAllKadremTasks(c), KADREM_E_TASK_RUNNING);
  HKADREMTASK t;
  ASSERT_EQ(FindFirstKadremTask(c, false, &t, &rec, nullptr), 0u);
  EXPECT_EQ(t, a);
  EXPECT_EQ(FindNextKadremTask(&t, &rec, nullptr), KADREM_E_NO_MORE_ITEMS);
}

TEST(KadremStoreTest, GroupsAndSharedTasks) {
  kadremtest::Store s;
  for (const char* n : {"pc1", "pc2", "pc3"}) kadremtest::MakeClient(s.dir.path(), n);
  ASSERT_EQ(s.Open(), 0u);
  HKADREMGROUP sales, other;
  ASSERT_EQ(CreateKadremGroup(s.h, "SALES", "", &sales), 0u);
  EXPECT_EQ(CreateKadremGroup(s.h, "Sales", nullptr, &other), KADREM_E_NAME_EXISTS);
  ASSERT_EQ(ModifyKadremGroup(sales, "Sales", nullptr), 0u);
  KADREM_GROUP_INFO gi;
  ASSERT_EQ(FindFirstKadremGroup(s.h, &other, &gi), 0u);
  EXPECT_STREQ(gi.name, "SALES");  // only the letter case differed
  ASSERT_EQ(AddKadremClientToGroup(sales, s.Client("pc1")), 0u);
  const std::string script = s.Script("g.qtv");
  const char* daily = "09:00 every day, starting 2008-01-01";
  ASSERT_EQ(AddKadremTaskToGroup(sales, nullptr, "G", nullptr, daily, script.c_str(), 0, 0), 0u);
  KADREM_TASK rec;
  std::uint32_t flags;
  EXPECT_EQ(FindFirstKadremCommonTask(sales, false, &rec, &flags), KADREM_E_NO_MORE_ITEMS);  // one member
  HKADREMTASK t;
  ASSERT_EQ(FindFirstKadremTask(s.Client("pc1"), false, &t, &rec, &flags), 0u);
  EXPECT_EQ(flags, 3u);
  ASSERT_EQ(AddKadremClientToGroup(sales, s.Client("pc2")), 0u);  // gets nothing: the set was empty
  ASSERT_EQ(AddKadremTaskToGroup(sales, nullptr, "H", nullptr, daily, script.c_str(), 0, 0), 0u);
  ASSERT_EQ(FindFirstKadremCommonTask(sales, false, &rec, &flags), 0u);
  EXPECT_STREQ(rec.name, "H");
  EXPECT_EQ(flags, 3u);
  ASSERT_EQ(AddKadremClientToGroup(sales, s.Client("pc3")), 0u);  // is handed H
  ASSERT_EQ(FindFirstKadremTask(s.Client("pc3"), false, &t, &rec, &flags), 0u);
  EXPECT_STREQ(rec.name, "H");
  EXPECT_EQ(flags, 0u);
  ASSERT_EQ(FindFirstKadremCommonTask(s.h, true, &rec, &flags), 0u);  // every client has H
  EXPECT_EQ(AddKadremClientToGroup(sales, s.Client("pc3")), KADREM_E_NAME_EXISTS);  // has H already
  ASSERT_EQ(RemoveKadremClientToGroup(sales, s.Client("pc3")), 0u);
  EXPECT_EQ(FindFirstKadremTask(s.Client("pc3"), false, &t, &rec, &flags), KADREM_E_NO_MORE_ITEMS);
  EXPECT_EQ(RemoveKadremClientToGroup(sales, s.Client("pc3")), 87u);
  // Group changes are in kadrem.ini at once.
  const std::string ini = ReadFile(s.dir.Path("kadrem.ini"));
  EXPECT_TRUE(HasLine(ini, "Name", "SALES")) << ini;
  EXPECT_EQ(ini.find("Description"), std::string::npos) << ini;
}

// Every client, group, task and template, as a second process reads them.
TEST(KadremStoreTest, SecondProcessReadsTheStoreExactly) {
  kadremtest::Store s;
  for (const char* n : {"alpha", "beta", "gamma", "delta"}) kadremtest::MakeClient(s.dir.path(), n, "00-0a-0b-0c-0d-0e");
  ASSERT_EQ(s.Open(), 0u);
  const std::string script = s.Script("all.qtv");
  mkdir(s.dir.Path("scripts").c_str(), 0755);
  const std::string deep = s.dir.Path("scripts/deep.qtv");
  WriteFile(deep, "x");
  HKADREMGROUP g1, g2;
  ASSERT_EQ(CreateKadremGroup(s.h, "First", "the first\tgroup", &g1), 0u);
  ASSERT_EQ(CreateKadremGroup(s.h, "Second", nullptr, &g2), 0u);
  ASSERT_EQ(AddKadremClientToGroup(g1, s.Client("alpha")), 0u);
  ASSERT_EQ(AddKadremClientToGroup(g1, s.Client("beta")), 0u);
  ASSERT_EQ(AddKadremClientToGroup(g2, s.Client("gamma")), 0u);
  ASSERT_EQ(AddKadremTaskToGroup(g1, nullptr, "Weekly", "for the first", "08:00 every Mon,Fri of every 2 weeks, starting 2008-09-05",
                                 deep.c_str(), 1, 45),
            0u);
  GUID guid;
  ASSERT_TRUE(TextToGuid("{ABCDEF01-2345-6789-ABCD-EF0123456789}", &guid));
  ASSERT_EQ(AddKadremTaskToAll(s.h, &guid, &guid, "Everyone", nullptr, "23:59 on day 31 of every month, starting 2009-01-01",
                               script.c_str(), 0, 0),
            0u);
  HKADREMTASK t;
  ASSERT_EQ(AddKadremTask(s.Client("delta"), nullptr, "Once", "just once", "07:05 on 2009-01-02", script.c_str(), 0, 0, &t), 0u);
  ASSERT_EQ(AddKadremTemplate(s.h, "Template A", "a template", nullptr, deep.c_str(), 0, 10, &t), 0u);
  ASSERT_EQ(ModifyKadremTask(t, nullptr, nullptr, nullptr, nullptr, nullptr, "Backups", nullptr, nullptr), 0u);
  ASSERT_EQ(AddKadremTemplate(s.h, "Template B", nullptr, nullptr, script.c_str(), 0, 0, &t), 0u);
  ASSERT_EQ(ModifyKadremClient(s.Client("beta"), "second floor", "Beta PC"), 0u);
  const std::string mine = kadremtest::DumpStore(s.h);
  ASSERT_EQ(CloseKadrem(s.h, false), 0u);
  s.h = nullptr;
  std::string theirs;
  ASSERT_EQ(kadremtest::RunAgent({"dump", s.dir.path()}, &theirs), 0);
  EXPECT_EQ(theirs, mine);
  EXPECT_NE(mine.find("Template A"), std::string::npos);
  EXPECT_NE(mine.find("common"), std::string::npos);
  EXPECT_NE(mine.find("all "), std::string::npos);
  // And this process, opened again, reads the same.
  ASSERT_EQ(s.Open(false), 0u);
  EXPECT_EQ(kadremtest::DumpStore(s.h), mine);
}

TEST(KadremStoreTest, RefreshMergesWhatAgentsChanged) {
  kadremtest::Store s;
  for (const char* n : {"pc1", "pc2", "pc3"}) kadremtest::MakeClient(s.dir.path(), n);
  SetKadremLockRetry(5, 10);
  ASSERT_EQ(s.Open(), 0u);
  HKADREMGROUP g;
  ASSERT_EQ(CreateKadremGroup(s.h, "G", nullptr, &g), 0u);
  ASSERT_EQ(AddKadremClientToGroup(g, s.Client("pc3")), 0u);
  HKADREMTASK t;
  const std::string script = s.Script("r.qtv");
  ASSERT_EQ(AddKadremTask(s.Client("pc1"), nullptr, "T", nullptr, "10:00 on 2030-01-01", script.c_str(), 0, 0, &t), 0u);
  std::uint32_t changes = 99;
  ASSERT_EQ(RefreshKadrem(s.h, &changes), 0u);
  EXPECT_EQ(changes, 0u);
  // The agent of pc1 runs the task.
  TaskFileData data;
  ASSERT_EQ(ReadTaskFile(s.dir.Path("pc1"), &data), 0u);
  data.tasks[0].status = KADREM_STATUS_DONE;
  data.tasks[0].executed = 1;
  ASSERT_EQ(WriteTaskFile(s.dir.Path("pc1"), data), 0u);
  ASSERT_EQ(RefreshKadrem(s.h, &changes), 0u);
  EXPECT_EQ(changes, 0x4u);
  KADREM_TASK rec;
  ASSERT_EQ(GetKadremTaskInfo(t, &rec, nullptr), 0u);
  EXPECT_EQ(rec.status, KADREM_STATUS_DONE);
  // A client folder goes, one comes.
  std::filesystem::remove_all(s.dir.Path("pc2"));
  kadremtest::MakeClient(s.dir.path(), "pc4");
  ASSERT_EQ(RefreshKadrem(s.h, &changes), 0u);
  EXPECT_EQ(changes, 0x3u);
  HKADREMCLIENT first;
  KADREM_CLIENT_INFO ci;
  ASSERT_EQ(FindFirstKadremClient(s.h, &first, &ci), 0u);
  EXPECT_STREQ(ci.folder, "pc4");
  EXPECT_EQ(s.Client("pc2"), nullptr);
  // A client whose lock stays held keeps its tasks and groups.
  {
    TaskLock held;
    ASSERT_EQ(held.Take(s.dir.Path("pc3")), 0u);
    ASSERT_EQ(RefreshKadrem(s.h, &changes), 0u);
    EXPECT_EQ(changes & 0x2u, 0u);
    HKADREMCLIENT pc3 = s.Client("pc3");
    ASSERT_NE(pc3, nullptr);
    HKADREMCLIENT member;
    ASSERT_EQ(FindFirstKadremGroupClient(g, &member, &ci), 0u);
    EXPECT_EQ(ci.state, KADREM_CLIENT_LOCKED);
    EXPECT_EQ(ModifyKadremClient(pc3, "busy", nullptr), KADREM_E_LOCKED);
  }
  ASSERT_EQ(RefreshKadrem(s.h, &changes), 0u);
  ASSERT_EQ(FindFirstKadremGroupClient(g, &first, &ci), 0u);
  EXPECT_EQ(ci.state, KADREM_CLIENT_LOADED);
  SetKadremLockRetry(5, 1000);
}

}  // namespace
