// The per-object change codes of the NTFS volume on volumes mkntfs made and
// ntfs-3g filled: compression of files and whole trees, security, object
// ids, short names, hard links, stream flags and sizes, object information.
// ntfsfix, ntfssecaudit, ntfsls and a read-only ntfs-3g mount judge the
// result; every file keeps its contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsTreeWalk.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using ntfstest::Bytes;
using ntfstest::ObjectCall;
using testrig::RunTool;

// Owner and group the administrators, Everyone allowed everything.
std::vector<std::uint8_t> Descriptor() {
  const std::uint8_t admins[16] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  const std::uint8_t everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::vector<std::uint8_t> d(80);
  d[0] = 1;
  zbits::PutLE16(d.data() + 2, 0x8004);
  zbits::PutLE32(d.data() + 4, 20);
  zbits::PutLE32(d.data() + 8, 36);
  zbits::PutLE32(d.data() + 16, 52);
  std::memcpy(d.data() + 20, admins, 16);
  std::memcpy(d.data() + 36, admins, 16);
  std::uint8_t* acl = d.data() + 52;
  acl[0] = 2;
  zbits::PutLE16(acl + 2, 28);
  zbits::PutLE16(acl + 4, 1);
  acl[10] = 20;
  zbits::PutLE32(acl + 12, 0x001F01FF);
  std::memcpy(acl + 16, everyone, 12);
  return d;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string s = "0x";
  static const char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// One attribute (or, for "-d", the user attributes) of files below a mount
// point, as getfattr prints them in hex, in one call: "file name" ->
// value; a file without it has no key.
std::map<std::string, std::string> Attrs(const std::string& root, const std::string& name,
                                         const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"getfattr", "--absolute-names", "-e", "hex"};
  if (name == "-d") argv.push_back("-d");
  else argv.insert(argv.end(), {"-n", name});
  for (const std::string& f : files) argv.push_back(root + "/" + f);
  const auto r = RunTool(argv);
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  std::string line, file;
  while (std::getline(in, line)) {
    if (line.rfind("# file: ", 0) == 0) file = line.substr(8 + root.size() + 1);
    const auto eq = line.find('=');
    if (!file.empty() && eq != std::string::npos && line[0] != '#') out[file + " " + line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::uint32_t FlagsOf(const std::map<std::string, std::string>& attrs, const std::string& file) {
  const auto it = attrs.find(file + " system.ntfs_attrib_be");
  return it == attrs.end() ? 0xFFFFFFFF : std::uint32_t(std::stoul(it->second, nullptr, 16));
}

// Fields of a per-object record after its head: u32 words at offsets,
// then bytes.
std::vector<std::uint8_t> Fields(std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> words,
                                 std::uint32_t size, const std::vector<std::uint8_t>& tail = {}, std::uint32_t tailAt = 0) {
  std::vector<std::uint8_t> b = Bytes(words, size);
  if (b.size() < tailAt + tail.size()) b.resize(tailAt + tail.size());
  std::copy(tail.begin(), tail.end(), b.begin() + tailAt);
  return b;
}

std::vector<std::uint8_t> Text(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::vector<std::uint8_t> Wide(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (char c : s) {
    out.push_back(std::uint8_t(c));
    out.push_back(0);
  }
  return out;
}

TEST(NtfsObjectChange, ChangesOfSingleObjectsPassTheRealTools) {
  ZREQUIRE_TOOL("ntfssecaudit");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  std::map<std::string, std::string> manifest;
  ASSERT_TRUE(testrig::VolumeManifest(img, testrig::Fs::kNtfs, &manifest));
  const std::vector<std::uint8_t> descriptor = Descriptor();
  std::vector<std::uint8_t> id(64);
  for (int i = 0; i < 16; ++i) id[i] = std::uint8_t(0xA0 + i);
  std::vector<std::uint8_t> beta;
  std::uint64_t numberA = 0, numberSmall = 0;
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    std::vector<std::uint8_t> none, out(4096);
    std::uint32_t returned = 0;
    auto call = [&](std::uint32_t code, const std::string& path, const std::vector<std::uint8_t>& fields) {
      return ObjectCall(z, code, path, fields, &none, &returned);
    };
    // The beta stream as it was, for the read-back after its compression.
    std::vector<std::uint8_t> read(32 + 8);
    zbits::PutLE32(read.data() + 16 - 8, 0x80);
    zbits::PutLE16(read.data() + 20 - 8, 8);
    const std::vector<std::uint8_t> betaName = Wide("beta");
    std::copy(betaName.begin(), betaName.end(), read.begin() + 24);
    beta.resize(60000);
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_READ_STREAM2, "/streams.txt", read, &beta, &returned), 0u);
    beta.resize(returned);
    ASSERT_EQ(beta.size(), 50000u);

    // Compression of files: on, off, a mode of neither, a system folder.
    EXPECT_EQ(call(ZYNK::IOCTL_SET_COMPRESSION2, "/random.bin", Bytes({{0, 1}}, 12)), 0u);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_COMPRESSION2, "/comp/numbers.txt", Bytes({{0, 0}}, 12)), 0u);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_COMPRESSION2, "/a.txt", Bytes({{0, 2}}, 12)), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_COMPRESSION2, "/$Extend", Bytes({{0, 1}}, 12)), ZYNK::ZYNK_ERR_CANT_WRITE);
    // A folder and everything below it, with progress: fourteen folders
    // and one file.
    fattest::CRecordingMessage message;
    const ZHandle mh = ZYNK::RegisterMessage(&message);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_COMPRESSION2, "/deep", Bytes({{0, 1}, {4, 0x80000001u}, {8, mh}}, 12)), 0u);
    ZYNK::UnregisterMessage(mh);
    EXPECT_EQ(message.total, 15u);
    EXPECT_EQ(message.position, 15u);
    ASSERT_GE(message.lines.size(), 2u);
    EXPECT_EQ(message.lines[0], "Preparing ...");
    EXPECT_EQ(message.lines[1], "Compressing Volume...");

    // Security: stored once for two files; a descriptor that is not one is
    // refused.
    std::vector<std::uint8_t> sec = Fields({{0, descriptor.size()}}, 4, descriptor, 4);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_SECURITY2, "/a.txt", sec), 0u);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_SECURITY2, "/small.txt", sec), 0u);
    sec[4] = 2;
    EXPECT_EQ(call(ZYNK::IOCTL_SET_SECURITY2, "/linked.txt", sec), ZYNK::ZYNK_ERR_BAD_PARAMETERS);

    // Object ids: one file's id is no other's; deleting takes it away.
    EXPECT_EQ(call(ZYNK::IOCTL_SET_OBJECT_ID2, "/a.txt", id), 0u);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_OBJECT_ID2, "/small.txt", id), ZYNK::ZYNK_ERR_EXISTS);
    std::vector<std::uint8_t> other = id;
    other[0] = 0x11;
    EXPECT_EQ(call(ZYNK::IOCTL_SET_OBJECT_ID2, "/small.txt", other), 0u);
    EXPECT_EQ(call(ZYNK::IOCTL_DELETE_OBJECT_ID2, "/small.txt", {}), 0u);
    ZYNK::t_FileInfo fi{};
    ASSERT_EQ(z->GetFSObjInfo(ZYNK::STR_CHAR, "/a.txt", fi), 0u);
    numberA = fi.objectId;
    ASSERT_EQ(z->GetFSObjInfo(ZYNK::STR_CHAR, "/small.txt", fi), 0u);
    numberSmall = fi.objectId;
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_OBJECT_ID2, "/a.txt", {}, &out, &returned), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + returned), id);

    // Short names: a new one, one another file holds, one too long, and
    // the long name itself (one name for both).
    auto shortName = [&](const std::string& path, const std::string& name) {
      return call(ZYNK::IOCTL_SET_SHORT_NAME2, path, Fields({{0, 1}, {4, name.size()}}, 8, Text(name), 8));
    };
    EXPECT_EQ(shortName("/random.bin", "RANDOM~1.BIN"), 0u);
    EXPECT_EQ(shortName("/a.txt", "LONGFI~1.TEX"), ZYNK::ZYNK_ERR_EXISTS);
    EXPECT_EQ(shortName("/a.txt", "ABCDEFGHIJKLM"), ZYNK::ZYNK_ERR_NAME_LENGTH);
    EXPECT_EQ(shortName("/CaseName.txt", "casename.txt"), 0u);
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_OBJECT_INFO2, "/CaseName.txt", {}, &out, &returned), 0u);
    EXPECT_EQ(out[20] + out[21], 0);  // no Win32 and DOS pair

    // A hard link named by a path of the volume.
    const std::string link = "/links/a-link.txt";
    EXPECT_EQ(call(ZYNK::IOCTL_SET_HARDLINK2, "/a.txt", Fields({{0, 1}, {4, link.size()}}, 8, Text(link), 8)), 0u);

    // Streams: a new empty one, one cut to five bytes, one compressed.
    EXPECT_EQ(call(ZYNK::IOCTL_CREATE_STREAM2, "/a.txt", Fields({{0, 0x80}, {4, 10}}, 12, Wide("fresh"), 12)), 0u);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_STREAM_SIZE2, "/streams.txt",
                   Fields({{0, 5}, {8, 0x80}, {12, 10}}, 24, Wide("alpha"), 24)),
              0u);
    std::vector<std::uint8_t> flags(8 + 48);
    zbits::PutLE32(flags.data() + 8 + 4, 8);
    zbits::PutLE32(flags.data() + 8 + 8, 0x80);
    zbits::PutLE16(flags.data() + 8 + 12, 0x0001);
    std::copy(betaName.begin(), betaName.end(), flags.begin() + 8 + 40);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_STREAM_FLAGS2, "/streams.txt", std::vector<std::uint8_t>(flags.begin() + 8, flags.end())),
              0u);

    // Object information of a compressed file applied to another one: the
    // second is compressed and takes the first's descriptor.
    std::vector<std::uint8_t> info(4096);
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_OBJECT_INFO2, "/comp/mixed.bin", {}, &info, &returned), 0u);
    info.resize(returned);
    EXPECT_NE(zbits::GetLE32(info.data() + 16) & 0x800, 0u);
    EXPECT_EQ(call(ZYNK::IOCTL_SET_OBJECT_INFO2, "/linked.txt", info), 0u);
    std::vector<std::uint8_t> bad = info;
    bad[0] ^= 1;
    EXPECT_EQ(call(ZYNK::IOCTL_SET_OBJECT_INFO2, "/linked.txt", bad), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    ASSERT_EQ(m.Close(), 0u);
  }
  auto fix = RunTool({"ntfsfix", "-n", img});
  EXPECT_TRUE(fix.ok()) << fix.out;
  auto audit = RunTool({"ntfssecaudit", "-a", img});
  EXPECT_TRUE(audit.ok()) << audit.out << audit.err;
  EXPECT_NE(audit.out.find("No errors were found"), std::string::npos) << audit.out;
  // The object id where it was set, none where it was deleted; the two
  // files share one stored descriptor.
  const auto statA = RunTool({"istat", "-f", "ntfs", img, std::to_string(numberA)});
  const auto statSmall = RunTool({"istat", "-f", "ntfs", img, std::to_string(numberSmall)});
  EXPECT_NE(statA.out.find("Object Id: a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf"), std::string::npos) << statA.out;
  EXPECT_EQ(statSmall.out.find("$OBJECT_ID"), std::string::npos) << statSmall.out;
  const auto securityId = [](const std::string& text) {
    const auto p = text.find("Security ID: ");
    return p == std::string::npos ? std::string("?") : text.substr(p, text.find(' ', p + 13) - p);
  };
  EXPECT_EQ(securityId(statA.out), securityId(statSmall.out));
  EXPECT_NE(securityId(statA.out), "?");
  const auto listing = RunTool({"ntfsls", "-x", "-R", img});
  EXPECT_NE(listing.out.find("\nRANDOM~1.BIN\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("\nCaseName.txt\n"), std::string::npos);
  EXPECT_NE(listing.out.find("\nLONGFI~1.TEX\n"), std::string::npos);

  testrig::ReadOnlyMount mount(img, testrig::Fs::kNtfs, "streams_interface=xattr");
  ASSERT_TRUE(mount.ok()) << mount.error();
  const std::string at = mount.path();
  manifest["/links/a-link.txt"] = manifest["/a.txt"];
  EXPECT_EQ(testrig::ManifestDifference(manifest, testrig::TreeManifest(at)), "");
  const std::string leaf = "deep/level1/level2/level3/level4/level5/level6/level7/level8/level9/level10/level11/"
                           "level12/level13/level14/leaf.txt";
  const auto attrib = Attrs(at, "system.ntfs_attrib_be",
                            {"random.bin", "comp/numbers.txt", "deep/level1", leaf, "linked.txt", "a.txt"});
  EXPECT_NE(FlagsOf(attrib, "random.bin") & 0x800, 0u);
  EXPECT_EQ(FlagsOf(attrib, "comp/numbers.txt") & 0x800, 0u);
  EXPECT_NE(FlagsOf(attrib, "deep/level1") & 0x800, 0u);
  EXPECT_NE(FlagsOf(attrib, leaf) & 0x800, 0u);
  EXPECT_NE(FlagsOf(attrib, "linked.txt") & 0x800, 0u);
  EXPECT_EQ(FlagsOf(attrib, "a.txt") & 0x800, 0u);
  auto acl = Attrs(at, "system.ntfs_acl", {"a.txt", "small.txt"});
  EXPECT_EQ(acl["a.txt system.ntfs_acl"], Hex(descriptor));
  EXPECT_EQ(acl["small.txt system.ntfs_acl"], Hex(descriptor));
  auto user = Attrs(at, "-d", {"streams.txt", "a.txt"});
  EXPECT_EQ(user["streams.txt user.alpha"], Hex(Text("alpha")));
  EXPECT_EQ(user["streams.txt user.beta"], Hex(beta));
  EXPECT_EQ(user.count("a.txt user.fresh"), 1u);
}

TEST(NtfsObjectChange, TreePassesLeaveSystemFilesAndCountProgress) {
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-512", dir);
  ASSERT_FALSE(img.empty());
  std::map<std::string, std::string> manifest;
  ASSERT_TRUE(testrig::VolumeManifest(img, testrig::Fs::kNtfs, &manifest));
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    ZYNK::t_CountContext c;
    ASSERT_EQ(ZYNK::ForEachEntryRecursive(static_cast<ZYNK::CNtfsDir*>(z->GetVolume()->GetRoot()),
                                          &ZYNK::CountEntriesForProgress, 0, &c),
              0u);
    const std::uint64_t expected = c.files + c.directories - c.protectedFiles - c.protectedDirectories;
    std::vector<std::uint8_t> none;
    std::uint32_t returned = 0;
    // A cancel while the tree is counted, a cancel word set before the
    // start, a mode of neither after the count: nothing changes.
    fattest::CRecordingMessage cancelled;
    cancelled.cancelAfter = 20;
    ZHandle mh = ZYNK::RegisterMessage(&cancelled);
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_COMPRESSION2, "/", Bytes({{0, 1}, {4, 0x80000001u}, {8, mh}}, 12), &none,
                         &returned),
              ZYNK::ZYNK_ERR_CANCELLED);
    ZYNK::UnregisterMessage(mh);
    std::uint32_t word = 1;
    ZYNK::t_RecordBuffer buffer{&word, 4};
    const ZHandle bh = ZYNK::RegisterRecordBuffer(&buffer);
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_COMPRESSION2, "/comp", Bytes({{0, 0}, {4, 1}, {8, bh}}, 12), &none,
                         &returned),
              ZYNK::ZYNK_ERR_CANCELLED);
    ZYNK::UnregisterRecordBuffer(bh);
    fattest::CRecordingMessage wrong;
    mh = ZYNK::RegisterMessage(&wrong);
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_COMPRESSION2, "/", Bytes({{0, 2}, {4, 0x80000001u}, {8, mh}}, 12), &none,
                         &returned),
              ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    ZYNK::UnregisterMessage(mh);
    EXPECT_EQ(wrong.total, expected);

    // The whole volume compressed: one step per user file and folder.
    fattest::CRecordingMessage message;
    mh = ZYNK::RegisterMessage(&message);
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_COMPRESSION2, "/", Bytes({{0, 1}, {4, 0x80000001u}, {8, mh}}, 12), &none,
                         &returned),
              0u);
    ZYNK::UnregisterMessage(mh);
    EXPECT_EQ(message.total, expected);
    EXPECT_EQ(message.position, expected);
    EXPECT_EQ(message.lines.size(), expected + 2);
    // One folder back to plain, without progress.
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_COMPRESSION2, "/many", Bytes({{0, 0}, {4, 1}}, 12), &none, &returned), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  auto fix = RunTool({"ntfsfix", "-n", img});
  EXPECT_TRUE(fix.ok()) << fix.out;
  testrig::ReadOnlyMount mount(img, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(testrig::ManifestDifference(manifest, testrig::TreeManifest(mount.path())), "");
  const auto attrib = Attrs(mount.path(), "system.ntfs_attrib_be",
                            {".", "a.txt", "random.bin", "alist/target.txt", "many", "many/f00001.dat", "$Extend"});
  EXPECT_NE(FlagsOf(attrib, ".") & 0x800, 0u);
  EXPECT_NE(FlagsOf(attrib, "a.txt") & 0x800, 0u);
  EXPECT_NE(FlagsOf(attrib, "random.bin") & 0x800, 0u);
  EXPECT_NE(FlagsOf(attrib, "alist/target.txt") & 0x800, 0u);
  EXPECT_EQ(FlagsOf(attrib, "many") & 0x800, 0u);
  EXPECT_EQ(FlagsOf(attrib, "many/f00001.dat") & 0x800, 0u);
  EXPECT_EQ(FlagsOf(attrib, "$Extend") & 0x800, 0u);
}

}  // namespace

