// The ext2/ext3 resize's entry points: the saver of a run, the job checks,
// the run itself and the journal that makes a resized ext2 volume ext3
// (the design: Ext2ResizeStages.h).
#include "vavezu/fsengines/ext2/Ext2ResizeStages.h"

using namespace ext2resize;

namespace {

// The volume's boot sector holds a boot loader (it ends with the boot
// signature): one that names sectors of the volume must be renewed after
// a resize or a move, so the user is told (question 36). mke2fs leaves the
// sector empty: a volume without a loader needs no note.
bool HoldsBootLoader(const Job& job) {
  std::uint8_t sector[512];
  if (AbsRW(0, &job.dst, job.dstFirst, 1, sector) != 0) return false;
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

// The saver of a run: a new one, or the one the restart record names.
bool InitSaver(Job* job, Ext2Saver* saver) {
  saver->job = job;
  if (job->stage == 0 && job->position == 0) return true;
  const RestartData& r = RestartRecord();
  const std::uint8_t* s = r.engineState;
  const std::uint32_t kind = zbits::GetLE32(s + kSaverKind);
  // The record comes from the disk: a save file is only ever the one name,
  // on the temp partition the record names.
  const char* const path = kTempFileNames[kTempExt2Save];
  const bool file = kind == 1 && (r.restartFlags & fscore::kRestartTempFiles) && r.moveCount != 0 &&
                    std::memcmp(s + kSaverPointers, path, std::strlen(path) + 1) == 0 &&
                    TempFileBytes(kTempExt2Save) != 0;
  if (kind != 2 && !file) {
    SetError(kErrSave, "init_saver");
    return false;
  }
  if (zbits::GetLE32(s + kExactMark) == kExactMagic) {
    job->stage = zbits::GetLE32(s + kExactStage);
    job->position = zbits::GetLE32(s + kExactPosition);
  }
  if (job->stage > kStageJournal) {
    SetError(kErrSave, "init_saver");
    return false;
  }
  saver->kind = kind;
  saver->records = zbits::GetLE32(s + kSaverRecords);
  const std::uint32_t log = zbits::GetLE32(s + kSaverLogBlock);
  if (log > 2) {
    SetError(kErrSave, "init_saver");
    return false;
  }
  saver->sb.logBlockSize = log;
  if (job->stage >= kStageJournal || file) return true;
  std::uint32_t ptrs[15];
  for (int i = 0; i < 15; ++i) ptrs[i] = zbits::GetLE32(s + kSaverPointers + 4 * i);
  return GetFileBlocks(job->dst, job->dstFirst, saver->sb, ptrs, 0x7FFFFFFF, &saver->blocks, nullptr);
}

// Keeps the job in the restart record, as the core resumes a resize.
void StoreJob(const FsJobParams& p) {
  RestartData& r = RestartRecord();
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&p);
  r.jobKind = fscore::kJobResize;
  // A save file is named again when the run makes one.
  r.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartTempFiles);
  r.tempDisk = p.tempDisk;
  std::memcpy(r.jobCopy, raw, 4);
  std::memcpy(r.jobCopy + 4, raw + 12, 16);
  std::memcpy(r.jobCopy + 20, raw + 34, 20);
}

bool Overlaps(const Job& job, std::uint32_t oldSectors) {
  if (job.mode != 3 || job.src.driveNumber != job.dst.driveNumber) return false;
  return job.dstFirst < job.srcFirst + oldSectors && job.srcFirst < job.dstFirst + job.sectors;
}


