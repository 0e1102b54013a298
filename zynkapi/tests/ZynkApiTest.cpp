// The C file interface and the instance manager on volumes made by the real
// tools, with the results judged by the real tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/StreamIo.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"
#include "zynkapi/ZynkManager.h"
#include "zynkapi/zynkapi.h"

using testrig::Fs;

namespace {

constexpr std::uint32_t kBadParameters = 0xA0000101;
constexpr std::uint32_t kNotFound = 0xA000010E;
constexpr std::uint32_t kNoInstance = 0xA0000111;

// The library started for one test and stopped after it, whatever the test
// left open.
struct Library {
  Library() { EXPECT_EQ(ZYNKInit(nullptr, nullptr, nullptr, nullptr), 0u); }
  ~Library() { ZYNKDone(); }
};

std::string Volume(const testrig::TempDir& dir, Fs fs, std::uint64_t mib, const std::string& name) {
  const std::string path = dir.File(name);
  testrig::FormatOptions options;
  // The driver's ext2 takes 128-byte inodes.
  if (fs == Fs::kExt2) options.extraArgs = {"-I", "128"};
  EXPECT_TRUE(testrig::FormatFile(path, mib << 20, fs, options));
  return path;
}

std::uint32_t Put(ZYNK::CRWBlock* dev, const char* path, const std::string& data, const char* mode = "wb") {
  void* f = ZYNKOpenFile(dev, 1, path, mode);
  if (f == nullptr) return ZYNKGetLastError();
  std::uint32_t put = 0;
  std::uint32_t rc = ZYNKWriteFile(f, data.data(), std::uint32_t(data.size()), &put);
  const std::uint32_t closed = ZYNKCloseFile(f);
  return rc != 0 ? rc : closed;
}

std::string Get(ZYNK::CRWBlock* dev, const char* path) {
  void* f = ZYNKOpenFile(dev, 1, path, "rb");
  if (f == nullptr) return "<error " + std::to_string(ZYNKGetLastError()) + ">";
  std::string out(1 << 16, '\0');
  std::uint32_t got = 0;
  EXPECT_EQ(ZYNKReadFile(f, out.data(), std::uint32_t(out.size()), &got), 0u);
  EXPECT_EQ(ZYNKCloseFile(f), 0u);
  out.resize(got);
  return out;
}

int OpenFilesOnFirstInstance() {
  _ZYNK_ITEM* item = GetManager()->GetFirstZYNK();
  return item != nullptr ? item->files : -1;
}

}  // namespace

// A host in C does its work through the interface alone; the real tools see
// exactly what it wrote and the checkers stay clean.
TEST(ZynkApiCHost, FilesWrittenFromCAreWhatTheToolsSee) {
  struct Case {
    Fs fs;
    std::uint64_t mib;
  } cases[] = {{Fs::kNtfs, 32}, {Fs::kFat32, 64}};
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "hello from C\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs == Fs::kNtfs ? "NTFS" : "FAT32");
    testrig::TempDir dir;
    const std::string image = Volume(dir, c.fs, c.mib, "volume.img");
    auto run = testrig::RunTool({ZYNKAPI_C_HOST, image});
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAIL:"), std::string::npos) << run.out;
    std::set<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("NAME: ", 0) == 0) names.insert(line.substr(6));
    }
    EXPECT_EQ(names, (std::set<std::string>{"readme.txt", "renamed.txt", "\xC3\xBCn\xC3\xAF" "code.txt"}));

    testrig::TempDir out;
    ASSERT_TRUE(testrig::ExtractVolume(image, c.fs, out.path()));
    const std::map<std::string, std::string> expected = {
        {"/docs", "dir"},
        {"/docs/readme.txt", testrig::Sha256Of(text + "tail\n")},
        {"/docs/renamed.txt", testrig::Sha256Of("x")},
        {"/docs/\xC3\xBCn\xC3\xAF" "code.txt", testrig::Sha256Of("utf8\n")}};
    EXPECT_EQ(testrig::TreeManifest(out.path()), expected);
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(image, c.fs, &report)) << report;
  }
}

