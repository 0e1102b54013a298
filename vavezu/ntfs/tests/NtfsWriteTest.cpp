// The engine's record writes on private copies of the shared fixtures, each
// checked by the real tools afterwards.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>

#include "common/Bitmap.h"
#include "vavezu/ntfs/tests/NtfsTestRig.h"

using namespace ntfstest;

namespace {

// The raw $MFT (update sequences applied, as on disk).
std::vector<std::uint8_t> RawMft(CNtfsVolume& v) {
  std::vector<std::uint8_t> raw(v.mftRuns.GetClusterCount().Value() * v.clusterSize);
  EXPECT_EQ(v.mftRuns.Io(CUInt64(0u), v.mftRuns.GetClusterCount(), raw.data(), ntfs::kRead, 0), 0u);
  return raw;
}

// Where two images of one record may differ after a rewrite: its update
// sequence number and the sector ends that carry it. The number moved on.
::testing::AssertionResult SameButSequence(const std::uint8_t* before, const std::uint8_t* after, std::uint32_t size) {
  const std::uint32_t usa = ntfs::U16(before, 4);
  const std::uint16_t oldUsn = ntfs::U16(before, usa);
  const std::uint16_t newUsn = ntfs::U16(after, usa);
  const std::uint16_t expected = oldUsn + 1 == 0xFFFF || oldUsn + 1 == 0x10000 ? 1 : oldUsn + 1;
  if (newUsn != expected) return ::testing::AssertionFailure() << "update sequence " << oldUsn << " -> " << newUsn;
  for (std::uint32_t i = 0; i < size; ++i) {
    const bool tail = i % 512 == 510 || i % 512 == 511;
    if (i == usa || i == usa + 1u) continue;
    if (tail) {
      if (ntfs::U16(after, i & ~1u) != newUsn) return ::testing::AssertionFailure() << "sector end at " << i;
      continue;
    }
    if (before[i] != after[i]) {
      char hex[8];
      std::string a, b;
      for (std::uint32_t j = i & ~15u; j < (i & ~15u) + 32 && j < size; ++j) {
        std::snprintf(hex, sizeof hex, "%02x", before[j]);
        a += hex;
        std::snprintf(hex, sizeof hex, "%02x", after[j]);
        b += hex;
      }
      return ::testing::AssertionFailure() << "byte " << i << " differs: " << a << " / " << b;
    }
  }
  return ::testing::AssertionSuccess();
}

// Working copies of the bitmaps, as a job that allocates sets them up.
void PrepareAllocation(CNtfsVolume& v) {
  v.newMftBitmapSize = v.mftBitmapSize;
  v.newMftBitmap = static_cast<std::uint8_t*>(std::malloc(v.mftBitmapSize));
  std::memcpy(v.newMftBitmap, v.mftBitmap, v.mftBitmapSize);
  // Allocation marks the on-disk image directly, so new clusters can be
  // written and $Bitmap is written back whole.
  v.workBitmap = v.volumeBitmap;
}

// Writes the allocation state back: $MFT:$BITMAP and $Bitmap.
void WriteBitmaps(CNtfsVolume& v) {
  std::memcpy(v.mftBitmap, v.newMftBitmap, v.mftBitmapSize);
  ASSERT_EQ(v.mftBitmapRuns.Io(CUInt64(0u), v.mftBitmapRuns.GetClusterCount(), v.mftBitmap, ntfs::kWrite, 0), 0u);
  const CUInt64 clusters = DivRoundUp64(DivRoundUp64(v.totalClusters, 8), v.clusterSize);
  ASSERT_EQ(v.bitmapRuns.Io(CUInt64(0u), clusters, v.volumeBitmap, ntfs::kWrite, 0), 0u);
}

}  // namespace