// A journal add cut short leaves its blocks marked in the bitmaps and the
// descriptors, its inode written and the superblock copies partly changed,
// while the primary superblock (written last) names no journal yet. This
// puts the volume back as the resize left it, so that the add can run
// again: the journal inode's blocks are freed, the free counts follow the
// bitmaps, every superblock copy is the primary one without journal
// fields, and the inode is emptied last, so that a cut in here is undone
// the same way at the next start.
// With `saved`, the journal inode's block pointers as they were before its
// removal began are used: the removal empties the inode while it frees the
// blocks, but leaves the indirect blocks as they were.
bool ClearHalfJournal(const Job& job, const std::uint32_t* saved = nullptr) {
  std::uint8_t raw[1024];
  Ext2SuperBlock sb{};
  if (AbsRW(0, &job.dst, job.dstFirst + 2, 2, raw) != 0 || !LoadRecord(sb, raw, sizeof raw)) {
    SetError(kErrIo, "clear_journal");
    return false;
  }
  if (sb.featureCompat & kExt2CompatHasJournal) return true;
  // What a torn write of the primary may have changed of it.
  sb.journalInode = 0;
  sb.journalBackupType = 0;
  for (auto& b : sb.journalBlocks) b = 0;
  if (sb.revLevel == 1 && (sb.firstInode == 0 || sb.inodeSize == 0)) {
    sb.firstInode = 11;
    sb.inodeSize = static_cast<std::uint16_t>(kInodeSize);
  }
  Job view = job;
  view.src = job.dst;
  view.srcFirst = job.dstFirst;
  Layout lay = LayoutOf(sb);
  std::vector<Ext2GroupDesc> desc;
  std::vector<std::uint8_t> maps;
  if (!CheckSuper(sb) || FeatureProblem(sb, true) || !ReadGroupDesc(view, sb, lay, &desc) ||
      !ReadBitmaps(view, sb, desc, lay, 0, &maps))
    return false;
  const std::uint32_t bs = BlockSize(sb);
  constexpr std::uint32_t kJournalIndex = 7;  // inode 8
  const std::uint32_t at = desc[0].inodeTable + kJournalIndex / InodesPerBlock(sb);
  const std::size_t offset = std::size_t{kJournalIndex % InodesPerBlock(sb)} * InodeBytes(sb);
  std::vector<std::uint8_t> table(bs);
  if (at >= sb.blocksCount || !BlockRead(job.dst, job.dstFirst, sb, at, 1, table.data())) return false;
  // An empty inode: the library wrote nothing but free blocks.
  if (!saved &&
      std::all_of(table.begin() + offset, table.begin() + offset + InodeBytes(sb), [](std::uint8_t b) { return b == 0; }))
    return true;
  Ext2Inode inode{};
  (void)LoadRecord(inode, table.data(), table.size(), offset);
  std::uint32_t ptrs[15];
  for (int i = 0; i < 15; ++i) {
    ptrs[i] = saved ? saved[i] : inode.block[i].Get();
    // The inode on the disk names the saved blocks or none (it is written
    // once, emptied): anything else is not the removal this record saved.
    if (saved && inode.block[i] != 0 && inode.block[i] != saved[i]) {
      SetError(kErrSave, "clear_journal");
      return false;
    }
  }
  std::vector<std::uint32_t> blocks;
  if (!GetFileBlocks(job.dst, job.dstFirst, sb, ptrs, sb.blocksCount, &blocks, &blocks)) return false;
  for (std::uint32_t b : blocks)
    if (b >= sb.firstDataBlock)
      ClearBit(GroupMapOf(maps, bs, (b - sb.firstDataBlock) / sb.blocksPerGroup), (b - sb.firstDataBlock) % sb.blocksPerGroup);
  std::uint32_t free = 0;
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    const std::uint32_t size = GroupBlocks(sb, lay, g);
    desc[g].freeBlocksCount = static_cast<std::uint16_t>(size - CountBits(size, GroupMapOf(maps, bs, g)));
    free += desc[g].freeBlocksCount;
    if (!BlockWrite(job.dst, job.dstFirst, sb, desc[g].blockBitmap, 1, GroupMapOf(maps, bs, g))) return false;
  }
  sb.freeBlocksCount = free;
  if (!WriteDescsAndSupers(job.dst, job.dstFirst, sb, lay, desc)) return false;
  std::fill(table.begin() + offset, table.begin() + offset + InodeBytes(sb), std::uint8_t{0});
  return BlockWrite(job.dst, job.dstFirst, sb, at, 1, table.data());
}

