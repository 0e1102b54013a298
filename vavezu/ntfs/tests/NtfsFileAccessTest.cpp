// Single-file access: paths resolve without regard to case, whole files read
// what an ntfs-3g mount shows, values written back in place read back with
// ntfscat and pass ntfsfix, and compressed or sparse values are not written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/Bitmap.h"
#include "vavezu/ntfs/NtfsFileAccess.h"
#include "vavezu/ntfs/tests/NtfsTestRig.h"

using namespace ntfstest;

namespace {

std::u16string Path(const std::string& utf8) {
  std::u16string out;
  for (char c : utf8) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Reads a file by path; "" with *code set when it fails.
std::string ReadByPath(NtfsVolumeHandle* vol, const std::string& path, int* code) {
  NtfsFile* f = nullptr;
  const std::u16string p = Path(path);
  *code = NtfsFileOpen(vol, p.c_str(), &f);
  if (*code) return "";
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  *code = NtfsFileReadAll(f, &data, &size);
  std::string out = *code == 0 && data ? std::string(reinterpret_cast<char*>(data), size) : "";
  std::free(data);
  NtfsFileClose(&f);
  return out;
}

}  // namespace

TEST(FileAccess, WholeFilesReadWhatTheMountShows) {
  // A copy: the mount holds its image exclusively, and other tests read the
  // shared one with the real tools meanwhile.
  testrig::TempDir t;
  const std::string image = testrig::PrivateCopy("ntfs-big", t);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(testrig::ExtractVolume(image, testrig::Fs::kNtfs, t.File("files")));
  const auto theirs = testrig::TreeManifest(t.File("files"));
  CNtfsDisk disk(image, false);
  NtfsVolumeHandle* vol = nullptr;
  ASSERT_EQ(NtfsVolumeOpen(0x80, 0, disk.Sectors(), &vol), 0);
  int compared = 0;
  for (const auto& [path, sum] : theirs) {
    // The big folder is sampled; names outside ASCII are the driver tests'.
    if (sum == "dir" || !IsAscii(path) || (path.rfind("/many/", 0) == 0 && path.find("0") == std::string::npos)) continue;
    int code = 0;
    const std::string ours = ReadByPath(vol, path, &code);
    EXPECT_EQ(code, 0) << path;
    EXPECT_EQ(testrig::Sha256Of(ours), sum) << path;
    ++compared;
  }
  EXPECT_GT(compared, 300);
  NtfsVolumeClose(&vol);
}

TEST(FileAccess, PathsAndWalks) {
  const std::string image = testrig::SharedImage("ntfs-big");
  ASSERT_FALSE(image.empty());
  CNtfsDisk disk(image, false);
  NtfsVolumeHandle* vol = nullptr;
  ASSERT_EQ(NtfsVolumeOpen(0x80, 0, disk.Sectors(), &vol), 0);
  struct Case {
    const char16_t* path;
    int code;
  };
  const Case cases[] = {
      {u"\\a.txt", 0},           {u"\\CASENAME.TXT", 0}, {u"\\casename.txt", 0},    {u"\\comp\\numbers.txt", 0},
      {u"\\", kNtfsPathNotFound}, {u"\\comp", kNtfsPathNotFound}, {u"\\a.txt\\x", kNtfsPathNotFound},
      {u"\\nothere.txt", kNtfsPathNotFound}, {u"a.txt", kNtfsBadArgument},
  };
  for (const Case& c : cases) {
    CUInt64 record(0u);
    EXPECT_EQ(NtfsResolvePath(vol, c.path, &record), c.code) << std::string(c.path, c.path + 3);
    if (c.code == 0) EXPECT_GE(record.Value(), 16u);
  }
  // Every in-use base record, in ascending order, to the end.
  NtfsWalker w{};
  w.volume = vol;
  std::uint64_t last = 0, seen = 0;
  int code = NtfsWalkFirst(&w, CUInt64(0u), 0);
  while (code == 0) {
    if (seen) EXPECT_GT(w.recordNumber.Value(), last);
    last = w.recordNumber.Value();
    ++seen;
    code = NtfsWalkNext(&w);
  }
  EXPECT_EQ(code, kWalkEnd);
  EXPECT_GT(seen, 3000u);
  NtfsWalkClose(&w);
  // A directory walk on a file is refused.
  CUInt64 file(0u);
  ASSERT_EQ(NtfsResolvePath(vol, u"\\a.txt", &file), 0);
  NtfsWalker d{};
  d.volume = vol;
  EXPECT_EQ(NtfsWalkFirst(&d, file, 1), kWalkEnd);
  NtfsWalkClose(&d);
  NtfsVolumeClose(&vol);
}

TEST(FileAccess, ValuesWrittenInPlaceReadBackWithNtfscat) {
  ZREQUIRE_TOOL("ntfscat");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-small", dir);
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* path;
    int writeCode;
  };
  const Case cases[] = {
      {"a.txt", 0},                                      // resident
      {"many/name_0001", 0},                             // empty
      {"comp/numbers.txt", static_cast<int>(zerr::kInvalidOpcode)},  // compressed
      {"sparse.bin", static_cast<int>(zerr::kInvalidOpcode)},        // sparse
  };
  std::map<std::string, std::string> expected;
  {
    CNtfsDisk disk(image, true);
    NtfsVolumeHandle* vol = nullptr;
    ASSERT_EQ(NtfsVolumeOpen(0x80, 0, disk.Sectors(), &vol), 0);
    for (const Case& c : cases) {
      NtfsFile* f = nullptr;
      const std::u16string p = Path(std::string("/") + c.path);
      ASSERT_EQ(NtfsFileOpen(vol, p.c_str(), &f), 0) << c.path;
      // A write before a read is refused.
      EXPECT_EQ(NtfsFileWriteData(f, reinterpret_cast<const std::uint8_t*>("x")), kNtfsBadArgument);
      std::uint8_t* data = nullptr;
      std::uint32_t size = 0;
      ASSERT_EQ(NtfsFileReadAll(f, &data, &size), 0) << c.path;
      std::string value(reinterpret_cast<char*>(data), size);
      for (char& ch : value) ch = static_cast<char>(ch ^ 0x20);
      EXPECT_EQ(NtfsFileWriteData(f, reinterpret_cast<const std::uint8_t*>(value.data())), c.writeCode) << c.path;
      std::free(data);
      NtfsFileClose(&f);
      if (c.writeCode == 0) expected[c.path] = value;
    }
    NtfsVolumeClose(&vol);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(image, testrig::Fs::kNtfs, &report)) << report;
  const auto r = testrig::RunTool({"ntfscat", image, "a.txt"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, expected["a.txt"]);
  // The refused files read as the mount shows them, untouched.
  testrig::TempDir t;
  ASSERT_TRUE(testrig::ExtractVolume(image, testrig::Fs::kNtfs, t.File("files")));
  const auto after = testrig::TreeManifest(t.File("files"));
  testrig::TempDir o;
  const std::string original = testrig::PrivateCopy("ntfs-small", o);
  ASSERT_TRUE(testrig::ExtractVolume(original, testrig::Fs::kNtfs, o.File("files")));
  const auto before = testrig::TreeManifest(o.File("files"));
  EXPECT_EQ(after.at("/comp/numbers.txt"), before.at("/comp/numbers.txt"));
  EXPECT_EQ(after.at("/sparse.bin"), before.at("/sparse.bin"));
  EXPECT_EQ(after.at("/many/name_0001"), before.at("/many/name_0001"));
}
