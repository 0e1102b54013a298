// Dynamic disks: LDM databases written by the fixture generator, read by the
// library and cross-read by ldmtool; volume data read and written through the
// volume devices.
#include <gtest/gtest.h>

#include <random>

#include "fdisk/src/DynItem.h"
#include "fdisk/src/LdmApi.h"
#include "fdisk/tests/FDiskTestUtil.h"
#include "tests/ldm/LdmFixture.h"

using namespace fdtest;

namespace {

ldmfix::Config ThreeDisks() {
  using ldmfix::Kind;
  ldmfix::Config c;
  c.disks = 3;
  c.diskSectors = 65536;
  c.volumes = {
      {"Volume1", Kind::kSimple, 4096, 0, 0, {{0, 0, 4096, 0, 0}}},
      {"Volume2", Kind::kSpanned, 4096, 0, 0, {{0, 4096, 2048, 0, 0}, {1, 0, 2048, 2048, 0}}},
      {"Volume3", Kind::kStriped, 4096, 128, 2, {{1, 2048, 2048, 0, 0}, {2, 0, 2048, 0, 1}}},
      {"Volume4", Kind::kRaid5, 4096, 64, 3, {{0, 8192, 2048, 0, 0}, {1, 8192, 2048, 0, 1}, {2, 8192, 2048, 0, 2}}},
      {"Volume5", Kind::kMirror, 2048, 0, 0, {{0, 16384, 2048, 0, 0}, {1, 16384, 2048, 0, 1}}},
  };
  return c;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

struct Opened {
  std::vector<std::unique_ptr<CFileDisk>> disks;
  std::vector<DriveLayoutEx*> layouts;
  CLdmContext* context = nullptr;
  ~Opened() {
    LdmClose(context);
    for (auto* l : layouts) ZYNK_GetMemoryManager()->Free(l);
  }
};

FDiskResult Open(const std::vector<std::string>& images, Opened* o) {
  std::vector<CRWBlockEx*> devices;
  for (std::size_t i = 0; i < images.size(); ++i) {
    o->disks.push_back(std::make_unique<CFileDisk>(images[i], 512, static_cast<std::uint32_t>(i)));
    DriveLayoutEx* l = nullptr;
    std::uint32_t size = 0;
    if (GetDriveLayoutEx(o->disks.back().get(), ZYNK_GetMemoryManager(), &l, &size) != 0) return 1;
    o->layouts.push_back(l);
    devices.push_back(o->disks.back().get());
  }
  return LdmOpen(devices.data(), o->layouts.data(), static_cast<std::uint32_t>(images.size()), ZYNK_GetMemoryManager(),
                 &o->context);
}

CLdmVolume* FindVolume(CLdmContext* context, const std::string& name) {
  CLdmGroupEntry* g = nullptr;
  if (LdmGetFirstGroup(context, &g) != 0 || !g) return nullptr;
  CLdmVolume* v = nullptr;
  for (LdmGetFirstVolume(g, &v); v; LdmGetNextVolume(g, &v))
    if (name == v->m_szName) return v;
  return nullptr;
}

std::string ReadVolume(CLdmVolume* v) {
  CRWBlockEx* dev = nullptr;
  if (LdmCreateVolumeDevice(v, &dev, true) != 0) return "open failed";
  std::string out(dev->GetNumberOfBlocks() * 512, '\0');
  const std::uint64_t zero = 0;
  const FDiskResult rc = dev->ReadBlocks(zero, out.data(), static_cast<std::uint32_t>(dev->GetNumberOfBlocks()));
  dev->Release();
  return rc ? "read failed" : out;
}

}  // namespace

TEST(Ldm, FixtureReadsBackThroughEveryLayout) {
  testrig::TempDir dir;
  const ldmfix::Config c = ThreeDisks();
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  std::vector<std::string> data;
  for (std::size_t i = 0; i < c.volumes.size(); ++i) {
    data.push_back(RandomBytes(c.volumes[i].size * 512, static_cast<unsigned>(i + 1)));
    ASSERT_TRUE(ldmfix::WriteVolumeData(c, static_cast<int>(i), images, data.back(), &error)) << error;
  }
  Opened o;
  ASSERT_EQ(Open(images, &o), 0u);
  CLdmGroupEntry* g = nullptr;
  ASSERT_EQ(LdmGetFirstGroup(o.context, &g), 0u);
  ASSERT_NE(g, nullptr);
  LdmGroupInfo gi;
  ASSERT_EQ(LdmGetGroupInfo(g, &gi), 0u);
  EXPECT_EQ(gi.status, 0u);
  EXPECT_STREQ(gi.name, "TestDg0");
  const std::uint32_t layouts[] = {kLdmLayoutSimple, kLdmLayoutSpanned, kLdmLayoutStriped, kLdmLayoutRaid5,
                                   kLdmLayoutMirrored};
  for (std::size_t i = 0; i < c.volumes.size(); ++i) {
    SCOPED_TRACE(c.volumes[i].name);
    CLdmVolume* v = FindVolume(o.context, c.volumes[i].name);
    ASSERT_NE(v, nullptr);
    LdmVolumeInfo vi;
    ASSERT_EQ(LdmGetVolumeInfo(v, &vi), 0u);
    EXPECT_EQ(vi.layout, layouts[i]);
    EXPECT_EQ(vi.size, c.volumes[i].size);
    EXPECT_EQ(vi.incomplete, 0u);
    EXPECT_TRUE(ReadVolume(v) == data[i]) << "volume data differs";
  }
}

namespace {

// The value of "key" in ldmtool's JSON text (string or number), "" when absent.
std::string JsonValue(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\" : ";
  const auto at = json.find(k);
  if (at == std::string::npos) return "";
  std::size_t p = at + k.size();
  if (json[p] == '"') return json.substr(p + 1, json.find('"', p + 1) - p - 1);
  std::size_t e = p;
  while (e < json.size() && json[e] != ',' && json[e] != '\n') ++e;
  return json.substr(p, e - p);
}
// The strings of the list "key" : [ ... ].
std::vector<std::string> JsonList(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  const auto at = json.find("\"" + key + "\" : [");
  if (at == std::string::npos) return out;
  const auto end = json.find(']', at);
  for (std::size_t p = json.find('"', json.find('[', at)); p < end; p = json.find('"', p + 1)) {
    const auto q = json.find('"', p + 1);
    out.push_back(json.substr(p + 1, q - p - 1));
    p = q;
  }
  return out;
}

}  // namespace

TEST(Ldm, ReadingAgreesWithLdmtool) {
  ZREQUIRE_TOOL("ldmtool");
  testrig::TempDir dir;
  const ldmfix::Config c = ThreeDisks();
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  std::vector<std::string> base{"ldmtool"};
  for (const auto& i : images) base.insert(base.end(), {"-d", i});
  auto ldmtool = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = testrig::RunTool(argv);
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  };
  Opened o;
  ASSERT_EQ(Open(images, &o), 0u);
  CLdmGroupEntry* g = nullptr;
  ASSERT_EQ(LdmGetFirstGroup(o.context, &g), 0u);
  LdmGroupInfo gi;
  ASSERT_EQ(LdmGetGroupInfo(g, &gi), 0u);
  std::string guid = gi.id;
  for (auto& ch : guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string scan = ldmtool({"scan"});
  EXPECT_NE(scan.find(guid), std::string::npos) << scan;
  const std::string dg = ldmtool({"show", "diskgroup", guid});
  EXPECT_EQ(JsonValue(dg, "name"), gi.name);
  std::vector<std::string> ourVolumes;
  CLdmVolume* v = nullptr;
  for (LdmGetFirstVolume(g, &v); v; LdmGetNextVolume(g, &v)) ourVolumes.push_back(v->m_szName);
  std::vector<std::string> theirs = JsonList(dg, "volumes");
  std::sort(ourVolumes.begin(), ourVolumes.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ourVolumes, theirs);
  const char* kTypes[] = {"", "simple", "spanned", "striped", "mirrored", "RAID5"};
  for (const std::string& name : ourVolumes) {
    SCOPED_TRACE(name);
    v = FindVolume(o.context, name);
    LdmVolumeInfo vi;
    ASSERT_EQ(LdmGetVolumeInfo(v, &vi), 0u);
    const std::string js = ldmtool({"show", "volume", guid, name});
    EXPECT_EQ(JsonValue(js, "type"), kTypes[vi.layout.Get() <= 5 ? vi.layout.Get() : 0u]);
    EXPECT_EQ(JsonValue(js, "size"), std::to_string(vi.size));
    std::vector<std::string> parts;
    for (CLdmComponent* comp = v->m_pFirstComponent; comp; comp = comp->m_pVolumeNext) {
      if (comp->m_nStripeSize) {
        EXPECT_EQ(JsonValue(js, "chunk-size"), std::to_string(comp->m_nStripeSize));
      }
      CLdmPartition* p = nullptr;
      for (LdmGetFirstPartition(comp, &p); p; LdmGetNextPartition(comp, &p)) {
        parts.push_back(p->m_szName);
        LdmPartitionInfo pi;
        ASSERT_EQ(LdmGetPartitionInfo(p, &pi), 0u);
        const std::string pj = ldmtool({"show", "partition", guid, p->m_szName});
        EXPECT_EQ(JsonValue(pj, "start"), std::to_string(pi.start));
        EXPECT_EQ(JsonValue(pj, "size"), std::to_string(pi.size));
        CLdmDisk* disk = nullptr;
        ASSERT_EQ(LdmGetPartitionDisk(p, &disk), 0u);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(JsonValue(pj, "disk"), disk->m_szName);
      }
    }
    auto sorted = JsonList(js, "partitions");
    std::sort(sorted.begin(), sorted.end());
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, sorted);
  }
  for (const std::string& name : JsonList(dg, "disks")) {
    SCOPED_TRACE(name);
    const std::string js = ldmtool({"show", "disk", guid, name});
    bool found = false;
    for (CLdmDiskEntry* e = o.context->m_pDisks; e; e = e->m_pNext) {
      char text[40];
      GuidToText(e->m_head.diskId, text, sizeof text);
      std::string lower = text;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower != JsonValue(js, "guid")) continue;
      found = true;
      EXPECT_EQ(JsonValue(js, "data-start"), std::to_string(e->m_head.logicalDiskStart));
      EXPECT_EQ(JsonValue(js, "data-size"), std::to_string(e->m_head.logicalDiskSize));
      EXPECT_EQ(JsonValue(js, "metadata-start"), std::to_string(e->m_head.configStart));
    }
    EXPECT_TRUE(found) << js;
  }
}

