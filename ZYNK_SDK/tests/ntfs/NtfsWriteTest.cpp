// Volumes made by mkntfs and changed through the driver: ntfsfix and
// ntfsresize accept them, fls lists what a model of the changes predicts,
// an ntfs-3g mount reads every file back equal, the mirror equals the head
// of $MFT and the volume is clean once the driver has closed it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using fattest::Pattern;
using fattest::Utf16;
using ntfstest::Link;
using ntfstest::Put;
using ntfstest::VolumeFlags;
using testrig::RunTool;

// Files made in one folder: enough for the MFT to grow many times and for
// the folder's index to need three levels, few enough for the real tools to
// read the volume well within a test's time (bench/zynk/ntfs_write.sh makes
// 20,000).
constexpr int kMany = 10000;

// What the volume should hold: file contents by path, and the folders.
struct Model {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::set<std::string> Paths() const {
    std::set<std::string> all(dirs.begin(), dirs.end());
    for (const auto& f : files) all.insert(f.first);
    return all;
  }
};

std::uint32_t Truncate(ZYNK::CZYNK* z, const std::string& path, std::uint64_t size) {
  void* h = nullptr;
  const std::u16string p = Utf16(path);
  std::uint32_t rc = z->Open(h, ZYNK::STR_UTF16, p.c_str(), 0);
  if (rc != 0) return rc;
  rc = z->Seek(h, size, ZYNK::SEEK_ORIG_START);
  if (rc == 0) rc = z->SetEOF(h);
  std::uint32_t closed = z->Close(h);
  return rc != 0 ? rc : closed;
}

std::string Get(ZYNK::CZYNK* z, const std::string& path) {
  void* h = nullptr;
  const std::u16string p = Utf16(path);
  if (z->Open(h, ZYNK::STR_UTF16, p.c_str(), 0) != 0) return "<missing>";
  std::string out, chunk(1 << 16, '\0');
  for (;;) {
    std::uint32_t done = 0;
    if (z->Read(done, chunk.data(), std::uint32_t(chunk.size()), h) != 0 || done == 0) break;
    out.append(chunk.data(), done);
  }
  z->Close(h);
  return out;
}

// Paths fls lists, system files and deleted names left out.
std::set<std::string> FlsPaths(const std::string& image, std::string* raw) {
  auto r = RunTool({"fls", "-r", "-p", image});
  *raw = r.err;
  std::set<std::string> paths;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find(":\t");
    if (tab == std::string::npos || line.find(" * ") != std::string::npos || line.find("(deleted") != std::string::npos) {
      continue;
    }
    std::string path = line.substr(tab + 2);
    // Alternate streams are listed as "file:stream"; they are no paths.
    if (path.empty() || path[0] == '$' || path.rfind("$OrphanFiles", 0) == 0 || path.find(':') != std::string::npos) {
      continue;
    }
    paths.insert(path);
  }
  return paths;
}

std::map<std::string, std::string> Manifest(const Model& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.files) out["/" + f.first] = testrig::Sha256Of(f.second);
  for (const auto& d : m.dirs) out["/" + d] = "dir";
  return out;
}

std::uint64_t Le(const std::string& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(b[at + i]);
  return v;
}

// The four records of $MFTMirr against the first four of $MFT.
bool MirrorMatches(const std::string& image) {
  const ntfstest::MftPlaces at = ntfstest::ReadMftPlaces(image);
  return testrig::ReadRange(image, at.mft, 4 * at.recordBytes) == testrig::ReadRange(image, at.mirror, 4 * at.recordBytes);
}

// Every check of a volume the driver wrote, against the model.
void ExpectVolumeHolds(const std::string& image, const Model& model) {
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(image, testrig::Fs::kNtfs, &report)) << report;
  auto resize = RunTool({"ntfsresize", "-i", "-f", "-n", image});
  EXPECT_TRUE(resize.ok()) << resize.out << resize.err;
  // The security store and every file's security id.
  auto audit = RunTool({"ntfssecaudit", "-a", image});
  EXPECT_TRUE(audit.ok() && audit.out.find("No errors were found") != std::string::npos) << audit.out << audit.err;
  std::string flsErr;
  const std::set<std::string> listed = FlsPaths(image, &flsErr), expected = model.Paths();
  std::string missing, extra;
  for (const auto& p : expected) if (!listed.count(p)) missing += " " + p;
  for (const auto& p : listed) if (!expected.count(p)) extra += " " + p;
  EXPECT_EQ(missing + "|" + extra, "|") << flsErr;
  std::map<std::string, std::string> found;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &found));
  EXPECT_EQ(testrig::ManifestDifference(Manifest(model), found), "");
  EXPECT_TRUE(MirrorMatches(image));
  EXPECT_EQ(VolumeFlags(image), "0x0000");
}

// What istat says of one file's attributes.
std::string Istat(const std::string& image, const std::string& path) {
  auto inode = RunTool({"ifind", "-n", path, image});
  if (!inode.ok()) return "no inode: " + inode.err;
  return RunTool({"istat", image, inode.out.substr(0, inode.out.find('\n'))}).out;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The record the object-id store names for an id (0: none).
std::uint64_t ObjectIdOwner(ZYNK::CNtfsFS* vol, const std::uint8_t* id) {
  ZYNK::CNtfsIndex* index = nullptr;
  if (vol->GetIndex(vol->GetExtendRecord(0), ZYNK::INDEX_OBJECT_ID, &index) != 0) return ~0ULL;
  ZYNK::CNtfsIndex::t_Entry e;
  std::uint64_t owner = 0;
  if (index->FindObjectId(id, &e) == 0) owner = ZYNK::NtfsRecordOf(zbits::GetLE64(e.bytes + zbits::GetLE16(e.bytes)));
  vol->ReleaseDirIndex(index);
  return owner;
}

// How many entries of the reparse store name a record.
int ReparseCount(ZYNK::CNtfsFS* vol, std::uint64_t record) {
  ZYNK::CNtfsIndex* index = nullptr;
  if (vol->GetIndex(vol->GetExtendRecord(2), ZYNK::INDEX_REPARSE, &index) != 0) return -1;
  ZYNK::CNtfsIndex::t_Path path;
  ZYNK::CNtfsIndex::t_Entry e;
  int n = 0;
  while (index->Next(path, &e) == 0) n += ZYNK::NtfsRecordOf(zbits::GetLE64(e.Key() + 4)) == record;
  vol->ReleaseDirIndex(index);
  return n;
}

// The record number of a file.
std::uint32_t RecordOf(ZYNK::CZYNK* z, const char16_t* path) {
  void* h = nullptr;
  if (z->Open(h, ZYNK::STR_UTF16, path, 0) != 0) return 0;
  const std::uint32_t id = z->GetFileObject(h)->GetId();
  z->Close(h);
  return id;
}

class NtfsWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("mkntfs");
    ZREQUIRE_TOOL("ntfsfix");
    ZREQUIRE_TOOL("fls");
    m_image = m_dir.File("vol.img");
    ASSERT_TRUE(testrig::FormatFile(m_image, 96 * testrig::kMiB, testrig::Fs::kNtfs));
  }
  testrig::TempDir m_dir;
  std::string m_image;
};

