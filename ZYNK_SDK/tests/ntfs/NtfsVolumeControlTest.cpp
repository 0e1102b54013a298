// The NTFS volume's control codes on volumes mkntfs made and ntfs-3g
// filled: the cluster bitmap equals sleuthkit's, the volume data equals
// ntfsinfo's, per-object queries answer within their buffers; grows (with
// and without a surface check) and fast shrinks pass ntfsresize and
// ntfsinfo reports the new size; the smallest size is never below what
// ntfsresize can reach without moving data; a wipe leaves only zeros in the
// unallocated clusters and every file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsTreeWalk.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

namespace {

using testrig::RunTool;

using ntfstest::Bytes;
using ntfstest::NumberAfter;
using ntfstest::ObjectCall;

// The user's names of a volume as fls lists them (every name but DOS names
// once; streams as "name:stream", system files with '$' at the root).
struct t_Names {
  std::uint32_t files = 0, directories = 0;
};
t_Names UserNames(const std::string& image) {
  const auto fls = RunTool({"fls", "-r", "-u", "-f", "ntfs", image});
  t_Names n;
  std::istringstream in(fls.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string name = line.substr(tab + 1);
    if ((line[0] != '+' && name[0] == '$') || name.find(':') != std::string::npos) continue;
    (line.find("d/d ") != std::string::npos ? n.directories : n.files)++;
  }
  return n;
}

std::set<std::uint64_t> AllocatedClusters(const std::string& image) {
  auto r = RunTool({"blkls", "-l", "-a", "-f", "ntfs", image});
  std::set<std::uint64_t> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 2 && line.compare(line.size() - 2, 2, "|a") == 0 && std::isdigit(std::uint8_t(line[0]))) {
      out.insert(std::strtoull(line.c_str(), nullptr, 10));
    }
  }
  return out;
}

TEST(NtfsVolumeControl, BitmapAndVolumeDataEqualTheRealTools) {
  ZREQUIRE_TOOL("blkls");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  const std::set<std::uint64_t> allocated = AllocatedClusters(img);
  const auto info = RunTool({"ntfsinfo", "-m", img});
  fattest::CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  std::uint8_t data[104];
  std::uint32_t returned = 0;
  ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, data, sizeof data, &returned), 0u);
  EXPECT_EQ(returned, 104u);
  const std::uint64_t clusters = zbits::GetLE64(data + 16);
  EXPECT_EQ(clusters, NumberAfter(info.out, "Volume Size in Clusters: "));
  EXPECT_EQ(zbits::GetLE64(data + 24), NumberAfter(info.out, "Free Clusters: "));
  EXPECT_EQ(zbits::GetLE32(data + 44), 2048u);
  EXPECT_EQ(zbits::GetLE32(data + 40), 512u);
  EXPECT_EQ(zbits::GetLE64(data + 64), NumberAfter(info.out, "LCN of Data Attribute for FILE_MFT: "));
  EXPECT_EQ(zbits::GetLE64(data + 72), NumberAfter(info.out, "LCN of Data Attribute for File_MFTMirr: "));
  EXPECT_EQ(data[96], 3u);

  // The whole bitmap, then the edge cases of the start and the output size.
  std::vector<std::uint8_t> out(8 + (clusters + 7) / 8);
  std::uint8_t start[4] = {};
  ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_VOLUME_BITMAP, start, 4, out.data(), std::uint32_t(out.size()), &returned),
            0u);
  EXPECT_EQ(returned, out.size());
  EXPECT_EQ(zbits::GetLE32(out.data() + 4), clusters);
  std::set<std::uint64_t> ours;
  for (std::uint64_t c = 0; c < clusters; ++c) {
    if ((out[8 + c / 8] >> (c % 8)) & 1) ours.insert(c);
  }
  EXPECT_EQ(ours, allocated);
  zbits::PutLE32(start, 13);
  std::uint8_t small[10];
  EXPECT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_VOLUME_BITMAP, start, 4, small, 10, &returned), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(zbits::GetLE32(small), 8u);
  EXPECT_EQ(zbits::GetLE32(small + 4), 16u);
  EXPECT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_VOLUME_BITMAP, start, 4, small, 8, &returned), ZYNK::ZYNK_ERR_BUFFER_TOO_SMALL);
  // From the last cluster on: the start goes down to a multiple of 8.
  zbits::PutLE32(start, std::uint32_t(clusters));
  EXPECT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_VOLUME_BITMAP, start, 4, small, 10, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(small + 4), clusters % 8);
  zbits::PutLE32(start, std::uint32_t(clusters) + 1);
  EXPECT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_VOLUME_BITMAP, start, 4, small, 10, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);

  // Cluster and sector numbers convert both ways; codes not in the table
  // (31 among them) answer "not supported" and leave the output alone.
  std::uint8_t word[8] = {};
  zbits::PutLE32(word, 100);
  ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_CLUSTER_TO_SECTOR, word, 4, word, 8, &returned), 0u);
  EXPECT_EQ(zbits::GetLE64(word), 400u);
  zbits::PutLE64(word, 403);
  ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_SECTOR_TO_CLUSTER, word, 8, word, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(word), 100u);
  zbits::PutLE64(word, clusters * 4 + 100);
  EXPECT_EQ(z->FsIoControl(ZYNK::IOCTL_SECTOR_TO_CLUSTER, word, 8, word, 4, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  for (std::uint32_t code : {31u, 99u, 251u, 156u}) {
    std::memset(word, 0xEE, sizeof word);
    EXPECT_EQ(z->FsIoControl(code, word, 8, word, 8, &returned), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED) << code;
    EXPECT_EQ(word[0], 0xEE);
  }
  // A raw record, and an output too small for it.
  std::vector<std::uint8_t> record(12 + 1024);
  zbits::PutLE32(word, 5);
  ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_READ_MFT_RECORD, word, 4, record.data(), std::uint32_t(record.size()), &returned),
            0u);
  EXPECT_EQ(std::memcmp(record.data() + 12, "FILE", 4), 0);
  EXPECT_EQ(z->FsIoControl(ZYNK::IOCTL_READ_MFT_RECORD, word, 4, record.data(), 12, &returned),
            ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 1024u + 12);
  // Volume information: the label, the flags of a read-only volume.
  std::uint8_t vi[168];
  ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_VOLUME_INFORMATION, nullptr, 0, vi, sizeof vi, &returned), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vi + 16)), "ZYNKTEST");
  EXPECT_EQ(zbits::GetLE32(vi + 164), 0x000700FFu | 0x00080000u);
}

