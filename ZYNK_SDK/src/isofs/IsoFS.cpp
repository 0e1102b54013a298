/*
 * Serves an ISO 9660 image as a tree of directory and file objects for reading. CIsoFS::Mount
 * checks the descriptor and settles the block size and the usable block count; OpenRoot then
 * builds the root directory from a record inside that descriptor, so Mount has to succeed first.
 * Name lookups and listings both run through CIsoDir::Scan, which walks the directory's records
 * one block at a time, has the volume check them, and fills a t_IsoEntry with the host name and
 * the extents. OpenChild turns such an entry into a CIsoDir or CIsoFile, and CIsoFile::Read maps
 * file positions onto the entry's extents. Directories and files each keep a one-block buffer
 * together with the number of the block it holds.
 */
#include "ZYNK_SDK/src/isofs/IsoFS.h"

#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kDescriptorBlock = 16;
// Bytes of a directory record before its name; the last of them, at offset 32, is the name length.
constexpr std::uint32_t kRecordHead = 33;
constexpr std::uint8_t kFlagHidden = 0x01, kFlagDir = 0x02, kFlagProtected = 0x10, kFlagMoreExtents = 0x80;

// A both-endian field of n bytes: the big-endian half mirrors the little one.
bool Mirrored(const std::uint8_t* p, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n / 2; ++i) {
    if (p[i] != p[n - 1 - i]) return false;
  }
  return true;
}

void FillInfo(const t_IsoEntry& e, t_FileInfo* info) {
  // Fields not assigned below are reported as zero.
  std::memset(info, 0, sizeof *info);
  // A record carries one date, so it stands in for all three times.
  const std::uint64_t t = IsoDateToFileTime(e.date);
  info->creationTime = t;
  info->lastAccessTime = t;
  info->lastWriteTime = t;
  info->size = e.size;
  std::uint32_t a = 0;
  if (e.flags & kFlagDir) a |= FILE_ATTR_DIRECTORY;
  if (e.flags & kFlagProtected) a |= FILE_ATTR_SYSTEM;
  if (e.flags & kFlagHidden) a |= FILE_ATTR_HIDDEN;
  info->attributes = a;
  info->fsFlags = e.flags;
  // The first extent's block serves as the object's number; GetIdByName returns the same one.
  info->objectId = e.extents[0].block;
  info->linkCount = 1;
  info->strType = STR_CHAR;
  info->nameLength = std::uint16_t(e.nameLength);
  std::memcpy(info->name, e.name, e.nameLength);
  info->name[e.nameLength] = 0;
}

// A wanted name of either string type as bytes (UTF-8).
std::uint32_t WantedBytes(STRType type, const void* name, std::uint32_t length, std::uint8_t* out) {
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (type == STR_CHAR) {
    if (length > 255) return ZYNK_ERR_NOT_FOUND;
    std::memcpy(out, name, length);
    out[length] = 0;
    return 0;
  }
  if (type != STR_UTF16) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  const int n = Utf16ToUtf8(reinterpret_cast<char*>(out), 255, static_cast<const std::uint16_t*>(name), length);
  if (n < 0) return ZYNK_ERR_NOT_FOUND;
  out[n] = 0;
  return 0;
}

// Shared by CIsoDir and CIsoFile. A wanted name that can't be converted counts as a mismatch, so
// the caller sees ZYNK_ERR_NOT_FOUND and not the conversion error.
std::uint32_t CompareEntryName(CFSObject* self, CStrings* strings, STRType type, const void* name,
                               std::uint32_t length) {
  std::uint8_t wanted[256];
  if (WantedBytes(type, name, length, wanted) != 0) return ZYNK_ERR_NOT_FOUND;
  STRType own = STRType(0);
  std::uint32_t n = 0;
  const void* text = self->GetName(&own, false, &n);
  if (text == nullptr || own != STR_CHAR) return ZYNK_ERR_NOT_FOUND;
  // The last argument 1 asks for a literal comparison, as in Scan, where 0 is passed for masks.
  return strings->MatchMask(STR_CHAR, text, wanted, 1);
}
}  // namespace

