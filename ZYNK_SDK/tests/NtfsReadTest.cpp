// Reads NTFS volumes made by mkntfs and filled through ntfs-3g, and checks
// the listing against ntfsls and sleuthkit's fls and every file's content
// against ntfscat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/tests/ImageDevice.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

std::string Utf8(const std::uint8_t* units, std::uint32_t n) {
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t c = units[2 * i] | (units[2 * i + 1] << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      std::uint32_t d = units[2 * i + 2] | (units[2 * i + 3] << 8);
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F)),
          out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::uint32_t cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else if (c < 0xF0) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

// Names in one set and not the other, for readable failures.
std::string Difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  for (const auto& x : a) if (!b.count(x)) out += " -" + x;
  for (const auto& x : b) if (!a.count(x)) out += " +" + x;
  return out;
}

struct Entry {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // seconds since 1970
  bool dir = false;
  std::uint32_t record = 0;
  std::string shortName;
};

class NtfsImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    s_dir = new testrig::TempDir();
    s_image = s_dir->File("vol.img");
    std::string script = testrig::SourceDir() + "/ZYNK_SDK/tests/make_ntfs_fixture.sh";
    auto r = RunTool({"bash", script, s_image, "96", "3000"});
    s_ready = r.ok();
    if (!s_ready) s_error = r.err;
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ZREQUIRE_TOOL("mkntfs");
    ZREQUIRE_TOOL("ntfs-3g");
    ASSERT_TRUE(s_ready) << s_error;
    m_dev = std::make_unique<zynktest::CImageDevice>(s_image);
    ASSERT_TRUE(m_dev->ok());
    m_zynk = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
    std::uint32_t type = 0;
    ASSERT_EQ(m_zynk->Init(ZYNK_GetStringsService(), m_dev.get(), 0xFFFF, ZYNK_GetTimeService(), &type, 0x21), 0u);
    EXPECT_EQ(type, ZYNK::ZYNK_FS_NTFS);
  }
  void TearDown() override { delete m_zynk; }

  void Walk(const std::string& dir, std::map<std::string, Entry>* out) {
    std::u16string mask = Utf16(dir == "/" ? "/*" : dir + "/*");
    ZYNK::t_FileInfo info{};
    void* search = nullptr;
    std::uint32_t rc = m_zynk->FindFirst(ZYNK::STR_UTF16, mask.c_str(), info, search);
    std::vector<std::string> subdirs;
    while (rc == 0) {
      std::string name = Utf8(info.name, info.nameLength);
      std::string path = dir == "/" ? "/" + name : dir + "/" + name;
      Entry e;
      e.size = info.size;
      e.mtime = ZYNK::FileTimeToUnix(info.lastWriteTime);
      e.dir = (info.attributes & ZYNK::FILE_ATTR_DIRECTORY) != 0;
      e.record = info.objectId;
      if (info.hasShortName) e.shortName = Utf8(info.shortName, info.shortNameLength);
      (*out)[path] = e;
      if (e.dir) subdirs.push_back(path);
      rc = m_zynk->FindNext(search, info);
    }
    EXPECT_EQ(rc, ZYNK::ZYNK_ERR_NOT_FOUND) << dir;
    if (search != nullptr) EXPECT_EQ(m_zynk->FindClose(search), 0u);
    for (const auto& d : subdirs) Walk(d, out);
  }

  std::string ReadAll(const std::string& path, std::uint32_t* rc) {
    std::u16string p = Utf16(path);
    void* h = nullptr;
    *rc = m_zynk->Open(h, ZYNK::STR_UTF16, p.c_str(), 0);
    if (*rc != 0) return {};
    std::string data;
    std::vector<char> buf(1 << 20);
    for (;;) {
      std::uint32_t done = 0;
      *rc = m_zynk->Read(done, buf.data(), std::uint32_t(buf.size()), h);
      if (*rc != 0 || done == 0) break;
      data.append(buf.data(), done);
    }
    EXPECT_EQ(m_zynk->Close(h), 0u);
    return data;
  }

  static testrig::TempDir* s_dir;
  static std::string s_image;
  static bool s_ready;
  static std::string s_error;
  std::unique_ptr<zynktest::CImageDevice> m_dev;
  ZYNK::CZYNK* m_zynk = nullptr;
};

