// The walks over every file: the check passes the volumes the real tools
// made and refuses damaged ones with their errors (a resize a stale
// attribute-list entry too); the used-cluster map is the one sleuthkit
// sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "common/Bitmap.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/tests/NtfsTestRig.h"

using namespace ntfstest;

namespace {

// Where a cluster lies in the image file.
// The byte of a system file's bitmap that holds bit `bit`.
std::uint64_t BitmapByteOffset(CNtfsVolume& v, CRunList& runs, std::uint64_t bit) {
  // The byte index is split into a cluster of the bitmap stream and a rest, and the run list turns
  // the former into a place on the volume. With 4096-byte clusters, bit 100000 is in byte 12500,
  // which is byte 212 of the stream's cluster 3. The result is an image offset only because the
  // volume starts at byte 0 of the image.
  const std::uint64_t byte = bit / 8;
  return runs.GetLcn(CUInt64::FromValue(byte / v.clusterSize)).Value() * v.clusterSize + byte % v.clusterSize;
}
// Reads, changes and writes back one byte, so the seven neighbouring bits keep their values. The
// offset must already be that of the byte holding the bit, since only bit % 8 is used here: bit
// 100 sets 1 << 4. Only the image changes; a bitmap the open volume has in memory still shows the
// old value.
void SetBit(const std::string& image, std::uint64_t offset, std::uint64_t bit) {
  std::string b = testrig::ReadRange(image, offset, 1);
  b[0] = static_cast<char>(b[0] | (1 << (bit % 8)));
  testrig::WriteRange(image, offset, b);
}
// A cluster free on disk, well inside the volume.
std::uint64_t FreeCluster(CNtfsVolume& v, std::uint64_t from) {
  // Returns the first free cluster at or after the start. Zero can stand for "none", because
  // cluster 0 holds the boot sector and is in use.
  for (std::uint64_t c = from; c < v.totalClusters.Value(); ++c)
    if (!BitmapTest64(CUInt64::FromValue(c), v.volumeBitmap)) return c;
  return 0;
}

// A damage is done to the image with the volume open on it read-write.
using Damage = std::function<void(const std::string& image, CNtfsVolume& v)>;

// Makes a cluster that is allocated in $Bitmap but belongs to no file, holding either a copy of
// the boot sector or 512 filler bytes.
void MarkFreeClusterUsed(const std::string& image, CNtfsVolume& v, std::uint64_t from, bool bootCopy) {
  const std::uint64_t c = FreeCluster(v, from);
  ASSERT_NE(c, 0u);
  const std::string content = bootCopy ? testrig::ReadRange(image, 0, 512) : std::string(512, 'j');
  // The content goes 512 bytes into the cluster, so the volume needs clusters of at least 1024
  // bytes; with smaller ones the write would land in the next cluster.
  testrig::WriteRange(image, c * v.clusterSize + 512, content);
  SetBit(image, BitmapByteOffset(v, v.bitmapRuns, c), c);
}

}  // namespace

TEST(VolumeWalks, VolumesTheRealToolsMadePassTheCheck) {
  for (const char* name : {"ntfs-big", "ntfs-geometry-512", "ntfs-geometry-2048", "ntfs-geometry-65536",
                           "ntfs-sectors-4k", "ntfs-damage"}) {
    const std::string image = testrig::SharedImage(name);
    ASSERT_FALSE(image.empty()) << name;
    CNtfsDisk disk(image, false);
    ASSERT_TRUE(disk.ok()) << name;
    // The check gets a disk number and a sector range, not the disk object, so the object is kept
    // in scope for the call.
    EXPECT_EQ(NtfsCheckVolume(0x80, 0, disk.Sectors()), 0u) << name;
  }
}