// Turns a recorded name into the one shown to the host. Version 1 is dropped and another version
// moves in front of the extension: "README.TXT;1" becomes "README.TXT", "A.TXT;2" becomes
// "A_2.TXT". The result is never longer than a recorded name of two or more bytes, because '_'
// takes the place of ';'. With the limit of 250 it fits a 256-byte buffer including the
// terminator.
bool IsoHostName(const std::uint8_t* name, std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength) {
  *outLength = 0;
  // A single byte 0 or 1 is how a directory names itself and its parent. These return true as "."
  // and "..", and Scan filters them out with IsDotName.
  if (length == 1 && (name[0] == 0 || name[0] == 1)) {
    out[0] = '.';
    out[1] = name[0] == 1 ? '.' : 0;
    out[2] = 0;
    *outLength = name[0] == 1 ? 2 : 1;
    return true;
  }
  if (length == 0 || length > 250) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    // A zero byte would cut the host name short, and '/' would read as a path separator.
    if (name[i] == 0 || name[i] == '/') return false;
  }
  std::uint32_t end = length, semicolon = length;
  // The search runs from the end so that the last ';' splits off the version; an earlier one stays
  // part of the name.
  for (std::uint32_t i = length; i > 0; --i) {
    if (name[i - 1] == ';') {
      semicolon = i - 1;
      break;
    }
  }
  const std::uint8_t* version = nullptr;
  std::uint32_t versionLength = 0;
  if (semicolon < length) {
    version = name + semicolon + 1;
    versionLength = length - semicolon - 1;
    end = semicolon;
    if (versionLength == 1 && version[0] == '1') versionLength = 0;
  }
  // A name without an extension is recorded with a bare trailing dot: "FOO.;1" becomes "FOO".
  if (end > 0 && name[end - 1] == '.') --end;
  std::uint32_t n = 0;
  if (versionLength == 0) {
    std::memcpy(out, name, end);
    n = end;
  } else {
    // Without a dot, dot stays at end and the version is simply appended: "FOO;3" becomes "FOO_3".
    std::uint32_t dot = end;
    for (std::uint32_t i = end; i > 0; --i) {
      if (name[i - 1] == '.') {
        dot = i - 1;
        break;
      }
    }
    std::memcpy(out, name, dot);
    n = dot;
    out[n++] = '_';
    std::memcpy(out + n, version, versionLength);
    n += versionLength;
    if (dot < end) {
      std::memcpy(out + n, name + dot, end - dot);
      n += end - dot;
    }
  }
  out[n] = 0;
  *outLength = n;
  // A name that would climb out of its folder is never served.
  if (n == 0 || (n == 1 && out[0] == '.') || (n == 2 && out[0] == '.' && out[1] == '.')) return false;
  return true;
}

// Gives 100-nanosecond units since 1 January 1601. The first date byte counts years from 1900;
// years before 1980 and months outside 1 to 12 give 0.
std::uint64_t IsoDateToFileTime(const std::uint8_t* d) {
  static const std::uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const std::uint32_t year = d[0], month = d[1], day = d[2];
  if (year < 80 || month < 1 || month > 12) return 0;
  // 138426 days lie between 1 January 1601 and 1 January 1980. The last term adds the leap days of
  // earlier years: 0 for 1980, 1 for 1981 to 1984, 2 for 1985. For 1 March 2024 (year 124) this
  // gives 138426 + 16060 + 11 = 154497; January and February add 59 and the leap day below 1,
  // making 154557.
  std::uint64_t days = 138426 + 365ULL * (year - 80) + (year - 77) / 4;
  for (std::uint32_t m = 1; m < month; ++m) days += kMonthDays[m - 1];
  if (year % 4 == 0 && month > 2) ++days;
  if (day > 0) days += day - 1;
  return (days * 86400 + std::uint64_t(d[3]) * 3600 + std::uint64_t(d[4]) * 60 + d[5]) * 10000000ULL;
}

// ---- the volume -------------------------------------------------------------------

