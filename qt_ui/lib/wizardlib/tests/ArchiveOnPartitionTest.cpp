// The repository opens an archive kept in a file of a partition: the
// engine opens it in that partition's volume, the archive's object tells
// what it holds, and a file that partition does not hold is not found
// elsewhere (a file of this computer of the same name among them).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>

#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcArchives.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"

namespace {

struct Completions : QObject {
  QList<QVariant> results;
  unsigned long result = 0;
  void customEvent(QEvent* e) override {
    if (static_cast<int>(e->type()) != mvc::kEventComplete) return;
    auto* c = static_cast<CCommandComplete*>(e);
    result = c->GetResult();
    results = c->GetCommandResults();
  }
};

// The repository's partition object starting at the sector, or invalid.
QVariant PartitionAt(CMVCRepository* repository, qulonglong first) {
  QList<QVariant> queue{repository->GetQRVRootID()};
  for (int visited = 0; !queue.isEmpty() && visited < 1000; ++visited) {
    const QVariant id = queue.takeFirst();
    QVariant start, kind, children;
    if (repository->GetValue(mvc::kPropFirstSector, id, &start) == 0 &&
        repository->GetValue(mvc::kPropClass, id, &kind) == 0 && kind.toUInt() == mvc::kClassVolume &&
        start.toULongLong() == first)
      return id;
    if (repository->GetValue(mvc::kPropChildren, id, &children) == 0) queue += children.toList();
  }
  return QVariant();
}

TEST(MvcRepository, OpensAnArchiveKeptInAFileOfAPartition) {
  wiztest::App();
  testrig::TempDir d;
  // The archive of a FAT16 partition, made by the engine in a process of
  // its own as the backup wizards have it made.
  const std::string source = d.File("source.img"), archive = d.File("fat.zqa");
  testrig::MakeImage(source, 24ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\n2048,,6\n"));
  ASSERT_TRUE(testrig::FormatPartition(source, testrig::ListPartitions(source).at(0), testrig::Fs::kFat16,
                                       {"SOURCE", {{"/Docs/plan.txt", std::string(70000, 'p')}}, {}}));
  ::mkdir(d.File("eng").c_str(), 0700);
  const testrig::RunResult made =
      testrig::RunTool({DISK_PROBE_PATH, d.File("eng"), "archive", archive}, "", {{"ZDISK_IMAGES", source}});
  ASSERT_TRUE(made.ok()) << made.err;
  QFile file(QString::fromStdString(archive));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string bytes = file.readAll().toStdString();
  ASSERT_FALSE(bytes.empty());

  // The carrier disk: the archive in its FAT16 partition, nothing in its
  // NTFS partition.
  const std::string carrier = d.File("carrier.img");
  testrig::MakeImage(carrier, 64ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(carrier, "label: dos\n2048,40960,6\n43008,,7\n"));
  const auto parts = testrig::ListPartitions(carrier);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(testrig::FormatPartition(carrier, parts[0], testrig::Fs::kFat16, {"CARRIER", {{"/box/fat.zqa", bytes}}, {}}));
  ASSERT_TRUE(testrig::FormatPartition(carrier, parts[1], testrig::Fs::kNtfs, {"OTHER", {}, {}}));
  ::setenv("ZDISK_IMAGES", carrier.c_str(), 1);
  {
    CMVCRepository repository;
    new CQRVManager(&repository, &repository, "qrvmanager");
    Completions sink;
    repository.SetEventHandler(&sink);
    COpenManagerArg manager(nullptr, QString(), 0, false, false);
    ASSERT_EQ(repository.ExecuteCommand(mvc::kOpenManager, repository.GetQRVRootID(), &manager, mvc::kSynchronous), 0u);
    const QVariant fat = PartitionAt(&repository, parts[0].start), ntfs = PartitionAt(&repository, parts[1].start);
    ASSERT_TRUE(fat.isValid());
    ASSERT_TRUE(ntfs.isValid());

    const auto open = [&](const QVariant& partition, const QString& path) {
      COpenArchiveArgs args;
      args.SetRepository(&repository);
      args.SetZYNKID(partition);
      args.SetFileName(path);
      sink.results.clear();
      return repository.ExecuteCommand(mvc::kOpenArchive, repository.GetQRVRootID(), &args, mvc::kSynchronous);
    };
    ASSERT_EQ(open(fat, "/box/fat.zqa"), 0u);
    ASSERT_EQ(sink.results.size(), 1);
    const QVariant opened = sink.results.first();
    QVariant kind, path, children;
    ASSERT_EQ(repository.GetValue(mvc::kPropArchiveType, opened, &kind), 0u);
    EXPECT_EQ(kind.toUInt(), 1u) << "an archive of one partition";
    ASSERT_EQ(repository.GetValue(mvc::kPropPath, opened, &path), 0u);
    EXPECT_EQ(path.toString(), "/box/fat.zqa") << "the path in the partition, not one of this computer";
    // The partition it holds, as big as the one archived.
    ASSERT_EQ(repository.GetValue(mvc::kPropChildren, opened, &children), 0u);
    ASSERT_EQ(children.toList().size(), 1);
    QVariant size;
    ASSERT_EQ(repository.GetValue(mvc::kPropSizeBytes, children.toList().first(), &size), 0u);
    EXPECT_EQ(size.toULongLong(), testrig::ListPartitions(source).at(0).bytes());
    CCloseArchiveArgs close(opened);
    close.SetRepository(&repository);
    EXPECT_EQ(repository.ExecuteCommand(mvc::kCloseArchive, repository.GetQRVRootID(), &close, mvc::kSynchronous), 0u);

    // Neither another partition nor this computer's file of the path.
    EXPECT_NE(open(ntfs, "/box/fat.zqa"), 0u);
    EXPECT_NE(open(fat, "/box/none.zqa"), 0u);
    EXPECT_NE(open(fat, QString::fromStdString(archive)), 0u);
    EXPECT_EQ(open(QVariant(987654), "/box/fat.zqa"), mvc::kObjectNotFound);
    repository.RestoreEventHandler();
  }
  ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1);
}

}  // namespace