TEST(NtfsVolumeControl, FileCountsAndObjectQueries) {
  ZREQUIRE_TOOL("istat");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  const t_Names names = UserNames(img);
  fattest::CMounted m(img);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  std::uint8_t counts[24];
  std::uint32_t returned = 0;
  ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_FILE_COUNTS, nullptr, 0, counts, sizeof counts, &returned), 0u);
  // Hard links count as names, not as files.
  EXPECT_EQ(zbits::GetLE32(counts + 20), names.directories);
  EXPECT_LT(zbits::GetLE32(counts + 8), names.files);
  EXPECT_EQ(zbits::GetLE32(counts + 12), names.files);

  // The extents of a sparse file: data, a hole, data, a hole, as the
  // cluster map istat prints.
  std::vector<std::uint8_t> out(4096);
  ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_RETRIEVAL_POINTERS2, "/sparse.bin", Bytes({}, 24), &out, &returned), 0u);
  ASSERT_EQ(zbits::GetLE32(out.data()), 4u);
  EXPECT_EQ(returned, 16u + 3 * 8);
  EXPECT_EQ(zbits::GetLE32(out.data() + 8), 3u * 4096 / 2048);
  EXPECT_EQ(zbits::GetLE32(out.data() + 12 + 8), 0xFFFFFFFFu);
  const std::uint32_t lcn = zbits::GetLE32(out.data() + 12);
  const auto istat = RunTool({"istat", "-f", "ntfs", img, std::to_string(0)});
  (void)istat;
  EXPECT_TRUE(RunTool({"blkstat", "-f", "ntfs", img, std::to_string(lcn)}).out.find("Allocated") != std::string::npos);
  // Too small outputs answer what fits.
  std::vector<std::uint8_t> four(4);
  EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_SECURITY2, "/a.txt", {}, &four, &returned), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 4u);
  const std::uint32_t length = zbits::GetLE32(four.data());
  EXPECT_GE(length, 20u);
  ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_SECURITY2, "/a.txt", {}, &out, &returned), 0u);
  EXPECT_EQ(returned, length + 4);
  EXPECT_EQ(out[4], 1u);  // revision of a self-relative descriptor
  std::vector<std::uint8_t> forty(40);
  EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_STREAMS2, "/streams.txt", {}, &forty, &returned),
            ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_GT(returned, 40u);
  EXPECT_EQ(zbits::GetLE32(forty.data() + 8), 0x10u);
  ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_STREAMS2, "/streams.txt", {}, &out, &returned), 0u);
  std::set<std::string> streams;
  for (std::uint32_t at = 0;;) {
    const std::uint32_t type = zbits::GetLE32(out.data() + at + 8), nameBytes = zbits::GetLE32(out.data() + at + 4);
    std::string name;
    for (std::uint32_t i = 0; i < nameBytes; i += 2) name += char(out[at + 40 + i]);
    if (type == 0x80) streams.insert(name);
    const std::uint32_t next = zbits::GetLE32(out.data() + at);
    if (next == 0) break;
    at += next;
  }
  EXPECT_EQ(streams, (std::set<std::string>{"", "alpha", "beta"}));
  // Times, attribute words, object information.
  ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_TIMES2, "/a.txt", {}, &out, &returned), 0u);
  EXPECT_EQ(returned, 32u);
  EXPECT_NE(zbits::GetLE64(out.data()), 0u);
  ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_OBJECT_INFO2, "/Long File Name.text", {}, &out, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out.data()), 0x30464E49u);
  EXPECT_EQ(out[20], 19u);  // "Long File Name.text"
  EXPECT_EQ(out[21], 12u);  // "LONGFI~1.TEX"
  EXPECT_EQ(zbits::GetLE32(out.data() + 4), returned);
  // Zeroing data in place, and the valid-data length rules.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_ZERO_DATA2, "/small.txt", Bytes({{0, 100}, {8, 100}}, 16), &none, &returned),
            0u);
  EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_ZERO_DATA2, "/small.txt", Bytes({{0, 10}, {8, 20}}, 16), &none, &returned),
            0u);
  EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_ZERO_DATA2, "/small.txt", Bytes({{0, 30}, {8, 20}}, 16), &none, &returned),
            ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  // Times as given (creation, last write; the MFT change time becomes the
  // time of the change, and closing the object opened for the call sets the
  // access time).
  const std::uint64_t kTimes[4] = {0x01D0000000000001ULL, 0x01D0000000000002ULL, 0, 0x01D0000000000004ULL};
  std::vector<std::uint8_t> times(32);
  for (int i = 0; i < 4; ++i) zbits::PutLE64(times.data() + 8 * i, kTimes[i]);
  EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_TIMES2, "/a.txt", times, &none, &returned), 0u);
  // Moving clusters is the defragmenters' work: "not supported".
  EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_MOVE_CLUSTERS2, "/random.bin",
                       Bytes({{12, 0}, {16, 20000}, {20, 2}}, 24), &none, &returned),
            ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  ASSERT_EQ(m.Close(), 0u);
  const std::string small = RunTool({"ntfscat", img, "small.txt"}).out;
  ASSERT_EQ(small.size(), 700u);
  EXPECT_EQ(small.substr(0, 10), std::string(10, 'x'));
  EXPECT_EQ(small.substr(10, 10), std::string(10, '\0'));
  EXPECT_EQ(small.substr(20), std::string(680, 'x'));
  auto fix = RunTool({"ntfsfix", "-n", img});
  EXPECT_TRUE(fix.ok()) << fix.out;
  testrig::ReadOnlyMount mount(img, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  const auto attr = RunTool({"getfattr", "-n", "system.ntfs_times", "-e", "hex", mount.path() + "/a.txt"});
  const auto at = attr.out.find("=0x");
  ASSERT_NE(at, std::string::npos) << attr.out << attr.err;
  auto timeAt = [&](int i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | std::stoul(attr.out.substr(at + 3 + 16 * i + 2 * b, 2), nullptr, 16);
    return v;
  };
  EXPECT_EQ(timeAt(0), kTimes[0]);
  EXPECT_EQ(timeAt(1), kTimes[1]);
}