CIsoFS::~CIsoFS() {
  (void)CloseRoot();
  // Allocated by Mount and reused by a later Mount, so it is released just here.
  free(m_pDescriptor);
}

std::uint32_t CIsoFS::Mount(CRWBlock* block, std::uint32_t) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // The descriptor sits at block 16 counted in 2048-byte blocks, byte 32768, whatever block size
  // the volume itself declares. That size is known only after the descriptor has been read.
  block->SetBlockSize(2048);
  if (block->GetNumberOfBlocks() <= kDescriptorBlock) return ZYNK_ERR_UNKNOWN_FS;
  if (m_pDescriptor == nullptr) m_pDescriptor = static_cast<std::uint8_t*>(malloc(2048));
  if (m_pDescriptor == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  ZYNK_RETURN_IF_ERROR(block->ReadBlocks(kDescriptorBlock, m_pDescriptor, 1));
  const std::uint8_t* d = m_pDescriptor;
  // Requiring both halves of the numeric fields to agree weeds out blocks that merely happen to
  // start with 1.
  if (d[0] != 1 || !Mirrored(d + 80, 8) || !Mirrored(d + 120, 4) || !Mirrored(d + 124, 4) || !Mirrored(d + 128, 4) ||
      !Mirrored(d + 132, 8)) {
    return ZYNK_ERR_UNKNOWN_FS;
  }
  const std::uint32_t bs = zbits::GetLE16(d + 128);
  // Sizes below the smallest the device can address are not served.
  if (bs < 512 || bs > 32768 || (bs & (bs - 1)) != 0) return ZYNK_ERR_UNKNOWN_FS;
  m_nBlockSize = bs;
  m_nTotalBlocks = zbits::GetLE32(d + 80);
  // The device must count in the volume's own blocks before its block count is compared with the
  // volume's; otherwise the two numbers are in different units.
  block->SetBlockSize(bs);
  // An image may be shorter than the volume claims. CheckRecord uses the smaller count, while
  // GetVolumeInfo reports the declared total.
  m_nUsableBlocks = std::min<std::uint64_t>(m_nTotalBlocks, block->GetNumberOfBlocks());
  m_pBlock = block;
  return 0;
}

