// Interchange with hivex: hives written by hivexsh and Win::Hivex are read
// exactly, and what the library writes reads back exactly in hivexregedit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "reg/tests/HiveTestUtil.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using namespace regtest;

using testrig::RunTool;
using testrig::RunResult;
using testrig::TempDir;

#define REQUIRE_HIVEX()           \
  do {                            \
    ZREQUIRE_TOOL("hivexsh");     \
    ZREQUIRE_TOOL("hivexregedit"); \
    ZREQUIRE_TOOL("hivexget");    \
    ZREQUIRE_TOOL("perl");        \
  } while (0)

// The test's own copy of a hive with most value forms, made by hivexsh and
// Win::Hivex from an empty hive of ours (a shared fixture, see
// recipes/HiveRecipes.cpp).
std::string MakeHivexHive(const TempDir& dir, std::uint32_t minor) {
  std::string path = testrig::PrivateCopy("hivex-minor" + std::to_string(minor), dir, "hivex.hive");
  EXPECT_FALSE(path.empty());
  return path;
}

TEST(RegHivex, HivexMadeHivesReadExactly) {
  REQUIRE_HIVEX();
  for (std::uint32_t minor : {3u, 5u}) {
    TempDir dir;
    std::string path = MakeHivexHive(dir, minor);
    Tree want = ExportWithHivex(path);
    ASSERT_GT(want.size(), 8u);
    OpenHive h;
    ASSERT_EQ(h.Open(path, false), 0u);
    EXPECT_FALSE(h.hive->IsReadOnly());
    EXPECT_EQ(DiffTrees(want, ExportWithLibrary(h.hive)), "") << "minor " << minor;
    RegHiveStats st;
    EXPECT_EQ(RegHiveCheck(h.hive, &st), 0u);
    EXPECT_EQ(static_cast<std::size_t>(st.keys), want.size());
    std::uint32_t k = 0;
    // Every key hivex lists is found by path, whatever order hivex gave its
    // index ("_" sorts before letters for it, after them for Windows).
    for (const auto& [path, values] : want) {
      if (path == "\\") continue;
      EXPECT_EQ(RegHiveOpenKey(h.hive, 0, path.data(), false, static_cast<std::uint32_t>(path.size()), &k), 0u)
          << path;
      for (const auto& [name, value] : values) {
        const void* data;
        std::uint32_t size, type;
        EngineError e = RegHiveQueryValue(h.hive, k, name.data(), false, static_cast<std::uint32_t>(name.size()),
                                          &data, &size, &type);
        EXPECT_TRUE(e == 0 || e == regerr::kBigData) << path << " : " << name;
        EXPECT_EQ(type, value.type);
        EXPECT_EQ(size, value.data.size());
      }
    }
    EXPECT_EQ(RegHiveOpenKey(h.hive, 0, "Software\\Vendor\\K\xe4se", false, 20, &k), 0u) << "Latin-1 names";
    EXPECT_EQ(RegHiveOpenKey(h.hive, 0, "software\\VENDOR\\K\xc4SE", false, 20, &k), 0u) << "matched in any case";
    std::uint32_t dw = 0;
    ASSERT_EQ(RegHiveOpenKey(h.hive, 0, "System\\Select", false, 13, &k), 0u);
    EXPECT_EQ(RegHiveQueryDword(h.hive, k, "Current", false, 7, &dw), 0u);
    EXPECT_EQ(dw, 1u);
  }
}