testrig::TempDir* NtfsImage::s_dir = nullptr;
std::string NtfsImage::s_image;
bool NtfsImage::s_ready = false;
std::string NtfsImage::s_error;

// ntfsls -R -l -a: "/dir:" headers, then "size Mon DD HH:MM YYYY name".
std::map<std::string, std::pair<std::uint64_t, std::string>> NtfslsListing(const std::string& image) {
  std::map<std::string, std::pair<std::uint64_t, std::string>> out;
  auto r = RunTool({"ntfsls", "-R", "-l", "-a", "-f", image}, "", {{"TZ", "UTC"}});
  std::istringstream in(r.out);
  std::string line, dir = "/";
  std::regex row(R"(^\s*(\d+) (\w{3} +\d+ \d\d:\d\d \d{4}) (.*)$)");
  while (std::getline(in, line)) {
    if (line.size() > 1 && line[0] == '/' && line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::string name = m[3];
    if (name == "." || name == "..") continue;
    out[dir == "/" ? "/" + name : dir + "/" + name] = {std::stoull(m[1]), m[2]};
  }
  return out;
}

std::string NtfslsTime(std::uint64_t seconds) {
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M %Y", &tm);
  return buf;
}

TEST_F(NtfsImage, ListingMatchesNtfslsAndFls) {
  ZREQUIRE_TOOL("ntfsls");
  ZREQUIRE_TOOL("fls");
  std::map<std::string, Entry> ours;
  Walk("/", &ours);
  auto theirs = NtfslsListing(s_image);
  ASSERT_GT(theirs.size(), 3000u);
  std::set<std::string> ourNames, theirNames;
  for (const auto& [p, e] : ours) ourNames.insert(p);
  for (const auto& [p, e] : theirs) theirNames.insert(p);
  EXPECT_EQ(Difference(ourNames, theirNames), "");
  for (const auto& [p, t] : theirs) {
    auto it = ours.find(p);
    if (it == ours.end()) continue;
    if (!it->second.dir) EXPECT_EQ(it->second.size, t.first) << p;
    EXPECT_EQ(NtfslsTime(it->second.mtime), t.second) << p;
  }
  // fls -r -p names every path with its record number; streams carry ":name"
  // and system files start with "$".
  auto fls = RunTool({"fls", "-r", "-p", s_image});
  ASSERT_TRUE(fls.ok()) << fls.err;
  std::istringstream in(fls.out);
  std::string line;
  std::regex row(R"(^(\S)/(\S) (\*? ?)(\d+)-\d+-\d+:\t(.*)$)");
  std::map<std::string, std::uint32_t> flsRecords;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::string path = "/" + std::string(m[5]);
    if (path.rfind("/$", 0) == 0 || path.find(':') != std::string::npos || !std::string(m[3]).empty()) continue;
    flsRecords[path] = std::uint32_t(std::stoul(m[4]));
  }
  std::set<std::string> flsNames;
  for (const auto& [p, r] : flsRecords) flsNames.insert(p);
  // fls lists each long name once (DOS names ride with their long name).
  EXPECT_EQ(Difference(ourNames, flsNames), "");
  for (const auto& [p, e] : ours) {
    auto it = flsRecords.find(p);
    if (it != flsRecords.end()) EXPECT_EQ(e.record, it->second) << p;
  }
  EXPECT_EQ(ours["/Long File Name.text"].shortName, "LONGFI~1.TEX");
}

