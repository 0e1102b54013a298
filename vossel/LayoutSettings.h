#pragma once
// The engine's settings record: every option of the engine and of the programs
// around it, kept whole in layout.ini and filled from config.ini by the message
// module. Byte-packed, little-endian; unnamed gaps keep whatever was loaded and
// are written back unchanged.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

struct ZPACKED LayoutSettings {
  std::uint8_t surfaceTest;         // 0: 0 off; >> 1 gives the write check
  std::uint8_t verify;              // 1
  std::uint8_t copyOneToOne;        // 2
  std::uint8_t allow64kCluster;     // 3
  std::uint8_t doNotHideTarget;     // 4
  std::uint8_t copyInsteadOfMove;   // 5
  std::uint8_t bigDrives;           // 6
  std::uint8_t compressionLevel;    // 7
  std::uint8_t sidAfterDisk;        // 8
  std::uint8_t sidAfterPartition;   // 9
  std::uint8_t defaultSidChanger;   // 10
  std::uint8_t noDelLabel;          // 11
  LES16 timeShift;                  // 12
  LE16 oemCodePage;                 // 14
  std::uint8_t timeZone;            // 16: index of the time-zone list
  std::uint8_t regionalFlags;       // 17: bits 0 and 1
  std::uint8_t langNumber;          // 18
  std::uint8_t confirmRegional;     // 19: show the regional dialog first
  std::uint8_t slaveCfg;            // 20
  std::uint8_t notForSlave;         // 21
  std::uint8_t enableRestart;       // 22
  std::uint8_t enableVirtualDb;     // 23
  std::uint8_t imported24;          // 24: from layout.cfg, not interpreted
  std::uint8_t imported25;          // 25
  std::uint8_t oneBasedDiskNumbers; // 26
  std::uint8_t imported27;          // 27
  LE16 imported28;                  // 28
  std::uint8_t autoConvertToFat32;  // 30
  std::uint8_t bufferSize2k;        // 31: archive I/O buffer in 2,048-byte units
  LE32 fragmentSize;                // 32
  std::uint8_t tempDrive;           // 36: bits 3-7 drive from C; bits 0-2 flags
  std::uint8_t hotBackup;           // 37: bits 0-2 mode; 3 loaded; 4; 5; 6; 7
  std::uint8_t hddRawProcess;       // 38: option bits
  std::uint8_t optionBits39;        // 39: option bits
  std::uint8_t closeProgress;       // 40
  std::uint8_t flushLogs;           // 41
  std::uint8_t logMode;             // 42
  char logsDirectory[256];          // 43
  char restartDirectory[256];       // 299
  char resourceLibrary[256];        // 555
  char sidParams[128];              // 811
  std::uint8_t execErrorLevel;      // 939
  char execBackupStarted[256];      // 940
  char execSnapshotTaken[256];      // 1196
  char execBackupDone[256];         // 1452
  std::uint8_t bootableBackup;      // 1708
  char bootCdIso[256];              // 1709
  char isoDirectory[256];           // 1965
  LES32 dvdMaxSize;                 // 2221
  LES32 dvdReservedSize;            // 2225
  std::uint8_t burnEntireDisc;      // 2229
  char productName[256];            // 2230
  char shortName[256];              // 2486
  char shortestName[256];           // 2742
  char vendorName[256];             // 2998
  char phoneNumber[256];            // 3254
  char copyrightString[256];        // 3510
  char helpFileName[256];           // 3766
  char rkeyName[256];               // 4022
  char homePage[256];               // 4278
  char productPage[256];            // 4534
  char supportKnowledgeBase[256];   // 4790
  char updatePage[256];             // 5046
  char reserved5302[256];           // 5302: no key
  char pifDirName[256];             // 5558
  char logsEmail[256];              // 5814
  std::uint8_t autoImageNames;      // 6070
  std::uint8_t enableImageSplit;    // 6071
  LE32 imageSplitSize;              // 6072
  LE32 cdrBufferSize;               // 6076
  std::uint8_t verifyAfterBurn;     // 6080
  LE32 cdrSpeed;                    // 6081
  std::uint8_t archiveDirDisabled;  // 6085
  char archiveDirLocation[256];     // 6086
  char archiveDirName[256];         // 6342
  LE32 defaultWipeMethod;           // 6598
  std::uint8_t chsMode;             // 6602: 0 device, 1 from MBR, 2 manual
  LE32 manualHeads;                 // 6603
  LE32 manualSectorsPerTrack;       // 6607
  char smtpServer[256];             // 6611
  char senderEmail[256];            // 6867
  char smtpLogin[256];              // 7123
  char smtpPassword[256];           // 7379: a secret; never log or dump it
  char notificationEmail[256];      // 7635
  LE32 mailFormat;                  // 7891
  LE32 mailFlags;                   // 7895
  char actionAnswers[2048];         // 7899: "code:value," pairs
  char kvtScenario[256];            // 9947
  char kvtOsType[256];              // 10203
  char kvtSourceIso[256];           // 10459
  std::uint8_t kvtInstallPending;   // 10715
  std::uint8_t kvtInstallBmForced;  // 10716
  std::uint8_t kvtIntoVorlane;      // 10717
  LE32 maxDrives;                   // 10718
  std::uint8_t shortNames83;        // 10722
  std::uint8_t incrementSerial;     // 10723
  std::uint8_t bestCompression;     // 10724
  LE32 eprOffset;                   // 10725
  LE32 noBootIniCorrection;         // 10729
  LE32 logsIntoMorvask;             // 10733
  LE32 showPlayoutOption;           // 10737
  LE32 vistaNtfsBootCode;           // 10741
  LE32 backupThroughZynk;           // 10745
};
ZRECORD_SIZE(LayoutSettings, 10749);
ZRECORD_OFFSET(LayoutSettings, surfaceTest, 0);
ZRECORD_OFFSET(LayoutSettings, verify, 1);
ZRECORD_OFFSET(LayoutSettings, copyOneToOne, 2);
ZRECORD_OFFSET(LayoutSettings, allow64kCluster, 3);
ZRECORD_OFFSET(LayoutSettings, doNotHideTarget, 4);
ZRECORD_OFFSET(LayoutSettings, copyInsteadOfMove, 5);
ZRECORD_OFFSET(LayoutSettings, bigDrives, 6);
ZRECORD_OFFSET(LayoutSettings, compressionLevel, 7);
ZRECORD_OFFSET(LayoutSettings, sidAfterDisk, 8);
ZRECORD_OFFSET(LayoutSettings, sidAfterPartition, 9);
ZRECORD_OFFSET(LayoutSettings, defaultSidChanger, 10);
ZRECORD_OFFSET(LayoutSettings, noDelLabel, 11);
ZRECORD_OFFSET(LayoutSettings, timeShift, 12);
ZRECORD_OFFSET(LayoutSettings, oemCodePage, 14);
ZRECORD_OFFSET(LayoutSettings, timeZone, 16);
ZRECORD_OFFSET(LayoutSettings, regionalFlags, 17);
ZRECORD_OFFSET(LayoutSettings, langNumber, 18);
ZRECORD_OFFSET(LayoutSettings, confirmRegional, 19);
ZRECORD_OFFSET(LayoutSettings, slaveCfg, 20);
ZRECORD_OFFSET(LayoutSettings, notForSlave, 21);
ZRECORD_OFFSET(LayoutSettings, enableRestart, 22);
ZRECORD_OFFSET(LayoutSettings, enableVirtualDb, 23);
ZRECORD_OFFSET(LayoutSettings, imported24, 24);
ZRECORD_OFFSET(LayoutSettings, imported25, 25);
ZRECORD_OFFSET(LayoutSettings, oneBasedDiskNumbers, 26);
ZRECORD_OFFSET(LayoutSettings, imported27, 27);
ZRECORD_OFFSET(LayoutSettings, imported28, 28);
ZRECORD_OFFSET(LayoutSettings, autoConvertToFat32, 30);
ZRECORD_OFFSET(LayoutSettings, bufferSize2k, 31);
ZRECORD_OFFSET(LayoutSettings, fragmentSize, 32);
ZRECORD_OFFSET(LayoutSettings, tempDrive, 36);
ZRECORD_OFFSET(LayoutSettings, hotBackup, 37);
ZRECORD_OFFSET(LayoutSettings, hddRawProcess, 38);
ZRECORD_OFFSET(LayoutSettings, optionBits39, 39);
ZRECORD_OFFSET(LayoutSettings, closeProgress, 40);
ZRECORD_OFFSET(LayoutSettings, flushLogs, 41);
ZRECORD_OFFSET(LayoutSettings, logMode, 42);
ZRECORD_OFFSET(LayoutSettings, logsDirectory, 43);
ZRECORD_OFFSET(LayoutSettings, restartDirectory, 299);
ZRECORD_OFFSET(LayoutSettings, resourceLibrary, 555);
ZRECORD_OFFSET(LayoutSettings, sidParams, 811);
ZRECORD_OFFSET(LayoutSettings, execErrorLevel, 939);
ZRECORD_OFFSET(LayoutSettings, execBackupStarted, 940);
ZRECORD_OFFSET(LayoutSettings, execSnapshotTaken, 1196);
ZRECORD_OFFSET(LayoutSettings, execBackupDone, 1452);
ZRECORD_OFFSET(LayoutSettings, bootableBackup, 1708);
ZRECORD_OFFSET(LayoutSettings, bootCdIso, 1709);
ZRECORD_OFFSET(LayoutSettings, isoDirectory, 1965);
ZRECORD_OFFSET(LayoutSettings, dvdMaxSize, 2221);
ZRECORD_OFFSET(LayoutSettings, dvdReservedSize, 2225);
ZRECORD_OFFSET(LayoutSettings, burnEntireDisc, 2229);
ZRECORD_OFFSET(LayoutSettings, productName, 2230);
ZRECORD_OFFSET(LayoutSettings, shortName, 2486);
ZRECORD_OFFSET(LayoutSettings, shortestName, 2742);
ZRECORD_OFFSET(LayoutSettings, vendorName, 2998);
ZRECORD_OFFSET(LayoutSettings, phoneNumber, 3254);
ZRECORD_OFFSET(LayoutSettings, copyrightString, 3510);
ZRECORD_OFFSET(LayoutSettings, helpFileName, 3766);
ZRECORD_OFFSET(LayoutSettings, rkeyName, 4022);
ZRECORD_OFFSET(LayoutSettings, homePage, 4278);
ZRECORD_OFFSET(LayoutSettings, productPage, 4534);
ZRECORD_OFFSET(LayoutSettings, supportKnowledgeBase, 4790);
ZRECORD_OFFSET(LayoutSettings, updatePage, 5046);
ZRECORD_OFFSET(LayoutSettings, reserved5302, 5302);
ZRECORD_OFFSET(LayoutSettings, pifDirName, 5558);
ZRECORD_OFFSET(LayoutSettings, logsEmail, 5814);
ZRECORD_OFFSET(LayoutSettings, autoImageNames, 6070);
ZRECORD_OFFSET(LayoutSettings, enableImageSplit, 6071);
ZRECORD_OFFSET(LayoutSettings, imageSplitSize, 6072);
ZRECORD_OFFSET(LayoutSettings, cdrBufferSize, 6076);
ZRECORD_OFFSET(LayoutSettings, verifyAfterBurn, 6080);
ZRECORD_OFFSET(LayoutSettings, cdrSpeed, 6081);
ZRECORD_OFFSET(LayoutSettings, archiveDirDisabled, 6085);
ZRECORD_OFFSET(LayoutSettings, archiveDirLocation, 6086);
ZRECORD_OFFSET(LayoutSettings, archiveDirName, 6342);
ZRECORD_OFFSET(LayoutSettings, defaultWipeMethod, 6598);
ZRECORD_OFFSET(LayoutSettings, chsMode, 6602);
ZRECORD_OFFSET(LayoutSettings, manualHeads, 6603);
ZRECORD_OFFSET(LayoutSettings, manualSectorsPerTrack, 6607);
ZRECORD_OFFSET(LayoutSettings, smtpServer, 6611);
ZRECORD_OFFSET(LayoutSettings, senderEmail, 6867);
ZRECORD_OFFSET(LayoutSettings, smtpLogin, 7123);
ZRECORD_OFFSET(LayoutSettings, smtpPassword, 7379);
ZRECORD_OFFSET(LayoutSettings, notificationEmail, 7635);
ZRECORD_OFFSET(LayoutSettings, mailFormat, 7891);
ZRECORD_OFFSET(LayoutSettings, mailFlags, 7895);
ZRECORD_OFFSET(LayoutSettings, actionAnswers, 7899);
ZRECORD_OFFSET(LayoutSettings, kvtScenario, 9947);
ZRECORD_OFFSET(LayoutSettings, kvtOsType, 10203);
ZRECORD_OFFSET(LayoutSettings, kvtSourceIso, 10459);
ZRECORD_OFFSET(LayoutSettings, kvtInstallPending, 10715);
ZRECORD_OFFSET(LayoutSettings, kvtInstallBmForced, 10716);
ZRECORD_OFFSET(LayoutSettings, kvtIntoVorlane, 10717);
ZRECORD_OFFSET(LayoutSettings, maxDrives, 10718);
ZRECORD_OFFSET(LayoutSettings, shortNames83, 10722);
ZRECORD_OFFSET(LayoutSettings, incrementSerial, 10723);
ZRECORD_OFFSET(LayoutSettings, bestCompression, 10724);
ZRECORD_OFFSET(LayoutSettings, eprOffset, 10725);
ZRECORD_OFFSET(LayoutSettings, noBootIniCorrection, 10729);
ZRECORD_OFFSET(LayoutSettings, logsIntoMorvask, 10733);
ZRECORD_OFFSET(LayoutSettings, showPlayoutOption, 10737);
ZRECORD_OFFSET(LayoutSettings, vistaNtfsBootCode, 10741);
ZRECORD_OFFSET(LayoutSettings, backupThroughZynk, 10745);
static_assert(std::is_trivially_copyable_v<LayoutSettings>);

