#pragma once
// Data of one attribute of a file: reading, writing, sizing, and the
// whole-stream operations (extents, moves, compression, sparseness).
#include <cstdint>

#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/ntfs2/NtfsExtents.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

class CRunArray;

// Data of one attribute (resident or not, sparse or compressed).
class CNtfsAttribute : public CMemBased {
 public:
  explicit CNtfsAttribute(CNtfsFS* volume);
  ~CNtfsAttribute() override;

  // 0xA000010E when the record has no such attribute.
  std::uint32_t Open(CNtfsFileRecord* record, std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength);
  std::uint32_t Read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done);
  // Clusters as stored (compressed data stays compressed), sparse as zeros.
  std::uint32_t ReadRaw(std::uint64_t offset, void* buffer, std::uint32_t length);
  // The device sectors behind a block of the stream (sectors of the
  // volume's size); first all ones when the block has no direct place
  // (resident, sparse, compressed, past the initialized size).
  std::uint32_t GetPhysicalLocation(std::uint64_t block, bool forWriting, std::uint64_t* first, std::uint64_t* count);

  // Writing. The pieces are changed wherever in the file's records they
  // live; the records are written at once. Compressed streams are written
  // by LZNT1 units. Encrypted streams hold ciphertext only their owner's
  // key makes, so writes to them are refused (0xA0000124).
  // Writes bytes, growing the attribute when they end past its size.
  std::uint32_t Write(std::uint64_t offset, const void* data, std::uint32_t length, std::uint32_t* done);
  // Bytes of clusters already allocated (used for system files, blocks and
  // records): no size changes.
  std::uint32_t WriteInPlace(std::uint64_t offset, const void* data, std::uint32_t length);
  // A new data size: a resident value grows in its record or moves to
  // clusters; a non-resident one gains or frees clusters.
  std::uint32_t SetSize(std::uint64_t size);
  // The sizes of the record's copy of the attribute, with the runs.
  std::uint32_t SaveHeader();
  // A stream's layout: its runs, header flags, compression unit, allocated
  // and valid sizes.
  struct t_Layout {
    CRunArray* runs;
    std::uint16_t flags;
    std::uint8_t unit;
    std::uint64_t allocated, initialized;
  };
  // Puts a rebuilt layout in place and writes the header; when the write
  // fails `old` is put back and the answer says why.
  std::uint32_t SaveLayout(const t_Layout& fresh, const t_Layout& old);
  // Declares the bytes up to the data size written (they were, in place).
  std::uint32_t MarkInitialized();
  // Stores the data compressed (LZNT1 units) or plain: copied into new
  // clusters, switched by one record write, the old clusters freed after
  // the next flush.
  std::uint32_t ChangeCompression(bool compress);

  // Whole-stream operations (types in NtfsExtents.h). The extents from a
  // VCN up to the data's last cluster as a retrieval pointer list of at
  // most `maxEntries` extents (0xA0000126 when more remain; the list holds
  // those that fit); `used` receives its size.
  std::uint32_t GetExtents(std::uint32_t firstVcn, std::uint8_t* list, std::uint32_t maxEntries, std::uint32_t* used);
  // Maps the list's extents from its first VCN on (the stream ends there
  // before); their clusters must be free and in the volume, each used once
  // (else 0xA0000101 and nothing changes). The stream then ends at the last
  // extent; the record is written.
  std::uint32_t PlaceExtents(const std::uint8_t* list, std::uint32_t length);
  // Every extent in order to the visitor, or, without one, the statistics
  // into `context` (a t_ExtentStats the caller zeroed).
  std::uint32_t WalkExtents(ExtentVisitor visit, void* context);
  // Moves a stream's clusters, data kept, into the free run at `lcn` (as
  // many clusters as it holds; the holes of a sparse or compressed stream
  // stay holes; 0xA0000101 when the run is not free; encrypted streams
  // answer "not supported"): the run is taken and the copy made
  // and flushed before one record write names it; the old clusters are
  // freed after the next flush. `buffer` holds `bufferClusters` clusters;
  // `progress` hears of every piece copied (AddPosition, in clusters).
  std::uint32_t MoveToRun(std::uint32_t lcn, std::uint8_t* buffer, std::uint32_t bufferClusters,
                          IMessage* progress = nullptr);
  // The two halves of a move for callers that switch the records
  // themselves. PlanRun lays the stream's runs into the run at `lcn`
  // (holes kept) in `fresh` and counts its clusters, checking that the run
  // is free; CopyIntoRun takes the run, copies the clusters into it and
  // flushes, the records untouched (the run is let go again on failure).
  std::uint32_t PlanRun(std::uint32_t lcn, CRunArray* fresh, std::uint32_t* clusters);
  // Takes runs that the caller has made the stream's record name; answers
  // the old ones, which the caller deletes.
  CRunArray* AdoptRuns(CRunArray* runs) {
    CRunArray* old = m_pRuns;
    m_pRuns = runs;
    return old;
  }
  std::uint32_t CopyIntoRun(const CRunArray* fresh, std::uint32_t lcn, std::uint32_t clusters, std::uint8_t* buffer,
                            std::uint32_t bufferClusters, IMessage* progress);
  // Makes the stream sparse: units that hold only zeros give their
  // clusters back (after the next flush); `freed` counts them.
  std::uint32_t MakeSparse(std::uint32_t* freed);
  // Makes a sparse stream plain: its holes below the end of the data get
  // clusters of zeros, and the sparse flag goes.
  std::uint32_t MakePlain();
  // Overwrites the allocated bytes past the valid data through the wipe's
  // buffer and fill; `changed` tells whether any byte was written.
  std::uint32_t WipeTail(CNtfsFS::t_WipeContext& wipe, bool* changed);

  std::uint64_t GetDataSize() const { return m_nDataSize; }
  std::uint32_t GetInstance() const { return m_nInstance; }
  std::uint64_t GetAllocatedSize() const { return m_nAllocatedSize; }
  std::uint64_t GetInitializedSize() const { return m_nInitializedSize; }
  std::uint16_t GetFlags() const { return m_nFlags; }
  bool IsResident() const { return m_bResident; }
  const CRunArray* GetRuns() const { return m_pRuns; }
  std::uint32_t GetMemoryUse() const;
  // First LCN of VCN 0, or 0xFFFFFFFF.
  std::uint32_t FirstCluster() const;
  // True when any cluster of the range lies in one of the runs.
  bool MapsAnyOf(std::uint32_t first, std::uint32_t count) const;

 private:
  std::uint32_t ReadRawBytes(std::uint64_t offset, std::uint8_t* out, std::uint32_t length);
  std::uint32_t ReadCompressed(std::uint64_t offset, std::uint8_t* out, std::uint32_t length);
  std::uint32_t LoadUnit(std::uint32_t unit, std::uint8_t* out);
  std::uint32_t WriteRawBytes(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length);
  // The first piece of this attribute with an edit of its record set open.
  std::uint32_t FindOwnPiece(CNtfsFileRecord** record, CNtfsFileRecord::t_Place* piece);
  std::uint32_t MakeNonResident(std::uint64_t size);
  std::uint32_t ResizeResident(std::uint64_t size, bool* fitted);
  std::uint32_t ZeroRange(std::uint64_t from, std::uint64_t to);
  std::uint32_t MapHoles(std::uint64_t from, std::uint64_t to, bool* mapped);
  // Compressed streams: the unit size (refused for units other than 16
  // clusters of at most 4 KiB), one unit's data placed, writes and size
  // changes by units, and a resident value moved to compressed units.
  std::uint32_t UnitLayout(std::uint32_t* unitBytes) const;
  std::uint32_t StoreUnit(std::uint32_t unit, const std::uint8_t* data, std::uint32_t valid, std::uint8_t* packed);
  std::uint32_t WriteUnits(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length);
  std::uint32_t ResizeUnits(std::uint64_t size);
  std::uint32_t MakeCompressedNonResident(std::uint64_t size);

  CNtfsFS* m_pVolume;
  std::uint16_t m_name[256] = {};
  std::uint32_t m_nNameLength = 0;
  CRunArray* m_pRuns = nullptr;
  std::uint8_t* m_pValue = nullptr;  // resident value
  std::uint32_t m_nRecord = 0, m_nType = 0, m_nInstance = 0;
  std::uint64_t m_nDataSize = 0, m_nAllocatedSize = 0, m_nInitializedSize = 0;
  std::uint16_t m_nFlags = 0;
  std::uint8_t m_nCompressionUnit = 0;
  bool m_bResident = false;
};

}  // namespace ZYNK
