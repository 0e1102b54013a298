#pragma once
// A small NTFS volume made by mkntfs and filled through ntfs-3g (object ids,
// reparse points, a folder with index blocks, compressed and sparse files),
// shared by the tests of a run and mounted through the driver instance for
// each test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/tests/ImageDevice.h"
#include "tests/fixtures/Fixtures.h"

class NtfsSmallVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("ntfsls");
    s_image = testrig::SharedImage("ntfs-small");
    ASSERT_FALSE(s_image.empty());
    m_dev = std::make_unique<zynktest::CImageDevice>(s_image);
    m_zynk = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
    ASSERT_EQ(m_zynk->Init(ZYNK_GetStringsService(), m_dev.get(), ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), nullptr,
                           0x20),
              0u);
    m_vol = static_cast<ZYNK::CNtfsFS*>(m_zynk->GetVolume());
    m_entry = std::make_unique<ZYNK::CNtfsIndex::t_Entry>();
  }
  void TearDown() override { delete m_zynk; }

  // Record numbers of the root's names as ntfsls reports them.
  static std::map<std::string, std::uint32_t> Inodes(const std::string& dir) {
    auto r = testrig::RunTool({"ntfsls", "-i", "-p", dir, s_image});
    std::map<std::string, std::uint32_t> out;
    std::istringstream in(r.out);
    std::uint32_t inode = 0;
    std::string name;
    while (in >> inode >> name) {
      if (name != "." && name != "..") out[name] = inode;
    }
    return out;
  }
  // The index of a kind on a record, kept open with its record.
  struct Opened {
    ZYNK::CNtfsFS* vol;
    ZYNK::CNtfsFileRecord* rec = nullptr;
    ZYNK::CNtfsIndex* index = nullptr;
    ~Opened() {
      delete index;
      vol->ReleaseFileRecord(rec);
    }
  };
  std::uint32_t OpenKind(std::uint32_t record, ZYNK::t_IndexKind kind, Opened* o) {
    o->vol = m_vol;
    if (std::uint32_t rc = m_vol->GetFileRecord(record, &o->rec)) return rc;
    o->index = new (ZYNK_GetMemoryManager()) ZYNK::CNtfsIndex(m_vol);
    return o->index->OpenKind(o->rec, kind);
  }

  static inline std::string s_image;
  std::unique_ptr<zynktest::CImageDevice> m_dev;
  ZYNK::CZYNK* m_zynk = nullptr;
  ZYNK::CNtfsFS* m_vol = nullptr;
  std::unique_ptr<ZYNK::CNtfsIndex::t_Entry> m_entry;
};