TEST_F(NtfsWrite, WorkloadLeavesAVolumeTheRealToolsAccept) {
  ZREQUIRE_TOOL("ntfs-3g");
  ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
  Model model;
  {
    // A compressed folder, made by ntfs-3g: the driver's files in it are
    // compressed.
    testrig::TempDir mnt;
    ASSERT_TRUE(RunTool({"ntfs-3g", m_image, mnt.path()}).ok());
    ASSERT_EQ(::mkdir(mnt.File("packed").c_str(), 0755), 0);
    const std::uint8_t compressed[4] = {0, 0, 0x08, 0};
    ASSERT_EQ(::setxattr(mnt.File("packed").c_str(), "system.ntfs_attrib_be", compressed, 4, 0), 0);
    ASSERT_TRUE(RunTool({"umount", mnt.path()}).ok());
    model.dirs.insert("packed");
  }
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
    ASSERT_FALSE(vol->IsReadOnly());
    for (const char* d : {"a", "b", "a/sub", "b/many"}) {
      ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, Utf16("/" + std::string(d)).c_str()), 0u) << d;
      model.dirs.insert(d);
    }
    // Small files stay in their records, larger ones get clusters; one
    // grows out of its record, one is overwritten in the middle, one
    // extended past a gap and one cut short.
    const std::map<std::string, std::string> first = {
        {"a/small.txt", "hello"},        {"a/big.bin", Pattern(3 * 1024 * 1024 + 123, 1)},
        {"b/grows.txt", Pattern(300, 2)}, {"b/gap.bin", Pattern(5000, 3)},
        {"a/sub/cut.bin", Pattern(2 * 1024 * 1024, 4)}, {"empty", ""},
    };
    for (const auto& f : first) {
      ASSERT_EQ(Put(z, "/" + f.first, f.second), 0u) << f.first;
      model.files[f.first] = f.second;
    }
    std::string extra = Pattern(200000, 5);
    ASSERT_EQ(Put(z, "/b/grows.txt", extra, 300), 0u);
    model.files["b/grows.txt"] += extra;
    std::string middle = Pattern(70000, 6);
    ASSERT_EQ(Put(z, "/a/big.bin", middle, 1000000, 0), 0u);
    model.files["a/big.bin"].replace(1000000, middle.size(), middle);
    std::string tail = Pattern(4096, 7);
    ASSERT_EQ(Put(z, "/b/gap.bin", tail, 1 << 20, 0), 0u);
    model.files["b/gap.bin"].resize(1 << 20, '\0');
    model.files["b/gap.bin"] += tail;
    ASSERT_EQ(Truncate(z, "/a/sub/cut.bin", 777777), 0u);
    model.files["a/sub/cut.bin"].resize(777777);
    // Compressed files: text, data that does not compress, one rewritten.
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\n";
    for (const auto& f : std::map<std::string, std::string>{{"packed/text.txt", text},
                                                            {"packed/noise.bin", Pattern(150000, 8)}}) {
      ASSERT_EQ(Put(z, "/" + f.first, f.second), 0u) << f.first;
      model.files[f.first] = f.second;
    }
    ASSERT_EQ(Put(z, "/packed/text.txt", Pattern(5000, 9), 100000, 0), 0u);
    model.files["packed/text.txt"].replace(100000, 5000, Pattern(5000, 9));
    // Many files in one folder: the MFT grows and the index splits.
    for (int i = 0; i < kMany; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "b/many/file%05d.dat", i);
      std::string data = i % 50 == 0 ? Pattern(9000 + i % 1000, 100 + i) : "f" + std::to_string(i);
      ASSERT_EQ(Put(z, std::string("/") + name, data), 0u) << name;
      model.files[name] = data;
    }
    ASSERT_EQ(z->FlushAll(), 0u);
    // Deletes, renames within and across folders, and a hard link.
    for (int i = 0; i < kMany; i += 7) {
      char name[64];
      std::snprintf(name, sizeof name, "b/many/file%05d.dat", i);
      ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16(std::string("/") + name).c_str()), 0u) << name;
      model.files.erase(name);
    }
    for (int i = 1; i < kMany; i += 97 * (kMany / 3000)) {
      char from[64], to[64];
      std::snprintf(from, sizeof from, "b/many/file%05d.dat", i);
      std::snprintf(to, sizeof to, "a/sub/moved%05d.dat", i);
      if (!model.files.count(from)) continue;
      ASSERT_EQ(z->Rename(ZYNK::STR_UTF16, Utf16(std::string("/") + from).c_str(), Utf16(std::string("/") + to).c_str()),
                0u)
          << from;
      model.files[to] = model.files[from];
      model.files.erase(from);
    }
    ASSERT_EQ(z->Rename(ZYNK::STR_UTF16, u"/a/small.txt", u"/a/Small-Renamed.txt"), 0u);
    model.files["a/Small-Renamed.txt"] = model.files["a/small.txt"];
    model.files.erase("a/small.txt");
    {
      void* file = nullptr;
      void* dir = nullptr;
      ASSERT_EQ(z->Open(file, ZYNK::STR_UTF16, u"/a/big.bin", 0), 0u);
      ASSERT_EQ(z->OpenDir(ZYNK::STR_UTF16, u"/b", dir), 0u);
      EXPECT_EQ(static_cast<ZYNK::CDir*>(static_cast<ZYNK::CFSObject*>(dir))
                    ->CreateLink(z->GetFileObject(file), ZYNK::STR_UTF16, u"link.bin", 8),
                0u);
      EXPECT_EQ(z->CloseDir(dir), 0u);
      EXPECT_EQ(z->Close(file), 0u);
      model.files["b/link.bin"] = model.files["a/big.bin"];
    }
    // A file whose names overflow its record into an attribute list.
    for (int i = 0; i < 20; ++i) {
      const std::string name = "a_rather_long_second_name_of_grows_number_" + std::to_string(i) + ".txt";
      ASSERT_EQ(Link(z, "/b/grows.txt", "/a/sub", name), 0u) << i;
      model.files["a/sub/" + name] = model.files["b/grows.txt"];
    }
    // Refusals: an existing name, a folder that is not empty, a bad name.
    EXPECT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/a/sub"), ZYNK::ZYNK_ERR_EXISTS);
    EXPECT_EQ(z->RmDir(ZYNK::STR_UTF16, u"/a/sub"), ZYNK::ZYNK_ERR_DIR_NOT_EMPTY);
    EXPECT_EQ(z->Rename(ZYNK::STR_UTF16, u"/a", u"/a/sub/inside"), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/gone"), 0u);
    EXPECT_EQ(z->RmDir(ZYNK::STR_UTF16, u"/gone"), 0u);
    // What the driver reads back before it closes.
    for (const char* p : {"a/big.bin", "b/gap.bin", "b/grows.txt", "a/sub/cut.bin", "b/link.bin"}) {
      EXPECT_TRUE(Get(z, std::string("/") + p) == model.files[p]) << p;
    }
    EXPECT_GT(vol->GetMftRecordCount(), std::uint32_t(kMany));
  }
  ExpectVolumeHolds(m_image, model);
  EXPECT_NE(Istat(m_image, "packed/text.txt").find("Compressed"), std::string::npos);
  // Mounted again, the driver reads what it wrote.
  CMounted again(m_image);
  ASSERT_EQ(again.rc(), 0u);
  EXPECT_TRUE(Get(again.z(), "/a/sub/moved00001.dat") == model.files["a/sub/moved00001.dat"]);
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(again.z(), u"/b/many", &names), 0u);
  std::size_t expected = 0;
  for (const auto& f : model.files) expected += f.first.rfind("b/many/", 0) == 0;
  EXPECT_EQ(names.size(), expected);
}

TEST_F(NtfsWrite, ReadOnlyDeviceRefusesEveryChange) {
  {
    CMounted m(m_image, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.z()->MkDir(ZYNK::STR_UTF16, u"/x"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    EXPECT_EQ(Put(m.z(), "/y", "data"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  }
  // Nothing was written: the volume is as mkntfs left it.
  EXPECT_EQ(VolumeFlags(m_image), "0x0000");
  std::string flsErr;
  EXPECT_TRUE(FlsPaths(m_image, &flsErr).empty());
}

TEST_F(NtfsWrite, LabelSerialAndStateReachBothBootSectorsAndVolume) {
  ZREQUIRE_TOOL("ntfslabel");
  const unsigned char serial[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.z()->SetVolumeInfo(serial, ZYNK::STR_CHAR, "Data Disk", ZYNK::VOLUME_STATE_UNCHANGED), 0u);
    // A label longer than 128 characters changes nothing.
    EXPECT_EQ(m.z()->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, std::string(129, 'x').c_str(), ZYNK::VOLUME_STATE_UNCHANGED),
              ZYNK::ZYNK_ERR_NAME_LENGTH);
    EXPECT_EQ(m.z()->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, nullptr, ZYNK::VOLUME_STATE_DIRTY), 0u);
    EXPECT_EQ(VolumeFlags(m_image), "0x0001");
    EXPECT_EQ(m.z()->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, nullptr, ZYNK::VOLUME_STATE_CLEAN), 0u);
    EXPECT_EQ(VolumeFlags(m_image), "0x0000");
    char label[64] = {};
    std::uint64_t f = 0, t = 0;
    std::uint32_t c = 0;
    unsigned char back[8] = {};
    ASSERT_EQ(m.z()->GetVolumeInfo(f, t, c, back, ZYNK::STR_CHAR, label, sizeof label, nullptr, nullptr), 0u);
    EXPECT_STREQ(label, "Data Disk");
    EXPECT_EQ(std::memcmp(back, serial, 8), 0);
  }
  auto r = RunTool({"ntfslabel", m_image});
  EXPECT_EQ(r.out, "Data Disk\n") << r.err;
  const std::string boot = testrig::ReadRange(m_image, 0, 512);
  const std::uint64_t sectors = Le(boot, 0x28, 8);
  EXPECT_EQ(boot.substr(0x48, 8), std::string(reinterpret_cast<const char*>(serial), 8));
  EXPECT_EQ(testrig::ReadRange(m_image, sectors * 512, 512), boot);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(m_image, testrig::Fs::kNtfs, &report)) << report;
  EXPECT_EQ(VolumeFlags(m_image), "0x0000");
}

TEST_F(NtfsWrite, MftRecordsMoveDownAndTheFreeTailIsCut) {
  CMounted m(m_image);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
  ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/d"), 0u);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(Put(z, "/d/f" + std::to_string(i), "x"), 0u);
  for (int i = 1; i < 400; ++i) ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/d/f" + std::to_string(i)).c_str()), 0u);
  const std::uint32_t grown = vol->GetMftRecordCount();
  std::uint8_t request[8] = {0, 0, 0, 0, 3, 0, 0, 0}, report[20] = {};
  std::uint32_t returned = 0;
  // The kept file is low: nothing moves, the tail is cut.
  ASSERT_EQ(z->FsIoControl(155, request, 8, report, 20, &returned), 0u);
  EXPECT_EQ(returned, 20u);
  EXPECT_EQ(zbits::GetLE32(report), grown);
  EXPECT_EQ(zbits::GetLE32(report + 8), 0u);
  EXPECT_LT(vol->GetMftRecordCount(), grown / 4);
  EXPECT_EQ(zbits::GetLE32(report + 12), vol->GetMftRecordCount());
  // Holes below records in use: a folder with files, a file whose names
  // take extension records, one with clusters, then the low ones deleted.
  Model model;
  model.dirs = {"d", "d/sub"};
  model.files["d/f0"] = "x";
  for (int i = 0; i < 150; ++i) ASSERT_EQ(Put(z, "/d/low" + std::to_string(i), "y"), 0u);
  ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/d/sub"), 0u);
  for (int i = 0; i < 30; ++i) {
    const std::string path = "d/sub/k" + std::to_string(i);
    model.files[path] = Pattern(i % 2 ? 9000 : 40, 200 + i);
    ASSERT_EQ(Put(z, "/" + path, model.files[path]), 0u);
  }
  model.files["d/many"] = Pattern(20000, 3);
  ASSERT_EQ(Put(z, "/d/many", model.files["d/many"]), 0u);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "a_rather_long_extra_name_for_many_number_" + std::to_string(i);
    ASSERT_EQ(Link(z, "/d/many", "/d/sub", name), 0u);
    model.files["d/sub/" + name] = model.files["d/many"];
  }
  for (int i = 0; i < 150; ++i) ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/d/low" + std::to_string(i)).c_str()), 0u);
  const std::uint32_t before = vol->GetMftRecordCount();
  ASSERT_EQ(z->FsIoControl(155, request, 8, report, 20, &returned), 0u);
  // The folder, its 30 files and the linked file's records all moved.
  EXPECT_GE(zbits::GetLE32(report + 8), 32u);
  EXPECT_LT(vol->GetMftRecordCount(), before);
  // Free records left only to fill the MFT's last cluster.
  EXPECT_LT(zbits::GetLE32(report + 16), 4u);
  EXPECT_TRUE(Get(z, "/d/sub/k7") == model.files["d/sub/k7"]);
  EXPECT_TRUE(Get(z, "/d/sub/a_rather_long_extra_name_for_many_number_19") == model.files["d/many"]);
  ASSERT_EQ(m.Close(), 0u);
  ExpectVolumeHolds(m_image, model);
  CMounted again(m_image);
  ASSERT_EQ(again.rc(), 0u);
  EXPECT_TRUE(Get(again.z(), "/d/sub/k29") == model.files["d/sub/k29"]);
}

// The record of an entry of a folder's index, by the folder's path from
// the root (5).
std::uint32_t RecordOf(ZYNK::CNtfsFS* vol, const std::vector<std::u16string>& path) {
  std::uint32_t number = 5;
  for (const std::u16string& part : path) {
    ZYNK::CNtfsIndex* index = nullptr;
    if (vol->GetDirIndex(number, &index) != 0) return 0;
    auto entry = std::make_unique<ZYNK::CNtfsIndex::t_Entry>();
    const std::uint32_t rc = index->FindName(reinterpret_cast<const std::uint16_t*>(part.data()),
                                             std::uint32_t(part.size()), true, entry.get());
    vol->ReleaseDirIndex(index);
    if (rc != 0) return 0;
    number = std::uint32_t(ZYNK::NtfsRecordOf(entry->FileReference()));
  }
  return number;
}