// Files and searches share one mounted instance per device, which goes when
// the last of them closes; a failed call leaves no instance behind.
TEST(ZynkApiManager, InstancesLiveWhileSomethingIsOpenOnThem) {
  testrig::TempDir dir;
  fattest::CFileDevice dev(Volume(dir, Fs::kFat16, 16, "fat.img"));
  Library library;
  ASSERT_EQ(Put(&dev, "/a.txt", "0123456789"), 0u);
  EXPECT_EQ(GetManager()->GetFirstZYNK(), nullptr);

  void* one = ZYNKOpenFile(&dev, 1, "/a.txt", "rb");
  void* two = ZYNKOpenFile(&dev, 1, "/a.txt", "rb");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  EXPECT_EQ(OpenFilesOnFirstInstance(), 2);
  EXPECT_EQ(GetManager()->GetNextZYNK(GetManager()->GetFirstZYNK()), nullptr);
  EXPECT_EQ(ZYNKCloseFile(one), 0u);
  EXPECT_EQ(OpenFilesOnFirstInstance(), 1);
  EXPECT_EQ(ZYNKCloseFile(two), 0u);
  EXPECT_EQ(GetManager()->GetFirstZYNK(), nullptr);

  ZYNK::t_FileInfo info{};
  void* search = reinterpret_cast<void*>(1);
  EXPECT_EQ(ZYNKFindFirst(&dev, 1, "/nothing*", &info, &search), kNotFound);
  EXPECT_EQ(search, reinterpret_cast<void*>(1));
  EXPECT_EQ(GetManager()->GetFirstZYNK(), nullptr);
  EXPECT_EQ(ZYNKOpenFile(&dev, 1, "/missing.txt", "r"), nullptr);
  EXPECT_EQ(ZYNKGetLastError(), kNotFound);
  EXPECT_EQ(GetManager()->GetFirstZYNK(), nullptr);

  // A device without a file system the driver knows.
  const std::string blank = dir.File("blank.img");
  testrig::MakeImage(blank, 4 << 20);
  fattest::CFileDevice none(blank);
  EXPECT_EQ(ZYNKOpenFile(&none, 1, "/a.txt", "rb"), nullptr);
  EXPECT_EQ(ZYNKGetLastError(), kNoInstance);
  EXPECT_EQ(GetManager()->GetLastError(), 0xA0000106u);
}

// A device that counts the flushes asked of it.
class CCountingDevice final : public ZYNK::CFileRWBlock {
 public:
  using ZYNK::CFileRWBlock::CFileRWBlock;
  std::uint32_t Flush() override {
    ++flushes;
    return ZYNK::CFileRWBlock::Flush();
  }
  int flushes = 0;
};

