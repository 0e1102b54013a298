// The journal: power cut at twenty writes of a run of catalog changes, then
// replay at the next mount gives a volume that sleuthkit walks and whose
// B-trees hold; a damaged journal header stops the replay.
#include <gtest/gtest.h>

#include <set>

#include "ZYNK_SDK/tests/hfs/HfsTestKit.h"

namespace {

using hfstest::CHfsMount;

// Catalog and data changes on a mounted volume; errors after the power
// cut are expected and ignored.
void Churn(ZYNK::CZYNK* z) {
  (void)z->MkDir(ZYNK::STR_CHAR, "/j");
  for (int i = 0; i < 12; ++i) {
    std::string path = "/j/file" + std::to_string(i);
    void* h = nullptr;
    if (z->Open(h, ZYNK::STR_CHAR, path.c_str(), ZYNK::ZYNK_OPEN_CREATE) != 0) continue;
    std::string data = fattest::Pattern(std::size_t(1000 + 700 * i), std::uint32_t(i));
    std::uint32_t done = 0;
    (void)z->Write(done, data.data(), std::uint32_t(data.size()), h);
    (void)z->Close(h);
  }
  for (int i = 0; i < 12; i += 3) (void)z->Unlink(ZYNK::STR_CHAR, ("/j/file" + std::to_string(i)).c_str());
  (void)z->Rename(ZYNK::STR_CHAR, "/j/file1", "/docs/moved");
  (void)z->Unlink(ZYNK::STR_CHAR, "/many/file0007.txt");
}

std::uint64_t RunWithCut(const std::string& image, std::uint64_t limit) {
  fattest::CFileDevice file(image, 512, false);
  hfstest::CCutDevice cut(&file, limit);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  std::uint32_t type = 0;
  if (z->Init(ZYNK_GetStringsService(), &cut, 0xFFFFFFFF, ZYNK_GetTimeService(), &type, hfstest::kReplay) == 0) {
    Churn(z);
    (void)z->FlushAll();
  }
  delete z;
  return cut.writes;
}

std::set<std::string> FlsPaths(const std::string& image) {
  std::set<std::string> out;
  testrig::RunResult r = testrig::RunTool({"fls", "-f", "hfs", "-r", "-p", image});
  EXPECT_TRUE(r.ok()) << r.err;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    pos = end == std::string::npos ? r.out.size() : end + 1;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line[tab + 1] == '$') continue;
    std::string p = line.substr(tab + 1);
    if (p.rfind("^^^^", 0) == 0) p = p.substr(4);
    out.insert("/" + hfstest::Composed(p));
  }
  return out;
}

void ListTree(ZYNK::CZYNK* z, const std::u16string& dir, const std::string& prefix, std::set<std::string>* out) {
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(z, dir, &names), 0u) << prefix;
  for (const std::string& n : names) {
    bool folder = n.back() == '/';
    std::string name = folder ? n.substr(0, n.size() - 1) : n;
    out->insert(prefix + "/" + name);
    if (folder) ListTree(z, dir + u"/" + fattest::Utf16(name), prefix + "/" + name, out);
  }
}

TEST(HfsJournalCrash, ReplayAfterPowerCutAtTwentyWrites) {
  ZREQUIRE_TOOL("fls");
  testrig::TempDir t;
  std::string counted = hfstest::CopyOf("journal", t);
  ASSERT_FALSE(counted.empty());
  const std::uint64_t total = RunWithCut(counted, ~0ULL);
  ASSERT_GT(total, 40u);
  bool sawDirty = false;
  for (int k = 0; k < 20; ++k) {
    const std::uint64_t cut = 1 + std::uint64_t(k) * (total - 1) / 19;
    SCOPED_TRACE("power cut at write " + std::to_string(cut) + " of " + std::to_string(total));
    testrig::TempDir d;
    std::string image = hfstest::CopyOf("journal", d);
    (void)RunWithCut(image, cut);
    auto [start, end] = hfstest::JournalState(image);
    sawDirty |= start != end;
    std::set<std::string> ours;
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      std::uint32_t records = 0;
      EXPECT_EQ(m.volume()->GetCatalog()->Verify(&records), 0u);
      EXPECT_EQ(m.volume()->GetExtents()->Verify(&records), 0u);
      ListTree(m.z(), u"", "", &ours);
      ASSERT_EQ(m.Close(), 0u);
    }
    auto state = hfstest::JournalState(image);
    EXPECT_EQ(state.first, state.second);
    EXPECT_EQ(FlsPaths(image), ours);
  }
  // Some cut fell between the journal's commit and its return home.
  EXPECT_TRUE(sawDirty);
}

TEST(HfsJournalCrash, DamagedHeaderStopsReplay) {
  testrig::TempDir t;
  std::string counted = hfstest::CopyOf("journal", t);
  ASSERT_FALSE(counted.empty());
  const std::uint64_t total = RunWithCut(counted, ~0ULL);
  // Find a cut that leaves a transaction in the journal.
  std::string image;
  testrig::TempDir d;
  for (std::uint64_t cut = 2; cut < total && image.empty(); ++cut) {
    std::string copy = hfstest::CopyOf("journal", d);
    (void)RunWithCut(copy, cut);
    auto [start, end] = hfstest::JournalState(copy);
    if (start != end) image = copy;
  }
  ASSERT_FALSE(image.empty());
  // Without leave to replay, or on a read-only device, the volume is not
  // mounted.
  EXPECT_EQ(hfstest::MountDirect(image, 0), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  {
    CHfsMount m(image, hfstest::kReplay, true);
    EXPECT_EQ(m.rc(), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  }
  // One flipped bit of the header's start: the checksum no longer holds.
  std::string data = testrig::ReadFile(image);
  const char* h = data.data() + 1024;
  std::uint64_t jib = std::uint64_t(zbits::GetBE32(h + 12)) * zbits::GetBE32(h + 40);
  std::uint64_t offset = zbits::GetBE64(data.data() + jib + 36);
  data[offset + 9] ^= 0x02;
  testrig::WriteFile(image, data);
  const std::string before = testrig::Sha256(image);
  EXPECT_EQ(hfstest::MountDirect(image), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(testrig::Sha256(image), before);
}

TEST(HfsJournalCrash, InitialisationRequestedByInfoBlock) {
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("journal", t);
  ASSERT_FALSE(image.empty());
  // The info block asks for a fresh journal, over a header of garbage.
  std::string data = testrig::ReadFile(image);
  const char* h = data.data() + 1024;
  std::uint64_t jib = std::uint64_t(zbits::GetBE32(h + 12)) * zbits::GetBE32(h + 40);
  data[jib + 3] = char(data[jib + 3] | 4);
  std::uint64_t offset = zbits::GetBE64(data.data() + jib + 36);
  for (int i = 0; i < 48; ++i) data[offset + i] = char(0xA5);
  testrig::WriteFile(image, data);
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/after-init"), 0u);
  }
  data = testrig::ReadFile(image);
  EXPECT_EQ(data[jib + 3] & 4, 0);
  EXPECT_EQ(zbits::GetLE32(data.data() + offset), 0x4A4E4C78u);
  auto [start, end] = hfstest::JournalState(image);
  EXPECT_EQ(start, end);
  EXPECT_EQ(FlsPaths(image).count("/after-init"), 1u);
}

}  // namespace