// A file whose names the packing cannot all carry over is left where it
// is, reachable by every name its folder lists, and the volume stays
// sound: its folder lacks the entry of one of its names, or it holds one
// name twice (and its folder an entry of a name it no longer holds).
TEST_F(NtfsWrite, MftCompactionLeavesAFileWhoseNamesItCannotCarryOver) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "a name held twice" : "a name its folder misses");
    testrig::TempDir dir;
    const std::string image = dir.File("vol.img");
    ASSERT_TRUE(testrig::FormatFile(image, 96 * testrig::kMiB, testrig::Fs::kNtfs));
    const std::string content = Pattern(20000, 5);
    std::vector<std::string> names;
    {
      CMounted m(image);
      ASSERT_EQ(m.rc(), 0u);
      ZYNK::CZYNK* z = m.z();
      auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
      // A file whose names take extension records and a list of their
      // own, above the holes the low files leave.
      ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/d"), 0u);
      for (int i = 0; i < 150; ++i) ASSERT_EQ(Put(z, "/d/low" + std::to_string(i), "y"), 0u);
      ASSERT_EQ(Put(z, "/d/many", content), 0u);
      for (int i = 0; i < 60; ++i) {
        names.push_back("another_rather_long_hard_link_name_number_" + std::to_string(i + 10));
        ASSERT_EQ(Link(z, "/d/many", "/d", names.back()), 0u);
      }
      for (int i = 0; i < 150; ++i) ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/d/low" + std::to_string(i)).c_str()), 0u);
      const std::uint32_t folder = RecordOf(vol, {u"d"});
      const std::u16string last = Utf16(names.back());
      const std::uint32_t file = RecordOf(vol, {u"d", last});
      ASSERT_NE(folder, 0u);
      ASSERT_NE(file, 0u);
      if (twice) {
        // The last name becomes the one before it; the folder keeps both.
        const std::u16string other = Utf16(names[names.size() - 2]);
        ZYNK::CNtfsFileRecord* rec = nullptr;
        ASSERT_EQ(vol->GetFileRecord(file, &rec), 0u);
        ASSERT_EQ(rec->BeginEdit(), 0u);
        ZYNK::CNtfsFileRecord::t_Place place = rec->FindPlaceIf(ZYNK::NTFS_AT_FILE_NAME, [&](const ZYNK::t_NtfsAttr& a) {
          std::uint32_t size = 0;
          const std::uint8_t* v = a.Value(&size);
          return v != nullptr && v[64] == last.size() && std::memcmp(v + 66, last.data(), 2 * last.size()) == 0;
        });
        ASSERT_TRUE(place);
        std::string image(reinterpret_cast<const char*>(place.attr.p), place.attr.length);
        std::uint32_t size = 0;
        const std::uint8_t* v = place.attr.Value(&size);
        std::memcpy(image.data() + (v - place.attr.p) + 66, other.data(), 2 * other.size());
        const std::uint32_t replaced =
            rec->ReplaceAt(place, reinterpret_cast<const std::uint8_t*>(image.data()), std::uint32_t(image.size()));
        ASSERT_EQ(rec->EndEdit(replaced), 0u);
        vol->ReleaseFileRecord(rec);
      } else {
        // The folder loses its entry of the last name; the file keeps it.
        ZYNK::CNtfsIndex* index = nullptr;
        ASSERT_EQ(vol->GetDirIndex(folder, &index), 0u);
        ASSERT_EQ(
            index->RemoveEntry(reinterpret_cast<const std::uint16_t*>(last.data()), std::uint32_t(last.size()), file),
            0u);
        vol->ReleaseDirIndex(index);
      }
      ASSERT_EQ(vol->Flush(), 0u);
      if (!twice) names.pop_back();
      std::uint8_t request[8] = {0, 0, 0, 0, 1, 0, 0, 0}, report[20] = {};
      std::uint32_t returned = 0;
      EXPECT_EQ(z->FsIoControl(155, request, 8, report, 20, &returned), ZYNK::ZYNK_ERR_INCONSISTENT);
      ASSERT_EQ(m.Close(), 0u);
    }
    // Every name the folder lists still reaches the file whole.
    CMounted again(image);
    ASSERT_EQ(again.rc(), 0u);
    EXPECT_TRUE(Get(again.z(), "/d/many") == content);
    for (const std::string& name : names) EXPECT_TRUE(Get(again.z(), "/d/" + name) == content) << name;
    ASSERT_EQ(again.Close(), 0u);
    ZYNK::CHKDSK_INFO check{};
    fattest::CFileDevice device(image);
    ASSERT_EQ(ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                                   ZYNK_GetTimeService(), nullptr, false, false, check),
              0u);
    EXPECT_EQ(std::uint32_t(check.status), 0u);
  }
}

// A stream record: the 32-byte head, the name, then the data.
std::vector<std::uint8_t> StreamRecord(ZHandle object, std::uint64_t offset, const std::u16string& name,
                                       const std::string& data, std::uint32_t type = 0x80) {
  std::vector<std::uint8_t> in(32 + 2 * name.size() + data.size(), 0);
  zbits::PutLE32(in.data(), object);
  zbits::PutLE64(in.data() + 8, offset);
  zbits::PutLE32(in.data() + 16, type);
  zbits::PutLE16(in.data() + 20, std::uint16_t(2 * name.size()));
  zbits::PutLE16(in.data() + 22, std::uint16_t(32 + 2 * name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) zbits::PutLE16(in.data() + 32 + 2 * i, name[i]);
  std::memcpy(in.data() + 32 + 2 * name.size(), data.data(), data.size());
  return in;
}

// The $EA value the layout gives for entries of (name, value, needed).
std::string EaValue(const std::vector<std::tuple<std::string, std::string, bool>>& entries) {
  std::string out;
  for (const auto& [name, value, needed] : entries) {
    const std::size_t size = (9 + name.size() + value.size() + 3) & ~std::size_t(3);
    std::string e(size, '\0');
    zbits::PutLE32(reinterpret_cast<std::uint8_t*>(e.data()), std::uint32_t(size));
    e[4] = needed ? char(0x80) : 0;
    e[5] = char(name.size());
    zbits::PutLE16(reinterpret_cast<std::uint8_t*>(e.data()) + 6, std::uint16_t(value.size()));
    e.replace(8, name.size(), name);
    e.replace(9 + name.size(), value.size(), value);
    out += e;
  }
  return out;
}

TEST_F(NtfsWrite, NamedStreamsAndExtendedAttributesReachTheMount) {
  ZREQUIRE_TOOL("getfattr");
  const std::string big = Pattern(300000, 77);
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    ASSERT_EQ(Put(z, "/host.txt", "main data"), 0u);
    void* h = nullptr;
    ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/host.txt", 0), 0u);
    ZYNK::CFSObject* file = z->GetFileObject(h);
    const ZHandle object = ZYNK::RegisterFsObject(file);
    std::uint8_t out[4096] = {};
    std::uint32_t returned = 0;
    // A small stream stays in the record, a large one gets clusters; a
    // write past the end of a stream extends it.
    auto small = StreamRecord(object, 0, u"note", "a note");
    ASSERT_EQ(z->GetVolume()->FsIoControl(127, small.data(), std::uint32_t(small.size()), out, 4, &returned), 0u);
    EXPECT_EQ(zbits::GetLE32(out), 6u);
    auto large = StreamRecord(object, 0, u"big", big);
    ASSERT_EQ(z->GetVolume()->FsIoControl(127, large.data(), std::uint32_t(large.size()), out, 4, &returned), 0u);
    auto more = StreamRecord(object, 6, u"note", " more");
    ASSERT_EQ(z->GetVolume()->FsIoControl(127, more.data(), std::uint32_t(more.size()), out, 4, &returned), 0u);
    auto gone = StreamRecord(object, 0, u"gone", "soon deleted");
    ASSERT_EQ(z->GetVolume()->FsIoControl(127, gone.data(), std::uint32_t(gone.size()), out, 4, &returned), 0u);
    auto del = StreamRecord(object, 0, u"gone", "");
    ASSERT_EQ(z->GetVolume()->FsIoControl(131, del.data(), std::uint32_t(del.size()), nullptr, 0, &returned), 0u);
    auto read = StreamRecord(object, 2, u"note", "");
    ASSERT_EQ(z->GetVolume()->FsIoControl(125, read.data(), std::uint32_t(read.size()), out, sizeof out, &returned), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), returned), "note more");
    // Extended attributes: create, replace, a second one marked needed,
    // and one removed; the flags decide what may happen.
    EXPECT_EQ(file->SetEa("COLOR", 5, "red", 3, 0x1), 0u);
    EXPECT_EQ(file->SetEa("COLOR", 5, "blue", 4, 0x1), ZYNK::ZYNK_ERR_EXISTS);
    EXPECT_EQ(file->SetEa("COLOR", 5, "green", 5, 0x2), 0u);
    EXPECT_EQ(file->SetEa("SHAPE", 5, "round", 5, 0x2), ZYNK::ZYNK_ERR_NOT_FOUND);
    EXPECT_EQ(file->SetEa("SHAPE", 5, "round", 5, 0x1 | 0x4), 0u);
    EXPECT_EQ(file->SetEa("TEMP", 4, "x", 1, 0x1), 0u);
    EXPECT_EQ(file->RemoveEa("TEMP", 4), 0u);
    EXPECT_EQ(file->RemoveEa("TEMP", 4), ZYNK::ZYNK_ERR_NOT_FOUND);
    char names[64] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(file->ListEaNames(names, sizeof names, &length), 0u);
    EXPECT_EQ(std::string(names, length), std::string("COLOR\0SHAPE\0", 12));
    char value[16] = {};
    ASSERT_EQ(file->GetEa("COLOR", 5, value, sizeof value, &length), 0u);
    EXPECT_EQ(std::string(value, length), "green");
    EXPECT_EQ(file->GetEa("COLOR", 5, value, 2, &length), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
    ZYNK::UnregisterFsObject(object);
    EXPECT_EQ(z->Close(h), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(m_image, testrig::Fs::kNtfs, &report)) << report;
  // A stream larger than any extended attribute of the host is read by
  // ntfscat; the small ones through the mount.
  auto cat = RunTool({"ntfscat", "-f", "-a", "0x80", "-n", "big", m_image, "/host.txt"});
  EXPECT_EQ(testrig::Sha256Of(cat.out), testrig::Sha256Of(big)) << cat.err;
  {
    testrig::ReadOnlyMount mount(m_image, testrig::Fs::kNtfs, "streams_interface=xattr");
    ASSERT_TRUE(mount.ok()) << mount.error();
    const std::string file = mount.path() + "/host.txt";
    EXPECT_EQ(RunTool({"getfattr", "--only-values", "-n", "user.note", file}).out, "a note more");
    EXPECT_FALSE(RunTool({"getfattr", "--only-values", "-n", "user.gone", file}).ok());
    EXPECT_EQ(testrig::ReadFile(file), "main data");
    EXPECT_EQ(RunTool({"getfattr", "--only-values", "-n", "system.ntfs_ea", file}).out,
              EaValue({{"COLOR", "green", false}, {"SHAPE", "round", true}}));
  }
}