// On a volume kept mounted (a search of its root open), closing a file
// writes what changed without flushing the device; a caller's flush does,
// and so does closing the volume. ntfsfix and ntfscat judge the result.
TEST(ZynkApiNtfs, ACloseWritesWhatChangedAndTheDeviceIsFlushedWhereAsked) {
  ZREQUIRE_TOOL("ntfscat");
  testrig::TempDir dir;
  const std::string image = Volume(dir, Fs::kNtfs, 16, "ntfs.img");
  std::map<std::string, std::string> files;
  {
    CCountingDevice dev(image.c_str(), false);
    Library library;
    ZYNK::t_FileInfo info{};
    void* search = nullptr;
    ASSERT_EQ(ZYNKCreateDir(&dev, 1, "/d"), 0u);
    ASSERT_EQ(ZYNKFindFirst(&dev, 1, "/*", &info, &search), 0u);
    for (int i = 0; i < 40; ++i) {
      const std::string path = "/d/f" + std::to_string(i);
      files[path] = std::string(100 + 97 * i, char('a' + i % 26));
      ASSERT_EQ(Put(&dev, path.c_str(), files[path]), 0u);
    }
    ASSERT_EQ(ZYNKDeleteFile(&dev, 1, "/d/f3"), 0u);
    files.erase("/d/f3");
    const int before = dev.flushes;
    EXPECT_LE(before, 1);  // marking the volume in use, before its first change
    void* f = ZYNKOpenFile(&dev, 1, "/d/last", "wb");
    ASSERT_NE(f, nullptr);
    std::uint32_t put = 0;
    ASSERT_EQ(ZYNKWriteFile(f, "last", 4, &put), 0u);
    files["/d/last"] = "last";
    EXPECT_EQ(ZYNKFFlush(f), 0u);
    EXPECT_EQ(dev.flushes, before + 1);
    EXPECT_EQ(ZYNKCloseFile(f), 0u);
    EXPECT_EQ(dev.flushes, before + 1);
    EXPECT_EQ(ZYNKFindClose(search), 0u);
    EXPECT_GT(dev.flushes, before + 1);
  }
  const testrig::RunResult check = testrig::RunTool({"ntfsfix", "-n", image});
  EXPECT_TRUE(check.ok()) << check.out;
  for (const auto& [path, data] : files) EXPECT_EQ(testrig::RunTool({"ntfscat", image, path}).out, data) << path;
  EXPECT_NE(testrig::RunTool({"ntfscat", image, "/d/f3"}).status, 0);
}

// Open modes, positions, sizes, merging and copying, as a caller sees them.
TEST(ZynkApiFiles, ModesPositionsMergeAndCopy) {
  testrig::TempDir dir;
  fattest::CFileDevice dev(Volume(dir, Fs::kFat32, 40, "fat32.img"));
  Library library;
  const std::string hundred(100, 'h');
  ASSERT_EQ(Put(&dev, "/f.bin", hundred), 0u);

  void* f = ZYNKOpenFile(&dev, 1, "/f.bin", "a");
  ASSERT_NE(f, nullptr);
  std::uint64_t pos = 0, size = 0;
  EXPECT_EQ(ZYNKGetFilePointer(f, &pos), 0u);
  EXPECT_EQ(pos, 100u);
  EXPECT_EQ(ZYNKGetMaxFileSize(f), 2147483136u);
  EXPECT_EQ(ZYNKCloseFile(f), 0u);

  f = ZYNKOpenFile(&dev, 1, "/f.bin", "rb");
  char buf[16];
  std::uint32_t got = 0;
  EXPECT_EQ(ZYNKReadFile(f, buf, 10, &got), 0u);
  EXPECT_EQ(ZYNKGetFileSize(f, &size), 0u);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(ZYNKGetFilePointer(f, &pos), 0u);
  EXPECT_EQ(pos, 10u);
  EXPECT_EQ(ZYNKSetFilePointer(f, 5, 2), 0u);  // any origin but 1 and 3: from here
  EXPECT_EQ(ZYNKGetFilePointer(f, &pos), 0u);
  EXPECT_EQ(pos, 15u);
  EXPECT_EQ(ZYNKSetFilePointer(f, 0, 3), 0u);
  EXPECT_EQ(ZYNKGetFilePointer(f, &pos), 0u);
  EXPECT_EQ(pos, 100u);
  EXPECT_EQ(ZYNKGetFilePointer(f, nullptr), kBadParameters);
  EXPECT_EQ(ZYNKCloseFile(f), 0u);
  EXPECT_EQ(ZYNKGetMaxFileSize(nullptr), ~0ull);

  // "w" empties; SetEOF cuts at the position.
  f = ZYNKOpenFile(&dev, 1, "/f.bin", "w");
  EXPECT_EQ(ZYNKGetFileSize(f, &size), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ZYNKWriteFile(f, "abcdef", 6, &got), 0u);
  EXPECT_EQ(ZYNKSetFilePointer(f, 3, 1), 0u);
  EXPECT_EQ(ZYNKSetEOF(f), 0u);
  EXPECT_EQ(ZYNKCloseFile(f), 0u);
  EXPECT_EQ(Get(&dev, "/f.bin"), "abc");

  std::string big(2048, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('A' + i % 26);
  ASSERT_EQ(Put(&dev, "/src.bin", big), 0u);
  ASSERT_EQ(Put(&dev, "/dst.bin", "0123456789"), 0u);
  ASSERT_EQ(Put(&dev, "/empty.bin", ""), 0u);
  EXPECT_EQ(ZYNKMergeFile(&dev, 1, "/dst.bin", "/src.bin"), 0u);
  EXPECT_EQ(Get(&dev, "/dst.bin"), "0123456789" + big);
  EXPECT_EQ(ZYNKMergeFile(&dev, 1, "/dst.bin", "/empty.bin"), 0u);
  EXPECT_EQ(Get(&dev, "/dst.bin").size(), 2058u);
  EXPECT_EQ(ZYNKCopyFile(&dev, 1, "/src.bin", "/copy.bin"), 0u);
  EXPECT_EQ(Get(&dev, "/copy.bin"), big);
  EXPECT_EQ(ZYNKCopyFile(&dev, 1, "/nosuch.bin", "/copy.bin"), kNotFound);
  EXPECT_EQ(Get(&dev, "/copy.bin"), big);
  EXPECT_EQ(GetManager()->GetFirstZYNK(), nullptr);

  ZYNKInformRWBlockDestroy(&dev);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(dir.File("fat32.img"), Fs::kFat32, &report)) << report;
}

