#pragma once
// Image disks made with sfdisk, our engine's view of them (the disk probe's
// listing with free space) and a disk map filled from that view, for the
// disk-map tests and the screenshots under Xvfb.
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <sstream>
#include <string>
#include <vector>

#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "tests/fixtures/Fixtures.h"

namespace holvanetest {

struct EngineExtent {
  unsigned disk = 0, position = 0, level = 0;
  unsigned long long first = 0, count = 0;
  unsigned type = 0;
};

// An MBR disk with two primaries and an extended partition of two logical
// ones, and a GPT disk of three partitions with gaps; 64 MiB each, sparse.
inline const char* const kMbrScript =
    "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=10240, type=7\nstart=34816, type=5\n"
    "start=36864, size=8192, type=83\nstart=47104, size=4096, type=82\n";
inline const char* const kGptScript =
    "label: gpt\nstart=2048, size=30720, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
    "start=40960, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\nstart=90112, size=20480\n";

inline bool MakeImageDisk(const std::string& path, const char* script) {
  testrig::WriteFile(path, "");
  if (::truncate(path.c_str(), 64 << 20) != 0) return false;
  return testrig::RunTool({"sfdisk", "-q", path}, script).ok();
}

// Our engine's view of the disks in `images` (colon-separated), free space
// included.
inline std::vector<EngineExtent> EngineView(const std::string& probe, const std::string& engineFolder,
                                            const std::string& images, std::string* error = nullptr) {
  ::mkdir(engineFolder.c_str(), 0700);
  const testrig::RunResult r = testrig::RunTool({probe, engineFolder, "all"}, "", {{"ZDISK_IMAGES", images}});
  if (!r.ok() && error) *error = r.err;
  std::vector<EngineExtent> out;
  std::istringstream lines(r.out);
  EngineExtent e;
  while (lines >> e.disk >> e.position >> e.level >> e.first >> e.count >> e.type) out.push_back(e);
  return out;
}

inline int ExtentId(const EngineExtent& e) { return static_cast<int>(e.disk * 100 + e.level * 50 + e.position); }

inline QColor TypeColor(unsigned type, unsigned position) {
  switch (type) {
    case 7: return position % 2 ? QColor(70, 130, 200) : QColor(40, 90, 170);
    case 0x83: return QColor(60, 160, 80);
    case 0x82: return QColor(200, 120, 40);
    default: return QColor(150, 90, 170);
  }
}

// One disk row per disk: partitions, extended partitions with their
// logical ones, and free space, with ids disk*100 + position (+50 inside
// the extended partition).
inline void FillDiskMap(CUDRContainer* map, const std::vector<EngineExtent>& view) {
  map->EnableUpdates(false);
  map->DeleteAllItems();
  unsigned disk = 0;
  CUDRItem* hdd = nullptr;
  CUDRItem* extended = nullptr;
  unsigned long long diskEnd = 0;
  const auto closeDisk = [&] {
    if (hdd) hdd->SetItemConstraint(eCurrentExtent, _ItemConstraints{diskEnd, 0, diskEnd - 1});
  };
  for (const EngineExtent& e : view) {
    if (e.disk != disk) {
      closeDisk();
      disk = e.disk;
      diskEnd = 0;
      extended = nullptr;
      auto* d = new CUDRHDDItem(map, "disk");
      d->SetCaption(QStringLiteral("Disk %1").arg(disk));
      d->SetItemID(static_cast<int>(disk * 100));
      hdd = d;
    }
    diskEnd = std::max(diskEnd, e.first + e.count);
    const bool isExtended = e.level == 0 && (e.type == 5 || e.type == 0xf);
    QObject* parent = e.level == 1 && extended ? static_cast<QObject*>(extended) : hdd;
    CUDRPartItem* item = isExtended ? new CUDRExtPartItem(parent, "extended") : new CUDRPartItem(parent, "partition");
    item->SetItemID(ExtentId(e));
    item->SetTotalSectors(e.count);
    item->SetItemConstraint(eCurrentExtent, _ItemConstraints{e.count, e.first, e.first + e.count - 1});
    if (isExtended) {
      item->SetCaption(QStringLiteral("Extended"));
      extended = item;
    } else if (e.type == 0) {
      item->SetObjectType(kUdrFreeSpace);
      item->SetCaption(QStringLiteral("Unallocated"));
    } else {
      item->SetCaption(e.level ? QStringLiteral("Logical %1").arg(e.position) : QStringLiteral("Partition %1").arg(e.position));
      item->SetFreeSectors(e.count / 3);
      item->SetItemColor(TypeColor(e.type, e.position), static_cast<int>(e.type));
      item->SetFileSystemName(e.type == 7 ? QStringLiteral("NTFS") : e.type == 0x82 ? QStringLiteral("swap")
                                                                                   : QStringLiteral("Linux"));
    }
  }
  closeDisk();
  map->RecalcLayout();
  map->EnableUpdates(true);
}

}  // namespace holvanetest
