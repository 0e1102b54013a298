#include "vavezu/ntfs/NtfsVolume.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/mirlo/mirlo.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/MftRecord.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/volume"

namespace {

template <typename T>
void FreeAndNull(T*& p) {
  std::free(p);
  p = nullptr;
}
}  // namespace

void* CNtfsVolume::operator new(std::size_t size) {
  void* p = std::calloc(1, size);
  if (!p) throw std::bad_alloc();
  return p;
}

void CNtfsVolume::operator delete(void* p) { std::free(p); }

CNtfsVolume::CNtfsVolume()
    : mftRuns(this, true),
      savedMftRuns(this, false),
      badClusterRuns(this, false),
      knownBadRuns(this, false),
      bitmapRuns(this, false),
      mftBitmapRuns(this, false),
      mftMirrRuns(this, false),
      saver(this),
      sdsAttribute(this),
      securityIdIndex(this),
      securityHashIndex(this) {
  sdsAttribute.AddRef();
}

CNtfsVolume::~CNtfsVolume() {
  FreeAndNull(fatTable);
  FreeAndNull(firstFatCluster);
  FreeAndNull(compressedBuffer);
  FreeAndNull(expandedBuffer);
  FreeAndNull(targetWritten);
  FreeAndNull(claimedClusters);
  FreeAndNull(visitedRecords);
  FreeAndNull(newMftBitmap);
  FreeAndNull(workBitmap);
  FreeAndNull(recordScratch);
  FreeAndNull(ioBuffer);
  FreeAndNull(volumeBitmap);
  FreeAndNull(mftBitmap);
  FreeAndNull(recordBuffer);
  FreeAndNull(clusterScratch);
  currentRecord = nullptr;
  FreeAndNull(extendRecords);
  sdsAttribute.Release();
}

std::uint8_t* CNtfsVolume::GetRecordBuffer(bool clear) {
  if (clear && recordScratch) std::memset(recordScratch, 0, mftRecordSize);
  return recordScratch;
}

EngineError CNtfsVolume::EnsureRecordScratch() {
  if (recordScratch) return zerr::kSuccess;
  if (mftRecordSize == 0) return ZNTFS_FAIL(51);
  recordScratch = static_cast<std::uint8_t*>(std::calloc(1, mftRecordSize));
  return recordScratch ? zerr::kSuccess : ZNTFS_FAIL(2);
}

EngineError CNtfsVolume::GetClusterScratch() {
  if (clusterScratch) return zerr::kSuccess;
  clusterScratch = static_cast<std::uint8_t*>(std::calloc(1, clusterSize ? clusterSize : 1));
  return clusterScratch ? zerr::kSuccess : ZNTFS_FAIL(2);
}

bool CNtfsVolume::IsSystemRecord(const CUInt64& recordNumber) const {
  if (recordNumber < 16u) return true;
  if (!IsNtfs3x()) return false;
  for (std::uint32_t i = 0; i < extendRecordCount; ++i)
    if (extendRecords[i] == recordNumber) return true;
  return false;
}

std::uint64_t CNtfsVolume::GetLastSector() const {
  // The backup boot sector lies in the volume's last own sector.
  const std::uint64_t unit = bytesPerSector / bio::kSectorSize;
  return targetStartSector + partitionSectors - (unit ? unit : 1);
}

void CNtfsVolume::UpdateRecordPeak() {
  if (recordBalance >= 0 && static_cast<std::uint32_t>(recordBalance) > spareRecords)
    spareRecords = static_cast<std::uint32_t>(recordBalance);
}

void CNtfsVolume::NotePlanNeeds(const CUInt64& records, std::uint32_t listBytes) {
  if (records > journalRecords) journalRecords = records;
  if (listBytes > journalBytes) journalBytes = listBytes;
  plannedRecords = records;
  plannedListBytes = listBytes;
}

int CNtfsVolume::NameToUnicode(const char* text, std::uint32_t maximum, std::uint16_t* out) {
  if (!text || !out || maximum == 0) return -1;
  if (utf8ToUtf16 && utf8ToUtf16->convert) return utf8ToUtf16->convert(hostUserData, text, maximum, out);
  return utf8stoutf16s(out, text, maximum);
}

int CNtfsVolume::NameToUtf8(const std::uint16_t* name, std::uint32_t size, char* out) {
  if (!name || !out || size == 0) return -1;
  if (utf16ToUtf8 && utf16ToUtf8->convert) return utf16ToUtf8->convert(hostUserData, name, size, out);
  return utf16stoutf8s(out, name, size) < 0 ? -1 : 0;
}

std::uint32_t CNtfsVolume::LcnToFatCluster(const CUInt64& lcn) const {
  if (lcn < fatDataLcn) return 0;
  const CUInt64 offset = lcn - fatDataLcn;
  return offset < fatClusterCount ? offset.Low() + 2 : 0;
}

std::uint32_t CNtfsVolume::GetFirstFatCluster(const CUInt64& recordNumber) const {
  if (!firstFatCluster || recordNumber >= firstFatClusterCount) return 0;
  return firstFatCluster[recordNumber.Low()];
}

EngineError CNtfsVolume::OnScanRecord(CMftRecord& record) {
  for (CAttribute* a = record.FirstAttr(); a; a = a->next) {
    if (a->HasHeader() && (a->View().Flags() & ntfs::kEncrypted)) {
      ++encryptedCount;
      break;
    }
  }
  if (listExtendRecords) {
    if (extendRecordCount % 8 == 0) {
      auto* grown = static_cast<CUInt64*>(std::realloc(extendRecords, sizeof(CUInt64) * (extendRecordCount + 8)));
      if (!grown) return ZNTFS_FAIL(2);
      extendRecords = grown;
    }
    extendRecords[extendRecordCount++] = record.RecordNumber();
  }
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
