#pragma once
// The Windows installations of a partition, a disk or the whole computer:
// each Windows folder and each set of boot files found in the root of a FAT
// or NTFS volume, as 452-byte records that also cross the engine interface.
#include <cstdint>
#include <vector>

#include "common/Packed.h"
#include "engine/model/VObject.h"

class CPartitionBase;
class CHardDisk;
class CPc;

struct ZPACKED WinInstallInfo {
  LE32 diskIndex;
  LE32 partitionNumber;  // position in its own list, from 0
  LE32 primary;
  LE32 hasBcd;           // "/BOOT/BCD" and no "/MININT"
  LE32 hasBootmgr;       // has BCD and "/BOOTMGR"
  LE32 hasBootIni;
  LE32 hasWindowsFolder; // 0: the record only notes boot files
  char folder[260];      // NUL-terminated; all zero without a Windows folder
  LE32 versionBits;
  LE32 server;
  ObjectInfo partition;  // as the partition's GetInfo fills it
};
ZRECORD_SIZE(WinInstallInfo, 452);
ZRECORD_OFFSET(WinInstallInfo, folder, 28);
ZRECORD_OFFSET(WinInstallInfo, versionBits, 288);
ZRECORD_OFFSET(WinInstallInfo, partition, 296);

class CWinInstallList {
 public:
  // Each scan empties the list first and answers the number of records.
  std::uint32_t ScanPartition(CPartitionBase* partition, bool wantServer, bool wantVersion);
  std::uint32_t ScanDisk(CHardDisk* disk, bool wantServer, bool wantVersion);
  std::uint32_t ScanAll(CPc* pc, bool wantServer, bool wantVersion);

  const std::vector<WinInstallInfo>& Records() const { return m_records; }
  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(m_records.size()); }
  void RemoveAll() { m_records.clear(); }

 private:
  void ProbePartition(CPartitionBase* partition, bool wantServer, bool wantVersion);

  std::vector<WinInstallInfo> m_records;
};

// Whether the record names the partition by its (disk index, number,
// primary) triple.
bool SamePartition(const WinInstallInfo& record, CPartitionBase* partition);
bool FindBcdOnPartition(const CWinInstallList& list, CPartitionBase* partition);
// Stores the record's version bits through versionBits when given.
bool FindWindowsOnPartition(const CWinInstallList& list, CPartitionBase* partition, std::uint32_t* versionBits);
// The SYSTEM hive under the folder marks a server (or domain controller)
// installation. The hive is read into memory: the probe never writes it.
bool IsServerInstallation(CPartitionBase* partition, const char* folder);
