#include "cdb/Ccdb_ContentReader.h"

#include <cstring>

Ccdb_FileReader::Ccdb_FileReader(const char16_t* name) { Construct(name, true); }
Ccdb_FileReader::Ccdb_FileReader(const char* name) { Construct(name, false); }

void Ccdb_FileReader::Construct(const void* name, bool wide) {
  m_wide = wide ? 1 : 0;
  m_file.fd = -1;
  if (!name) {
    m_status = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_FileReader::Ccdb_FileReader: Invalid pointer to the name of file. EXITing with failure.\n");
    return;
  }
  size_t length = wide ? OsWrap_WideLength(static_cast<const char16_t*>(name))
                       : std::strlen(static_cast<const char*>(name));
  if (length >= 1024) {
    m_status = cdbstatus::kInvalid;
    if (wide)
      CDB_FAIL("Ccdb_FileReader::Ccdb_FileReader(%p): Invalid size of the name = %d. EXITing with failure.\n", name,
               static_cast<int>(length));
    else
      CDB_FAIL("Ccdb_FileReader::Ccdb_FileReader(<%s>): Invalid size of the name = %d. EXITing with failure.\n",
               static_cast<const char*>(name), static_cast<int>(length));
    return;
  }
  if (wide)
    OsWrap_WideCopy(m_name.w, static_cast<const char16_t*>(name));
  else
    std::memcpy(m_name.n, name, length + 1);
  if (int32_t s = Open()) {
    m_status = s;
    CDB_FAIL("Ccdb_FileReader::Ccdb_FileReader(<%s>): Can't open a file. Status = %ld ( 0x%X ). EXITing with failure.\n",
             wide ? "?" : m_name.n, static_cast<long>(s), s);
    return;
  }
  int32_t s = OsWrap_GetFileSize(&m_file, kCdbBlock, &m_sizeHigh, &m_sizeLow, nullptr);
  uint64_t size = (static_cast<uint64_t>(m_sizeHigh) << 32) | m_sizeLow;
  uint64_t blocks = (size + kCdbBlock - 1) / kCdbBlock;
  Close();
  if (s) {
    m_status = s;
    CDB_FAIL("Ccdb_FileReader::Ccdb_FileReader(<%s>): Can't get the size of file. Status = %ld ( 0x%X ). EXITing with failure.\n",
             wide ? "?" : m_name.n, static_cast<long>(s), s);
    return;
  }
  if (blocks > 0xFFFFFFFFull) {
    // No image kind can address a file of 8 TiB or more.
    m_status = cdbstatus::kTooBig;
    return;
  }
  m_sizeInLBs = static_cast<uint32_t>(blocks);
}

Ccdb_FileReader::~Ccdb_FileReader() { Close(); }

int32_t Ccdb_FileReader::Open() {
  if (m_open) return 0;
  int32_t s = m_wide ? OsWrap_CreateFileW(&m_file, m_name.w, 1) : OsWrap_CreateFile(&m_file, m_name.n, 1);
  if (s) {
    CDB_FAIL("Ccdb_FileReader::Open(): Can't open a file. Status = %ld ( 0x%X ). EXITing with failure.\n",
             static_cast<long>(s), s);
    return s;
  }
  m_open = 1;
  m_position = 0;
  return 0;
}

int32_t Ccdb_FileReader::Close() {
  OsWrap_FreeMemory(m_buffer);
  m_buffer = nullptr;
  m_bufferCount = 0;
  if (!m_open) return 0;
  int32_t s = OsWrap_CloseFile(&m_file);
  m_open = 0;
  std::memset(&m_file, 0, sizeof m_file);
  m_file.fd = -1;
  if (s)
    CDB_FAIL("Ccdb_FileReader::Close(): EXITing with failure. Status = %ld ( 0x%X ).\n", static_cast<long>(s), s);
  return s;
}

uint32_t Ccdb_FileReader::GetSize(uint32_t* high) {
  if (high) *high = m_sizeHigh;
  return m_sizeLow;
}

