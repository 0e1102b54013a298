#pragma once
// The disc form of the track reader: a drive's tracks by its table of
// contents and its 2,048-byte blocks through the library's read entry.
#include "cdb/Ccdb_ContentReader.h"
#include "cdb/CdbRecords.h"

class Ccdb_DiscDataReader : public Ccdb_BaseDataReader {
 public:
  explicit Ccdb_DiscDataReader(uint8_t drive);
  int32_t GetData(uint32_t lba, void* buffer) override;
  uint32_t GetTrackSizeInLBs(uint32_t track) override;
  uint32_t GetTrackFirstLBA(uint32_t track) override;
  int32_t IsDataTrack(uint32_t track) override;
  int32_t GetTrackCount(uint32_t* count) override;

 private:
  const CDB_TOC_TRACK* Track(uint32_t track);
  uint8_t m_drive;
  CDB_TOC_INFO m_toc{};
};
