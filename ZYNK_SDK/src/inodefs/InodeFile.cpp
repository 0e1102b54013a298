// Files of the inode engine: reads and writes through the block map with
// holes, sizes, and symbolic links whose text lives inside the inode.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/inodefs/InodeFS.h"

namespace ZYNK {

namespace {
bool AllZero(const std::uint8_t* p, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}
}  // namespace

CInodeFile::CInodeFile(CInodeFS* volume, CInode* inode)
    : CFile(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_pInode(inode) {}

CInodeFile::~CInodeFile() {
  if (m_pInode == nullptr) return;
  // What the file changed reaches the disk when it closes, blocks allocated
  // past its end freed.
  if (m_pVolume->MayWrite()) (void)m_pVolume->WriteInode(m_pInode, true);
  m_pVolume->PutInode(m_pInode);
}

std::uint32_t CInodeFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint32_t CInodeFile::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::memset(info, 0, sizeof *info);
  m_pInode->FillInfo(info);
  std::uint32_t n = 0;
  const void* name = GetName(nullptr, false, &n);
  info->strType = STR_CHAR;
  if (name != nullptr) {
    info->nameLength = std::uint16_t(n);
    std::memcpy(info->name, name, n);
    info->name[n] = 0;
  }
  return 0;
}

std::uint32_t CInodeFile::SetInfo(const t_FileInfo*, std::uint32_t) { return ZYNK_ERR_NOT_IMPLEMENTED; }

std::uint32_t CInodeFile::GetId() { return m_pInode->m_nIno; }

std::uint32_t CInodeFile::Flush(bool release) {
  const std::uint32_t rc = m_pVolume->MayWrite() ? m_pVolume->WriteInode(m_pInode, true) : 0;
  if (release) delete this;
  return rc;
}

std::uint32_t CInodeFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  const std::uint64_t s = m_pInode->GetSize();
  if (size != nullptr) *size = s;
  if (validSize != nullptr) *validSize = s;
  return 0;
}

std::uint32_t CInodeFile::MoveInlineToBlock() {
  std::uint8_t* text = nullptr;
  std::uint32_t capacity = 0;
  if (!m_pInode->GetInlineData(&text, &capacity)) return 0;
  const std::uint32_t bs = m_pVolume->BlockSize();
  const std::uint64_t size = m_pInode->GetSize();
  std::uint8_t* buffer = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetBuffer(0, &buffer));
  std::memcpy(buffer, text, size < capacity ? size : capacity);
  // The text shares its place with the block addresses.
  std::memset(text, 0, capacity);
  std::uint32_t p = 0, r = 0;
  std::uint32_t rc = m_pVolume->MapBlock(m_pInode, 0, 1, true, &p, &r);
  if (rc == 0) rc = m_pVolume->WriteBlock(p, buffer);
  m_pVolume->ReleaseBuffer(buffer, rc == 0 ? p : 0);
  (void)bs;
  return rc;
}

