// Moving every allocated block out of the tail a shrink gives up, after a
// check that every used block belongs to exactly one file: the special
// files first, then the journal, then every file of the catalog. A fork's
// blocks are copied outside any transaction into free blocks that nothing
// names yet; one transaction per fork then points its extents at the copies
// and frees the old blocks. Without a journal, a move that changes more than
// the one record naming a fork's extents waits for the user's yes.
#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

// Failures reach the host's hook under the shrink's name, with a reason
// where one applies: 1 tail still in use after moving, 2 out of memory,
// 3 bad request, 17 cross-linked blocks, 18 bitmap disagrees with the file
// records, 23 damaged catalog entry; else the error itself.
#define SHRINK_FAIL(code, reason) ZYNK_FAIL_AS(code, reason, "ZYNK_SDK/src/hfs/hfshrink")

namespace ZYNK {

namespace {
struct t_Piece {
  std::uint32_t vcn, to, count, from;
};
}  // namespace

std::uint32_t CHfsFS::MoveFork(HfsForkData* fork, std::uint8_t type, std::uint32_t cnid, const HfsCatalogKey* key,
                               std::uint8_t* buffer, std::uint32_t bufferBlocks, IMessage* message) {
  const std::uint32_t total = fork->totalBlocks;
  if (total == 0) return 0;
  const std::uint32_t limit = m_nAllocLimit;
  CRunArray runs(m_pMemoryManager, 0xFFFFFFF0);
  ZYNK_RETURN_IF_ERROR(LoadAllRuns(&runs, fork, type, cnid, total));
  t_Piece pieces[256];
  std::uint32_t count = 0;
  std::uint32_t rc = 0;
  // A move is safe without a journal when every run leaves whole, into one
  // contiguous place, and the fork keeps all its extents in the one record
  // that names them: the change is then one record written in one piece.
  bool inPlace = true;
  std::uint32_t named = 0;
  for (const HfsExtent& e : fork->extents) named += e.blockCount;
  if (named < total) inPlace = false;
  for (std::uint32_t i = 0; rc == 0 && i < runs.GetCount(); ++i) {
    std::uint32_t vcn = 0, lcn = 0, length = 0;
    if (!runs.GetRun(i, &vcn, &lcn, &length) || lcn == kSparseLcn) continue;
    if (std::uint64_t(lcn) + length <= limit) continue;
    std::uint32_t from = lcn < limit ? limit : lcn;
    if (from != lcn) inPlace = false;
    std::uint32_t v = vcn + (from - lcn);
    std::uint32_t left = lcn + length - from;
    bool whole = true;
    while (rc == 0 && left > 0) {
      if (count == sizeof pieces / sizeof pieces[0]) {
        rc = SHRINK_FAIL(ZYNK_ERR_NO_SPACE, ZYNK_ERR_NO_SPACE);
        break;
      }
      std::uint32_t start = 0, got = 0;
      // One place for the whole run first; pieces only when there is none.
      if (whole && m_pBitmap->GetFreeCount() >= left) {
        rc = AllocateBlocks(0, left, &start, &got, true);
        if (rc == ZYNK_ERR_NO_SPACE) rc = 0, got = 0;
      }
      if (rc == 0 && got == 0) {
        whole = false;
        inPlace = false;
        rc = AllocateBlocks(0, left, &start, &got, cnid == kHfsExtentsFileId);
      }
      if (rc != 0) break;
      pieces[count++] = {v, start, got, from};
      v += got, from += got, left -= got;
    }
  }
  if (rc == 0 && count != 0 && !inPlace && m_pJournal == nullptr && !m_bUnsafeShrink) {
    // Without a journal, a power cut while several records change could
    // leave the file half moved: only the user may take that risk.
    const int answer = message == nullptr ? 0
                                          : message->Ask(4, "There are no free continues space to perform safe "
                                                            "shrinking\nDo you want to shrink unsafe?");
    if (answer == MSG_ANSWER_YES) m_bUnsafeShrink = true;
    else rc = ZYNK_ERR_CANCELLED;
  }
  // The copies go to blocks nothing names yet, so they need no journal.
  for (std::uint32_t k = 0; rc == 0 && k < count; ++k) {
    const t_Piece& p = pieces[k];
    for (std::uint32_t done = 0; rc == 0 && done < p.count;) {
      std::uint32_t n = p.count - done < bufferBlocks ? p.count - done : bufferBlocks;
      rc = ReadWriteBlocks(p.from + done, n, buffer, false);
      if (rc == 0) rc = ReadWriteBlocks(p.to + done, n, buffer, true);
      done += n;
      if (message != nullptr) {
        message->AddPosition(n);
        if (message->IsCancelled(false)) rc = ZYNK_ERR_CANCELLED;
      }
    }
  }
  if (rc == 0 && count != 0) {
    rc = InTransaction([&]() -> std::uint32_t {
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!runs.Add(pieces[i].vcn, pieces[i].to, pieces[i].count)) return SHRINK_FAIL(ZYNK_ERR_NO_MEMORY, 2);
      }
      ZYNK_RETURN_IF_ERROR(DeleteOverflowRecords(type, cnid));
      ZYNK_RETURN_IF_ERROR(WriteExtentRecords(&runs, fork, type, cnid, total));
      for (std::uint32_t i = 0; i < count; ++i) FreeBlocks(pieces[i].from, pieces[i].count);
      if (key == nullptr) {
        m_nFlags |= 3;
        if (cnid == kHfsAllocationFileId) m_allocRuns.Clear();
        if (cnid == kHfsExtentsFileId) m_pExtents->GetRuns()->Clear();
        if (cnid == kHfsCatalogFileId) m_pCatalog->GetRuns()->Clear();
        return 0;
      }
      std::uint8_t record[520];
      std::uint32_t length = 0;
      ZYNK_RETURN_IF_ERROR(GetCatalogRecord(*key, record, &length));
      auto* f = reinterpret_cast<HfsFileRecord*>(record);
      if (length != sizeof *f || f->recordType != kHfsFileRecord || f->fileId != cnid) {
        return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, 23);
      }
      std::memcpy(type == kHfsDataFork ? &f->dataFork : &f->resourceFork, fork, sizeof *fork);
      return m_pCatalog->ReplaceData(record, length);
    });
  }
  if (rc != 0) {
    // The copies are not named by anything: their blocks go back.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (m_pBitmap->AreBitsSet(pieces[i].to, pieces[i].count)) FreeBlocks(pieces[i].to, pieces[i].count);
    }
    return rc;
  }
  // An open file sees its new places.
  if (key != nullptr && type == kHfsDataFork) {
    if (CHfsForkRecord* open = FindForkRecord(cnid)) {
      open->record.dataFork = *fork;
      open->runs.Clear();
    }
  }
  return 0;
}