TEST(VolumeWalks, DamagedVolumesAreRefusedWithTheirErrors) {
  struct Case {
    const char* what;
    Damage damage;
    EngineError expected;
  };
  // The first row is the control: it shows that mounting the copy read-write and closing it again
  // does not itself upset the check. An ASSERT that fails inside a damage leaves only that lambda.
  const Case cases[] = {
      {"as made", [](const std::string&, CNtfsVolume&) {}, 0},
      {"the first cluster of $Bitmap zeroed",
       [](const std::string& image, CNtfsVolume& v) {
         // One cluster of zeros declares clusterSize * 8 clusters free, 32768 for 4096-byte
         // clusters, among them ones that files occupy.
         const std::uint64_t lcn = v.bitmapRuns.GetFirstLcn().Value();
         testrig::WriteRange(image, lcn * v.clusterSize, std::string(v.clusterSize, '\0'));
       },
       0x10018},
      {"a file record torn",
       [](const std::string& image, CNtfsVolume& v) {
         // The last two bytes of a record's first 512 hold the update sequence number, which must
         // match the one in the record header. XOR with a non-zero value is certain to change the
         // byte, so the two no longer agree.
         const std::uint64_t at = RecordOffset(v, FindInRoot(v, "victim.txt"));
         std::string tail = testrig::ReadRange(image, at + 510, 2);
         tail[0] = static_cast<char>(tail[0] ^ 0x5A);
         testrig::WriteRange(image, at + 510, tail);
       },
       0x10018},
      {"a file's run cross-linked with $MFT",
       [](const std::string&, CNtfsVolume& v) {
         // ReadRecord fills the volume's current record and FindAttribute points into it, so the
         // edits below are made in place and reach the disk only with the kWrite call at the end.
         const std::uint64_t victim = FindInRoot(v, "victim.txt");
         ASSERT_EQ(v.ReadRecord(CUInt64::FromValue(victim), ntfs::kRead, 0, nullptr), 0u);
         std::uint8_t* data = v.FindAttribute(ntfs::kData, nullptr, 0);
         ASSERT_TRUE(data);
         NtfsAttrHeader h(data);
         ASSERT_TRUE(h.IsNonResident());
         CRunList runs(nullptr, false);
         // A single one-cluster run at the start of $MFT replaces the file's own runs, so that
         // cluster has two owners.
         ASSERT_EQ(runs.AddRun(v.mftLcn, CUInt64(1u), false), 0u);
         std::uint8_t* out = data + h.PairsOffset();
         // The space is what the attribute has from its mapping pairs to its end, which keeps the
         // packing from running into the next attribute. The attribute's length stays as it was.
         std::uint32_t space = h.Length() - h.PairsOffset();
         CUInt64 next(0u);
         ASSERT_EQ(runs.PackMappingPairs(out, space, next, nullptr, false), nullptr);
         ASSERT_EQ(v.ReadRecord(CUInt64::FromValue(victim), ntfs::kWrite, 0, nullptr), 0u);
       },
       0x10018},
      {"a file record of another sequence number than its directory entry",
       [](const std::string&, CNtfsVolume& v) {
         const std::uint64_t victim = FindInRoot(v, "victim.txt");
         ASSERT_EQ(v.ReadRecord(CUInt64::FromValue(victim), ntfs::kRead, 0, nullptr), 0u);
         // Offset 16 of a file record is its sequence number. The root's index entry still carries
         // the old one, so its reference no longer fits the record.
         ntfs::Put16(v.currentRecord, 16, static_cast<std::uint16_t>(ntfs::U16(v.currentRecord, 16) + 1));
         ASSERT_EQ(v.ReadRecord(CUInt64::FromValue(victim), ntfs::kWrite, 0, nullptr), 0u);
       },
       0x10021},
      {"a record no directory reaches marked used",
       [](const std::string& image, CNtfsVolume& v) {
         // The search starts at 24, past the records NTFS reserves for itself. Only the bit in the
         // $MFT bitmap is set; the record's contents are left alone.
         std::uint64_t orphan = 24;
         while (orphan < v.mftRecordCount.Value() && !v.IsRecordFree(CUInt64::FromValue(orphan), 0, true)) ++orphan;
         ASSERT_LT(orphan, v.mftRecordCount.Value());
         SetBit(image, BitmapByteOffset(v, v.mftBitmapRuns, orphan), orphan);
       },
       0x10021},
      {"the root folder's index allocation without its bitmap",
       [](const std::string&, CNtfsVolume& v) {
         ASSERT_EQ(v.ReadRecord(CUInt64(ntfs::kRootRecord), ntfs::kRead, 0, nullptr), 0u);
         // The folder must be large enough to have index blocks outside its record, otherwise
         // losing the bitmap would prove nothing.
         ASSERT_TRUE(v.FindAttribute(ntfs::kIndexAllocation, ntfs::kIndexNameI30, 4));
         // The word at offset 10 of an attribute header is the offset of its name. Names have two
         // bytes per character, so 6 bytes further is the fourth character, the '0' of "$I30".
         std::uint8_t* bitmap = v.FindAttribute(ntfs::kBitmap, ntfs::kIndexNameI30, 4);
         ASSERT_TRUE(bitmap);
         // "$I30" named "$I31": the index has no bitmap of its own.
         bitmap[ntfs::U16(bitmap, 10) + 6] = '1';
         ASSERT_EQ(v.ReadRecord(CUInt64(ntfs::kRootRecord), ntfs::kWrite, 0, nullptr), 0u);
       },
       0x10021},
      {"a free cluster marked used holding a left-over boot sector",
       [](const std::string& image, CNtfsVolume& v) { MarkFreeClusterUsed(image, v, 100, true); }, 0},
      {"a free cluster marked used holding something else",
       [](const std::string& image, CNtfsVolume& v) { MarkFreeClusterUsed(image, v, 100, false); }, 0x10018},
      {"two free clusters marked used, both holding boot sectors",
       [](const std::string& image, CNtfsVolume& v) {
         // One left-over boot sector is accepted, as an earlier row shows; this row shows that a
         // second is not.
         MarkFreeClusterUsed(image, v, 100, true);
         // The open volume's bitmap still shows the first cluster as free, so the second search
         // must start one past it or it would find the same cluster again.
         MarkFreeClusterUsed(image, v, FreeCluster(v, 100) + 1, true);
       },
       0x10018},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("ntfs-damage", dir);
    ASSERT_FALSE(image.empty());
    {
      // The inner block closes the volume and the writable disk before the image is hashed and
      // opened again.
      CNtfsDisk disk(image, true);
      VolumePtr v = Mount(disk);
      ASSERT_TRUE(v);
      c.damage(image, *v);
    }
    // Hashed after the damage, so a difference later can come only from the check.
    const std::string before = testrig::Sha256(image);
    CNtfsDisk disk(image, false);  // the check writes nothing: the image is read-only
    EXPECT_EQ(NtfsCheckVolume(0x80, 0, disk.Sectors()), c.expected);
    EXPECT_EQ(testrig::Sha256(image), before);
  }
}