TEST_F(NtfsWrite, ExchangedDataSwapsContentsNotNames) {
  const std::string big = Pattern(700000, 9);
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    ASSERT_EQ(Put(z, "/one", "small and resident"), 0u);
    ASSERT_EQ(Put(z, "/two", big), 0u);
    void* h1 = nullptr;
    void* h2 = nullptr;
    ASSERT_EQ(z->Open(h1, ZYNK::STR_UTF16, u"/one", 0), 0u);
    ASSERT_EQ(z->Open(h2, ZYNK::STR_UTF16, u"/two", 0), 0u);
    auto* one = static_cast<ZYNK::CFile*>(z->GetFileObject(h1));
    ASSERT_EQ(one->ExchangeData(z->GetFileObject(h2)), 0u);
    EXPECT_EQ(one->ExchangeData(one), 0u);
    std::uint64_t size = 0;
    ASSERT_EQ(one->GetSize(&size, nullptr), 0u);
    EXPECT_EQ(size, big.size());
    EXPECT_EQ(z->Close(h1), 0u);
    EXPECT_EQ(z->Close(h2), 0u);
  }
  Model model;
  model.files["one"] = big;
  model.files["two"] = "small and resident";
  ExpectVolumeHolds(m_image, model);
}

TEST_F(NtfsWrite, HolesOfSparseFilesFillAndGrow) {
  ZREQUIRE_TOOL("ntfs-3g");
  const std::string facility = testrig::FacilityMissing(testrig::Facility::kFuse);
  ASSERT_EQ(facility, "");
  // ntfs-3g makes the sparse files: one with data after a hole, one cut
  // longer with nothing written.
  const std::string tail = Pattern(4096, 31);
  {
    testrig::TempDir mnt;
    ASSERT_TRUE(RunTool({"ntfs-3g", m_image, mnt.path()}).ok());
    testrig::WriteFile(mnt.File("tail.bin"), "");
    testrig::WriteRange(mnt.File("tail.bin"), 1 << 20, tail);
    auto cut = RunTool({"truncate", "-s", "4M", mnt.File("long.bin")});
    auto off = RunTool({"umount", mnt.path()});
    ASSERT_TRUE(cut.ok() && off.ok()) << cut.err << off.err;
  }
  Model model;
  model.files["tail.bin"] = std::string(1 << 20, '\0') + tail;
  model.files["long.bin"] = std::string(4 << 20, '\0');
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    // Into the middle of a hole, across the end of one into data, past the
    // end (the file grows by a hole first), and far into a file that has
    // no cluster at all.
    const struct {
      const char* path;
      std::uint64_t at;
      std::size_t length;
    } writes[] = {
        {"tail.bin", 100000, 5000}, {"tail.bin", (1 << 20) - 300, 600}, {"tail.bin", 3 << 20, 777},
        {"long.bin", 2 << 20, 10},
    };
    std::uint32_t seed = 50;
    for (const auto& w : writes) {
      const std::string data = Pattern(w.length, seed++);
      ASSERT_EQ(Put(m.z(), std::string("/") + w.path, data, w.at, 0), 0u) << w.path << " at " << w.at;
      std::string& f = model.files[w.path];
      if (f.size() < w.at + data.size()) f.resize(w.at + data.size(), '\0');
      f.replace(w.at, data.size(), data);
    }
  }
  ExpectVolumeHolds(m_image, model);
  // Still sparse: of long.bin only the written cluster is there (istat
  // lists holes as cluster 0).
  auto inode = RunTool({"ifind", "-n", "long.bin", m_image});
  ASSERT_TRUE(inode.ok()) << inode.err;
  auto stat = RunTool({"istat", m_image, inode.out.substr(0, inode.out.find('\n'))});
  const auto data = stat.out.find("Type: $DATA");
  ASSERT_NE(data, std::string::npos) << stat.out;
  std::istringstream clusters(stat.out.substr(stat.out.find('\n', data) + 1));
  int stored = 0;
  for (std::string c; clusters >> c;) stored += c != "0";
  EXPECT_EQ(stored, 1) << stat.out;
}

// Files whose attributes outgrow one record: ntfs-3g's own (names and
// streams in extension records, a list in clusters of its own) changed
// through the driver, and files the driver itself spreads over records.
TEST_F(NtfsWrite, AttributesSpreadOverRecordsStayInStep) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("istat");
  ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
  const std::string longName = "another_rather_long_hard_link_name_number_";
  auto linkName = [&](int i) { return longName + std::to_string(i) + ".txt"; };
  Model model;
  model.dirs = {"alist", "other", "fill"};
  {
    testrig::TempDir mnt;
    ASSERT_TRUE(RunTool({"ntfs-3g", "-o", "streams_interface=xattr", m_image, mnt.path()}).ok());
    for (const char* d : {"alist", "other", "fill"}) ASSERT_EQ(::mkdir(mnt.File(d).c_str(), 0755), 0);
    testrig::WriteFile(mnt.File("alist/target.txt"), "many names");
    for (int i = 1; i <= 60; ++i) {
      ASSERT_EQ(::link(mnt.File("alist/target.txt").c_str(), mnt.File("alist/" + linkName(i)).c_str()), 0);
    }
    testrig::WriteFile(mnt.File("streams.txt"), "base");
    const std::string value(200, 'x');
    for (int i = 1; i <= 40; ++i) {
      const std::string stream = "user.stream_with_a_long_name_" + std::to_string(i);
      ASSERT_EQ(::setxattr(mnt.File("streams.txt").c_str(), stream.c_str(), value.data(), value.size(), 0), 0);
    }
    ASSERT_TRUE(RunTool({"umount", mnt.path()}).ok());
  }
  ASSERT_NE(Istat(m_image, "alist/target.txt").find("$ATTRIBUTE_LIST"), std::string::npos);
  model.files["alist/target.txt"] = "many names";
  for (int i = 1; i <= 60; ++i) model.files["alist/" + linkName(i)] = "many names";
  model.files["streams.txt"] = "base";
  const std::string grown = Pattern(150000, 3);
  std::string frag;
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    // ntfs-3g's file: its data moves into clusters, names come and go in
    // its extension records, one moves to another folder.
    ASSERT_EQ(Put(z, "/alist/target.txt", grown, 0, 0), 0u);
    for (int i = 61; i <= 100; ++i) ASSERT_EQ(Link(z, "/alist/target.txt", "/alist", linkName(i)), 0u) << i;
    for (int i = 1; i <= 60; i += 2) {
      ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/alist/" + linkName(i)).c_str()), 0u) << i;
    }
    ASSERT_EQ(z->Rename(ZYNK::STR_UTF16, Utf16("/alist/" + linkName(2)).c_str(), u"/other/moved.txt"), 0u);
    for (int i = 1; i <= 100; ++i) {
      if (i > 60 || i % 2 == 0) model.files["alist/" + linkName(i)] = grown;
      else model.files.erase("alist/" + linkName(i));
    }
    model.files.erase("alist/" + linkName(2));
    model.files["alist/target.txt"] = model.files["other/moved.txt"] = grown;
    // ntfs-3g's streams: one grows into clusters, one goes, one is added.
    EXPECT_EQ(Put(z, "/streams.txt", "base, rewritten"), 0u);
    model.files["streams.txt"] = "base, rewritten";
    // A file of the driver's own whose names push everything out of its
    // record and whose list needs clusters; one whose few extra names go
    // again, so that its list goes with them.
    ASSERT_EQ(Put(z, "/other/own.bin", Pattern(5000, 4)), 0u);
    ASSERT_EQ(Put(z, "/other/shrinks.bin", "short"), 0u);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(Link(z, "/other/own.bin", "/other", "own_" + linkName(i)), 0u) << i;
      model.files["other/own_" + linkName(i)] = Pattern(5000, 4);
    }
    for (int i = 0; i < 12; ++i) ASSERT_EQ(Link(z, "/other/shrinks.bin", "/other", "s_" + linkName(i)), 0u) << i;
    for (int i = 0; i < 12; ++i) ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/other/s_" + linkName(i)).c_str()), 0u);
    model.files["other/own.bin"] = Pattern(5000, 4);
    model.files["other/shrinks.bin"] = "short";
    // A file in hundreds of fragments (each cluster of it followed by one
    // of another file): its runs need pieces in several records.
    for (int i = 0; i < 400; ++i) {
      const std::string part = Pattern(4096, 1000 + i);
      ASSERT_EQ(Put(z, "/frag.bin", part, std::uint64_t(i) * 4096), 0u) << i;
      frag += part;
      ASSERT_EQ(Put(z, "/fill/f" + std::to_string(i), Pattern(4096, 5)), 0u);
    }
    for (int i = 0; i < 400; i += 2) ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/fill/f" + std::to_string(i)).c_str()), 0u);
    for (int i = 1; i < 400; i += 2) model.files["fill/f" + std::to_string(i)] = Pattern(4096, 5);
    // Cut back, then grown again.
    ASSERT_EQ(Truncate(z, "/frag.bin", 380 * 4096 + 10), 0u);
    frag.resize(380 * 4096 + 10);
    ASSERT_EQ(Put(z, "/frag.bin", "tail", frag.size()), 0u);
    frag += "tail";
    model.files["frag.bin"] = frag;
    EXPECT_TRUE(Get(z, "/frag.bin") == frag);
    EXPECT_TRUE(Get(z, "/alist/" + linkName(100)) == grown);
    // A file spread over records goes whole: names, extension records,
    // clusters.
    ASSERT_EQ(Put(z, "/gone.bin", Pattern(20000, 6)), 0u);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Link(z, "/gone.bin", "/other", "g_" + linkName(i)), 0u);
    ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, u"/gone.bin"), 0u);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/other/g_" + linkName(i)).c_str()), 0u);
  }
  ExpectVolumeHolds(m_image, model);
  const std::string target = Istat(m_image, "alist/target.txt");
  EXPECT_EQ(Count(target, "Type: $FILE_NAME"), 1u + 100 - 30) << target;
  const auto list = target.find("Type: $ATTRIBUTE_LIST");
  ASSERT_NE(list, std::string::npos) << target;
  EXPECT_NE(target.substr(list, target.find('\n', list) - list).find("Non-Resident"), std::string::npos) << target;
  const std::string own = Istat(m_image, "other/own.bin");
  EXPECT_EQ(Count(own, "Type: $FILE_NAME"), 41u) << own;
  EXPECT_NE(own.find("$ATTRIBUTE_LIST"), std::string::npos) << own;
  EXPECT_NE(Istat(m_image, "frag.bin").find("$ATTRIBUTE_LIST"), std::string::npos);
  EXPECT_EQ(Istat(m_image, "other/shrinks.bin").find("$ATTRIBUTE_LIST"), std::string::npos);
}

