// The space planning of one disk.
#include "qt_ui/lib/wizardlib/MoveAlgorithmWizard.h"

#include <algorithm>

#include "qt_ui/outside/mvc/PartitionArgs.h"
#include <QApplication>
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"

namespace {

// Sizes and sectors are read whole: a 32-bit read would misplace every
// partition past 2 TiB of 512-byte sectors.
std::uint32_t ReadU64(CMVCRepositoryBase* r, unsigned property, const QVariant& id, std::uint64_t* out) {
  QVariant v;
  if (const unsigned long e = r->GetValue(property, id, &v)) return static_cast<std::uint32_t>(e);
  *out = v.toULongLong();
  return 0;
}

}  // namespace

std::uint32_t CObjectWalker::Walk(const QVariant& root, const QVariant& caller, const QVariant& parentContext,
                                  const Visitor& visitor, unsigned loadFlags) {
  if (!m_repository) return wizres::kNoEnumerator;
  return WalkRepositoryTree(m_repository, root, loadFlags, caller, parentContext, visitor, &m_stopped);
}

CMoveAlgorithmImplWizard::CMoveAlgorithmImplWizard(QWidget* parent, CWizardModelCore* model, int width, int height,
                                                   unsigned flags)
    : CQRVWizard(parent, model, width, height, flags), m_walker(Repository()) {}

std::uint32_t CMoveAlgorithmImplWizard::Command(unsigned command, const QVariant& id, const CMVCCommandArg* arg) {
  CMVCRepository* r = Repository();
  if (!r) return wizres::kNoContext;
  return static_cast<std::uint32_t>(r->ExecuteCommand(command, id, arg, mvc::kSynchronous));
}

std::uint32_t CMoveAlgorithmImplWizard::SendMove(const QVariant& id, std::uint8_t flags, std::uint64_t size) {
  _MOVE_PARTITION_INFO info;
  info.SetFlags(flags);
  info.SetNewSize(size);
  CMoveResizeArgs args(&info);
  args.SetRepository(Repository());
  return Command(mvc::kMoveResize, id, &args);
}

std::uint32_t CMoveAlgorithmImplWizard::LoadPartitionList(const QVariant& disk) {
  m_entries.clear();
  m_walker.SetRepository(Repository());
  return m_walker.Walk(
      disk, QVariant(), QVariant(),
      [this](const QVariant& id, const QVariant&, const QVariant&, QVariant*) { return AddPlanEntry(id); },
      mvc::kSynchronous);
}

std::uint32_t CMoveAlgorithmImplWizard::AddPlanEntry(const QVariant& id) {
  CMVCRepository* r = Repository();
  if (!r) return wizres::kNoContext;
  std::uint64_t kind = 0;
  if (const std::uint32_t e = ReadU64(r, mvc::kPropType, id, &kind)) return e;
  if (!(kind & 0xFFF0) || (kind & 0x20)) return 0;
  PlanEntry p;
  p.id = id;
  p.kind = static_cast<unsigned>(kind);
  std::uint64_t cls = 0;
  QVariant level, caps;
  if (const std::uint32_t e = ReadU64(r, mvc::kPropClass, id, &cls)) return e;
  if (const unsigned long e = r->GetValue(mvc::kPropDiskLevel, id, &level)) return static_cast<std::uint32_t>(e);
  if (const std::uint32_t e = ReadU64(r, mvc::kPropSize, id, &p.size)) return e;
  if (const std::uint32_t e = ReadU64(r, mvc::kPropFirstSector, id, &p.firstSector)) return e;
  if (const std::uint32_t e = ReadU64(r, mvc::kPropLastSector, id, &p.lastSector)) return e;
  if (const unsigned long e = r->GetValue(mvc::kPropCaps, id, &caps)) return static_cast<std::uint32_t>(e);
  if (p.kind != mvc::kTypeFreeSpace)
    if (const std::uint32_t e = ReadU64(r, mvc::kPropMinimumSize, id, &p.minimumSize)) return e;
  p.cls = static_cast<unsigned>(cls);
  p.level = level.toBool();
  p.caps = caps.toBitArray();
  p.newSize = p.size;
  m_entries.append(p);
  return 0;
}

std::uint32_t CMoveAlgorithmImplWizard::PlanWithWaitCursor(int page, unsigned flags) {
  // The desktop library's wait cursor, without its header's second SafeCast.
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  const std::uint32_t r = PlanLayout(page, flags);
  QApplication::restoreOverrideCursor();
  return r;
}

std::uint32_t CMoveAlgorithmImplWizard::PlanLayout(int page, unsigned flags) {
  CWizardPage* p = GetPageById(page);
  if (p) p->SetNextEnabled(false);
  if (flags & planflags::kClosePrevious)
    if (const std::uint32_t e = Command(mvc::kCloseStep, RootId())) return e;
  if (const std::uint32_t e = Command(mvc::kOpenStep, RootId())) return e;
  std::uint32_t r = ResetPlan(page, flags);
  if (r == 0) r = ApplyMoves(flags);
  if (r != 0 || (flags & planflags::kCloseAfterMoves)) {
    if (flags & (planflags::kCloseOnFailure | planflags::kCloseAfterMoves)) (void)Command(mvc::kCloseStep, RootId());
    return r;
  }
  r = UpdatePlanPage(page, flags);
  if (r == 0 && (p = GetPageById(page))) p->SetNextEnabled(IsPlanValid());
  return r;
}

