// New volumes written by the writable volume, and files added to volumes
// through its record, cluster and allocation operations; the real tools
// judge every result.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/Bitmap.h"
#include "vavezu/ntfs/RWVolume.h"
#include "vavezu/ntfs/tests/NtfsTestRig.h"

using namespace ntfstest;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A sparse image file of the given size.
std::string MakeImage(const testrig::TempDir &dir, const std::string &name, std::uint64_t bytes) {
  const std::string path = dir.File(name);
  std::ofstream(path).close();
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
  return path;
}

EngineError FormatImage(const std::string &image, std::uint64_t first, std::uint64_t sectors, std::uint32_t spc,
                        std::uint16_t version, const char *label, std::uint64_t hidden = 0) {
  CNtfsDisk disk(image, true);
  if (!disk.ok()) return 1;
  VolumePtr v(new CNtfsRWVolume);
  return static_cast<CNtfsRWVolume *>(v.get())->Format(0x80, first, spc, sectors, hidden, 0, label, version, false);
}

struct NewFile {
  std::string name;
  std::string contents;
  bool directory;
};

// Adds a file or an empty folder under `parent` with the volume's own
// operations: a record from the record allocator, clusters from the
// free-run search written through the cluster transfer, the record saved
// and the name inserted into the parent's index. The bitmaps are written
// back by the caller.
NtfsFileRef AddFile(CNtfsRWVolume &v, std::uint64_t parent, const NewFile &file) {
  NtfsFileRef ref = NtfsFileRef::FromValue(0);
  EXPECT_EQ(v.AllocateRecord(ref, false), 0u);
  const CUInt64 number = ref.GetRecordNumber();
  const CUInt64 time = v.GetCurrentNtTime();
  const auto name = U16(file.name);
  CMftRecord parentRecord(&v);
  EXPECT_EQ(parentRecord.Read(CUInt64::FromValue(parent)), 0u);
  const NtfsFileRef parentRef = parentRecord.OwnRef();

  CMftRecord record(&v);
  auto *std_ = new CAttribute(&v);
  EXPECT_EQ(std_->MakeStdInfo(time, file.directory ? 0x10 : 0x20, false, 0), 0u);
  record.AddAttribute(std_);
  auto *fn = new CAttribute(&v);
  const std::uint64_t size = file.directory ? 0 : file.contents.size();
  EXPECT_EQ(
      fn->MakeFileName(parentRef, time, CUInt64::FromValue(size), file.directory ? 0x10000000 : 0x20, name.data(), 0),
      0u);
  record.AddAttribute(fn);
  auto *sd = new CAttribute(&v);
  EXPECT_EQ(sd->MakeSecurityDescriptor(file.directory ? 0 : 1), 0u);
  record.AddAttribute(sd);
  CIndexI30 children(&v);
  if (file.directory) {
    EXPECT_EQ(children.SetTreeCapacity(v.indexBlockSize - 112), 0u);
    children.ClearTree();
    EXPECT_EQ(children.RebuildTree(), 0u);
    EXPECT_EQ(children.Save(false), 0u);
    EXPECT_EQ(children.AddToRecord(record), 0u);
  } else {
    auto *data = new CAttribute(&v);
    const CUInt64 clusters = DivRoundUp64(CUInt64::FromValue(size), v.clusterSize);
    if (clusters != 0u) {
      EXPECT_EQ(data->Runs().Allocate(CUInt64(0u), clusters, false), 0u);
      std::vector<std::uint8_t> buffer(clusters.Value() * v.clusterSize);
      std::memcpy(buffer.data(), file.contents.data(), size);
      EXPECT_EQ(data->Runs().Io(CUInt64(0u), clusters, buffer.data(), ntfs::kWrite, 0), 0u);
    }
    EXPECT_EQ(data->Create(ntfs::kData, CUInt64::FromValue(size), nullptr), 0u);
    record.AddAttribute(data);
  }
  EXPECT_EQ(record.SaveAs(number, 1, 1, file.directory ? 0x03 : 0x01, v.IsNtfs3x(), false), 0u);
  ref = record.OwnRef();
  v.MarkRecordUsed(number, 0, true);

  // The parent is read again: the save used the volume's record buffer.
  EXPECT_EQ(parentRecord.Read(CUInt64::FromValue(parent)), 0u);
  EXPECT_EQ(parentRecord.LoadAttributes(false, true), 0u);
  CIndexI30 index(&v);
  EXPECT_EQ(index.Open(parentRecord, false), 0u);
  EXPECT_EQ(index.LoadTree(), 0u);
  EXPECT_EQ(index.InsertFileName(fn->GetValue(), ref), 0u);
  EXPECT_EQ(index.RebuildTree(), 0u);
  index.AllocAttr().Runs().ReleaseClusters();
  if (index.BitmapAttr().IsNonResident()) index.BitmapAttr().Runs().ReleaseClusters();
  EXPECT_EQ(index.Save(false), 0u);
  static const std::uint16_t kI30[] = {'$', 'I', '3', '0'};
  for (std::uint32_t type : {ntfs::kIndexRoot, ntfs::kIndexAllocation, ntfs::kBitmap})
    if (CAttribute *old = parentRecord.FindAttribute(type, kI30, 4)) parentRecord.RemoveAttribute(old);
  EXPECT_EQ(index.AddToRecord(parentRecord), 0u);
  EXPECT_EQ(parentRecord.Save(false), 0u);
  parentRecord.RemoveAllAttributes();
  record.RemoveAllAttributes();
  return ref;
}