std::uint32_t CHfsFS::ReclaimTail(IMessage* message) {
  // The trees must be sound, and every used block named by exactly one
  // file, before anything moves.
  ZYNK_RETURN_IF_ERROR(VerifyTrees());
  std::uint64_t toMove = 0;
  ZYNK_RETURN_IF_ERROR(CheckVolume(message, &toMove));
  m_bUnsafeShrink = false;
  if (message != nullptr) {
    message->SetTotal(toMove);
    message->SetPosition(0);
    message->Print(1, "Reclaiming free space...");
  }
  const std::uint32_t bufferBlocks = m_nBlockSize >= (2u << 20) ? 1 : (2u << 20) >> m_nBlockShift;
  auto* buffer = static_cast<std::uint8_t*>(malloc(bufferBlocks << m_nBlockShift));
  if (buffer == nullptr) return SHRINK_FAIL(ZYNK_ERR_NO_MEMORY, 2);
  std::uint32_t rc = 0;
  for (std::uint32_t id : {kHfsAllocationFileId, kHfsExtentsFileId, kHfsCatalogFileId, kHfsAttributesFileId,
                           kHfsStartupFileId}) {
    if (rc == 0) rc = MoveFork(GetSpecialForkData(id), 0, id, nullptr, buffer, bufferBlocks, message);
  }
  if (rc == 0) rc = MoveJournal();
  // Every file of the catalog, in key order.
  if (rc == 0) {
    rc = ForEachCatalogRecord([&](const HfsCatalogKey& key, std::uint8_t* record, std::uint32_t length) -> std::uint32_t {
      if (length != sizeof(HfsFileRecord) || std::int16_t(zbits::GetBE16(record)) != kHfsFileRecord) return 0;
      auto* f = reinterpret_cast<HfsFileRecord*>(record);
      const std::uint32_t cnid = f->fileId;
      if (cnid < kHfsFirstUserId) return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, 23);
      // A hard link holds no data of its own: its target is a file too.
      if (IsHardLink(*f)) return 0;
      HfsForkData data = f->dataFork, rsrc = f->resourceFork;
      const HfsCatalogKey at = key;
      ZYNK_RETURN_IF_ERROR(MoveFork(&data, kHfsDataFork, cnid, &at, buffer, bufferBlocks, message));
      ZYNK_RETURN_IF_ERROR(MoveFork(&rsrc, kHfsResourceFork, cnid, &at, buffer, bufferBlocks, message));
      return message != nullptr && message->IsCancelled(false) ? std::uint32_t(ZYNK_ERR_CANCELLED) : 0;
    });
  }
  free(buffer);
  return rc;
}

