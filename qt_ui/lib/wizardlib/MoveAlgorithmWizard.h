#pragma once
// The planning of room on one disk: the disk's partitions and free areas
// as a list, the limits of the target's size, the proportional shares of
// the partitions allowed to give or take space, and the move/resize
// commands that gather the disk's free space at the target's position, all
// inside one virtual engine step that is rebuilt on every change.
#include <QBitArray>
#include <QVariant>
#include <QVector>
#include <cstdint>
#include <functional>

#include "qt_ui/lib/wizardlib/QRVWizard.h"

class CUDRItem;

// The tree walk of the model with a visitor that is a member of the wizard.
class CObjectWalker {
 public:
  using Visitor = std::function<std::uint32_t(const QVariant& id, const QVariant& caller, const QVariant& parent,
                                              QVariant* out)>;
  explicit CObjectWalker(CMVCRepositoryBase* repository = nullptr) : m_repository(repository) {}
  std::uint32_t Walk(const QVariant& root, const QVariant& caller, const QVariant& parentContext,
                     const Visitor& visitor, unsigned loadFlags);
  void SetRepository(CMVCRepositoryBase* repository) { m_repository = repository; }
  bool Stopped() const { return m_stopped; }

 private:
  CMVCRepositoryBase* m_repository;
  bool m_stopped = false;
};

struct PlanEntry {
  QVariant id;
  unsigned kind = 0;
  unsigned cls = 0;
  bool level = false;
  std::uint64_t size = 0;
  std::uint64_t newSize = 0;
  std::uint64_t minimumSize = 0;
  std::uint64_t firstSector = 0;
  std::uint64_t lastSector = 0;
  bool changed = false;
  QBitArray caps;
};

namespace planflags {
inline constexpr unsigned kClosePrevious = 0x01, kRecalcLimits = 0x02, kRefreshSlider = 0x04, kFormat = 0x08,
                          kCloseOnFailure = 0x20, kAddFreeWhenShrinking = 0x40, kAlwaysMove = 0x80,
                          kCloseAfterMoves = 0x100;
}
namespace moveflags {
inline constexpr std::uint8_t kPackRight = 0x08, kPackLeft = 0x10, kResize = 0x20, kAlways = 0x40;
}

class CMoveAlgorithmImplWizard : public CQRVWizard {
  Q_OBJECT
 public:
  CMoveAlgorithmImplWizard(QWidget* parent, CWizardModelCore* model, int width, int height, unsigned flags);

  virtual std::uint32_t LoadPartitionList(const QVariant& disk);
  virtual std::uint32_t AddPlanEntry(const QVariant& id);
  virtual std::uint32_t PlanWithWaitCursor(int page, unsigned flags);
  virtual std::uint32_t PlanLayout(int page, unsigned flags);
  virtual QString GetOperationName() = 0;
  virtual bool IsPlanValid() = 0;
  virtual std::uint32_t ResetPlan(int page, unsigned flags);
  virtual std::uint32_t UpdatePlanPage(int page, unsigned flags) = 0;
  virtual std::uint32_t ApplyMoves(unsigned flags);
  virtual std::uint32_t OnBeforeMoves(unsigned flags, std::uint64_t delta, bool shrinking);
  virtual bool EndsLeadingPass(const PlanEntry& entry) = 0;
  virtual bool NeedsLeadingMove(const PlanEntry& entry) = 0;
  virtual std::uint32_t OnBetweenPasses(unsigned flags, std::uint64_t delta, bool shrinking);
  virtual bool EndsTrailingPass(const PlanEntry& entry) = 0;
  virtual bool NeedsTrailingMove(const PlanEntry& entry) = 0;
  virtual std::uint32_t CommitTarget(unsigned flags, std::uint64_t delta, bool shrinking) = 0;
  virtual bool ComputeShare(PlanEntry& entry, unsigned flags, std::uint64_t delta, bool shrinking);
  virtual std::uint32_t RecalcLimits();
  virtual std::uint64_t ComputeDefaultSize();
  virtual void SetItemConstraints(CUDRItem* item);

  // The plan's values, sector counts.
  std::uint64_t selectedTotal = 0, currentSize = 0, minimum = 0, newSize = 0, maximum = 0, freeTotal = 0;
  QVector<QVariant> selectedIds;
  QVector<PlanEntry>& Entries() { return m_entries; }
  int LeadingCursor() const { return m_leading; }
  void SetLeadingCursor(int at) { m_leading = at; }
  CObjectWalker& Walker() { return m_walker; }
  // Executes a command with the flags value 4: its result is known on return.
  std::uint32_t Command(unsigned command, const QVariant& id, const CMVCCommandArg* arg = nullptr);
  std::uint32_t SendMove(const QVariant& id, std::uint8_t flags, std::uint64_t size);

 protected:
  QVector<PlanEntry> m_entries;
  int m_leading = 0;
  CObjectWalker m_walker;
};
