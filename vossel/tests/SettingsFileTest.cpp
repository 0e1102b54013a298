#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vossel/LayoutSettings.h"
#include "vossel/SettingsFile.h"
#include "vossel/tests/TestSupport.h"
#include "vossel/vossel.h"

namespace {

using vossel_test::CModuleTest;
using namespace vossel;

const unsigned char* Bytes(const LayoutSettings& r) { return reinterpret_cast<const unsigned char*>(&r); }
std::uint32_t U32(const LayoutSettings& r, std::size_t off) { return zbits::GetLE32(Bytes(r) + off); }
std::string Text(const LayoutSettings& r, std::size_t off) { return reinterpret_cast<const char*>(Bytes(r) + off); }
unsigned Bits(const LayoutSettings& r, std::size_t off, unsigned mask) { return Bytes(r)[off] & mask; }

LayoutSettings Parse(const std::string& text, EngineError* err = nullptr) {
  LayoutSettings r{};
  const EngineError e = ParseSettingsText(text.data(), text.size(), r);
  if (err != nullptr) *err = e;
  return r;
}

// Where each kind of value lands: number widths, texts, flags and bit fields.
struct Golden {
  const char* line;
  std::size_t offset;
  enum { kByte, kU16, kU32, kText, kBit } kind;
  std::uint32_t mask;      // kBit
  std::uint32_t value;     // expected number or masked bits
  const char* text;        // kText
};

// Every key, set to something other than its default.
const Golden kGolden[] = {
    {"Verify data written = on", 1, Golden::kByte, 0, 1, nullptr},
    {"Copy all sectors 1:1 = on", 2, Golden::kByte, 0, 1, nullptr},
    {"HDD raw copy = on", 38, Golden::kBit, 0x01, 0x01, nullptr},
    {"Increment copy = on", 38, Golden::kBit, 0x02, 0x02, nullptr},
    {"FAT 64K clusters for NT = on", 3, Golden::kByte, 0, 1, nullptr},
    {"Do not hide target primary partitions after copy/restore = off", 4, Golden::kByte, 0, 0, nullptr},
    {"Try to access non-BIOS cylinders = on", 6, Golden::kByte, 0, 1, nullptr},
    {"Do not ask volume label to delete partition = on", 11, Golden::kByte, 0, 1, nullptr},
    {"Convert FAT16 to FAT32 automatically = off", 30, Golden::kByte, 0, 0, nullptr},
    {"Fail safe mode = off", 22, Golden::kByte, 0, 0, nullptr},
    {"1-based numeration of hard disks = on", 26, Golden::kByte, 0, 1, nullptr},
    {"Surface test = Extreme", 0, Golden::kByte, 0, 2, nullptr},
    {"Compression level = Fast", 7, Golden::kByte, 0, 1, nullptr},
    {"Best Compression level (2-9) = 7", 10724, Golden::kByte, 0, 7, nullptr},
    {"CHS Mode = Manual", 6602, Golden::kByte, 0, 2, nullptr},
    {"Operate over CHS = off", 38, Golden::kBit, 0x08, 0, nullptr},
    {"Inherit Geometry = off", 37, Golden::kBit, 0x80, 0, nullptr},
    {"Manual Cylinder Size = 16", 6603, Golden::kU32, 0, 16, nullptr},
    {"Manual Track Size = 32", 6607, Golden::kU32, 0, 32, nullptr},
    {"Timezone = 20", 16, Golden::kByte, 0, 20, nullptr},
    {"Codepage = 437", 14, Golden::kU16, 0, 437, nullptr},
    {"Use manual settings = 3", 17, Golden::kByte, 0, 3, nullptr},
    {"Language number = 4", 18, Golden::kByte, 0, 4, nullptr},
    {"Confirm settings before NTFS <-> FAT/FAT32 conversion = on", 19, Golden::kByte, 0, 1, nullptr},
    {"Perform SID changing after disk copy = on", 8, Golden::kByte, 0, 1, nullptr},
    {"Perform SID changing after partition copy = on", 9, Golden::kByte, 0, 1, nullptr},
    {"SID changer mode = Manual", 10, Golden::kByte, 0, 0, nullptr},
    {"SID changer command line = \"/quiet /s\"", 811, Golden::kText, 0, 0, "/quiet /s"},
    {"Virtual operations = Enabled", 23, Golden::kByte, 0, 1, nullptr},
    {"Close progress dialog automatically = on", 40, Golden::kByte, 0, 1, nullptr},
    {"Do not backup temporary files = off", 36, Golden::kBit, 0x01, 0, nullptr},
    {"Do not backup archive files = off", 38, Golden::kBit, 0x40, 0, nullptr},
    {"Do not control archive integrity = on", 36, Golden::kBit, 0x02, 0x02, nullptr},
    {"Flush logs after each operation = off", 41, Golden::kByte, 0, 0, nullptr},
    {"Logs directory = \"/var/log/zynk/\"", 43, Golden::kText, 0, 0, "/var/log/zynk/"},
    {"Resource library = \"/usr/share/zynk/\"", 555, Golden::kText, 0, 0, "/usr/share/zynk/"},
    {"Hotbackup temporary drive = \"Z\"", 36, Golden::kBit, 0xF8, 23u << 3, nullptr},
    {"Hotbackup = always", 37, Golden::kBit, 0x07, 6, nullptr},
    {"Execute on scripts error level = 2", 939, Golden::kByte, 0, 2, nullptr},
    {"Execute on backup started = \"pre\"", 940, Golden::kText, 0, 0, "pre"},
    {"Execute on snapshot taken = \"snap\"", 1196, Golden::kText, 0, 0, "snap"},
    {"Execute on backup done = \"post\"", 1452, Golden::kText, 0, 0, "post"},
    {"Restart directory = \"/restart/\"", 299, Golden::kText, 0, 0, "/restart/"},
    {"Bootable backup = every", 1708, Golden::kByte, 0, 2, nullptr},
    {"Bootable backup ISO = \"boot.iso\"", 1709, Golden::kText, 0, 0, "boot.iso"},
    {"ISO directory = \"/iso/\"", 1965, Golden::kText, 0, 0, "/iso/"},
    {"DVD maximum size (MB) = 4000", 2221, Golden::kU32, 0, 4000, nullptr},
    {"DVD reserved size (MB) = 50", 2225, Golden::kU32, 0, 50, nullptr},
    {"Fragment size to write backup file (Bytes) = 65536", 32, Golden::kU32, 0, 65536, nullptr},
    {"Burn entire disc = on", 2229, Golden::kByte, 0, 1, nullptr},
    {"Logs write mode = Always", 42, Golden::kByte, 0, 2, nullptr},
    {"EPRs order as list = off", 37, Golden::kBit, 0x10, 0, nullptr},
    {"EPR to cylinder start = off", 38, Golden::kBit, 0x10, 0, nullptr},
    {"Faked First EPR = off", 38, Golden::kBit, 0x20, 0, nullptr},
    {"EPR Offset (Sectors) = 2048", 10725, Golden::kU32, 0, 2048, nullptr},
    {"Use VSS = on", 37, Golden::kBit, 0x20, 0x20, nullptr},
    {"Use Syn VSS for multiple volumes = off", 37, Golden::kBit, 0x40, 0, nullptr},
    {"Auto restore logical = on", 38, Golden::kBit, 0x04, 0x04, nullptr},
    {"Round over 8Gb CHS = off", 38, Golden::kBit, 0x80, 0, nullptr},
    {"Write partitions list to MBR directly = on", 39, Golden::kBit, 0x01, 0x01, nullptr},
    {"PRODUCT_NAME = \"Acme Partition Tool\"", 2230, Golden::kText, 0, 0, "Acme Partition Tool"},
    {"SHORT_NAME = \"Acme PT\"", 2486, Golden::kText, 0, 0, "Acme PT"},
    {"SHORTEST_NAME = \"APT\"", 2742, Golden::kText, 0, 0, "APT"},
    {"VENDOR_NAME = \"Acme\"", 2998, Golden::kText, 0, 0, "Acme"},
    {"PHONE_NUMBER = \"555-0100\"", 3254, Golden::kText, 0, 0, "555-0100"},
    {"COPYRIGHT_STRING = \"(c) Acme\"", 3510, Golden::kText, 0, 0, "(c) Acme"},
    {"HELP_FILE_NAME = \"apt.hlp\"", 3766, Golden::kText, 0, 0, "apt.hlp"},
    {"RKEY_NAME = \"Acme\\APT\"", 4022, Golden::kText, 0, 0, "Acme\\APT"},
    {"HOME_PAGE = \"www.example.com\"", 4278, Golden::kText, 0, 0, "www.example.com"},
    {"PRODUCT_PAGE = \"www.example.com/apt\"", 4534, Golden::kText, 0, 0, "www.example.com/apt"},
    {"SUPPORT_KNOWLEDGE_BASE = \"kb.example.com\"", 4790, Golden::kText, 0, 0, "kb.example.com"},
    {"UPDATE_PAGE = \"update.example.com\"", 5046, Golden::kText, 0, 0, "update.example.com"},
    {"PIF_DIR_NAME = \"pif\"", 5558, Golden::kText, 0, 0, "pif"},
    {"LOGS_EMAIL = \"logs@example.com\"", 5814, Golden::kText, 0, 0, "logs@example.com"},
    {"Set image file names automatically = on", 6070, Golden::kByte, 0, 1, nullptr},
    {"Enable image split = on", 6071, Golden::kByte, 0, 1, nullptr},
    {"Image split size (MB) = 0", 6072, Golden::kU32, 0, 2000, nullptr},
    {"CDR buffer size (MB) = 8", 6076, Golden::kU32, 0, 8, nullptr},
    {"Verify after burn = on", 6080, Golden::kByte, 0, 1, nullptr},
    {"CDR recording speed = 16", 6081, Golden::kU32, 0, 16, nullptr},
    {"Archive directory disabled = on", 6085, Golden::kByte, 0, 1, nullptr},
    {"Archive directory location = \"file:///backups/\"", 6086, Golden::kText, 0, 0, "file:///backups/"},
    {"Archive directory name = \"dir\"", 6342, Golden::kText, 0, 0, "dir"},
    {"Default wipe method = 3", 6598, Golden::kU32, 0, 3, nullptr},
    {"SMTP Server address = \"smtp.example.com\"", 6611, Golden::kText, 0, 0, "smtp.example.com"},
    {"Sender e-mail address = \"me@example.com\"", 6867, Golden::kText, 0, 0, "me@example.com"},
    {"SMTP Server login = \"me\"", 7123, Golden::kText, 0, 0, "me"},
    {"SMTP Server password = \"2D2E2F\"", 7379, Golden::kText, 0, 0, "qrs"},
    {"Notification e-mail address = \"ops@example.com\"", 7635, Golden::kText, 0, 0, "ops@example.com"},
    {"Mail notification format = 1", 7891, Golden::kU32, 0, 1, nullptr},
    {"Mail flags = 12", 7895, Golden::kU32, 0, 12, nullptr},
    {"Action codes flags = \"32:0,269:0,\"", 7899, Golden::kText, 0, 0, "32:0,269:0,"},
    {"KVT install bm forced = on", 10716, Golden::kByte, 0, 1, nullptr},
    {"KVT scenario type = \"KVT_SCENARIO_REBOOT\"", 9947, Golden::kText, 0, 0, "KVT_SCENARIO_REBOOT"},
    {"KVT os type = \"KVT_OS_LINUX\"", 10203, Golden::kText, 0, 0, "KVT_OS_LINUX"},
    {"KVT source iso path = \"/iso/kvt.iso\"", 10459, Golden::kText, 0, 0, "/iso/kvt.iso"},
    {"KVT need install kvt = on", 10715, Golden::kByte, 0, 1, nullptr},
    {"Create bootable backup vorlane = on", 10717, Golden::kByte, 0, 1, nullptr},
    {"Maximum drives to show = 4", 10718, Golden::kU32, 0, 4, nullptr},
    {"Create 8.3 names = on", 10722, Golden::kByte, 0, 1, nullptr},
    {"Increment serial number = on", 10723, Golden::kByte, 0, 1, nullptr},
    {"Do not correct boot.ini files = on", 10729, Golden::kU32, 0, 1, nullptr},
    {"Write logs into Morvask = on", 10733, Golden::kU32, 0, 1, nullptr},
    {"Show Playout option in backup dialog = on", 10737, Golden::kU32, 0, 1, nullptr},
    {"Set Vista NTFS bootcode = on", 10741, Golden::kU32, 0, 1, nullptr},
    {"Reboot to KVT = on", 39, Golden::kBit, 0x02, 0x02, nullptr},
    {"Universal Restore = on", 39, Golden::kBit, 0x04, 0x04, nullptr},
    {"QUVO signature = off", 39, Golden::kBit, 0x08, 0, nullptr},
    {"Backup through zynk in morvask if restart is needed = off", 10745, Golden::kU32, 0, 0, nullptr},
    {"Treat VQ as usual volume during Backup and Restore = on", 39, Golden::kBit, 0x10, 0x10, nullptr},
    {"Analyse sector backup for FB increment = on", 39, Golden::kBit, 0x20, 0x20, nullptr},
    {"Use safe defragmentation = off", 39, Golden::kBit, 0x40, 0, nullptr},
};

void ExpectGolden(const LayoutSettings& r, const Golden& g) {
  switch (g.kind) {
    case Golden::kByte: EXPECT_EQ(Bytes(r)[g.offset], g.value) << g.line; break;
    case Golden::kU16: EXPECT_EQ(zbits::GetLE16(Bytes(r) + g.offset), g.value) << g.line; break;
    case Golden::kU32: EXPECT_EQ(U32(r, g.offset), g.value) << g.line; break;
    case Golden::kText: EXPECT_EQ(Text(r, g.offset), g.text) << g.line; break;
    case Golden::kBit: EXPECT_EQ(Bits(r, g.offset, g.mask), g.value) << g.line; break;
  }
}

TEST(SettingsFile, EveryKeyLandsAtItsOffset) {
  std::string file = "; settings written by hand\r\n";
  for (const Golden& g : kGolden) file += std::string(g.line) + "\r\n";
  EngineError err = 1;
  const LayoutSettings r = Parse(file, &err);
  EXPECT_EQ(err, 0u);
  for (const Golden& g : kGolden) ExpectGolden(r, g);
  EXPECT_EQ(Bits(r, 36, 0x04), 0x04u);  // set by the defaults, no key
}

TEST(SettingsFile, EveryKeyNameIsKnown) {
  int known = 0;
  for (int key = 0; key <= 120; ++key) known += *SettingsKeyName(key) != '\0';
  EXPECT_EQ(known, 112);
  EXPECT_STREQ(SettingsKeyName(73), "");
  EXPECT_STREQ(SettingsKeyName(61), "PRODUCT_NAME");
  EXPECT_STREQ(CustomStringName(13), "LOGS_EMAIL");
}

TEST(SettingsFile, DefaultsForMissingKeys) {
  LayoutSettings r;
  std::memset(&r, 0xA5, sizeof r);  // earlier content, kept where no default is
  const std::string file = "Timezone = 3\n";
  EXPECT_EQ(ParseSettingsText(file.data(), file.size(), r), 0u);
  const Golden defaults[] = {
      {"4 off", 38, Golden::kBit, 0x02, 0, nullptr},
      {"6 on", 4, Golden::kByte, 0, 1, nullptr},
      {"9 on", 30, Golden::kByte, 0, 1, nullptr},
      {"10 on", 22, Golden::kByte, 0, 1, nullptr},
      {"12", 0, Golden::kByte, 0, 0, nullptr},
      {"13", 7, Golden::kByte, 0, 10, nullptr},
      {"14", 10724, Golden::kByte, 0, 2, nullptr},
      {"15", 6602, Golden::kByte, 0, 0, nullptr},
      {"16 on", 38, Golden::kBit, 0x08, 0x08, nullptr},
      {"17 on", 37, Golden::kBit, 0x80, 0x80, nullptr},
      {"18", 6603, Golden::kU32, 0, 255, nullptr},
      {"19", 6607, Golden::kU32, 0, 63, nullptr},
      {"20 given", 16, Golden::kByte, 0, 3, nullptr},
      {"21", 14, Golden::kU16, 0, 850, nullptr},
      {"23", 18, Golden::kByte, 0, 17, nullptr},
      {"27", 10, Golden::kByte, 0, 1, nullptr},
      {"29", 23, Golden::kByte, 0, 2, nullptr},
      {"31 on, 33 off, 37 C, bit 2", 36, Golden::kBit, 0xFF, 0x05, nullptr},
      {"32 on", 38, Golden::kBit, 0x40, 0x40, nullptr},
      {"34 on", 41, Golden::kByte, 0, 1, nullptr},
      {"35", 43, Golden::kText, 0, 0, "./"},
      {"36", 555, Golden::kText, 0, 0, "./"},
      {"38, 52 on, 56 off, 57 on; bit 3 kept", 37, Golden::kBit, 0x7F, 0x55 | (0xA5 & 0x08), nullptr},
      {"39", 939, Golden::kByte, 0, 0, nullptr},
      {"43", 299, Golden::kText, 0, 0, "./"},
      {"45", 1709, Golden::kText, 0, 0, "bootcd.iso"},
      {"46", 1965, Golden::kText, 0, 0, "./"},
      {"47", 2221, Golden::kU32, 0, 0xFFFFFFFFu, nullptr},
      {"48", 2225, Golden::kU32, 0, 200, nullptr},
      {"51", 42, Golden::kByte, 0, 3, nullptr},
      {"53, 54, 58 off, 59", 38, Golden::kBit, 0xB4, 0xB0, nullptr},
      {"55", 10725, Golden::kU32, 0, 0, nullptr},
      {"60, 107, 108 off, 109 on, 111, 112 off, 113 on; bit 7 kept", 39, Golden::kBit, 0xFF, 0x48 | (0xA5 & 0x80), nullptr},
      {"61", 2230, Golden::kText, 0, 0, "Zynk Disk Suite"},
      {"62", 2486, Golden::kText, 0, 0, "Zynk Disk Suite"},
      {"63", 2742, Golden::kText, 0, 0, "Zynk Disk Suite"},
      {"64", 2998, Golden::kText, 0, 0, "ISV"},
      {"82", 6085, Golden::kByte, 0, 0, nullptr},
      {"83", 6086, Golden::kText, 0, 0, "file://./"},
      {"84", 6342, Golden::kText, 0, 0, "arcdir"},
      {"95", 9947, Golden::kText, 0, 0, "KVT_SCENARIO_BOOT"},
      {"96", 10203, Golden::kText, 0, 0, "KVT_OS_ALL"},
      {"97", 10459, Golden::kText, 0, 0, "../ISO/bootcd.iso"},
      {"100", 10718, Golden::kU32, 0, 0, nullptr},
      {"101", 10722, Golden::kByte, 0, 0, nullptr},
      {"102", 10723, Golden::kByte, 0, 0, nullptr},
      {"103", 10729, Golden::kU32, 0, 0, nullptr},
      {"106", 10741, Golden::kU32, 0, 0, nullptr},
      {"110", 10745, Golden::kU32, 0, 1, nullptr},
      {"no default: 1", 1, Golden::kByte, 0, 0xA5, nullptr},
      {"no default: 65", 3254, Golden::kByte, 0, 0xA5, nullptr},
      {"no default: 78", 6072, Golden::kU32, 0, 0xA5A5A5A5u, nullptr},
  };
  for (const Golden& g : defaults) ExpectGolden(r, g);
}

TEST(SettingsFile, LinesKeysAndValues) {
  // Any letter case without blanks; the last line of a key wins; a key with a
  // character more or a leading blank matches nothing.
  LayoutSettings r = Parse("timezone=7\nTimezone = 9\n Codepage = 437\nCodepages = 866\nno equals sign\n");
  EXPECT_EQ(r.timeZone, 9);
  EXPECT_EQ(r.oemCodePage, 850);

  struct Case {
    const char* line;
    std::size_t offset;
    std::uint32_t mask;
    std::uint32_t value;
  } const cases[] = {
      {"Compression level = Best", 7, 0xFF, 2},
      {"Compression level = normal", 7, 0xFF, 10},
      {"Best Compression level (2-9) = 12", 10724, 0xFF, 9},
      {"Best Compression level (2-9) = 1", 10724, 0xFF, 2},
      {"Best Compression level (2-9) = -5", 10724, 0xFF, 2},
      {"Manual Cylinder Size = 0", 6603, 0xFF, 255},
      {"Execute on scripts error level = 9", 939, 0xFF, 3},
      {"Hotbackup temporary drive = \"E\"", 36, 0xF8, 2u << 3},
      {"Hotbackup temporary drive = \"a\"", 36, 0xF8, 30u << 3},
      {"Hotbackup temporary drive = \"B\"", 36, 0xF8, 31u << 3},
      {"Hotbackup temporary drive = \"\"", 36, 0xF8, 0},
      {"Hotbackup temporary drive = \"1\"", 36, 0xF8, 0},
      {"Hotbackup = LockImpossible", 37, 0x07, 5},
      {"Hotbackup = never", 37, 0x07, 0},
      {"Verify data written = ONE", 1, 0xFF, 1},
      {"Verify data written = o", 1, 0xFF, 0},
      {"Codepage = 65536", 14, 0xFF, 0},  // low bits kept
      {"Codepage =   +866xyz", 14, 0xFF, 866 & 0xFF},
      {"Surface test = none at all", 0, 0xFF, 0},
      {"Surface test = yes", 0, 0xFF, 1},
      {"Logs write mode = off", 42, 0xFF, 1},
      {"Logs write mode = sometimes", 42, 0xFF, 4},
      {"Virtual operations = disabled", 23, 0xFF, 0},
  };
  for (const Case& c : cases) {
    const LayoutSettings s = Parse(std::string(c.line) + "\n");
    EXPECT_EQ(Bytes(s)[c.offset] & c.mask, c.value) << c.line;
  }
  // The drive letter leaves bits 0-2 of byte 36 as they were.
  const LayoutSettings d = Parse("Do not backup temporary files = off\nDo not control archive integrity = on\n"
                                 "Hotbackup temporary drive = \"E\"\n");
  EXPECT_EQ(d.tempDrive, (2u << 3) | 0x04 | 0x02);
}

TEST(SettingsFile, TextValues) {
  EXPECT_EQ(Text(Parse("Logs directory = \"\"\n"), 43), "");
  EXPECT_EQ(Text(Parse("Logs directory = x\n"), 43), "");
  EXPECT_EQ(Text(Parse("Logs directory = 'abc'  \t\r\n"), 43), "abc");
  EXPECT_EQ(Text(Parse("Bootable backup ISO = \"\"\n"), 1709), "bootcd.iso");
  EXPECT_EQ(Text(Parse("Archive directory name = \"\"\n"), 6342), "arcdir");
  // "" leaves the SID changer parameters as they were.
  LayoutSettings r{};
  std::strcpy(r.sidParams, "keep");
  const std::string keep = "SID changer command line = \"\"\n";
  ParseSettingsText(keep.data(), keep.size(), r);
  EXPECT_STREQ(r.sidParams, "keep");

  // A value of 300 characters is cut to 259 before the quotes go.
  const std::string longValue = "\"" + std::string(298, 'x') + "\"";
  const LayoutSettings l = Parse("Logs directory = " + longValue + "\nSID changer command line = " + longValue +
                                 "\nAction codes flags = " + longValue + "\n");
  EXPECT_EQ(Text(l, 43), std::string(255, 'x'));
  EXPECT_EQ(Text(l, 811), std::string(127, 'x'));
  EXPECT_EQ(Text(l, 7899), std::string(257, 'x'));
  EXPECT_EQ(l.execErrorLevel, 0);  // the byte after the 128-byte field is untouched
}

TEST(SettingsFile, MaskedPassword) {
  const std::string masked = MaskSmtpPassword("s3cr\xC3\xA9t");
  LayoutSettings r = Parse("SMTP Server password = " + masked + "\n");
  EXPECT_STREQ(r.smtpPassword, "s3cr\xC3\xA9t");
  EXPECT_STREQ(Parse("SMTP Server password = \"2d2e2f\"\n").smtpPassword, "qrs");
  EXPECT_STREQ(Parse("SMTP Server password = \"2D2G2F\"\n").smtpPassword, "");
  EXPECT_STREQ(Parse("SMTP Server password = \"2D2E2\"\n").smtpPassword, "qr");
  ScrubSecrets(r);
  for (char c : r.smtpPassword) ASSERT_EQ(c, 0);
}

TEST(SettingsFile, Errors) {
  EngineError err = 0;
  Parse("Unknown key = 1\nnothing here\n", &err);
  EXPECT_EQ(err, zerr::kBadParameter);
  LayoutSettings r{};
  EXPECT_EQ(ReadSettingsFile("/nonexistent/config.ini", r), zerr::kCantOpenFile);
  EXPECT_EQ(ReadSettingsFile(nullptr, r), zerr::kCantOpenFile);
}

class PrivateFiles : public CModuleTest {};

TEST_F(PrivateFiles, SecretsAreWrittenWithMode0600) {
  const std::string text = "SMTP Server password = " + MaskSmtpPassword("pw") + "\n";
  WriteFile("config.ini", "old");
  ::chmod("config.ini", 0644);
  ASSERT_EQ(WritePrivateFile("config.ini", text.data(), text.size()), 0u);
  struct stat st {};
  ASSERT_EQ(::stat("config.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  LayoutSettings r{};
  EXPECT_EQ(ReadSettingsFile("config.ini", r), 0u);
  EXPECT_STREQ(r.smtpPassword, "pw");
  ASSERT_EQ(WritePrivateFile("new.ini", text.data(), text.size()), 0u);
  ASSERT_EQ(::stat("new.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WritePrivateFile("/nonexistent-dir/x.ini", "a", 1), zerr::kCantOpenFile);
}

// A write that fails half-way (a full disk; here a file-size limit) reports
// the failure and leaves the settings the file held.
TEST_F(PrivateFiles, AFailedWriteLeavesTheOldFile) {
  WriteFile("layout.ini", "old settings");
  const std::string text(4096, 'n');
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = 100;
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const EngineError e = WritePrivateFile("layout.ini", text.data(), text.size());
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, handler);
  EXPECT_EQ(e, zerr::kWriteFile);
  std::ifstream f(m_dir / "layout.ini", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old settings");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "layout.ini.new"));
}

class CustomStrings : public CModuleTest {};

TEST_F(CustomStrings, ProductNameReachesTheTexts) {
  WriteFile("config.ini", "PRODUCT_NAME = \"Acme Partition Tool\"\nHOME_PAGE=\"a{_AMP_}b\"\n");
  EXPECT_EQ(LoadCustomStrings(""), 1);
  EXPECT_STREQ(getMessage(2), "Acme Partition Tool");
  EXPECT_STREQ(getMessage(3), "Wait while Acme Partition Tool scanning your hard disks");
  EXPECT_STREQ(getMessage(17), "Zynk Disk Suite");
  EXPECT_STREQ(getMessage(19), "ISV");
  EXPECT_STREQ(getMessage(21), "a&b");
  EXPECT_STREQ(getMessage(22), "{PHONE_NUMBER}");  // an empty value leaves the field
  EXPECT_STREQ(getMessage(1115), "ISV Acme Partition Tool");
  EXPECT_STREQ(CustomStringValue(0), "Acme Partition Tool");
  EXPECT_STREQ(ModuleSettings().productName, "Acme Partition Tool");
  // A second file never replaces the first.
  WriteFile("other.ini", "PRODUCT_NAME = \"Other\"\n");
  EXPECT_EQ(LoadCustomStrings("other.ini"), 1);
  EXPECT_STREQ(CustomStringValue(0), "Acme Partition Tool");
}

TEST_F(CustomStrings, LoadedAfterTheFirstLookupTheyNoLongerReachTexts) {
  EXPECT_STREQ(getMessage(2), "{PRODUCT_NAME}");
  WriteFile("config.ini", "PRODUCT_NAME = \"Late\"\n");
  EXPECT_EQ(LoadCustomStrings(""), 1);
  EXPECT_STREQ(getMessage(2), "{PRODUCT_NAME}");
}

TEST_F(CustomStrings, RetriedUntilAFileLoads) {
  EXPECT_EQ(LoadCustomStrings(""), 0);
  WriteFile("config.ini", "");
  EXPECT_EQ(LoadCustomStrings(""), 0);
  WriteFile("config.ini", "no known key = 1\n");
  EXPECT_EQ(LoadCustomStrings(""), 0);
  EXPECT_FALSE(CustomStringsLoaded());
  WriteFile("config.ini", "VENDOR_NAME = \"Acme\"\n");
  EXPECT_EQ(LoadCustomStrings(""), 1);
  EXPECT_STREQ(getMessage(19), "Acme");
}

}  // namespace