// A volume whose file with many names keeps them in extension records
// through an attribute list, one entry of which names an extension record
// by another sequence number than the record's: an entry left over from an
// earlier use of the number. The check refuses it, and so does a resize,
// which would otherwise rewrite the list from it and leave one the check
// cannot read; neither writes anything.
TEST(VolumeWalks, AStaleAttributeListEntryIsRefusedBeforeAnyWrite) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-small", dir);
  ASSERT_FALSE(image.empty());
  {
    CNtfsDisk disk(image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    const std::uint64_t file = FindInDirectory(*v, FindInRoot(*v, "alist"), "target.txt");
    ASSERT_NE(file, 0u);
    ASSERT_EQ(v->ReadRecord(CUInt64::FromValue(file), ntfs::kRead, 0, nullptr), 0u);
    std::uint8_t* list = v->FindAttribute(ntfs::kAttrList, nullptr, 0);
    ASSERT_TRUE(list);
    // A non-resident list lies in clusters of its own, without the update sequence numbers of a
    // file record, so an entry can be patched directly in the image.
    ASSERT_TRUE(NtfsAttrHeader(list).IsNonResident());
    std::uint8_t* entries = nullptr;
    std::uint32_t size = 0;
    CRunList runs(v.get(), false);
    // Besides the list's bytes, which must be released with free, this yields the runs that say
    // where they lie on disk.
    ASSERT_EQ(v->TransferAttrValue(list, &entries, &size, &runs, ntfs::kRead), 0u);
    std::uint32_t at = 0;
    // Skips the entries for attributes kept in the base record itself and stops at the first that
    // names another record. The assertion after the loop fails if the list ran out first.
    while (at + ntfs::kListEntryHeader <= size && ntfs::ListRecord(entries + at).GetRecordNumber().Value() == file)
      at += ntfs::ListLength(entries + at);
    ASSERT_LT(at + ntfs::kListEntryHeader, size);
    const std::uint16_t sequence = ntfs::ListRecord(entries + at).Sequence();
    std::free(entries);
    // The file reference is at offset 16 of a list entry and its upper two bytes, from offset 22,
    // are the sequence number. Entries are multiples of 8 bytes long, so these two bytes cannot
    // straddle a cluster boundary.
    const std::uint64_t byte = at + 22;
    const std::uint64_t offset =
        runs.GetLcn(CUInt64::FromValue(byte / v->clusterSize)).Value() * v->clusterSize + byte % v->clusterSize;
    const std::uint16_t stale = static_cast<std::uint16_t>(sequence + 1);
    testrig::WriteRange(image, offset, std::string(reinterpret_cast<const char*>(&stale), 2));
  }
  const std::string before = testrig::Sha256(image);
  // Opened writable on purpose: the unchanged hash at the end then shows that the check and the
  // resize chose not to write, not that they were unable to.
  CNtfsDisk disk(image, true);
  EXPECT_EQ(NtfsCheckVolume(0x80, 0, disk.Sectors()), 0x10018u);
  FsJobParams job{};
  job.disk = 0x80;
  job.firstSector = 0;
  // Asks for a volume 4096 sectors smaller than the disk, so there is real shrinking to refuse.
  job.sectorCount = static_cast<std::uint32_t>(disk.Sectors() - 4096);
  job.maxSectors = static_cast<std::uint32_t>(disk.Sectors());
  job.targetDisk = 127;
  job.fsType = fscore::kFsNtfs;
  job.modes = 0x02;  // fast mode: no restart record
  EXPECT_EQ(NtfsResize(&job), 0x10018u);
  EXPECT_EQ(testrig::Sha256(image), before);
}