// Object ids and reparse points that ntfs-3g entered in $ObjId and
// $Reparse: a deleted file's entries go with it, a moved file's entries
// follow its record.
TEST_F(NtfsWrite, ObjectIdAndReparseEntriesFollowTheirFiles) {
  ZREQUIRE_TOOL("ntfs-3g");
  ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
  const std::uint8_t kept[16] = {1, 0, 0, 0x80, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  const std::uint8_t dropped[16] = {9, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 6, 0, 0, 0};
  const std::uint8_t reparse[12] = {0x1b, 0, 0, 0x80, 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  {
    testrig::TempDir mnt;
    ASSERT_TRUE(RunTool({"ntfs-3g", m_image, mnt.path()}).ok());
    for (int i = 0; i < 120; ++i) testrig::WriteFile(mnt.File("pad" + std::to_string(i)), "p");
    for (const char* f : {"id.txt", "gone.txt", "rp.txt", "rpgone.txt"}) testrig::WriteFile(mnt.File(f), f);
    ASSERT_EQ(::setxattr(mnt.File("id.txt").c_str(), "system.ntfs_object_id", kept, 16, 0), 0);
    ASSERT_EQ(::setxattr(mnt.File("gone.txt").c_str(), "system.ntfs_object_id", dropped, 16, 0), 0);
    for (const char* f : {"rp.txt", "rpgone.txt"}) {
      ASSERT_EQ(::setxattr(mnt.File(f).c_str(), "system.ntfs_reparse_data", reparse, 12, 0), 0) << f;
    }
    ASSERT_TRUE(RunTool({"umount", mnt.path()}).ok());
  }
  std::uint32_t idBefore = 0, rpBefore = 0, idAfter = 0, rpAfter = 0;
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
    idBefore = RecordOf(z, u"/id.txt");
    rpBefore = RecordOf(z, u"/rp.txt");
    const std::uint32_t rpGone = RecordOf(z, u"/rpgone.txt");
    ASSERT_EQ(ObjectIdOwner(vol, kept), idBefore);
    ASSERT_EQ(ReparseCount(vol, rpGone), 1);
    ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, u"/gone.txt"), 0u);
    ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, u"/rpgone.txt"), 0u);
    for (int i = 0; i < 120; ++i) ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/pad" + std::to_string(i)).c_str()), 0u);
    EXPECT_EQ(ObjectIdOwner(vol, dropped), 0u);
    EXPECT_EQ(ReparseCount(vol, rpGone), 0);
    std::uint8_t request[8] = {0, 0, 0, 0, 3, 0, 0, 0}, report[20] = {};
    std::uint32_t returned = 0;
    ASSERT_EQ(z->FsIoControl(155, request, 8, report, 20, &returned), 0u);
    idAfter = RecordOf(z, u"/id.txt");
    rpAfter = RecordOf(z, u"/rp.txt");
    EXPECT_LT(idAfter, idBefore);
    EXPECT_LT(rpAfter, rpBefore);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(m_image, testrig::Fs::kNtfs, &report)) << report;
  CMounted again(m_image);
  ASSERT_EQ(again.rc(), 0u);
  auto* vol = static_cast<ZYNK::CNtfsFS*>(again.z()->GetVolume());
  EXPECT_EQ(ObjectIdOwner(vol, kept), idAfter);
  EXPECT_EQ(ObjectIdOwner(vol, dropped), 0u);
  EXPECT_EQ(ReparseCount(vol, rpAfter), 1);
  EXPECT_EQ(ReparseCount(vol, rpBefore), 0);
  EXPECT_EQ(Get(again.z(), "/id.txt"), "id.txt");
}

// A volume mounted to keep DOS names: new and renamed long names get an
// 8.3 partner unique in their folder, 8.3 names are their own; a removed or
// renamed name takes its partner along.
TEST_F(NtfsWrite, DosNamesComeWithLongNamesWhenTheVolumeKeepsThem) {
  ZREQUIRE_TOOL("ntfsls");
  {
    CMounted m(m_image, 512, false, 0xFFFFFFFF, ZYNK::NTFS_OPT_DOS_NAMES);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/d"), 0u);
    for (const char* f : {"Long File Name.text", "Long File Name.texture", "Long File Name.textual", "SHORT.TXT",
                          "lower.txt"}) {
      ASSERT_EQ(Put(z, std::string("/d/") + f, f), 0u) << f;
    }
    ASSERT_EQ(z->Rename(ZYNK::STR_UTF16, u"/d/Long File Name.textual", u"/d/Another long name.doc"), 0u);
    ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, u"/d/Long File Name.text"), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(m_image, testrig::Fs::kNtfs, &report)) << report;
  // The first name took LONGFILE.TEX, the next two tails; the renamed one
  // and the removed one let theirs go.
  EXPECT_EQ(RunTool({"ntfsls", "-f", "-p", "/d", m_image}).out,
            ".\nAnother long name.doc\nLong File Name.texture\nlower.txt\nSHORT.TXT\n");
  EXPECT_EQ(RunTool({"ntfsls", "-f", "-x", "-p", "/d", m_image}).out,
            ".\nANOTHERL.DOC\nLONGFI~1.TEX\nlower.txt\nSHORT.TXT\n");
}

// Compressed files ntfs-3g made in a compressed folder, written through the
// driver: parts of units, whole units, zeros that become holes, growth,
// a cut inside a unit and a small file that outgrows its record; ntfs-3g
// reads every byte back and the files stay compressed.
TEST_F(NtfsWrite, CompressedFilesAreWrittenByUnits) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("istat");
  ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
  std::string numbers;
  for (int i = 0; numbers.size() < 400000; ++i) numbers += std::to_string(i) + "\n";
  Model model;
  model.dirs = {"comp"};
  model.files["comp/numbers.txt"] = numbers;
  model.files["comp/random.bin"] = Pattern(200000, 11);
  model.files["comp/cut.txt"] = numbers.substr(0, 300000);
  model.files["comp/tiny.txt"] = "tiny";
  {
    testrig::TempDir mnt;
    ASSERT_TRUE(RunTool({"ntfs-3g", m_image, mnt.path()}).ok());
    ASSERT_EQ(::mkdir(mnt.File("comp").c_str(), 0755), 0);
    const std::uint8_t compressed[4] = {0, 0, 0x08, 0};
    ASSERT_EQ(::setxattr(mnt.File("comp").c_str(), "system.ntfs_attrib_be", compressed, 4, 0), 0);
    for (const auto& f : model.files) testrig::WriteFile(mnt.File(f.first), f.second);
    ASSERT_TRUE(RunTool({"umount", mnt.path()}).ok());
  }
  ASSERT_NE(Istat(m_image, "comp/numbers.txt").find("Compressed"), std::string::npos);
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    const struct {
      const char* path;
      std::uint64_t at;
      std::string data;
    } writes[] = {
        {"comp/numbers.txt", 70000, Pattern(1000, 21)},           // inside a unit
        {"comp/numbers.txt", 131072, std::string(65536, '\0')},  // a whole unit of zeros
        {"comp/numbers.txt", 300000, std::string(150000, 'z')},   // across units, past the end
        {"comp/random.bin", 199990, Pattern(70000, 22)},          // growth by a plain unit
        {"comp/tiny.txt", 4, numbers.substr(0, 90000)},           // out of its record
    };
    for (const auto& w : writes) {
      ASSERT_EQ(Put(z, std::string("/") + w.path, w.data, w.at, 0), 0u) << w.path << " at " << w.at;
      std::string& f = model.files[w.path];
      if (f.size() < w.at + w.data.size()) f.resize(w.at + w.data.size(), '\0');
      f.replace(w.at, w.data.size(), w.data);
    }
    // Cut inside a unit, then grown: the bytes past the cut read as zeros.
    ASSERT_EQ(Truncate(z, "/comp/cut.txt", 100000), 0u);
    ASSERT_EQ(Truncate(z, "/comp/cut.txt", 140000), 0u);
    model.files["comp/cut.txt"] = numbers.substr(0, 100000) + std::string(40000, '\0');
    for (const char* p : {"comp/numbers.txt", "comp/cut.txt", "comp/tiny.txt"}) {
      EXPECT_TRUE(Get(z, std::string("/") + p) == model.files[p]) << p;
    }
  }
  ExpectVolumeHolds(m_image, model);
  for (const char* p : {"comp/numbers.txt", "comp/tiny.txt", "comp/cut.txt"}) {
    EXPECT_NE(Istat(m_image, p).find("Compressed"), std::string::npos) << p;
  }
  // Text takes far fewer clusters than its size (istat lists holes as 0).
  const std::string stat = Istat(m_image, "comp/numbers.txt");
  std::istringstream clusters(stat.substr(stat.find('\n', stat.find("Type: $DATA")) + 1));
  std::size_t stored = 0;
  for (std::string c; clusters >> c;) stored += c != "0";
  EXPECT_LT(stored, model.files["comp/numbers.txt"].size() / 4096 / 2) << stat;
}

