#pragma once
// The extended partition (kind 17): its children are the logical partitions
// and the free space inside it, in on-disk order.
#include <cstdint>
#include <vector>

#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"

// Collects the extended boot records of a chain instead of writing them:
// each record's entries and its finished sector image, in chain order.
class CLayoutRecorder {
 public:
  struct Entry {
    std::uint32_t ebrSector;
    std::uint32_t index;
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t relativeStart;
    std::uint8_t type;
    bool active;
    std::uint32_t flag;
  };
  struct Sector {
    std::uint32_t lba;
    std::uint8_t bytes[512];
  };
  virtual ~CLayoutRecorder() = default;
  std::uint32_t RecordEntry(std::uint32_t ebrSector, std::uint32_t index, std::uint32_t first, std::uint32_t count,
                            std::uint32_t relativeStart, std::uint8_t type, bool active, std::uint32_t flag);
  std::uint32_t FinishSector(std::uint32_t lba, const std::uint8_t* bytes);
  std::uint32_t Query() const { return 0; }
  const std::vector<Entry>& Entries() const { return m_entries; }
  const std::vector<Sector>& Sectors() const { return m_sectors; }

 private:
  std::vector<Entry> m_entries;
  std::vector<Sector> m_sectors;
};

class CExtendedPartition : public CPartitionBase {
 public:
  // The link-only first record setting is taken when the object is made,
  // as the engine hands its settings to new extended partitions.
  CExtendedPartition() : CPartitionBase(kKindExtended), m_leadingEbr(ModelSettings().allowLinkOnlyFirstEbr) {}
  ~CExtendedPartition() override;

  EngineError InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) override;
  bool IsInUse(std::uint32_t flags) override;
  bool IsReadable() const override { return true; }
  std::uint32_t GetMinimumSectors(CHardDisk* disk) override;
  EngineError GetPartitionInfo(PartitionInfo* info) override;

  // Operations appended after those of CPartitionBase, in slot order.
  virtual EngineError InitFromEntryEx(CHardDisk* disk, const PartitionEntry* entry, std::uint32_t rebuildOnly);
  virtual EngineError ClearLogicals();
  virtual EngineError InsertLogical(CPartitionBase* logical);
  virtual EngineError AddLogicalFromEntry(const PartitionEntry* entry, CPartitionBase** out);
  virtual EngineError DeleteLogical(CPartitionBase* logical);
  virtual EngineError DeleteLogicalAt(std::int32_t n);
  // Reads the chain of extended boot records into logical partitions (with
  // rebuildOnly only the free space is rebuilt).
  virtual EngineError LoadLogicals(std::uint32_t rebuildOnly);
  virtual EngineError StoreLogicalRecords();
  // Writes one extended boot record: a logical partition and the link to the
  // next record (linkCount 0: no link; count 0: a record with only the link).
  virtual EngineError WriteEbr(std::uint32_t ebrSector, std::uint8_t type, bool active, std::uint32_t first,
                               std::uint32_t count, std::uint32_t linkStart, std::uint32_t linkCount);
  // Writes the whole chain (real mode); in virtual mode only the free space
  // is rebuilt.
  virtual EngineError WriteEbrChain();
  // The link entry that describes a logical's container: from the start of
  // the cylinder before it to its end (or with the link-to-end setting to
  // the end of the extended partition).
  virtual EngineError MakeRelativeEntry(const PartitionEntry* in, PartitionEntry* out);
  // Writes the chain in one pass: every record is built first, then only
  // the records that differ from the disk are written, last to first.
  virtual EngineError UpdateLogicalLayout();
  // Places the extended partition by size and flags: bit 0 start after the
  // previous partition, bit 1 start just before the first logical, bit 2 end
  // at the last logical, bit 3 end before the next partition (or the disk's end).
  virtual EngineError PlaceExtended(std::uint32_t size, std::uint32_t start, std::uint32_t flags);
  EngineError SetBounds(std::uint32_t first, std::uint32_t last, std::uint32_t unused) override;
  // With a recorder the records are collected (in either mode) and nothing
  // is written.
  EngineError WriteEbrChain(CLayoutRecorder* recorder);
  // Where each allocated logical's record goes; an error when a logical
  // leaves no sector for it. Checked before anything is written. *leading
  // (when given) is the sector of a first record that holds only a link to
  // the first logical's record, 0 when the chain has none.
  EngineError PlanEbrChain(std::vector<CPartitionBase*>* logicals, std::vector<std::uint32_t>* ebrs,
                           std::uint32_t* leading = nullptr);
  bool AllowsLeadingEbr() const { return m_leadingEbr; }
  // The logical whose data is about to move (null: none): the chain keeps
  // the records beside it out of every sector the move may write.
  void SetMovingLogical(CPartitionBase* logical) { m_moving = logical; }
  // Before a layout write, with sector 0 as the disk holds it: the records
  // link to each other from the extended partition's first sector, so when
  // sector 0 names the partition at another one, the chain planned next
  // keeps off the sectors of the disk's chain, which stays whole until
  // sector 0 switches to the new one in its single write. Until
  // ForgetDiskChain; a read error leaves nothing noted.
  void NoteDiskChain(const std::uint8_t* sector0);
  void ForgetDiskChain() { m_diskChain.clear(); }

  // The longest chain followed: more links than this are a loop or damage.
  static constexpr int kMaxLogicals = 256;

  // Rebuilds the free-space objects between the logical partitions.
  EngineError RebuildFreeSpace();
  // Sets disk and owner on every logical and links their entries.
  void ReparentLogicals();
  CPartitionBase* GetLogicalAt(std::int32_t n) const;

 private:
  // The record of a logical in the track before it, as the free space
  // leaves that track out.
  std::uint32_t EbrTrackBefore(std::uint32_t first) const;

  CLayoutRecorder* m_recorder = nullptr;
  CPartitionBase* m_moving = nullptr;
  // The records of the disk's chain while the partition's first sector
  // moves (NoteDiskChain).
  std::vector<std::uint32_t> m_diskChain;
  bool m_leadingEbr;
};