TEST(VolumeWalks, UsedClusterMapIsWhatSleuthkitSees) {
  ZREQUIRE_TOOL("blkls");
  const std::string image = testrig::SharedImage("ntfs-big");
  ASSERT_FALSE(image.empty());
  const auto r = testrig::RunTool({"blkls", "-a", "-l", image});
  ASSERT_TRUE(r.ok()) << r.err;
  std::set<std::uint64_t> theirs;
  std::istringstream lines(r.out);
  // Data lines start with the cluster number followed by a bar and "a" for allocated; header lines
  // do not start with a digit. strtoull stops at the bar.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] >= '0' && line[0] <= '9' && line.find("|a") != std::string::npos)
      theirs.insert(std::strtoull(line.c_str(), nullptr, 10));
  // If the tool's output changed its form, this fails here rather than as a puzzling difference
  // between two sets.
  ASSERT_GT(theirs.size(), 100u);
  CNtfsDisk disk(image, false);
  CNtfsVolume* v = nullptr;
  // The volume comes back as a plain pointer and the bitmap as a malloc block, so the test ends
  // with delete for one and free for the other.
  ASSERT_EQ(NtfsCreateVolume(0x80, 0, disk.Sectors(), 0, &v), 0u);
  std::uint8_t* bits = nullptr;
  EXPECT_EQ(NtfsGetClusterBitmap(v, &bits, false), 0u);
  ASSERT_TRUE(bits);
  std::set<std::uint64_t> ours;
  // Stops at the cluster count, so padding bits in the bitmap's last byte are not compared.
  for (std::uint64_t c = 0; c < v->totalClusters.Value(); ++c)
    if (BitmapTest64(CUInt64::FromValue(c), bits)) ours.insert(c);
  EXPECT_EQ(ours, theirs);
  EXPECT_GE(NtfsGetUsedRecordCount(v), 3000u);
  std::free(bits);
  delete v;
}