// Mounts the image in a writable volume whose allocations mark the
// on-disk bitmaps, adds the files and writes the bitmaps back.
void AddFiles(const std::string &image, const std::vector<NewFile> &files, const std::string &folder = "") {
  CNtfsDisk disk(image, true);
  ASSERT_TRUE(disk.ok());
  VolumePtr holder(new CNtfsRWVolume);
  auto &v = static_cast<CNtfsRWVolume &>(*holder);
  ASSERT_EQ(v.Mount(0x80, 127, 0, 0, disk.Sectors(), 0, ntfs::kModeOpen, 0), 0u);
  v.newMftBitmapSize = v.mftBitmapSize;
  v.newMftBitmap = static_cast<std::uint8_t *>(std::malloc(v.mftBitmapSize));
  std::memcpy(v.newMftBitmap, v.mftBitmap, v.mftBitmapSize);
  // Allocation marks the on-disk image directly, so the checked cluster
  // transfer accepts the new clusters and $Bitmap is written back whole.
  v.workBitmap = v.volumeBitmap;
  std::uint64_t parent = ntfs::kRootRecord;
  if (!folder.empty()) parent = AddFile(v, parent, {folder, "", true}).GetRecordNumber().Value();
  for (const NewFile &f : files) AddFile(v, parent, f);
  std::memcpy(v.mftBitmap, v.newMftBitmap, v.mftBitmapSize);
  ASSERT_EQ(v.mftBitmapRuns.Io(CUInt64(0u), v.mftBitmapRuns.GetClusterCount(), v.mftBitmap, ntfs::kWrite, 0), 0u);
  ASSERT_EQ(v.bitmapRuns.Io(CUInt64(0u), DivRoundUp64(DivRoundUp64(v.totalClusters, 8), v.clusterSize), v.volumeBitmap,
                            ntfs::kWrite, 0),
            0u);
}

std::string Script(const std::string &image, const std::string &body) {
  const auto r = testrig::RunTool({"bash", "-c",
                                   "set -e; m=$(mktemp -d); trap 'mountpoint -q \"$m\" && "
                                   "umount \"$m\"; rmdir \"$m\"' EXIT; " +
                                       body,
                                   "script", image});
  return r.ok() ? r.out : "script failed: " + r.out + r.err;
}

}  // namespace