// Encrypted streams hold ciphertext the driver cannot make: writes and size
// changes are refused (0xA0000124), and the stream stays as it was.
TEST_F(NtfsWrite, EncryptedStreamsAreNotWritten) {
  CMounted m(m_image);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
  const std::string data = Pattern(10000, 5);
  ASSERT_EQ(Put(z, "/secret.bin", data), 0u);
  void* h = nullptr;
  ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/secret.bin", 0), 0u);
  const std::uint32_t id = z->GetFileObject(h)->GetId();
  ASSERT_EQ(z->Close(h), 0u);
  {
    // The encrypted flag set in the stream's header, as an encrypting
    // system leaves it.
    ZYNK::CNtfsFileRecord* rec = nullptr;
    ASSERT_EQ(vol->GetFileRecord(id, &rec), 0u);
    ASSERT_EQ(rec->BeginEdit(), 0u);
    ZYNK::CNtfsFileRecord::t_Place place = rec->FindPlace(ZYNK::NTFS_AT_DATA, nullptr, 0);
    ASSERT_TRUE(place);
    std::vector<std::uint8_t> image(place.attr.p, place.attr.p + place.attr.length);
    zbits::PutLE16(image.data() + 12, std::uint16_t(zbits::GetLE16(image.data() + 12) | ZYNK::NTFS_ATTR_ENCRYPTED));
    ASSERT_EQ(rec->EndEdit(rec->ReplaceAt(place, image.data(), std::uint32_t(image.size()))), 0u);
    vol->ReleaseFileRecord(rec);
  }
  EXPECT_EQ(Put(z, "/secret.bin", "more", 10000, 0), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Put(z, "/secret.bin", "over", 0, 0), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Truncate(z, "/secret.bin", 10), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/secret.bin", 0), 0u);
  std::uint64_t size = 0;
  EXPECT_EQ(static_cast<ZYNK::CFile*>(z->GetFileObject(h))->GetSize(&size, nullptr), 0u);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(z->Close(h), 0u);
}

// An object id and a reparse point written through the stream controls:
// entered in their stores, an id another file holds not taken, deleted
// with their entries; ntfs-3g reads both back.
TEST_F(NtfsWrite, ObjectIdsAndReparsePointsAreWrittenWithTheirEntries) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("getfattr");
  ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
  const std::string id = std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01", 16);
  const std::string reparse = std::string("\x1b\x00\x00\x80\x04\x00\x00\x00wxyz", 12);
  std::uint32_t a = 0, b = 0, c = 0;
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
    for (const char* f : {"/a.txt", "/b.txt", "/c.txt"}) ASSERT_EQ(Put(z, f, f), 0u);
    a = RecordOf(z, u"/a.txt"), b = RecordOf(z, u"/b.txt"), c = RecordOf(z, u"/c.txt");
    auto control = [&](const char16_t* path, std::uint32_t code, const std::string& data, std::uint32_t type) {
      void* h = nullptr;
      std::uint32_t rc = z->Open(h, ZYNK::STR_UTF16, path, 0);
      if (rc != 0) return rc;
      const ZHandle object = ZYNK::RegisterFsObject(z->GetFileObject(h));
      auto in = StreamRecord(object, 0, u"", data, type);
      std::uint8_t out[4] = {};
      std::uint32_t returned = 0;
      rc = vol->FsIoControl(code, in.data(), std::uint32_t(in.size()), out, 4, &returned);
      if (rc == 0 && code == 127 && zbits::GetLE32(out) != data.size()) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
      ZYNK::UnregisterFsObject(object);
      z->Close(h);
      return rc;
    };
    ASSERT_EQ(control(u"/a.txt", 127, id, 0x40), 0u);
    EXPECT_EQ(ObjectIdOwner(vol, reinterpret_cast<const std::uint8_t*>(id.data())), a);
    // Held by a: b's write counts as done and leaves b without an id.
    ASSERT_EQ(control(u"/b.txt", 127, id, 0x40), 0u);
    EXPECT_EQ(ObjectIdOwner(vol, reinterpret_cast<const std::uint8_t*>(id.data())), a);
    ASSERT_EQ(control(u"/a.txt", 131, "", 0x40), 0u);
    EXPECT_EQ(ObjectIdOwner(vol, reinterpret_cast<const std::uint8_t*>(id.data())), 0u);
    ASSERT_EQ(control(u"/b.txt", 127, id, 0x40), 0u);
    ASSERT_EQ(control(u"/c.txt", 127, reparse, 0xC0), 0u);
    ASSERT_EQ(control(u"/a.txt", 127, reparse, 0xC0), 0u);
    ASSERT_EQ(control(u"/a.txt", 131, "", 0xC0), 0u);
    // Short ids and streams of other kinds are refused.
    EXPECT_EQ(control(u"/a.txt", 127, "short", 0x40), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(control(u"/a.txt", 127, "x", 0x50), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(m_image, testrig::Fs::kNtfs, &report)) << report;
  {
    testrig::ReadOnlyMount mount(m_image, testrig::Fs::kNtfs);
    ASSERT_TRUE(mount.ok()) << mount.error();
    // The id with its 48 bytes of birth ids, which the store keeps zero.
    auto oid = RunTool({"getfattr", "--only-values", "-n", "system.ntfs_object_id", mount.path() + "/b.txt"});
    EXPECT_EQ(oid.out, id + std::string(48, '\0')) << oid.err;
  }
  // A reparse point of a tag ntfs-3g does not know is not opened through a
  // mount; ntfscat reads the attribute.
  auto rp = RunTool({"ntfscat", "-f", "-a", "0xC0", m_image, "/c.txt"});
  EXPECT_EQ(rp.out, reparse) << rp.err;
  CMounted again(m_image);
  ASSERT_EQ(again.rc(), 0u);
  auto* vol = static_cast<ZYNK::CNtfsFS*>(again.z()->GetVolume());
  EXPECT_EQ(ObjectIdOwner(vol, reinterpret_cast<const std::uint8_t*>(id.data())), b);
  EXPECT_EQ(ReparseCount(vol, c), 1);
  EXPECT_EQ(ReparseCount(vol, a), 0);
}

// A self-relative descriptor granting the administrators group `mask`,
// owned by it: 84 bytes.
std::vector<std::uint8_t> AdministratorsDescriptor(std::uint32_t mask) {
  const std::uint8_t admins[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  std::vector<std::uint8_t> d(84, 0);
  d[0] = 1;
  zbits::PutLE16(d.data() + 2, 0x8004);
  zbits::PutLE32(d.data() + 4, 52);
  zbits::PutLE32(d.data() + 8, 68);
  zbits::PutLE32(d.data() + 16, 20);
  d[20] = 2;
  zbits::PutLE16(d.data() + 22, 32);
  zbits::PutLE16(d.data() + 24, 1);
  zbits::PutLE16(d.data() + 30, 24);
  zbits::PutLE32(d.data() + 32, mask);
  std::memcpy(d.data() + 36, admins, 16);
  std::memcpy(d.data() + 52, admins, 16);
  std::memcpy(d.data() + 68, admins, 16);
  return d;
}

// Descriptors stored in $Secure: each once, under an id above those there,
// in $SDS with its mirror copy and in both indexes; ntfssecaudit agrees.
TEST_F(NtfsWrite, SecurityDescriptorsAreStoredOnce) {
  ZREQUIRE_TOOL("ntfssecaudit");
  const auto read = AdministratorsDescriptor(0x00120089), write = AdministratorsDescriptor(0x0012019F);
  auto stored = [](ZYNK::CNtfsFS* vol, std::uint32_t id) {
    std::uint8_t* d = nullptr;
    std::uint32_t n = 0;
    if (vol->ReadSecurity(id, &d, &n) != 0) return std::vector<std::uint8_t>();
    std::vector<std::uint8_t> out(d, d + n);
    vol->GetMemoryManager()->Free(d);
    return out;
  };
  std::uint32_t first = 0, second = 0;
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    auto* vol = static_cast<ZYNK::CNtfsFS*>(m.z()->GetVolume());
    bool created = false;
    ASSERT_EQ(vol->AddSecurity(read.data(), std::uint32_t(read.size()), &first, &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_GE(first, 256u);
    std::uint32_t again = 0;
    ASSERT_EQ(vol->AddSecurity(read.data(), std::uint32_t(read.size()), &again, &created), 0u);
    EXPECT_FALSE(created);
    EXPECT_EQ(again, first);
    ASSERT_EQ(vol->AddSecurity(write.data(), std::uint32_t(write.size()), &second, &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(stored(vol, first), read);
    EXPECT_EQ(vol->AddSecurity(read.data(), 10, &again, &created), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  }
  auto audit = RunTool({"ntfssecaudit", "-a", m_image});
  EXPECT_TRUE(audit.ok() && audit.out.find("No errors were found") != std::string::npos) << audit.out << audit.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(m_image, testrig::Fs::kNtfs, &report)) << report;
  CMounted again(m_image);
  ASSERT_EQ(again.rc(), 0u);
  auto* vol = static_cast<ZYNK::CNtfsFS*>(again.z()->GetVolume());
  EXPECT_EQ(stored(vol, second), write);
  std::uint32_t id = 0;
  bool created = true;
  ASSERT_EQ(vol->AddSecurity(write.data(), std::uint32_t(write.size()), &id, &created), 0u);
  EXPECT_EQ(id, second);
  EXPECT_FALSE(created);
}

// A plain file compressed and a compressed one made plain through the
// driver: the data moves to new clusters in the other layout, ntfs-3g reads
// it back equal, istat shows the new state.
TEST_F(NtfsWrite, FilesAreCompressedAndUncompressedInPlaceOfTheirData) {
  ZREQUIRE_TOOL("istat");
  std::string text;
  for (int i = 0; text.size() < 250000; ++i) text += "entry " + std::to_string(i * 7) + "\n";
  Model model;
  model.files["plain.txt"] = text;
  model.files["small.txt"] = "small";
  model.files["noise.bin"] = Pattern(100000, 12);
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    for (const auto& f : model.files) ASSERT_EQ(Put(z, "/" + f.first, f.second), 0u);
    auto setCompression = [&](const char16_t* path, bool on) {
      void* h = nullptr;
      std::uint32_t rc = z->Open(h, ZYNK::STR_UTF16, path, 0);
      if (rc != 0) return rc;
      rc = static_cast<ZYNK::CNtfsFile*>(z->GetFileObject(h))->SetCompression(on);
      z->Close(h);
      return rc;
    };
    for (const char16_t* p : {u"/plain.txt", u"/small.txt", u"/noise.bin"}) ASSERT_EQ(setCompression(p, true), 0u);
    // Written to while compressed, then plain again.
    ASSERT_EQ(Put(z, "/noise.bin", Pattern(3000, 13), 50000, 0), 0u);
    model.files["noise.bin"].replace(50000, 3000, Pattern(3000, 13));
    ASSERT_EQ(setCompression(u"/noise.bin", false), 0u);
    EXPECT_TRUE(Get(z, "/plain.txt") == text);
  }
  ExpectVolumeHolds(m_image, model);
  const std::string plain = Istat(m_image, "plain.txt");
  EXPECT_NE(plain.find("Compressed"), std::string::npos) << plain;
  EXPECT_NE(Istat(m_image, "small.txt").find("Compressed"), std::string::npos);
  EXPECT_EQ(Istat(m_image, "noise.bin").find("Compressed"), std::string::npos);
  std::istringstream clusters(plain.substr(plain.find('\n', plain.find("Type: $DATA")) + 1));
  std::size_t stored = 0;
  for (std::string c; clusters >> c;) stored += c != "0";
  EXPECT_LT(stored, text.size() / 4096 / 2) << plain;
}

// The driver's file object of an open handle.
ZYNK::CNtfsFile* NtfsFileOf(ZYNK::CZYNK* z, void* handle) {
  return static_cast<ZYNK::CNtfsFile*>(z->GetFileObject(handle));
}

// A retrieval pointer list: first VCN, then (next VCN, LCN) per extent.
std::vector<std::uint8_t> ExtentList(std::uint32_t first, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& extents) {
  std::vector<std::uint8_t> list(ZYNK::ExtentListBytes(std::uint32_t(extents.size())));
  zbits::PutLE32(list.data(), std::uint32_t(extents.size()));
  zbits::PutLE32(list.data() + 4, first);
  for (std::size_t i = 0; i < extents.size(); ++i) {
    zbits::PutLE32(list.data() + 8 + 8 * i, extents[i].first);
    zbits::PutLE32(list.data() + 12 + 8 * i, extents[i].second);
  }
  return list;
}

// The extents of a stream from a VCN as (next VCN, LCN) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ExtentsOf(ZYNK::CNtfsAttribute* a, std::uint32_t from = 0) {
  std::vector<std::uint8_t> list(8 + 8 * 64);
  std::uint32_t used = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  if (a->GetExtents(from, list.data(), 64, &used) != 0) return out;
  for (std::uint32_t i = 0; i < zbits::GetLE32(list.data()); ++i) {
    out.emplace_back(zbits::GetLE32(list.data() + 8 + 8 * i), zbits::GetLE32(list.data() + 12 + 8 * i));
  }
  return out;
}

// The cluster numbers istat lists for a file's data (0 for a hole).
std::vector<std::uint64_t> IstatClusters(const std::string& report) {
  std::vector<std::uint64_t> out;
  const auto at = report.find("Type: $DATA");
  if (at == std::string::npos) return out;
  std::istringstream words(report.substr(report.find('\n', at) + 1));
  for (std::string w; words >> w;) {
    if (w.find_first_not_of("0123456789") != std::string::npos) break;
    out.push_back(std::stoull(w));
  }
  return out;
}

// Extents placed at chosen clusters, listed, walked, written into; bad
// lists refused without a change; the bytes past a stream's valid data
// wiped. istat and ntfscluster see the clusters where they were placed.
TEST_F(NtfsWrite, ExtentsArePlacedListedWalkedAndTheirTailsWiped) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfscluster");
  const auto kHole = ZYNK::kSparseLcn;
  Model model;
  std::uint32_t a = 0, cs = 0, wipeAt = 0;
  const std::string head = Pattern(5000, 31);
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
    cs = vol->GetClusterSize();
    ASSERT_TRUE(vol->GetClusterBitmap()->FindFreeRun(vol->GetClusterCount() / 2, 80, &a, nullptr));
    const std::uint32_t b = a + 15, c = a + 40;
    wipeAt = a + 60;
    for (const char* f : {"/sparse.bin", "/plain.bin", "/wipe.bin"}) ASSERT_EQ(Put(z, f, ""), 0u);
    ASSERT_EQ(Put(z, "/plain.bin", head), 0u);

    // 10 clusters at a, a hole of 5, 20 clusters at b.
    void* h = nullptr;
    ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/sparse.bin", 0), 0u);
    ZYNK::CNtfsFile* file = NtfsFileOf(z, h);
    ASSERT_EQ(file->MakeSparse(nullptr, nullptr), 0u);
    ZYNK::CNtfsAttribute* data = file->GetData();
    const auto placed = ExtentList(0, {{10, a}, {15, kHole}, {35, b}});
    ASSERT_EQ(data->PlaceExtents(placed.data(), std::uint32_t(placed.size())), 0u);
    std::vector<std::uint8_t> list(64);
    std::uint32_t used = 0;
    ASSERT_EQ(data->GetExtents(0, list.data(), 3, &used), 0u);
    EXPECT_EQ(used, 32u);
    EXPECT_EQ(std::vector<std::uint8_t>(list.begin(), list.begin() + used), placed);
    EXPECT_EQ(data->GetExtents(0, list.data(), 2, &used), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(zbits::GetLE32(list.data()), 2u);
    EXPECT_EQ(used, 24u);
    EXPECT_EQ(ExtentsOf(data, 12), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{15, kHole}, {35, b}}));
    ZYNK::t_ExtentStats stats{};
    ASSERT_EQ(data->WalkExtents(nullptr, &stats), 0u);
    EXPECT_EQ(stats.fragments, 2u);
    EXPECT_EQ(stats.firstLcn, a);
    EXPECT_EQ(stats.nextLcn, b + 20);
    EXPECT_EQ(stats.clusters, 30u);
    // A visitor's answer ends the walk and comes back as it is.
    std::vector<std::uint32_t> visited;
    auto visit = [](std::uint32_t vcn, std::uint32_t, std::uint32_t, void* context) -> std::uint32_t {
      auto* seen = static_cast<std::vector<std::uint32_t>*>(context);
      seen->push_back(vcn);
      return seen->size() == 2 ? std::uint32_t(ZYNK::ZYNK_ERR_CANCELLED) : 0u;
    };
    EXPECT_EQ(data->WalkExtents(visit, &visited), ZYNK::ZYNK_ERR_CANCELLED);
    EXPECT_EQ(visited, (std::vector<std::uint32_t>{0, 10}));
    z->Close(h);
    // Data written where the clusters are leaves the extents as placed.
    std::string sparse(35 * cs, '\0');
    sparse.replace(0, 10 * cs, Pattern(10 * cs, 32));
    sparse.replace(15 * cs, 20 * cs, Pattern(20 * cs, 33));
    ASSERT_EQ(Put(z, "/sparse.bin", sparse.substr(0, 10 * cs), 0, 0), 0u);
    ASSERT_EQ(Put(z, "/sparse.bin", sparse.substr(15 * cs), 15 * cs, 0), 0u);
    model.files["sparse.bin"] = sparse;

    // A plain stream continued by clusters of its own choosing; bad lists
    // change nothing.
    ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/plain.bin", 0), 0u);
    data = NtfsFileOf(z, h)->GetData();
    const auto before = ExtentsOf(data);
    ASSERT_EQ(before.size(), 1u);
    const std::uint32_t freeBefore = vol->GetFreeClusters();
    const std::uint32_t last = vol->GetClusterCount() - 1;
    const std::vector<std::vector<std::uint8_t>> refused = {
        ExtentList(2, {{2, c}, {4, c + 5}}),      // no length
        ExtentList(2, {{4, c}, {6, c + 1}}),      // a cluster twice
        ExtentList(2, {{4, c}, {5, 0}}),          // a cluster in use
        ExtentList(2, {{4, last}}),               // past the volume
        ExtentList(2, {{4, kHole}}),              // a hole in a plain stream
        ExtentList(3, {{4, c}}),                  // a gap before the extents
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
      EXPECT_EQ(data->PlaceExtents(refused[i].data(), std::uint32_t(refused[i].size())), ZYNK::ZYNK_ERR_BAD_PARAMETERS) << i;
      EXPECT_EQ(ExtentsOf(data), before) << i;
      EXPECT_EQ(vol->GetFreeClusters(), freeBefore) << i;
    }
    const auto truncated = ExtentList(2, {{4, c}, {6, c + 2}});
    EXPECT_EQ(data->PlaceExtents(truncated.data(), 16), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_TRUE(vol->GetClusterBitmap()->AreBitsClear(c, 4));
    const auto more = ExtentList(2, {{6, c}});
    ASSERT_EQ(data->PlaceExtents(more.data(), std::uint32_t(more.size())), 0u);
    EXPECT_EQ(ExtentsOf(data), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{before[0], {6, c}}));
    EXPECT_EQ(vol->GetFreeClusters(), freeBefore - 4);
    z->Close(h);
    model.files["plain.bin"] = head + std::string(6 * cs - head.size(), '\0');

    // Clusters that held other bytes, placed and written in part: what lies
    // past the written bytes is wiped.
    std::vector<std::uint8_t> junk(4 * cs, 0xAA);
    ASSERT_EQ(vol->TransferClusters(wipeAt, 4, junk.data(), true), 0u);
    ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/wipe.bin", 0), 0u);
    data = NtfsFileOf(z, h)->GetData();
    const auto wipeList = ExtentList(0, {{4, wipeAt}});
    ASSERT_EQ(data->PlaceExtents(wipeList.data(), std::uint32_t(wipeList.size())), 0u);
    z->Close(h);
    ASSERT_EQ(Put(z, "/wipe.bin", head, 0, 0), 0u);
    ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/wipe.bin", 0), 0u);
    data = NtfsFileOf(z, h)->GetData();
    EXPECT_EQ(data->GetInitializedSize(), head.size());
    std::vector<std::uint8_t> buffer(2 * cs, 0);
    ZYNK::CNtfsFS::t_WipeContext wipe{};
    wipe.buffer = buffer.data();
    wipe.bufferClusters = 2;
    bool changed = false;
    ASSERT_EQ(data->WipeTail(wipe, &changed), 0u);
    EXPECT_TRUE(changed);
    z->Close(h);
    model.files["wipe.bin"] = head + std::string(4 * cs - head.size(), '\0');
    // A stream whose valid data fills its clusters has no tail.
    ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/plain.bin", 0), 0u);
    ASSERT_EQ(NtfsFileOf(z, h)->GetData()->MarkInitialized(), 0u);
    ASSERT_EQ(NtfsFileOf(z, h)->GetData()->WipeTail(wipe, &changed), 0u);
    EXPECT_FALSE(changed);
    z->Close(h);
  }
  ExpectVolumeHolds(m_image, model);
  const std::string raw = testrig::ReadRange(m_image, std::uint64_t(wipeAt) * cs, 4 * cs);
  EXPECT_EQ(raw.substr(0, head.size()), head);
  EXPECT_EQ(raw.substr(head.size()), std::string(4 * cs - head.size(), '\0'));
  const auto clusters = IstatClusters(Istat(m_image, "sparse.bin"));
  ASSERT_EQ(clusters.size(), 35u);
  EXPECT_EQ(clusters[0], a);
  EXPECT_EQ(clusters[12], 0u);
  EXPECT_EQ(clusters[15], a + 15);
  EXPECT_EQ(clusters[34], a + 34);
  auto owner = RunTool({"ntfscluster", "-c", std::to_string(a + 15) + "-" + std::to_string(a + 20), m_image});
  EXPECT_NE(owner.out.find("sparse.bin"), std::string::npos) << owner.out << owner.err;
}