TEST(Ldm, Raid5MissingMemberAndParityOnWrite) {
  testrig::TempDir dir;
  const ldmfix::Config c = ThreeDisks();
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  const std::string data = RandomBytes(4096 * 512, 7);
  ASSERT_TRUE(ldmfix::WriteVolumeData(c, 3, images, data, &error)) << error;
  {
    // Writes through the device keep every row's parity right.
    Opened o;
    ASSERT_EQ(Open(images, &o), 0u);
    CLdmVolume* v = FindVolume(o.context, "Volume4");
    ASSERT_NE(v, nullptr);
    CRWBlockEx* dev = nullptr;
    ASSERT_EQ(LdmCreateVolumeDevice(v, &dev, false), 0u);
    const std::string patch = RandomBytes(300 * 512, 8);
    std::uint64_t at = 100;
    ASSERT_EQ(dev->WriteBlocks(at, patch.data(), 300), 0u);
    dev->Release();
    std::string expected = data;
    expected.replace(100 * 512, patch.size(), patch);
    EXPECT_TRUE(ReadVolume(v) == expected);
    const ldmfix::Volume& vol = c.volumes[3];
    for (std::uint64_t s = 0; s < vol.size; s += 37) {
      const ldmfix::Place p = ldmfix::ParityOf(vol, s);
      std::string parity = testrig::ReadRange(images[p.disk], p.sector * 512, 512);
      const std::uint64_t rowStart = (s / (vol.stripe * 2)) * vol.stripe * 2, off = s % vol.stripe;
      for (std::uint32_t k = 0; k < 2; ++k) {
        const ldmfix::Place d = ldmfix::Locate(vol, rowStart + k * vol.stripe + off);
        const std::string bytes = testrig::ReadRange(images[d.disk], d.sector * 512, 512);
        for (int b = 0; b < 512; ++b) parity[b] ^= bytes[b];
      }
      EXPECT_EQ(parity, std::string(512, '\0')) << "parity of sector " << s;
    }
    testrig::WriteFile(dir.File("expected"), expected);
  }
  // The third disk gone: the group is incomplete, reads are rebuilt from
  // parity, writes are refused.
  Opened o;
  ASSERT_EQ(Open({images[0], images[1]}, &o), 0u);
  CLdmGroupEntry* g = nullptr;
  ASSERT_EQ(LdmGetFirstGroup(o.context, &g), 0u);
  LdmGroupInfo gi;
  ASSERT_EQ(LdmGetGroupInfo(g, &gi), 0u);
  EXPECT_EQ(gi.status, 2u);
  CLdmVolume* v = FindVolume(o.context, "Volume4");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(IsVolumeIncomplete(v));
  EXPECT_TRUE(ReadVolume(v) == testrig::ReadFile(dir.File("expected")));
  CRWBlockEx* dev = nullptr;
  ASSERT_EQ(LdmCreateVolumeDevice(v, &dev, false), 0u);
  std::uint8_t buf[512] = {};
  const std::uint64_t zero = 0;
  EXPECT_EQ(dev->WriteBlocks(zero, buf, 1), fdr::kLdmColumnMissing);
  dev->Release();
  // Beyond the volume's end.
  ASSERT_EQ(LdmCreateVolumeDevice(FindVolume(o.context, "Volume1"), &dev, true), 0u);
  std::uint64_t last = dev->GetNumberOfBlocks() - 1;
  EXPECT_EQ(dev->ReadBlocks(last, buf, 1), 0u);
  EXPECT_EQ(dev->ReadBlocks(last, buf, 2), fdr::kBadArgument);
  EXPECT_EQ(dev->WriteBlocks(zero, buf, 1), fdr::kLdmReadOnly);
  dev->Release();
  // A handle used after the context is closed is refused.
  LdmClose(o.context);
  o.context = nullptr;
  LdmVolumeInfo vi;
  EXPECT_EQ(LdmGetVolumeInfo(v, &vi), fdr::kBadArgument);
}

