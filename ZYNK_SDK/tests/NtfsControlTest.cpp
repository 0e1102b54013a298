// Control codes through the driver instance: the path forms with their
// buffer handles, the volume's read-only queries (type, dirty flag,
// statistics, memory), the format parameters and the $MFTMirr comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/tests/SmallVolume.h"

namespace {

class NtfsControl : public NtfsSmallVolume {
 protected:
  // A path-form call: {string type, buffer handle} and eight more bytes.
  std::uint32_t PathCall(std::uint32_t code, const std::string& path, std::uint32_t* answer,
                         std::uint32_t capacity = 0) {
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    ZYNK::t_RecordBuffer buffer{text.data(), capacity ? capacity : std::uint32_t(text.size())};
    const ZHandle h = ZYNK::RegisterRecordBuffer(&buffer);
    std::uint8_t in[16] = {};
    zbits::PutLE32(in, ZYNK::STR_CHAR);
    zbits::PutLE32(in + 4, h);
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t returned = 99;
    std::uint32_t rc = m_zynk->FsIoControl(code, in, sizeof in, out, sizeof out, &returned);
    // The caller's record comes back as it was given.
    EXPECT_EQ(zbits::GetLE32(in), std::uint32_t(ZYNK::STR_CHAR));
    EXPECT_EQ(zbits::GetLE32(in + 4), h);
    ZYNK::UnregisterRecordBuffer(h);
    *answer = rc == 0 && returned == 4 ? zbits::GetLE32(out) : 0xFFFFFFFF;
    return rc;
  }
};

TEST_F(NtfsControl, PathFormsOpenTheNamedObject) {
  ZYNK::CFSObject* root = m_zynk->GetVolume()->GetRoot();
  const std::uint32_t refs = root->GetRefCount();
  struct {
    std::uint32_t code;
    const char* path;
    std::uint32_t rc, answer;
  } cases[] = {
      {54, "/comp/numbers.txt", 0, 1},  // compressed
      {54, "/a.txt", 0, 0},
      {54, "/comp", 0, 1},              // a directory is opened as one
      {58, "/sparse.bin", 0, 1},        // sparse
      {58, "/a.txt", 0, 0},
      {76, "/$Extend", 0, 1},           // system records
      {76, "/many", 0, 0},
      {76, "/many/name_0042", 0, 0},
      {76, "/missing.txt", ZYNK::ZYNK_ERR_NOT_FOUND, 0xFFFFFFFF},
      {86, "/a.txt", ZYNK::ZYNK_ERR_WRITE_PROTECTED, 0xFFFFFFFF},  // reaches the read-only volume as 87
  };
  for (const auto& c : cases) {
    std::uint32_t answer = 0;
    EXPECT_EQ(PathCall(c.code, c.path, &answer), c.rc) << c.code << " " << c.path;
    EXPECT_EQ(answer, c.answer) << c.code << " " << c.path;
  }
  // Every object opened for a call was given back.
  EXPECT_EQ(root->GetRefCount(), refs);
  EXPECT_EQ(static_cast<ZYNK::CDir*>(root)->GetOpenFiles(), nullptr);
  EXPECT_EQ(static_cast<ZYNK::CDir*>(root)->GetOpenDirs(), nullptr);
}

TEST_F(NtfsControl, PathFormsRefuseBadRecords) {
  std::uint32_t answer = 0;
  // A path that does not end inside the registered buffer is never read on.
  EXPECT_EQ(PathCall(54, "/a.txt", &answer, 3), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  std::uint8_t in[8] = {};
  std::uint8_t out[4] = {};
  zbits::PutLE32(in, ZYNK::STR_CHAR);
  zbits::PutLE32(in + 4, 0x7FFFFF01);  // no such handle
  EXPECT_EQ(m_zynk->FsIoControl(54, in, 8, out, 4, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(m_zynk->FsIoControl(54, in, 4, out, 4, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(m_zynk->FsIoControl(54, nullptr, 8, out, 4, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  // A handle of another kind (an object where a buffer belongs) is refused.
  const ZHandle object = ZYNK::RegisterFsObject(m_zynk->GetVolume()->GetRoot());
  zbits::PutLE32(in + 4, object);
  EXPECT_EQ(m_zynk->FsIoControl(54, in, 8, out, 4, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  // The object form takes the object's handle directly; a buffer's handle
  // or a stale one is no object.
  zbits::PutLE32(in, object);
  std::uint32_t returned = 0;
  EXPECT_EQ(m_zynk->FsIoControl(77, in, 8, out, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 1u);  // the root is record 5
  ZYNK::UnregisterFsObject(object);
  EXPECT_EQ(m_zynk->FsIoControl(77, in, 8, out, 4, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  // An object of another mounted volume is no object of this one.
  zynktest::CImageDevice dev(s_image);
  auto* other = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
  ASSERT_EQ(other->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), nullptr, 0x20), 0u);
  const ZHandle foreign = ZYNK::RegisterFsObject(other->GetVolume()->GetRoot());
  zbits::PutLE32(in, foreign);
  EXPECT_EQ(other->FsIoControl(77, in, 8, out, 4, &returned), 0u);
  EXPECT_EQ(m_zynk->FsIoControl(77, in, 8, out, 4, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  ZYNK::UnregisterFsObject(foreign);
  delete other;
  std::string path = "/a.txt";
  ZYNK::t_RecordBuffer buffer{path.data(), 7};
  zbits::PutLE32(in, ZYNK::RegisterRecordBuffer(&buffer));
  EXPECT_EQ(m_zynk->FsIoControl(77, in, 8, out, 4, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  ZYNK::UnregisterRecordBuffer(zbits::GetLE32(in));
}

TEST_F(NtfsControl, VolumeQueriesReportWithoutWriting) {
  std::uint8_t out[224];
  std::uint32_t returned = 0;
  ASSERT_EQ(m_zynk->FsIoControl(1, nullptr, 0, out, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 2u);
  ASSERT_EQ(m_zynk->FsIoControl(16, nullptr, 0, out, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 0u);  // clean at mount
  EXPECT_EQ(m_zynk->FsIoControl(17, nullptr, 0, nullptr, 0, &returned), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(m_zynk->FsIoControl(18, nullptr, 0, nullptr, 0, &returned), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(m_zynk->FsIoControl(19, nullptr, 0, out, 223, &returned), ZYNK::ZYNK_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(m_zynk->FsIoControl(19, nullptr, 0, nullptr, 224, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(m_zynk->FsIoControl(31, nullptr, 0, out, sizeof out, &returned), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(returned, 0u);

  // Reading a file counts as a user-file read; the record fields agree.
  void* h = nullptr;
  ASSERT_EQ(m_zynk->Open(h, ZYNK::STR_CHAR, "/comp/numbers.txt", 0), 0u);
  std::vector<char> data(200000);
  std::uint32_t done = 0;
  ASSERT_EQ(m_zynk->Read(done, data.data(), std::uint32_t(data.size()), h), 0u);
  ASSERT_EQ(m_zynk->FsIoControl(19, nullptr, 0, out, sizeof out, &returned), 0u);
  EXPECT_EQ(returned, 224u);
  EXPECT_EQ(zbits::GetLE16(out + 32), 2u);
  EXPECT_EQ(zbits::GetLE16(out + 34), 1u);
  EXPECT_EQ(zbits::GetLE64(out + 0), done);
  EXPECT_GE(zbits::GetLE32(out + 36), 1u);
  EXPECT_EQ(zbits::GetLE64(out + 16), zbits::GetLE64(out + 64));
  EXPECT_EQ(zbits::GetLE32(out + 52), zbits::GetLE32(out + 152));
  EXPECT_EQ(zbits::GetLE64(out + 64), std::uint64_t(zbits::GetLE32(out + 152)) * 1024);
  EXPECT_EQ(zbits::GetLE32(out + 60), 0u);
  EXPECT_EQ(zbits::GetLE32(out + 48), 0u);  // nothing written
  EXPECT_GE(zbits::GetLE32(out + 180), 1u);  // the record bitmap was loaded
  EXPECT_GE(zbits::GetLE32(out + 172), 1u);  // so was the cluster bitmap

  // Memory: the open file and directories show in their sums.
  ASSERT_EQ(m_zynk->FsIoControl(20, nullptr, 0, out, 16, &returned), 0u);
  EXPECT_EQ(returned, 16u);
  const std::uint32_t total = zbits::GetLE32(out), dirs = zbits::GetLE32(out + 4), files = zbits::GetLE32(out + 8);
  EXPECT_GT(files, 0u);
  EXPECT_GT(dirs, 0u);
  EXPECT_GT(total, dirs + files);
  EXPECT_EQ(zbits::GetLE32(out + 12), 0u);
  ASSERT_EQ(m_zynk->Close(h), 0u);
  ASSERT_EQ(m_zynk->FsIoControl(20, nullptr, 0, out, 16, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out + 8), 0u);
  auto* vol = static_cast<ZYNK::CNtfsFS*>(m_zynk->GetVolume());
  EXPECT_EQ(std::uint32_t(vol->GetFootprint(nullptr)), zbits::GetLE32(out));
  EXPECT_TRUE(vol->MirrorMatches());
  EXPECT_EQ(vol->GetMirroredRecordCount(), 4u);
}

TEST(NtfsFormatParameters, ClusterSizesByVolumeSize) {
  struct {
    std::uint64_t sectors;
    std::uint16_t sectorSize;
    bool ok;
    std::uint32_t smallest, standard;
  } cases[] = {
      {40959, 512, false, 0, 0},
      {40960, 512, true, 512, 512},
      {0x100000, 512, true, 512, 1024},
      {0x200000, 512, true, 512, 2048},
      {0x400000, 512, true, 512, 4096},
      {0x100000, 4096, true, 4096, 4096},
      {0x100000, 256, false, 0, 0},
      {0x100000, 65535, false, 0, 0},
      {1ULL << 33, 512, true, 2048, 4096},  // 2^32 clusters of 1 KiB would not mount
      {0xFFFFFFFFULL, 512, true, 1024, 4096},
      {1ULL << 48, 512, false, 0, 0},        // clusters past 64 KiB
  };
  for (const auto& c : cases) {
    ZYNK::t_FormatParams p{};
    ASSERT_EQ(ZYNK::CZYNK::GetFsFormatParameters(ZYNK::ZYNK_FS_NTFS, c.sectors, c.sectorSize, &p), c.ok) << c.sectors;
    if (!c.ok) continue;
    EXPECT_EQ(p.smallest, c.smallest) << c.sectors;
    EXPECT_EQ(p.largest, 65536u);
    EXPECT_EQ(p.standard, c.standard) << c.sectors;
  }
  EXPECT_TRUE(ZYNK::CZYNK::GetFsFormatParameters(ZYNK::ZYNK_FS_NTFS, 0x100000, 512, nullptr));
  ZYNK::t_FormatParams p{};
  EXPECT_FALSE(ZYNK::CZYNK::GetFsFormatParameters(0x80, 0x100000, 512, &p));
}

TEST_F(NtfsControl, DifferingMirrorIsNotedAndTheVolumeStillReads) {
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("ntfs-small", dir, "mirror.img");
  ASSERT_FALSE(copy.empty());
  const std::string boot = testrig::ReadRange(copy, 0, 512);
  const std::uint64_t cluster = std::uint64_t(zbits::GetLE16(&boot[0x0B])) * std::uint8_t(boot[0x0D]);
  const std::uint64_t mirror = zbits::GetLE64(&boot[0x38]) * cluster;
  std::string byte = testrig::ReadRange(copy, mirror + 0x100, 1);
  byte[0] ^= 0x40;
  testrig::WriteRange(copy, mirror + 0x100, byte);
  zynktest::CImageDevice dev(copy);
  auto* z = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
  ASSERT_EQ(z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), nullptr, 0x20), 0u);
  EXPECT_FALSE(static_cast<ZYNK::CNtfsFS*>(z->GetVolume())->MirrorMatches());
  void* h = nullptr;
  ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/a.txt", 0), 0u);
  char text[8] = {};
  std::uint32_t done = 0;
  EXPECT_EQ(z->Read(done, text, sizeof text, h), 0u);
  EXPECT_EQ(std::string(text, done), "a\n");
  EXPECT_EQ(z->Close(h), 0u);
  delete z;
}

}  // namespace