TEST(VolumeInfo, SecurityStreamsOpenAndADamagedOneIsRefused) {
  {
    const std::string image = testrig::SharedImage("ntfs-big");
    ASSERT_FALSE(image.empty());
    CNtfsDisk disk(image, false);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    std::uint8_t* entry = nullptr;
    EXPECT_EQ(v->FindSecurityDescriptor(0x100, &entry), 0u);
    ASSERT_TRUE(entry);
    EXPECT_EQ(ntfs::U32(ntfs::EntryKey(entry), 0), 0x100u);
    // An id that does not exist is not an error: the call returns 0 and resets the entry to null,
    // although it still pointed to the previous find.
    EXPECT_EQ(v->FindSecurityDescriptor(0x7FFFFFF0, &entry), 0u);
    EXPECT_EQ(entry, nullptr);
  }
  // $Secure without its descriptor stream ($SDS renamed): refused, and not
  // tried again.
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-damage", dir);
  ASSERT_FALSE(image.empty());
  CNtfsDisk disk(image, true);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->ReadRecord(CUInt64(9u), ntfs::kRead, 0, nullptr), 0u);
  const std::uint16_t sds[] = {'$', 'S', 'D', 'S'};
  std::uint8_t* data = v->FindAttribute(ntfs::kData, sds, 4);
  ASSERT_TRUE(data);
  NtfsAttrHeader h(data);
  // Two bytes past the start of the name is its second character, so "$SDS" becomes "$XDS".
  ntfs::Put16(data, h.NameOffset() + 2, 'X');
  ASSERT_EQ(v->ReadRecord(CUInt64(9u), ntfs::kWrite, 0, nullptr), 0u);
  // A fresh volume object has to find the stream from the changed record. The mount itself still
  // succeeds; the error appears when $Secure is opened.
  VolumePtr again = Mount(disk);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->OpenSecure(false), 0x10018u);
  EXPECT_EQ(again->OpenSecure(false), 0x10018u);
}

TEST(VolumeInfo, VersionChanges) {
  ZREQUIRE_TOOL("ntfsinfo");
  struct Case {
    std::uint16_t version;
    EngineError expected;
    const char* shown;  // by ntfsinfo afterwards
  };
  // The high byte is the major version and the low byte the minor one: 0x0301 is 3.1, which the
  // fixture starts with. Refused versions therefore still show 3.1, and setting the version
  // already present is accepted.
  const Case cases[] = {
      {0x0200, 0x10044, "3.1"}, {0x0102, 0x10044, "3.1"}, {0x0300, 0, "3.0"}, {0x0301, 0, "3.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("ntfs-damage", dir);
    ASSERT_FALSE(image.empty());
    const std::string before = testrig::Sha256(image);
    {
      // The disk is closed at the end of this block, before the hash and the outside tools read
      // the image.
      CNtfsDisk disk(image, true);
      EXPECT_EQ(NtfsSetVersion(0x80, 0, disk.Sectors(), c.version), c.expected);
      std::uint16_t now = 0;
      EXPECT_EQ(NtfsQueryVersion(0x80, 0, disk.Sectors(), &now), 0u);
      EXPECT_EQ(now, c.expected ? 0x0301 : c.version);
    }
    // Only a refusal must leave the image byte for byte the same.
    if (c.expected) EXPECT_EQ(testrig::Sha256(image), before);
    const auto r = testrig::RunTool({"ntfsinfo", "-m", image});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find(std::string("Volume Version: ") + c.shown), std::string::npos) << r.out;
    std::string report;
    // The file system check runs after refused and accepted changes alike.
    EXPECT_TRUE(testrig::CheckFs(image, testrig::Fs::kNtfs, &report)) << report;
  }
}