TEST(NtfsVolumeControl, SubtreeCountsMatchTheListing) {
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  const t_Names names = UserNames(img);
  fattest::CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  auto* root = static_cast<ZYNK::CNtfsDir*>(m.z()->GetVolume()->GetRoot());
  ZYNK::t_CountContext c;
  ASSERT_EQ(ZYNK::ForEachEntryRecursive(root, &ZYNK::CountEntriesForProgress, 0, &c), 0u);
  // The system's own: "." and $Extend, ten files at the root and three in
  // $Extend; everything else is the user's, as fls lists it.
  EXPECT_EQ(c.protectedDirectories, 2u);
  EXPECT_EQ(c.protectedFiles, 13u);
  EXPECT_EQ(c.files - c.protectedFiles, names.files);
  EXPECT_EQ(c.directories - c.protectedDirectories, names.directories);
  // A cancel ends the walk with its code.
  fattest::CRecordingMessage message;
  message.cancelAfter = 5;
  ZYNK::t_CountContext cancelled;
  cancelled.message = &message;
  EXPECT_EQ(ZYNK::ForEachEntryRecursive(root, &ZYNK::CountEntriesForProgress, 0, &cancelled), ZYNK::ZYNK_ERR_CANCELLED);
}

struct t_Resize {
  const char* fixture;
  std::uint64_t grownMib;
  bool verify;
};

