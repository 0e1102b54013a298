#pragma once
// The NTFS volume defragmenter's object (NtfsDefrag.h), shared by its
// three files: NtfsDefragScan.cpp reads the volume, its records, streams
// and bitmap and makes the report; NtfsDefragPlace.cpp settles the layout
// and moves the streams into it; NtfsDefrag.cpp runs the job, its passes
// and the steps every move is made of.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/EngineError.h"
#include "common/Packed.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/DefragRecords.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RecordRewrite.h"

struct FsJobParams;

namespace ntfsdefragimpl {

using namespace ntfsrewrite;

// Owners of clusters: a record number + 1, or one of these.
constexpr std::uint32_t kNoOwner = 0;
constexpr std::uint32_t kFixedOwner = 0xFFFFFFFFu;
constexpr std::size_t kMaxPathUnits = 1022;
constexpr std::uint64_t kBootRecord = 7;
// The place of a stream that stays where it lies.
constexpr std::uint64_t kNoPlace = ~0ull;

// What the scan keeps of one base record.
struct RecordInfo {
  std::uint64_t parent = 0;
  std::u16string name;
  std::uint32_t fragments = 0;   // over the non-resident streams with more than one
  std::uint64_t allocated = 0;   // their allocated sizes
  std::uint32_t accessKey = 0;
  bool inUse = false, directory = false, movable = false, pageFile = false;
  std::vector<std::uint64_t> extensions;  // records that name this one as their base
  bool listChecked = false;               // its attribute list names exactly those
};

// The question-52 record: fragment count, name length, directory flag,
// then the name in UTF-8.
struct ZPACKED BadPlacementHead {
  LE32 fragments;
  LE16 nameLength;
  std::uint8_t directory;
};
ZRECORD_SIZE(BadPlacementHead, 7);

// One move of a piece of a stream.
struct Copy {
  std::uint64_t from, to, count;
  bool noData;  // a paging file's contents are not kept; $Bitmap's are written from memory
};

// One extent of a stream: the record that holds it and the attribute's
// place among that record's attributes.
struct Piece {
  std::uint64_t record;
  std::uint32_t index;
  Extent e;
};

// A non-resident stream of a file, over its base record and, through the
// attribute list, its extension records; its extents in VCN order.
struct Stream {
  std::uint32_t type = 0;
  std::u16string name;
  bool fixed = false;   // not moved by the stream moves: $Boot's and $BadClus's data, $MFT's data (MoveMft)
  bool noData = false;  // a paging file: new places, contents not kept
  bool bitmap = false;  // $Bitmap's data
  bool mirror = false;  // $MFTMirr's data
  bool mft = false;     // $MFT's data: moved whole, with the boot sectors (MoveMft)
  std::vector<Piece> pieces;
};

// Clusters [first, first + count) to be made free. With `pieces` only
// the clusters inside it move out, else every run that reaches into it
// moves whole (its owner's record then needs no room for more runs). What
// moves out goes past `keepEnd` too where the free space allows.
struct Window {
  std::uint64_t first, count, keepEnd;
  bool pieces;
};

// The records a step reads and rewrites, by number.
using Records = std::map<std::uint64_t, std::vector<std::uint8_t>>;

// A stream's place in the layout: its data clusters from `target` on, in
// one run (kNoPlace: it stays, but moves out of the others' way).
struct Placement {
  std::uint64_t record;
  std::uint32_t stream;  // among the record's streams (LoadStreams)
  std::uint64_t target;
};

// A run of a placed stream not yet at its place: the stream's data
// clusters [offset, offset + count) lie at `from` and go to `to`.
struct Unit {
  std::uint32_t placement;
  std::uint64_t offset, count, from, to;
  std::uint64_t freeAhead;  // clusters at the start of its place known free
  bool done, stuck;         // stuck: its record has no room for the new run
};
// The units of each record, by the record's number.
using UnitsByRecord = std::map<std::uint64_t, std::vector<std::uint32_t>>;

class CNtfsDefrag {
 public:
  CNtfsDefrag(const DefragOptions* options, bool analyseOnly) : m_analyseOnly(analyseOnly) {
    if (options) {
      m_ownOptions = *options;
      m_options = &m_ownOptions;
    }
  }
  // startsOver: taken up after a power loss that came before the job's
  // record named its first step; the volume is as it was and the job runs
  // as a new one, under the core's restart support, which every way out
  // of it ends.
  EngineError Run(FsJobParams* job, bool startsOver = false);
  // Makes a volume whole after another job's power cut: the mirror and the
  // boot sectors from $MFT, $Bitmap from the files, the dirty mark gone.
  EngineError Mend(FsJobParams* job);

