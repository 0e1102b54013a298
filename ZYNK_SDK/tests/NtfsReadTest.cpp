// Reads NTFS volumes made by mkntfs and filled through ntfs-3g, and checks
// the listing against ntfsls and sleuthkit's fls and every file's and
// stream's content against a read-only ntfs-3g mount.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/Upcase.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDirEnum.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/tests/ImageDevice.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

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

// Every name under a folder as the driver lists it, folders walked in turn.
void Walk(ZYNK::CZYNK* z, const std::string& dir, std::map<std::string, Entry>* out) {
  std::u16string mask = Utf16(dir == "/" ? "/*" : dir + "/*");
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::uint32_t rc = z->FindFirst(ZYNK::STR_UTF16, mask.c_str(), info, search);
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
    rc = z->FindNext(search, info);
  }
  EXPECT_EQ(rc, ZYNK::ZYNK_ERR_NOT_FOUND) << dir;
  if (search != nullptr) {
    EXPECT_EQ(z->FindClose(search), 0u);
  }
  for (const auto& d : subdirs) Walk(z, d, out);
}

// A file's unnamed data read through the driver in large pieces.
std::string ReadAll(ZYNK::CZYNK* z, const std::string& path, std::uint32_t* rc) {
  std::u16string p = Utf16(path);
  void* h = nullptr;
  *rc = z->Open(h, ZYNK::STR_UTF16, p.c_str(), 0);
  if (*rc != 0) return {};
  std::string data;
  // One buffer for every file: a fresh megabyte per file costs more than the reads.
  static std::vector<char> buf(1 << 20);
  for (;;) {
    std::uint32_t done = 0;
    *rc = z->Read(done, buf.data(), std::uint32_t(buf.size()), h);
    if (*rc != 0 || done == 0) break;
    data.append(buf.data(), done);
  }
  EXPECT_EQ(z->Close(h), 0u);
  return data;
}

// The SHA-256 of every file's data as the driver reads it, by path; folders
// as "dir", like testrig::TreeManifest of a mount.
std::map<std::string, std::string> DriverManifest(ZYNK::CZYNK* z) {
  std::map<std::string, Entry> entries;
  Walk(z, "/", &entries);
  std::map<std::string, std::string> out;
  for (const auto& [path, e] : entries) {
    if (e.dir) {
      out[path] = "dir";
      continue;
    }
    std::uint32_t rc = 0;
    std::string data = ReadAll(z, path, &rc);
    EXPECT_EQ(rc, 0u) << path;
    EXPECT_EQ(data.size(), e.size) << path;
    out[path] = testrig::Sha256Of(data);
  }
  return out;
}

class NtfsImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    s_image = testrig::SharedImage("ntfs-big");
    ASSERT_FALSE(s_image.empty());
    m_dev = std::make_unique<zynktest::CImageDevice>(s_image);
    ASSERT_TRUE(m_dev->ok());
    m_zynk = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
    std::uint32_t type = 0;
    ASSERT_EQ(m_zynk->Init(ZYNK_GetStringsService(), m_dev.get(), 0xFFFF, ZYNK_GetTimeService(), &type, 0x21), 0u);
    EXPECT_EQ(type, ZYNK::ZYNK_FS_NTFS);
  }
  void TearDown() override { delete m_zynk; }

  void Walk(const std::string& dir, std::map<std::string, Entry>* out) { ::Walk(m_zynk, dir, out); }
  std::string ReadAll(const std::string& path, std::uint32_t* rc) { return ::ReadAll(m_zynk, path, rc); }

  static std::string s_image;
  std::unique_ptr<zynktest::CImageDevice> m_dev;
  ZYNK::CZYNK* m_zynk = nullptr;
};

std::string NtfsImage::s_image;