// Byte paths become UTF-16 on volumes with UTF-16 names only; attributes,
// times, free space, the stream code and the reference count of the start.
TEST(ZynkApiVolumes, PathsTimesStreamsAndStart) {
  testrig::TempDir dir;
  fattest::CFileDevice ntfs(Volume(dir, Fs::kNtfs, 16, "ntfs.img"));
  fattest::CFileDevice fat(Volume(dir, Fs::kFat16, 16, "fat.img"));
  fattest::CFileDevice ext2(Volume(dir, Fs::kExt2, 8, "ext2.img"));
  EXPECT_EQ(ZYNKDone(), 0u);  // without a start: nothing
  Library first;
  Library second;  // two starts want two stops

  EXPECT_EQ(Put(&fat, "/caf\xE9.txt", "x"), kBadParameters);
  EXPECT_EQ(Put(&ntfs, "/caf\xE9.txt", "x"), kBadParameters);
  // Volumes with byte names take the bytes as they come.
  EXPECT_EQ(Put(&ext2, "/caf\xE9.txt", "x"), 0u);
  std::uint32_t attributes = 0, second_word = 0;
  EXPECT_EQ(ZYNKGetFileAttributes(&ext2, 1, "/caf\xE9.txt", &attributes, &second_word), 0u);
  EXPECT_EQ(ZYNKGetFileAttributes(&ext2, 1, "/caf\xE9.txt", nullptr, &second_word), kBadParameters);

  ASSERT_EQ(Put(&ntfs, "/t.txt", "stream data"), 0u);
  EXPECT_EQ(ZYNKSetTimes(&ntfs, 1, "/t.txt", 0x11111111, 0x01D00000, 0x22222222, 0x01D10000, 0x33333333, 0x01D20000),
            0u);
  std::uint32_t t[6] = {};
  EXPECT_EQ(ZYNKGetTimes(&ntfs, 1, "/t.txt", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]), 0u);
  EXPECT_EQ(std::vector<std::uint32_t>(t, t + 6),
            (std::vector<std::uint32_t>{0x11111111, 0x01D00000, 0x22222222, 0x01D10000, 0x33333333, 0x01D20000}));
  EXPECT_EQ(ZYNKSetFileAttributes(&ntfs, 1, "/t.txt", 0x21), 0u);
  EXPECT_EQ(ZYNKGetFileAttributes(&ntfs, 1, "/t.txt", &attributes, &second_word), 0u);
  EXPECT_EQ(attributes & 0x21, 0x21u);
  EXPECT_GT(ZYNKGetMediaFreeSpace(&ntfs), 8u << 20);
  EXPECT_EQ(ZYNKGetLastError(), 0u);

  void* f = ZYNKOpenFile(&ntfs, 1, "/t.txt", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZYNKGetMaxFileSize(f), ~0ull);
  ZYNK::ZYNK_STREAM_IO request{};
  request.offset = 7;
  char out[16] = {};
  std::uint32_t returned = 99;
  EXPECT_EQ(ZYNKReadAltStream(&ntfs, f, &request, sizeof request, out, sizeof out, &returned), 0u);
  EXPECT_EQ(std::string(out, returned), "data");
  EXPECT_EQ(ZYNKReadAltStream(&ntfs, nullptr, &request, sizeof request, out, sizeof out, &returned),
            kBadParameters);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(ZYNKCloseFile(f), 0u);

  EXPECT_EQ(ZYNKDone(), 0u);
  EXPECT_NE(g_pManager, nullptr);  // one start still counts
  ZYNKInformRWBlockDestroy(&ntfs);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(dir.File("ntfs.img"), Fs::kNtfs, &report)) << report;
  EXPECT_EQ(ZYNKInit(nullptr, nullptr, nullptr, nullptr), 0u);
}

