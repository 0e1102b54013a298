#include "engine/model/DataMove.h"

#include "bio/BlockDevices.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"

namespace {

SectorMoverFn g_mover = nullptr;
const StagedOperationHooks* g_staged = nullptr;
// The scopes open now: only the outermost counts its operation's jobs.
std::uint32_t g_openScopes = 0;

// The block layer's answers as the model reports them.
EngineError MoveIoResult(EngineError e) {
  if (e == 0 || e == zerr::kAborted || e == zerr::kNoMemory || e == 73731) return e;
  return merr::kSectorIo;
}

// The model's own copy: no restart record, so used only without the core.
EngineError PlainCopy(const PartitionDataMove& m, const SectorMoveRequest& r) {
  bio::SectorCopyJob job;
  job.source = &m.source->GetDriveParams();
  job.target = &m.target->GetDriveParams();
  job.sourceFirst = r.sourceFirst;
  job.targetFirst = r.targetFirst;
  job.count = r.count;
  job.writeFlags = bio::kAbsWrite | (r.verify ? bio::kAbsVerify : 0);
  job.hooks = m.hooks;
  ZRETURN_IF_ERROR(MoveIoResult(bio::CopySectors(job)));
  if (!r.fixBootSector) return zerr::kSuccess;
  return MoveIoResult(bio::FixCopiedBootSector(*job.target, r.targetFirst, r.newSectorCount, r.hiddenSectors));
}

// The data's new place is finished before the table names it: a partition
// longer than its NTFS volume keeps the boot sector's backup in its last
// sector. Then the caller's table write.
struct Finish {
  const PartitionDataMove* move;
  PartitionCommitFn commit;
  void* context;
};
EngineError FinishThenCommit(void* c) {
  const Finish* f = static_cast<const Finish*>(c);
  const PartitionDataMove& m = *f->move;
  const std::uint32_t size = m.newSectorCount ? m.newSectorCount : m.count;
  if (IsRealMode() && !m.target->IsVirtual() && size != 0)
    ZRETURN_IF_ERROR(PlaceNtfsBackupBootSector(m.target, m.targetFirst, size));
  return f->commit ? f->commit(f->context) : zerr::kSuccess;
}

}  // namespace

void SetSectorMover(SectorMoverFn mover) { g_mover = mover; }

void SetStagedOperationHooks(const StagedOperationHooks* hooks) { g_staged = hooks; }

CStagedOperation::~CStagedOperation() {
  if (m_open) (void)End(zerr::kInternal);
}

EngineError CStagedOperation::Begin(CHardDisk* disk, const StagedGoal& goal) {
  if (m_open || !disk || !IsRealMode() || disk->IsVirtual() || !g_staged) return zerr::kSuccess;
  ZRETURN_IF_ERROR(g_staged->begin(goal));
  m_open = true;
  m_outermost = g_openScopes++ == 0;
  return zerr::kSuccess;
}

EngineError HoldPartitionTable(CPartitionBase* p, std::uint32_t count) {
  if (!g_staged || !g_staged->holdTable || !p || !IsRealMode()) return zerr::kSuccess;
  CHardDisk* disk = p->GetDisk();
  if (!disk || disk->IsVirtual()) return zerr::kSuccess;
  SectorMoveRequest r;
  r.sourceDrive = r.targetDrive = static_cast<std::uint8_t>(disk->GetBiosNumber());
  r.diskIndex = r.sourceDrive - bio::kDriveBase;
  r.sourceFirst = r.targetFirst = p->GetFirstSector();
  r.newSectorCount = count;
  r.typeId = p->GetTypeId();
  r.state = static_cast<std::uint8_t>((p->IsActive() ? kRestartMakeActive : 0) | (p->IsHidden() ? kRestartHide : 0));
  return g_staged->holdTable(r);
}

void ReleasePartitionTable() {
  if (g_staged && g_staged->releaseTable) g_staged->releaseTable();
}

void CStagedOperation::Advance(std::uint32_t done) {
  if (m_open && m_outermost && g_staged->advance) g_staged->advance(done);
}

EngineError CStagedOperation::End(EngineError result) {
  if (!m_open) return result;
  m_open = false;
  --g_openScopes;
  return g_staged->end(result);
}

EngineError MovePartitionData(const PartitionDataMove& m, PartitionCommitFn commit, void* context) {
  if (!m.source || !m.target) return zerr::kBadParameter;
  Finish finish{&m, commit, context};
  const bool data = IsRealMode() && !m.source->IsVirtual() && !m.target->IsVirtual() && m.count != 0 &&
                    (m.source != m.target || m.sourceFirst != m.targetFirst);
  if (!data) return FinishThenCommit(&finish);

  SectorMoveRequest r;
  r.sourceDrive = static_cast<std::uint8_t>(m.source->GetBiosNumber());
  r.targetDrive = static_cast<std::uint8_t>(m.target->GetBiosNumber());
  r.sourceFirst = m.sourceFirst;
  r.targetFirst = m.targetFirst;
  r.count = m.count;
  r.verify = m.verify;
  r.everySector = m.everySector;
  r.restartable = m.restartable && m.source == m.target;
  r.diskIndex = r.sourceDrive - bio::kDriveBase;
  r.newSectorCount = m.newSectorCount ? m.newSectorCount : m.count;
  r.typeId = m.typeId;
  r.state = m.state;
  // A FAT or NTFS boot sector names the volume's first sector; one that named
  // the old place names the new one after the move. Another value is kept.
  std::uint8_t bs[512];
  ZRETURN_IF_ERROR(m.source->ReadSectorsNow(m.sourceFirst, 1, bs));
  std::uint32_t hidden = 0;
  if (bio::BootSectorHiddenSectors(bs, &hidden)) {
    r.fixBootSector = hidden == m.sourceFirst && m.targetFirst != m.sourceFirst;
    r.hiddenSectors = r.fixBootSector ? m.targetFirst : hidden;
  }

  if (g_mover) return g_mover(r, FinishThenCommit, &finish);
  ZRETURN_IF_ERROR(PlainCopy(m, r));
  return FinishThenCommit(&finish);
}