TEST(NewVolume, WritableVolumeBasics) {
  VolumePtr holder(new CNtfsRWVolume);
  auto &v = static_cast<CNtfsRWVolume &>(*holder);
  EXPECT_EQ(v.ntfsVersion, 0x0102);
  EXPECT_EQ(v.mode, ntfs::kModeWriter);
  EXPECT_EQ(v.CommitSaved(), 0u);
  // A working bitmap of 64 clusters whose free runs are 4 clusters at 10,
  // 7 at 20 and 7 at 40.
  std::vector<std::uint8_t> bits(8, 0xFF);
  BitmapClearRange64(CUInt64(10u), CUInt64(4u), bits.data());
  BitmapClearRange64(CUInt64(20u), CUInt64(7u), bits.data());
  BitmapClearRange64(CUInt64(40u), CUInt64(7u), bits.data());
  v.workBitmap = bits.data();
  v.volumeBitmapSize = 8;
  v.clusterLimit = CUInt64(64u);
  struct Case {
    std::uint64_t start, count;
    bool exact, longest;
    EngineError error;
    std::uint64_t gotStart, gotCount;
  } cases[] = {
      {0, 10, true, false, 0x10033, 0, 10},  // no run long enough
      {0, 10, true, true, 0, 20, 7},         // the longest, the first of equal ones
      {40, 10, false, false, 0, 40, 7},      // a free start is taken as far as it goes
      {0, 3, false, false, 0, 10, 3},        // any run from the cursor
  };
  for (const Case &c : cases) {
    std::vector<std::uint8_t> saved = bits;
    v.freeRunCursor = CUInt64(0u);
    CUInt64 start = CUInt64::FromValue(c.start), count = CUInt64::FromValue(c.count);
    EXPECT_EQ(v.FindFreeRun(start, count, c.exact, false, c.longest), c.error) << c.start << "/" << c.count;
    EXPECT_EQ(start.Value(), c.error ? c.start : c.gotStart);
    EXPECT_EQ(count.Value(), c.error ? c.count : c.gotCount);
    if (!c.error) {
      EXPECT_TRUE(BitmapIsSet64(bits.data(), start, count));
    }
    bits = saved;
  }
  // The free-start path leaves the cursor; the next search goes on from it.
  v.freeRunCursor = CUInt64(30u);
  CUInt64 start(40u), count(2u);
  ASSERT_EQ(v.FindFreeRun(start, count, false, false, false), 0u);
  EXPECT_EQ(v.freeRunCursor.Value(), 30u);
  start = CUInt64(0u);
  count = CUInt64(2u);
  ASSERT_EQ(v.FindFreeRun(start, count, false, false, false), 0u);
  EXPECT_EQ(start.Value(), 42u);
  v.workBitmap = nullptr;
  v.volumeBitmapSize = 0;
}

TEST(NewVolume, WrittenVolumesPassTheTools) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsstat");
  struct Case {
    std::uint64_t mib;
    std::uint32_t spc;
    std::uint16_t version;
    const char *label;
    std::uint64_t mftLcn;
    std::uint8_t recordByte;
    std::uint32_t indexWord;
    const char *version_;
  } cases[] = {
      {48, 8, 0x0102, "DATA  ", 4, 0xF6, 1, "1.2"},
      {24, 1, 0x0200, nullptr, 32, 2, 8, "1.2"},
      {96, 128, 0x0102, "           ", 2, 0xF6, 0xF4, "1.2"},
      {40, 8, 0x0301, "NEW", 4, 0xF6, 1, "3.1"},
      {16, 2, 0x0101, "OLD", 16, 1, 4, "1.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB, " + std::to_string(c.spc) + " sectors per cluster");
    testrig::TempDir dir;
    const std::string image = MakeImage(dir, "new.img", c.mib * kMiB);
    ASSERT_EQ(FormatImage(image, 0, c.mib * kMiB / 512, c.spc, c.version, c.label), 0u);
    EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
    const auto info = testrig::RunTool({"ntfsinfo", "-f", "-m", image});
    ASSERT_TRUE(info.ok()) << info.err;
    EXPECT_NE(info.out.find("Volume Version: " + std::string(c.version_)), std::string::npos) << info.out;
    const std::string label = c.label && std::string(c.label).find_first_not_of(' ') != std::string::npos
                                  ? std::string(c.label).substr(0, std::string(c.label).find_last_not_of(' ') + 1)
                                  : "";
    EXPECT_NE(info.out.find("Volume Name: " + label + "\n"), std::string::npos) << info.out;
    // fsstat answers "Cannot determine file system type" for the version 1.1 volume.
    if (c.version != 0x0101) {
      const auto fs = testrig::RunTool({"fsstat", image});
      ASSERT_TRUE(fs.ok()) << fs.err;
      EXPECT_NE(fs.out.find("Cluster Size: " + std::to_string(c.spc * 512)), std::string::npos) << fs.out;
    }
    const std::string boot = testrig::ReadRange(image, 0, 512);
    std::uint64_t mft = 0;
    std::memcpy(&mft, boot.data() + 0x30, 8);
    EXPECT_EQ(mft, c.mftLcn);
    EXPECT_EQ(static_cast<std::uint8_t>(boot[0x40]), c.recordByte);
    std::uint32_t index = 0;
    std::memcpy(&index, boot.data() + 0x44, 4);
    EXPECT_EQ(index, c.indexWord);
    EXPECT_EQ(testrig::ReadRange(image, c.mib * kMiB - 512, 512), boot);
  }
}

