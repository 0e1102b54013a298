// Registry hives as volumes, against hivex: what the driver lists is the
// hive hivexsh made, and a hive changed through the driver exports with
// hivexregedit exactly as a copy changed the same way by hivexregedit's own
// merge.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "platform/mirlo/mirlo.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using testrig::RunTool;

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : ",%02x", static_cast<unsigned char>(bytes[i]));
    out += b;
  }
  return out;
}

std::uint32_t Put(ZYNK::CZYNK* z, const char* path, const std::string& data, std::uint32_t type = 0) {
  void* h = nullptr;
  std::uint32_t rc = z->Open(h, ZYNK::STR_CHAR, path, ZYNK::ZYNK_OPEN_CREATE);
  std::uint32_t done = 0;
  if (rc == 0) rc = z->Write(done, data.data(), std::uint32_t(data.size()), h);
  if (rc == 0 && type != 0) {
    std::uint8_t in[12] = {};
    const ZHandle object = ZYNK::RegisterFsObject(z->GetFileObject(h));
    zbits::PutLE32(in, object);
    zbits::PutLE32(in + 8, type);
    rc = z->FsIoControl(253, in, sizeof in, nullptr, 0, nullptr);
    ZYNK::UnregisterFsObject(object);
  }
  if (h != nullptr) {
    const std::uint32_t c = z->Close(h);
    if (rc == 0) rc = c;
  }
  return rc;
}

std::string Export(const std::string& hive) {
  auto r = RunTool({"hivexregedit", "--export", hive, "\\"});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST(RegVolume, KeysAreFoldersAndValuesAreFilesOfTheirData) {
  const std::string hive = testrig::SharedImage("hivex-minor5");
  ASSERT_FALSE(hive.empty());
  CMounted m(hive, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_REGISTRY);
  std::set<std::string> root, vendor;
  ASSERT_EQ(fattest::ListFolder(m.z(), u"", &root), 0u);
  EXPECT_EQ(root, (std::set<std::string>{"Large/", "Software/", "System/"}));
  ASSERT_EQ(fattest::ListFolder(m.z(), u"/Software/Vendor", &vendor), 0u);
  EXPECT_EQ(vendor, (std::set<std::string>{"(default)", "Blob", "Empty", "K\xC3\xA4se/", "Multi", "Odd", "Path",
                                           "Sub1/", "Zed/", "[bracket/", "^caret/", "_under/", "sub2/"}));
  testrig::TempDir dir;
  std::string where;
  ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"/Large", dir.File("large"), &where), 0u) << where;
  std::string v20k;
  for (int i = 1; i <= 20000; ++i) v20k += char(i % 251);
  EXPECT_EQ(testrig::ReadFile(dir.File("large/v20k")), v20k);
  EXPECT_EQ(testrig::ReadFile(dir.File("large/v100k")), std::string(100000, 'y'));
  ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"/Software/Vendor", dir.File("vendor"), &where), 0u) << where;
  EXPECT_EQ(testrig::ReadFile(dir.File("vendor/Blob")), "\xde\xad\xbe\xef\x01");
  EXPECT_EQ(testrig::ReadFile(dir.File("vendor/Empty")), "");
  // Names are found whatever their case, as the hive's own rules say.
  ZYNK::t_FileInfo info{};
  EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/software/VENDOR/blob", info), 0u);
  EXPECT_EQ(std::uint64_t(info.size), 5u);
  std::uint32_t type = 0;
  EXPECT_EQ(m.z()->FsIoControl(1, nullptr, 0, &type, 4, nullptr), 0u);
  EXPECT_EQ(type, 0x800u);
  // A read-only device changes nothing.
  EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/New"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
}