template <typename F>
std::uint32_t CHfsFS::ForEachCatalogRecord(F&& visit) {
  // The walk finds its place again by key after every visit, since a visit
  // may change the tree.
  HfsCatalogKey key{};
  key.keyLength = 6;
  std::uint8_t record[520];
  std::uint32_t length = 0;
  bool started = false;
  for (std::uint32_t guard = 0; guard < 0x1000000; ++guard) {
    const std::uint32_t found =
        m_pCatalog->Find(reinterpret_cast<const std::uint8_t*>(&key), record, sizeof record, &length);
    if (found != 0 && found != ZYNK_ERR_NOT_FOUND) return found;
    if (started || found != 0) {
      const std::uint32_t next =
          m_pCatalog->Next(1, record, sizeof record, &length, reinterpret_cast<std::uint8_t*>(&key), sizeof key);
      if (next == ZYNK_ERR_NOT_FOUND) return 0;
      ZYNK_RETURN_IF_ERROR(next);
    }
    started = true;
    if (key.keyLength < 6 || key.keyLength > 516) return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, 23);
    ZYNK_RETURN_IF_ERROR(visit(key, record, length));
  }
  return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, 23);
}

std::uint32_t CHfsFS::VerifyTrees() {
  std::uint32_t records = 0;
  ZYNK_RETURN_IF_ERROR(m_pCatalog->Verify(&records));
  return m_pExtents->Verify(&records);
}

std::uint32_t CHfsFS::CheckReadOnly(IMessage* message, t_CheckCounts* counts) {
  ZYNK_RETURN_IF_ERROR(VerifyTrees());
  std::uint64_t toMove = 0;
  return CheckVolume(message, &toMove, counts);
}

