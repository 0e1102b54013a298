#pragma once
// The file-by-file copy of one mounted volume onto another (CopyVolumeFiles):
// a directory's entries are all created on the target before any is filled,
// then its files are copied in 4 MB pieces and its folders recursed into.
// Buffers and entry lists come from the source driver's memory manager.
#include <cstdint>
#include <map>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/FileInfo.h"
#include "backup/driver/DriverFiles.h"

// The room of a directory's entry list once `count` entries fill it: it
// doubles every time, so a directory of n entries costs O(n) copying.
std::uint32_t NextEntryListCapacity(std::uint32_t count);

class CVolumeCopier {
 public:
  // What the target's file system asks of the copy: NTFS gets a directory's
  // entries in reverse order, FAT the short names of the source.
  enum Kind { kOther, kNtfsTarget, kFatTarget };
  static constexpr std::uint32_t kBufferSize = 0x400000;
  static constexpr std::uint32_t kFirstListCapacity = 512;
  static constexpr std::uint32_t kMaxNameChars = 255;
  static constexpr std::uint32_t kMaxShortChars = 12;
  static constexpr std::uint32_t kMaxShownName = 300;
  // A listed entry, allocated from the source's memory manager.
  struct Entry;

  // bothNtfs: the source is NTFS as well, so sparse and compressed files,
  // named streams, files' and folders' security descriptors and second
  // names (hard links) are kept.
  CVolumeCopier(ZYNK::CZYNK* source, ZYNK::CZYNK* target, ZYNK::IMessage* progress, const VolumeCopyOptions& options,
                Kind kind, std::uint32_t sourceClusterSize, bool bothNtfs = false);
  ~CVolumeCopier();
  CVolumeCopier(const CVolumeCopier&) = delete;
  CVolumeCopier& operator=(const CVolumeCopier&) = delete;

  // Copies the directory `name` of both volumes' current directories
  // ("/" for the root) with everything below it; the first error.
  std::uint32_t CopyDirectory(ZYNK::STRType type, const void* name, std::uint32_t attributes, std::uint32_t depth);

 private:
  struct List {
    Entry** items = nullptr;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
  };

  std::uint32_t ListDirectory(List* list, std::uint32_t depth);
  bool Skipped(const ZYNK::t_FileInfo& info, std::uint32_t depth) const;
  std::uint32_t Append(List* list, const ZYNK::t_FileInfo& info);
  void FreeList(List* list);
  std::uint32_t CreateEntry(Entry& entry);
  void GiveShortName(const Entry& entry);
  std::uint32_t CopyFile(const Entry& entry, std::uint32_t depth);
  std::uint32_t CopyFileData(void* from, void* to, bool sizeOnly, bool sparse, const char* shownName);
  // The entry's creation, access and write times onto the target's entry
  // (a file system that keeps none is no failure).
  void CopyTimes(const Entry& entry);
  // The entry's path on the target from the root, in UTF-16 units.
  std::vector<std::uint16_t> PathOf(const Entry& entry) const;
  // Whether a name of `length` characters is the ASCII text, without case.
  bool NameIs(ZYNK::STRType type, const void* name, std::uint32_t length, const char* text) const;

  ZYNK::CMemoryManager* m_memory;
  ZYNK::CStrings* m_strings;
  ZYNK::IMessage* m_progress;
  ZYNK::CZYNK* m_source;
  ZYNK::CZYNK* m_target;
  VolumeCopyOptions m_options;
  std::uint8_t* m_buffer = nullptr;
  ZYNK::t_FileInfo m_entry{};
  Kind m_kind;
  std::uint32_t m_clusterSize;
  bool m_bothNtfs;
  // The current directory from the root ('/'-separated, ending in '/').
  std::vector<std::uint16_t> m_path{'/'};
  // The first name a file of several names was copied under, by its
  // source record: its other names become names of that copy.
  std::map<std::uint32_t, std::vector<std::uint16_t>> m_firstNames;
};
