#pragma once
// What the backup tests share: the services the archive actions need, and
// the backup (274) and restore (272/273) request records as stubAct takes
// them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive/Archive.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchive.h"
#include "common/Packed.h"
#include "engine/core/StubAct.h"
#include "engine/model/VObject.h"
#include "platform/trannic/trannic.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/FsCore.h"
#include "zynkhost/DriverServices.h"

namespace archivetest {

// The operation's percentages (level 1), as the progress window gets them.
inline std::vector<std::uint32_t>& OperationPercents() {
  static std::vector<std::uint32_t> percents;
  return percents;
}
inline int RecordOperationPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  if (level == 1) OperationPercents().push_back(percent);
  return 0;
}
// The engine's percentage callback records them from now on, from none.
inline void RecordOperationPercents() {
  std::uint8_t table[36] = {};
  zbits::PutLE32(table + 4 * 3, RegisterProgressCallback(3, reinterpret_cast<void*>(&RecordOperationPercent)));
  ASSERT_EQ(stubAct(0, 289, table, sizeof table), 0u);
  OperationPercents().clear();
}
// The percentages in a line, for a failure's message.
inline std::string PercentsSeen() {
  std::string seen;
  for (std::uint32_t p : OperationPercents()) seen += std::to_string(p) + " ";
  return seen;
}

// The file-system core, the driver and the archive actions, once per process.
inline void RegisterServices() {
  static const bool s_registered = [] {
    RegisterFsCore();
    RegisterDriverServices();
    backup::RegisterPartitionArchiveActions();
    return true;
  }();
  (void)s_registered;
}

// A private copy of the shared backup disk (FAT32, NTFS, FAT16 and ext3
// volumes with files) in the folder, and its four partitions.
inline void CopyBackupDisk(testrig::TempDir& dir, std::string* image, std::vector<testrig::PartSpan>* parts) {
  *image = testrig::PrivateCopy("backup-disk", dir, "source.img");
  ASSERT_FALSE(image->empty());
  *parts = testrig::ListPartitions(*image);
  ASSERT_EQ(parts->size(), 4u);
}

// A backup of the object into the archive at path (a partition's target
// handle puts it into that partition's volume).
inline std::vector<std::uint8_t> BackupRecord(std::uint32_t source, const std::string& path, std::uint32_t level,
                                              std::uint32_t split = 0, const char* password = "",
                                              std::uint32_t target = 0) {
  std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1, 0);
  auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
  p->length = std::uint32_t(rec.size());
  p->source = source;
  p->targetPartition = target;
  p->flags = backup::kBackupAutoNames;
  p->level = level;
  p->splitSectors = split;
  std::strncpy(p->password, password, 13);
  std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
  return rec;
}

// A restore from the archive a reference names.
inline std::vector<std::uint8_t> RestoreRecord(std::uint32_t target, const std::uint8_t* reference,
                                               const char* password = "", std::uint8_t flags = 0,
                                               std::uint32_t newStart = 0, std::uint32_t newSize = 0) {
  const std::size_t n = std::size_t(reference[0] | reference[1] << 8);
  std::vector<std::uint8_t> rec(backup::kRestoreReference + n, 0);
  std::memcpy(rec.data() + backup::kRestoreReference, reference, n);
  auto* r = reinterpret_cast<backup::RestoreParams*>(rec.data());
  r->length = std::uint32_t(rec.size());
  r->target = target;
  r->mode = 4;
  r->flags = flags;
  r->newStart = newStart;
  r->newSize = newSize;
  std::strncpy(r->password, password, 15);
  return rec;
}

// The reference of an archive file of the host.
inline std::vector<std::uint8_t> HostFileReference(const std::string& path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  ref.resize(trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str()));
  return ref;
}

// Question 257 (a volume not found), answered from the folders: the path
// of its request record becomes the first folder's file of that name. The
// name asked for goes to `wanted`; false when no folder holds it.
inline bool FindRequestedVolume(int additional, const std::vector<std::string>& folders,
                                std::string* wanted = nullptr) {
  ZRecordBuffer* b = ResolveBuffer(ZHandle(additional));
  if (!b || b->capacity < backup::kVolumeRequestSize) return false;
  char* path = reinterpret_cast<char*>(static_cast<std::uint8_t*>(b->data) + backup::kVrPath);
  const std::string name = std::filesystem::path(path).filename().string();
  if (wanted) *wanted = name;
  for (const std::string& folder : folders)
    if (std::filesystem::exists(folder + "/" + name)) {
      std::snprintf(path, backup::kVolumeRequestSize - backup::kVrPath, "%s/%s", folder.c_str(), name.c_str());
      return true;
    }
  return false;
}

// The folders of a disc set's extracted images, searched by FindOnDiscs
// (none: null).
inline std::vector<std::string>*& DiscFolders() {
  static std::vector<std::string>* folders = nullptr;
  return folders;
}

// A question handler: question 257 (a volume not found) is answered from
// DiscFolders(), question 3 with yes, any other with no.
inline int FindOnDiscs(int question, int additional) {
  if (question != backup::kQuestionOpenVolume || !DiscFolders()) return question == 3 ? 1 : 0;
  return FindRequestedVolume(additional, *DiscFolders()) ? 1 : 0;
}

// Two images' partitions at the same places, of the same sizes and types.
inline void ExpectSamePartitions(const std::string& was, const std::string& now) {
  const std::vector<testrig::PartSpan> a = testrig::ListPartitions(was), b = testrig::ListPartitions(now);
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i].start, a[i].start) << i;
    EXPECT_EQ(b[i].sectors, a[i].sectors) << i;
    EXPECT_EQ(b[i].type, a[i].type) << i;
  }
}

// The backup disk's partitions by their place.
inline constexpr std::uint32_t kFat32 = 0, kNtfs = 1, kFat16 = 2, kExt3 = 3;

}  // namespace archivetest