// Applies the same edits to the hive (through RegHive*) and to a model tree.
struct Editor {
  CRegHive* hive;
  Tree* model;
  std::uint32_t Key(const std::string& path) {
    std::uint32_t k = 0;
    EXPECT_EQ(RegHiveOpenKey(hive, 0, path.data(), false, static_cast<std::uint32_t>(path.size()), &k), 0u) << path;
    return k;
  }
  std::uint32_t Create(const std::string& parent, const std::string& name) {
    std::uint32_t k = 0;
    EXPECT_EQ(RegHiveCreateKey(hive, Key(parent), name.data(), false, static_cast<std::uint32_t>(name.size()), &k),
              0u);
    (*model)[(parent == "\\" ? "" : parent) + "\\" + name];
    return k;
  }
  void Set(const std::string& path, const std::string& name, std::uint32_t type, const std::string& data) {
    ASSERT_EQ(RegHiveSetValue(hive, Key(path), name.data(), false, static_cast<std::uint32_t>(name.size()), type,
                              data.data(), static_cast<std::uint32_t>(data.size())),
              0u);
    (*model)[path][name] = Value{type, std::vector<std::uint8_t>(data.begin(), data.end())};
  }
  void DeleteValue(const std::string& path, const std::string& name) {
    ASSERT_EQ(RegHiveDeleteValue(hive, Key(path), name.data(), false, static_cast<std::uint32_t>(name.size())), 0u);
    (*model)[path].erase(name);
  }
  void DeleteKey(const std::string& path) {
    ASSERT_EQ(RegHiveDeleteKey(hive, Key(path)), 0u);
    model->erase(path);
  }
  void RenameValue(const std::string& path, const std::string& from, const std::string& to) {
    std::vector<char> buf(1 << 20);
    std::uint32_t size = 0, type = 0;
    ASSERT_EQ(RegHiveReadValue(hive, Key(path), from.data(), false, static_cast<std::uint32_t>(from.size()),
                               buf.data(), static_cast<std::uint32_t>(buf.size()), &size, &type),
              0u);
    Set(path, to, type, std::string(buf.data(), size));
    DeleteValue(path, from);
  }
  void RenameKey(const std::string& parent, const std::string& from, const std::string& to) {
    std::string path = (parent == "\\" ? "" : parent) + "\\" + from;
    std::uint32_t k = Key(path);
    ASSERT_EQ(RegHiveRenameKey(hive, k, to.data(), false, static_cast<std::uint32_t>(to.size()), &k), 0u);
    std::string now = (parent == "\\" ? "" : parent) + "\\" + to;
    Tree moved;
    for (auto it = model->begin(); it != model->end();) {
      if (it->first == path || it->first.rfind(path + "\\", 0) == 0) {
        moved[now + it->first.substr(path.size())] = it->second;
        it = model->erase(it);
      } else {
        ++it;
      }
    }
    model->insert(moved.begin(), moved.end());
  }
};

std::string Blob(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xFF);
  return s;
}