TEST(Ldm, NewestCommittedCopyWins) {
  testrig::TempDir dir;
  ldmfix::Config old = ThreeDisks();
  old.disks = 2;
  old.volumes.resize(2);  // simple and spanned: on disks 0 and 1 only
  ldmfix::Config now = old;
  now.committed = 11;
  now.volumes[0].size = 3000;
  now.volumes[0].members[0].size = 3000;
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img")};
  std::vector<std::string> staleFirst = {dir.File("s0.img"), dir.File("s1.img")};
  std::string error;
  // Disk 0 keeps the old copy, disk 1 the newer one.
  ASSERT_TRUE(ldmfix::Write(old, staleFirst, &error)) << error;
  ASSERT_TRUE(ldmfix::Write(now, images, &error)) << error;
  Opened o;
  ASSERT_EQ(Open({staleFirst[0], images[1]}, &o), 0u);
  CLdmVolume* v = FindVolume(o.context, "Volume1");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->m_nSize, 3000);
}

TEST(LdmDecode, FieldKindsAndBounds) {
  struct R {
    char text[33];
    std::int64_t value;
  } r{};
  const LdmFieldDesc kText[] = {{7, 32, 0, offsetof(R, text)}};
  std::uint8_t in[40];
  in[0] = 32;
  std::memset(in + 1, 'x', 32);
  ASSERT_NE(LdmDecodeFields(kText, 1, &r, in, in + 33, ZYNK_GetMemoryManager()), nullptr);
  EXPECT_EQ(std::strlen(r.text), 32u) << "a text of exactly its capacity is terminated";
  in[0] = 33;
  EXPECT_EQ(LdmDecodeFields(kText, 1, &r, in, in + 40, ZYNK_GetMemoryManager()), nullptr);
  in[0] = 10;
  EXPECT_EQ(LdmDecodeFields(kText, 1, &r, in, in + 5, ZYNK_GetMemoryManager()), nullptr) << "over-read";
  const LdmFieldDesc kSigned[] = {{5, 8, 0, offsetof(R, value)}};
  const std::uint8_t neg[] = {0x82, 0x01, 0x00};
  ASSERT_NE(LdmDecodeFields(kSigned, 1, &r, neg, neg + 3, ZYNK_GetMemoryManager()), nullptr);
  EXPECT_EQ(r.value, -256);
  std::uint8_t sector[512] = {};
  std::memcpy(sector, "PRIVHEAD", 8);
  EXPECT_EQ(LdmChecksum(sector, 512), LdmByteSum(sector, 8));
}