// ntfsls -R -l -a: "/dir:" headers, then "size Mon DD HH:MM YYYY name".
std::map<std::string, std::pair<std::uint64_t, std::string>> NtfslsListing(const std::string& image) {
  std::map<std::string, std::pair<std::uint64_t, std::string>> out;
  auto r = RunTool({"ntfsls", "-R", "-l", "-a", "-f", image}, "", {{"TZ", "UTC"}});
  std::istringstream in(r.out);
  std::string line, dir = "/";
  const std::string row(R"(^\s*(\d+) (\w{3} +\d+ \d\d:\d\d \d{4}) (.*)$)");
  while (std::getline(in, line)) {
    if (line.size() > 1 && line[0] == '/' && line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      continue;
    }
    testrig::RegexGroups m;
    if (!testrig::RegexMatch(line, row, &m)) continue;
    std::string name = m[3];
    if (name == "." || name == "..") continue;
    out[dir == "/" ? "/" + name : dir + "/" + name] = {std::stoull(m[1]), m[2]};
  }
  return out;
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
  // ntfsls prints the times kept with each name in its folder's index; they
  // are those of when the name was written, so a file changed later (in
  // another minute) shows older ones there. The driver reports the file's own
  // times, which fls's body listing gives to the second below.
  for (const auto& [p, t] : theirs) {
    auto it = ours.find(p);
    if (it == ours.end()) continue;
    if (!it->second.dir) EXPECT_EQ(it->second.size, t.first) << p;
  }
  // fls -r -m: "md5|name|record-type-id|mode|uid|gid|size|atime|mtime|...";
  // streams carry ":name", system files start with "$", and the times of a
  // name stand on a line of their own marked "($FILE_NAME)".
  auto fls = RunTool({"fls", "-r", "-m", "/", s_image});
  ASSERT_TRUE(fls.ok()) << fls.err;
  std::istringstream in(fls.out);
  std::string line;
  const std::string row(R"(^[^|]*\|(/[^|]*)\|(\d+)-\d+-\d+\|(.)/[^|]*\|[^|]*\|[^|]*\|\d+\|\d+\|(\d+)\|.*$)");
  struct FlsEntry {
    std::uint32_t record = 0;
    bool dir = false;
    std::uint64_t mtime = 0;
  };
  std::map<std::string, FlsEntry> flsEntries;
  while (std::getline(in, line)) {
    testrig::RegexGroups m;
    if (!testrig::RegexMatch(line, row, &m)) continue;
    std::string path = m[1];
    if (path.rfind("/$", 0) == 0 || path.find(':') != std::string::npos ||
        path.find(" ($FILE_NAME)") != std::string::npos || path.find(" (deleted") != std::string::npos)
      continue;
    flsEntries[path] = {std::uint32_t(std::stoul(m[2])), std::string(m[3]) == "d", std::stoull(m[4])};
  }
  std::set<std::string> flsNames;
  for (const auto& [p, r] : flsEntries) flsNames.insert(p);
  // fls lists each long name once (DOS names ride with their long name).
  EXPECT_EQ(Difference(ourNames, flsNames), "");
  for (const auto& [p, e] : ours) {
    auto it = flsEntries.find(p);
    if (it != flsEntries.end()) {
      EXPECT_EQ(e.record, it->second.record) << p;
      EXPECT_EQ(e.dir, it->second.dir) << p;
      if (!e.dir) EXPECT_EQ(e.mtime, it->second.mtime) << p;
    }
  }
  EXPECT_EQ(ours["/Long File Name.text"].shortName, "LONGFI~1.TEX");
}