std::uint32_t CInodeFile::Transfer(std::uint64_t offset, std::uint8_t* data, std::uint32_t length, bool write,
                                   std::uint32_t* done) {
  CInodeFS* v = m_pVolume;
  const std::uint32_t bs = v->BlockSize();
  std::uint8_t* scratch = nullptr;
  std::uint32_t rc = 0;
  std::uint32_t at = 0;
  while (at < length && rc == 0) {
    const std::uint64_t pos = offset + at;
    if (pos / bs > 0xFFFFFFFFULL) {
      rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      break;
    }
    const std::uint32_t logical = std::uint32_t(pos / bs);
    const std::uint32_t inBlock = std::uint32_t(pos % bs);
    const std::uint32_t left = length - at;
    std::uint32_t p = 0, r = 0;
    if (inBlock != 0 || left < bs) {
      // A partial block goes through the scratch buffer.
      const std::uint32_t chunk = bs - inBlock < left ? bs - inBlock : left;
      const bool zeros = write && AllZero(data + at, chunk);
      rc = v->MapBlock(m_pInode, logical, 1, false, &p, &r);
      // A block this write allocates holds nothing worth reading.
      bool fresh = false;
      if (rc == 0 && write && p == 0 && !zeros) {
        rc = v->MapBlock(m_pInode, logical, 1, true, &p, &r);
        fresh = true;
      }
      if (rc != 0) break;
      if (!write) {
        if (p == 0) {
          std::memset(data + at, 0, chunk);
        } else {
          if (scratch == nullptr) rc = v->GetBuffer(0, &scratch);
          if (rc == 0) rc = v->ReadBlocks(p, 1, scratch);
          if (rc == 0) std::memcpy(data + at, scratch + inBlock, chunk);
        }
      } else if (p != 0) {
        if (scratch == nullptr) rc = v->GetBuffer(0, &scratch);
        if (rc == 0 && fresh) std::memset(scratch, 0, bs);
        else if (rc == 0) rc = v->ReadBlocks(p, 1, scratch);
        if (rc == 0) {
          std::memcpy(scratch + inBlock, data + at, chunk);
          rc = v->WriteBlocks(p, 1, scratch);
        }
      }
      if (rc == 0) at += chunk;
      continue;
    }
    const std::uint32_t whole = left / bs;
    if (!write) {
      rc = v->MapBlock(m_pInode, logical, whole, false, &p, &r);
      if (rc != 0) break;
      const std::uint32_t n = r < whole ? r : whole;
      if (p == 0) std::memset(data + at, 0, std::size_t(n) * bs);
      else rc = v->ReadBlocks(p, n, data + at);
      if (rc == 0) at += n * bs;
      continue;
    }
    // Blocks of zeros are not written into holes.
    std::uint32_t zeros = 0;
    while (zeros < whole && AllZero(data + at + std::size_t(zeros) * bs, bs)) ++zeros;
    rc = v->MapBlock(m_pInode, logical, zeros != 0 ? zeros : whole, zeros == 0, &p, &r);
    if (rc != 0) break;
    std::uint32_t n = r < (zeros != 0 ? zeros : whole) ? r : (zeros != 0 ? zeros : whole);
    if (n == 0) n = 1;
    if (p != 0) rc = v->WriteBlocks(p, n, data + at);
    if (rc == 0) at += n * bs;
  }
  if (scratch != nullptr) v->ReleaseBuffer(scratch, 0);
  *done = at;
  return rc;
}

