// The archive file over a driver volume: split archives written through it
// read back equal with the real tools; folders, opens, sizes and positions.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"
#include "zynkapi/ArcZynkFile.h"
#include "zynkapi/ZynkManager.h"
#include "zynkapi/zynkapi.h"

using testrig::Fs;

namespace {

struct ArcLibrary {
  ArcLibrary() { EXPECT_EQ(ZYNKInit(nullptr, nullptr, nullptr, nullptr), 0u); }
  ~ArcLibrary() { ZYNKDone(); }
};

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

}  // namespace

// An archive split in pieces of 40,000 bytes, each piece written in writes
// of 4,096, on FAT32 and NTFS; mcopy and ntfscat read every piece back.
TEST(ArcZynkFile, SplitArchiveReadsBackWithTheTools) {
  const std::string data = Bytes(100000, 7);
  for (Fs fs : {Fs::kFat32, Fs::kNtfs}) {
    SCOPED_TRACE(fs == Fs::kNtfs ? "NTFS" : "FAT32");
    testrig::TempDir dir;
    const std::string image = dir.File("volume.img");
    ASSERT_TRUE(testrig::FormatFile(image, (fs == Fs::kNtfs ? 32ull : 40ull) << 20, fs));
    {
      fattest::CFileDevice dev(image);
      ArcLibrary library;
      CNAFile* arc = ZYNKCreateArcFileObject(&dev);
      ASSERT_NE(arc, nullptr);
      arc->SetFragmentSize(4096);
      for (int piece = 0; piece < 3; ++piece) {
        const std::string path = "/backups/set/disk.00" + std::to_string(piece + 1);
        ASSERT_EQ(arc->MakeDirForFile(path.c_str()), 0);
        ASSERT_EQ(arc->OpenCreateFile(path.c_str(), CNAFile::kCreate, CNAFile::kAccessWrite, 0), 0);
        const std::string part = data.substr(std::size_t(piece) * 40000, 40000);
        ASSERT_EQ(arc->FragmentedWriteFile(part.data(), std::uint32_t(part.size())), 0);
        EXPECT_EQ(arc->GetFileSize(), part.size());
        ASSERT_EQ(arc->CloseFile(), 0);
      }
      DeleteNAFile(arc);
      ZYNKInformRWBlockDestroy(&dev);
    }
    std::string joined;
    if (fs == Fs::kFat32) {
      testrig::TempDir out;
      ASSERT_TRUE(testrig::ExtractVolume(image, fs, out.path()));
      for (int piece = 1; piece <= 3; ++piece) {
        joined += testrig::ReadFile(out.File("backups/set/disk.00" + std::to_string(piece)));
      }
    } else {
      for (int piece = 1; piece <= 3; ++piece) {
        auto cat = testrig::RunTool({"ntfscat", "-f", image, "/backups/set/disk.00" + std::to_string(piece)});
        ASSERT_TRUE(cat.ok()) << cat.err;
        joined += cat.out;
      }
    }
    EXPECT_EQ(testrig::Sha256Of(joined), testrig::Sha256Of(data));
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(image, fs, &report)) << report;
  }
}

// Folders made along a path, dispositions and access, the cached size
// limit, positions, times and renames.
TEST(ArcZynkFile, FoldersOpensPositionsAndRenames) {
  testrig::TempDir dir;
  ASSERT_TRUE(testrig::FormatFile(dir.File("fat.img"), 16 << 20, Fs::kFat16));
  fattest::CFileDevice device(dir.File("fat.img"));
  ArcLibrary library;
  CArcZYNKFile arc;
  EXPECT_EQ(arc.Create(nullptr), 0xA0000101u);
  ASSERT_EQ(arc.Create(&device), 0u);

  ASSERT_EQ(arc.MakeDir("/a"), 0);
  EXPECT_EQ(arc.MakeDir("/a"), 0);  // there already
  EXPECT_EQ(arc.InternalMakeDir("/a/b/c.arc", 1), 0);
  EXPECT_EQ(arc.GetFileAttributes("/a/b") & 0x10, 0x10);
  EXPECT_EQ(arc.GetFileAttributes("/a/b/c.arc"), -1);
  EXPECT_EQ(arc.InternalMakeDir("x\\y", 0), 0);
  EXPECT_EQ(arc.GetFileAttributes("/x/y") & 0x10, 0x10);
  EXPECT_EQ(arc.InternalMakeDir("plain.arc", 1), 0);  // no folder in it

  ASSERT_EQ(arc.OpenCreateFile("/f", CNAFile::kCreate, 0, 0), 0);
  ASSERT_EQ(arc.WriteFile("0123456789", 10), 0);
  ASSERT_EQ(arc.CloseFile(), 0);
  EXPECT_EQ(arc.InternalMakeDir("/f/g/h.arc", 1), -1);
  EXPECT_EQ(arc.GetFileAttributes("/f/g"), -1);

  EXPECT_EQ(std::uint32_t(arc.OpenCreateFile("/missing", CNAFile::kOpenExisting, CNAFile::kAccessRead, 0)),
            0xA000010Eu);
  EXPECT_EQ(arc.OpenCreateFile("/f", CNAFile::kOpenExisting, 0x12345678, 0), -1);
  EXPECT_EQ(arc.OpenCreateFile("/f", 7, CNAFile::kAccessRead, 0), -1);
  ASSERT_EQ(arc.OpenCreateFile("/f", CNAFile::kOpenExisting, CNAFile::kAccessRead | CNAFile::kAccessWrite, 0), 0);
  EXPECT_EQ(arc.GetMaxFileSize(), 0x7FFFFE00u);
  ASSERT_EQ(arc.SetFilePointer(2), 0);
  EXPECT_EQ(arc.WriteFileEx("AB", 2, 8), 0);
  EXPECT_EQ(arc.GetFilePointer(), 2u);  // where it was
  char buf[4] = {};
  EXPECT_EQ(arc.ReadFileEx(buf, 3, 5), 0);
  EXPECT_EQ(std::string(buf, 3), "567");
  EXPECT_EQ(arc.GetFilePointer(), 8u);  // after the data
  EXPECT_EQ(std::uint32_t(arc.ReadFileEx(buf, 4, 8)), 0xA000010Cu);  // 2 bytes left
  EXPECT_EQ(arc.SetFileSize(4), 0);
  EXPECT_EQ(arc.GetFileSize(), 4u);
  std::uint64_t times[3] = {1, 2, 3};
  EXPECT_EQ(arc.GetFileTimes(&times[0], &times[1], &times[2]), 0);
  EXPECT_EQ(times[2], 3u);
  ASSERT_EQ(arc.CloseFile(), 0);
  EXPECT_EQ(arc.GetMaxFileSize(), 0x7FFFFE00u);  // the first answer stays

  ASSERT_EQ(arc.OpenCreateFile("/g", CNAFile::kCreate, CNAFile::kAccessWrite, 0), 0);
  EXPECT_EQ(arc.Rename("/g", "/h"), 0);
  // A name that exists stops a rename: nothing was renamed, and it says so.
  EXPECT_NE(arc.Rename("/h", "/f"), 0);
  EXPECT_NE(arc.GetFileAttributes("/h"), -1);
  EXPECT_EQ(arc.GetFileAttributes("/f") & 0x10, 0);
  EXPECT_EQ(arc.DeleteFile("/h"), 0);
  EXPECT_EQ(arc.GetFileAttributes("/h"), -1);
  EXPECT_EQ(arc.DeleteDir("/x/y"), 0);
  ZYNKInformRWBlockDestroy(&device);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(dir.File("fat.img"), Fs::kFat16, &report)) << report;
}