TEST(VolumeWrite, UnchangedRecordsSaveByteIdenticalButForTheirSequence) {
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-big", dir);
  ASSERT_FALSE(image.empty());
  std::vector<std::uint8_t> before;
  std::vector<std::uint64_t> used;
  std::set<std::uint64_t> saved;
  {
    CNtfsDisk disk(image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    before = RawMft(*v);
    used = UsedRecords(*v);
    PrepareAllocation(*v);
    for (std::uint64_t n : used) {
      // Every record goes back through the record writer...
      ASSERT_EQ(v->ReadRecord(CUInt64::FromValue(n), ntfs::kRead, 0, nullptr), 0u) << n;
      ASSERT_EQ(v->ReadRecord(CUInt64::FromValue(n), ntfs::kWrite, 0, nullptr), 0u) << n;
    }
    for (std::uint64_t n : used) {
      // ...and every base record that fits one record through the record
      // save as well.
      if (!NtfsFileRef::Load(before.data() + n * v->mftRecordSize + 32).IsNull() || n < 16) continue;
      CMftRecord r(v.get());
      ASSERT_EQ(r.Read(CUInt64::FromValue(n)), 0u) << n;
      if (r.HasList()) continue;
      ASSERT_EQ(r.LoadAttributes(false, true), 0u) << n;
      ASSERT_EQ(r.Save(false), 0u) << n;
      saved.insert(n);
    }
    // The first records have their copy in $MFTMirr.
    ASSERT_EQ(v->UpdateMftMirror(nullptr, nullptr), 0u);
  }
  ASSERT_GT(saved.size(), 3000u);
  CNtfsDisk disk(image, false);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  const std::vector<std::uint8_t> after = RawMft(*v);
  ASSERT_EQ(after.size(), before.size());
  for (std::uint64_t n : used) {
    const std::size_t at = n * v->mftRecordSize;
    const std::uint16_t usa = ntfs::U16(before.data() + at, 4);
    // Two writes for the records that went through the save as well.
    if (saved.count(n)) {
      std::vector<std::uint8_t> once(before.begin() + at, before.begin() + at + v->mftRecordSize);
      ntfs::Put16(once.data(), usa, ntfs::U16(after.data() + at, usa) - 1);
      for (std::uint32_t s = 510; s < v->mftRecordSize; s += 512) ntfs::Put16(once.data(), s, ntfs::U16(once.data(), usa));
      EXPECT_TRUE(SameButSequence(once.data(), after.data() + at, v->mftRecordSize)) << "record " << n;
    } else {
      EXPECT_TRUE(SameButSequence(before.data() + at, after.data() + at, v->mftRecordSize)) << "record " << n;
    }
  }
  EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
}

namespace {

std::string StreamValue(int i) { return "stream value " + std::to_string(i) + " " + std::string(140, 'a' + i % 26); }

}  // namespace

TEST(VolumeWrite, OverflowBuildsAnAttributeListTheToolsAccept) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsls");
  ZREQUIRE_TOOL("getfattr");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-big", dir);
  ASSERT_FALSE(image.empty());
  constexpr int kStreams = 12;
  std::uint64_t number = 0;
  {
    CNtfsDisk disk(image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    PrepareAllocation(*v);
    number = FindInRoot(*v, "a.txt");
    ASSERT_GE(number, 16u);
    CMftRecord r(v.get());
    ASSERT_EQ(r.Read(CUInt64::FromValue(number)), 0u);
    ASSERT_FALSE(r.HasList());
    ASSERT_EQ(r.LoadAttributes(false, true), 0u);
    // Named streams that cannot all stand in one record.
    for (int i = 0; i < kStreams; ++i) {
      auto* a = new CAttribute(v.get());
      const auto name = U16("s" + std::to_string(i));
      const std::string value = StreamValue(i);
      ASSERT_EQ(a->Create(ntfs::kData, CUInt64(static_cast<std::uint32_t>(value.size())), name.data()), 0u);
      std::memcpy(a->GetValue(), value.data(), value.size());
      r.AddAttribute(a);
    }
    ASSERT_EQ(r.Save(false), 0u);
    r.RemoveAllAttributes();
    WriteBitmaps(*v);
    // The engine reads it back: a list, every stream and its value.
    CMftRecord again(v.get());
    ASSERT_EQ(again.Read(CUInt64::FromValue(number)), 0u);
    ASSERT_TRUE(again.HasList());
    EXPECT_GE(again.CountListRecords(), 2u);
    ASSERT_EQ(again.LoadAttributes(false, true), 0u);
    for (int i = 0; i < kStreams; ++i) {
      const auto name = U16("s" + std::to_string(i));
      CAttribute* a = again.FindAttribute(ntfs::kData, name.data(), static_cast<std::uint32_t>(name.size() - 1));
      ASSERT_TRUE(a) << i;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->GetValue()), a->ResidentLength()), StreamValue(i));
    }
  }
  EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
  const auto istat = testrig::RunTool({"istat", image, std::to_string(number)});
  ASSERT_TRUE(istat.ok()) << istat.err;
  EXPECT_NE(istat.out.find("$ATTRIBUTE_LIST Attribute Values:"), std::string::npos);
  EXPECT_NE(istat.out.find("Name: s11"), std::string::npos);
  const auto ls = testrig::RunTool({"ntfsls", "-R", "-a", image});
  ASSERT_TRUE(ls.ok()) << ls.err;
  EXPECT_NE(ls.out.find("a.txt"), std::string::npos);
  testrig::ReadOnlyMount mount(image, testrig::Fs::kNtfs, "streams_interface=xattr");
  ASSERT_TRUE(mount.ok()) << mount.error();
  const auto attrs = testrig::RunTool({"getfattr", "-d", mount.path() + "/a.txt"});
  ASSERT_TRUE(attrs.ok()) << attrs.err;
  for (int i = 0; i < kStreams; ++i)
    EXPECT_NE(attrs.out.find("user.s" + std::to_string(i) + "=\"" + StreamValue(i) + "\""), std::string::npos)
        << i;
  EXPECT_EQ(testrig::ReadFile(mount.path() + "/a.txt"), "hello world\n");
}

