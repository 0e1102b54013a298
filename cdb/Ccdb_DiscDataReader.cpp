#include "cdb/Ccdb_DiscDataReader.h"

#include "cdb/OsWrapDevice.h"
#include "cdb/cdb.h"

namespace {
const char* const kDiscDataReaderModule = "cdb/Ccdb_DiscDataReader";
}

Ccdb_DiscDataReader::Ccdb_DiscDataReader(uint8_t drive) : m_drive(drive) {
  m_status = cdbi_GetTOCInfo(drive, &m_toc);
  if (m_status) CDB_FAIL_AT(kDiscDataReaderModule, "Failed to get TOC information for the drive %d.\n", drive);
}

const CDB_TOC_TRACK* Ccdb_DiscDataReader::Track(uint32_t track) {
  if (m_status) {
    CDB_FAIL_AT(kDiscDataReaderModule, "Object wasn't initialized correctly, error code is %d(0x%04X).\n", m_status, m_status);
    return nullptr;
  }
  if (track < 1 || track > m_toc.trackCount) {
    CDB_FAIL_AT(kDiscDataReaderModule, "Track number %d is out of range (%d-%d).\n", static_cast<int>(track), 0, m_toc.trackCount);
    return nullptr;
  }
  return &m_toc.tracks[track - 1];
}

int32_t Ccdb_DiscDataReader::GetTrackCount(uint32_t* count) {
  if (m_status) {
    CDB_FAIL_AT(kDiscDataReaderModule, "Object wasn't initialized correctly, error code is %d(0x%04X).\n", m_status, m_status);
    CDB_FAIL_AT(kDiscDataReaderModule, "Exiting  with failure, error code %d(0x%04X).\n", m_status, m_status);
    return m_status;
  }
  if (!count) {
    CDB_FAIL_AT(kDiscDataReaderModule, "Parameter p__PULONG__TrackCount is invalid - NULL pointer.\n");
    return 22;
  }
  *count = m_toc.trackCount;
  return 0;
}

uint32_t Ccdb_DiscDataReader::GetTrackFirstLBA(uint32_t track) {
  const CDB_TOC_TRACK* t = Track(track);
  return t ? static_cast<uint32_t>(t->firstLBA) : 0;
}

uint32_t Ccdb_DiscDataReader::GetTrackSizeInLBs(uint32_t track) {
  const CDB_TOC_TRACK* t = Track(track);
  return t ? static_cast<uint32_t>(t->lastLBA - t->firstLBA + 1) : 0;
}

int32_t Ccdb_DiscDataReader::IsDataTrack(uint32_t track) {
  const CDB_TOC_TRACK* t = Track(track);
  return t ? t->dataTrack : 0;
}

int32_t Ccdb_DiscDataReader::GetData(uint32_t lba, void* buffer) {
  if (m_status) {
    CDB_FAIL_AT(kDiscDataReaderModule, "Object wasn't initialized correctly, error code is %d(0x%04X).\n", m_status, m_status);
    CDB_FAIL_AT(kDiscDataReaderModule, "Exiting  with failure, error code %d(0x%04X).\n", m_status, m_status);
    return m_status;
  }
  int32_t s = cdbRead(m_drive, buffer, 2048, static_cast<int32_t>(lba), 1);
  if (s) CDB_FAIL_AT(kDiscDataReaderModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}
