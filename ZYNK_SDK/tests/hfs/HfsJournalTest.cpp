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
  return hfstest::RunWithCut(image, limit, Churn);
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

std::uint32_t JournalChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c = (c << 8) ^ (c + p[i]);
  return ~c;
}

// An image whose journal holds a transaction (cut between the journal's
// commit and its return home), in a folder the caller keeps.
std::string DirtyJournalImage(const testrig::TempDir& d) {
  testrig::TempDir t;
  std::string counted = hfstest::CopyOf("journal", t);
  const std::uint64_t total = counted.empty() ? 0 : RunWithCut(counted, ~0ULL);
  for (std::uint64_t cut = 2; cut < total; ++cut) {
    std::string copy = hfstest::CopyOf("journal", d);
    (void)RunWithCut(copy, cut);
    auto [start, end] = hfstest::JournalState(copy);
    if (start != end) return copy;
  }
  return "";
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
      hfstest::ListTree(m.z(), u"", "", &ours);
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
  testrig::TempDir d;
  std::string image = DirtyJournalImage(d);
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
  data[hfstest::JournalHeaderAt(data) + 9] ^= 0x02;
  testrig::WriteFile(image, data);
  const std::string before = testrig::Sha256(image);
  EXPECT_EQ(hfstest::MountDirect(image), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(testrig::Sha256(image), before);
}

TEST(HfsJournalCrash, ABlockNumberThatWouldWrapPastTheDeviceStopsReplayAndNothingIsWritten) {
  testrig::TempDir d;
  std::string image = DirtyJournalImage(d);
  ASSERT_FALSE(image.empty());
  // The last run of more than one sector in the first list of blocks gets
  // a number that, with its count added, wraps to a small one; the runs
  // before it would be written home first.
  std::string data = testrig::ReadFile(image);
  auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
  std::uint8_t* jh = bytes + hfstest::JournalHeaderAt(data);
  std::uint8_t* list = jh + zbits::GetLE64(jh + 8);
  const std::uint32_t sector = zbits::GetLE32(jh + 40);
  std::uint8_t* run = nullptr;
  for (std::uint32_t i = 1; i < zbits::GetLE16(list + 2); ++i) {
    std::uint8_t* e = list + 16 * (i + 1);
    if (i > 1 && zbits::GetLE32(e + 8) > sector) run = e;
  }
  ASSERT_NE(run, nullptr);
  zbits::PutLE64(run, 0 - std::uint64_t(zbits::GetLE32(run + 8) / sector));
  testrig::WriteFile(image, data);
  const std::string before = testrig::Sha256(image);
  EXPECT_EQ(hfstest::MountDirect(image), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(testrig::Sha256(image), before);
}

TEST(HfsJournalCrash, BigEndianJournalIsReplayed) {
  ZREQUIRE_TOOL("fls");
  testrig::TempDir d;
  std::string image = DirtyJournalImage(d);
  ASSERT_FALSE(image.empty());
  // The same journal as a big-endian writer leaves it.
  std::string data = testrig::ReadFile(image);
  auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
  std::uint8_t* jh = bytes + hfstest::JournalHeaderAt(data);
  const std::uint64_t start = zbits::GetLE64(jh + 8), end = zbits::GetLE64(jh + 16), size = zbits::GetLE64(jh + 24);
  for (std::uint64_t pos = start; pos != end;) {
    std::uint8_t* b = jh + pos;
    const std::uint32_t n = zbits::GetLE16(b + 2), used = zbits::GetLE32(b + 4);
    zbits::PutBE16(b, zbits::GetLE16(b));
    zbits::PutBE16(b + 2, std::uint16_t(n));
    zbits::PutBE32(b + 4, used);
    zbits::PutBE32(b + 12, zbits::GetLE32(b + 12));
    zbits::PutBE64(b + 16, zbits::GetLE64(b + 16));
    zbits::PutBE32(b + 24, zbits::GetLE32(b + 24));
    zbits::PutBE32(b + 28, zbits::GetLE32(b + 28));
    for (std::uint32_t i = 1; i < n; ++i) {
      std::uint8_t* e = b + 16 * (i + 1);
      zbits::PutBE64(e, zbits::GetLE64(e));
      zbits::PutBE32(e + 8, zbits::GetLE32(e + 8));
      zbits::PutBE32(e + 12, zbits::GetLE32(e + 12));
    }
    zbits::PutBE32(b + 8, 0);
    zbits::PutBE32(b + 8, JournalChecksum(b, 32));
    pos += used;
    if (pos >= size) pos = pos - size + 512;
    ASSERT_LT(pos, size);
  }
  for (int at : {0, 4, 32, 40, 44}) zbits::PutBE32(jh + at, zbits::GetLE32(jh + at));
  for (int at : {8, 16, 24}) zbits::PutBE64(jh + at, zbits::GetLE64(jh + at));
  zbits::PutBE32(jh + 36, 0);
  zbits::PutBE32(jh + 36, JournalChecksum(jh, 44));
  testrig::WriteFile(image, data);
  std::set<std::string> ours;
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    std::uint32_t records = 0;
    EXPECT_EQ(m.volume()->GetCatalog()->Verify(&records), 0u);
    hfstest::ListTree(m.z(), u"", "", &ours);
  }
  // Replayed, and written back in this driver's order.
  data = testrig::ReadFile(image);
  jh = reinterpret_cast<std::uint8_t*>(data.data()) + (jh - bytes);
  EXPECT_EQ(zbits::GetLE32(jh), 0x4A4E4C78u);
  EXPECT_EQ(zbits::GetLE64(jh + 8), zbits::GetLE64(jh + 16));
  EXPECT_EQ(FlsPaths(image), ours);
}

TEST(HfsJournalCrash, InitialisationRequestedByInfoBlock) {
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("journal", t);
  ASSERT_FALSE(image.empty());
  // The info block asks for a fresh journal, over a header of garbage.
  std::string data = testrig::ReadFile(image);
  const std::uint64_t jib = hfstest::JournalInfoAt(data);
  data[jib + 3] = char(data[jib + 3] | 4);
  const std::uint64_t offset = hfstest::JournalHeaderAt(data);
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