 private:
  EngineError ClearDirty();
  EngineError Open(FsJobParams* job);
  EngineError Analyze(std::uint32_t phase, std::uint32_t elapsed, bool* go);
  EngineError Scan();
  void NoteFragmented(std::uint64_t number);
  std::string PathOf(std::uint64_t number) const;
  void SortRecords(std::uint32_t flags);
  EngineError DefragPass(bool analysis, bool* alreadyPacked);
  EngineError PlanRecord(std::uint64_t number, std::uint64_t* cursor, std::vector<Placement>& plan);
  bool FindTarget(std::uint64_t cursor, std::uint64_t count, std::uint64_t* target, bool* badSkip) const;
  EngineError LoadStreams(std::uint64_t number, Records& recs, std::vector<Stream>& streams, bool* sound);
  EngineError ReadAttributeList(const std::uint8_t* a, std::vector<std::uint8_t>& value);
  EngineError ClearWindow(const Window& w, std::uint64_t self, std::uint32_t selfStream, std::uint64_t selfTarget,
                          bool* ok);
  EngineError PlaceEvicted(std::uint64_t count, std::uint64_t first, std::uint64_t windowCount, bool oneRun,
                           Runs* out, bool* placed);
  EngineError PlaceStreams(const std::vector<Placement>& plan);
  EngineError MoveStream(std::uint64_t number, std::uint32_t stream, std::uint64_t target, std::uint64_t from,
                         std::uint64_t count, bool* ok);
  EngineError MoveRuns(const Placement& p, std::uint64_t size, bool* ok);
  std::uint64_t BlockersOf(const std::vector<Unit>& units, const UnitsByRecord& byRecord, const Unit& u,
                           std::uint64_t limit, std::vector<std::uint32_t>* blockers) const;
  EngineError CommitUnits(const std::vector<Placement>& plan, std::vector<Unit>& units,
                          std::vector<std::pair<std::uint32_t, Span>>& moves);
  // One record to rewrite, the copies that go with it, and the new runs of
  // $Bitmap or $MFTMirr when the step moves them.
  struct Pending {
    std::uint64_t number;
    std::uint64_t owner;  // the base record of the moved streams
    std::vector<std::uint8_t> rec;
    std::vector<Copy> copies;
    Runs newBitmap, newMirror;
  };
  EngineError Batch(std::uint64_t owner, const Records& recs, const std::vector<std::uint64_t>& touched,
                    std::vector<Copy>&& copies, const Runs& newBitmap, const Runs& newMirror,
                    std::vector<Pending>& batch);
  EngineError CommitAll(std::vector<Pending>& batch);
  EngineError CopyClusters(std::vector<Copy>& order);
  EngineError TakeSystemRuns(const Pending& p);
  EngineError WriteBootFields();
  EngineError MoveMft(const Stream& st, std::uint64_t* cursor);
  EngineError Transfer(std::uint64_t lcn, std::uint64_t count, std::uint32_t flags);
  // Every state between two moves is whole: a cancel the user confirms
  // during any transfer of a move makes the transfer again, finishes the
  // move and stops before the next.
  template <class F>
  EngineError Guarded(F&& io) {
    EngineError e = io();
    if (e == zerr::kAborted && DiskGetAccessCancelled()) {
      DiskSetAccessCancelled(0);
      DiskSetCancelCheck(0);
      m_stop = true;
      e = io();
    }
    return e;
  }
  EngineError AskBadBlockPlacement(std::uint64_t number, bool* go);