// Every block the volume uses must be named by exactly one extent of one
// file (or be the head, the reserved tail or a bad block), and every block
// an extent names must be marked used: a shrink that moved blocks on a
// volume where this does not hold could lose data. With `counts`, the walk
// is a check's: blocks marked used that nothing names are counted, not
// refused, and the damage found is printed rather than asked about.
std::uint32_t CHfsFS::CheckVolume(IMessage* message, std::uint64_t* toMove, t_CheckCounts* counts) {
  // A shrink's check counts into its own figures and sets the header's
  // file and folder counts to them.
  t_CheckCounts own{};
  const bool shrinking = counts == nullptr;
  if (shrinking) counts = &own;
  *counts = {};
  if (message != nullptr) message->Print(1, "Checking filesystem...");
  const std::uint32_t total = m_nTotalBlocks, tail = m_nBlockSize == 512 ? 2 : 1;
  auto* seen = static_cast<std::uint8_t*>(calloc((total + 7) / 8, 1));
  if (seen == nullptr) return SHRINK_FAIL(ZYNK_ERR_NO_MEMORY, 2);
  auto isSeen = [&](std::uint32_t b) { return (seen[b / 8] & (0x80 >> (b % 8))) != 0; };
  auto damaged = [&](const char* text, std::uint32_t reason) -> std::uint32_t {
    if (message != nullptr && !shrinking) message->Print(1, "%s", text);
    else if (message != nullptr) message->Ask(0, "%s", text);
    return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, reason);
  };
  auto mark = [&](std::uint32_t start, std::uint32_t count) -> std::uint32_t {
    if (count == 0) return 0;
    if (start >= total || total - start < count) return damaged("Incorrect bitmap! Run fsck for this volume", 18);
    if (!AreBlocksUsed(start, count)) return damaged("Incorrect bitmap! Run fsck for this volume", 18);
    for (std::uint32_t b = start; b < start + count; ++b) {
      if (isSeen(b)) return damaged("Crosslinked blocks! Run fsck for this volume", 17);
      seen[b / 8] = std::uint8_t(seen[b / 8] | (0x80 >> (b % 8)));
    }
    if (message != nullptr) message->AddPosition(count);
    return 0;
  };
  auto markFork = [&](HfsForkData* fork, std::uint8_t type, std::uint32_t cnid) -> std::uint32_t {
    // A size past the fork's blocks names data nothing holds.
    if (fork->logicalSize > std::uint64_t(fork->totalBlocks) << m_nBlockShift) {
      return damaged("Damaged catalog entry! Run fsck for this volume", 23);
    }
    if (fork->totalBlocks == 0) return 0;
    CRunArray runs(m_pMemoryManager, 0xFFFFFFF0);
    const std::uint32_t loaded = LoadAllRuns(&runs, fork, type, cnid, fork->totalBlocks);
    // Extents that do not cover the fork's blocks.
    if (loaded == ZYNK_ERR_BAD_PARAMETERS) return damaged("Damaged catalog entry! Run fsck for this volume", 23);
    ZYNK_RETURN_IF_ERROR(loaded);
    for (std::uint32_t i = 0; i < runs.GetCount(); ++i) {
      std::uint32_t vcn = 0, lcn = 0, length = 0;
      if (runs.GetRun(i, &vcn, &lcn, &length) && lcn != kSparseLcn) ZYNK_RETURN_IF_ERROR(mark(lcn, length));
    }
    return 0;
  };
  if (message != nullptr) message->SetTotal(std::uint64_t(total) - m_pBitmap->GetFreeCount());
  std::uint32_t rc = mark(0, (1536 + m_nBlockSize - 1) >> m_nBlockShift);
  if (rc == 0) rc = mark(total - tail, tail);
  for (std::uint32_t i = 0; rc == 0 && i < m_badRuns.GetCount(); ++i) {
    std::uint32_t vcn = 0, lcn = 0, length = 0;
    if (!m_badRuns.GetRun(i, &vcn, &lcn, &length)) continue;
    rc = mark(lcn, length);
    counts->badBlocks += length;
  }
  for (std::uint32_t id : {kHfsAllocationFileId, kHfsExtentsFileId, kHfsCatalogFileId, kHfsAttributesFileId,
                           kHfsStartupFileId}) {
    if (rc == 0) rc = markFork(GetSpecialForkData(id), kHfsDataFork, id);
  }
  if (rc == 0) {
    rc = ForEachCatalogRecord([&](const HfsCatalogKey& key, std::uint8_t* record, std::uint32_t length) -> std::uint32_t {
      if (message != nullptr && message->IsCancelled(false)) return ZYNK_ERR_CANCELLED;
      const std::int16_t kind = std::int16_t(zbits::GetBE16(record));
      const std::uint32_t parent = key.parentId;
      if (kind == kHfsFolderThread || kind == kHfsFileThread) {
        // A thread is keyed by its own id with no name, and names another
        // folder as the parent.
        const auto* t = reinterpret_cast<const HfsThreadRecord*>(record);
        if (key.nameLength != 0 || t->parentId == parent || t->nameLength > 255 ||
            length < 10u + 2u * t->nameLength) {
          return damaged("Damaged catalog entry! Run fsck for this volume", 23);
        }
        return 0;
      }
      if (kind == kHfsFolderRecord || kind == kHfsFileRecord) {
        // A folder or file is its own parent, has no name, or takes an id
        // kept for the volume's own files (the root excepted).
        const std::uint32_t id = reinterpret_cast<const HfsFolderRecord*>(record)->folderId;
        const bool root = kind == kHfsFolderRecord && id == kHfsRootFolderId && parent == kHfsRootParentId;
        if (id == parent || key.nameLength == 0 || (id < kHfsFirstUserId && !root)) {
          return damaged("Damaged catalog entry! Run fsck for this volume", 23);
        }
      }
      // Folders as the volume header counts them: the root is not one.
      if (kind == kHfsFolderRecord && length >= sizeof(HfsFolderRecord) &&
          reinterpret_cast<const HfsFolderRecord*>(record)->folderId != kHfsRootFolderId) {
        ++counts->folders;
      }
      if (length != sizeof(HfsFileRecord) || kind != kHfsFileRecord) return 0;
      ++counts->files;
      auto* f = reinterpret_cast<HfsFileRecord*>(record);
      if (IsHardLink(*f)) return 0;
      HfsForkData data = f->dataFork, rsrc = f->resourceFork;
      ZYNK_RETURN_IF_ERROR(markFork(&data, kHfsDataFork, f->fileId));
      return markFork(&rsrc, kHfsResourceFork, f->fileId);
    });
  }
  // What the volume marks used but no file names is lost: the two maps
  // must be equal. A shrink cut short after its bitmap reached the disk has
  // marked the tail it reserves at its new end: those blocks are taken as
  // reserved when the shrink to that end comes again.
  const std::uint32_t reservedFirst = shrinking && m_nAllocLimit < total - tail ? m_nAllocLimit : total;
  const std::uint32_t reservedEnd = reservedFirst == total ? total : reservedFirst + tail;
  for (std::uint32_t b = 0; rc == 0 && b < total;) {
    std::uint32_t e = b;
    while (e < total && !isSeen(e)) ++e;
    const auto used = [&](std::uint32_t from, std::uint32_t to) { return to > from && !AreBlocksFree(from, to - from); };
    if (used(b, std::min(e, reservedFirst)) || used(std::max(b, reservedEnd), e)) {
      if (shrinking) {
        rc = damaged("Lost blocks! Run fsck for this volume", 18);
      } else {
        for (std::uint32_t k = b; k < e; ++k) counts->lostBlocks += AreBlocksUsed(k, 1) ? 1 : 0;
      }
    }
    b = e + 1;
  }
  std::uint64_t moving = 0;
  for (std::uint32_t b = m_nAllocLimit; rc == 0 && b < total - tail; ++b) moving += isSeen(b) ? 1 : 0;
  free(seen);
  *toMove = moving;
  if (rc == 0 && shrinking && (m_pHeader->fileCount != counts->files || m_pHeader->folderCount != counts->folders)) {
    // Written with the header when the shrink rewrites it.
    m_pHeader->fileCount = counts->files;
    m_pHeader->folderCount = counts->folders;
    m_nFlags |= 1;
  }
  return rc;
}

