#pragma once
// Reading the LDM data of dynamic disks: the field decoder, the private
// header, the table of contents, the configuration database and its objects.
// Everything is read only; every count, length and offset from the disk is
// bounded before it is used.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "fdisk/src/FDiskRecords.h"
#include "fdisk/src/FDiskResult.h"
#include "fdisk/src/LdmRecords.h"
#include "fdisk/src/RWBlockEx.h"

namespace fdr {
inline constexpr FDiskResult kLdmNoGroup = 0x80040410;
inline constexpr FDiskResult kLdmBadPrivHead = 0x80040411;
inline constexpr FDiskResult kLdmNoToc = 0x80040412;
inline constexpr FDiskResult kLdmNoVmdb = 0x80040413;
inline constexpr FDiskResult kLdmMissingSlot = 0x80040415;
inline constexpr FDiskResult kLdmBadRecord = 0x80040416;
inline constexpr FDiskResult kLdmNoGroupRecord = 0x80040417;
inline constexpr FDiskResult kLdmManyGroups = 0x80040418;
inline constexpr FDiskResult kLdmTwoColumnsMissing = 0x8004041A;
inline constexpr FDiskResult kLdmColumnMissing = 0x8004041D;
inline constexpr FDiskResult kLdmNoMember = 0x8004041E;
inline constexpr FDiskResult kLdmSectorSizes = 0x8004041F;
inline constexpr FDiskResult kLdmReadOnly = 19;
}  // namespace fdr

// ---- field decoder --------------------------------------------------------------
struct LdmFieldDesc {
  std::uint32_t kind;
  std::uint32_t capacity;  // bytes of the target (texts: the longest accepted)
  std::uint32_t encoded;   // bytes on disk; 0 = variable length
  std::uint32_t target;    // byte offset in the host record
};
// Applies the table to the bytes from `position`; the new position, or null.
// Texts of kind 6 and 7 need a target of capacity + 1 bytes: a text of
// exactly its capacity is still terminated.
const std::uint8_t* LdmDecodeFields(const LdmFieldDesc* table, std::uint32_t count, void* record,
                                    const std::uint8_t* position, const std::uint8_t* end,
                                    ZYNK::CMemoryManager* manager);
std::uint32_t LdmByteSum(const std::uint8_t* bytes, std::uint32_t length);
std::uint32_t LdmChecksum(const std::uint8_t* sector, std::uint32_t length);

// ---- private header --------------------------------------------------------------
struct LdmPrivHead {
  std::uint16_t versionMajor, versionMinor;
  std::uint64_t v010, v018, v020, v028;
  Guid diskId, hostId, groupId;
  char groupName[33];
  std::uint32_t blockSize, v113;
  std::uint16_t v117, v119;
  std::uint64_t logicalDiskStart, logicalDiskSize, configStart, configSize, tocCount, tocSize;
  std::uint32_t logCount, configCount;
  std::uint64_t v153, logSize;
  std::uint32_t v163;
  Guid g167, g177, g187, g197;
  char text1a7[33];
};
FDiskResult ParsePrivateHeader(LdmPrivHead* parsed, const std::uint8_t* sector, std::uint32_t length,
                               ZYNK::CMemoryManager* manager);

class CLdmDatabase;
class CLdmDisk;

// One disk whose private header (and database) were read.
class CLdmDiskEntry final : public ZYNK::CMemBased {
 public:
  explicit CLdmDiskEntry(ZYNK::CMemoryManager* manager) : ZYNK::CMemBased(manager) {}
  ~CLdmDiskEntry() override;
  FDiskResult m_nOpenResult = 0;
  CRWBlockEx* m_pDevice = nullptr;
  std::uint32_t m_nDiskNumber = 0;
  std::uint32_t m_nSectorShift = 9;
  std::uint32_t m_nFound = 0;
  std::uint64_t m_found[3] = {};
  CLdmDiskEntry* m_pNext = nullptr;
  DriveLayoutExEntry* m_pDataEntry = nullptr;
  DriveLayoutExEntry* m_pMetaEntry = nullptr;
  LdmPrivHead m_head{};
  std::uint32_t SectorSize() const { return 1u << m_nSectorShift; }
};
FDiskResult ReadPrivateHeader(CLdmDiskEntry* disk, CRWBlockEx* device, const DriveLayoutEx* layout,
                              std::uint32_t diskNumber);

// ---- database objects --------------------------------------------------------------
enum LdmVolumeLayout : std::uint32_t {
  kLdmLayoutUnknown = 0,
  kLdmLayoutSimple = 1,
  kLdmLayoutSpanned = 2,
  kLdmLayoutStriped = 3,
  kLdmLayoutMirrored = 4,
  kLdmLayoutRaid5 = 5,
  kLdmLayoutInvalid = 0xFFFFFFFFu,
};

class CLdmObject : public ZYNK::CMemBased {
 public:
  explicit CLdmObject(ZYNK::CMemoryManager* manager) : ZYNK::CMemBased(manager) {}
  ~CLdmObject() override;
  // Decodes the record data (bounded by `length`).
  virtual FDiskResult Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head);
  CLdmObject* Next() const { return m_pNext; }

  CLdmObject* m_pNext = nullptr;
  std::uint64_t m_nId = 0;
  char m_szName[33] = {};
  std::uint64_t m_nStamp = 0;
  std::uint8_t m_nFlags = 0;
  std::uint8_t* m_pData = nullptr;
  std::uint32_t m_nDataLength = 0;

 protected:
  // The common head: flags, a copy of the data, object id and name; the
  // position after them, or null.
  const std::uint8_t* ParseHead(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head);
};

class CLdmVolume;
class CLdmComponent;
class CLdmPartition;