TEST(DynItems, ScanShowsGroupsInPlaceOfTheMemberDisks) {
  testrig::TempDir dir;
  const ldmfix::Config c = ThreeDisks();
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  const std::string data = RandomBytes(4096 * 512, 3);
  ASSERT_TRUE(ldmfix::WriteVolumeData(c, 2, images, data, &error)) << error;
  testrig::MakeImage(dir.File("basic.img"), 8 * testrig::kMiB);
  std::vector<std::unique_ptr<CFileDisk>> disks;
  std::vector<CFDiskDevice*> list;
  for (std::size_t i = 0; i < 3; ++i) {
    disks.push_back(std::make_unique<CFileDisk>(images[i], 512, static_cast<std::uint32_t>(i)));
    list.push_back(disks.back().get());
  }
  disks.push_back(std::make_unique<CFileDisk>(dir.File("basic.img"), 512, 3));
  list.push_back(disks.back().get());
  IFDisk* fdisk = nullptr;
  ASSERT_EQ(CreateFDisk(list.data(), 4, ZYNK_GetMemoryManager(), &fdisk), 0u);
  std::vector<std::uint32_t> kinds;
  for (IFDiskItem* d = FirstDisk(fdisk); d; d = d->GetNext()) kinds.push_back(Kind(d));
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{fdkind::kMbrDisk, fdkind::kDynGroup}));
  std::uint8_t info[kItemInfoSize];
  ASSERT_EQ(fdisk->GetRoot()->Control(0, nullptr, 0, info, sizeof info, nullptr), 0u);
  EXPECT_EQ(zbits::GetLE32(info + 8), 3u) << "dynamic candidates";
  IFDiskItem* group = Child(fdisk->GetRoot(), 1);
  int volumes = 0;
  IFDiskItem* striped = nullptr;
  for (IFDiskItem* v = group->GetFirstChild(); v; v = v->GetNext(), ++volumes) {
    ASSERT_EQ(Kind(v, info), fdkind::kDynVolume);
    LdmVolumeInfo vi;
    std::memcpy(&vi, info + 4, sizeof vi);
    if (std::string(vi.name) == "Volume3") striped = v;
    for (IFDiskItem* i = v; i; i = i->GetFirstChild())
      EXPECT_EQ(i->Control(0, nullptr, 0, info, 239, nullptr), fdr::kBufferTooSmall);
  }
  EXPECT_EQ(volumes, 5);
  ASSERT_NE(striped, nullptr);
  CRWBlockEx* dev = nullptr;
  ASSERT_EQ(striped->OpenBlockDevice(&dev, 1), 0u);
  std::string back(4096 * 512, '\0');
  const std::uint64_t zero = 0;
  ASSERT_EQ(dev->ReadBlocks(zero, back.data(), 4096), 0u);
  EXPECT_TRUE(back == data);
  dev->Release();
  // Extents of the striped volume, in volume order.
  std::uint8_t out[24 + 20 * 64];
  std::uint32_t returned = 0;
  ASSERT_EQ(striped->Control(0x13, nullptr, 0, out, sizeof out, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 4096u / 128);
  EXPECT_EQ(zbits::GetLE64(out + 4), (63 + 2048) * 512ull) << "first unit on disk 2 at its data start";
  EXPECT_EQ(zbits::GetLE32(out + 4 + 16), 1u);
  ASSERT_EQ(striped->Control(0x13, nullptr, 0, out, 24, &returned), 234u);
  // Partition location and device include the disk's data start.
  IFDiskItem* part = striped->GetFirstChild()->GetFirstChild();
  ASSERT_EQ(Kind(part), fdkind::kDynPartition);
  ASSERT_EQ(part->Control(5, nullptr, 0, out, 12, nullptr), 0u);
  EXPECT_EQ(zbits::GetLE64(out), 63u + 2048);
  IFDiskItem* diskItem = part->GetFirstChild();
  ASSERT_EQ(Kind(diskItem), fdkind::kDynDisk);
  ASSERT_EQ(diskItem->Control(0x15, nullptr, 0, out, 4, nullptr), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 1u);
  // The disks of its group, as the database lists them.
  ASSERT_EQ(diskItem->Control(kCtlDynGroupDisks, nullptr, 0, out, 4, nullptr), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 3u);
  EXPECT_EQ(diskItem->Control(kCtlDynGroupDisks, nullptr, 0, out, 3, nullptr), fdr::kBufferTooSmall);
  fdisk->Release();
}