TEST(NewVolume, FilesWrittenByTheMountAndByTheRecordOperationsRead) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("fsstat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  for (std::uint16_t version : {0x0102, 0x0301}) {
    SCOPED_TRACE(version);
    testrig::TempDir dir;
    const std::string image = MakeImage(dir, "new.img", 64 * kMiB);
    ASSERT_EQ(FormatImage(image, 0, 64 * kMiB / 512, 8, version, "FRESH"), 0u);
    // Enough files through the mount that $MFT grows past its first records.
    EXPECT_EQ(Script(image,
                     "ntfs-3g \"$1\" \"$m\"; mkdir -p \"$m/deep/er\"; "
                     "for i in $(seq 1 40); do echo \"file $i\" > "
                     "\"$m/deep/f$i.txt\"; done; "
                     "head -c 300000 /dev/zero | tr '\\0' 'x' > "
                     "\"$m/deep/er/big.bin\"; umount \"$m\""),
              "");
    ASSERT_EQ(Check(image, {"ntfsfix", "-n"}), "");
    std::string big(70000, 'b');
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    AddFiles(image,
             {{"own.txt", "written by the record operations\n", false}, {"big.dat", big, false}, {"empty", "", false}},
             "ownfolder");
    EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
    EXPECT_EQ(Check(image, {"fsstat"}), "");
    const std::string listing = Script(image,
                                       "ntfs-3g -o ro,force \"$1\" \"$m\"; cat \"$m/deep/f7.txt\" "
                                       "\"$m/ownfolder/own.txt\"; "
                                       "ls \"$m/deep\" | wc -l; sha256sum < \"$m/ownfolder/big.dat\"; "
                                       "stat -c %s \"$m/deep/er/big.bin\" "
                                       "\"$m/ownfolder/empty\"; umount \"$m\"");
    EXPECT_EQ(listing, "file 7\nwritten by the record operations\n41\n" + testrig::Sha256Of(big) + "  -\n300000\n0\n");
    // The mount writes on after the record operations did.
    EXPECT_EQ(Script(image,
                     "ntfs-3g \"$1\" \"$m\"; echo later > "
                     "\"$m/ownfolder/later\"; cat \"$m/ownfolder/later\"; "
                     "umount \"$m\""),
              "later\n");
    EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
  }
}

TEST(NewVolume, VolumeMadeByMkntfsTakesRecordsAndClusters) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-small", dir);
  ASSERT_FALSE(image.empty());
  AddFiles(image, {{"added.txt", std::string(9000, 'q'), false}});
  EXPECT_EQ(Check(image, {"ntfsfix", "-n"}), "");
  testrig::ReadOnlyMount mount(image, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(testrig::ReadFile(mount.path() + "/added.txt"), std::string(9000, 'q'));
}

TEST(NewVolume, VolumesPastTwoTebibytesAreWrittenWhereTheyLie) {
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  // The volume begins beyond sector 2^32; 32-bit sector numbers would wrap
  // its writes onto the start of the disk.
  const std::uint64_t first = (1ull << 32) + 2048;
  const std::uint64_t sectors = 32 * kMiB / 512;
  const std::string disk = MakeImage(dir, "big.img", (first + sectors) * 512);
  // A hidden-sectors value the boot sector cannot hold is refused before
  // anything is written.
  EXPECT_EQ(FormatImage(disk, first, sectors, 8, 0x0102, "FAR", first), 0x10018u);
  EXPECT_EQ(testrig::Sha256(disk, first * 512, 64 * 1024), testrig::Sha256Of(std::string(64 * 1024, '\0')));
  ASSERT_EQ(FormatImage(disk, first, sectors, 8, 0x0102, "FAR"), 0u);
  EXPECT_EQ(testrig::Sha256(disk, 0, 4 * kMiB), testrig::Sha256Of(std::string(4 * kMiB, '\0')));
  // The volume alone, cut out, is what the tools accept.
  const std::string part = dir.File("part.img");
  ASSERT_TRUE(testrig::RunTool({"dd", "if=" + disk, "of=" + part, "bs=512", "skip=" + std::to_string(first),
                                "count=" + std::to_string(sectors), "conv=sparse", "status=none"})
                  .ok());
  EXPECT_EQ(Check(part, {"ntfsfix", "-n"}), "");
}
