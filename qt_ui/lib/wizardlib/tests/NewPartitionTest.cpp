// The new-partition wizard base against our engine on a disk image: the
// marker's first place, the plan that packs both partitions towards the end
// with the engine's move record, the partition made in the space gathered
// at the start, and the disk after the apply as sfdisk and fsck.fat see it.
#include <gtest/gtest.h>

#include <cstring>

#include <QCoreApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTextBrowser>

#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/NewPartitionWizard.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"

namespace {

// The test wizard's pages: the disk and place, then the size.
constexpr int kWherePage = 1, kSizePage = 2;

class TestNewPartitionWizard : public CNewPartitionWizard {
 public:
  TestNewPartitionWizard(QWidget* parent, CWizardModelCore* model, bool) : CNewPartitionWizard(parent, model) {}
  void OnBeforePageChanged(int, int, bool&) override {}
  void OnAfterPageChanged(int, int) override {}
  QString GetLoadingText() override { return "Loading"; }
  bool CreatePages() override {
    AddDecorativePage("Welcome", "", true, "", QString(), this, nullptr);
    CInteriorPage* where = AddInteriorPage(kWherePage, "Where", "", QString(), nullptr);
    auto* map = new CUDRContainer(nullptr, "TargetDiskContainer");
    where->AddPageWidget(map);
    auto* stack = new QStackedWidget;
    stack->setObjectName("StopWarningStask");
    stack->addWidget(new QWidget);
    stack->addWidget(new QWidget);
    where->AddPageWidget(stack);
    for (const char* name : {"MoveLeft", "MoveRight"}) {
      auto* b = new QPushButton(name);
      b->setObjectName(name);
      where->AddPageWidget(b);
    }
    CInteriorPage* size = AddInteriorPage(kSizePage, "Size", "", QString(), nullptr);
    auto* result = new CUDRContainer(nullptr, "ResultDiskContainer");
    size->AddPageWidget(result);
    auto* group = new QGroupBox;
    group->setObjectName("VolumeInfoGroupBox");
    for (const char* name : {"MinVolSize", "MaxVolSize"}) {
      auto* l = new QLabel(group);
      l->setObjectName(name);
    }
    size->AddPageWidget(group);
    auto* slider = new QSlider;
    slider->setObjectName("VolSizeSlider");
    size->AddPageWidget(slider);
    auto* clusters = new QComboBox;
    clusters->setObjectName("SectorsPerClusterCombo");
    size->AddPageWidget(clusters);
    return true;
  }
};

TEST(NewPartitionWizard, PacksThePartitionsAwayFromTheMarkerAndCreatesThePartitionOnTheImage) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  testrig::TempDir d;
  const std::string image = d.File("disk.img");
  // The engine counts a gap as free space from a whole cylinder on.
  testrig::MakeImage(image, 128 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,49152,6\n92160,49152,6\n"));
  auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], testrig::Fs::kFat16,
                                       {"FIRST", {{"a.txt", "first volume"}, {"dir/b.bin", std::string(70000, 'b')}}}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[1], testrig::Fs::kFat16,
                                       {"SECOND", {{"c.txt", "second volume"}, {"d/e/f.bin", std::string(99999, 'f')}}}));
  std::map<std::string, std::string> before1, before2;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kFat16, &before1, parts[0].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kFat16, &before2, parts[1].offset()));
  ::setenv("ZDISK_IMAGES", image.c_str(), 1);
  {
    wiztest::EngineWizardRun<TestNewPartitionWizard> run;
    run.Start(&CWizardModelImpl<TestNewPartitionWizard>::Create);
    TestNewPartitionWizard* w = run.wizard;
    auto* map = w->findChild<CUDRContainer*>("TargetDiskContainer");
    ASSERT_TRUE(map);
    ASSERT_EQ(map->Items().size(), 1) << "the disk-choice map holds the image's disk";
    CUDRItem* disk = map->Items().first();
    w->TargetDiskContainer_SelectionChanged(disk);
    ASSERT_TRUE(w->Marker());
    EXPECT_EQ(w->Marker()->GetParentItem(), disk);
    EXPECT_EQ(w->Marker()->GetPrevSibling(), nullptr) << "the first place is in front of the first partition";
    ASSERT_EQ(w->Entries().size(), 4) << "two partitions, the gap between them and the tail";
    EXPECT_FALSE(w->CanMoveMarker(true));
    EXPECT_TRUE(w->CanMoveMarker(false));

    w->currentSize = 0;
    w->minimum = 0;
    w->selectedIds.clear();
    ASSERT_EQ(w->RecalcLimits(), 0u);
    EXPECT_GT(w->freeTotal, 40960u);
    w->newSize = 16384;
    ASSERT_EQ(w->PlanLayout(kSizePage, 0x04), 0u);
    EXPECT_EQ(boxes.closed, 0);
    ASSERT_TRUE(w->newPartitionId.isValid()) << "the create named its partition";
    QVariant first;
    ASSERT_EQ(run.repository->GetValue(mvc::kPropFirstSector, w->newPartitionId, &first), 0u);
    EXPECT_LT(first.toULongLong(), 2048u + 16065u);
    // The cluster sizes of the new partition's format, shown as sizes both
    // ways: the stored 8 sectors show as "8", index 5 stores 32.
    ASSERT_EQ(w->LoadFormatOptions(mvc::kFsNtfs), 0u);
    auto* clusters = w->findChild<QComboBox*>("SectorsPerClusterCombo");
    ASSERT_EQ(clusters->count(), 8);
    EXPECT_EQ(clusters->itemText(0), "1");
    EXPECT_EQ(clusters->itemText(7), "128");
    EXPECT_EQ(clusters->currentText(), "8");
    clusters->setCurrentIndex(5);
    ASSERT_TRUE(w->CtlToProperty(w, "SectorsPerClusterCombo"));
    EXPECT_EQ(w->formatOptions.ReadUInt("PartitionClusterSize", 0), 32u);
    // The step's plan is applied: data moves, then the new table.
    ASSERT_EQ(run.repository->Commit(true, 0), 0u);
  }
  ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const auto after = testrig::ListPartitions(image);
  ASSERT_EQ(after.size(), 3u) << testrig::SfdiskDump(image);
  std::vector<testrig::PartSpan> sorted = after;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.start < b.start; });
  const std::string dump = testrig::SfdiskDump(image);
  // The size asked for, to the engine's cylinder rounding.
  EXPECT_GE(sorted[0].sectors, 16384u - 16065u) << dump;
  EXPECT_LE(sorted[0].sectors, 16384u + 16065u) << dump;
  // Packed towards the end of the disk's whole cylinders, the first against
  // the second.
  EXPECT_GT(sorted[2].start + sorted[2].sectors, 262144u - 16065u) << dump;
  EXPECT_GT(sorted[2].start, 92160u) << dump;
  EXPECT_EQ(sorted[1].start, sorted[2].start - 49152u) << dump;
  EXPECT_EQ(sorted[1].sectors, 49152u);
  EXPECT_EQ(sorted[2].sectors, 49152u);
  EXPECT_TRUE(testrig::CheckPartition(image, sorted[1], testrig::Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, sorted[2], testrig::Fs::kFat16, &report)) << report;
  std::map<std::string, std::string> after1, after2;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kFat16, &after1, sorted[1].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kFat16, &after2, sorted[2].offset()));
  EXPECT_EQ(testrig::ManifestDifference(before1, after1), "");
  EXPECT_EQ(testrig::ManifestDifference(before2, after2), "");
}