TEST_F(NtfsImage, ContentsMatchNtfscat) {
  ZREQUIRE_TOOL("ntfscat");
  std::map<std::string, Entry> ours;
  Walk("/", &ours);
  int checked = 0, many = 0;
  for (const auto& [p, e] : ours) {
    if (e.dir) continue;
    // Every file outside the large folder, and a sample of it.
    if (p.rfind("/many/", 0) == 0 && (many++ % 97) != 0) continue;
    std::uint32_t rc = 0;
    std::string data = ReadAll(p, &rc);
    ASSERT_EQ(rc, 0u) << p;
    auto cat = RunTool({"ntfscat", "-f", s_image, p});
    ASSERT_TRUE(cat.ok()) << p << cat.err;
    EXPECT_EQ(data.size(), cat.out.size()) << p;
    EXPECT_TRUE(data == cat.out) << p << ": " << testrig::Sha256(s_image, 0, 1);
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

TEST_F(NtfsImage, NamedStreamsMatchNtfscat) {
  ZREQUIRE_TOOL("ntfscat");
  for (const char* file : {"/streams.txt", "/manystreams.txt"}) {
    std::u16string p = Utf16(file);
    void* h = nullptr;
    ASSERT_EQ(m_zynk->Open(h, ZYNK::STR_UTF16, p.c_str(), 0), 0u);
    auto* f = static_cast<ZYNK::CNtfsFile*>(m_zynk->GetFileObject(h));
    std::uint16_t names[8192];
    std::uint32_t used = 0;
    ASSERT_EQ(f->ListStreams(names, 8192, &used), 0u);
    std::vector<std::u16string> streams;
    for (std::uint32_t at = 0; at < used;) {
      std::u16string s(reinterpret_cast<const char16_t*>(names + at));
      at += std::uint32_t(s.size()) + 1;
      streams.push_back(s);
    }
    EXPECT_EQ(streams.size(), std::string(file) == "/streams.txt" ? 2u : 40u);
    for (const auto& s : streams) {
      ASSERT_EQ(f->SelectStream(reinterpret_cast<const std::uint16_t*>(s.data()), std::uint32_t(s.size())), 0u);
      std::uint64_t size = 0;
      ASSERT_EQ(f->GetSize(&size, nullptr), 0u);
      std::string data(size, '\0');
      std::uint64_t pos = 0;
      std::uint32_t done = 0;
      ASSERT_EQ(f->Read(&pos, &done, data.data(), std::uint32_t(size)), 0u);
      ASSERT_EQ(done, size);
      std::string name = Utf8(reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size()));
      auto cat = RunTool({"ntfscat", "-f", "-a", "0x80", "-n", name, s_image, file});
      ASSERT_TRUE(cat.ok()) << cat.err;
      EXPECT_TRUE(data == cat.out) << file << ":" << name;
    }
    EXPECT_EQ(m_zynk->Close(h), 0u);
  }
}

TEST_F(NtfsImage, PathsHandlesAndVolumeInfo) {
  std::uint64_t freeClusters = 0, total = 0;
  std::uint32_t clusterSize = 0, bps = 0;
  char label[32];
  ZYNK::VolumeState state{};
  ASSERT_EQ(m_zynk->GetVolumeInfo(freeClusters, total, clusterSize, nullptr, ZYNK::STR_CHAR, label, sizeof label,
                                  &state, &bps),
            0u);
  EXPECT_STREQ(label, "ZYNKTEST");
  EXPECT_EQ(clusterSize, 4096u);
  EXPECT_EQ(total, 96u * 1024 * 1024 / 4096 - 1);
  EXPECT_GT(freeClusters, 0u);
  EXPECT_LT(freeClusters, total);
  EXPECT_EQ(state, ZYNK::VOLUME_STATE_CLEAN);
  // Case-insensitive lookups, "." and "..", doubled separators.
  std::uint32_t rc = 0;
  EXPECT_EQ(ReadAll("/deep/level1/../level1/./level2//level3/../../../../A.TXT", &rc), "hello world\n");
  EXPECT_EQ(rc, 0u);
  void* h = nullptr;
  EXPECT_EQ(m_zynk->Open(h, ZYNK::STR_CHAR, "/missing.txt", 0), ZYNK::ZYNK_ERR_NOT_FOUND);
  EXPECT_EQ(m_zynk->Open(h, ZYNK::STR_CHAR, "/comp", 0), ZYNK::ZYNK_ERR_NOT_FOUND);
  EXPECT_EQ(m_zynk->Open(h, ZYNK::STR_CHAR, "/a.txt", ZYNK::ZYNK_OPEN_EXCLUSIVE), ZYNK::ZYNK_ERR_EXISTS);
  EXPECT_EQ(m_zynk->MkDir(ZYNK::STR_CHAR, "/newdir"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  // Two handles on one file share the object but not the position.
  void* h1 = nullptr;
  void* h2 = nullptr;
  ASSERT_EQ(m_zynk->Open(h1, ZYNK::STR_CHAR, "/a.txt", 0), 0u);
  ASSERT_EQ(m_zynk->Open(h2, ZYNK::STR_CHAR, "/A.txt", 0), 0u);
  EXPECT_EQ(m_zynk->GetFileObject(h1), m_zynk->GetFileObject(h2));
  char buf[16];
  std::uint32_t done = 0;
  ASSERT_EQ(m_zynk->Read(done, buf, 5, h1), 0u);
  std::uint64_t p1 = 0, p2 = 0;
  m_zynk->Tell(h1, p1);
  m_zynk->Tell(h2, p2);
  EXPECT_EQ(p1, 5u);
  EXPECT_EQ(p2, 0u);
  ASSERT_EQ(m_zynk->Seek(h2, 123, ZYNK::SEEK_ORIG_END), 0u);
  m_zynk->Tell(h2, p2);
  EXPECT_EQ(p2, 12u);
  EXPECT_EQ(m_zynk->Close(h1), 0u);
  ASSERT_EQ(m_zynk->Read(done, buf, 5, h2), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(m_zynk->Close(h2), 0u);
  EXPECT_EQ(m_zynk->Close(h2), ZYNK::ZYNK_ERR_BAD_HANDLE);
  ZYNK::t_FileInfo info{};
  void* s = nullptr;
  EXPECT_EQ(m_zynk->FindFirst(ZYNK::STR_CHAR, "/many/nothing*", info, s), ZYNK::ZYNK_ERR_NOT_FOUND);
  ASSERT_EQ(m_zynk->FindFirst(ZYNK::STR_CHAR, "/many/f0001?.dat", info, s), 0u);
  int n = 1;
  while (m_zynk->FindNext(s, info) == 0) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_EQ(m_zynk->FindClose(s), 0u);
  // A file with many names reports its link count from its record.
  ASSERT_EQ(m_zynk->GetFSObjInfo(ZYNK::STR_CHAR, "/alist/target.txt", info), 0u);
  ASSERT_EQ(m_zynk->Open(h, ZYNK::STR_CHAR, "/alist/target.txt", 0), 0u);
  ASSERT_EQ(m_zynk->GetFileObject(h)->GetInfo(&info), 0u);
  EXPECT_EQ(info.linkCount, 61u);
  EXPECT_EQ(m_zynk->Close(h), 0u);
}

TEST_F(NtfsImage, TwoCompressedStreamsNeverShareTheUnitCache) {
  // Reading in small pieces goes through the one-unit cache; alternating two
  // compressed files must still give each its own bytes.
  std::uint32_t rc = 0;
  std::string a = ReadAll("/comp/numbers.txt", &rc);
  std::string b = ReadAll("/comp/mixed.bin", &rc);
  void* ha = nullptr;
  void* hb = nullptr;
  ASSERT_EQ(m_zynk->Open(ha, ZYNK::STR_CHAR, "/comp/numbers.txt", 0), 0u);
  ASSERT_EQ(m_zynk->Open(hb, ZYNK::STR_CHAR, "/comp/mixed.bin", 0), 0u);
  std::string ra, rb;
  char buf[1000];
  for (;;) {
    std::uint32_t da = 0, db = 0;
    ASSERT_EQ(m_zynk->Read(da, buf, sizeof buf, ha), 0u);
    ra.append(buf, da);
    ASSERT_EQ(m_zynk->Read(db, buf, sizeof buf, hb), 0u);
    rb.append(buf, db);
    if (da == 0 && db == 0) break;
  }
  EXPECT_TRUE(ra == a);
  EXPECT_TRUE(rb == b);
  m_zynk->Close(ha);
  m_zynk->Close(hb);
}

}  // namespace