TEST_F(NtfsImage, ContentsMatchTheNtfs3gMount) {
  // Every file's data, hard links and sparse and compressed files among them,
  // against one read-only mount of the same image.
  auto ours = DriverManifest(m_zynk);
  int files = 0;
  for (const auto& [p, hash] : ours) files += hash != "dir";
  EXPECT_GT(files, 3000);
  testrig::ReadOnlyMount mount(s_image, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(testrig::ManifestDifference(ours, testrig::TreeManifest(mount.path())), "");
}

TEST_F(NtfsImage, NamedStreamsMatchTheNtfs3gMount) {
  // One mount shows every named stream as a user.NAME attribute.
  testrig::ReadOnlyMount mount(s_image, testrig::Fs::kNtfs, "streams_interface=xattr");
  ASSERT_TRUE(mount.ok()) << mount.error();
  for (const char* file : {"/streams.txt", "/manystreams.txt"}) {
    const std::string onMount = mount.path() + file;
    std::set<std::string> theirNames, ourNames;
    std::vector<char> list(1 << 16);
    ssize_t listed = listxattr(onMount.c_str(), list.data(), list.size());
    ASSERT_GT(listed, 0) << file;
    for (ssize_t at = 0; at < listed;) {
      std::string attr(list.data() + at);
      at += ssize_t(attr.size()) + 1;
      if (attr.rfind("user.", 0) == 0) theirNames.insert(attr.substr(5));
    }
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
      ourNames.insert(name);
      std::string theirs(1 << 16, '\0');
      ssize_t got = getxattr(onMount.c_str(), ("user." + name).c_str(), theirs.data(), theirs.size());
      ASSERT_GE(got, 0) << file << ":" << name;
      theirs.resize(std::size_t(got));
      EXPECT_TRUE(data == theirs) << file << ":" << name;
    }
    EXPECT_EQ(ourNames, theirNames) << file;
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
  // The same free count as sleuthkit finds in $Bitmap.
  auto fs = RunTool({"fsstat", s_image});
  testrig::RegexGroups m;
  const std::string range(R"(Total Cluster Range: 0 - (\d+))");
  ASSERT_TRUE(testrig::RegexSearch(fs.out, range, &m)) << fs.out.substr(0, 400);
  EXPECT_EQ(total, std::stoull(m[1]) + 1);
  auto volInfo = RunTool({"ntfsinfo", "-m", "-f", s_image});
  const std::string freeRow(R"(Free Clusters: (\d+))");
  ASSERT_TRUE(testrig::RegexSearch(volInfo.out, freeRow, &m)) << volInfo.out.substr(0, 400);
  EXPECT_EQ(freeClusters, std::stoull(m[1]));
  auto* vol = static_cast<ZYNK::CNtfsFS*>(m_zynk->GetVolume());
  const std::uint8_t* stats = vol->GetStatistics();
  EXPECT_GT(zbits::GetLE32(stats + 152), 0u);
  EXPECT_EQ(zbits::GetLE32(stats + 152), zbits::GetLE32(stats + 52));
  EXPECT_EQ(zbits::GetLE64(stats + 64), std::uint64_t(zbits::GetLE32(stats + 152)) * 1024);
  EXPECT_GT(zbits::GetLE32(stats + 40), 0u);
  EXPECT_FALSE(vol->IsRecordFree(0));
  EXPECT_FALSE(vol->IsRecordFree(64));
  EXPECT_TRUE(vol->IsRecordFree(vol->GetMftRecordCount()));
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
  std::uint32_t attributes = 0, raw = 0;
  ASSERT_EQ(m_zynk->GetAttr(ZYNK::STR_CHAR, "/comp", &attributes, &raw), 0u);
  EXPECT_NE(attributes & ZYNK::FILE_ATTR_DIRECTORY, 0u);
  EXPECT_NE(raw & 0x800, 0u);  // compressed
  std::uint64_t written = 0;
  ASSERT_EQ(m_zynk->GetTimes(ZYNK::STR_CHAR, "/a.txt", nullptr, nullptr, &written), 0u);
  EXPECT_GT(written, ZYNK::kFileTimeUnixEpoch);
  EXPECT_EQ(m_zynk->SetAttr(ZYNK::STR_CHAR, "/a.txt", 1), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(m_zynk->Rename(ZYNK::STR_CHAR, "/a.txt", "/b.txt"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  std::uint8_t type[4];
  std::uint32_t returned = 0;
  ASSERT_EQ(m_zynk->FsIoControl(1, nullptr, 0, type, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(type), ZYNK::ZYNK_FS_NTFS);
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

TEST_F(NtfsImage, InstanceLifecycle) {
  // A mask of 0 tries no driver.
  zynktest::CImageDevice dev(s_image);
  auto* z = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
  std::uint32_t type = 77;
  EXPECT_EQ(z->Init(ZYNK_GetStringsService(), &dev, 0, ZYNK_GetTimeService(), &type, 0x20), ZYNK::ZYNK_ERR_UNKNOWN_FS);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(z->Init(nullptr, &dev, 0xFFFF, ZYNK_GetTimeService(), &type, 0), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  void* h = nullptr;
  EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/a.txt", 0), ZYNK::ZYNK_ERR_NOT_INITIALIZED);
  // Mounted, then destroyed with a handle, a search and a current directory
  // still open: everything is closed (the sanitizer build reports leaks).
  ASSERT_EQ(z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), &type, 0x20), 0u);
  ASSERT_EQ(z->ChDir(ZYNK::STR_CHAR, "/deep/level1/level2"), 0u);
  ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "level3/level4/../../../level2/level3/level4/level5/../../../../../"
                    "../a.txt", 0), 0u);
  ZYNK::t_FileInfo info{};
  void* s = nullptr;
  ASSERT_EQ(z->FindFirst(ZYNK::STR_CHAR, "/many/*", info, s), 0u);
  ASSERT_EQ(z->FindFirst(ZYNK::STR_CHAR, "level3/*", info, s), 0u);
  delete z;
}

TEST_F(NtfsImage, PhysicalLocationsPointAtTheFileData) {
  struct {
    const char* path;
    std::uint64_t block;
    bool mapped;
  } cases[] = {{"/random.bin", 0, true},       {"/random.bin", 100, true},  {"/sparse.bin", 0, true},
               {"/sparse.bin", 40, false},     {"/sparse.bin", 700 * 8 + 3, true}, {"/comp/numbers.txt", 0, false},
               {"/comp/random.bin", 0, true},  {"/a.txt", 0, false}};
  for (const auto& c : cases) {
    void* h = nullptr;
    ASSERT_EQ(m_zynk->Open(h, ZYNK::STR_CHAR, c.path, 0), 0u) << c.path;
    auto* f = static_cast<ZYNK::CNtfsFile*>(m_zynk->GetFileObject(h));
    std::uint64_t first = 0, count = 0;
    ASSERT_EQ(f->GetData()->GetPhysicalLocation(c.block, false, &first, &count), 0u) << c.path;
    EXPECT_EQ(first != ~0ULL, c.mapped) << c.path << " " << c.block;
    if (first != ~0ULL) {
      EXPECT_GT(count, 0u);
      std::string direct = testrig::ReadRange(s_image, first * 512, 512);
      std::string through(512, '\0');
      std::uint64_t pos = c.block * 512;
      std::uint32_t done = 0;
      ASSERT_EQ(f->Read(&pos, &done, through.data(), 512), 0u);
      EXPECT_TRUE(direct == through) << c.path << " " << c.block;
    }
    EXPECT_EQ(m_zynk->Close(h), 0u);
  }
}

TEST_F(NtfsImage, ListingResumesAtAPosition) {
  // Holding the folder open keeps its saved positions alive.
  void* dir = nullptr;
  ASSERT_EQ(m_zynk->OpenDir(ZYNK::STR_CHAR, "/many", dir), 0u);
  ZYNK::t_FileInfo info{};
  void* s = nullptr;
  ASSERT_EQ(m_zynk->FindFirst(ZYNK::STR_CHAR, "/many/*", info, s), 0u);
  for (int i = 1; i < 90; ++i) ASSERT_EQ(m_zynk->FindNext(s, info), 0u);
  EXPECT_EQ(Utf8(info.name, info.nameLength), "f00090.dat");
  ASSERT_EQ(m_zynk->FindClose(s), 0u);
  auto* d = static_cast<ZYNK::CNtfsDir*>(static_cast<ZYNK::CFSObject*>(dir));
  for (std::uint32_t position : {100u, 2u, 91u, 3000u}) {
    ZYNK::CEnum* e = nullptr;
    ASSERT_EQ(d->OpenEnum(ZYNK::STR_CHAR, "*", 1, &e), 0u);
    e->SetPosition(position);
    if (position == 100) {
      EXPECT_EQ(static_cast<ZYNK::CNtfsDirEnum*>(e)->m_nSkip, 100u - 91);  // from the saved name
    }
    ASSERT_EQ(d->GetNextEntry(e, &info), 0u);
    char expect[16];
    std::snprintf(expect, sizeof expect, "f%05u.dat", position - 1);
    EXPECT_EQ(Utf8(info.name, info.nameLength), expect) << position;
    EXPECT_EQ(e->GetPosition(), position);
    delete e;
  }
  EXPECT_EQ(m_zynk->CloseDir(dir), 0u);
}

TEST_F(NtfsImage, VolumeUpcaseTableDecidesNameOrder) {
  // mkntfs writes a table in which U+0219 upper-cases to U+0218, unlike the
  // built-in NT table; a lookup by the lower-case name must still find it.
  std::uint32_t rc = 0;
  EXPECT_EQ(ReadAll("/\xC8\x99.txt", &rc), "s\n");
  EXPECT_EQ(rc, 0u);
  auto* vol = static_cast<ZYNK::CNtfsFS*>(m_zynk->GetVolume());
  EXPECT_EQ(vol->Upcase(0x0219), 0x0218);
  EXPECT_EQ(ZYNK::UpcaseCharNt(0x0219), 0x0219);
}

TEST_F(NtfsImage, SecurityDescriptorsComeFromTheStore) {
  // mkntfs stores the descriptors of its system files under ids 256 and
  // 257; the store gives each back as a self-relative descriptor.
  auto* vol = static_cast<ZYNK::CNtfsFS*>(m_zynk->GetVolume());
  for (std::uint32_t id : {256u, 257u}) {
    std::uint8_t* sd = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(vol->ReadSecurity(id, &sd, &length), 0u) << id;
    EXPECT_GE(length, 20u);
    EXPECT_EQ(sd[0], 1);                            // revision
    EXPECT_NE(zbits::GetLE16(sd + 2) & 0x8000, 0);  // self-relative
    ZYNK_GetMemoryManager()->Free(sd);
  }
  // $AttrDef and the $Extend records come from the volume too.
  const std::uint8_t* data = vol->FindAttrDef(0x80);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(zbits::GetLE16(data), '$');
  EXPECT_EQ(vol->FindAttrDef(0x85), nullptr);
  EXPECT_GE(vol->GetExtendRecord(0), 16u);
  EXPECT_GE(vol->GetExtendRecord(2), 16u);
  EXPECT_TRUE(vol->IsProtectedRecord(vol->GetExtendRecord(2)));
  EXPECT_FALSE(vol->IsProtectedRecord(64));
  std::uint8_t* sd = nullptr;
  std::uint32_t length = 0;
  EXPECT_EQ(vol->ReadSecurity(0x7FFFFFF0, &sd, &length), ZYNK::ZYNK_ERR_NOT_FOUND);
}

// Other geometries: clusters from 512 bytes to 64 KiB.
class NtfsGeometry : public ::testing::TestWithParam<int> {};

TEST_P(NtfsGeometry, EveryFileReadsAsTheNtfs3gMountShowsIt) {
  std::string image = testrig::SharedImage("ntfs-geometry-" + std::to_string(GetParam()));
  ASSERT_FALSE(image.empty());
  zynktest::CImageDevice dev(image);
  auto* z = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
  ASSERT_EQ(z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), nullptr, 0x20), 0u);
  // Reads in pieces that straddle every cluster size's boundaries.
  for (const char* path : {"/a.txt", "/random.bin", "/sparse.bin", "/comp/numbers.txt", "/comp/mixed.bin",
                           "/comp/zeros.bin", "/alist/target.txt", "/many/f00150.dat"}) {
    void* h = nullptr;
    ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, path, 0), 0u) << path;
    std::string data;
    std::vector<char> buf(65536 + 17);
    for (std::uint32_t done = 1; done != 0;) {
      ASSERT_EQ(z->Read(done, buf.data(), std::uint32_t(buf.size()), h), 0u);
      data.append(buf.data(), done);
    }
    z->Close(h);
    std::uint32_t rc = 0;
    EXPECT_TRUE(data == ReadAll(z, path, &rc)) << path << " with clusters of " << GetParam();
  }
  auto ours = DriverManifest(z);
  delete z;
  testrig::ReadOnlyMount mount(image, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(testrig::ManifestDifference(ours, testrig::TreeManifest(mount.path())), "")
      << "with clusters of " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsGeometry, ::testing::Values(512, 2048, 65536));