// The resize itself; *journalPending tells that restart support stays on
// for the journal that follows, *atJournal that the run resumed there.
std::uint32_t RunResize(FsJobParams* params, bool addJournal, bool* journalPending, bool* atJournal) {
  ClearError();
  Job job;
  if (!InitJob(*params, &job)) return ErrorWord();
  job.addJournal = addJournal;
  const bool resumed = job.stage != 0 || job.position != 0;
  // The save file's partition must be another one.
  if (job.tempFirst != 0 && job.mode == 2 && !job.fast && job.tempDisk == params->disk &&
      job.tempFirst >= job.srcFirst && job.tempFirst < job.srcFirst + std::max<std::uint64_t>(job.sectors, params->maxSectors))
    return fscore::kCodeDenied;
  if (job.mode == 3 || job.fast) job.tempFirst = 0;
  if (job.mode == 3) {
    Ext2SuperBlock sb{};
    Layout lay;
    if (!ReadSuper(job, &sb, &lay)) return ErrorWord();
    // A copy onto its own source would overwrite what it still reads.
    if (Overlaps(job, sb.blocksCount * SectorsPerBlock(sb))) return fscore::kCodeDenied;
  }
  if (job.dstFirst + job.sectors > GetDiskSizeSectors(job.dst.driveNumber - bio::kDriveBase))
    return fscore::kCodeNoRoom;
  if (!resumed) StoreJob(*params);
  if (job.mode == 3) job.dst.ioFlags = static_cast<std::uint8_t>(job.dst.ioFlags | bio::kIoNoFlush);
  if (job.fast) job.src.ioFlags = static_cast<std::uint8_t>(job.src.ioFlags | bio::kIoNoFlush);
  if (job.mode == 2) job.dst.ioFlags = job.src.ioFlags;
  Ext2Saver saver;
  bool ok = false;
  if (InitSaver(&job, &saver)) {
    if (job.mode == 2 && !job.fast) RestartOpenBootDisk();
    try {
      CResize run(&job, &saver);
      ok = run.Run();
    } catch (const std::bad_alloc&) {
      SetError(kErrMemory, "resize_ext2");
    }
  }
  EndProgress();
  if (job.mode == 3 || job.fast) {
    FlushAll();
    // Written without a flush: the resize is done once it is durable.
    if (ok && SyncDrive(&job.dst) != 0) {
      SetError(kErrIo, "sync");
      ok = false;
    }
  }
  *atJournal = ok && job.stage == kStageJournal;
  // A half-made journal of a run cut in the journal stage is undone first.
  if (*atJournal && !ClearHalfJournal(job)) ok = false;
  *journalPending = ok && addJournal && saver.kind != 0;
  if (*journalPending) return 0;
  // Restart support ends with a run that finished, or one that failed
  // before it changed anything; a half-changed volume keeps it, so that the
  // next start finishes the run.
  if (ok || FsDataChanged() == 0) {
    // The save file goes first, while the record still names it.
    TempFilesEnd(ok);
    if (RestartRemove()) SetError(kErrIo, "close_saver");
  }
  return ErrorWord();
}

// Adds the journal a volume turning ext3 does not have yet. A failed add is
// undone where restart support kept the volume's state, and the resized
// ext2 volume is left as it was.
std::uint32_t AddMissingJournal(FsJobParams* on, bool pending) {
  Job job;
  Ext2SuperBlock sb{};
  Layout lay;
  ClearError();
  if (!InitJob(*on, &job) || !ReadSuper(job, &sb, &lay)) return ErrorWord();
  std::uint32_t code = 0;
  if (sb.journalInode == 0) code = Ext3AddJournal(on);
  if (!pending) return code;
  if (code != 0) {
    ClearError();
    if (!ClearHalfJournal(job)) return code;  // restart support stays for the next start
  }
  // The resized volume stands, with or without its journal.
  TempFilesEnd(true);
  return RestartRemove() ? kErrIo : code;
}