// The room argument is the number of bytes readable at p. Success guarantees that the head and the
// name lie within the record and that the record lies within the room. It also means a length of
// at least 33, so Scan moves forward with each record.
std::uint32_t CIsoFS::CheckRecord(const std::uint8_t* p, std::uint32_t room) const {
  if (room < kRecordHead) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  const std::uint32_t length = p[0], nameLength = p[32];
  if (length < kRecordHead + nameLength || length > room) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  if (!Mirrored(p + 2, 8) || !Mirrored(p + 10, 8)) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  // The extent lies inside the volume and the image: a size that lies past
  // them would be served as data no file holds.
  const std::uint64_t first = zbits::GetLE32(p + 2), bytes = zbits::GetLE32(p + 10);
  // Rounds up to whole blocks: 5000 bytes at 2048 per block take 3.
  const std::uint64_t blocks = (bytes + m_nBlockSize - 1) / m_nBlockSize;
  // Testing first beforehand keeps the subtraction from going below zero. An empty extent occupies
  // no blocks, so its block number is not checked.
  if (bytes != 0 && (first > m_nUsableBlocks || blocks > m_nUsableBlocks - first)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

// Needs a successful Mount, because the root's record is read from the stored descriptor. A root
// opened earlier is closed first.
std::uint32_t CIsoFS::OpenRoot() {
  (void)CloseRoot();
  const std::uint8_t* r = m_pDescriptor + 156;
  // The descriptor reserves 34 bytes for this record: the 33-byte head and a one-byte name.
  ZYNK_RETURN_IF_ERROR(CheckRecord(r, 34));
  if ((r[25] & kFlagDir) == 0) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  t_IsoEntry e{};
  e.name[0] = '.';
  e.nameLength = 1;
  e.flags = r[25];
  std::memcpy(e.date, r + 18, 7);
  e.size = zbits::GetLE32(r + 10);
  e.extentCount = 1;
  e.extents[0] = {zbits::GetLE32(r + 2), zbits::GetLE32(r + 10)};
  auto* root = new (m_pMemoryManager) CIsoDir(this, e);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t rc = root->Init(nullptr, STR_CHAR, ".", OBJECT_DIR, 1, STR_CHAR, ".", 1);
  if (rc != 0) {
    delete root;
    return rc;
  }
  // Published only after Init has succeeded; on failure the object is deleted and m_pRoot never
  // points to it.
  m_pRoot = root;
  return 0;
}

std::uint32_t CIsoFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                    std::uint32_t& clusterSize, unsigned char* serial, STRType labelType, void* label,
                                    std::uint32_t labelSize, VolumeState* state, std::uint32_t* bytesPerSector) {
  if (m_pDescriptor == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  // The volume is served for reading, so no cluster is offered as free.
  freeClusters = 0;
  totalClusters = m_nTotalBlocks;
  clusterSize = m_nBlockSize;
  if (serial != nullptr) std::memset(serial, 0, 4);
  if (state != nullptr) *state = VOLUME_STATE_CLEAN;
  // Mount accepts powers of two from 512 up, so a cluster is a whole number of these sectors.
  if (bytesPerSector != nullptr) *bytesPerSector = 512;
  if (label != nullptr && labelSize != 0) {
    const std::uint8_t* id = m_pDescriptor + 40;
    if (labelType == STR_UTF16) {
      // labelSize is in bytes. A size of 10 gives 5 units: at most 4 characters and the
      // terminator.
      const std::uint32_t units = labelSize / 2;
      if (units == 0) return 0;
      auto* out = static_cast<std::uint8_t*>(label);
      std::uint32_t n = 0;
      // Each label byte is widened to one 16-bit unit.
      for (; n + 1 < units && n < 32 && id[n] != 0; ++n) zbits::PutLE16(out + 2 * n, id[n]);
      zbits::PutLE16(out + 2 * n, 0);
    } else {
      const std::uint32_t n = labelSize < 32 ? labelSize : 32;
      std::memcpy(label, id, n);
      // The terminator replaces the last copied byte, so an 8-byte buffer keeps 7 bytes of the
      // label.
      static_cast<std::uint8_t*>(label)[n - 1] = 0;
    }
  }
  return 0;
}

// Answers code 1 with four little-endian bytes; other codes are reported as not implemented.
std::uint32_t CIsoFS::FsIoControl(std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outSize,
                                  std::uint32_t* returned) {
  if (code != 1) return ZYNK_ERR_NOT_IMPLEMENTED;
  if (out == nullptr || outSize < 4) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  zbits::PutLE32(out, 0x400);
  if (returned != nullptr) *returned = 4;
  return 0;
}

// ---- directories -------------------------------------------------------------------

CIsoDir::CIsoDir(CIsoFS* volume, const t_IsoEntry& entry)
    : CDir(volume->GetMemoryManager(), volume->GetStrings()),
      m_pVolume(volume),
      m_nExtent(entry.extents[0].block),
      m_nLength(entry.extents[0].length),
      m_self(entry) {}

// Children that are still open are closed while this directory's own members still exist.
CIsoDir::~CIsoDir() {
  CloseChildren();
  free(m_pBuffer);
}

std::uint32_t CIsoDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareEntryName(this, m_pStrings, type, name, length);
}

std::uint32_t CIsoDir::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  FillInfo(m_self, info);
  return 0;
}

std::uint32_t CIsoDir::Flush(bool release) {
  // With release set, the object is gone on return and the caller must not touch it again.
  if (release) delete this;
  return 0;
}

