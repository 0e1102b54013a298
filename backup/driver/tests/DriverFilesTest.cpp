// The driver API library's start, free space and archive files, directory
// searches over model partitions, and the copy of a volume file by file
// onto a freshly formatted one, judged by the real checkers, listings and
// manifests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "backup/driver/DriverFiles.h"
#include "backup/driver/VolumeCopier.h"
#include "backup/driver/ZynkProgress.h"
#include "backup/driver/tests/AdaptersRig.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "platform/mirlo/mirlo.h"
#include "zynkhost/DriverServices.h"

namespace {

using namespace adapters;

// A name of a find record in UTF-8.
std::string NameOf(std::uint8_t type, const std::uint8_t* field, std::size_t room) {
  if (type == 2) {
    std::vector<std::uint16_t> wide(room / 2 + 1, 0);
    std::memcpy(wide.data(), field, room);
    char out[1024] = {};
    return utf16stoutf8s(out, wide.data(), sizeof out) < 0 ? std::string() : std::string(out);
  }
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), room));
}

// What mtools shows of a FAT volume, folder by folder: the entries without
// their dates, and the attributes of every file.
struct FatView {
  std::string header;                                 // label and serial
  std::map<std::string, std::vector<std::string>> folders;
  std::string attributes;
};
FatView ViewFat(const std::string& image, std::uint64_t offset) {
  const std::string at = image + "@@" + std::to_string(offset);
  const std::map<std::string, std::string> env = {{"MTOOLS_SKIP_CHECK", "1"}};
  const testrig::RunResult list = testrig::RunTool({"mdir", "-i", at, "-/", "-a", "::"}, "", env);
  EXPECT_TRUE(list.ok()) << list.err;
  FatView v;
  const std::regex date(" *[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]{1,2}:[0-9]{2}");
  std::string folder, line;
  std::istringstream in(list.out);
  while (std::getline(in, line)) {
    if (line.rfind(" Volume", 0) == 0) {
      v.header += line + "\n";
    } else if (line.rfind("Directory for ", 0) == 0) {
      folder = line.substr(14);
      v.folders[folder];
    } else if (!line.empty() && line.find("bytes free") == std::string::npos &&
               !std::regex_search(line, std::regex("^ +[0-9]+ files? "))) {
      v.folders[folder].push_back(std::regex_replace(line, date, ""));
    }
  }
  const testrig::RunResult attrs = testrig::RunTool({"mattrib", "-i", at, "-/", "::"}, "", env);
  EXPECT_TRUE(attrs.ok()) << attrs.err;
  v.attributes = attrs.out;
  return v;
}

// The files and folders of a mounted tree with their sizes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const std::string rel = it->path().string().substr(root.size());
    out[rel] = it->is_directory() ? "dir" : std::to_string(it->file_size());
  }
  return out;
}

bool UnderRootBin(const std::string& path) {
  for (const char* bin : {"/RECYCLER", "/$RECYCLE.BIN"}) {
    const std::string b = bin;
    if (path == b || path.rfind(b + "/", 0) == 0) return true;
  }
  return false;
}

// A blank image of `bytes` with one partition of `sectors` at 1 MiB.
std::string BlankDisk(const testrig::TempDir& dir, const std::string& name, std::uint64_t bytes,
                      std::uint64_t sectors, const char* type) {
  const std::string image = dir.File(name);
  testrig::MakeImage(image, bytes);
  EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=" + type + "\n"));
  return image;
}

class DriverFilesTest : public AdaptersTest {
 protected:
  // Copies a source partition of the shared disk onto the only partition
  // of `target` (served as the second disk); the copy's result.
  std::uint32_t Copy(int source, const std::string& target, bool skipPaging, CRecordingSink* sink) {
    Serve({testrig::SharedImage(kDiskFixture), target});
    m_image = testrig::SharedImage(kDiskFixture);
    m_target = testrig::ListPartitions(target).at(0);
    auto from = Mount(source, true);
    CPartitionRWBlock to;
    EXPECT_EQ(to.OpenSectors(0x81, m_target.start, m_target.start + m_target.sectors), 0u);
    CZynkProgress progress(1);
    progress.SetSinks(sink, nullptr);
    VolumeCopyOptions options{};
    options.skipPagingData = skipPaging ? 1 : 0;
    return CopyVolumeFiles(from->zynk, &to, &progress, options, 63, 255, static_cast<std::uint32_t>(m_target.start));
  }
  PartSpan m_target;
};