// The journal and its info block leave the tail: both are given new places
// below the limit, and the volume header switches to them in one write, so
// that a power cut leaves either the old journal or the new one in charge.
// The journal is empty between transactions, so nothing of it is copied:
// the new one is set up afresh; the old blocks are freed only once it works.
std::uint32_t CHfsFS::MoveJournal() {
  if (m_pJournal == nullptr) return 0;
  const std::uint32_t limit = m_nAllocLimit;
  const std::uint32_t oldInfo = m_pHeader->journalInfoBlock, oldFirst = m_nJournalFirst;
  const std::uint32_t count = m_nJournalBlocks;
  const bool journalBeyond = std::uint64_t(oldFirst) + count > limit;
  if (oldInfo < limit && !journalBeyond) return 0;
  if (HasTransaction() || !m_pJournal->IsEmpty() || count == 0) return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, 3);
  // The two files that name them, in the root folder.
  HfsCatalogKey infoKey{}, journalKey{};
  auto keyOf = [&](const char* text, HfsCatalogKey* key) {
    std::uint16_t units[24];
    std::uint32_t n = 0;
    for (; text[n] != 0; ++n) units[n] = std::uint8_t(text[n]);
    return KeyFromUnits(kHfsRootFolderId, units, n, key);
  };
  ZYNK_RETURN_IF_ERROR(keyOf(".journal_info_block", &infoKey));
  ZYNK_RETURN_IF_ERROR(keyOf(".journal", &journalKey));
  auto check = [&](const HfsCatalogKey& key, std::uint32_t start, std::uint32_t blocks) -> std::uint32_t {
    std::uint8_t record[520];
    std::uint32_t length = 0;
    ZYNK_RETURN_IF_ERROR(GetCatalogRecord(key, record, &length));
    auto* f = reinterpret_cast<HfsFileRecord*>(record);
    if (length != sizeof *f || f->recordType != kHfsFileRecord || f->dataFork.extents[0].startBlock != start ||
        f->dataFork.extents[0].blockCount < blocks) {
      return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, 23);
    }
    return 0;
  };
  ZYNK_RETURN_IF_ERROR(check(infoKey, oldInfo, 1));
  ZYNK_RETURN_IF_ERROR(check(journalKey, oldFirst, count));
  std::uint32_t newInfo = 0, got = 0, newFirst = oldFirst;
  ZYNK_RETURN_IF_ERROR(AllocateBlocks(0, 1, &newInfo, &got, true));
  std::uint32_t rc = 0;
  if (journalBeyond) {
    rc = AllocateBlocks(0, count, &newFirst, &got, true);
    if (rc == 0 && got != count) {
      FreeBlocks(newFirst, got);
      rc = SHRINK_FAIL(ZYNK_ERR_NO_SPACE, ZYNK_ERR_NO_SPACE);
    }
    if (rc != 0) {
      FreeBlocks(newInfo, 1);
      return rc;
    }
  }
  auto undo = [&](std::uint32_t code) {
    FreeBlocks(newInfo, 1);
    if (journalBeyond) FreeBlocks(newFirst, count);
    return code;
  };
  // The new info block, written where nothing names it yet.
  auto* block = m_pBlockBuffer;
  rc = ReadWriteBlocks(oldInfo, 1, block, false);
  if (rc == 0 && journalBeyond) {
    auto* info = reinterpret_cast<HfsJournalInfo*>(block);
    info->offset = std::uint64_t(newFirst) << m_nBlockShift;
    info->flags = std::uint32_t(info->flags) | 4;  // to be set up afresh
  }
  if (rc == 0) rc = ReadWriteBlocks(newInfo, 1, block, true);
  if (rc != 0) return undo(rc);
  // The files name the new places (the old blocks stay in use)...
  auto point = [&](const HfsCatalogKey& key, std::uint32_t start) {
    return UpdateCatalogRecord(key, [&](std::uint8_t* record, std::uint32_t) -> std::uint32_t {
      reinterpret_cast<HfsFileRecord*>(record)->dataFork.extents[0].startBlock = start;
      return 0;
    });
  };
  rc = InTransaction([&]() -> std::uint32_t {
    ZYNK_RETURN_IF_ERROR(point(infoKey, newInfo));
    return journalBeyond ? point(journalKey, newFirst) : 0;
  });
  if (rc != 0) return undo(rc);
  // ...then the header, alone, switches to them.
  rc = InTransaction([&]() -> std::uint32_t {
    m_pHeader->journalInfoBlock = newInfo;
    m_nFlags |= 3;
    return 0;
  });
  if (rc != 0) {
    m_pHeader->journalInfoBlock = oldInfo;
    return rc;
  }
  bool replay = false;
  ZYNK_RETURN_IF_ERROR(SetUpJournal(false, &replay));
  if (replay) return SHRINK_FAIL(ZYNK_ERR_INCONSISTENT, ZYNK_ERR_INCONSISTENT);
  return InTransaction([&]() -> std::uint32_t {
    FreeBlocks(oldInfo, 1);
    if (journalBeyond) FreeBlocks(oldFirst, count);
    return 0;
  });
}

}  // namespace ZYNK

#undef SHRINK_FAIL