// Finds the next entry at or after byte offset from whose name matches, either literally or as a
// mask; a null name matches every usable entry. The offset must be 0 or the next value of an
// earlier entry, so that it falls on a record. ZYNK_ERR_NOT_FOUND means the directory ended
// without a match. On other results out may hold a partly filled entry.
std::uint32_t CIsoDir::Scan(const std::uint8_t* name, bool mask, std::uint32_t from, t_IsoEntry* out) {
  const std::uint32_t bs = m_pVolume->BlockSize();
  if (m_pBuffer == nullptr) m_pBuffer = static_cast<std::uint8_t*>(malloc(bs));
  if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t pos = from;
  bool inFile = false;  // inside the records of a file recorded in pieces
  while (pos < m_nLength) {
    const std::uint32_t block = m_nExtent + pos / bs, at = pos % bs;
    if (block != m_nBufferBlock) {
      // The buffer counts as empty while it is being refilled. If the read fails, a later call
      // won't take half-read bytes for the old block.
      m_nBufferBlock = 0xFFFFFFFF;
      ZYNK_RETURN_IF_ERROR(m_pVolume->Device()->ReadBlocks(block, m_pBuffer, 1));
      m_nBufferBlock = block;
    }
    const std::uint8_t* r = m_pBuffer + at;
    if (r[0] == 0) {
      // Records don't cross block boundaries, so a zero length byte marks padding up to the next
      // block. With 2048-byte blocks, position 2010 moves to 2048.
      pos = (pos / bs + 1) * bs;
      continue;
    }
    // A record may run past neither its block, which is all the buffer holds, nor the end of the
    // directory.
    const std::uint32_t room = bs - at < m_nLength - pos ? bs - at : m_nLength - pos;
    ZYNK_RETURN_IF_ERROR(m_pVolume->CheckRecord(r, room));
    const std::uint32_t length = r[0];
    std::uint8_t host[256];
    std::uint32_t hostLength = 0;
    // "." and ".." are the driver instance's to resolve: never listed.
    const bool usable = IsoHostName(r + 33, r[32], host, &hostLength) && !IsDotName(host, hostLength);
    if (inFile) {
      // The next piece of the file begun before: the same name is required.
      if (!usable || hostLength != out->nameLength || std::memcmp(host, out->name, hostLength) != 0 ||
          out->extentCount == t_IsoEntry::kMaxExtents) {
        return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
      }
    } else {
      // The first piece sets the name, flags, date and position of the whole file; later pieces
      // add only their extents and sizes.
      out->extentCount = 0;
      out->size = 0;
      out->position = pos;
      std::memcpy(out->name, host, hostLength + 1);
      out->nameLength = hostLength;
      out->flags = r[25];
      std::memcpy(out->date, r + 18, 7);
    }
    out->extents[out->extentCount++] = {zbits::GetLE32(r + 2), zbits::GetLE32(r + 10)};
    out->size += zbits::GetLE32(r + 10);
    pos += length;
    // Moves on with each piece, so a listing resumed from here starts after the file's last record
    // and not inside the file.
    out->next = pos;
    // Matching waits for the last piece, as only then are the size and the extent list complete.
    if (r[25] & kFlagMoreExtents) {
      inFile = true;
      continue;
    }
    inFile = false;
    if (!usable) continue;
    bool match;
    if (name == nullptr) {
      match = true;
    } else {
      const std::uint32_t rc = m_pStrings->MatchMask(STR_CHAR, out->name, name, mask ? 0 : 1);
      // ZYNK_ERR_NOT_FOUND just means this name doesn't match; other errors end the scan.
      if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
      match = rc == 0;
    }
    if (match) return 0;
  }
  // The last piece of a file recorded in pieces never came.
  if (inFile) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  return ZYNK_ERR_NOT_FOUND;
}

std::uint32_t CIsoDir::Lookup(STRType type, const void* name, std::uint32_t length, t_IsoEntry* out) {
  std::uint8_t wanted[256];
  ZYNK_RETURN_IF_ERROR(WantedBytes(type, name, length, wanted));
  return Scan(wanted, false, 0, out);
}