// Units of a file's data that hold only zeros give their clusters back;
// the others keep theirs where they are; ntfs-3g reads the same bytes.
TEST_F(NtfsWrite, FilesMadeSparseGiveBackTheirZeroUnits) {
  ZREQUIRE_TOOL("istat");
  Model model;
  std::string mb = Pattern(1 << 20, 41);
  std::memset(mb.data() + 65536, 0, 65536);
  model.files["mb.bin"] = mb;
  model.files["dense.bin"] = Pattern(200000, 42);
  std::string tail = Pattern(17 * 4096, 43);
  std::memset(tail.data() + 16 * 4096, 0, 4096);
  model.files["tail.bin"] = tail;
  std::uint32_t cs = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> splitBefore, splitAfter;
  {
    CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
    cs = vol->GetClusterSize();
    ASSERT_EQ(cs, 4096u);
    for (const auto& f : model.files) ASSERT_EQ(Put(z, "/" + f.first, f.second), 0u);
    // Four units spread over 5-cluster extents; the second and the last
    // hold only zeros.
    ASSERT_EQ(Put(z, "/split.bin", ""), 0u);
    std::uint32_t at = 0;
    ASSERT_TRUE(vol->GetClusterBitmap()->FindFreeRun(vol->GetClusterCount() / 2, 130, &at, nullptr));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
    for (std::uint32_t v = 0; v < 64; v += 5) extents.emplace_back(v + 5 < 64 ? v + 5 : 64, at + 2 * v);
    void* h = nullptr;
    ASSERT_EQ(z->Open(h, ZYNK::STR_UTF16, u"/split.bin", 0), 0u);
    const auto list = ExtentList(0, extents);
    ASSERT_EQ(NtfsFileOf(z, h)->GetData()->PlaceExtents(list.data(), std::uint32_t(list.size())), 0u);
    z->Close(h);
    std::string split(64 * cs, '\0');
    split.replace(0, 16 * cs, Pattern(16 * cs, 44));
    split.replace(32 * cs + 100, 16 * cs - 200, Pattern(16 * cs - 200, 45));
    ASSERT_EQ(Put(z, "/split.bin", split, 0, 0), 0u);
    model.files["split.bin"] = split;

    fattest::CRecordingMessage sink;
    auto makeSparse = [&](const char16_t* path, std::uint32_t* freed) {
      std::uint32_t rc = z->Open(h, ZYNK::STR_UTF16, path, 0);
      if (rc != 0) return rc;
      if (std::u16string(path) == u"/split.bin") splitBefore = ExtentsOf(NtfsFileOf(z, h)->GetData());
      rc = NtfsFileOf(z, h)->MakeSparse(&sink, freed);
      if (std::u16string(path) == u"/split.bin") splitAfter = ExtentsOf(NtfsFileOf(z, h)->GetData());
      z->Close(h);
      return rc;
    };
    std::uint32_t freed = 99;
    ASSERT_EQ(makeSparse(u"/mb.bin", &freed), 0u);
    EXPECT_EQ(freed, 16u);
    ASSERT_EQ(makeSparse(u"/split.bin", &freed), 0u);
    EXPECT_EQ(freed, 32u);
    ASSERT_EQ(makeSparse(u"/dense.bin", &freed), 0u);
    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(sink.lines.size(), 2u);
    sink.lines.clear();
    ASSERT_EQ(makeSparse(u"/tail.bin", &freed), 0u);
    EXPECT_EQ(freed, 1u);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].find("1 cluster of file"), std::string::npos) << sink.lines[0];
    EXPECT_NE(sink.lines[0].find("tail.bin\" is made sparsed"), std::string::npos) << sink.lines[0];
    // Already sparse: nothing more to give.
    ASSERT_EQ(makeSparse(u"/mb.bin", &freed), 0u);
    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(sink.lines.size(), 1u);
    // Written again after: the hole takes clusters as any sparse file.
    std::string grown = Pattern(3000, 46);
    ASSERT_EQ(Put(z, "/mb.bin", grown, 70000, 0), 0u);
    model.files["mb.bin"].replace(70000, grown.size(), grown);
  }
  // The units that keep data keep their clusters.
  for (std::uint32_t v : {0u, 10u, 15u, 32u, 40u, 47u}) {
    auto lcnAt = [v](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& e) {
      std::uint32_t from = 0;
      for (const auto& x : e) {
        if (v < x.first) return x.second == ZYNK::kSparseLcn ? x.second : x.second + (v - from);
        from = x.first;
      }
      return 0u;
    };
    EXPECT_EQ(lcnAt(splitAfter), lcnAt(splitBefore)) << v;
    EXPECT_NE(lcnAt(splitAfter), ZYNK::kSparseLcn) << v;
  }
  ExpectVolumeHolds(m_image, model);
  const std::string mbReport = Istat(m_image, "mb.bin");
  EXPECT_NE(mbReport.find("Sparse"), std::string::npos) << mbReport;
  const auto mbClusters = IstatClusters(mbReport);
  std::size_t stored = 0;
  for (auto c : mbClusters) stored += c != 0;
  // 240 kept and one written back into the hole.
  EXPECT_EQ(stored, 241u) << mbReport;
  const auto splitClusters = IstatClusters(Istat(m_image, "split.bin"));
  ASSERT_EQ(splitClusters.size(), 64u);
  for (std::uint32_t v = 16; v < 32; ++v) EXPECT_EQ(splitClusters[v], 0u) << v;
  EXPECT_EQ(IstatClusters(Istat(m_image, "tail.bin")).size(), 32u);
}