std::uint32_t CMoveAlgorithmImplWizard::ResetPlan(int, unsigned) {
  for (PlanEntry& e : m_entries) {
    e.newSize = e.size;
    e.changed = false;
  }
  return 0;
}

std::uint32_t CMoveAlgorithmImplWizard::ApplyMoves(unsigned flags) {
  if (flags & planflags::kRecalcLimits)
    if (const std::uint32_t e = RecalcLimits()) return e;
  const bool shrinking = newSize < currentSize;
  const std::uint64_t delta = shrinking ? currentSize - newSize : newSize - currentSize;
  if (const std::uint32_t e = OnBeforeMoves(flags, delta, shrinking)) return e;
  if (delta != 0 || (flags & planflags::kAlwaysMove)) {
    if (shrinking || delta > freeTotal) {
      for (PlanEntry& entry : m_entries) {
        if (!selectedIds.contains(entry.id)) continue;
        if (!ComputeShare(entry, flags, delta, shrinking)) continue;
        if (const std::uint32_t e = Command(mvc::kAnnounceResize, entry.id)) return e;
      }
    }
    m_leading = 0;
    for (int i = 0; i < m_entries.size(); ++i) {
      const PlanEntry& entry = m_entries[i];
      if (EndsLeadingPass(entry)) break;
      if (!NeedsLeadingMove(entry)) continue;
      const std::uint8_t f = moveflags::kAlways | moveflags::kPackLeft | (entry.changed ? moveflags::kResize : 0);
      if (const std::uint32_t e = SendMove(entry.id, f, entry.newSize)) return e;
      m_leading = i + 1;
    }
    if (const std::uint32_t e = OnBetweenPasses(flags, delta, shrinking)) return e;
    for (int i = static_cast<int>(m_entries.size()) - 1; i >= 0; --i) {
      const PlanEntry& entry = m_entries[i];
      if (EndsTrailingPass(entry)) break;
      if (!NeedsTrailingMove(entry)) continue;
      const std::uint8_t f = moveflags::kAlways | moveflags::kPackRight | (entry.changed ? moveflags::kResize : 0);
      if (const std::uint32_t e = SendMove(entry.id, f, entry.newSize)) return e;
    }
  }
  return CommitTarget(flags, delta, shrinking);
}

std::uint32_t CMoveAlgorithmImplWizard::OnBeforeMoves(unsigned, std::uint64_t, bool) { return 0; }
std::uint32_t CMoveAlgorithmImplWizard::OnBetweenPasses(unsigned, std::uint64_t, bool) { return 0; }

// (a × b) / c without the 64-bit product overflowing on large disks.
static std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

bool CMoveAlgorithmImplWizard::ComputeShare(PlanEntry& entry, unsigned flags, std::uint64_t delta, bool shrinking) {
  if (selectedTotal == 0) return false;
  if (shrinking) {
    const std::uint64_t amount = delta + ((flags & planflags::kAddFreeWhenShrinking) ? freeTotal : 0);
    const std::uint64_t share = MulDiv(entry.size, amount, selectedTotal);
    if (share == 0) return false;
    entry.newSize += share;
  } else {
    if (maximum < currentSize) return false;
    const std::uint64_t room = maximum - currentSize;
    if (freeTotal >= room || delta <= freeTotal) return false;
    const std::uint64_t spare = entry.size > entry.minimumSize ? entry.size - entry.minimumSize : 0;
    const std::uint64_t share = MulDiv(spare, delta - freeTotal, room - freeTotal);
    if (share == 0) return false;
    entry.newSize -= std::min(share, spare);
  }
  entry.changed = true;
  return true;
}

std::uint32_t CMoveAlgorithmImplWizard::RecalcLimits() {
  maximum = currentSize;
  freeTotal = 0;
  newSize = 0;
  selectedTotal = 0;
  for (const PlanEntry& e : m_entries) {
    if (e.kind == mvc::kTypeFreeSpace) {
      freeTotal += e.size;
      maximum += e.size;
    } else if (selectedIds.contains(e.id)) {
      maximum += e.size > e.minimumSize ? e.size - e.minimumSize : 0;
      selectedTotal += e.size;
    }
  }
  ComputeDefaultSize();
  return 0;
}

std::uint64_t CMoveAlgorithmImplWizard::ComputeDefaultSize() {
  if (minimum > maximum) newSize = 0;
  else if (minimum != 0) newSize = std::max(minimum, freeTotal);
  else if (freeTotal != 0) newSize = currentSize + freeTotal;
  else newSize = currentSize + (maximum - currentSize) / 2;
  return newSize;
}

void CMoveAlgorithmImplWizard::SetItemConstraints(CUDRItem* item) {
  if (!item) return;
  const _ItemConstraints own = item->GetItemConstraint(eCurrentExtent);
  item->SetItemConstraint(eMinimumExtent, _ItemConstraints{minimum, own.last - minimum + 1, own.first + minimum - 1});
  item->SetItemConstraint(eMaximumExtent, _ItemConstraints{maximum, own.last - maximum + 1, own.first + maximum - 1});
}
