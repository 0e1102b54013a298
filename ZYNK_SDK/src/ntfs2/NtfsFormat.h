#pragma once
// New NTFS volumes, and the sorted range list that the format keeps its
// used clusters in (other walks use it for sets of record numbers).
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/FormatParams.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/api/SurfaceVerify.h"

namespace ZYNK {

// Disjoint ranges of u32 values in ascending order; neighbours never touch
// (they are merged). The count is the number of values covered.
class CRangeList : public CMemBased {
 public:
  explicit CRangeList(CMemoryManager* manager);
  ~CRangeList() override;
  CRangeList(const CRangeList&) = delete;
  CRangeList& operator=(const CRangeList&) = delete;

  // False only when memory runs out (the list is then unchanged).
  [[nodiscard]] bool Add(std::uint32_t first, std::uint32_t count);
  [[nodiscard]] bool Remove(std::uint32_t first, std::uint32_t count);
  bool Contains(std::uint32_t value) const;
  // Whether any value of [first, first + count) is in the list.
  bool Intersects(std::uint32_t first, std::uint32_t count) const;
  void RemoveAll();
  bool First(std::uint32_t* first, std::uint32_t* count);
  bool Next(std::uint32_t* first, std::uint32_t* count);
  bool FirstValue(std::uint32_t* value);
  bool NextValue(std::uint32_t* value);
  std::uint64_t GetCount() const { return m_nCount; }

 private:
  struct t_Node {
    t_Node* next;
    t_Node* prev;
    std::uint32_t first, last;  // inclusive
  };
  t_Node* NewNode(std::uint32_t first, std::uint32_t last, t_Node* before);
  void Unlink(t_Node* node);
  t_Node m_sentinel;
  t_Node* m_pCursor;
  std::uint64_t m_nCount = 0;
};

// Writes a new NTFS 3.0 file system over the whole device. A sector size of
// 0 takes the device's; the label (may be null or empty) is of `labelType`;
// `bad` lists unreadable sectors to keep out of use (null: none).
std::uint32_t FormatNtfs(CMemoryManager* manager, CRWBlock* block, CStrings* strings, CTime* time,
                         IMessage* message, std::uint32_t sectorSize, std::uint32_t clusterSize, STRType labelType,
                         const void* label, const t_BadRange* bad, const OptFormat* options);

// Cluster sizes an NTFS volume of that many sectors may be formatted with;
// false when no NTFS fits it. Without a record only the answer is given.
bool GetNtfsFormatParameters(std::uint64_t sectors, std::uint16_t sectorSize, t_FormatParams* params);

// Bytes of $LogFile for a volume of that many sectors and cluster size.
std::uint32_t NtfsLogFileSize(std::uint64_t totalSectors, std::uint32_t sectorSize, std::uint32_t clusterSize);

}  // namespace ZYNK