// The disk map's property request shows the partition's properties in a
// popup, read from the repository.
TEST(NewPartitionWizard, APropertyRequestOnTheMapShowsThePartitionsProperties) {
  wiztest::App();
  wiztest::EngineDisks disks;
  wiztest::EngineWizardRun<TestNewPartitionWizard> run;
  run.Start(&CWizardModelImpl<TestNewPartitionWizard>::Create);
  TestNewPartitionWizard* w = run.wizard;
  auto* map = w->findChild<CUDRContainer*>("TargetDiskContainer");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->Items().size(), 1);
  CUDRItem* disk = map->Items().first();
  ASSERT_FALSE(disk->Children().isEmpty());
  CUDRItem* partition = disk->Children().first();
  emit map->RequestProperties(partition);
  auto* popup = w->findChild<QWidget*>("PartitionPropsPopup");
  ASSERT_TRUE(popup);
  const QString text = popup->findChild<QTextBrowser*>("PropSheetCtl")->toPlainText();
  EXPECT_TRUE(text.contains("Partition 1")) << text.toStdString();
  EXPECT_TRUE(text.contains("FAT16")) << text.toStdString();
  popup->close();
  // Without the view before the step (the repository has none) the request
  // before it reports the failed command and shows nothing.
  wiztest::BoxCloser boxes;
  w->OnRequestPropertiesStepBefore(partition);
  EXPECT_EQ(boxes.closed, 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(w->findChild<QWidget*>("PartitionPropsPopup"), nullptr);
}