// Reads the run that starts at lba. Every block before the file's last one
// must come back whole: a file that shrank since the layout is an error, not
// a run of zeros reported as success.
int32_t Ccdb_FileReader::Fill(uint32_t lba) {
  if (!m_buffer) {
    m_buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(kReadAheadBlocks * kCdbBlock));
    if (!m_buffer) return cdbstatus::kNoMemory;
  }
  m_bufferCount = 0;
  if (lba != m_position) {
    uint64_t offset = static_cast<uint64_t>(lba) * kCdbBlock;
    uint32_t high = static_cast<uint32_t>(offset >> 32);
    if (int32_t s = OsWrap_SetFilePointer(&m_file, static_cast<uint32_t>(offset), &high)) {
      Close();
      CDB_FAIL("Ccdb_FileReader::GetData(): Can't set a file pointer. Status = %ld ( 0x%X ). EXITing with failure.\n",
               static_cast<long>(s), s);
      return s;
    }
    m_position = lba;
  }
  uint32_t count = m_sizeInLBs - lba < kReadAheadBlocks ? m_sizeInLBs - lba : kReadAheadBlocks;
  uint64_t size = (static_cast<uint64_t>(m_sizeHigh) << 32) | m_sizeLow;
  uint64_t want64 = size - static_cast<uint64_t>(lba) * kCdbBlock;
  uint32_t want = want64 < static_cast<uint64_t>(count) * kCdbBlock ? static_cast<uint32_t>(want64) : count * kCdbBlock;
  uint32_t done = 0;
  int32_t s = OsWrap_ReadFileSome(&m_file, m_buffer, want, &done);
  if (s == 0 && done < want) s = cdbstatus::kRange;
  if (s) {
    Close();
    CDB_FAIL("Ccdb_FileReader::GetData(): Reading the file %s with status = %d. EXITing with failure.\n",
             m_wide ? "?" : m_name.n, s);
    return s;
  }
  std::memset(m_buffer + done, 0, count * kCdbBlock - done);
  m_bufferFirst = lba;
  m_bufferCount = count;
  m_position = lba + count;
  return 0;
}

int32_t Ccdb_FileReader::GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name) {
  if (m_status) {
    CDB_FAIL("Ccdb_FileReader::GetData: Class was not initialized. EXITing with failure.\n");
    return m_status;
  }
  if (lba >= m_sizeInLBs) {
    CDB_FAIL("Ccdb_FileReader::GetData(LBA=%ld; Data=0x%p): Invalid LBA. EXITing with failure.\n",
             static_cast<long>(lba), buffer);
    return cdbstatus::kInvalid;
  }
  if (!buffer) {
    CDB_FAIL("Ccdb_FileReader::GetData(LBA=%d; Data=0x%p): Invalid data buffer. EXITing with failure.\n",
             static_cast<int>(lba), buffer);
    return cdbstatus::kFault;
  }
  if (name) {
    name->wide = m_wide;
    std::memcpy(&name->name, &m_name, sizeof m_name);
  }
  if (!(m_buffer && lba >= m_bufferFirst && lba - m_bufferFirst < m_bufferCount)) {
    if (int32_t s = Open()) {
      CDB_FAIL("Ccdb_FileReader::GetData(LBA=%d; Data=0x%p): File was not open! Status = %ld ( 0x%X ). EXITing with failure.\n",
               static_cast<int>(lba), buffer, static_cast<long>(s), s);
      return s;
    }
    if (int32_t s = Fill(lba)) return s;
  }
  std::memcpy(buffer, m_buffer + static_cast<size_t>(lba - m_bufferFirst) * kCdbBlock, kCdbBlock);
  // The descriptor is given back once the last run is in memory; the run
  // itself is dropped when its last block has been served.
  if (m_open && m_bufferFirst + m_bufferCount >= m_sizeInLBs) {
    OsWrap_CloseFile(&m_file);
    m_open = 0;
    m_file.fd = -1;
  }
  if (lba + 1 == m_sizeInLBs) {
    OsWrap_FreeMemory(m_buffer);
    m_buffer = nullptr;
    m_bufferCount = 0;
  }
  return 0;
}