namespace {

// The first free run of at least `n` clusters from `from` on, in a volume
// bitmap as IOCTL_GET_VOLUME_BITMAP gives it.
std::uint32_t FreeRun(const std::vector<std::uint8_t>& bitmap, std::uint32_t from, std::uint32_t n) {
  const std::uint32_t clusters = zbits::GetLE32(bitmap.data() + 4);
  for (std::uint32_t c = from, run = 0; c < clusters; ++c) {
    run = ((bitmap[8 + c / 8] >> (c % 8)) & 1) ? 0 : run + 1;
    if (run == n) return c + 1 - n;
  }
  return 0xFFFFFFFF;
}

TEST(NtfsObjectChange, SparseFilesAndPlacedClusters) {
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  const std::string data(65536, 'd'), zeros(262144, '\0');
  const std::string zeroed = data + zeros + data;
  std::uint32_t placedAt[3] = {};
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    ASSERT_EQ(ntfstest::Put(z, "/z.bin", zeroed), 0u);
    ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/sp"), 0u);
    ASSERT_EQ(ntfstest::Put(z, "/sp/one.bin", zeroed), 0u);
    ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/sp/in"), 0u);
    ASSERT_EQ(ntfstest::Put(z, "/sp/in/two.bin", zeros + data), 0u);
    ASSERT_EQ(ntfstest::Put(z, "/info.bin", zeroed), 0u);
    ASSERT_EQ(ntfstest::Put(z, "/placed.bin", ""), 0u);
    ASSERT_EQ(ntfstest::Put(z, "/grown.bin", ""), 0u);
    std::vector<std::uint8_t> out(4);
    std::uint32_t returned = 0;
    // One file: 256 KiB of zeros are eight whole units.
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_SPARSE2, "/z.bin", Bytes({}, 8), &out, &returned), 0u);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(zbits::GetLE32(out.data()), 128u);
    // A folder tree, with progress over its two files.
    fattest::CRecordingMessage message;
    const ZHandle mh = ZYNK::RegisterMessage(&message);
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_SPARSE2, "/sp", Bytes({{0, 0x80000001u}, {4, mh}}, 8), &out, &returned),
              0u);
    ZYNK::UnregisterMessage(mh);
    EXPECT_EQ(zbits::GetLE32(out.data()), 256u);
    EXPECT_EQ(message.total, 2u);
    EXPECT_EQ(message.position, 2u);
    EXPECT_NE(std::find(message.lines.begin(), message.lines.end(), "Sparsing Volume..."), message.lines.end());
    EXPECT_NE(std::find(message.lines.begin(), message.lines.end(),
                        "128 clusters of file \"/sp/in/two.bin\" are made sparsed"),
              message.lines.end());
    // A system folder is refused.
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_SPARSE2, "/$Extend", Bytes({{0, 1}}, 8), &out, &returned),
              ZYNK::ZYNK_ERR_CANT_WRITE);
    // Object information of a sparse file makes another one sparse.
    std::vector<std::uint8_t> info(4096), none;
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_OBJECT_INFO2, "/sparse.bin", {}, &info, &returned), 0u);
    info.resize(returned);
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_OBJECT_INFO2, "/info.bin", info, &none, &returned), 0u);

    // Clusters laid out for an empty stream, then written: two runs of
    // three clusters apart from each other; clusters in use are refused.
    std::vector<std::uint8_t> bitmap(8 + 65536 / 8);
    std::uint8_t start[4] = {};
    ASSERT_EQ(z->FsIoControl(ZYNK::IOCTL_GET_VOLUME_BITMAP, start, 4, bitmap.data(), std::uint32_t(bitmap.size()),
                             &returned),
              0u);
    placedAt[0] = FreeRun(bitmap, 1000, 3);
    placedAt[1] = FreeRun(bitmap, placedAt[0] + 10, 3);
    ASSERT_NE(placedAt[1], 0xFFFFFFFFu);
    auto layout = [&](std::uint32_t first, std::uint32_t second) {
      std::vector<std::uint8_t> fields = Bytes({{2, 20}}, 12);  // the list at input offset 20
      std::vector<std::uint8_t> list = Bytes({{0, 2}, {4, 0}, {8, 3}, {12, first}, {16, 6}, {20, second}}, 24);
      fields.insert(fields.end(), list.begin(), list.end());
      return ObjectCall(z, ZYNK::IOCTL_SET_RETRIEVAL_POINTERS2, "/placed.bin", fields, &none, &returned);
    };
    EXPECT_EQ(layout(placedAt[0], 0), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(layout(placedAt[0], placedAt[1]), 0u);
    // A list that starts past the end: the stream grows to its start, the
    // placed clusters read as zeros until written.
    placedAt[2] = FreeRun(bitmap, placedAt[1] + 10, 3);
    ASSERT_NE(placedAt[2], 0xFFFFFFFFu);
    std::vector<std::uint8_t> grown = Bytes({{2, 20}}, 12);
    const std::vector<std::uint8_t> list = Bytes({{0, 1}, {4, 2}, {8, 5}, {12, placedAt[2]}}, 16);
    grown.insert(grown.end(), list.begin(), list.end());
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_RETRIEVAL_POINTERS2, "/grown.bin", grown, &none, &returned), 0u);
    ASSERT_EQ(ntfstest::Put(z, "/placed.bin", std::string(6 * 2048, 'p'), 0, 0), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  auto fix = RunTool({"ntfsfix", "-n", img});
  EXPECT_TRUE(fix.ok()) << fix.out;
  const auto number = [&](const std::string& path) {
    return std::strtoul(RunTool({"ifind", "-f", "ntfs", "-n", path, img}).out.c_str(), nullptr, 10);
  };
  const auto sparse = RunTool({"istat", "-f", "ntfs", img, std::to_string(number("z.bin"))});
  EXPECT_NE(sparse.out.find("Non-Resident, Sparse"), std::string::npos) << sparse.out;
  const auto placed = RunTool({"istat", "-f", "ntfs", img, std::to_string(number("placed.bin"))});
  const auto clusters = placed.out.substr(placed.out.find("$DATA"));
  // Clusters past the initialized size: istat lists them as 0, ntfsinfo's
  // run list names them (VCN 2, three clusters).
  const auto grownInfo = RunTool({"ntfsinfo", "-v", "-i", std::to_string(number("grown.bin")), img});
  char run[64];
  std::snprintf(run, sizeof run, "0x2\t\t0x%x\t\t0x3", placedAt[2]);
  EXPECT_NE(grownInfo.out.find(run), std::string::npos) << grownInfo.out;
  for (std::uint32_t at : {placedAt[0], placedAt[1]}) {
    EXPECT_NE(clusters.find(std::to_string(at) + " " + std::to_string(at + 1) + " " + std::to_string(at + 2)),
              std::string::npos)
        << clusters;
  }
  testrig::ReadOnlyMount mount(img, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  const auto manifest = testrig::TreeManifest(mount.path());
  auto sha = [](const std::string& s) {
    testrig::TempDir t;
    testrig::WriteFile(t.File("f"), s);
    return testrig::TreeManifest(t.path())["/f"];
  };
  EXPECT_EQ(manifest.at("/z.bin"), sha(zeroed));
  EXPECT_EQ(manifest.at("/sp/one.bin"), sha(zeroed));
  EXPECT_EQ(manifest.at("/sp/in/two.bin"), sha(zeros + data));
  EXPECT_EQ(manifest.at("/info.bin"), sha(zeroed));
  EXPECT_EQ(manifest.at("/placed.bin"), sha(std::string(6 * 2048, 'p')));
  EXPECT_EQ(manifest.at("/grown.bin"), sha(std::string(5 * 2048, '\0')));
  const auto attrib = Attrs(mount.path(), "system.ntfs_attrib_be", {"info.bin", "z.bin"});
  EXPECT_NE(FlagsOf(attrib, "info.bin") & 0x200, 0u);
  EXPECT_NE(FlagsOf(attrib, "z.bin") & 0x200, 0u);
}

}  // namespace