// Volumes with faults the driver must notice.
class NtfsDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    // victim.txt (3000 bytes of 'v') and other.txt, on the test's own copy.
    m_image = testrig::PrivateCopy("ntfs-damage", m_dir, "d.img");
    ASSERT_FALSE(m_image.empty());
    std::string boot = testrig::ReadRange(m_image, 0, 512);
    std::uint64_t cluster = std::uint64_t(zbits::GetLE16(&boot[11])) * std::uint8_t(boot[13]);
    m_mft = zbits::GetLE64(&boot[0x30]) * cluster;
  }
  std::uint32_t Mount(ZYNK::CZYNK** out, std::uint32_t options = 0x20, bool writableDevice = false) {
    m_dev = std::make_unique<zynktest::CImageDevice>(m_image, 512, !writableDevice);
    *out = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
    return (*out)->Init(ZYNK_GetStringsService(), m_dev.get(), ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), nullptr,
                        options);
  }
  std::uint32_t RecordOf(const char* path) {
    ZYNK::CZYNK* z = nullptr;
    EXPECT_EQ(Mount(&z), 0u);
    ZYNK::t_FileInfo info{};
    EXPECT_EQ(z->GetFSObjInfo(ZYNK::STR_CHAR, path, info), 0u);
    delete z;
    return info.objectId;
  }
  // The value of a resident attribute of a record, as an image offset.
  std::uint64_t AttributeValueOffset(std::uint32_t record, std::uint32_t type) {
    std::uint64_t at = m_mft + std::uint64_t(record) * 1024;
    std::string r = testrig::ReadRange(m_image, at, 1024);
    for (std::uint32_t a = zbits::GetLE16(&r[20]); a + 24 <= 1024;) {
      std::uint32_t t = zbits::GetLE32(&r[a]), len = zbits::GetLE32(&r[a + 4]);
      if (t == 0xFFFFFFFF || len == 0) break;
      if (t == type) return at + a + zbits::GetLE16(&r[a + 20]);
      a += len;
    }
    ADD_FAILURE() << "no attribute " << type;
    return 0;
  }
  testrig::TempDir m_dir;
  std::string m_image;
  std::uint64_t m_mft = 0;
  std::unique_ptr<zynktest::CImageDevice> m_dev;
};

