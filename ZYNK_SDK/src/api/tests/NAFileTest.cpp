/*
 * Checks how CNAFile splits one write into pieces, using a fake file that records the length and
 * first byte of each WriteFile call and can fail one of them. FragmentedWriteFile belongs to the
 * base and reaches the fake through the virtual WriteFile, so the vectors show the exact calls
 * made. The last test takes the base's default answers through a CNAFile pointer.
 */
#include "ZYNK_SDK/src/api/NAFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Records every write; the write numbered failAt (from 0) fails.
class CRecordingFile : public CNAFile {
 public:
  int OpenCreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
  int CloseFile() override { return 0; }
  int ReadFile(void*, std::uint32_t) override { return 0; }
  int ReadFileEx(void*, std::uint32_t, std::uint64_t) override { return 0; }
  int WriteFile(const void* data, std::uint32_t length) override {
    const auto* b = static_cast<const std::uint8_t*>(data);
    writes.push_back(length);
    firstBytes.push_back(length ? b[0] : 0);
    // The call is recorded before this test, so a failing piece still shows in writes. The size
    // less one is this call's number: with failAt 1 the second call returns -5, and the default -1
    // matches none.
    return static_cast<int>(writes.size()) - 1 == failAt ? -5 : 0;
  }
  int WriteFileEx(const void*, std::uint32_t, std::uint64_t) override { return 0; }
  std::uint64_t GetFilePointer() const override { return 0; }
  int SetFilePointer(std::uint64_t) override { return 0; }
  std::uint64_t GetFileSize() override { return 0; }
  std::uint64_t GetMaxFileSize() const override { return 0; }
  int SetFileSize(std::uint64_t) override { return 0; }
  std::uint64_t GetMediaSize() const override { return 0; }

  std::vector<std::uint32_t> writes;
  std::vector<std::uint8_t> firstBytes;
  int failAt = -1;
};

// Byte 0 gives 1, byte 4096 gives 2 and byte 8192 gives 3, so a piece's first byte tells where in
// the buffer it came from.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i / 4096 + 1);
  return v;
}

}  // namespace

TEST(NAFile, FragmentedWritesGoInPiecesOfTheFragmentSize) {
  const std::vector<std::uint8_t> data = Pattern(10000);
  struct Case {
    std::uint32_t fragment;
    std::uint32_t length;
    std::vector<std::uint32_t> writes;
  };
  // A fragment size of 0 means no splitting. 10000 bytes in pieces of 4096 leave 10000 - 8192 =
  // 1808 for the last, and an exact multiple adds no empty piece.
  const Case cases[] = {
      {0, 10000, {10000}},
      {4096, 10000, {4096, 4096, 1808}},
      {4096, 8192, {4096, 4096}},
      {4096, 100, {100}},
      {4096, 0, {}},
  };
  for (const Case& c : cases) {
    CRecordingFile f;
    f.SetFragmentSize(c.fragment);
    EXPECT_EQ(f.FragmentedWriteFile(data.data(), c.length), 0) << c.fragment << "/" << c.length;
    EXPECT_EQ(f.writes, c.writes) << c.fragment << "/" << c.length;
  }
  // The chunks follow each other through the buffer.
  CRecordingFile f;
  f.SetFragmentSize(4096);
  f.FragmentedWriteFile(data.data(), 10000);
  EXPECT_EQ(f.firstBytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(NAFile, AFailingPieceStopsTheWrite) {
  const std::vector<std::uint8_t> data = Pattern(10000);
  CRecordingFile f;
  f.SetFragmentSize(4096);
  f.failAt = 1;
  EXPECT_EQ(f.FragmentedWriteFile(data.data(), 10000), -5);
  EXPECT_EQ(f.writes, (std::vector<std::uint32_t>{4096, 4096}));  // the third chunk is never written
  CRecordingFile whole;
  whole.failAt = 0;
  EXPECT_EQ(whole.FragmentedWriteFile(data.data(), 10000), -5);
}

TEST(NAFile, BaseOperationsAnswerAsTheInterfaceSays) {
  std::unique_ptr<CNAFile> f(new CRecordingFile);
  EXPECT_EQ(f->GetFragmentSize(), 0u);
  EXPECT_EQ(f->PathSeparator(), '/');
  EXPECT_EQ(f->InternalMakeDir("/a/b", 0), 0);
  EXPECT_EQ(f->MakeDirForFile("/a/b/c.arc"), 0);
  EXPECT_EQ(f->DeleteFile("x"), -1);
  EXPECT_EQ(f->Flush(), -1);
  EXPECT_EQ(f->MakeDir("x"), -1);
  EXPECT_EQ(f->DeleteDir("x"), -1);
  EXPECT_EQ(f->Rename("x", "y"), -1);
  EXPECT_EQ(f->GetFileAttributes("x"), -1);
  std::uint64_t t[3] = {};
  EXPECT_EQ(f->GetFileTimes(&t[0], &t[1], &t[2]), -1);
  EXPECT_EQ(f->SetFileTimes(&t[0], &t[1], &t[2]), -1);
  // Ownership passes to DeleteNAFile, so the unique_ptr has to let go first.
  DeleteNAFile(f.release());
  DeleteNAFile(nullptr);
}