TEST(RegHivex, EditsAreSeenExactlyByHivex) {
  REQUIRE_HIVEX();
  for (std::uint32_t minor : {3u, 5u}) {
    TempDir dir;
    std::string path = MakeHivexHive(dir, minor);
    Tree model = ExportWithHivex(path);
    {
      OpenHive h;
      ASSERT_EQ(h.Open(path, true), 0u);
      Editor ed{h.hive, &model};
      ed.Create("\\", "Many");
      char name[32];
      for (int i = 0; i < 10000; ++i) {
        std::snprintf(name, sizeof name, "Key%05d", (i * 7919) % 10000);
        ed.Create("\\Many", name);
      }
      for (int i = 0; i < 10000; i += 97) {
        std::snprintf(name, sizeof name, "\\Many\\Key%05d", i);
        ed.DeleteKey(name);
      }
      ed.Create("\\", "Values");
      for (int i = 0; i < 300; ++i) {
        std::snprintf(name, sizeof name, "Value %03d", i);
        ed.Set("\\Values", name, i % 2 ? 3 : 1, Blob(static_cast<std::size_t>(i % 40), static_cast<unsigned>(i)));
      }
      ed.Set("\\Values", "Big20k", 3, Blob(20000, 1));
      ed.Set("\\Values", "Big100k", 3, Blob(100000, 2));
      ed.Set("\\Values", "Exactly16344", 3, Blob(16344, 3));
      ed.Set("\\Values", "Value 007", 4, "\x01\x02\x03\x04");
      ed.DeleteValue("\\Values", "Value 100");
      ed.RenameValue("\\Values", "Value 200", "Renamed 200");
      ed.Set("\\Software\\Vendor", "Blob", 3, Blob(30000, 9));  // plain hivex cell to big data
      ed.Set("\\Large", "v100k", 3, "short");
      ed.Set("\\Large", "v20k", 3, Blob(20000, 5));  // same length: rewritten as big data from minor 5
      ed.DeleteKey("\\Software\\Vendor\\Sub1");
      ed.RenameKey("\\Software", "Vendor", "Maker");
      ed.RenameKey("\\Many", "Key00001", "Key99999 renamed with a much longer name");
    }
    Tree got = ExportWithHivex(path);
    EXPECT_EQ(DiffTrees(model, got), "") << "minor " << minor;
    // hivexget reaches single values through the indexes hivex builds itself.
    RunResult r = RunTool({"hivexget", path, "\\Many\\Key09998"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunTool({"hivexget", path, "\\Software\\Maker", "Path"});
    EXPECT_EQ(r.out, "%SystemRoot%\\system32\n");
    // And the library reads its own result the same way.
    OpenHive h;
    ASSERT_EQ(h.Open(path, false), 0u);
    EXPECT_EQ(DiffTrees(model, ExportWithLibrary(h.hive)), "");
    EXPECT_EQ(RegHiveCheck(h.hive, nullptr), 0u);
    std::uint32_t large = 0;
    const void* data;
    std::uint32_t size, type;
    ASSERT_EQ(RegHiveOpenKey(h.hive, 0, "Large", false, 5, &large), 0u);
    EXPECT_EQ(RegHiveQueryValue(h.hive, large, "v20k", false, 4, &data, &size, &type),
              minor >= 5 ? regerr::kBigData : 0u);
    EXPECT_EQ(size, 20000u);
    EXPECT_EQ(h.hive->Header().checksum, CRegHive::Checksum(h.hive->Header()));
  }
}

// Big data round the segment size and far beyond it: every segment, the last
// one too, is a cell hivex takes the value's bytes from.
TEST(RegHivex, BigDataOfEverySizeReadsExactlyInHivex) {
  REQUIRE_HIVEX();
  TempDir dir;
  const std::string path = dir.File("big.hive");
  WriteBytes(path, RegBuildEmptyHive(5));
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t n = 16344; n <= 16360; ++n) sizes.push_back(n);
  for (std::uint32_t n : {2 * 16344u, 2 * 16344u + 1, 65536u, 100001u, 1u << 20}) sizes.push_back(n);
  Tree model = ExportWithHivex(path);
  {
    OpenHive h;
    ASSERT_EQ(h.Open(path, true), 0u);
    Editor ed{h.hive, &model};
    ed.Create("\\", "Big");
    for (std::uint32_t n : sizes) ed.Set("\\Big", "v" + std::to_string(n), 3, Blob(n, n));
    EXPECT_EQ(RegHiveCheck(h.hive, nullptr), 0u);
  }
  EXPECT_EQ(DiffTrees(model, ExportWithHivex(path)), "");
  // hivexget on its own path, for the one-byte tail and the largest value.
  for (std::uint32_t n : {16345u, 1u << 20}) {
    const RunResult r = RunTool({"hivexget", path, "\\Big", "v" + std::to_string(n)});
    EXPECT_EQ(r.status, 0) << n << ": " << r.err;
    EXPECT_TRUE(r.out == Blob(n, n)) << n << " bytes written, " << r.out.size() << " read";
  }
}

TEST(RegHivex, HostFileIsReplacedOnlyWhenChanged) {
  REQUIRE_HIVEX();
  TempDir dir;
  std::string path = MakeHivexHive(dir, 5);
  auto before = ReadBytes(path);
  struct stat st1 {}, st2 {};
  ASSERT_EQ(::stat(path.c_str(), &st1), 0);
  {
    OpenHive h;
    ASSERT_EQ(h.Open(path, true), 0u);
    std::uint32_t k;
    ASSERT_EQ(RegHiveOpenKey(h.hive, 0, "Software", false, 8, &k), 0u);
    ASSERT_EQ(RegHiveSetValue(h.hive, 0, "", false, 0, 1, "x", 0), 0u);  // creates, then ...
    ASSERT_EQ(RegHiveDeleteValue(h.hive, 0, "@", false, 1), 0u);         // ... removes: changed cells
    RegHiveSetModified(h.hive, false);  // the caller vouches nothing needs writing
  }
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "an unchanged hive is never rewritten";
  EXPECT_EQ(ReadBytes(path), before);
  {
    OpenHive h;
    ASSERT_EQ(h.Open(path, true), 0u);
    std::uint32_t k;
    ASSERT_EQ(RegHiveCreateKey(h.hive, 0, "New", false, 3, &k), 0u);
  }
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  EXPECT_NE(st1.st_ino, st2.st_ino) << "write-back replaces the file whole";
  EXPECT_EQ(st2.st_mode & 0777, st1.st_mode & 0777);
  EXPECT_EQ(RunTool({"hivexget", path, "\\New"}).status, 0);
}

// A host file opened before another one's write-back renamed a new file over
// the name reads the new file; a write-back that fails is what closing the
// hive answers.
TEST(RegHivex, AHostFileReadsTheFileItsNameHoldsAfterAnotherWriteBack) {
  REQUIRE_HIVEX();
  TempDir dir;
  std::string path = MakeHivexHive(dir, 5);
  CRegHiveHostFile early;
  ASSERT_EQ(early.Open(path, false), 0u);
  {
    OpenHive h;
    ASSERT_EQ(h.Open(path, true), 0u);
    std::uint32_t k;
    ASSERT_EQ(RegHiveCreateKey(h.hive, 0, "Later", false, 5, &k), 0u);
    ASSERT_EQ(h.Close(), 0u);
  }
  CRegHive* hive = nullptr;
  ASSERT_EQ(RegHiveOpen(&early, &hive), 0u);
  std::uint32_t k = 0;
  EXPECT_EQ(RegHiveOpenKey(hive, 0, "Later", false, 5, &k), 0u);
  EXPECT_EQ(RegHiveClose(hive), 0u);
}

// A host file whose writes fail from the n-th on, as a full disk would.
class CFailingHostFile : public CRegHiveHostFile {
 public:
  int failAt = 1 << 30;
  int writes = 0;
  EngineError Write(std::uint32_t o, const void* b, std::uint32_t l) override {
    if (++writes >= failAt) return zerr::kWriteFile;
    return CRegHiveHostFile::Write(o, b, l);
  }
};

TEST(RegHivex, FailedWriteBackLeavesTheOriginalIntact) {
  REQUIRE_HIVEX();
  TempDir dir;
  std::string path = MakeHivexHive(dir, 5);
  auto before = ReadBytes(path);
  for (int failAt : {1, 2, 3}) {
    CFailingHostFile file;
    ASSERT_EQ(file.Open(path, true), 0u);
    CRegHive* hive = nullptr;
    ASSERT_EQ(RegHiveOpen(&file, &hive), 0u);
    std::string big(60000, 'b');
    ASSERT_EQ(RegHiveSetValue(hive, 0, "big", false, 3, 3, big.data(), 60000), 0u);
    file.failAt = file.writes + failAt;
    EXPECT_NE(RegHiveFlush(hive), 0u);
    EXPECT_NE(RegHiveClose(hive), 0u);
    file.Close();
    EXPECT_EQ(ReadBytes(path), before) << failAt;
  }
  // No staged copies are left behind.
  int files = 0;
  for (const char* n : {"hivex.hive"}) files += ::access(dir.File(n).c_str(), F_OK) == 0;
  RunResult ls = RunTool({"ls", "-A", dir.path()});
  EXPECT_EQ(ls.out, "hivex.hive\n");
  EXPECT_EQ(files, 1);
}

}  // namespace

#undef REQUIRE_HIVEX
