#pragma once
// Readers over existing images: a content reader that serves an imported
// file from its old extent, a track reader over an image file, and one over
// bytes in memory.
#include <string>
#include <vector>

#include "cdb/Ccdb_ContentReader.h"

class Ccdb_ImageFileReader : public Ccdb_ContentReader {
 public:
  Ccdb_ImageFileReader(Ccdb_BaseDataReader* reader, uint32_t firstLBA, uint32_t sizeInBytes);
  ~Ccdb_ImageFileReader() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name = nullptr) override;
  uint32_t GetSize(uint32_t* high = nullptr) override;
  uint32_t GetSizeInLBs() override { return m_sizeInLBs; }
  uint32_t FirstLBA() const { return m_firstLBA; }

 private:
  uint32_t m_sizeInLBs = 0;
  uint32_t m_size = 0;
  Ccdb_BaseDataReader* m_reader = nullptr;
  uint32_t m_firstLBA = 0;
};

// An image file read as a disc with one data track that starts at LBA 0.
class Ccdb_ImageFileDataReader : public Ccdb_BaseDataReader {
 public:
  explicit Ccdb_ImageFileDataReader(const char* path);
  int32_t GetData(uint32_t lba, void* buffer) override;
  uint32_t GetTrackSizeInLBs(uint32_t track) override;
  uint32_t GetTrackFirstLBA(uint32_t track) override { return 0; }
  int32_t IsDataTrack(uint32_t track) override { return m_status == 0 ? 1 : 0; }
  int32_t GetTrackCount(uint32_t* count) override;

 private:
  Ccdb_FileReader m_file;
};

// Image bytes in memory (tests and the fuzz target); a short last block
// reads as zero-padded.
class Ccdb_MemoryDataReader : public Ccdb_BaseDataReader {
 public:
  Ccdb_MemoryDataReader(const uint8_t* data, size_t size) : m_data(data, data + size) {}
  int32_t GetData(uint32_t lba, void* buffer) override;
  uint32_t GetTrackSizeInLBs(uint32_t track) override {
    return track == 1 ? static_cast<uint32_t>((m_data.size() + kCdbBlock - 1) / kCdbBlock) : 0;
  }
  int32_t IsDataTrack(uint32_t track) override { return track == 1; }
  int32_t GetTrackCount(uint32_t* count) override;

 private:
  std::vector<uint8_t> m_data;
};