TEST(EntryList, GrowsByDoublingPastTwoThousandEntries) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 512}, {511, 512}, {512, 1026}, {1026, 2054}, {2054, 4110}, {4110, 8222}, {0x3FFFFFFF, 0x80000000u},
      {0x40000000, 0},  // no room in 32 bits
  };
  for (const auto& [count, room] : cases) EXPECT_EQ(NextEntryListCapacity(count), room) << count;
}

TEST_F(DriverFilesTest, StartsTheLibraryAndServesFreeSpaceAndArchiveFiles) {
  ZREQUIRE_TOOL("mdir");
  UseSharedDisk();
  ASSERT_EQ(InitZynkApi(), 0u);
  auto fat = Device(kFat16Source, true);
  auto empty = Device(kFat32Empty, true);
  // Free space as mtools counts it.
  const testrig::RunResult r = testrig::RunTool(
      {"mdir", "-i", m_image + "@@" + std::to_string(Offset(kFat32Empty)), "::"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  std::smatch m;
  const std::string listing = std::regex_replace(r.out, std::regex(" "), "");
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("([0-9]+)bytesfree"))) << r.out;
  EXPECT_EQ(GetBlockDeviceFreeSpace(empty.get()), std::stoull(m[1].str()));
  EXPECT_EQ(GetBlockDeviceFreeSpace(nullptr), 0u);
  // An archive file on the volume reads its files.
  CNAFile* file = NewArcFileOnBlock(fat.get());
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->OpenCreateFile("/SHORT.TXT", CNAFile::kOpenExisting, CNAFile::kAccessRead, 0), 0);
  char text[7] = {};
  EXPECT_EQ(file->ReadFile(text, 6), 0);
  EXPECT_STREQ(text, "plain\n");
  EXPECT_EQ(file->CloseFile(), 0);
  delete file;
  // A device about to go: the library forgets it and mounts it again later.
  EXPECT_EQ(NotifyBlockDeviceGone(fat.get()), 0u);
  EXPECT_EQ(NotifyBlockDeviceGone(nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_GT(GetBlockDeviceFreeSpace(fat.get()), 0u);
  EXPECT_EQ(NotifyBlockDeviceGone(fat.get()), 0u);
  EXPECT_EQ(NotifyBlockDeviceGone(empty.get()), 0u);
  EXPECT_EQ(ShutdownZynkApi(), 0u);
}

// ---- searches over model partitions ----------------------------------------------------------

class ObjectFindTest : public EngineTest {
 protected:
  void SetUp() override { RegisterDriverServices(); }
  void TearDown() override {
    EngineTest::TearDown();
    UnregisterDriverServices();
  }
  CPartitionBase* Object(std::uint32_t step, std::uint32_t number) {
    return ResolvePartition(HandleOf(step, 13, 0, number - 1, 1));
  }
  // Every entry of a folder, by name in UTF-8.
  std::map<std::string, ObjectFindRecord> List(CVObject* object, const std::string& pattern) {
    std::map<std::string, ObjectFindRecord> out;
    ObjectFindRecord r{};
    void* search = nullptr;
    std::uint32_t rc = ObjectFindFirst(object, 1, pattern.c_str(), &r, &search);
    EXPECT_EQ(rc, 0u) << std::hex << rc;
    while (rc == 0) {
      out[NameOf(r.nameType, r.name, sizeof r.name)] = r;
      rc = ObjectFindNext(search, &r);
    }
    EXPECT_EQ(rc, ZYNK::ZYNK_ERR_NOT_FOUND);
    // The search holds the partition's device: nothing may take it for writing.
    EXPECT_EQ(static_cast<CPartitionBase*>(object)->GetRWBlock(1), nullptr);
    EXPECT_EQ(ObjectFindClose(object, search), 0u);
    return out;
  }
};

TEST_F(ObjectFindTest, ListsFoldersOfModelPartitionsAndGivesTheirDevicesBack) {
  const std::string image = testrig::PrivateCopy(kDiskFixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  StartOnImages({image});
  const std::uint32_t step = OpenStep();
  CPartitionBase* fat = Object(step, 1);
  CPartitionBase* ntfs = Object(step, 2);
  ASSERT_NE(fat, nullptr);
  ASSERT_NE(ntfs, nullptr);

  const auto root = List(fat, "/*");
  ASSERT_TRUE(root.count("Long File Name Number Two.txt"));
  const ObjectFindRecord& two = root.at("Long File Name Number Two.txt");
  EXPECT_EQ(two.nameType, 2);
  EXPECT_EQ(NameOf(two.shortNameType, two.shortName, sizeof two.shortName), "LONGFI~2.TXT");
  EXPECT_EQ(two.size.Get(), 17u);
  EXPECT_EQ(two.attributes[0] & 0x10, 0);
  // Nothing of the driver's entry past its 26-byte short name is copied.
  const std::vector<std::uint8_t> zeros(sizeof two.shortName - 26, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(two.shortName + 26, two.shortName + sizeof two.shortName), zeros);
  ASSERT_TRUE(root.count("LOCKED.TXT"));
  EXPECT_EQ(root.at("LOCKED.TXT").attributes[0] & 0x03, 0x03);
  EXPECT_EQ(root.at("LOCKED.TXT").nameType, 1);
  ASSERT_TRUE(root.count("Big"));
  EXPECT_EQ(root.at("Big").attributes[0] & 0x10, 0x10);

  const auto docs = List(ntfs, "/docs/*");
  const std::set<std::string> want = {"RECYCLER", "empty.txt", "linked.bin", "plain.txt", "streamed.txt", "sub"};
  std::set<std::string> got;
  for (const auto& [name, r] : docs) got.insert(name);
  EXPECT_EQ(got, want);
  EXPECT_EQ(docs.at("linked.bin").size.Get(), 300000u);
  EXPECT_EQ(List(ntfs, "/many/*").size(), 2100u);

  // After the searches both devices are free again.
  for (CPartitionBase* p : {fat, ntfs}) {
    ZYNK::CRWBlock* block = p->GetRWBlock(1);
    EXPECT_NE(block, nullptr);
    if (block) p->ReleaseRWBlock();
  }
  // A failed search gives the device back; an object without one is refused.
  ObjectFindRecord r{};
  void* search = nullptr;
  EXPECT_NE(ObjectFindFirst(fat, 1, "/no such folder/*", &r, &search), 0u);
  EXPECT_NE(fat->GetRWBlock(1), nullptr);
  fat->ReleaseRWBlock();
  CVObject* disk = fat->GetDisk();
  EXPECT_EQ(ObjectFindFirst(disk, 1, "/*", &r, &search), 69642u);
  EXPECT_EQ(ObjectFindFirst(nullptr, 1, "/*", &r, &search), 69642u);
}

// ---- volume copy -------------------------------------------------------------------------------

TEST_F(DriverFilesTest, CopiesFat16OntoAFat32PartitionTooLargeForFat16) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mdir");
  const std::uint64_t sectors = 4608ull * 2048;  // 4.5 GiB: past what FAT16 clusters can cover
  const std::string target = BlankDisk(m_dir, "target.img", (sectors + 4096) * 512, sectors, "c");
  CRecordingSink sink;
  ASSERT_EQ(Copy(kFat16Source, target, false, &sink), 0u);
  CloseBlockDevices();

  EXPECT_EQ(testrig::ReadRange(target, m_target.offset() + 82, 8), "FAT32   ");
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(target, m_target, Fs::kFat32, &report)) << report;
  // mtools' listing: the same entries, long and short names, sizes and
  // attributes, label and serial; only the root's recycle bins are left out.
  FatView source = ViewFat(m_image, Offset(kFat16Source));
  const FatView copy = ViewFat(target, m_target.offset());
  EXPECT_EQ(copy.header, source.header);
  EXPECT_NE(source.header.find("SRCFAT16"), std::string::npos);
  for (const char* bin : {"::/RECYCLER", "::/$RECYCLE.BIN"}) EXPECT_EQ(source.folders.erase(bin), 1u) << bin;
  auto& root = source.folders["::/"];
  const auto before = root.size();
  root.erase(std::remove_if(root.begin(), root.end(),
                            [](const std::string& l) { return l.rfind("RECYCLER ", 0) == 0 || l.rfind("$RECYCLE BIN", 0) == 0; }),
             root.end());
  EXPECT_EQ(root.size(), before - 2);
  EXPECT_EQ(copy.folders, source.folders);
  std::string attributes;
  std::istringstream in(source.attributes);
  for (std::string line; std::getline(in, line);)
    if (line.find("::/RECYCLER") == std::string::npos && line.find("::/$RECYCLE.BIN") == std::string::npos)
      attributes += line + "\n";
  EXPECT_EQ(copy.attributes, attributes);
  // Every file whole, the paging file too (nobody asked to leave it out).
  std::map<std::string, std::string> from, to;
  ASSERT_TRUE(testrig::VolumeManifest(m_image, Fs::kFat16, &from, Offset(kFat16Source)));
  ASSERT_TRUE(testrig::VolumeManifest(target, Fs::kFat32, &to, m_target.offset()));
  for (auto it = from.begin(); it != from.end();) it = UnderRootBin(it->first) ? from.erase(it) : std::next(it);
  EXPECT_EQ(testrig::ManifestDifference(from, to), "");
  EXPECT_TRUE(from.count("/Big/hundred megabytes.bin"));
  EXPECT_TRUE(from.count("/Docs/RECYCLER/KEPT.TXT"));
  // The display saw the copy's title and each file's name.
  EXPECT_TRUE(sink.Shows("Copying files..."));
  EXPECT_TRUE(sink.Shows("/Big/hundred megabytes.bin"));
  ASSERT_FALSE(sink.operation.empty());
  EXPECT_GE(sink.operation.back(), 99.0f);
}

