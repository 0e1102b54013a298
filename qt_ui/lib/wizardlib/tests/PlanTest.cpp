// The space planning of one disk, on a table of layouts: the limits, the
// proportional shares, the leading and trailing packing passes and the
// 181-byte move records they send, down to the bytes.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/MoveAlgorithmWizard.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"

namespace {

// The test wizard's one interior page, on which the plan is made.
constexpr int kPlanPage = 2;

constexpr unsigned kDisk = 10;

// Objects as the tests lay them out; the commands the plan sends, as text.
class PlanRepository : public CMVCRepository {
 public:
  PlanRepository() { new CQRVManager(this, this, "qrvmanager"); }
  unsigned long GetValue(unsigned property, const QVariant& id, QVariant* value) override {
    if (id == CQRVManager::RootId() && property == mvc::kPropChildren) {
      *value = QVariant::fromValue(QList<QVariant>{kDisk});
      return 0;
    }
    return CMVCRepository::GetValue(property, id, value);
  }
  unsigned long ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arg,
                               unsigned flags) override {
    QString line = QString::number(command);
    if (command == mvc::kMoveResize || command == mvc::kAnnounceResize) line += " " + names.value(id.toUInt());
    if (const auto* move = dynamic_cast<const CMoveResizeArgs*>(arg)) {
      const _MOVE_PARTITION_INFO& info = move->Info();
      line += QStringLiteral(" 0x%1 %2").arg(info.Flags(), 0, 16).arg(info.NewSize());
      records.append(QByteArray(reinterpret_cast<const char*>(info.bytes.data()), kMovePartitionInfoSize));
    }
    if (command != mvc::kOpenManager) log.append(line);
    Complete(command, 0, id, flags & mvc::kSynchronous);
    return 0;
  }
  void Entry(unsigned id, const QString& name, unsigned kind, std::uint64_t first, std::uint64_t size,
             std::uint64_t minimum) {
    CMVCRepositoryObject* o = AddObject(id, kDisk, kind);
    o->Set(mvc::kPropClass, kind == mvc::kTypeFreeSpace ? mvc::kClassUnallocated : mvc::kClassVolume);
    o->Set(mvc::kPropDiskLevel, true);
    o->Set(mvc::kPropSize, QVariant::fromValue<qulonglong>(size));
    o->Set(mvc::kPropMinimumSize, QVariant::fromValue<qulonglong>(minimum));
    o->Set(mvc::kPropFirstSector, QVariant::fromValue<qulonglong>(first));
    o->Set(mvc::kPropLastSector, QVariant::fromValue<qulonglong>(first + size - 1));
    o->Set(mvc::kPropCaps, QBitArray(64));
    names.insert(id, name);
  }
  QMap<unsigned, QString> names;
  QStringList log;
  QList<QByteArray> records;
};

// The planning with the new-partition wizard's passes: partitions before the
// marker go to the start, those behind it to the end.
class PlanWizard : public CMoveAlgorithmImplWizard {
 public:
  PlanWizard(QWidget* parent, CWizardModelCore* model, bool) : CMoveAlgorithmImplWizard(parent, model, 0, 0, 0) {}
  std::uint64_t marker = 0;
  QString GetOperationName() override { return "plan"; }
  bool IsPlanValid() override { return true; }
  std::uint32_t UpdatePlanPage(int, unsigned) override { return 0; }
  bool EndsLeadingPass(const PlanEntry& e) override { return e.firstSector >= marker; }
  bool NeedsLeadingMove(const PlanEntry& e) override { return e.kind != mvc::kTypeFreeSpace; }
  bool EndsTrailingPass(const PlanEntry& e) override { return e.lastSector <= marker; }
  bool NeedsTrailingMove(const PlanEntry& e) override { return e.kind != mvc::kTypeFreeSpace; }
  std::uint32_t CommitTarget(unsigned, std::uint64_t, bool) override {
    static_cast<PlanRepository*>(Repository())->log.append("commit");
    return 0;
  }
  void OnBeforePageChanged(int, int, bool&) override {}
  void OnAfterPageChanged(int, int) override {}
  QString GetLoadingText() override { return "Loading"; }
  bool CreatePages() override {
    AddDecorativePage("Welcome", "", true, "", QString(), this, nullptr);
    AddInteriorPage(kPlanPage, "Plan", "", QString(), nullptr);
    return true;
  }
};