TEST(Ldm, MirrorReadsTheSecondPlexWhenTheFirstFails) {
  testrig::TempDir dir;
  const ldmfix::Config c = ThreeDisks();
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  const std::string data = RandomBytes(2048 * 512, 5);
  ASSERT_TRUE(ldmfix::WriteVolumeData(c, 4, images, data, &error)) << error;
  Opened o;
  ASSERT_EQ(Open(images, &o), 0u);
  o.disks[0]->failReads = true;  // the first plex lives on disk 0
  EXPECT_TRUE(ReadVolume(FindVolume(o.context, "Volume5")) == data);
  // A striped volume with a failing member reports a read error.
  o.disks[1]->failReads = true;
  CRWBlockEx* dev = nullptr;
  ASSERT_EQ(LdmCreateVolumeDevice(FindVolume(o.context, "Volume3"), &dev, true), 0u);
  std::uint8_t buf[512];
  const std::uint64_t zero = 0;
  EXPECT_EQ(dev->ReadBlocks(zero, buf, 1), fdr::kDriverCantRead);
  dev->Release();
}

TEST(DynItems, DiskBackToBasic) {
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  ldmfix::Config c = ThreeDisks();
  c.disks = 1;
  c.volumes.resize(1);
  std::vector<std::string> images = {dir.File("d0.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  CFileDisk disk(images[0]);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* group = FirstDisk(fdisk);
  ASSERT_EQ(Kind(group), fdkind::kDynGroup);
  IFDiskItem* diskItem = group->GetFirstChild()->GetFirstChild()->GetFirstChild()->GetFirstChild();
  ASSERT_EQ(Kind(diskItem), fdkind::kDynDisk);
  ASSERT_EQ(diskItem->Control(0x16, nullptr, 0, nullptr, 0, nullptr), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(images[0], &report)) << report;
  EXPECT_TRUE(testrig::ListPartitions(images[0]).empty());
  ASSERT_EQ(fdisk->Refresh(), 0u);
  EXPECT_EQ(Kind(FirstDisk(fdisk)), fdkind::kMbrDisk);
  fdisk->Release();

  // Re-initialising in the present style keeps the disk signature and drops
  // the dynamic container.
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  const std::uint32_t signature = DiskSignature(images[0]);
  CFileDisk again(images[0]);
  fdisk = OpenLibrary(&again);
  ASSERT_NE(fdisk, nullptr);
  diskItem = FirstDisk(fdisk)->GetFirstChild()->GetFirstChild()->GetFirstChild()->GetFirstChild();
  ASSERT_EQ(Kind(diskItem), fdkind::kDynDisk);
  ASSERT_EQ(diskItem->Control(0x1A, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_TRUE(testrig::CheckMbr(images[0], &report)) << report;
  EXPECT_TRUE(testrig::ListPartitions(images[0]).empty());
  EXPECT_EQ(DiskSignature(images[0]), signature);
  fdisk->Release();
}

// On a disk of 4,096-byte sectors the private header counts disk sectors and
// the database counts 512-byte sectors; volumes must land where both say.
TEST(Ldm, FourKSectorDisks) {
  testrig::TempDir dir;
  ldmfix::Config c = ThreeDisks();
  c.sectorSize = 4096;
  c.diskSectors = 8192;
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  std::vector<std::string> data;
  for (std::size_t i = 0; i < c.volumes.size(); ++i) {
    data.push_back(RandomBytes(c.volumes[i].size * 512, static_cast<unsigned>(i + 11)));
    ASSERT_TRUE(ldmfix::WriteVolumeData(c, static_cast<int>(i), images, data.back(), &error)) << error;
  }
  Opened o;
  std::vector<CRWBlockEx*> devices;
  for (std::size_t i = 0; i < images.size(); ++i) {
    o.disks.push_back(std::make_unique<CFileDisk>(images[i], 4096, static_cast<std::uint32_t>(i)));
    DriveLayoutEx* l = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(GetDriveLayoutEx(o.disks.back().get(), ZYNK_GetMemoryManager(), &l, &size), 0u);
    o.layouts.push_back(l);
    devices.push_back(o.disks.back().get());
  }
  ASSERT_EQ(LdmOpen(devices.data(), o.layouts.data(), 3, ZYNK_GetMemoryManager(), &o.context), 0u);
  for (std::size_t i = 0; i < c.volumes.size(); ++i) {
    SCOPED_TRACE(c.volumes[i].name);
    CLdmVolume* v = FindVolume(o.context, c.volumes[i].name);
    ASSERT_NE(v, nullptr);
    CRWBlockEx* dev = nullptr;
    ASSERT_EQ(LdmCreateVolumeDevice(v, &dev, true), 0u);
    EXPECT_EQ(dev->GetSectorSize(), 4096u);
    EXPECT_EQ(dev->GetNumberOfBlocks() * dev->GetBlockSize(), c.volumes[i].size * 512);
    std::string back(c.volumes[i].size * 512, '\0');
    const std::uint64_t zero = 0;
    ASSERT_EQ(dev->ReadBlocks(zero, back.data(), static_cast<std::uint32_t>(dev->GetNumberOfBlocks())), 0u);
    EXPECT_TRUE(back == data[i]);
    dev->Release();
  }
}

// A GPT dynamic disk: the private header and the database live in the LDM
// metadata partition, the volumes in the LDM data partition.
TEST(Ldm, GptDynamicDisks) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  ldmfix::Config c = ThreeDisks();
  c.gpt = true;
  c.metaStart = 2048;
  c.metaSectors = 2048;
  c.dataStart = 4096;
  c.dataSectors = 122880;
  c.diskSectors = 131072;
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  for (const auto& img : images) {
    testrig::MakeImage(img, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sgdisk(img, {"-o", "-n", "1:2048:+1M", "-t", "1:4201", "-n", "2:4096:+60M", "-t", "2:4200"}));
  }
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  const std::string data = RandomBytes(4096 * 512, 21);
  ASSERT_TRUE(ldmfix::WriteVolumeData(c, 3, images, data, &error)) << error;
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(images[0], &report)) << report;
  Opened o;
  ASSERT_EQ(Open(images, &o), 0u);
  CLdmVolume* v = FindVolume(o.context, "Volume4");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(ReadVolume(v) == data);
  ASSERT_NE(o.context->m_pDisks, nullptr);
  EXPECT_NE(o.context->m_pDisks->m_pMetaEntry, nullptr);
  ZREQUIRE_TOOL("ldmtool");
  std::vector<std::string> argv{"ldmtool"};
  for (const auto& i : images) argv.insert(argv.end(), {"-d", i});
  argv.insert(argv.end(), {"show", "volume", ldmfix::GroupGuid(), "Volume4"});
  const auto r = testrig::RunTool(argv);
  EXPECT_EQ(JsonValue(r.out, "type"), "RAID5") << r.out << r.err;
  EXPECT_EQ(JsonValue(r.out, "size"), "4096");
}

TEST(Ldm, DumpsThroughTheTraceHook) {
  testrig::TempDir dir;
  const ldmfix::Config c = ThreeDisks();
  std::vector<std::string> images = {dir.File("d0.img"), dir.File("d1.img"), dir.File("d2.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, images, &error)) << error;
  g_trace.clear();
  SetFDiskTraceSink(Capture);
  {
    Opened o;
    ASSERT_EQ(Open(images, &o), 0u);
  }
  SetFDiskTraceSink(nullptr);
  EXPECT_NE(g_trace.find("PRIVATE HEAD (disk 0):"), std::string::npos);
  EXPECT_NE(g_trace.find("Disk Group Name         : TestDg0"), std::string::npos);
  EXPECT_NE(g_trace.find("Signature               : TOCBLOCK\nSequence                : 0x1\n"), std::string::npos);
  EXPECT_NE(g_trace.find("  Volume  \"Volume3\" - Striped"), std::string::npos);
  EXPECT_NE(g_trace.find("  Volume  \"Volume4\" - Raid5"), std::string::npos);
  EXPECT_NE(g_trace.find("Dynamic partitions of disk 2 (in 512 byte blocks)"), std::string::npos);
}