Ccdb_VirtualFileReader::Ccdb_VirtualFileReader(Ccdb_ContentReader* target) : m_target(target) {
  if (!target) {
    m_status = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_VirtualFileReader::Ccdb_VirtualFileReader(): Invalid argument. EXITing with failure.\n");
  }
}

int32_t Ccdb_VirtualFileReader::GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name) {
  if (m_status) {
    CDB_FAIL("Ccdb_VirtualFileReader::GetData: Class was not initialized. EXITing with failure.\n");
    return m_status;
  }
  if (!m_target) return cdbstatus::kBadState;
  int32_t s = m_target->GetData(lba, buffer, name);
  if (s)
    CDB_FAIL("Ccdb_VirtualFileReader::GetData(): m__PCcdb_ContentReader = %p. Calling the function m__PCcdb_ContentReader->GetData(LBA=%d; Data=0x%p). Status = %ld ( 0x%X ). EXITing with failure.\n",
             static_cast<void*>(m_target), static_cast<int>(lba), buffer, static_cast<long>(s), s);
  return s;
}

uint32_t Ccdb_VirtualFileReader::GetSize(uint32_t* high) {
  if (!m_target) {
    if (high) *high = 0;
    return 0;
  }
  return m_target->GetSize(high);
}

uint32_t Ccdb_VirtualFileReader::GetSizeInLBs() { return m_target ? m_target->GetSizeInLBs() : 0; }

Ccdb_ZeroFileReader::Ccdb_ZeroFileReader(uint32_t sizeLow, uint32_t sizeHigh) : m_sizeHigh(sizeHigh), m_sizeLow(sizeLow) {
  uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  m_sizeInLBs = static_cast<uint32_t>((size + kCdbBlock - 1) / kCdbBlock);
}

int32_t Ccdb_ZeroFileReader::GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name) {
  if (m_status) {
    CDB_FAIL("Ccdb_ZeroFileReader::GetData: Class was not initialized. EXITing with failure.\n");
    return m_status;
  }
  if (!buffer) {
    CDB_FAIL("Ccdb_ZeroFileReader::GetData(LBA=%d; Data=0x%p): Invalid data buffer. EXITing with failure.\n",
             static_cast<int>(lba), buffer);
    return cdbstatus::kFault;
  }
  std::memset(buffer, 0, kCdbBlock);
  if (name) {
    name->wide = 0;
    std::strcpy(name->name.n, "Virtual file");
  }
  return 0;
}

uint32_t Ccdb_ZeroFileReader::GetSize(uint32_t* high) {
  if (high) *high = m_sizeHigh;
  return m_sizeLow;
}

int32_t Ccdb_BaseDataReader::GetData(uint32_t lba, void* buffer) {
  if (m_status) {
    CDB_FAIL("Ccdb_BaseDataReader::GetData: Class was not initialized. EXITing with failure.\n");
    return m_status;
  }
  return 0;
}

int32_t Ccdb_BaseDataReader::GetTrackCount(uint32_t* count) {
  if (m_status) {
    CDB_FAIL("Ccdb_BaseDataReader::GetTrackCount() : Class was not initialized. EXITing with failure.\n");
    return m_status;
  }
  if (!count) {
    CDB_FAIL("Ccdb_BaseDataReader::GetTrackCount() : Parameter is invalid. EXITing with failure.\n");
    return cdbstatus::kInvalid;
  }
  return 0;
}

int32_t Ccdb_BaseDataReader::Release() {
  int32_t left = --m_refCount;
  if (left == 0) delete this;
  return left;
}

Ccdb_ScopedBuffer::Ccdb_ScopedBuffer(size_t size) {
  m_data = static_cast<uint8_t*>(OsWrap_AllocateMemory(size));
  if (m_data) std::memset(m_data, 0, size);
}