class CLdmDiskGroup final : public CLdmObject {
 public:
  using CLdmObject::CLdmObject;
  FDiskResult Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) override;
  Guid m_groupId{}, m_guid2{};
  std::uint32_t m_v32 = 0, m_n1 = 0, m_n2 = 0, m_n3 = 0;
  CLdmVolume* m_pFirstVolume = nullptr;
};

class CLdmVolume final : public CLdmObject {
 public:
  using CLdmObject::CLdmObject;
  ~CLdmVolume() override;
  FDiskResult Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) override;
  char m_szType[33] = {}, m_szText2[18] = {}, m_szState[15] = {};
  std::uint8_t m_nByte = 0;
  std::uint32_t m_nA = 0, m_nB = 0, m_nChildren = 0, m_nPartType32 = 0, m_nFlag40 = 0, m_nFlag10 = 0;
  std::uint64_t m_nValue = 0, m_nFlag08 = 0, m_nFlag20 = 0;
  std::int64_t m_nSize = 0, m_nSigned = 0, m_nFlag80 = 0;
  Guid m_guid{};
  std::uint16_t* m_pDriveHint = nullptr;
  std::uint32_t m_nLayout = 0, m_nIncomplete = 0xFFFFFFFFu;
  CLdmVolume* m_pGroupNext = nullptr;
  CLdmVolume* m_pGroupPrev = nullptr;
  CLdmComponent* m_pFirstComponent = nullptr;
  CLdmDiskGroup* m_pGroup = nullptr;
};

class CLdmComponent final : public CLdmObject {
 public:
  using CLdmObject::CLdmObject;
  FDiskResult Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) override;
  char m_szState[16] = {};
  std::uint8_t m_nByte = 0;
  std::uint32_t m_nA = 0, m_nB = 0, m_nColumns = 0;
  std::uint64_t m_nValue = 0, m_nParentId = 0, m_nVar = 0;
  std::int64_t m_nStripeSize = 0;
  CLdmComponent* m_pVolumeNext = nullptr;
  CLdmComponent* m_pVolumePrev = nullptr;
  CLdmPartition* m_pFirstPartition = nullptr;
  CLdmVolume* m_pVolume = nullptr;
};

class CLdmPartition final : public CLdmObject {
 public:
  using CLdmObject::CLdmObject;
  FDiskResult Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) override;
  std::uint32_t m_nA = 0, m_nColumn = 0, m_nVar40 = 0;
  std::uint64_t m_nStart = 0, m_nVolumeOffset = 0, m_nParentId = 0, m_nDiskId = 0, m_nV20 = 0, m_nV80 = 0;
  std::int64_t m_nSize = 0, m_nS02 = 0;
  bool m_bFree = false;
  CLdmPartition* m_pComponentNext = nullptr;
  CLdmPartition* m_pComponentPrev = nullptr;
  CLdmComponent* m_pComponent = nullptr;
  CLdmPartition* m_pDiskNext = nullptr;
  CLdmPartition* m_pDiskPrev = nullptr;
  CLdmDisk* m_pDisk = nullptr;
};

class CLdmDisk final : public CLdmObject {
 public:
  using CLdmObject::CLdmObject;
  ~CLdmDisk() override;
  FDiskResult Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) override;
  Guid m_diskId{}, m_guid2{};
  std::uint16_t* m_pAltName = nullptr;
  std::uint32_t m_nA = 0;
  CLdmPartition* m_pFirstEntry = nullptr;
  CLdmDiskEntry* m_pOpened = nullptr;
};

// One disk's copy of the group's database.
class CLdmDatabase final : public ZYNK::CMemBased {
 public:
  explicit CLdmDatabase(ZYNK::CMemoryManager* manager) : ZYNK::CMemBased(manager) {}
  ~CLdmDatabase() override { Clear(); }

  FDiskResult Load(CLdmDiskEntry* disk);
  void Clear();
  // Disk objects without an opened disk (after matching them by disk id).
  std::uint32_t MatchOpenedDisks(CLdmDiskEntry* disks);
  FDiskResult BuildDiskLists();
  const char* GroupIdText() const { return m_pArea ? m_groupIdText : nullptr; }
  std::uint64_t CommittedSequence() const { return m_header.committedSequence; }

  CRWBlockEx* m_pDevice = nullptr;
  std::uint64_t m_nConfigStart = 0;
  std::uint32_t m_nTocIndex = 0;
  LdmTocBlock m_toc{};
  LdmVmdb m_header{};
  char m_groupIdText[65] = {};
  std::uint8_t* m_pArea = nullptr;
  std::uint32_t m_nSectorShift = 9;
  std::uint32_t m_nAreaSize = 0;
  std::uint32_t m_nSlotCount = 0;
  std::uint32_t m_nGroups = 0, m_nVolumes = 0, m_nComponents = 0, m_nPartitions = 0, m_nDisks = 0;
  CLdmPartition* m_pPartitions = nullptr;
  CLdmComponent* m_pComponents = nullptr;
  CLdmVolume* m_pVolumes = nullptr;
  CLdmDisk* m_pDisks = nullptr;
  CLdmDiskGroup* m_pGroups = nullptr;

 private:
  FDiskResult ReadToc(CLdmDiskEntry* disk);
  FDiskResult ParseSlots();
  FDiskResult LinkObjects();
  const std::uint8_t* Slot(std::uint32_t i) const;
};

std::uint32_t GetVolumeLayout(CLdmVolume* volume);
bool IsVolumeIncomplete(CLdmVolume* volume);
bool LdmDatabasesEqual(const CLdmDatabase* a, const CLdmDatabase* b);
void DumpPrivateHeader(const LdmPrivHead& head, std::uint32_t diskNumber, std::uint32_t sectorShift);
void DumpDatabase(const CLdmDatabase* database);