std::uint32_t CInodeFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                               std::uint32_t length) {
  if (position == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  const std::uint64_t size = m_pInode->GetSize();
  if (*position >= size || length == 0) return 0;
  const std::uint64_t left = size - *position;
  const std::uint32_t n = left < length ? std::uint32_t(left) : length;
  std::uint8_t* text = nullptr;
  std::uint32_t capacity = 0;
  if (m_pInode->GetInlineData(&text, &capacity)) {
    const std::uint64_t avail = *position < capacity ? capacity - *position : 0;
    const std::uint32_t k = avail < n ? std::uint32_t(avail) : n;
    std::memcpy(buffer, text + *position, k);
    *done = k;
    return 0;
  }
  return Transfer(*position, static_cast<std::uint8_t*>(buffer), n, false, done);
}

std::uint32_t CInodeFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                                std::uint32_t length) {
  if (position == nullptr || done == nullptr || (data == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  CInodeFS* v = m_pVolume;
  if (!v->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if ((m_pInode->GetMode() & 0777) == 0) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (length == 0) return 0;
  const std::uint64_t limit = v->MaxSize(m_pInode);
  if (*position >= limit) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  // A block map that points outside the volume is found before the first
  // byte is written, not half way through.
  if (!m_bMapChecked) {
    const std::uint32_t checked = v->CheckBlockMap(m_pInode);
    if (checked != 0) return checked;
    m_bMapChecked = true;
  }
  std::uint32_t n = length;
  if (*position + n > limit) n = std::uint32_t(limit - *position);
  const std::uint64_t end = *position + n;
  std::uint8_t* text = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t rc = 0;
  if (m_pInode->GetInlineData(&text, &capacity)) {
    if (end <= capacity) {
      std::memcpy(text + *position, data, n);
      *done = n;
    } else {
      rc = MoveInlineToBlock();
    }
  }
  if (rc == 0 && *done == 0) {
    rc = Transfer(*position, static_cast<std::uint8_t*>(const_cast<void*>(data)), n, true, done);
  }
  // The size grows by what was written, even when the write stopped early,
  // and never by what was not.
  if (*done != 0 && *position + *done > m_pInode->GetSize()) m_pInode->SetSizeField(*position + *done);
  if (*done != 0) {
    m_pInode->SetModifyTime(v->Now());
    m_pInode->SetChangeTime(v->Now());
    m_pInode->m_bDirty = 1;
  }
  if (rc == 0 && n < length) rc = ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  v->NoteDamage(rc);
  return rc;
}

std::uint32_t CInodeFile::SetSize(const std::uint64_t* size, const std::uint64_t*) {
  if (size == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CInodeFS* v = m_pVolume;
  if (!v->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (!m_pInode->IsRegular() && !m_pInode->IsSymlink() && !m_pInode->IsDir()) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  const std::uint64_t want = *size;
  if (want > v->MaxSize(m_pInode)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint64_t old = m_pInode->GetSize();
  if (want == old) return 0;
  ZYNK_RETURN_IF_ERROR(v->CheckBlockMap(m_pInode));
  const std::uint32_t rc = Resize(want, old);
  v->NoteDamage(rc);
  return rc;
}

std::uint32_t CInodeFile::Resize(std::uint64_t want, std::uint64_t old) {
  CInodeFS* v = m_pVolume;
  std::uint8_t* text = nullptr;
  std::uint32_t capacity = 0;
  if (m_pInode->GetInlineData(&text, &capacity)) {
    if (want > capacity) {
      ZYNK_RETURN_IF_ERROR(MoveInlineToBlock());
    } else {
      if (want > old) std::memset(text + old, 0, want - old);
      m_pInode->SetSizeField(want);
      m_pInode->m_bDirty = 1;
      return v->WriteInode(m_pInode, false);
    }
  }
  const std::uint32_t bs = v->BlockSize();
  if (want < old && !v->CanAllocate()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (want < old) {
    // The tail of the last kept block is cleared, so growing again later
    // shows zeros, not what was cut off.
    if (want % bs != 0) {
      std::uint32_t p = 0, r = 0;
      ZYNK_RETURN_IF_ERROR(v->MapBlock(m_pInode, std::uint32_t(want / bs), 1, false, &p, &r));
      if (p != 0) {
        std::uint8_t* buffer = nullptr;
        ZYNK_RETURN_IF_ERROR(v->GetBuffer(0, &buffer));
        std::uint32_t rc = v->ReadBlocks(p, 1, buffer);
        if (rc == 0) {
          std::memset(buffer + want % bs, 0, bs - want % bs);
          rc = v->WriteBlocks(p, 1, buffer);
        }
        v->ReleaseBuffer(buffer, 0);
        ZYNK_RETURN_IF_ERROR(rc);
      }
    }
    m_pInode->SetSizeField(want);
    m_pInode->m_bDirty = 1;
    ZYNK_RETURN_IF_ERROR(v->Truncate(m_pInode, v->BlocksFor(want)));
  } else {
    m_pInode->SetSizeField(want);
  }
  m_pInode->SetModifyTime(v->Now());
  m_pInode->SetChangeTime(v->Now());
  m_pInode->m_bDirty = 1;
  return v->WriteInode(m_pInode, false);
}

}  // namespace ZYNK
