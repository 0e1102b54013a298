#include "vossel/SettingsKeys.h"

#include <strings.h>

#include <cstring>

#include "vossel/LayoutSettings.h"

namespace vossel {
namespace {

constexpr WordChoice kSurfaceTest[] = {{"None", 0}, {"Extreme", 2}};
constexpr WordChoice kCompression[] = {{"None", 0}, {"Fast", 1}, {"Normal", 10}};
constexpr WordChoice kChsMode[] = {{"MBR", 1}, {"Manual", 2}};
constexpr WordChoice kSidChanger[] = {{"Manual", 0}};
constexpr WordChoice kVirtualOps[] = {{"Enabled", 1}, {"Disabled", 0}};
constexpr WordChoice kHotBackup[] = {{"optional", 4}, {"always", 6}, {"lockimpossible", 5}};
constexpr WordChoice kBootable[] = {{"first", 1}, {"every", 2}};
constexpr WordChoice kLogsMode[] = {{"Off", 1}, {"Always", 2}, {"Operation", 3}};

constexpr int kNoDefault = 0x7FFFFFFF;

constexpr SettingsKey Flag(int key, const char* name, std::uint16_t off, int def = kNoDefault, std::uint8_t width = 1) {
  return {key, name, ValueForm::kFlag, off, width, 0, 0, 0, nullptr, 0, 0, NumberRule::kNone, 0, 0,
          def != kNoDefault, def == kNoDefault ? 0 : def, nullptr, nullptr, false};
}
constexpr SettingsKey Bit(int key, const char* name, std::uint16_t off, int bit, int def = kNoDefault) {
  return {key, name, ValueForm::kFlag, off, 1, static_cast<std::uint8_t>(1u << bit), static_cast<std::uint8_t>(bit), 0,
          nullptr, 0, 0, NumberRule::kNone, 0, 0, def != kNoDefault, def == kNoDefault ? 0 : def, nullptr, nullptr, false};
}
constexpr SettingsKey Number(int key, const char* name, std::uint16_t off, std::uint8_t width, int def = kNoDefault,
                             NumberRule rule = NumberRule::kNone, int a = 0, int b = 0) {
  return {key, name, ValueForm::kNumber, off, width, 0, 0, 0, nullptr, 0, 0, rule, a, b,
          def != kNoDefault, def == kNoDefault ? 0 : def, nullptr, nullptr, false};
}
constexpr SettingsKey Text(int key, const char* name, std::uint16_t off, const char* def = nullptr,
                           std::uint16_t limit = 255, const char* emptyText = nullptr, bool keepOnQuotes = false) {
  return {key, name, ValueForm::kText, off, 0, 0, 0, limit, nullptr, 0, 0, NumberRule::kNone, 0, 0,
          def != nullptr, 0, def, emptyText, keepOnQuotes};
}
template <std::size_t N>
constexpr SettingsKey Word(int key, const char* name, std::uint16_t off, const WordChoice (&words)[N], int otherwise,
                           int def = kNoDefault, std::uint8_t mask = 0) {
  return {key, name, ValueForm::kWord, off, 1, mask, 0, 0, words, static_cast<std::uint8_t>(N), otherwise,
          NumberRule::kNone, 0, 0, def != kNoDefault, def == kNoDefault ? 0 : def, nullptr, nullptr, false};
}

// Default product names are neutral texts of this system's own.
constexpr const char* kDefaultProductName = "Zynk Disk Suite";
constexpr const char* kDefaultVendorName = "ISV";

constexpr SettingsKey kKeys[] = {
    Flag(1, "Verify data written", 1),
    Flag(2, "Copy all sectors 1:1", 2),
    Bit(3, "HDD raw copy", 38, 0),
    Bit(4, "Increment copy", 38, 1, 0),
    Flag(5, "FAT 64K clusters for NT", 3),
    Flag(6, "Do not hide target primary partitions after copy/restore", 4, 1),
    Flag(7, "Try to access non-BIOS cylinders", 6),
    Flag(8, "Do not ask volume label to delete partition", 11),
    Flag(9, "Convert FAT16 to FAT32 automatically", 30, 1),
    Flag(10, "Fail safe mode", 22, 1),
    Flag(11, "1-based numeration of hard disks", 26),
    Word(12, "Surface test", 0, kSurfaceTest, 1, 0),
    Word(13, "Compression level", 7, kCompression, 2, 10),
    Number(14, "Best Compression level (2-9)", 10724, 1, 2, NumberRule::kClamp, 2, 9),
    Word(15, "CHS Mode", 6602, kChsMode, 0, 0),
    Bit(16, "Operate over CHS", 38, 3, 1),
    Bit(17, "Inherit Geometry", 37, 7, 1),
    Number(18, "Manual Cylinder Size", 6603, 4, 255, NumberRule::kZeroBecomes, 255),
    Number(19, "Manual Track Size", 6607, 4, 63, NumberRule::kZeroBecomes, 63),
    Number(20, "Timezone", 16, 1),
    Number(21, "Codepage", 14, 2, 850),
    Number(22, "Use manual settings", 17, 1),
    Number(23, "Language number", 18, 1, 17),
    Flag(24, "Confirm settings before NTFS <-> FAT/FAT32 conversion", 19),
    Flag(25, "Perform SID changing after disk copy", 8),
    Flag(26, "Perform SID changing after partition copy", 9),
    Word(27, "SID changer mode", 10, kSidChanger, 1, 1),
    Text(28, "SID changer command line", 811, nullptr, 127, nullptr, true),
    Word(29, "Virtual operations", 23, kVirtualOps, 2, 2),
    Flag(30, "Close progress dialog automatically", 40),
    Bit(31, "Do not backup temporary files", 36, 0, 1),
    Bit(32, "Do not backup archive files", 38, 6, 1),
    Bit(33, "Do not control archive integrity", 36, 1, 0),
    Flag(34, "Flush logs after each operation", 41, 1),
    Text(35, "Logs directory", 43, "./"),
    Text(36, "Resource library", 555, "./"),
    {37, "Hotbackup temporary drive", ValueForm::kDrive, 36, 1, 0xF8, 3, 0, nullptr, 0, 0, NumberRule::kNone, 0, 0,
     true, 0, nullptr, nullptr, true},
    Word(38, "Hotbackup", 37, kHotBackup, 0, 5, zlayout::kHotBackupMask),
    Number(39, "Execute on scripts error level", 939, 1, 0, NumberRule::kAtLeastBecomes, 4, 3),
    Text(40, "Execute on backup started", 940),
    Text(41, "Execute on snapshot taken", 1196),
    Text(42, "Execute on backup done", 1452),
    Text(43, "Restart directory", 299, "./"),
    Word(44, "Bootable backup", 1708, kBootable, 0),
    Text(45, "Bootable backup ISO", 1709, "bootcd.iso", 255, "bootcd.iso"),
    Text(46, "ISO directory", 1965, "./"),
    Number(47, "DVD maximum size (MB)", 2221, 4, -1, NumberRule::kZeroBecomes, -1),
    Number(48, "DVD reserved size (MB)", 2225, 4, 200, NumberRule::kZeroBecomes, 200),
    Number(49, "Fragment size to write backup file (Bytes)", 32, 4),
    Flag(50, "Burn entire disc", 2229),
    Word(51, "Logs write mode", 42, kLogsMode, 4, 3),
    Bit(52, "EPRs order as list", 37, 4, 1),
    Bit(53, "EPR to cylinder start", 38, 4, 1),
    Bit(54, "Faked First EPR", 38, 5, 1),
    Number(55, "EPR Offset (Sectors)", 10725, 4, 0),
    Bit(56, "Use VSS", 37, 5, 0),
    Bit(57, "Use Syn VSS for multiple volumes", 37, 6, 1),
    Bit(58, "Auto restore logical", 38, 2, 0),
    Bit(59, "Round over 8Gb CHS", 38, 7, 1),
    Bit(60, "Write partitions list to MBR directly", 39, 0, 0),
    Text(61, "PRODUCT_NAME", 2230, kDefaultProductName),
    Text(62, "SHORT_NAME", 2486, kDefaultProductName),
    Text(63, "SHORTEST_NAME", 2742, kDefaultProductName),
    Text(64, "VENDOR_NAME", 2998, kDefaultVendorName),
    Text(65, "PHONE_NUMBER", 3254),
    Text(66, "COPYRIGHT_STRING", 3510),
    Text(67, "HELP_FILE_NAME", 3766),
    Text(68, "RKEY_NAME", 4022),
    Text(69, "HOME_PAGE", 4278),
    Text(70, "PRODUCT_PAGE", 4534),
    Text(71, "SUPPORT_KNOWLEDGE_BASE", 4790),
    Text(72, "UPDATE_PAGE", 5046),
    Text(74, "PIF_DIR_NAME", 5558),
    Text(75, "LOGS_EMAIL", 5814),
    Flag(76, "Set image file names automatically", 6070),
    Flag(77, "Enable image split", 6071),
    Number(78, "Image split size (MB)", 6072, 4, kNoDefault, NumberRule::kZeroBecomes, 2000),
    Number(79, "CDR buffer size (MB)", 6076, 4),
    Flag(80, "Verify after burn", 6080),
    Number(81, "CDR recording speed", 6081, 4),
    Flag(82, "Archive directory disabled", 6085, 0),
    Text(83, "Archive directory location", 6086, "file://./", 255, "file://./"),
    Text(84, "Archive directory name", 6342, "arcdir", 255, "arcdir"),
    Number(85, "Default wipe method", 6598, 4),
    Text(86, "SMTP Server address", 6611),
    Text(87, "Sender e-mail address", 6867),
    Text(88, "SMTP Server login", 7123),
    {89, "SMTP Server password", ValueForm::kMasked, 7379, 0, 0, 0, 255, nullptr, 0, 0, NumberRule::kNone, 0, 0,
     false, 0, nullptr, nullptr, false},
    Text(90, "Notification e-mail address", 7635),
    Number(91, "Mail notification format", 7891, 4),
    Number(92, "Mail flags", 7895, 4),
    Text(93, "Action codes flags", 7899, nullptr, 2047),
    Flag(94, "KVT install bm forced", 10716),
    Text(95, "KVT scenario type", 9947, "KVT_SCENARIO_BOOT"),
    Text(96, "KVT os type", 10203, "KVT_OS_ALL"),
    Text(97, "KVT source iso path", 10459, "../ISO/bootcd.iso"),
    Flag(98, "KVT need install kvt", 10715),
    Flag(99, "Create bootable backup vorlane", 10717),
    Number(100, "Maximum drives to show", 10718, 4, 0),
    Flag(101, "Create 8.3 names", 10722, 0),
    Flag(102, "Increment serial number", 10723, 0),
    Flag(103, "Do not correct boot.ini files", 10729, 0, 4),
    Flag(104, "Write logs into Morvask", 10733, 0, 4),
    Flag(105, "Show Playout option in backup dialog", 10737, 0, 4),
    Flag(106, "Set Vista NTFS bootcode", 10741, 0, 4),
    Bit(107, "Reboot to KVT", 39, 1, 0),
    Bit(108, "Universal Restore", 39, 2, 0),
    Bit(109, "QUVO signature", 39, 3, 1),
    Flag(110, "Backup through zynk in morvask if restart is needed", 10745, 1, 4),
    Bit(111, "Treat VQ as usual volume during Backup and Restore", 39, 4, 0),
    Bit(112, "Analyse sector backup for FB increment", 39, 5, 0),
    Bit(113, "Use safe defragmentation", 39, 6, 1),
};

}  // namespace

const SettingsKey* SettingsKeys(std::size_t& count) {
  count = sizeof kKeys / sizeof kKeys[0];
  return kKeys;
}

const SettingsKey* FindSettingsKey(const char* name, std::size_t length) {
  for (const SettingsKey& k : kKeys) {
    if (std::strlen(k.name) == length && strncasecmp(k.name, name, length) == 0) return &k;
  }
  return nullptr;
}

}  // namespace vossel