TEST(VolumeWrite, RebuiltIndexIsAcceptedByTheTools) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsls");
  ZREQUIRE_TOOL("fls");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-big", dir);
  ASSERT_FALSE(image.empty());
  const auto before = testrig::RunTool({"ntfsls", "-a", "-p", "/many", image});
  ASSERT_TRUE(before.ok());
  {
    CNtfsDisk disk(image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    PrepareAllocation(*v);
    const std::uint64_t many = FindInRoot(*v, "many");
    CIndexI30 index(v.get());
    CMftRecord r(v.get());
    ASSERT_EQ(r.Read(CUInt64::FromValue(many)), 0u);
    ASSERT_EQ(r.LoadAttributes(false, true), 0u);
    ASSERT_EQ(index.Open(r, false), 0u);
    ASSERT_EQ(index.LoadTree(), 0u);
    const std::uint32_t oldBlocks = index.BlockCount().Low();
    // The old blocks give their clusters back; the rebuilt index takes new ones.
    index.AllocAttr().Runs().ReleaseClusters();
    if (index.BitmapAttr().IsNonResident()) index.BitmapAttr().Runs().ReleaseClusters();
    ASSERT_EQ(index.Save(false), 0u);
    EXPECT_TRUE(index.HasAllocation());
    EXPECT_GT(index.BlockCount().Low(), 1u);
    EXPECT_LE(index.BlockCount().Low(), oldBlocks + 1);
    static const std::uint16_t kI30[] = {'$', 'I', '3', '0'};
    for (std::uint32_t type : {ntfs::kIndexRoot, ntfs::kIndexAllocation, ntfs::kBitmap})
      if (CAttribute* old = r.FindAttribute(type, kI30, 4)) r.RemoveAttribute(old);
    ASSERT_EQ(index.AddToRecord(r), 0u);
    ASSERT_EQ(r.Save(false), 0u);
    r.RemoveAllAttributes();
    WriteBitmaps(*v);
  }
  EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
  const auto after = testrig::RunTool({"ntfsls", "-a", "-p", "/many", image});
  ASSERT_TRUE(after.ok()) << after.err;
  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(lines(after.out), lines(before.out));
  const auto fls = testrig::RunTool({"fls", "-r", image});
  ASSERT_TRUE(fls.ok()) << fls.err;
  testrig::ReadOnlyMount mount(image, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(testrig::ReadFile(mount.path() + "/many/f01234.dat"), "file 1234\n");
  const auto count = testrig::RunTool({"find", mount.path() + "/many", "-type", "f"});
  EXPECT_EQ(std::count(count.out.begin(), count.out.end(), '\n'), 3000);
}

TEST(VolumeWrite, BootSectorsAndRefusedEdits) {
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-damage", dir);
  ASSERT_FALSE(image.empty());
  const std::uint64_t sectors = FileSectors(image);
  {
    CNtfsDisk disk(image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    // The boot sector is filled from the volume and written with its backup
    // in the partition's last sector.
    ASSERT_EQ(v->WriteBootSectors(true, false), 0u);
    // An edit the callback refuses does not reach the disk; one it keeps does.
    const std::uint64_t other = FindInRoot(*v, "other.txt");
    CMftRecord r(v.get());
    ASSERT_EQ(r.Read(CUInt64::FromValue(other)), 0u);
    auto upper = [](std::uint8_t* value, std::uint32_t length, void* keep) -> EngineError {
      for (std::uint32_t i = 0; i < length; ++i) value[i] = static_cast<std::uint8_t>(std::toupper(value[i]));
      return *static_cast<bool*>(keep) ? 0 : 0x10022;
    };
    bool keep = false;
    EXPECT_EQ(r.EditAttributeValue(ntfs::kData, nullptr, 0, upper, &keep), 0x10022u);
    CMftRecord once(v.get());
    ASSERT_EQ(once.Read(CUInt64::FromValue(other)), 0u);
    ASSERT_EQ(once.LoadAttributes(false, true), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(once.FindAttribute(ntfs::kData)->GetValue()), 5), "other");
    keep = true;
    EXPECT_EQ(r.EditAttributeValue(ntfs::kData, nullptr, 0, upper, &keep), 0u);
  }
  const std::string boot = testrig::ReadRange(image, 0, 512);
  EXPECT_EQ(testrig::ReadRange(image, (sectors - 1) * 512, 512), boot);
  EXPECT_EQ(ntfs::U64(boot.data(), 0x28), sectors - 1);
  EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
  testrig::ReadOnlyMount mount(image, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(testrig::ReadFile(mount.path() + "/other.txt"), "OTHER");
  EXPECT_EQ(testrig::ReadFile(mount.path() + "/victim.txt"), std::string(3000, 'v'));
}

// Takes every other free cluster for the allocations of `fill`, then gives
// them back: what `fill` allocates lies in badly fragmented free space.
template <typename F>
void InFragmentedFreeSpace(CNtfsVolume& v, F&& fill) {
  std::vector<std::uint64_t> blocked;
  for (std::uint64_t c = 0, n = 0; c < v.totalClusters.Value(); ++c)
    if (!BitmapTest64(CUInt64::FromValue(c), v.volumeBitmap) && (n++ & 1)) {
      BitmapSet64(CUInt64::FromValue(c), v.volumeBitmap);
      blocked.push_back(c);
    }
  fill();
  for (std::uint64_t c : blocked) BitmapClear64(CUInt64::FromValue(c), v.volumeBitmap);
}

std::string Pattern(std::size_t bytes, std::uint32_t seed) {
  std::string data(bytes, '\0');
  for (char& ch : data) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return data;
}

// A stream placed in badly fragmented free space (every other free cluster
// taken, 512-byte clusters) needs more mapping pairs than its record holds:
// the record is saved as extents in extension records with an attribute
// list (a long one non-resident itself), which the tools accept and through
// which the data reads back.
TEST(VolumeWrite, StreamInFragmentedFreeSpaceSplitsIntoExtents) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("ntfscat");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-geometry-512", dir);
  ASSERT_FALSE(image.empty());
  struct Case {
    std::uint32_t clusters;
    bool fits;
  };
  std::string kept;  // the stream of the last save that fitted, and its name
  std::string keptName;
  for (const Case c : {Case{700, true}, Case{3000, true}, Case{9000, true}, Case{40000, false}}) {
    const std::uint32_t clusters = c.clusters;
    SCOPED_TRACE(std::to_string(clusters) + " clusters");
    std::string data = Pattern(clusters * 512, clusters);
    std::uint64_t number = 0;
    const std::string stream = "frag" + std::to_string(clusters);
    {
      CNtfsDisk disk(image, true);
      VolumePtr v = Mount(disk);
      ASSERT_TRUE(v);
      ASSERT_EQ(v->clusterSize, 512u);
      PrepareAllocation(*v);
      number = FindInRoot(*v, "small.txt");
      ASSERT_GE(number, 16u);
      auto* a = new CAttribute(v.get());
      InFragmentedFreeSpace(*v, [&] { ASSERT_EQ(a->Runs().Allocate(CUInt64(0u), CUInt64(clusters), false), 0u); });
      ASSERT_GE(a->Runs().CountFragments(), clusters - 1);
      ASSERT_EQ(a->Runs().Io(CUInt64(0u), CUInt64(clusters), data.data(), ntfs::kWrite, 0), 0u);
      const auto name = U16(stream);
      ASSERT_EQ(a->Create(ntfs::kData, CUInt64(clusters * 512), name.data()), 0u);
      ASSERT_TRUE(a->IsNonResident());
      CMftRecord r(v.get());
      ASSERT_EQ(r.Read(CUInt64::FromValue(number)), 0u);
      ASSERT_EQ(r.LoadAttributes(false, true), 0u);
      r.AddAttribute(a);
      EngineError saved = 0;
      InFragmentedFreeSpace(*v, [&] { saved = r.Save(false); });
      r.RemoveAllAttributes();
      if (!c.fits) {
        // More extension records than $MFT has free: refused before anything
        // is written, the record as the last save left it.
        EXPECT_EQ(saved, 0x10022u);
        v.reset();
        EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
        const auto info = testrig::RunTool({"ntfsinfo", "-i", std::to_string(number), image});
        EXPECT_TRUE(info.ok()) << info.out << info.err;
        EXPECT_EQ(info.out.find("Corrupt"), std::string::npos) << info.out;
        continue;
      }
      ASSERT_EQ(saved, 0u);
      WriteBitmaps(*v);
      CMftRecord again(v.get());
      ASSERT_EQ(again.Read(CUInt64::FromValue(number)), 0u);
      ASSERT_TRUE(again.HasList());
      ASSERT_EQ(again.LoadAttributes(false, true), 0u);
      CAttribute* back = again.FindAttribute(ntfs::kData, name.data(), static_cast<std::uint32_t>(name.size() - 1));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->Runs().GetClusterCount().Value(), clusters);
      if (clusters == 9000) EXPECT_TRUE(NtfsAttrHeader(const_cast<std::uint8_t*>(again.ListHeader())).IsNonResident()) << "a list this long";
      again.RemoveAllAttributes();
    }
    EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
    const auto info = testrig::RunTool({"ntfsinfo", "-i", std::to_string(number), image});
    EXPECT_TRUE(info.ok()) << info.out << info.err;
    EXPECT_NE(info.out.find("$ATTRIBUTE_LIST"), std::string::npos) << info.out;
    const auto cat = testrig::RunTool({"ntfscat", "-a", "DATA", "-n", stream, image, "small.txt"});
    ASSERT_TRUE(cat.ok()) << cat.err;
    EXPECT_TRUE(cat.out == data) << "the stream reads back differently (" << cat.out.size() << " bytes)";
    kept = data;
    keptName = stream;
  }
  const auto cat = testrig::RunTool({"ntfscat", "-a", "DATA", "-n", keptName, image, "small.txt"});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_TRUE(cat.out == kept) << "the refused save changed the file";
}

