/*
 * Carries a set of dynamic disks from raw block devices up to volumes that can be read and written
 * like a disk. LdmOpen yields a context, which heads a list of disk entries and a list of groups;
 * a group entry owns the database whose volume, component, partition and disk objects the getters
 * hand out. The packed records have fixed byte layouts, so a changed field changes what callers
 * see. A volume device keeps a pointer to its volume in that database, so the context must outlive
 * the devices and handles taken from it.
 */
#pragma once
// The LDM interface: an opened set of dynamic disks (context) walked through
// checked handles, information records, and block devices over volumes.
#include <cstdint>

#include "fdisk/src/LdmDatabase.h"

struct ZPACKED LdmGroupInfo {
  LE32 status;  // 0 every disk present, 2 at least one missing
  char name[32];
  char id[40];
};
ZRECORD_SIZE(LdmGroupInfo, 76);

// Packing puts fields at unaligned offsets: guid begins at 4 + 4 + 8 + 4 + 1 + 16 + 16 = 53 and
// name at 53 + 40 + 8 = 101. The checks below pin these numbers, so a field can't be inserted or
// widened without moving what follows.
struct ZPACKED LdmVolumeInfo {
  LE32 incomplete;
  LE32 layout;
  LE64 size;  // 512-byte sectors
  LE32 components;
  std::uint8_t partitionType;
  char state[16];
  char type[16];
  char guid[40];
  char driveHint[8];
  char name[32];
  std::uint8_t unused[3];
};
ZRECORD_SIZE(LdmVolumeInfo, 136);
ZRECORD_OFFSET(LdmVolumeInfo, guid, 53);
ZRECORD_OFFSET(LdmVolumeInfo, name, 101);

struct ZPACKED LdmComponentInfo {
  LE32 partitions;
  char name[32];
};
ZRECORD_SIZE(LdmComponentInfo, 36);

struct ZPACKED LdmPartitionInfo {
  LE64 volumeOffset;
  LE64 start;
  LE64 size;
  char name[32];
  std::uint8_t free;
  std::uint8_t unused[3];
};
ZRECORD_SIZE(LdmPartitionInfo, 60);

struct ZPACKED LdmDiskInfo {
  LE64 logicalDiskStart;
  LE64 logicalDiskSize;
  LE32 diskNumber;
  char id[40];
  char altName[64];
  LE32 gpt;
};
ZRECORD_SIZE(LdmDiskInfo, 128);

// Owns the database but not the next entry: deleting one entry leaves the rest of the list alone,
// so whoever drops the list has to walk it and read m_pNext before the delete.
class CLdmGroupEntry final : public ZYNK::CMemBased {
 public:
  explicit CLdmGroupEntry(ZYNK::CMemoryManager* manager) : ZYNK::CMemBased(manager) {}
  ~CLdmGroupEntry() override { delete m_pDatabase; }
  CLdmGroupEntry* m_pNext = nullptr;
  CLdmDatabase* m_pDatabase = nullptr;
  std::uint32_t m_nStatus = 0;
};

// The databases under m_pGroups point into the m_pDisks list, since MatchOpenedDisks stores a
// CLdmDiskEntry pointer in a disk object. The entries must therefore stay alive while a database
// may still follow m_pOpened.
class CLdmContext final : public ZYNK::CMemBased {
 public:
  explicit CLdmContext(ZYNK::CMemoryManager* manager);
  ~CLdmContext() override;
  CLdmContext* m_pNextContext = nullptr;
  CLdmGroupEntry* m_pGroups = nullptr;
  CLdmDiskEntry* m_pDisks = nullptr;
};

using LdmHandle = void*;

// One count covers both arrays, so layouts[i] belongs to devices[i]. The devices stay borrowed: a
// disk entry and its database keep the plain pointer and CLdmDiskEntry's destructor does not
// release it, so they must remain open while the context is in use.
FDiskResult LdmOpen(CRWBlockEx* const* devices, const DriveLayoutEx* const* layouts, std::uint32_t count,
                    ZYNK::CMemoryManager* manager, CLdmContext** out);
void LdmClose(CLdmContext* context);
FDiskResult LdmGetDiskStatus(CLdmContext* context, std::uint32_t diskNumber);
FDiskResult LdmGetFirstGroup(CLdmContext* context, CLdmGroupEntry** group);
FDiskResult LdmGetNextGroup(CLdmContext* context, CLdmGroupEntry** group);
FDiskResult LdmGetGroupInfo(CLdmGroupEntry* group, LdmGroupInfo* out);
// The disks the group's database lists, present or not.
FDiskResult LdmGetGroupDiskCount(CLdmGroupEntry* group, std::uint32_t* count);
FDiskResult LdmGetFirstVolume(CLdmGroupEntry* group, CLdmVolume** volume);
FDiskResult LdmGetNextVolume(CLdmGroupEntry* group, CLdmVolume** volume);
FDiskResult LdmGetVolumeInfo(CLdmVolume* volume, LdmVolumeInfo* out);
FDiskResult LdmGetFirstComponent(CLdmVolume* volume, CLdmComponent** component);
FDiskResult LdmGetNextComponent(CLdmVolume* volume, CLdmComponent** component);
FDiskResult LdmGetComponentInfo(CLdmComponent* component, LdmComponentInfo* out);
FDiskResult LdmGetFirstPartition(CLdmComponent* component, CLdmPartition** partition);
FDiskResult LdmGetNextPartition(CLdmComponent* component, CLdmPartition** partition);
FDiskResult LdmGetPartitionInfo(CLdmPartition* partition, LdmPartitionInfo* out);
FDiskResult LdmGetPartitionDisk(CLdmPartition* partition, CLdmDisk** disk);
FDiskResult LdmGetDiskInfo(CLdmDisk* disk, LdmDiskInfo* out);
FDiskResult LdmGetDiskDevice(CLdmDisk* disk, CRWBlockEx** device);
FDiskResult LdmGetFirstDiskPartition(CLdmDisk* disk, CLdmPartition** entry);
FDiskResult LdmGetNextDiskPartition(CLdmDisk* disk, CLdmPartition** entry);