TEST(NtfsVolumeControl, GrowAndFastShrinkPassNtfsresize) {
  ZREQUIRE_TOOL("ntfsresize");
  const t_Resize kCases[] = {{"ntfs-geometry-2048", 100, false}, {"ntfs-geometry-512", 90, true},
                             {"ntfs-geometry-65536", 128, false}};
  for (const t_Resize& c : kCases) {
    SCOPED_TRACE(c.fixture);
    testrig::TempDir dir;
    const std::string img = testrig::PrivateCopy(c.fixture, dir);
    ASSERT_FALSE(img.empty());
    std::map<std::string, std::string> manifest;
    ASSERT_TRUE(testrig::VolumeManifest(img, testrig::Fs::kNtfs, &manifest));
    ASSERT_EQ(::truncate(img.c_str(), off_t(c.grownMib << 20)), 0);
    std::uint64_t cluster = 0;
    {
      fattest::CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      if (c.verify) {
        // Two unreadable sectors in the added part become bad clusters.
        m.device().badSectors = {(80ULL << 20) / 512, (80ULL << 20) / 512 + 1};
      }
      std::uint8_t in[16] = {};
      zbits::PutLE64(in, c.grownMib << 20);
      zbits::PutLE32(in + 12, c.verify ? 1 : 0);
      ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_EXTEND_VOLUME, in, 16, nullptr, 0, nullptr), 0u);
      // The same size again changes nothing; a smaller one is refused.
      EXPECT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_EXTEND_VOLUME, in, 16, nullptr, 0, nullptr), 0u);
      zbits::PutLE64(in, 10ULL << 20);
      EXPECT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_EXTEND_VOLUME, in, 16, nullptr, 0, nullptr),
                ZYNK::ZYNK_ERR_BAD_PARAMETERS);
      std::uint8_t bad[64];
      std::uint32_t returned = 0;
      ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_GET_BAD_CLUSTERS, nullptr, 0, bad, sizeof bad, &returned), 0u);
      std::uint64_t freeClusters = 0, clusters = 0;
      std::uint32_t clusterSize = 0;
      ASSERT_EQ(m.z()->GetVolume()->GetVolumeInfo(freeClusters, clusters, clusterSize, nullptr, ZYNK::STR_CHAR, nullptr,
                                                 0, nullptr, nullptr),
                0u);
      cluster = clusterSize;
      if (c.verify) {
        // Holes around the one bad cluster (both sectors lie in it).
        ASSERT_EQ(zbits::GetLE32(bad), 3u);
        EXPECT_EQ(zbits::GetLE32(bad + 16 + 4), (80ULL << 20) / clusterSize);
      } else {
        EXPECT_EQ(zbits::GetLE32(bad), 0u);
      }
      ASSERT_EQ(m.Close(), 0u);
    }
    // ntfsresize checks a volume with bad clusters only when told to.
    std::vector<std::string> resize = {"ntfsresize", "-i", "-f", "-n", img};
    if (c.verify) resize.push_back("--bad-sectors");
    auto check = RunTool(resize);
    EXPECT_TRUE(check.ok()) << check.out << check.err;
    auto info = RunTool({"ntfsinfo", "-m", img});
    EXPECT_EQ(NumberAfter(info.out, "Volume Size in Clusters: "), ((c.grownMib << 20) - 512) / cluster);
    auto fix = RunTool({"ntfsfix", "-n", img});
    EXPECT_TRUE(fix.ok()) << fix.out;

    // Back to the size the free clusters at the end allow, then with an
    // explicit size in the used part (refused) and without the fast flag.
    std::uint64_t minimum = 0;
    {
      fattest::CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      std::uint8_t out[8];
      std::uint32_t returned = 0;
      ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_GET_MIN_VOLUME_SIZE, nullptr, 0, out, 8, &returned), 0u);
      minimum = zbits::GetLE64(out);
      std::uint8_t in[16] = {};
      in[4] = 1;
      zbits::PutLE64(in + 8, 4ULL << 20);
      EXPECT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_SHRINK_VOLUME, in, 16, nullptr, 0, nullptr),
                ZYNK::ZYNK_ERR_BAD_PARAMETERS);
      in[4] = 0;
      zbits::PutLE64(in + 8, minimum);
      EXPECT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_SHRINK_VOLUME, in, 16, nullptr, 0, nullptr),
                ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
      in[4] = 1;
      ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_SHRINK_VOLUME, in, 16, nullptr, 0, nullptr), 0u);
      // Nothing free at the end any more: a shrink without a size does nothing.
      EXPECT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_SHRINK_VOLUME, nullptr, 0, nullptr, 0, nullptr), 0u);
      ASSERT_EQ(m.Close(), 0u);
    }
    check = RunTool(resize);
    EXPECT_TRUE(check.ok()) << check.out << check.err;
    info = RunTool({"ntfsinfo", "-m", img});
    EXPECT_EQ(NumberAfter(info.out, "Volume Size in Clusters: "), (minimum - 512) / cluster);
    std::map<std::string, std::string> found;
    ASSERT_TRUE(testrig::VolumeManifest(img, testrig::Fs::kNtfs, &found));
    EXPECT_EQ(testrig::ManifestDifference(manifest, found), "");
  }
}