TEST(RegVolume, ChangesAreWhatHivexregeditSeesAfterTheSameMerge) {
  ZREQUIRE_TOOL("hivexregedit");
  for (const char* fixture : {"hivex-minor3", "hivex-minor5"}) {
    SCOPED_TRACE(fixture);
    testrig::TempDir dir;
    const std::string ours = testrig::PrivateCopy(fixture, dir, "ours.hive");
    const std::string theirs = testrig::PrivateCopy(fixture, dir, "theirs.hive");
    ASSERT_FALSE(ours.empty());
    // Room for bins the changes add: the hive file grows into it.
    ASSERT_TRUE(RunTool({"truncate", "-s", "+262144", ours}).ok());
    const std::string data = fattest::Pattern(5000, 3);
    {
      CMounted m(ours);
      ASSERT_EQ(m.rc(), 0u);
      ZYNK::CZYNK* z = m.z();
      ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/Software/Driver"), 0u);
      ASSERT_EQ(Put(z, "/Software/Driver/Data", data), 0u);
      ASSERT_EQ(Put(z, "/Software/Driver/(default)", std::string("A\0\0\0", 4), 1), 0u);
      ASSERT_EQ(Put(z, "/Software/Vendor/Blob", std::string("\x00\x11\x22", 3)), 0u);
      ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, "/Software/Vendor/Empty"), 0u);
      ASSERT_EQ(z->RmDir(ZYNK::STR_CHAR, "/Software/Vendor/Zed"), 0u);
      ASSERT_EQ(z->Rename(ZYNK::STR_CHAR, "/Software/Vendor/Sub1", "/Software/Vendor/Sub1b"), 0u);
      ASSERT_EQ(z->Rename(ZYNK::STR_CHAR, "/Software/Vendor/Path", "/Software/Vendor/Path2"), 0u);
      void* h = nullptr;
      ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/Large/v100k", 0), 0u);
      ASSERT_EQ(z->Seek(h, 50000, ZYNK::SEEK_ORIG_START), 0u);
      ASSERT_EQ(z->SetEOF(h), 0u);
      ASSERT_EQ(z->Close(h), 0u);
      // Refusals change nothing.
      EXPECT_EQ(z->RmDir(ZYNK::STR_CHAR, "/Software/Vendor"), ZYNK::ZYNK_ERR_DIR_NOT_EMPTY);
      EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/Software/vendor"), ZYNK::ZYNK_ERR_EXISTS);
      EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/Software/Vendor/sub2", "/Software/Vendor/Sub1b"), ZYNK::ZYNK_ERR_EXISTS);
      ASSERT_EQ(m.Close(), 0u);
    }
    std::string pathData;
    {
      CMounted m(theirs, 512, true);
      ASSERT_EQ(m.rc(), 0u);
      testrig::TempDir t;
      std::string where;
      ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"/Software/Vendor", t.File("v"), &where), 0u) << where;
      pathData = testrig::ReadFile(t.File("v/Path"));
    }
    const std::string patch = std::string("Windows Registry Editor Version 5.00\n\n") +
                              "[\\Software\\Driver]\n\"Data\"=hex(3):" + Hex(data) + "\n@=hex(1):41,00,00,00\n\n" +
                              "[\\Software\\Vendor]\n\"Empty\"=-\n\"Blob\"=hex(3):00,11,22,ef,01\n\"Path\"=-\n" +
                              "\"Path2\"=hex(2):" + Hex(pathData) + "\n\n" +
                              "[-\\Software\\Vendor\\Zed]\n\n[-\\Software\\Vendor\\Sub1]\n\n[\\Software\\Vendor\\Sub1b]\n\n" +
                              "[\\Large]\n\"v100k\"=hex(3):" + Hex(std::string(50000, 'y')) + "\n";
    testrig::WriteFile(dir.File("patch.reg"), patch);
    auto merge = RunTool({"hivexregedit", "--merge", theirs, dir.File("patch.reg")});
    ASSERT_TRUE(merge.ok()) << merge.err;
    const std::string want = Export(theirs), got = Export(ours);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 2000);
  }
}

// A change that needs a new bin past the end of a device that cannot grow
// is refused as "no space", before anything reaches the device; the volume
// still takes changes that fit, and hivex reads the hive as it was.
TEST(RegVolume, AChangeTheDeviceHasNoRoomForIsRefusedAsNoSpaceAndTheHiveStaysIntact) {
  ZREQUIRE_TOOL("hivexregedit");
  testrig::TempDir dir;
  const std::string hive = testrig::PrivateCopy("hivex-minor5", dir, "h.hive");
  ASSERT_FALSE(hive.empty());
  {
    CMounted m(hive);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    EXPECT_EQ(Put(z, "/Software/Huge", fattest::Pattern(300000, 5)), ZYNK::ZYNK_ERR_NO_SPACE);
    // The value was made before its data was refused: it goes again.
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/Software/Huge"), 0u);
    EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/Software/After"), 0u);
    EXPECT_EQ(z->RmDir(ZYNK::STR_CHAR, "/Software/After"), 0u);
    EXPECT_EQ(m.Close(), 0u);
  }
  auto sh = RunTool({"hivexsh", hive}, "quit\n");
  EXPECT_TRUE(sh.ok()) << sh.err;
  EXPECT_EQ(Export(hive), Export(testrig::SharedImage("hivex-minor5")));
}