// Bits of the flag bytes, as the settings name them.
namespace zlayout {
inline constexpr std::uint8_t kTempDriveShift = 3;        // byte 36 bits 3-7
inline constexpr std::uint8_t kNoBackupTempFiles = 0x01;  // byte 36
inline constexpr std::uint8_t kNoArchiveIntegrity = 0x02; // byte 36
inline constexpr std::uint8_t kTempDriveDefaultBit = 0x04;  // byte 36, set by the defaults
inline constexpr std::uint8_t kHotBackupMask = 0x07;      // byte 37 bits 0-2
inline constexpr std::uint8_t kLoaded = 0x08;             // byte 37: engine's own mark
inline constexpr std::uint8_t kEprOrderAsList = 0x10;     // byte 37
inline constexpr std::uint8_t kUseVss = 0x20;             // byte 37
inline constexpr std::uint8_t kSynVss = 0x40;             // byte 37
inline constexpr std::uint8_t kInheritGeometry = 0x80;    // byte 37
inline constexpr std::uint8_t kHddRaw = 0x01;             // byte 38
inline constexpr std::uint8_t kIncrementCopy = 0x02;      // byte 38
inline constexpr std::uint8_t kAutoRestoreLogical = 0x04; // byte 38
inline constexpr std::uint8_t kOperateOverChs = 0x08;     // byte 38
inline constexpr std::uint8_t kEprToCylinder = 0x10;      // byte 38
inline constexpr std::uint8_t kFakedFirstEpr = 0x20;      // byte 38
inline constexpr std::uint8_t kNoBackupArchives = 0x40;   // byte 38
inline constexpr std::uint8_t kRoundOver8GbChs = 0x80;    // byte 38
inline constexpr std::uint8_t kMbrDirect = 0x01;          // byte 39
inline constexpr std::uint8_t kRebootToKvt = 0x02;        // byte 39
inline constexpr std::uint8_t kUniversalRestore = 0x04;   // byte 39
inline constexpr std::uint8_t kQuvoSignature = 0x08;      // byte 39
inline constexpr std::uint8_t kVorlaneAsVolume = 0x10;    // byte 39
inline constexpr std::uint8_t kSectorBackupIncrement = 0x20;  // byte 39
inline constexpr std::uint8_t kSafeDefrag = 0x40;         // byte 39
}  // namespace zlayout