struct PlanRun {
  PlanRepository repository;
  CPropertyBag bag;
  WIZARD_CONTEXT c;
  IWizardModel* model = nullptr;
  PlanWizard* wizard = nullptr;
  PlanRun() {
    repository.AddObject(kDisk, QVariant(), mvc::kTypeDisk);
    c.Repository = &repository;
    c.RootId = repository.GetQRVRootID();
    c.Settings = &bag;
    c.OwnRepository = false;
    model = CWizardModelImpl<PlanWizard>::Create();
    EXPECT_EQ(model->Init(&c), 0u);
    EXPECT_EQ(model->CreateWizard(nullptr), 0u);
    wizard = static_cast<PlanWizard*>(static_cast<CWizardModelCore*>(model)->Wizard());
    QCoreApplication::sendPostedEvents(wizard);
  }
  ~PlanRun() {
    model->Done();
    model->Release();
  }
};

constexpr std::uint64_t kNone = ~std::uint64_t{0};
struct Part {
  const char* name;
  unsigned kind;
  std::uint64_t first, size, minimum;
  bool selected;
};
struct PlanCase {
  const char* what;
  std::vector<Part> layout;
  std::uint64_t current, minimum, marker;
  std::uint64_t wantMaximum, wantFree, wantDefault;
  std::uint64_t newSize;  // kNone: the proposed size
  unsigned flags;
  const char* wantLog;
};

constexpr unsigned P = mvc::kTypePartition, F = mvc::kTypeFreeSpace;
// P1 300 sectors (may shrink to 100), 100 free, P2 400 (to 50), 100 free.
const std::vector<Part> kTwo = {{"p1", P, 100, 300, 100, true},
                                {"f1", F, 400, 100, 0, false},
                                {"p2", P, 500, 400, 50, true},
                                {"f2", F, 900, 100, 0, false}};

const PlanCase kCases[] = {
    {"growing by no more than the free space packs without shares", kTwo, 0, 0, 500, 750, 200, 200, 150, 0,
     "260|263 p1 0x50 300|263 p2 0x48 400|commit"},
    {"growing past the free space takes the rest in proportion to what each can give", kTwo, 0, 0, 500, 750, 200,
     200, 400, 0, "260|266 p1|266 p2|263 p1 0x70 228|263 p2 0x68 273|commit"},
    {"space given back is spread in proportion to the sizes", kTwo, 500, 0, 500, 1250, 200, 700, 300, 0,
     "260|266 p1|266 p2|263 p1 0x70 385|263 p2 0x68 514|commit"},
    {"with 0x40 the free space is handed out too", kTwo, 500, 0, 500, 1250, 200, 700, 300, 0x40,
     "260|266 p1|266 p2|263 p1 0x70 471|263 p2 0x68 628|commit"},
    {"nothing selected: the maximum is the current size and the free space",
     {{"p1", P, 100, 300, 100, false}, {"f1", F, 400, 100, 0, false}, {"p2", P, 500, 400, 50, false},
      {"f2", F, 900, 100, 0, false}},
     0, 0, 500, 200, 200, 200, 400, 0, "260|263 p1 0x50 300|263 p2 0x48 400|commit"},
    {"a share that truncates to 0 leaves its partition as it is",
     {{"p1", P, 100, 300, 299, true}, {"f1", F, 400, 100, 0, false}, {"p2", P, 500, 400, 50, true},
      {"f2", F, 900, 100, 0, false}},
     0, 0, 500, 551, 200, 200, 300, 0, "260|266 p2|263 p1 0x50 300|263 p2 0x68 301|commit"},
    {"a minimum above the maximum proposes 0 and moves nothing", kTwo, 0, 10000, 500, 750, 200, 0, kNone, 0x02,
     "260|commit"},
    {"an empty list only commits the target", {}, 0, 0, 0, 0, 0, 0, 100, 0, "260|commit"},
    {"no change without 0x80 sends no command", kTwo, 300, 0, 500, 1050, 200, 500, 300, 0, "260|commit"},
    {"no change with 0x80 still packs", kTwo, 300, 0, 500, 1050, 200, 500, 300, 0x80,
     "260|263 p1 0x50 300|263 p2 0x48 400|commit"},
    // Past 2 TiB of 512-byte sectors: sizes, sectors and shares stay whole.
    {"sizes and sectors past 2^32 stay 64-bit",
     {{"p1", P, 5000000000ull, 9000000000ull, 3000000000ull, true},
      {"f1", F, 14000000000ull, 1000000000ull, 0, false}},
     0, 0, 16000000000ull, 7000000000ull, 1000000000ull, 1000000000ull, 4000000000ull, 0,
     "260|266 p1|263 p1 0x70 6000000000|commit"},
};

