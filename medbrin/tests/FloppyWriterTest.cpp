// The floppy writer onto image files standing for 1.44 MB and 720 KB disks
// made by mkfs.fat; the written disk is judged by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <filesystem>

#include "medbrin/FloppyWriter.h"
#include "medbrin/WorkerEvent.h"
#include "medbrin/tests/MedbrinTestRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using medbrin::WorkerEvent;

const std::map<std::string, std::string> kMtools = {{"MTOOLS_SKIP_CHECK", "1"}};

using medbrintest::EnsureApp;
using medbrintest::Recorder;
using medbrintest::Seen;

// Writes `source` onto `target` and answers what the writer posted.
std::vector<Seen> Write(const std::string& target, const std::string& source) {
  EnsureApp();
  Recorder r;
  medbrin::floppy_writer writer;
  std::shared_ptr<medbrin::image_source> src;
  try {
    src = medbrin::open_file_source(QString::fromStdString(source));
  } catch (const std::exception&) {
    ADD_FAILURE() << "no source " << source;
    return {};
  }
  writer.start(&r, QString::fromStdString(target), src);
  writer.wait();
  QCoreApplication::sendPostedEvents(&r);
  return r.events;
}

std::string Fixture(const std::string& name) { return testrig::SharedImage("medbrin-floppies") + "/" + name; }

// A disk of its own for a test that writes.
std::string DiskCopy(const std::string& name, const testrig::TempDir& dir) {
  std::string to = dir.File("disk.img");
  std::filesystem::copy_file(Fixture(name), to);
  return to;
}

TEST(MedbrinFloppy, WritesTheImageAndDeletesTheNextDiskBatch) {
  testrig::TempDir dir;
  std::string disk = DiskCopy("blank144.img", dir);
  std::vector<Seen> ev = Write(disk, Fixture("source.img"));
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].text.toStdString(), "Preparing the data...");
  EXPECT_EQ(ev[1].text.toStdString(), "Writing data to the floppy disk...");
  EXPECT_EQ(ev.back().type, medbrin::kWorkerDone);
  std::vector<uint32_t> percents;
  for (const Seen& s : ev) {
    EXPECT_NE(s.type, medbrin::kWorkerFailed) << s.text.toStdString();
    if (s.type == medbrin::kWorkerPercent) percents.push_back(s.value);
  }
  ASSERT_EQ(percents.size(), 100u);  // 0 to 99, each once; 100 never
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(percents[i], i);

  auto fsck = testrig::RunTool({"fsck.fat", "-n", disk});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  auto dirList = testrig::RunTool({"mdir", "-b", "-i", disk, "::/"}, "", kMtools);
  ASSERT_TRUE(dirList.ok()) << dirList.err;
  std::string names = QString::fromStdString(dirList.out).toLower().toStdString();
  EXPECT_NE(names.find("config.sys"), std::string::npos) << dirList.out;
  EXPECT_NE(names.find("loader.bin"), std::string::npos) << dirList.out;
  EXPECT_EQ(names.find("kvt.bat"), std::string::npos) << dirList.out;
  auto label = testrig::RunTool({"mlabel", "-s", "-i", disk, "::"}, "", kMtools);
  EXPECT_NE(label.out.find("RECOVERY"), std::string::npos) << label.out;
  // The files are the source floppy's, byte for byte.
  auto theirs = testrig::RunTool({"mtype", "-i", Fixture("source.img"), "::/loader.bin"}, "", kMtools);
  auto ours = testrig::RunTool({"mtype", "-i", disk, "::/loader.bin"}, "", kMtools);
  EXPECT_EQ(ours.out.size(), 300000u);
  EXPECT_TRUE(ours.out == theirs.out);
}

TEST(MedbrinFloppy, FailuresEndWithOneTextAndLeaveTheDiskAsItWas) {
  struct Case {
    const char* disk;
    const char* source;
    const char* text;
  } cases[] = {
      {"blank720.img", "source.img", "Incompatible floppy disk type."},
      {"blank144.img", "long.img", "Error writing to the floppy disk."},
      {"blank144.img", "ragged.img", "Unable to perform the operation."},
      {nullptr, "source.img", "Unable to perform the operation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.disk ? c.disk : "no disk") + " <- " + c.source);
    testrig::TempDir dir;
    std::string disk = c.disk ? DiskCopy(c.disk, dir)
                              : dir.File("missing.img");
    std::string before = c.disk ? testrig::ReadFile(disk) : "";
    std::vector<Seen> ev = Write(disk, Fixture(c.source));
    int failures = 0;
    for (const Seen& s : ev) {
      EXPECT_NE(s.type, medbrin::kWorkerDone);
      if (s.type != medbrin::kWorkerFailed) continue;
      ++failures;
      EXPECT_EQ(s.text.toStdString(), c.text);
    }
    EXPECT_EQ(failures, 1);
    if (!c.disk) continue;
    std::string after = testrig::ReadFile(disk);
    // Refused before the first write.
    EXPECT_TRUE(after == before);
  }
}

}  // namespace
