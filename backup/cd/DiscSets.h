#pragma once
// What a backup onto discs puts beside its parts: INFO.TXT naming the set
// and the disc, the disc labels and, for a disk backup, DISK.ZQA (the disk
// archive's descriptor) on every disc, so that any disc can be recognised
// as part of its set.
#include <cstdint>
#include <functional>
#include <string>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "common/EngineError.h"

namespace cdarc {

struct DiscSet {
  bool disk = false;                  // a disk backup (INFO.TXT and DISK.ZQA as callback files)
  std::uint32_t diskIndex = 0;        // of the archived disk (0-based)
  std::uint32_t partitionNumber = 0;  // of the archived partition (partition backups)
  std::string archiveName;
  // Writes the disk archive's descriptor into the file; its size is reserved first.
  std::function<EngineError(CNAFile*)> writeDescriptor;
  std::uint64_t descriptorBytes = 0;
};

// Registers the disc callback of the set (the writer's other events go to
// the archive code's common handler) until EndDiscSet.
void BeginDiscSet(const DiscSet& set);
void EndDiscSet();

// INFO.TXT of a disc (2,048 bytes, zero-filled after the text) and its label
// record (325 bytes); the disc number counts from 1.
std::string InfoText(const DiscSet& set, std::uint32_t disc, const std::uint32_t guid[2], const char* computer,
                     const char* time);
void FillLabels(const DiscSet& set, std::uint32_t disc, const std::uint32_t guid[2], const char* computer,
                char* record);
inline constexpr std::size_t kInfoTextSize = 2048;

// The discs of `discMegabytes` an archive of that many megabytes takes:
// rounded up, at least one.
std::uint32_t DiscsNeeded(std::uint64_t megabytes, std::uint32_t discMegabytes);

// One backup onto discs from its start to its end: the options and the
// callback of its set are in place meanwhile; the end finishes the last
// disc (or abandons it after a failure) and ends the run.
class DiscRun {
 public:
  // params: the backup's parameter record (burner at 176, the disc options at 20, 188 and 448).
  DiscRun(bool active, const std::uint8_t* params, std::uint32_t length, std::uint32_t diskIndex,
          std::uint32_t partitionNumber, const char* path, bool disk = false);
  ~DiscRun() { End(zerr::kAborted); }
  DiscRun(const DiscRun&) = delete;
  DiscRun& operator=(const DiscRun&) = delete;
  // The disc settings the archive's own copy of the parameters carries.
  void FillParams(std::uint8_t* params, std::uint32_t length) const;
  // The result: the first failure, else the last disc's finish.
  EngineError End(EngineError result);
  bool Active() const { return m_active; }
  // A disk's set registers its callback once its descriptor is known.
  DiscSet& Set() { return m_set; }
  void Begin() {
    if (m_active) BeginDiscSet(m_set);
  }

 private:
  bool m_active;
  DiscSet m_set;
};

}  // namespace cdarc