// The journal removal's part of the restart record: its own saver kind,
// and the journal inode's block pointers from before the removal.
inline constexpr std::uint32_t kSaverUnjournal = 3;
inline constexpr std::uint32_t kStageUnjournal = 9;

// Starts restart support for a journal removal in place: the job and the
// journal inode's pointers go into the restart record before the first
// write. False when the volume cannot be protected (the removal then runs
// without, as a resize does).
bool ProtectJournalRemoval(const FsJobParams& params, const Job& probe, const Ext2SuperBlock& sb) {
  if (probe.fast || sb.journalInode != 8) return false;
  Layout lay = LayoutOf(sb);
  std::vector<Ext2GroupDesc> desc;
  if (!ReadGroupDesc(probe, sb, lay, &desc)) return false;
  constexpr std::uint32_t kJournalIndex = 7;
  const std::uint32_t bs = BlockSize(sb);
  const std::uint32_t at = desc[0].inodeTable + kJournalIndex / InodesPerBlock(sb);
  std::vector<std::uint8_t> table(bs);
  Ext2Inode inode{};
  if (at >= sb.blocksCount || !BlockRead(probe.src, probe.srcFirst, sb, at, 1, table.data()) ||
      !LoadRecord(inode, table.data(), table.size(), std::size_t{kJournalIndex % InodesPerBlock(sb)} * InodeBytes(sb)))
    return false;
  StoreJob(params);
  RestartOpenBootDisk();
  std::uint8_t* s = RestartRecord().engineState;
  zbits::PutLE32(s + kSaverKind, kSaverUnjournal);
  zbits::PutLE32(s + kSaverBytes, 77);
  zbits::PutLE32(s + kSaverRecords, 0);
  zbits::PutLE32(s + kSaverLogBlock, sb.logBlockSize);
  for (int i = 0; i < 15; ++i) zbits::PutLE32(s + kSaverPointers + 4 * i, inode.block[i]);
  zbits::PutLE32(s + kExactMark, kExactMagic);
  zbits::PutLE32(s + kExactStage, kStageUnjournal);
  zbits::PutLE32(s + kExactPosition, 0);
  if (RestartInstall() != 0) {
    RestartRemove();
    return false;
  }
  if (RestartSaveProgress(kStageUnjournal, 0) != 0) {
    RestartRemove();
    return false;
  }
  return true;
}

// Finishes a journal removal cut short. While the primary superblock still
// names the journal the library wrote nothing else (it syncs the
// superblocks before it frees anything), so the removal runs again; once it
// names none, the blocks the inode held are freed and the inode emptied
// here.
std::uint32_t FinishJournalRemoval(FsJobParams* job) {
  ClearError();
  Job probe;
  Ext2SuperBlock sb{};
  Layout lay;
  if (!InitJob(*job, &probe) || !ReadSuper(probe, &sb, &lay)) return ErrorWord();
  RestartOpenBootDisk();
  const std::uint8_t* s = RestartRecord().engineState;
  std::uint32_t saved[15];
  for (int i = 0; i < 15; ++i) saved[i] = zbits::GetLE32(s + kSaverPointers + 4 * i);
  std::uint32_t code = 0;
  if (sb.featureCompat & kExt2CompatHasJournal) {
    if (!Ext3JournalsAvailable()) return zerr::kInvalidOpcode;
    code = Ext3RemoveJournal(job);
  } else if (!ClearHalfJournal(probe, saved)) {
    code = ErrorWord();
  }
  if (code != 0) return code;
  return RestartRemove() ? kErrIo : 0;
}