TEST(SpacePlanning, TableOfLayouts) {
  wiztest::App();
  for (const PlanCase& k : kCases) {
    SCOPED_TRACE(k.what);
    PlanRun run;
    PlanWizard* w = run.wizard;
    unsigned id = 20;
    QVector<QVariant> selected;
    for (const Part& p : k.layout) {
      run.repository.Entry(id, p.name, p.kind, p.first, p.size, p.minimum);
      if (p.selected) selected.append(id);
      ++id;
    }
    ASSERT_EQ(w->LoadPartitionList(kDisk), 0u);
    ASSERT_EQ(w->Entries().size(), static_cast<int>(k.layout.size()));
    w->selectedIds = selected;
    w->currentSize = k.current;
    w->minimum = k.minimum;
    w->marker = k.marker;
    ASSERT_EQ(w->RecalcLimits(), 0u);
    EXPECT_EQ(w->maximum, k.wantMaximum);
    EXPECT_EQ(w->freeTotal, k.wantFree);
    EXPECT_EQ(w->newSize, k.wantDefault);
    if (k.newSize != kNone) w->newSize = k.newSize;
    run.repository.log.clear();
    ASSERT_EQ(w->PlanLayout(kPlanPage, k.flags), 0u);
    EXPECT_EQ(run.repository.log.join('|').toStdString(), k.wantLog);
  }
}

TEST(SpacePlanning, TheMoveRecordIs181BytesWithFlagsAndTheNewSizeOnly) {
  wiztest::App();
  PlanRun run;
  run.repository.Entry(20, "p1", P, 5000000000ull, 9000000000ull, 3000000000ull);
  run.repository.Entry(21, "f1", F, 14000000000ull, 1000000000ull, 0);
  PlanWizard* w = run.wizard;
  ASSERT_EQ(w->LoadPartitionList(kDisk), 0u);
  w->selectedIds = {20u};
  w->marker = 16000000000ull;
  ASSERT_EQ(w->RecalcLimits(), 0u);
  w->newSize = 4000000000ull;
  ASSERT_EQ(w->PlanLayout(kPlanPage, 0), 0u);
  ASSERT_EQ(run.repository.records.size(), 1);
  const QByteArray r = run.repository.records[0];
  ASSERT_EQ(r.size(), 181);
  EXPECT_EQ(static_cast<unsigned char>(r[0]), 0x70);
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(r[12 + i]);
  EXPECT_EQ(size, 6000000000ull);
  for (int i = 1; i < 181; ++i)
    if (i < 12 || i > 19) EXPECT_EQ(r[i], 0) << "byte " << i;
}

TEST(SpacePlanning, AWalkerWithoutARepositoryAnswers0x1000101) {
  wiztest::App();
  PlanRun run;
  CObjectWalker none;
  EXPECT_EQ(none.Walk(kDisk, QVariant(), QVariant(), {}, 4), 0x1000101u);
}

}  // namespace
