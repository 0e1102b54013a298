// The Linux swap engine through the core's entry points on image disks:
// mkswap areas are read as their header says; our version 0 and 1 formats
// and resizes are taken by blkid (and, for version 1, swaplabel) with their
// UUID, label and bad pages; headers the engine cannot write are refused
// with the disk left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "common/Packed.h"
#include "common/SwapRecords.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"

namespace {

constexpr std::uint32_t kFirst = 2048;

// blkid -p -o export as "KEY" -> "value".
std::map<std::string, std::string> Blkid(const std::string& volume) {
  const testrig::RunResult r = testrig::RunTool({"blkid", "-p", "-o", "export", volume});
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (const std::size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// What the header page says: the usable pages of version 0 as bad pages
// below `pages`, or version 1's last page and bad pages.
struct Header {
  std::string signature;
  std::uint32_t lastPage = 0;
  std::vector<std::uint32_t> bad;
};

Header ReadHeader(const std::string& volume, std::uint32_t pages) {
  const std::string page = testrig::ReadRange(volume, 0, kSwapPageBytes);
  Header h;
  h.signature = page.substr(kSwapSignatureOffset, 10);
  const auto* p = reinterpret_cast<const std::uint8_t*>(page.data());
  if (h.signature == kSwapSignatureV0) {
    for (std::uint32_t i = 0; i < kSwapBitmapBytes * 8; ++i) {
      const bool usable = (p[i / 8] >> (i % 8)) & 1;
      if (usable) h.lastPage = i;
      if (!usable && i > 0 && i < pages) h.bad.push_back(i);
    }
  } else {
    h.lastPage = zbits::GetLE32(p + 1028);
    for (std::uint32_t i = 0; i < zbits::GetLE32(p + 1032); ++i) h.bad.push_back(zbits::GetLE32(p + 1536 + 4 * i));
  }
  return h;
}

class SwapOnImage : public ::testing::Test {
 protected:
  // A disk with room for `room` sectors at kFirst; with `volume`, its
  // first `sectors` sectors there.
  void Make(std::uint32_t room, const std::string& volume = "", std::uint32_t sectors = 0) {
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, (std::uint64_t{kFirst} + room + 64) * 512);
    if (!volume.empty()) testrig::CopyRange(volume, 0, m_image, std::uint64_t{kFirst} * 512, std::uint64_t{sectors} * 512);
  }
  void Start(const std::vector<std::uint64_t>& bad = {}) {
    m_disks.Clear();
    auto faulty = m_disks.AddImage(m_image, true);
    for (std::uint64_t s : bad) faulty->AddBadSector(kFirst + s);
    m_disks.Start();
  }
  PartitionRecord Record(std::uint8_t kind, std::uint32_t sectors, bool scan = false) const {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x82;
    r.firstSector = kFirst;
    r.hiddenSectors = kFirst;
    r.sectorCount = sectors;
    r.maxSectorCount = sectors;
    r.fsKind = kind;
    r.sectorsPerCluster = 8;
    std::memcpy(r.label, "SWAP_AREA  ", 11);
    if (scan) r.flagsA |= 0x20;
    return r;
  }
  // The partition as a file of its own, as the tools read it.
  std::string Volume(std::uint32_t sectors) {
    CloseBlockDevices();
    testrig::PartSpan span{kFirst, sectors, "82"};
    const std::string out = m_dir.File("vol.img");
    testrig::ExtractPartition(m_image, span, out);
    return out;
  }
  std::string Sha() { return testrig::Sha256(m_image); }

  testrig::TempDir m_dir;
  std::string m_image;
  CCoreDisks m_disks;
};

TEST_F(SwapOnImage, MkswapAreasAreReadAsTheirHeaderSays) {
  ZREQUIRE_TOOL("mkswap");
  for (const std::uint32_t sectors : {2048u, 131072u, 131075u}) {
    SCOPED_TRACE(sectors);
    const std::string area = m_dir.File("area.img");
    testrig::MakeImage(area, std::uint64_t{sectors} * 512);
    ASSERT_TRUE(testrig::RunTool({"mkswap", "-L", "made", "-U", "0b8e8f3c-1c1d-4d43-9b3b-2f4ae2b51a11", area}).ok());
    Make(sectors, area, sectors);
    Start();
    PartitionRecord r = Record(0, sectors);
    r.fsKind = 0;
    ASSERT_EQ(GetPartitionFsInfo(&r), 0u);
    EXPECT_EQ(r.fsKind, 7);
    EXPECT_EQ(r.fsSectors, sectors / 8 * 8);
    // The header page and what is left over after the last whole page.
    EXPECT_EQ(r.usedSectors, 8 + sectors % 8);
    EXPECT_EQ(r.sectorsPerCluster, 8);
    r.fsKind = 7;
    EXPECT_EQ(CheckPartitionFs(&r), 0u);
    CloseBlockDevices();
  }
}

struct FormatCase {
  const char* name;
  std::uint8_t kind;
  std::uint32_t sectors;
  std::vector<std::uint64_t> badSectors;  // relative to the partition
  std::uint32_t lastPage;
  std::vector<std::uint32_t> badPages;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SwapFormats : public SwapOnImage, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SwapFormats, BlkidTakesTheAreaWithItsBadPagesUuidAndLabel) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("swaplabel");
  const FormatCase& c = GetParam();
  Make(c.sectors);
  Start(c.badSectors);
  PartitionRecord r = Record(c.kind, c.sectors, !c.badSectors.empty());
  ASSERT_EQ(FormatPartition(&r), std::uint32_t{c.kind} << 8);
  const std::string volume = Volume(c.sectors);
  const Header h = ReadHeader(volume, c.lastPage + 1);
  EXPECT_EQ(h.signature, c.kind == 6 ? kSwapSignatureV0 : kSwapSignatureV1);
  EXPECT_EQ(h.lastPage, c.lastPage);
  EXPECT_EQ(h.bad, c.badPages);
  const auto id = Blkid(volume);
  EXPECT_EQ(id.count("TYPE") ? id.at("TYPE") : "", "swap");
  if (c.kind == 7) {
    EXPECT_EQ(id.count("LABEL") ? id.at("LABEL") : "", "SWAP_AREA");
    EXPECT_EQ(id.count("UUID") ? id.at("UUID").size() : 0u, 36u);
    const testrig::RunResult label = testrig::RunTool({"swaplabel", volume});
    EXPECT_NE(label.out.find("LABEL: SWAP_AREA"), std::string::npos) << label.out << label.err;
    EXPECT_NE(label.out.find("UUID:  " + id.at("UUID")), std::string::npos) << label.out;
  }
  // The engine reads back what it wrote.
  Start();
  r.fsKind = c.kind;
  EXPECT_EQ(CheckPartitionFs(&r), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Areas, SwapFormats,
    ::testing::Values(FormatCase{"V1", 7, 16384, {}, 2047, {}},
                      // Sectors 43 and 8001 are in pages 5 and 1000.
                      FormatCase{"V1WithBadPages", 7, 16384, {43, 8001}, 2047, {5, 1000}},
                      FormatCase{"V0WithBadPages", 6, 16384, {43, 8001}, 2047, {5, 1000}},
                      // 40,000 pages: version 0 keeps its 32,688.
                      FormatCase{"V0Truncated", 6, 320000, {}, 32687, {}}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

struct ResizeCase {
  const char* name;
  std::uint8_t kind;
  std::uint32_t from, to;                  // sectors
  std::vector<std::uint64_t> badAtFormat;  // relative sectors found by the format's scan
  std::vector<std::uint64_t> badAtResize;  // ... and by the resize's scan
  bool scan;                               // the resize scans what it adds
  std::vector<std::uint32_t> badPages;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class SwapResizes : public SwapOnImage, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(SwapResizes, KeepUuidLabelAndBadPages) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("swaplabel");
  const ResizeCase& c = GetParam();
  const std::uint32_t room = std::max(c.from, c.to);
  Make(room);
  Start(c.badAtFormat);
  PartitionRecord r = Record(c.kind, c.from, !c.badAtFormat.empty());
  ASSERT_EQ(FormatPartition(&r), std::uint32_t{c.kind} << 8);
  const auto before = Blkid(Volume(c.from));
  Start(c.badAtResize);
  r = Record(c.kind, c.to, c.scan);
  r.maxSectorCount = room;
  ASSERT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  const std::string volume = Volume(c.to);
  const Header h = ReadHeader(volume, c.to / 8);
  EXPECT_EQ(h.lastPage, c.to / 8 - 1);
  EXPECT_EQ(h.bad, c.badPages);
  const auto after = Blkid(volume);
  EXPECT_EQ(after.count("TYPE") ? after.at("TYPE") : "", "swap");
  if (c.kind == 7) {
    EXPECT_EQ(after.at("UUID"), before.at("UUID"));
    EXPECT_EQ(after.at("LABEL"), "SWAP_AREA");
    const testrig::RunResult label = testrig::RunTool({"swaplabel", volume});
    EXPECT_NE(label.out.find("UUID:  " + before.at("UUID")), std::string::npos) << label.out << label.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Areas, SwapResizes,
    ::testing::Values(
        // Grown from 1,024 to 2,048 pages: the old bad page stays, the
        // scan finds page 1,500 (sector 12,003) among the added ones.
        ResizeCase{"V1Grow", 7, 8192, 16384, {43}, {43, 12003}, true, {5, 1500}},
        ResizeCase{"V1Shrink", 7, 16384, 8192, {43, 12003}, {}, false, {5}},
        ResizeCase{"V0Grow", 6, 8192, 16384, {43}, {43, 12003}, true, {5, 1500}},
        // Without a scan, the pages of the bitmap's last non-zero byte count
        // as added: bad page 1,020 there is not carried over.
        ResizeCase{"V0GrowUnscanned", 6, 8192, 16384, {43, 8163}, {}, false, {5}},
        ResizeCase{"V0Shrink", 6, 16384, 8192, {43, 12003}, {}, false, {5}}),
    [](const ::testing::TestParamInfo<ResizeCase>& i) { return std::string(i.param.name); });

// A header the engine cannot write again, a first page it cannot write and
// a partition without a swap area: each is refused, the disk left alone.
TEST_F(SwapOnImage, RefusalsLeaveTheDiskAsItWas) {
  // Bad pages the scans find beyond the 637 a version 1 header holds:
  // 600 at the format, 40 more in the pages a grow adds.
  std::vector<std::uint64_t> bad, more;
  for (std::uint64_t k = 1; k <= 600; ++k) bad.push_back(8 * k + 1);
  for (std::uint64_t k = 0; k < 40; ++k) more.push_back(8 * (1024 + k) + 1);
  Make(16384);
  Start(bad);
  PartitionRecord r = Record(7, 8192, true);
  ASSERT_EQ(FormatPartition(&r), 0x700u);
  std::string before = Sha();
  Start(more);
  r = Record(7, 16384, true);
  EXPECT_EQ(ResizePartitionFs(&r, nullptr, nullptr), CoreCodeToError(fscore::kCodeBootAreaBad));
  CloseBlockDevices();
  EXPECT_EQ(Sha(), before);

  // A first page that cannot be written: the partition cannot hold swap.
  Make(16384);
  Start({3});
  r = Record(7, 16384);
  EXPECT_EQ(FormatPartition(&r), 0x700u | fscore::kCodeBootAreaBad);

  // No swap area: the check and the resize refuse it.
  Make(16384);
  before = Sha();
  Start();
  r = Record(7, 16384);
  constexpr std::uint32_t kNoSwapArea = 8;
  EXPECT_EQ(CheckPartitionFs(&r), CoreCodeToError(kNoSwapArea));
  EXPECT_EQ(ResizePartitionFs(&r, nullptr, nullptr), CoreCodeToError(kNoSwapArea));
  CloseBlockDevices();
  EXPECT_EQ(Sha(), before);
}

// A resize onto another disk writes the area there, the same area with its
// UUID and label, and leaves the source as it was.
TEST_F(SwapOnImage, ACopyOntoAnotherDiskIsTheSameArea) {
  ZREQUIRE_TOOL("blkid");
  Make(16384);
  Start();
  PartitionRecord r = Record(7, 8192);
  ASSERT_EQ(FormatPartition(&r), 0x700u);
  const auto source = Blkid(Volume(8192));
  const std::string before = Sha();
  const std::string target = m_dir.File("target.img");
  testrig::MakeImage(target, (std::uint64_t{kFirst} + 16384 + 64) * 512);
  m_disks.Clear();
  m_disks.AddImage(m_image);
  m_disks.AddImage(target);
  m_disks.Start();
  r = Record(7, 16384);
  PartitionRecord to = r;
  to.biosDisk = 0x81;
  ASSERT_EQ(ResizePartitionFs(&r, nullptr, &to), 0u);
  CloseBlockDevices();
  EXPECT_EQ(Sha(), before);
  testrig::PartSpan span{kFirst, 16384, "82"};
  const std::string volume = m_dir.File("copy.img");
  testrig::ExtractPartition(target, span, volume);
  EXPECT_EQ(ReadHeader(volume, 2048).lastPage, 2047u);
  const auto copy = Blkid(volume);
  EXPECT_EQ(copy.count("UUID") ? copy.at("UUID") : "", source.at("UUID"));
  EXPECT_EQ(copy.count("LABEL") ? copy.at("LABEL") : "", "SWAP_AREA");
}

}  // namespace