TEST_F(NtfsDamage, TornRecordIsAnErrorNotData) {
  std::uint32_t record = RecordOf("/victim.txt");
  ASSERT_GE(record, 16u);
  // The last word of the record's second sector no longer carries the
  // update sequence number: the second half of a write never arrived.
  std::uint64_t tail = m_mft + std::uint64_t(record) * 1024 + 1022;
  std::string word = testrig::ReadRange(m_image, tail, 2);
  word[0] ^= 0x5A;
  testrig::WriteRange(m_image, tail, word);
  ZYNK::CZYNK* z = nullptr;
  ASSERT_EQ(Mount(&z), 0u);
  void* h = nullptr;
  EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/victim.txt", 0), ZYNK::ZYNK_ERR_INCONSISTENT);
  ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/other.txt", 0), 0u);
  EXPECT_EQ(z->Close(h), 0u);
  delete z;
}

TEST_F(NtfsDamage, DirtyOrHibernatedVolumeIsNeverWritable) {
  ZYNK::CZYNK* z = nullptr;
  ASSERT_EQ(Mount(&z, 0x20, true), 0u);
  auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
  EXPECT_FALSE(vol->WasDirtyAtMount());
  EXPECT_TRUE(vol->IsWritableState());
  delete z;
  std::uint64_t flags = AttributeValueOffset(3, 0x70) + 10;
  std::string b = testrig::ReadRange(m_image, flags, 1);
  b[0] |= 1;
  testrig::WriteRange(m_image, flags, b);
  ASSERT_EQ(Mount(&z, 0x20, true), 0u);
  vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
  EXPECT_TRUE(vol->WasDirtyAtMount());
  EXPECT_FALSE(vol->IsWritableState());
  EXPECT_TRUE(vol->IsReadOnly());
  ZYNK::VolumeState state{};
  std::uint64_t f = 0, t = 0;
  std::uint32_t c = 0;
  EXPECT_EQ(z->GetVolumeInfo(f, t, c, nullptr, ZYNK::STR_CHAR, nullptr, 0, &state, nullptr), 0u);
  EXPECT_EQ(state, ZYNK::VOLUME_STATE_DIRTY);
  delete z;
  ASSERT_EQ(Mount(&z, 0x20 | ZYNK::NTFS_OPT_FORCE, true), 0u);
  EXPECT_TRUE(static_cast<ZYNK::CNtfsFS*>(z->GetVolume())->IsWritableState());
  delete z;
}

