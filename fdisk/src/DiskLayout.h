#pragma once
// The disk layout module: reading and writing MBR chains and GPTs on a disk
// device, conversions between the layout records, GUID text, sorting and
// searching of layouts, trace dumps. Every buffer comes from the caller's
// memory manager; layouts handed out are freed by the caller through it.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "fdisk/src/FDiskRecords.h"
#include "common/EngineError.h"
#include "fdisk/src/FDiskResult.h"
#include "fdisk/src/RWBlockEx.h"

// ---- public layout functions -------------------------------------------------
FDiskResult GetDriveLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, DriveLayout** layout,
                           std::uint32_t* size);
FDiskResult SetDriveLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveLayout* layout);
FDiskResult SetDriveLayoutIn(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                             const DriveLayout* layout);
FDiskResult GetDriveLayoutEx(CFDiskDevice* device, ZYNK::CMemoryManager* manager, DriveLayoutEx** layout,
                             std::uint32_t* size);
FDiskResult SetDriveLayoutEx(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveLayoutEx* layout);
FDiskResult SetDriveLayoutExIn(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                               const DriveLayoutEx* layout);
FDiskResult WritePartitionTableEx(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                                  const DriveLayoutEx* layout);

// ---- library-internal -------------------------------------------------------
// Drive information through control code 1.
FDiskResult QueryDriveInfo(CFDiskDevice* device, DriveInfo* info);
// The sector size used for table I/O: max(512, BytesPerSector); 0 when it is
// not a power of two up to 65,536.
std::uint32_t TableSectorSize(const DriveInfo& info);

// The MBR-style layout: the device's own (control code 2), else the tables.
// *damaged (when given) tells whether the chain read from the tables ended
// early because it loops, overlaps itself or leaves its partition or the disk.
FDiskResult ReadDriveLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                            DriveLayout** layout, std::uint32_t* size, bool* damaged = nullptr);
// Reads sector 0 and the extended chain into a DriveLayout.
FDiskResult ReadMbrLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                          DriveLayout** layout, std::uint32_t* size, bool* damaged = nullptr);
// Checks a DriveLayout as MBR writing would, without writing.
FDiskResult CheckMbrLayout(const DriveInfo& info, const DriveLayout* layout);
// Writes a DriveLayout as table sectors; the whole layout is checked first.
FDiskResult WriteMbrLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                           const DriveLayout* layout);

// A new GUID: the device's (control code 0) when it gives a non-zero one, else
// a random version-4 GUID from the system's random source.
FDiskResult NewGuid(CFDiskDevice* device, Guid* out);
std::uint32_t NewDiskSignature(CFDiskDevice* device);
FDiskResult FormatMbrBasic(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info);
FDiskResult ReinitializeDisk(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info);

FDiskResult LayoutExToLayout(ZYNK::CMemoryManager* manager, const DriveLayoutEx* in, DriveLayout** out,
                             std::uint32_t* outSize);
void LayoutEntryToEx(const DriveLayoutEntry& in, DriveLayoutExEntry* out);
void LayoutExEntryToEntry(const DriveLayoutExEntry& in, DriveLayoutEntry* out);
bool SortLayoutByStart(DriveLayoutEx* layout);
DriveLayoutEntry* FindMbrEntryByExtent(DriveLayout* layout, bool primary, std::uint64_t start,
                                       std::uint64_t length);
DriveLayoutEntry* FindMbrEntryByNumber(DriveLayout* layout, bool primary, std::uint64_t start,
                                       std::uint32_t number);
DriveLayoutExEntry* FindGptEntryByExtent(DriveLayoutEx* layout, std::uint64_t start, std::uint64_t length);

// GPT side.
FDiskResult QueryDriveLayoutEx(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                               DriveLayoutEx** layout, std::uint32_t* size);
FDiskResult ReadDriveLayoutExFromDisk(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                                      bool repair, DriveLayoutEx** layout, std::uint32_t* size);
FDiskResult WriteProtectiveMbr(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                               DriveLayout** view, std::uint32_t* viewSize);
FDiskResult RetainDisk(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                       const DriveLayoutEx* layout);
FDiskResult FormatGpt(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info);
// The MBR view holds exactly four entries and a protective 0xEE entry;
// `otherUsed` receives the count of its other used entries.
bool IsProtectiveView(const DriveLayout* view, const DriveInfo& info, std::uint32_t* otherUsed);
bool IsRetainedView(const DriveLayout* view, const DriveLayoutEx* gpt);
// Checks a GPT layout as WritePartitionTableEx would, without writing: the
// usable area between the two arrays and every partition inside it.
FDiskResult CheckGptLayout(const DriveInfo& info, const DriveLayoutEx* layout);
// The protective entry for a disk of this size.
void MakeProtectiveEntry(const DriveInfo& info, DriveLayoutEntry* entry);
// Shows GPT partition `g` in free slot `slot` of a retained MBR: the first
// slot protects everything from sector 1 to the partition's end, so the
// GPT headers stay covered.
void ShowInRetainedMbr(DriveLayoutEntry* e, int slot, const DriveLayoutExEntry& g, std::uint32_t sectorSize);