// The same for a system file: $UpCase moved into fragmented free space.
TEST(VolumeWrite, SystemFileInFragmentedFreeSpaceSplitsIntoExtents) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("ntfscat");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-geometry-512", dir);
  ASSERT_FALSE(image.empty());
  const auto before = testrig::RunTool({"ntfscat", "-i", "10", image});
  ASSERT_TRUE(before.ok()) << before.err;
  {
    CNtfsDisk disk(image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    PrepareAllocation(*v);
    CMftRecord r(v.get());
    ASSERT_EQ(r.Read(CUInt64(10u)), 0u);
    ASSERT_EQ(r.LoadAttributes(false, true), 0u);
    CAttribute* a = r.FindAttribute(ntfs::kData);
    ASSERT_TRUE(a && a->IsNonResident());
    const CUInt64 clusters = a->Runs().GetClusterCount();
    std::string data(clusters.Value() * 512, '\0');
    ASSERT_EQ(a->Runs().Io(CUInt64(0u), clusters, data.data(), ntfs::kRead, 0), 0u);
    CRunList fresh(v.get(), false);
    InFragmentedFreeSpace(*v, [&] { ASSERT_EQ(fresh.Allocate(CUInt64(0u), clusters, false), 0u); });
    ASSERT_GE(fresh.CountFragments(), clusters.Value() - 1);
    ASSERT_EQ(fresh.Io(CUInt64(0u), clusters, data.data(), ntfs::kWrite, 0), 0u);
    a->Runs().ReleaseClusters();
    ASSERT_EQ(a->Runs().Assign(fresh, false), 0u);
    InFragmentedFreeSpace(*v, [&] { ASSERT_EQ(r.Save(false), 0u); });
    r.RemoveAllAttributes();
    WriteBitmaps(*v);
  }
  EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
  const auto info = testrig::RunTool({"ntfsinfo", "-i", "10", image});
  EXPECT_TRUE(info.ok()) << info.out << info.err;
  EXPECT_NE(info.out.find("$ATTRIBUTE_LIST"), std::string::npos) << info.out;
  const auto after = testrig::RunTool({"ntfscat", "-i", "10", image});
  ASSERT_TRUE(after.ok()) << after.err;
  EXPECT_TRUE(after.out == before.out) << "$UpCase reads back differently (" << after.out.size() << " bytes)";
}