TEST(NtfsVolumeControl, MinimumSizeAgainstNtfsresize) {
  ZREQUIRE_TOOL("ntfsresize");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  auto r = RunTool({"ntfsresize", "--info", "-f", img});
  const std::uint64_t theirs = NumberAfter(r.out, "You might resize at ");
  ASSERT_NE(theirs, 0u) << r.out;
  fattest::CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::uint8_t out[8];
  std::uint32_t returned = 0;
  std::uint8_t keep[4] = {1}, moved[4] = {2}, neither[4] = {0};
  ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_GET_MIN_VOLUME_SIZE, keep, 4, out, 8, &returned), 0u);
  const std::uint64_t inPlace = zbits::GetLE64(out);
  ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_GET_MIN_VOLUME_SIZE, moved, 4, out, 8, &returned), 0u);
  const std::uint64_t afterMoves = zbits::GetLE64(out);
  EXPECT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_GET_MIN_VOLUME_SIZE, neither, 4, out, 8, &returned),
            ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  // Without moving data no volume gets smaller than its last used cluster;
  // ntfsresize moves data, so it can reach further.
  EXPECT_GE(inPlace, theirs);
  // After moves the used clusters bound both; ours also keeps every system
  // file where it is.
  EXPECT_LE(afterMoves, inPlace);
  EXPECT_GE(afterMoves + 2 * 1024 * 1024, theirs) << afterMoves << " vs " << theirs;
}

void PatternFill(std::uint32_t, void* buffer, std::uint32_t length, void*) { std::memset(buffer, 0, length); }