// Opens a child by name, handing back an object that is already open where there is one. On
// failure *out stays null. The entry lives on the heap for the length of the call and is freed on
// every path after its allocation.
std::uint32_t CIsoDir::OpenChild(STRType type, const void* name, std::uint32_t length, bool wantDir,
                                 CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  auto* e = static_cast<t_IsoEntry*>(malloc(sizeof(t_IsoEntry)));
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, e);
  const bool isDir = rc == 0 && (e->flags & kFlagDir) != 0;
  // A file asked for as a directory, or the reverse, looks the same to the caller as a missing
  // name.
  if (rc == 0 && isDir != wantDir) rc = ZYNK_ERR_NOT_FOUND;
  // The folder's first block is checked against the directories above before an object is made for
  // it; a non-zero result stops the open.
  if (rc == 0 && wantDir) rc = RefuseAncestor(e->extents[0].block);
  if (rc == 0) {
    for (CFSObject* p = wantDir ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
      // The block number alone doesn't identify a child: CheckRecord lets empty files carry
      // arbitrary block numbers, so two of them may share one. The name settles it.
      if (p->GetId() == e->extents[0].block && p->CompareName(STR_CHAR, e->name, e->nameLength) == 0) {
        *out = p;
        free(e);
        return 0;
      }
    }
    CFSObject* object = wantDir ? static_cast<CFSObject*>(new (m_pMemoryManager) CIsoDir(m_pVolume, *e))
                                : static_cast<CFSObject*>(new (m_pMemoryManager) CIsoFile(m_pVolume, *e));
    if (object == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (rc == 0) {
      // The short name is the first 12 bytes of the full one: "LONGFILENAME.TXT" gives
      // "LONGFILENAME".
      const std::uint32_t shortLength = e->nameLength < 12 ? e->nameLength : 12;
      rc = object->Init(this, STR_CHAR, e->name, wantDir ? OBJECT_DIR : OBJECT_FILE, e->nameLength, STR_CHAR, e->name,
                        shortLength);
      if (rc != 0) {
        delete object;
      } else {
        // Linked in only after Init has succeeded, so the search above never meets a half-built
        // object.
        AddOpenChild(object);
        *out = object;
      }
    }
  }
  free(e);
  return rc;
}

std::uint32_t CIsoDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return OpenChild(type, name, length, true, out);
}

std::uint32_t CIsoDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return OpenChild(type, name, length, false, out);
}

// The enumeration carries its own copy of the mask and its own position, so several can run over
// one directory; they share just the block buffer.
std::uint32_t CIsoDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  auto* e = new (m_pMemoryManager) CIsoEnum(m_pMemoryManager);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  e->m_pMask = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(256));
  std::uint32_t rc = e->m_pMask == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  if (rc == 0) rc = WantedBytes(type, mask, maskLength, e->m_pMask);
  if (rc != 0) {
    // The enumerator's destructor releases the mask too, if it was allocated.
    delete e;
    // ZYNK_ERR_NOT_FOUND is what GetNextEntry returns at the end of a listing. An unusable mask
    // therefore gets a different code.
    return rc == ZYNK_ERR_NOT_FOUND ? ZYNK_FAIL(ZYNK_ERR_BAD_NAME) : rc;
  }
  *out = e;
  return 0;
}

