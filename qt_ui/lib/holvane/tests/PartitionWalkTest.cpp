// The partition look-ups over a repository filled from what our engine sees
// of image disks made with sfdisk: every partition sfdisk -d lists is found
// by its address, with sfdisk's start and size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QMap>
#include <sstream>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/tests/FakeRepository.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

namespace {

using holvanetest::FakeObject;
using holvanetest::FakeRepository;

struct Extent {
  unsigned long long start = 0, size = 0;
  bool operator==(const Extent& o) const { return start == o.start && size == o.size; }
};

// sfdisk -d: partition number -> extent.
QMap<int, Extent> SfdiskExtents(const std::string& image) {
  const testrig::RunResult r = testrig::RunTool({"sfdisk", "-d", image});
  EXPECT_TRUE(r.ok()) << r.err;
  QMap<int, Extent> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(" : ");
    if (colon == std::string::npos || line.compare(0, image.size(), image) != 0) continue;
    const int number = std::stoi(line.substr(image.size(), colon - image.size()));
    Extent e;
    std::sscanf(line.c_str() + colon, " : start= %llu, size= %llu", &e.start, &e.size);
    out.insert(number, e);
  }
  return out;
}

TEST(HolvanePartitionWalk, FindsEveryPartitionSfdiskListsThroughTheEngine) {
  holvanetest::App();
  testrig::TempDir d;
  const struct {
    const char* name;
    const char* script;
  } disks[] = {
      {"a.img", "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=10240, type=7\nstart=34816, type=5\n"
                "start=36864, size=8192, type=83\nstart=47104, size=4096, type=82\n"},
      {"b.img", "label: dos\nstart=4096, size=8192, type=c\nstart=16384, type=f\nstart=18432, size=2048, type=83\n"
                "start=22528, size=2048, type=83\nstart=26624, size=4096, type=7\n"},
  };
  std::string images;
  for (const auto& disk : disks) {
    const std::string path = d.File(disk.name);
    testrig::WriteFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 64 << 20), 0);
    const testrig::RunResult r = testrig::RunTool({"sfdisk", "-q", path}, disk.script);
    ASSERT_TRUE(r.ok()) << r.err;
    images += (images.empty() ? "" : ":") + path;
  }
  ::mkdir(d.File("eng").c_str(), 0700);
  const testrig::RunResult probe = testrig::RunTool({DISK_PROBE_PATH, d.File("eng")}, "", {{"ZDISK_IMAGES", images}});
  ASSERT_TRUE(probe.ok()) << probe.err;

  // The repository as the engine sees the disks: the root (1), disks (100 d)
  // and their partitions.
  FakeRepository r;
  r.objects[1].container = true;
  std::istringstream lines(probe.out);
  unsigned disk = 0, position = 0, level = 0, type = 0;
  Extent e;
  int lastExtended = 0;
  while (lines >> disk >> position >> level >> e.start >> e.size >> type) {
    const int diskId = 100 * static_cast<int>(disk);
    if (!r.objects.contains(diskId)) {
      r.objects[diskId].container = true;
      r.objects[1].children << diskId;
    }
    FakeObject p;
    p.disk = static_cast<int>(disk);
    p.partition = static_cast<int>(level == 0 ? position : 4 + position);
    p.start = e.start;
    p.size = e.size;
    const int id = diskId + p.partition;
    p.container = type == 5 || type == 0xf;
    r.objects[id] = p;
    r.objects[level == 0 ? diskId : lastExtended].children << id;
    if (p.container) lastExtended = id;
  }

  int checked = 0;
  for (unsigned n = 0; n < std::size(disks); ++n) {
    const QMap<int, Extent> expected = SfdiskExtents(d.File(disks[n].name));
    ASSERT_EQ(expected.size(), 5);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      const bool primary = it.key() <= 4;
      const QString address = QStringLiteral("disk%1.part%2.partlog%3.primary%4")
                                  .arg(n + 1)
                                  .arg(it.key())
                                  .arg(primary ? 0 : it.key() - 4)
                                  .arg(primary ? "yes" : "no");
      IZYNKAddress* a = CreateZynkAddress(address);
      QVariant id;
      void* handle = nullptr;
      CRWBlockMPtr block;
      ASSERT_TRUE(GetPartInfo(&r, a, &id, &handle, &block)) << address.toStdString();
      const auto* object = static_cast<FakeObject*>(handle);
      EXPECT_EQ((Extent{object->start, object->size}), it.value())
          << address.toStdString() << " engine " << object->start << "+" << object->size;
      a->Release();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 10);
  IZYNKAddress* none = CreateZynkAddress("disk3.part1.partlog0.primaryyes");
  QVariant id;
  void* handle = nullptr;
  CRWBlockMPtr block;
  EXPECT_FALSE(GetPartInfo(&r, none, &id, &handle, &block));
  none->Release();
}

}  // namespace