// A volume filled by ntfs-3g with one-cluster files and every other file
// then cut to nothing: its free space lies in single clusters and its MFT
// has no free record. Files made through the driver grow the MFT over
// those clusters until its runs outgrow record 0 and go on in a record of
// their own, named by an attribute list; files whose records lie in the
// later pieces are read, written and deleted after a remount.
TEST_F(NtfsWrite, MftGrowsInPiecesOverScatteredClusters) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsls");
  ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
  const std::string image = m_dir.File("small.img");
  ASSERT_TRUE(testrig::FormatFile(image, 16 * testrig::kMiB, testrig::Fs::kNtfs));
  Model model;
  ASSERT_TRUE(ntfstest::FillLeavingSingleClusters(image, &model.files));
  std::uint32_t firstPieceEnd = 0, highest = 0, recordSize = 0, clusterSize = 0;
  std::vector<std::string> later;  // files whose records the later pieces map
  {
    CMounted m(image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
    recordSize = vol->GetRecordSize();
    clusterSize = vol->GetClusterSize();
    const std::uint32_t before = vol->GetMftRecordCount();
    constexpr int kNew = 2400;
    for (int i = 0; i < kNew; ++i) {
      const std::string name = "new" + std::to_string(i);
      model.files[name] = "file " + std::to_string(i);
      ASSERT_EQ(Put(z, "/" + name, model.files[name]), 0u) << name;
    }
    ASSERT_GT(vol->GetMftRecordCount(), before);
    ZYNK::CNtfsFileRecord* mft = nullptr;
    ASSERT_EQ(vol->GetFileRecord(0, &mft), 0u);
    const ZYNK::CNtfsFileRecord::t_Piece first = mft->FindFirst(ZYNK::NTFS_AT_DATA, nullptr, 0);
    ASSERT_TRUE(first.attr);
    EXPECT_EQ(first.record, static_cast<const ZYNK::CNtfsRecord*>(mft));
    firstPieceEnd = std::uint32_t(first.attr.NonResidentHeader().highestVcn + 1);
    vol->ReleaseFileRecord(mft);
    EXPECT_LT(std::uint64_t(firstPieceEnd) * clusterSize / recordSize, vol->GetMftRecordCount());
    for (int i = 0; i < kNew; ++i) {
      const std::string name = "new" + std::to_string(i);
      const std::uint32_t record = RecordOf(z, Utf16("/" + name).c_str());
      if (record > highest) highest = record;
      if (std::uint64_t(record) * recordSize / clusterSize >= firstPieceEnd) later.push_back(name);
    }
    EXPECT_EQ(z->GetVolume()->Flush(), 0u);
    EXPECT_FALSE(vol->HadWriteError());
  }
  ASSERT_FALSE(later.empty());
  {
    // Read back through a new mount, which finds the MFT's later pieces
    // through the list; changed, some deleted, more made.
    CMounted m(image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    auto* vol = static_cast<ZYNK::CNtfsFS*>(z->GetVolume());
    const std::uint32_t records = vol->GetMftRecordCount();
    for (std::size_t i = 0; i < later.size(); ++i) {
      ASSERT_EQ(Get(z, "/" + later[i]), model.files[later[i]]) << later[i];
      if (i % 3 == 0) {
        ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/" + later[i]).c_str()), 0u);
        model.files.erase(later[i]);
      } else if (i % 100 == 1) {
        model.files[later[i]] = Pattern(9000, std::uint32_t(i));
        ASSERT_EQ(Put(z, "/" + later[i], model.files[later[i]]), 0u);
      }
    }
    // Single clusters freed all over the volume, then more files than
    // there are free records: the MFT grows again over them.
    for (int i = 1; i < 800; i += 2) {
      const std::string name = "fill" + std::to_string(i);
      ASSERT_EQ(z->Unlink(ZYNK::STR_UTF16, Utf16("/" + name).c_str()), 0u);
      model.files.erase(name);
    }
    // Freed records and clusters are taken again only once a flush wrote
    // what named them.
    ASSERT_EQ(z->GetVolume()->Flush(), 0u);
    for (int i = 0; i < 1600; ++i) {
      const std::string name = "more" + std::to_string(i);
      model.files[name] = name;
      ASSERT_EQ(Put(z, "/" + name, name), 0u) << name;
    }
    EXPECT_GT(vol->GetMftRecordCount(), records);
    EXPECT_EQ(z->GetVolume()->Flush(), 0u);
  }
  ExpectVolumeHolds(image, model);
  const std::string report = RunTool({"istat", image, "0"}).out;
  EXPECT_NE(report.find("$ATTRIBUTE_LIST"), std::string::npos) << report;
  // istat lists $MFT's clusters of every piece: all the records are mapped.
  const auto clusters = IstatClusters(report);
  EXPECT_GE(clusters.size() * clusterSize / recordSize, std::size_t(highest) + 1) << report;
  auto listing = RunTool({"ntfsls", "-f", image});
  EXPECT_TRUE(listing.ok()) << listing.err;
  std::set<std::string> listed;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '$' && line != ".") listed.insert(line);
  }
  std::set<std::string> expected;
  for (const auto& f : model.files) expected.insert(f.first);
  EXPECT_EQ(listed, expected);
}

}  // namespace
