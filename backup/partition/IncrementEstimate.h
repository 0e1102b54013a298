#pragma once
// What an increment of a partition would store, for its size estimate:
// the blocks the increment's own test finds changed against its base.
#include <cstdint>

#include "backup/archive/Archive.h"

class CPartitionBase;

namespace backup {

// The archive an increment on a named base is compared with: the named
// archive itself, or, when it is an increment, its own base (the backup
// builds on that one), open for random reads while this lives.
class CIncrementBase {
 public:
  CIncrementBase() = default;
  ~CIncrementBase();
  CIncrementBase(const CIncrementBase&) = delete;
  CIncrementBase& operator=(const CIncrementBase&) = delete;
  EngineError Open(CArchive* named);
  trannic::CHDArchive* Library() const { return m_library; }

 private:
  CArchive* m_opened = nullptr;
  trannic::CHDArchive* m_library = nullptr;
};

// The sectors and the records an increment of `source` on `base` would
// store, reading every block the backup reads.
EngineError CountIncrement(CPartitionBase* source, trannic::CHDArchive* base, bool sectorImage,
                           std::uint32_t blockSectors, std::uint64_t* sectors, std::uint64_t* records);

}  // namespace backup