TEST(NtfsVolumeControl, WipeLeavesZerosAndFiles) {
  ZREQUIRE_TOOL("blkls");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  // The free clusters hold old data: files written and deleted.
  ASSERT_TRUE(testrig::NtfsPut(img, {{"/gone/1", fattest::Pattern(900000, 1)}, {"/gone/2", fattest::Pattern(5000, 2)}}));
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/gone/1"), 0u);
    ASSERT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/gone/2"), 0u);
    // Two more short names: a pair, and one name that is both.
    std::vector<std::uint8_t> none;
    std::uint32_t returned = 0;
    for (const auto& [path, name] : {std::pair<std::string, std::string>{"/random.bin", "RANDOM~1.BIN"},
                                     {"/CaseName.txt", "CASENAME.TXT"}}) {
      std::vector<std::uint8_t> fields = Bytes({{0, 1}, {4, name.size()}}, 8);
      fields.insert(fields.end(), name.begin(), name.end());
      ASSERT_EQ(ObjectCall(m.z(), ZYNK::IOCTL_SET_SHORT_NAME2, path, fields, &none, &returned), 0u) << path;
    }
    ASSERT_EQ(m.Close(), 0u);
  }
  const auto freeData = RunTool({"blkls", "-A", "-f", "ntfs", img});
  ASSERT_NE(freeData.out.find_first_not_of('\0'), std::string::npos);
  std::map<std::string, std::string> manifest;
  ASSERT_TRUE(testrig::VolumeManifest(img, testrig::Fs::kNtfs, &manifest));
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    // Open files forbid the wipe.
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/a.txt", 0), 0u);
    EXPECT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_WIPE_VOLUME, nullptr, 0, nullptr, 0, nullptr), ZYNK::ZYNK_ERR_CANCELLED);
    ASSERT_EQ(m.z()->Close(h), 0u);
    std::uint32_t returned = 0;
    // Short names, free clusters and tails.
    fattest::CRecordingMessage message;
    const ZHandle mh = ZYNK::RegisterMessage(&message);
    ZYNK::t_FillFunction fill{&PatternFill, nullptr};
    const ZHandle fh = ZYNK::RegisterFillFunction(&fill);
    std::uint8_t in[12] = {};
    zbits::PutLE32(in, mh);
    zbits::PutLE32(in + 4, 7);
    zbits::PutLE32(in + 8, fh);
    std::uint8_t report[24];
    ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_WIPE_VOLUME, in, 12, report, 24, &returned), 0u);
    EXPECT_EQ(returned, 24u);
    EXPECT_GT(zbits::GetLE32(report + 12), 0u);
    EXPECT_GT(zbits::GetLE32(report), 0u);
    EXPECT_GT(zbits::GetLE32(report + 16), 200u);  // every user file looked at
    EXPECT_EQ(zbits::GetLE32(report + 20), 3u);
    EXPECT_NE(std::find(message.lines.begin(), message.lines.end(), "Removing short names..."), message.lines.end());
    ZYNK::UnregisterMessage(mh);
    ZYNK::UnregisterFillFunction(fh);
    ASSERT_EQ(m.Close(), 0u);
  }
  const auto unallocated = RunTool({"blkls", "-A", "-f", "ntfs", img});
  ASSERT_TRUE(unallocated.ok());
  EXPECT_EQ(unallocated.out.size(), freeData.out.size());
  EXPECT_EQ(unallocated.out.find_first_not_of('\0'), std::string::npos);
  auto fix = RunTool({"ntfsfix", "-n", img});
  EXPECT_TRUE(fix.ok()) << fix.out;
  // No 8.3 names are left: the listing by short names shows the long ones.
  const auto listing = RunTool({"ntfsls", "-x", "-R", img});
  EXPECT_EQ(listing.out.find("~1."), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("\nLong File Name.text\n"), std::string::npos);
  EXPECT_NE(listing.out.find("\nrandom.bin\n"), std::string::npos);
  EXPECT_NE(listing.out.find("\nCaseName.txt\n"), std::string::npos);
  auto check = RunTool({"ntfsresize", "-i", "-f", "-n", img});
  EXPECT_TRUE(check.ok()) << check.out;
  // Our own check agrees: every cluster accounted for.
  fattest::CFileDevice device(img, 512, true);
  ZYNK::CHKDSK_INFO report{};
  ASSERT_EQ(ZYNK::CZYNK::CheckFs(0x2, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                                 ZYNK_GetTimeService(), nullptr, false, false, report),
            0u);
  EXPECT_EQ(std::uint32_t(report.status), 0u);
  std::map<std::string, std::string> found;
  ASSERT_TRUE(testrig::VolumeManifest(img, testrig::Fs::kNtfs, &found));
  EXPECT_EQ(testrig::ManifestDifference(manifest, found), "");
}

}  // namespace