TEST_F(DriverFilesTest, CopiesNtfsLeavingOutThePagingFilesDataWhenAsked) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const std::uint64_t sectors = 400 * 2048;
  const std::string target = BlankDisk(m_dir, "target.img", (sectors + 4096) * 512, sectors, "7");
  CRecordingSink sink;
  ASSERT_EQ(Copy(kNtfsSource, target, true, &sink), 0u);
  CloseBlockDevices();

  const std::string from = m_dir.File("from.vol"), to = m_dir.File("to.vol");
  testrig::ExtractPartition(m_image, m_parts[kNtfsSource], from);
  testrig::ExtractPartition(target, m_target, to);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(to, Fs::kNtfs, &report)) << report;
  const testrig::RunResult label = testrig::RunTool({"ntfslabel", "--force", to});
  EXPECT_EQ(label.out, "SRCNTFS\n") << label.err;
  // The tree as ntfs-3g shows it: the same names, folders and sizes, but
  // the root's recycle bins. (Alternate streams are not copied.)
  std::map<std::string, std::string> want, got;
  {
    testrig::ReadOnlyMount a(from, Fs::kNtfs), b(to, Fs::kNtfs);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    want = Tree(a.path());
    got = Tree(b.path());
  }
  for (auto it = want.begin(); it != want.end();) it = UnderRootBin(it->first) ? want.erase(it) : std::next(it);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.count("/many/entry 2099"), 1u);
  // Contents: every file whole; the paging and hibernation files only as
  // large as they were, their data left out.
  std::map<std::string, std::string> before, after;
  ASSERT_TRUE(testrig::VolumeManifest(from, Fs::kNtfs, &before));
  ASSERT_TRUE(testrig::VolumeManifest(to, Fs::kNtfs, &after));
  for (auto it = before.begin(); it != before.end();) it = UnderRootBin(it->first) ? before.erase(it) : std::next(it);
  before["/pagefile.sys"] = testrig::Sha256Of(std::string(5u << 20, '\0'));
  before["/hiberfil.sys"] = testrig::Sha256Of(std::string(2u << 20, '\0'));
  EXPECT_EQ(testrig::ManifestDifference(before, after), "");
  EXPECT_TRUE(before.count("/comp/numbers.txt"));
  EXPECT_TRUE(before.count("/sparse.bin"));
  EXPECT_TRUE(before.count("/docs/sub/second-name.bin"));
  EXPECT_TRUE(sink.Shows("/pagefile.sys"));
}