namespace {

// A sparse file made plain again, through its object information and
// through its stream's flags: every hole below the end of its data gets
// clusters of zeros, the whole unit the last cluster was rounded up to goes
// back, the sparse flags leave the record and the stream, and the volume
// and the data pass the real tools.
TEST(NtfsObjectChange, SparseFilesMadePlainGetClustersForTheirHoles) {
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(img.empty());
  const std::string data(65536, 'd'), zeros(262144, '\0');
  const std::string holed = data + zeros + data + "tail";  // 193 clusters of 2 KiB
  const std::uint32_t clusters = 193, holes = 128, rounded = 208 - clusters;
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    for (const char* path : {"/info.bin", "/flags.bin"}) ASSERT_EQ(ntfstest::Put(z, path, holed), 0u);
    ASSERT_EQ(ntfstest::Put(z, "/plain.bin", "plain"), 0u);
    std::vector<std::uint8_t> out(4), none;
    std::uint32_t returned = 0;
    for (const char* path : {"/info.bin", "/flags.bin"}) {
      ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_SPARSE2, path, Bytes({}, 8), &out, &returned), 0u);
      EXPECT_EQ(zbits::GetLE32(out.data()), holes) << path;
    }
    auto freeClusters = [&]() {
      EXPECT_EQ(z->FlushAll(), 0u);
      std::uint64_t free = 0, total = 0;
      std::uint32_t size = 0;
      EXPECT_EQ(z->GetVolumeInfo(free, total, size, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr, nullptr), 0u);
      return free;
    };
    const std::uint64_t before = freeClusters();
    // The object information of a plain file: the sparse bit is not in it.
    std::vector<std::uint8_t> info(4096);
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_GET_OBJECT_INFO2, "/plain.bin", {}, &info, &returned), 0u);
    info.resize(returned);
    ASSERT_EQ(zbits::GetLE32(info.data() + 16) & 0x200, 0u);
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_OBJECT_INFO2, "/info.bin", info, &none, &returned), 0u);
    ASSERT_EQ(ObjectCall(z, ZYNK::IOCTL_IS_SPARSE2, "/info.bin", {}, &out, &returned), 0u);
    EXPECT_EQ(zbits::GetLE32(out.data()), 0u);
    // The unnamed stream's flags set to none.
    std::vector<std::uint8_t> flags(48);
    zbits::PutLE32(flags.data() + 8, 0x80);
    EXPECT_EQ(ObjectCall(z, ZYNK::IOCTL_SET_STREAM_FLAGS2, "/flags.bin", flags, &none, &returned), 0u);
    EXPECT_EQ(freeClusters(), before - 2 * (holes - rounded));
    // A plain file reads and writes as before.
    EXPECT_EQ(ntfstest::Put(z, "/info.bin", "changed", 70000, 0), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  auto fix = RunTool({"ntfsfix", "-n", img});
  EXPECT_TRUE(fix.ok()) << fix.out;
  std::string changed = holed;
  changed.replace(70000, 7, "changed");
  testrig::ReadOnlyMount mount(img, testrig::Fs::kNtfs);
  ASSERT_TRUE(mount.ok()) << mount.error();
  const auto manifest = testrig::TreeManifest(mount.path());
  EXPECT_EQ(manifest.at("/info.bin"), testrig::Sha256Of(changed));
  EXPECT_EQ(manifest.at("/flags.bin"), testrig::Sha256Of(holed));
  for (const char* name : {"info.bin", "flags.bin"}) {
    SCOPED_TRACE(name);
    const std::string number = RunTool({"ifind", "-f", "ntfs", "-n", name, img}).out;
    const auto stat = RunTool({"istat", "-f", "ntfs", img, std::to_string(std::strtoul(number.c_str(), nullptr, 10))});
    ASSERT_TRUE(stat.ok()) << stat.err;
    EXPECT_EQ(stat.out.find("Sparse"), std::string::npos) << stat.out;
    // Every cluster of the stream is a real one: none listed as 0.
    const std::string list = stat.out.substr(stat.out.find("Type: $DATA"));
    std::istringstream words(list.substr(list.find('\n') + 1));
    std::uint32_t listed = 0, zeroes = 0;
    for (std::string w; words >> w;) {
      if (w.find_first_not_of("0123456789") != std::string::npos) break;
      ++listed;
      if (w == "0") ++zeroes;
    }
    EXPECT_EQ(listed, clusters);
    EXPECT_EQ(zeroes, 0u);
  }
}

}  // namespace