std::uint32_t CIsoDir::GetNextEntry(CEnum* en, t_FileInfo* info) {
  if (en == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // The cast is unchecked: en must come from OpenEnum.
  auto* e = static_cast<CIsoEnum*>(en);
  auto* entry = static_cast<t_IsoEntry*>(malloc(sizeof(t_IsoEntry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t rc = Scan(e->m_pMask, true, e->GetPosition(), entry);
  if (rc == 0) {
    FillInfo(*entry, info);
    // The position moves only on success, so a call after an error starts from the same place.
    e->SetPosition(entry->next);
  }
  free(entry);
  return rc;
}

std::uint32_t CIsoDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = static_cast<t_IsoEntry*>(malloc(sizeof(t_IsoEntry)));
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t rc = Lookup(type, name, length, e);
  if (rc == 0) FillInfo(*e, info);
  free(e);
  return rc;
}

// Gives the first extent's block without creating an object; *number is left alone on failure.
std::uint32_t CIsoDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  if (number == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = static_cast<t_IsoEntry*>(malloc(sizeof(t_IsoEntry)));
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t rc = Lookup(type, name, length, e);
  if (rc == 0) *number = e->extents[0].block;
  free(e);
  return rc;
}

CIsoEnum::~CIsoEnum() {
  if (m_pMask != nullptr) m_pMemoryManager->Free(m_pMask);
}

// ---- files -------------------------------------------------------------------------

CIsoFile::CIsoFile(CIsoFS* volume, const t_IsoEntry& entry)
    : CFile(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_entry(entry) {}

CIsoFile::~CIsoFile() { free(m_pBuffer); }

std::uint32_t CIsoFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareEntryName(this, m_pStrings, type, name, length);
}

std::uint32_t CIsoFile::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  FillInfo(m_entry, info);
  return 0;
}

std::uint32_t CIsoFile::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CIsoFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  if (size != nullptr) *size = m_entry.size;
  if (validSize != nullptr) *validSize = m_entry.size;
  return 0;
}

// Reads across extents and counts the bytes delivered in *done, which stays correct if a later
// device read fails. A position at or past the end succeeds with 0 bytes.
std::uint32_t CIsoFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) {
  if (position == nullptr || done == nullptr || buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *done = 0;
  if (*position >= m_entry.size || length == 0) return 0;
  // Once length is cut to what the file still holds, the loop below needs no end-of-file test.
  if (m_entry.size - *position < length) length = std::uint32_t(m_entry.size - *position);
  const std::uint32_t bs = m_pVolume->BlockSize();
  auto* out = static_cast<std::uint8_t*>(buffer);
  CRWBlock* dev = m_pVolume->Device();
  std::uint64_t pos = *position;
  // The extent holding pos, and where it starts in the file.
  std::uint32_t k = 0;
  // Extents that end at or before pos are skipped. With lengths 4096 and 1000, position 5000 falls
  // in the second: base is 4096 and the offset within the extent is 904.
  std::uint64_t base = 0;
  while (k < m_entry.extentCount && pos >= base + m_entry.extents[k].length) base += m_entry.extents[k++].length;
  while (*done < length && k < m_entry.extentCount) {
    const t_IsoExtent& x = m_entry.extents[k];
    const std::uint64_t inExtent = pos - base;
    std::uint32_t chunk = length - *done;
    if (x.length - inExtent < chunk) chunk = std::uint32_t(x.length - inExtent);
    const std::uint64_t block = x.block + inExtent / bs;
    const std::uint32_t at = std::uint32_t(inExtent % bs);
    // Take 2048-byte blocks and a 6000-byte extent, reading 5000 bytes from position 1000. The
    // first 1048 bytes come through the buffer up to the block's end, the next 2048 go straight to
    // the caller, and the last 1904 use the buffer again.
    if (at != 0 || chunk < bs) {
      // A part of a block goes through the file's buffer.
      if (m_pBuffer == nullptr) m_pBuffer = static_cast<std::uint8_t*>(malloc(bs));
      if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      if (m_nBufferBlock != block) {
        // Forgotten before the read, so a failed read leaves no block number that a later call
        // would trust.
        m_nBufferBlock = ~0ULL;
        ZYNK_RETURN_IF_ERROR(dev->ReadBlocks(block, m_pBuffer, 1));
        m_nBufferBlock = block;
      }
      if (bs - at < chunk) chunk = bs - at;
      std::memcpy(out + *done, m_pBuffer + at, chunk);
    } else {
      // Only whole blocks are read directly, so the device never writes past the caller's buffer;
      // the rest is left to the next pass.
      chunk -= chunk % bs;
      ZYNK_RETURN_IF_ERROR(dev->ReadBlocks(block, out + *done, chunk / bs));
    }
    *done += chunk;
    pos += chunk;
    // When an extent is used up, base moves to where the next one starts in the file, which keeps
    // pos - base an offset within extent k.
    if (pos - base >= x.length) base += x.length, ++k;
  }
  return 0;
}

}  // namespace ZYNK