// The serial is the base block's last-written time, which hivexml prints
// (and hivex opens the hive only with a right checksum); the label is its
// file name, cut to 31 characters.
TEST(RegVolume, LabelAndSerialAreTheBaseBlocksFileNameAndTime) {
  ZREQUIRE_TOOL("hivexml");
  testrig::TempDir dir;
  const std::string hive = testrig::PrivateCopy("hivex-minor5", dir, "h.hive");
  const std::string before = testrig::Sha256(hive);
  {
    CMounted m(hive, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.z()->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, "X", ZYNK::VOLUME_STATE_UNCHANGED),
              ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  }
  EXPECT_EQ(testrig::Sha256(hive), before);
  struct Case {
    ZYNK::STRType type;
    const void* label;
    std::u16string stored;
    std::uint64_t time;
    const char* mtime;
  } cases[] = {
      {ZYNK::STR_CHAR, "Caf\xc3\xa9 hive", u"Caf\u00e9 hive", 130000000000000000ULL, "2012-12-14T23:06:40Z"},
      {ZYNK::STR_UTF16, u"0123456789abcdefghijklmnopqrstuvwxyz", u"0123456789abcdefghijklmnopqrstu",
       130077760000000000ULL, "2013-03-14T23:06:40Z"},
  };
  for (const Case& c : cases) {
    const std::uint64_t time = c.time;
    unsigned char serial[8];
    zbits::PutLE64(serial, time);
    {
      CMounted m(hive);
      ASSERT_EQ(m.rc(), 0u);
      ASSERT_EQ(m.z()->SetVolumeInfo(serial, c.type, c.label, ZYNK::VOLUME_STATE_CLEAN), 0u);
      ASSERT_EQ(m.Close(), 0u);
    }
    const std::string field = testrig::ReadRange(hive, 48, 64);
    EXPECT_EQ(field, std::string(reinterpret_cast<const char*>(c.stored.data()), 2 * c.stored.size()) +
                         std::string(64 - 2 * c.stored.size(), '\0'));
    auto xml = RunTool({"hivexml", hive});
    ASSERT_TRUE(xml.ok()) << xml.err;
    EXPECT_NE(xml.out.find(std::string("<mtime>") + c.mtime + "</mtime>"), std::string::npos)
        << xml.out.substr(0, 200);
    CMounted m(hive, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    std::uint64_t freeClusters = 0, total = 0;
    std::uint32_t cluster = 0;
    unsigned char got[8] = {};
    char16_t label[40] = {};
    ASSERT_EQ(m.z()->GetVolumeInfo(freeClusters, total, cluster, got, ZYNK::STR_UTF16, label, sizeof label, nullptr,
                                   nullptr),
              0u);
    EXPECT_EQ(zbits::GetLE64(got), time);
    EXPECT_EQ(std::u16string(label), c.stored);
    // The attribute record carries the same name and time.
    std::uint8_t record[168];
    std::uint32_t returned = 0;
    ASSERT_EQ(m.z()->FsIoControl(21, nullptr, 0, record, sizeof record, &returned), 0u);
    EXPECT_EQ(returned, 168u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), 4), std::string("REG\0", 4));
    char name[128] = {};
    ASSERT_GT(Utf16ToUtf8(name, sizeof name, reinterpret_cast<const std::uint16_t*>(c.stored.data()), c.stored.size()),
              0);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 16), name);
    EXPECT_EQ(zbits::GetLE64(record + 144), time);
    EXPECT_EQ(zbits::GetLE64(record + 152), 0xFFFFFFFFu) << "minor version 5";
    EXPECT_EQ(zbits::GetLE32(record + 160), 255u);
    EXPECT_EQ(zbits::GetLE32(record + 164), 0x80000u) << "mounted read-only";
  }
  // An older hive on a writable device: the smaller size limit, no read-only flag.
  {
    const std::string old = testrig::PrivateCopy("hivex-minor3", dir, "old.hive");
    CMounted m(old);
    ASSERT_EQ(m.rc(), 0u);
    std::uint8_t record[168];
    ASSERT_EQ(m.z()->FsIoControl(21, nullptr, 0, record, sizeof record, nullptr), 0u);
    EXPECT_EQ(zbits::GetLE64(record + 152), 0x100000u);
    EXPECT_EQ(zbits::GetLE32(record + 164), 0u);
    EXPECT_EQ(zbits::GetLE64(record + 144), zbits::GetLE64(testrig::ReadRange(old, 12, 8).data()));
    EXPECT_EQ(m.z()->FsIoControl(21, nullptr, 0, record, 167, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  }
  // Everything else is as it was.
  EXPECT_EQ(Export(hive), Export(testrig::SharedImage("hivex-minor5")));
}

}  // namespace