namespace {

// The bytes of the n-th file of a folder written through the interface.
std::string Pattern(std::size_t n, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = char((i * 31 + n * 7) ^ (i >> 9));
  return data;
}

std::string AsciiName(const ZYNK::t_FileInfo& info) {
  std::string name;
  for (std::uint32_t i = 0; i < info.nameLength; ++i) name.push_back(char(info.name[2 * i]));
  return name;
}

}  // namespace

// A folder of a thousand files written through the interface lists every
// one of them once with the size of its data, and a file of 10 MiB reads
// back to its end and no further; the real tools see the same.
TEST(ZynkApiNtfs, ListingAndReadingFollowTheData) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = Volume(dir, Fs::kNtfs, 64, "ntfs.img");
  std::map<std::string, std::string> files;
  {
    fattest::CFileDevice dev(image);
    Library library;
    ASSERT_EQ(ZYNKCreateDir(&dev, 1, "/many"), 0u);
    // An open file keeps the volume mounted between the writes.
    void* keep = ZYNKOpenFile(&dev, 1, "/keep.txt", "wb");
    ASSERT_NE(keep, nullptr);
    std::map<std::string, std::uint64_t> sizes;
    for (int i = 0; i < 1000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "a file with a rather long name, number %04d.bin", i);
      // Resident and non-resident data, some of it grown by a second write.
      const std::string data = Pattern(i, 1 + (i * 997) % 9000);
      const std::string path = std::string("/many/") + name;
      if (i % 10 == 0) {
        ASSERT_EQ(Put(&dev, path.c_str(), data.substr(0, data.size() / 2)), 0u) << path;
        ASSERT_EQ(Put(&dev, path.c_str(), data.substr(data.size() / 2), "ab"), 0u) << path;
      } else {
        ASSERT_EQ(Put(&dev, path.c_str(), data), 0u) << path;
      }
      sizes[name] = data.size();
      files["/many/" + std::string(name)] = data;
    }
    std::map<std::string, std::uint64_t> listed;
    ZYNK::t_FileInfo info{};
    void* search = nullptr;
    ASSERT_EQ(ZYNKFindFirst(&dev, 1, "/many/*", &info, &search), 0u);
    std::uint32_t rc = 0;
    do {
      const std::string name = AsciiName(info);
      if (name == "." || name == "..") continue;
      EXPECT_EQ(listed.count(name), 0u) << name << " is listed twice";
      listed[name] = info.size;
    } while ((rc = ZYNKFindNext(search, &info)) == 0);
    EXPECT_EQ(rc, kNotFound);
    EXPECT_EQ(ZYNKFindClose(search), 0u);
    EXPECT_EQ(listed, sizes);

    // 10 MiB written in pieces, read back in other pieces.
    const std::string big = Pattern(1000, 10u << 20);
    void* f = ZYNKOpenFile(&dev, 1, "/big.bin", "wb");
    ASSERT_NE(f, nullptr);
    for (std::size_t at = 0; at < big.size(); at += 3u << 20) {
      const std::uint32_t n = std::uint32_t(std::min<std::size_t>(3u << 20, big.size() - at));
      std::uint32_t put = 0;
      ASSERT_EQ(ZYNKWriteFile(f, big.data() + at, n, &put), 0u);
      ASSERT_EQ(put, n);
    }
    ASSERT_EQ(ZYNKCloseFile(f), 0u);
    files["/big.bin"] = big;
    EXPECT_EQ(ZYNKGetObjInfo(&dev, 1, "/big.bin", &info), 0u);
    EXPECT_EQ(info.size, big.size());
    f = ZYNKOpenFile(&dev, 1, "/big.bin", "rb");
    ASSERT_NE(f, nullptr);
    std::uint64_t size = 0;
    EXPECT_EQ(ZYNKGetFileSize(f, &size), 0u);
    EXPECT_EQ(size, big.size());
    std::string back;
    std::string piece(1u << 20, '\0');
    // A reader that stops at its first short piece; twice the pieces the
    // file has is a reader that does not stop.
    for (int reads = 0; reads < 40; ++reads) {
      std::uint32_t got = 0;
      ASSERT_EQ(ZYNKReadFile(f, piece.data(), std::uint32_t(piece.size() - 4096), &got), 0u);
      back.append(piece.data(), got);
      if (got < piece.size() - 4096) break;
    }
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big);
    EXPECT_EQ(ZYNKCloseFile(f), 0u);
    EXPECT_EQ(ZYNKCloseFile(keep), 0u);
    files["/keep.txt"] = "";
    ZYNKInformRWBlockDestroy(&dev);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(image, Fs::kNtfs, &report)) << report;
  std::map<std::string, std::string> manifest;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kNtfs, &manifest));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kNtfs), manifest), "");
}