// ---- volume block devices -----------------------------------------------------------
struct LdmExtent {
  std::uint64_t start;  // 512-byte sectors from the start of the disk
  LdmExtent* next;
  std::uint32_t diskNumber;
  std::uint32_t count;
  std::uint32_t role;   // RAID-5: 1 data, 2 parity, 4 other column
  std::uint32_t row;
  std::uint32_t plex;
};

class CLdmVolumeDevice : public ZYNK::CMemBased, public CRWBlockEx {
 public:
  explicit CLdmVolumeDevice(ZYNK::CMemoryManager* manager) : ZYNK::CMemBased(manager) {}
  ~CLdmVolumeDevice() override;

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  // Sizes are kept as shifts, so they are powers of two: a shift of 9 gives 512 and 12 gives 4096.
  std::uint32_t GetBlockSize() override { return 1u << m_nBlockShift; }
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override;
  bool IsReadOnly() override;
  std::uint32_t GetSectorSize() override { return 1u << m_nMemberShift; }
  std::uint32_t Verify(const std::uint64_t& first, std::uint32_t count) override;
  // The device deletes itself, so it must come from new, and no pointer to it may be used after
  // this call.
  void Release() override { delete this; }
  void SetReadOnly(std::uint8_t flag) override { m_bReadOnly = flag; }

  // The transfer functions all take this code, which lets one mapping from volume sectors to disk
  // sectors serve reading, writing, listing extents and verifying.
  enum Op : std::uint32_t { kRead = 0, kWrite = 1, kCollect = 2, kVerify = 3 };
  // Works on one component. The striped and RAID-5 classes replace this and Open, and inherit the
  // block interface above.
  virtual FDiskResult TransferPlex(CLdmComponent* component, std::uint64_t first, std::uint32_t count,
                                   std::uint8_t* buffer, Op op);
  virtual FDiskResult Open(CLdmVolume* volume, bool readOnly);

  FDiskResult Transfer(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer, Op op);
  FDiskResult CollectExtents(std::uint64_t first, std::uint64_t count, ZYNK::CMemoryManager* manager,
                             LdmExtent** out);

  CLdmVolume* m_pVolume = nullptr;
  std::uint32_t m_nBlockShift = 9;
  std::uint32_t m_nMemberShift = 9;
  std::uint8_t m_bReadOnly = 0;
  std::uint32_t m_nPlex = 0;
  std::uint32_t m_nRow = 0;
  LdmExtent* m_pExtents = nullptr;
  ZYNK::CMemoryManager* m_pExtentManager = nullptr;

 protected:
  FDiskResult PartitionTransfer(CLdmPartition* p, std::uint64_t v, std::uint32_t n, std::uint8_t* buffer, Op op,
                                std::uint32_t* done);
  FDiskResult ColumnTransfer(CLdmComponent* c, std::uint64_t v, std::uint32_t n, std::uint8_t* buffer, Op op,
                             std::uint32_t column);
};

class CLdmStripedDevice final : public CLdmVolumeDevice {
 public:
  using CLdmVolumeDevice::CLdmVolumeDevice;
  FDiskResult TransferPlex(CLdmComponent* component, std::uint64_t first, std::uint32_t count, std::uint8_t* buffer,
                           Op op) override;
  FDiskResult Open(CLdmVolume* volume, bool readOnly) override;
};

class CLdmRaid5Device final : public CLdmVolumeDevice {
 public:
  using CLdmVolumeDevice::CLdmVolumeDevice;
  ~CLdmRaid5Device() override;
  FDiskResult TransferPlex(CLdmComponent* component, std::uint64_t first, std::uint32_t count, std::uint8_t* buffer,
                           Op op) override;
  FDiskResult Open(CLdmVolume* volume, bool readOnly) override;
  std::uint32_t m_nColumns = 0;
  std::uint8_t** m_ppBuffers = nullptr;
  // All ones stands for no column, because 0 is a valid column number.
  std::uint32_t m_nMissing = 0xFFFFFFFFu;
};

FDiskResult LdmCreateVolumeDevice(CLdmVolume* volume, CRWBlockEx** out, bool readOnly);
FDiskResult LdmGetVolumeExtents(CRWBlockEx* device, std::uint64_t first, std::uint64_t count,
                                ZYNK::CMemoryManager* manager, LdmExtent** out);