  bool Used(std::uint64_t c) const { return (m_bitmap[c >> 3] >> (c & 7)) & 1; }
  bool Bad(std::uint64_t c) const { return (m_bad[c >> 3] >> (c & 7)) & 1; }
  bool Reserved(std::uint64_t c) const { return !m_reserved.empty() && ((m_reserved[c >> 3] >> (c & 7)) & 1); }
  void Mark(std::uint64_t lcn, std::uint64_t count, bool used, std::uint32_t owner);
  // Notes the $Bitmap clusters that hold these clusters' bits; Sync writes
  // them first.
  EngineError WriteBitmap(std::uint64_t lcn, std::uint64_t count);
  EngineError FlushBitmap();
  EngineError RebuildBitmap();
  EngineError ReadRecord(std::uint64_t number, std::uint8_t* rec);
  EngineError WriteRecord(std::uint64_t number, std::uint8_t* rec);
  EngineError Sync();
  EngineError EndRestart();
  // Ends the job before any move, saying why in the log when it was taken
  // up after a power loss.
  EngineError Stop(const char* why);
  EngineError RepairMirror(FsJobParams* job);
  EngineError BuildOwners();

  bool m_analyseOnly = false, m_resumed = false, m_restart = false, m_plan = false;
  // Run after a power loss, also one before its first step (not
  // m_resumed): the restart support it runs under is the core's.
  bool m_takenUp = false;
  // The $MFT stage handed its restart support on to the files pass.
  bool m_handedOver = false;
  DefragOptions m_ownOptions{};
  const DefragOptions* m_options = nullptr;
  std::unique_ptr<CNtfsVolume, VolumeDeleter> m_v;
  std::uint64_t m_first = 0;
  std::uint32_t m_c = 0, m_rec = 0, m_spc = 0;
  std::uint64_t m_mirrorRecords = 0;  // records $MFTMirr holds a copy of
  std::uint64_t m_clusters = 0, m_packStart = 0, m_evictCursor = 0;
  std::vector<std::uint8_t> m_bitmap;      // $Bitmap as the pass leaves it
  std::vector<std::uint8_t> m_diskBitmap;  // as the volume was opened (the plan starts from it)
  std::vector<std::uint8_t> m_bad;
  std::vector<std::uint8_t> m_reserved;     // the places of the streams still to be placed
  std::vector<std::uint8_t> m_bitmapDirty;  // per $Bitmap cluster: written in memory, not yet on the disk
  std::vector<std::uint32_t> m_owner, m_diskOwner;
  std::vector<RecordInfo> m_records;
  std::vector<std::uint32_t> m_order;
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_planned;  // the analysis pass's records
  std::vector<std::uint8_t> m_io;
  std::vector<FatFragNode> m_worst;
  FsReport m_report{};
  std::uint64_t m_clustersToMove = 0, m_moved = 0, m_changed = 0, m_left = 0;
  std::uint64_t m_files = 0, m_fragFiles = 0, m_dirs = 0, m_fragDirs = 0;
  CNtfsProgress* m_progress = nullptr;
  bool m_declined = false;
  bool m_stop = false;  // the user cancelled during the moves
};

// Calls f(offset, attribute) for each attribute of a record in use; an
// attribute that runs past the record is a damaged record.
// Its failures are logged as the defragmenter's.
#define ZNTFS_MODULE "vavezu/ntfs/ntdefrag"
template <typename F>
EngineError ForEachAttribute(const std::uint8_t* rec, std::uint32_t size, F&& f) {
  if (ntfs::U32(rec, 0) != ntfs::kSignatureFile) return zerr::kSuccess;
  const std::uint32_t used = std::min(ntfs::U32(rec, 0x18), size);
  for (std::uint32_t at = ntfs::U16(rec, 0x14); at + 16 <= used;) {
    const std::uint8_t* a = rec + at;
    if (ntfs::U32(a, 0) == ntfs::kEnd) break;
    const std::uint32_t length = ntfs::U32(a, 4);
    if (length < 16 || at + length > size) return ZNTFS_FAIL(9);
    ZNTFS_RETURN_IF_ERROR(f(at, a));
    at += length;
  }
  return zerr::kSuccess;
}
#undef ZNTFS_MODULE

// Attribute `index` of the record (its offset); 0 past the last.
std::uint32_t AttributeAt(const std::uint8_t* rec, std::uint32_t size, std::uint32_t index);
// Fragments of an extent's runs, holes not counted.
std::uint32_t CountFragments(const Extent& e);
// Puts one extent's new runs into its record; false when the record has no
// room for them (the record is then as it was).
EngineError PutPieceRuns(CNtfsVolume* v, Records& recs, std::uint32_t size, const Piece& p, const Runs& runs,
                         bool* ok);

}  // namespace ntfsdefragimpl