TEST_F(DriverFilesTest, AFileThatEndsEarlyStopsTheCopyAndIsNamed) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mcopy");
  // A FAT16 volume whose file claims 1 MiB but owns the clusters of 10 KiB.
  const std::string source = BlankDisk(m_dir, "source.img", 40 * testrig::kMiB, 36 * 2048, "6");
  const PartSpan part = testrig::ListPartitions(source).at(0);
  testrig::FormatOptions files;
  files.files["/SHORTER.BIN"] = std::string(10 * 1024, 'x');
  files.files["/OK.TXT"] = "fine";
  ASSERT_TRUE(testrig::FormatPartition(source, part, Fs::kFat16, files));
  const std::string volume = testrig::ReadRange(source, part.offset(), part.bytes());
  const auto entry = volume.find("SHORTER BIN");
  ASSERT_NE(entry, std::string::npos);
  std::string size(4, '\0');
  zbits::PutLE32(reinterpret_cast<std::uint8_t*>(size.data()), 1u << 20);
  testrig::WriteRange(source, part.offset() + entry + 28, size);
  const std::string target = BlankDisk(m_dir, "target.img", 40 * testrig::kMiB, 36 * 2048, "6");

  Serve({source, target});
  m_image = source;
  auto from = std::make_unique<Mounted>();
  from->device = std::make_unique<CPartitionRWBlock>(true);
  ASSERT_EQ(from->device->OpenSectors(0x80, part.start, part.start + part.sectors), 0u);
  ZYNK::CMemoryManager* memory = ZYNK_GetMemoryManager();
  from->zynk = new (memory) ZYNK::CZYNK(memory);
  ASSERT_EQ(from->zynk->Init(ZYNK_GetStringsService(), from->device.get(), 0xFFFFEFFFu, ZYNK_GetTimeService(),
                             &from->type, 0),
            0u);
  CPartitionRWBlock to;
  ASSERT_EQ(to.OpenSectors(0x81, part.start, part.start + part.sectors), 0u);
  CRecordingSink sink;
  CZynkProgress progress(1);
  progress.SetSinks(&sink, nullptr);
  // The driver finds the cluster chain shorter than the size: its error
  // ends the copy, and the file is named.
  EXPECT_EQ(CopyVolumeFiles(from->zynk, &to, &progress, VolumeCopyOptions{}, 63, 255, 2048),
            ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_TRUE(sink.Shows("Unable to read file: /SHORTER.BIN"));
  // A stop asked for ends the copy before the next entry.
  CRecordingSink other;
  CZynkProgress stopped(1);
  stopped.SetSinks(&other, nullptr);
  stopped.SetCancelled();
  EXPECT_EQ(CopyVolumeFiles(from->zynk, &to, &stopped, VolumeCopyOptions{}, 63, 255, 2048), ZYNK::ZYNK_ERR_CANCELLED);
  EXPECT_FALSE(other.Shows("/OK.TXT"));
  // No device and no volume: refused before anything is written.
  EXPECT_EQ(CopyVolumeFiles(nullptr, &to, nullptr, VolumeCopyOptions{}, 0, 0, 0), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(CopyVolumeFiles(from->zynk, nullptr, nullptr, VolumeCopyOptions{}, 0, 0, 0), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
}

}  // namespace