// The library offers exactly its interface.
TEST(ZynkApiLibrary, ExportsExactlyTheInterface) {
  auto nm = testrig::RunTool({"nm", "-D", "--defined-only", "-C", ZYNKAPI_LIBRARY});
  ASSERT_TRUE(nm.ok()) << nm.err;
  std::set<std::string> exported;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    // "address type name": the name may hold spaces.
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a != std::string::npos && b != std::string::npos) exported.insert(line.substr(b + 1));
  }
  std::vector<std::string> classes;
  std::set<std::string> required;
  std::ifstream list(ZYNKAPI_EXPORTS);
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("class ", 0) == 0) classes.push_back(line.substr(6));
    else required.insert(line);
  }
  ASSERT_FALSE(required.empty());
  for (const std::string& name : required) EXPECT_TRUE(exported.count(name)) << "missing: " << name;
  for (const std::string& name : exported) {
    bool allowed = required.count(name) != 0;
    for (const std::string& c : classes) {
      for (const char* prefix : {"", "vtable for ", "typeinfo for ", "typeinfo name for "}) {
        const std::string p = prefix + c;
        allowed = allowed || name == p || name.rfind(p + "::", 0) == 0;
      }
    }
    EXPECT_TRUE(allowed) << "exported but not in the interface: " << name;
  }
}