// Dynamic disks.
bool IsDynamicLayout(const DriveLayoutEx* layout);
// The GPT's LDM data and metadata partitions, copied into buffers from the
// manager (freed by the caller): 0 (nothing found for an MBR layout),
// 0x80040411 unless there is exactly one of each, or 8.
FDiskResult FindLdmPartitions(const DriveLayoutEx* layout, ZYNK::CMemoryManager* manager, DriveLayoutExEntry** data,
                              DriveLayoutExEntry** meta);
// Rewrites a basic disk's table as the containers of a dynamic disk (the
// LDM database itself is not written): 0, 0x80040422 to 0x80040427, 8, 87
// for an unknown style, or a device error; on a failure after the table was
// read the disk keeps its table.
FDiskResult ConvertToDynamicLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info);

// ---- GUIDs -------------------------------------------------------------------
// 36 characters and a zero; 0 (nothing written) when the destination is not
// longer than 36 bytes.
std::uint32_t GuidToText(const Guid& guid, char* destination, std::uint32_t destinationLength);
bool TextToGuid(const char* text, std::uint32_t length, Guid* out);
bool GuidFromString(const char* text, Guid* out);
bool GuidEqual(const Guid& a, const Guid& b);
bool GuidEmpty(const Guid& g);

inline constexpr Guid kGuidMsReserved = {{0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9, 0x2D,
                                          0xF0, 0x02, 0x15, 0xAE}};
inline constexpr Guid kGuidBasicData = {{0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6,
                                         0xB7, 0x26, 0x99, 0xC7}};
// The name a new basic-data partition gets: twenty UTF-16 units, the rest of
// the 36-unit field zero.
template <typename Unit>
inline void PutBasicDataName(Unit* name) {
  static constexpr char kName[] = "Basic data partition";
  for (std::size_t i = 0; i < 36; ++i) name[i] = i < sizeof kName - 1 ? static_cast<std::uint16_t>(kName[i]) : 0;
}
inline constexpr Guid kGuidLdmMetadata = {{0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42, 0x85, 0xD2, 0xE1, 0xE9,
                                           0x04, 0x34, 0xCF, 0xB3}};
inline constexpr Guid kGuidLdmData = {{0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F, 0xBC, 0x68, 0x33, 0x11,
                                       0x71, 0x4A, 0x69, 0xAD}};

// ---- dumps (to FDiskTrace) ----------------------------------------------------
void DumpDriveInfo(const DriveInfo& info);
void DumpDriveLayout(std::uint32_t diskNumber, const DriveLayout* layout);
void DumpDriveLayoutEx(std::uint32_t diskNumber, const DriveLayoutEx* layout, std::uint32_t sectorSize);

// ---- buffers through the memory manager ---------------------------------------
void* FdAlloc(ZYNK::CMemoryManager* manager, std::uint64_t size);
void* FdAllocZero(ZYNK::CMemoryManager* manager, std::uint64_t size);
void FdFree(ZYNK::CMemoryManager* manager, void* block);

// One buffer owned by a scope.
class CFdBuffer {
 public:
  explicit CFdBuffer(ZYNK::CMemoryManager* manager) : m_pManager(manager) {}
  ~CFdBuffer() { FdFree(m_pManager, m_pData); }
  CFdBuffer(const CFdBuffer&) = delete;
  CFdBuffer& operator=(const CFdBuffer&) = delete;
  bool Allocate(std::uint64_t size) {
    FdFree(m_pManager, m_pData);
    m_pData = FdAllocZero(m_pManager, size);
    m_nSize = m_pData ? static_cast<std::uint32_t>(size) : 0;
    return m_pData != nullptr;
  }
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(m_pData); }
  std::uint32_t size() const { return m_nSize; }

 private:
  ZYNK::CMemoryManager* m_pManager;
  void* m_pData = nullptr;
  std::uint32_t m_nSize = 0;
};
