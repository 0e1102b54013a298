#pragma once
// The NTFS volume that writes a whole metadata set: it lays out and writes
// the MFT, the system files, the root directory and the boot sectors of a
// new volume, writes records and clusters straight to the disk (no write
// journal), and allocates clusters from its working cluster bitmap with a
// cursor. Jobs that rewrite metadata derive from it.
//
//   auto* v = new CNtfsRWVolume;
//   EngineError e = v->Format(0x80, first, 8, sectors, first, 0, "DATA",
//   0x0102, false); delete v;
//
// A build runs twice over the same builders: a sizing pass that lays
// everything out in memory and counts the records, and a writing pass that
// repeats the layout and writes it.
#include <cstdint>
#include <functional>

#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "vavezu/ntfs/Attribute.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RunList.h"

class CNtfsRWVolume : public CNtfsVolume {
 public:
  CNtfsRWVolume();
  ~CNtfsRWVolume() override;

  // ---- the record, cluster and allocation operations ----
  EngineError ClusterIo(const CUInt64 &firstLcn, const CUInt64 &count, void *buffer, std::uint32_t flags,
                        std::uint32_t useJournal) override;
  EngineError ReadRecord(const CUInt64 &recordNumber, std::uint32_t flags, std::uint32_t useJournal,
                         CRunList *runList) override;
  // Searches the working bitmap alone from the allocation cursor; exact and
  // accept16 both ask for one run of the full count.
  EngineError FindFreeRun(CUInt64 &start, CUInt64 &count, bool exact, bool accept16, bool longest) override;
  // Nothing is journalled, so there is nothing to commit.
  EngineError CommitSaved() override { return zerr::kSuccess; }
  // Called just before the working cluster bitmap goes to $Bitmap, so a job
  // can mark or release its own work areas in it.
  virtual EngineError MarkExtraUsedClusters() { return zerr::kSuccess; }

  // ---- building a new volume ----
  [[nodiscard]] EngineError Format(int disk, std::uint64_t firstSector, std::uint32_t sectorsPerCluster,
                                   std::uint64_t totalSectors, std::uint64_t hiddenSectors, std::uint16_t writeFlags,
                                   const char *label, std::uint16_t version, bool surfaceTest);
  [[nodiscard]] EngineError SetupGeometry(int disk, std::uint64_t firstSector, std::uint32_t sectorsPerCluster,
                                          std::uint64_t totalSectors, std::uint64_t hiddenSectors,
                                          std::uint16_t writeFlags, const char *label, std::uint16_t version,
                                          std::uint32_t recordSize);
  void SetVolumeLabel(const char *label, std::uint32_t maxChars);
  [[nodiscard]] EngineError BuildSystemFiles(bool sizing);
  [[nodiscard]] EngineError WriteSystemRecords(const CUInt64 &recordCount, bool sizing);
  [[nodiscard]] EngineError FinishMft(bool sizing);
  [[nodiscard]] EngineError BuildRootIndex(CIndexI30 &index);
  [[nodiscard]] EngineError AddSystemFilesToRoot(CIndexI30 &index);
  [[nodiscard]] EngineError WriteRootRecord(CIndexI30 &index, bool sizing, bool is3x);
  [[nodiscard]] EngineError WriteEmptyRecord(const CUInt64 &recordNumber, bool sizing);

  // ---- data makers: sizes only, or a zero-padded buffer of whole clusters the
  // caller frees ----
  void MakeBootSector(std::uint8_t *sector) const;
  [[nodiscard]] EngineError MakeBootData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly);
  [[nodiscard]] EngineError MakeAttrDefData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly, bool is3x);
  [[nodiscard]] EngineError MakeLogFileData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly);
  [[nodiscard]] EngineError MakeSecureData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly);
  CUInt64 GetCurrentNtTime() const;

  // The name of a system record (null when it has none).
  static const std::uint16_t *SystemFileName(std::uint32_t record, bool is3x);

  // ---- fields ----
  CAttribute stdInfoAttr;
  CAttribute fileNameAttr;
  CAttribute indexNameAttr;
  CAttribute securityAttr;
  CAttribute volumeNameAttr;
  CAttribute volumeInfoAttr;
  CAttribute dataAttr;
  std::uint32_t hiddenSectors = 0;
  CRunList bootRuns;
  CUInt64 creationTime{0u};
  CUInt64 nextAllocationHint{0u};
  CIndexI30 rootIndex;
  CUInt64 searchLow{0u};
  std::uint8_t layout3x = 0;

 private:
  enum class Data { kNone, kLogFile, kAttrDef, kSecure, kUpCase };
  // The parts every system record shares: $STANDARD_INFORMATION,
  // $FILE_NAME and, where given, a security descriptor.
  struct RecordForm {
    std::uint32_t number;
    std::uint32_t stdAttributes;
    bool stdExtended;
    std::uint32_t securityId;
    std::uint64_t nameSize;
    std::uint32_t nameAttributes;
    int descriptor;  // built-in descriptor kind, -1 for none
  };
  EngineError StartRecord(CMftRecord &record, const RecordForm &form, const NtfsFileRef &parent);
  // Makes (or only sizes) a system file's contents, places them from the
  // next allocation hint and writes them in the writing pass.
  EngineError PlaceData(Data kind, bool sizing, bool contiguous, const std::uint16_t *name, std::uint64_t *size);
  EngineError WriteSimpleRecord(std::uint32_t number, bool sizing);
  // A heap attribute the record owns (freed with it), made by `make`.
  EngineError AddExtraAttribute(CMftRecord &record, const std::function<EngineError(CAttribute &)> &make);
  EngineError WriteFileRecord(std::uint32_t number, bool sizing);
  std::uint64_t MftBitmapBytes() const;
  std::uint64_t ClusterBitmapBytes() const;
  std::uint64_t LogFileBytes() const;
  // A record-sized scratch image.
  std::uint8_t *m_recordImage = nullptr;
};