// The operations queued in the wizard's step go to an operation script by
// the engine's script writer (command 271).
TEST(NewPartitionWizard, QueuedOperationsBecomeAnOperationScript) {
  wiztest::App();
  wiztest::EngineDisks disks;
  wiztest::EngineWizardRun<TestNewPartitionWizard> run;
  run.Start(&CWizardModelImpl<TestNewPartitionWizard>::Create);
  CMVCRepository* r = run.repository;
  const QVariant root = r->GetQRVRootID();
  COpenStepArg open(QStringLiteral("Labels"), 0, 0);
  ASSERT_EQ(r->ExecuteCommand(mvc::kOpenStep, root, &open, mvc::kSynchronous), 0u);
  QVariant diskList, children;
  ASSERT_EQ(r->GetValue(mvc::kPropChildren, root, &diskList), 0u);
  ASSERT_FALSE(diskList.value<QList<QVariant>>().isEmpty());
  ASSERT_EQ(r->GetValue(mvc::kPropChildren, diskList.value<QList<QVariant>>().first(), &children), 0u);
  QVariant partition;
  for (const QVariant& c : children.value<QList<QVariant>>()) {
    QVariant type;
    if (r->GetValue(mvc::kPropType, c, &type) == 0 && type.toUInt() == mvc::kTypePartition) partition = c;
  }
  ASSERT_TRUE(partition.isValid());
  // The label request: its length, the partition's handle at 4, the text at 168.
  QByteArray record(180, '\0');
  const std::uint32_t length = static_cast<std::uint32_t>(record.size());
  std::memcpy(record.data(), &length, 4);
  std::memcpy(record.data() + 168, "SCRIPTED", 8);
  CEngineOperationArg label(265, record);
  label.AddObjectHandle(4, partition);
  ASSERT_EQ(r->ExecuteCommand(mvc::kEngineOperation, root, &label, mvc::kSynchronous), 0u);
  testrig::TempDir out;
  CGenerateScriptArgs script(r);
  script.SetPath(QString::fromStdString(out.File("ops.qtv")));
  ASSERT_EQ(r->ExecuteCommand(mvc::kGenerateScript, root, &script, mvc::kSynchronous), 0u);
  const std::string text = testrig::ReadFile(out.File("ops.qtv"));
  EXPECT_NE(text.find("label /setlabel = \"SCRIPTED\""), std::string::npos) << text;
  // A request without a file is refused, and the wizard says so.
  wiztest::BoxCloser boxes;
  CGenerateScriptArgs nowhere(r);
  EXPECT_EQ(r->ExecuteCommand(mvc::kGenerateScript, root, &nowhere, mvc::kSynchronous), mvc::kBadArgument);
  EXPECT_EQ(boxes.closed, 1);
}

}  // namespace
