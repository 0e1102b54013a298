#pragma once
// Content readers: the source of one file's data, one 2,048-byte logical block
// at a time, and track readers: a track of a disc or an image file read block
// by block when its tree is imported.
#include <cstdint>

#include "cdb/OsWrap.h"

inline constexpr uint32_t kCdbBlock = 2048;

// Tells a caller which file a block came from.
struct CDB_CONTENT_NAME {
  int32_t wide;  // 1: name.w holds the name, 0: name.n
  union {
    char16_t w[1024];
    char n[1024];
  } name;
};

class Ccdb_ContentReader : public Ccdb_Object {
 public:
  virtual int32_t GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name = nullptr) { return 0; }
  virtual uint32_t GetSize(uint32_t* high = nullptr) {
    if (high) *high = 0;
    return 0;
  }
  virtual uint32_t GetSizeInLBs() { return 0; }
  uint64_t GetSize64() {
    uint32_t high = 0;
    uint32_t low = GetSize(&high);
    return (static_cast<uint64_t>(high) << 32) | low;
  }
};

// A host file. It holds no open descriptor between runs of sequential reads, so
// thousands of them may exist for one image. Blocks are read ahead in runs so
// that sequential reads cost one system call per run, not per block.
class Ccdb_FileReader : public Ccdb_ContentReader {
 public:
  explicit Ccdb_FileReader(const char16_t* name);
  explicit Ccdb_FileReader(const char* name);
  ~Ccdb_FileReader() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name = nullptr) override;
  uint32_t GetSize(uint32_t* high = nullptr) override;
  uint32_t GetSizeInLBs() override { return m_sizeInLBs; }
  virtual int32_t Close();
  virtual int32_t Open();

  static constexpr uint32_t kReadAheadBlocks = 64;

 private:
  void Construct(const void* name, bool wide);
  int32_t Fill(uint32_t lba);

  union {
    char16_t w[1024];
    char n[1024];
  } m_name{};
  uint32_t m_sizeHigh = 0;
  uint32_t m_sizeLow = 0;
  uint32_t m_sizeInLBs = 0;
  uint32_t m_position = 0;  // the block the next sequential read yields
  CDB_FILE_HANDLE m_file{};
  int32_t m_wide = 0;
  int32_t m_open = 0;
  // Read-ahead run: blocks [m_bufferFirst, m_bufferFirst + m_bufferCount).
  uint8_t* m_buffer = nullptr;
  uint32_t m_bufferFirst = 0;
  uint32_t m_bufferCount = 0;
};

// Forwards to another reader that it does not own (the ISO 9660 view of a
// DVD-Video node shares the UDF node's content).
class Ccdb_VirtualFileReader : public Ccdb_ContentReader {
 public:
  explicit Ccdb_VirtualFileReader(Ccdb_ContentReader* target);
  int32_t GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name = nullptr) override;
  uint32_t GetSize(uint32_t* high = nullptr) override;
  uint32_t GetSizeInLBs() override;

 private:
  Ccdb_ContentReader* m_target = nullptr;
};

// Zero bytes of a given size.
class Ccdb_ZeroFileReader : public Ccdb_ContentReader {
 public:
  Ccdb_ZeroFileReader(uint32_t sizeLow, uint32_t sizeHigh);
  int32_t GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name = nullptr) override;
  uint32_t GetSize(uint32_t* high = nullptr) override;
  uint32_t GetSizeInLBs() override { return m_sizeInLBs; }

 private:
  uint32_t m_sizeInLBs = 0;
  uint32_t m_sizeHigh = 0;
  uint32_t m_sizeLow = 0;
};

// A track source (disc or image file); reference counted, created with 1.
class Ccdb_BaseDataReader : public Ccdb_Object {
 public:
  Ccdb_BaseDataReader() = default;
  virtual int32_t GetData(uint32_t lba, void* buffer);
  virtual uint32_t GetTrackSizeInLBs(uint32_t track) { return 0; }
  virtual uint32_t GetTrackFirstLBA(uint32_t track) { return 0; }
  virtual int32_t IsDataTrack(uint32_t track) { return 0; }
  virtual int32_t GetTrackCount(uint32_t* count);
  int32_t AddRef() { return ++m_refCount; }
  int32_t Release();

 private:
  int32_t m_refCount = 1;
};

// A block buffer owned by a scope, zero-filled; null when allocation failed.
class Ccdb_ScopedBuffer {
 public:
  explicit Ccdb_ScopedBuffer(size_t size);
  ~Ccdb_ScopedBuffer() { OsWrap_FreeMemory(m_data); }
  Ccdb_ScopedBuffer(const Ccdb_ScopedBuffer&) = delete;
  Ccdb_ScopedBuffer& operator=(const Ccdb_ScopedBuffer&) = delete;
  uint8_t* Get() const { return m_data; }

 private:
  uint8_t* m_data = nullptr;
};