TEST_F(NtfsDamage, HibernationFileIsNoticed) {
  ASSERT_TRUE(testrig::NtfsPut(m_image, {{"hiberfil.sys", "hibr" + std::string(4092, '\0')}}));
  ZYNK::CZYNK* z = nullptr;
  ASSERT_EQ(Mount(&z, 0x20, true), 0u);
  auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
  EXPECT_TRUE(vol->IsHibernated());
  EXPECT_FALSE(vol->IsWritableState());
  delete z;
}

TEST_F(NtfsDamage, BadBootSectorsAreNotNtfs) {
  struct {
    std::size_t offset;
    char value;
  } cases[] = {{3, 'X'}, {0x0C, 0x01}, {0x0D, 3}, {0x40, 0}, {0x1FE, 0}};
  std::string original = testrig::ReadRange(m_image, 0, 512);
  for (const auto& c : cases) {
    std::string boot = original;
    boot[c.offset] = c.value;
    testrig::WriteRange(m_image, 0, boot);
    ZYNK::CZYNK* z = nullptr;
    EXPECT_EQ(Mount(&z), ZYNK::ZYNK_ERR_UNKNOWN_FS) << c.offset << " " << std::hex << zbits::GetLE16(&boot[0x0B]);
    delete z;
  }
  testrig::WriteRange(m_image, 0, original);
  ZYNK::CZYNK* z = nullptr;
  EXPECT_EQ(Mount(&z, 0), 0u);
  delete z;
}

TEST(NtfsSectors, FourKibSectorVolumeReads) {
  // 4 KiB sectors, 8 KiB clusters, dir/file.bin of 100000 'q'.
  std::string image = testrig::SharedImage("ntfs-sectors-4k");
  ASSERT_FALSE(image.empty());
  zynktest::CImageDevice dev(image, 4096);
  auto* z = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
  ASSERT_EQ(z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), nullptr, 0x20), 0u);
  void* h = nullptr;
  ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/dir/file.bin", 0), 0u);
  std::string data(200000, '\0');
  std::uint32_t done = 0;
  ASSERT_EQ(z->Read(done, data.data(), 200000, h), 0u);
  EXPECT_EQ(done, 100000u);
  EXPECT_EQ(data.substr(0, done), std::string(100000, 'q'));
  z->Close(h);
  delete z;
}

}  // namespace