// Removes the journal of an ext3 volume through the driver, once the volume
// passes the whole check; a journal that still waits to be replayed is
// refused by it (its feature is one the engine does not write). In place
// the removal is restart-protected: a cut is finished at the next start.
std::uint32_t RemoveJournal(FsJobParams* job, const Job& probe, const Ext2SuperBlock& sb) {
  if (job->targetDisk != fscore::kInPlace || sb.blocksCount != job->sectorCount / SectorsPerBlock(sb)) {
    ReportText("Removing the journal keeps the volume's size and place; resize it in a job of its own.\n");
    return zerr::kInvalidOpcode;
  }
  if (!Ext3JournalsAvailable()) return zerr::kInvalidOpcode;
  if (!CheckExt2(probe)) return ErrorWord();
  const bool protectedRun = ProtectJournalRemoval(*job, probe, sb);
  SetCancelUnsafe();
  std::uint32_t code = Ext3RemoveJournal(job);
  if (protectedRun) {
    // A removal that failed once the primary superblock named no journal
    // keeps restart support: the next start finishes it.
    bool half = false;
    if (code != 0) {
      Ext2SuperBlock now{};
      Layout lay;
      const std::uint32_t error = ErrorWord();
      half = !ReadSuper(probe, &now, &lay) || !(now.featureCompat & kExt2CompatHasJournal);
      ClearError();
      SetError(error, "remove_journal");
    }
    if (!half && RestartRemove() && code == 0) code = kErrIo;
  }
  if (code == 0 && HoldsBootLoader(probe)) FsAsk(36, 0);
  return code;
}

bool ResumesJournalRemoval(const FsJobParams& job) {
  const bool resumed = job.resumeStep != 0 || job.resumePosition != 0;
  return resumed && zbits::GetLE32(RestartRecord().engineState + kSaverKind) == kSaverUnjournal;
}

}  // namespace

std::uint32_t AccEPrms(FsJobParams* params) {
  bool pending = false, atJournal = false;
  return RunResize(params, false, &pending, &atJournal);
}

std::uint32_t Ext2Resize(FsJobParams* job) {
  const bool resumed = job->resumeStep != 0 || job->resumePosition != 0;
  const std::uint8_t wanted = job->fsType;
  if (ResumesJournalRemoval(*job)) return FinishJournalRemoval(job);
  ClearError();
  Job probe;
  if (!InitJob(*job, &probe)) return ErrorWord();
  Ext2SuperBlock sb{};
  Layout lay;
  if (!resumed && !ReadSuper(probe, &sb, &lay)) return ErrorWord();
  const bool journal = sb.journalInode != 0;
  // ext3 into ext2: the journal goes, on a volume of the same size and
  // place; a resize as well is two jobs.
  if (!resumed && wanted == fscore::kFsExt2 && journal) return RemoveJournal(job, probe, sb);
  // Turning ext2 into ext3 without another size or place only adds the journal.
  const bool journalOnly = !resumed && wanted == fscore::kFsExt3 && !journal &&
                           job->targetDisk == fscore::kInPlace &&
                           sb.blocksCount == job->sectorCount / SectorsPerBlock(sb);
  // A resumed run does not know what the volume was: it adds the journal
  // when the resized volume has none.
  const bool addJournal = wanted == fscore::kFsExt3 && (resumed || !journal);
  // Without the driver's journal calls nothing starts that would end in ext2.
  if (addJournal && !resumed && !Ext3JournalsAvailable()) return zerr::kInvalidOpcode;
  bool pending = false, atJournal = false;
  std::uint32_t code = journalOnly ? 0 : RunResize(job, addJournal, &pending, &atJournal);
  if (code == 0 && addJournal) {
    FsJobParams on = *job;
    if (job->targetDisk != fscore::kInPlace) {
      on.disk = job->targetDisk;
      on.firstSector = job->targetFirstSector;
    }
    code = AddMissingJournal(&on, pending);
  }
  if (code == 0 && HoldsBootLoader(probe)) FsAsk(36, 0);
  return code;
}
