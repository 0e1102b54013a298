/*
 * Serves a zip archive as a read-only volume. minizip reads the archive through callbacks that end
 * in a one-window cache over the device, while Mount copies the central directory into a table
 * sorted by name. Folders are no more than path prefixes over that table, so lookups and listings
 * are searches in it. The files share one decompression stream held by the volume: opening it for
 * one file closes it for another, which then starts again from the beginning of its entry.
 * Encrypted entries use the same stream, but are decrypted, inflated and checked here instead of
 * by minizip.
 */
#include "ZYNK_SDK/src/zipfs/ZipFS.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/DosTime.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kTypeBit = 0x1000;
constexpr std::uint32_t kSetPassword = 280;

// ---- minizip's file functions over the volume's stream --------------------------------

voidpf ZCALLBACK ZipStreamOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK ZipStreamRead(voidpf, voidpf stream, void* buffer, uLong size) {
  return static_cast<CZipFS*>(stream)->StreamRead(buffer, std::uint32_t(size));
}
// Reports zero bytes written, so nothing minizip does can change the archive.
uLong ZCALLBACK ZipStreamWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK ZipStreamTell(voidpf, voidpf stream) { return static_cast<CZipFS*>(stream)->StreamTell(); }
long ZCALLBACK ZipStreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  return static_cast<CZipFS*>(stream)->StreamSeek(offset, origin);
}
// The stream is the volume itself, handed back by ZipStreamOpen, so closing has nothing to
// release.
int ZCALLBACK ZipStreamClose(voidpf, voidpf) { return 0; }
// Device errors are not reported here; they reach minizip as a short count from StreamRead.
int ZCALLBACK ZipStreamError(voidpf, voidpf) { return 0; }

// A name of either string type as bytes (UTF-8); false when it cannot be.
bool NameBytes(STRType type, const void* name, std::uint32_t length, char* out, std::uint32_t room,
               std::uint32_t* outLength) {
  if (name == nullptr || length == 0) return false;
  if (type == STR_CHAR) {
    // One byte is kept for the terminator: a room of 257 takes names of up to 256 bytes.
    if (length >= room) return false;
    std::memcpy(out, name, length);
    out[length] = 0;
    *outLength = length;
    return true;
  }
  if (type != STR_UTF16) return false;
  const int n = Utf16ToUtf8(out, room - 1, static_cast<const std::uint16_t*>(name), length);
  if (n < 0) return false;
  out[n] = 0;
  *outLength = std::uint32_t(n);
  return true;
}

void FillInfo(const t_ZipEntry& e, const char* name, std::uint32_t nameLength, bool folder, t_FileInfo* info) {
  std::memset(info, 0, sizeof *info);
  // The date is in the high 16 bits and the time in the low 16. The entry carries this one stamp,
  // so it serves for all three times.
  const std::uint64_t t = FileTimeFromDos(std::uint16_t(e.dosDate >> 16), std::uint16_t(e.dosDate));
  info->creationTime = t;
  info->lastAccessTime = t;
  info->lastWriteTime = t;
  info->size = folder ? 0 : e.size;
  // The low byte holds DOS attributes. Its folder bit is replaced by the caller's answer, because
  // a folder without an entry of its own is described with the entry of something inside it.
  info->attributes = (e.externalAttributes & 0xFF & ~std::uint32_t(FILE_ATTR_DIRECTORY)) |
                     (folder ? std::uint32_t(FILE_ATTR_DIRECTORY) : 0u);
  info->fsFlags = e.internalAttributes;
  info->objectId = std::uint32_t(e.number);
  info->linkCount = 1;
  info->strType = STR_CHAR;
  // A longer name is cut at 255 bytes, and the length reported is that of the cut name.
  if (nameLength > 255) nameLength = 255;
  info->nameLength = std::uint16_t(nameLength);
  std::memcpy(info->name, name, nameLength);
  info->name[nameLength] = 0;
}

// Keeps damage to the archive's structure apart from damage to an entry's data; for other codes
// the caller's fallback tells what was being attempted.
std::uint32_t MinizipError(int rc, std::uint32_t otherwise) {
  if (rc == UNZ_BADZIPFILE) return ZYNK_FAIL(ZYNK_ERR_ZIP_DAMAGED);
  if (rc == Z_DATA_ERROR || rc == UNZ_CRCERROR) return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
  return ZYNK_FAIL(otherwise);
}
}  // namespace

std::uint64_t DosDateTimeToFileTime(std::uint32_t dosDateTime) {
  return FileTimeFromDos(std::uint16_t(dosDateTime >> 16), std::uint16_t(dosDateTime));
}

// ---- the archive stream ------------------------------------------------------------------

std::uint32_t CZipFS::LoadWindow() {
  // Windows begin at multiples of kWindow, so the same position leads to the same window and a
  // repeated read inside it costs no device access.
  const std::uint64_t start = m_nPosition / kWindow * kWindow;
  if (start == m_nWindowStart) return 0;
  // The window is marked as absent before the read. If the read fails, the half-filled buffer is
  // then not mistaken for loaded data by the next call.
  m_nWindowStart = ~0ULL;
  m_nWindowLength = 0;
  if (start >= m_nSize) return 0;
  const std::uint32_t n = std::uint32_t(m_nSize - start < kWindow ? m_nSize - start : kWindow);
  ZYNK_RETURN_IF_ERROR(m_pBlock->ReadBlocks(start, m_pWindow, n));
  m_nWindowStart = start;
  m_nWindowLength = n;
  return 0;
}

std::uint32_t CZipFS::StreamRead(void* buffer, std::uint32_t n) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  while (done < n && m_nPosition < m_nSize) {
    // A failed load ends the read with the bytes gathered so far; the short count is the caller's
    // sign of it.
    if (LoadWindow() != 0 || m_nWindowLength == 0) break;
    const std::uint64_t at = m_nPosition - m_nWindowStart;
    std::uint32_t chunk = std::uint32_t(m_nWindowLength - at);
    if (chunk > n - done) chunk = n - done;
    std::memcpy(out + done, m_pWindow + at, chunk);
    done += chunk;
    m_nPosition += chunk;
  }
  return done;
}

long CZipFS::StreamSeek(std::uint64_t offset, int origin) {
  switch (origin) {
    // A position past the end is accepted here, and StreamRead then returns 0 bytes.
    case ZLIB_FILEFUNC_SEEK_SET: m_nPosition = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: m_nPosition += offset; break;
    case ZLIB_FILEFUNC_SEEK_END:
      // The offset counts backwards from the end: with 1,000 bytes, an offset of 22 leads to
      // position 978. One larger than the archive would wrap below zero, so it is refused.
      if (offset > m_nSize) return -1;
      m_nPosition = m_nSize - offset;
      break;
    default: return UNZ_PARAMERROR;
  }
  return 0;
}

// ---- the volume ------------------------------------------------------------------------------

CZipFS::~CZipFS() {
  (void)CloseRoot();
  if (m_pArchive != nullptr) {
    // Must come before unzClose, since it closes the current entry through that handle and frees
    // the cipher state. Passing the present owner makes the ownership test succeed; with no owner
    // it does nothing.
    CloseStream(m_pStreamOwner);
    unzClose(m_pArchive);
  }
  ForgetPassword();
  free(m_pEntries);
  free(m_pWindow);
}

void CZipFS::ForgetPassword() {
  // The text never stays in freed memory.
  if (m_pPassword != nullptr) {
    // Through a volatile pointer the compiler may not drop these writes, as it could for memory
    // that is about to be freed.
    volatile char* p = m_pPassword;
    for (std::uint32_t i = 0; i < m_nPasswordSize; ++i) p[i] = 0;
    free(m_pPassword);
  }
  m_pPassword = nullptr;
  m_nPasswordSize = 0;
}

std::uint32_t CZipFS::Mount(CRWBlock* block, std::uint32_t) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // With one-byte blocks a block number is a byte offset, so stream positions can go to ReadBlocks
  // unchanged. A device that does not take this size is refused.
  block->SetBlockSize(1);
  if (block->GetBlockSize() != 1) return ZYNK_FAIL(ZYNK_ERR_BAD_RWBLOCK);
  m_pBlock = block;
  m_nSize = block->GetNumberOfBlocks();
  if (m_pWindow == nullptr) m_pWindow = static_cast<std::uint8_t*>(malloc(kWindow));
  if (m_pWindow == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_nPosition = 0;
  // Forgets the window, so that bytes cached from an earlier device are not served as this one's.
  m_nWindowStart = ~0ULL;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = ZipStreamOpen;
  functions.zread_file = ZipStreamRead;
  functions.zwrite_file = ZipStreamWrite;
  functions.ztell64_file = ZipStreamTell;
  functions.zseek64_file = ZipStreamSeek;
  functions.zclose_file = ZipStreamClose;
  functions.zerror_file = ZipStreamError;
  // ZipStreamOpen ignores the path and returns this pointer, so the other callbacks get the volume
  // as their stream.
  functions.opaque = this;
  m_pArchive = unzOpen2_64("", &functions);
  if (m_pArchive == nullptr) return ZYNK_ERR_UNKNOWN_FS;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(m_pArchive, &global) != UNZ_OK) return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT);
  // Every entry takes at least 46 bytes of the central directory: a count
  // the archive cannot hold is damage, not a reason to allocate.
  if (global.number_entry > m_nSize / 46 || global.number_entry > 0xFFFFFF) return ZYNK_FAIL(ZYNK_ERR_ZIP_DAMAGED);
  const std::uint32_t count = std::uint32_t(global.number_entry);
  // An empty archive still gets one element, because calloc with a count of 0 may return null,
  // which would look like a lack of memory.
  m_pEntries = static_cast<t_ZipEntry*>(calloc(count == 0 ? 1 : count, sizeof(t_ZipEntry)));
  if (m_pEntries == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  int rc = unzGoToFirstFile(m_pArchive);
  std::uint32_t n = 0;
  // Stops at `count` even if the directory goes on, so the walk cannot run past the table.
  for (; rc == UNZ_OK && n < count; rc = unzGoToNextFile(m_pArchive)) {
    t_ZipEntry& e = m_pEntries[n];
    // The entry's place in the central directory is kept, so OpenStream can jump to it later
    // without walking the list again.
    unz64_file_pos pos{};
    unz_file_info64 info{};
    if (unzGetFilePos64(m_pArchive, &pos) != UNZ_OK ||
        unzGetCurrentFileInfo64(m_pArchive, &info, e.name, sizeof e.name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT);
    }
    // minizip adds no terminator when a name fills the whole buffer.
    e.name[sizeof e.name - 1] = 0;
    e.centralOffset = pos.pos_in_zip_directory;
    e.number = pos.num_of_file;
    e.size = info.uncompressed_size;
    e.compressedSize = info.compressed_size;
    e.dosDate = std::uint32_t(info.dosDate);
    e.externalAttributes = std::uint32_t(info.external_fa);
    e.internalAttributes = std::uint32_t(info.internal_fa);
    e.flags = std::uint32_t(info.flag);
    e.crc = std::uint32_t(info.crc);
    e.method = std::uint32_t(info.compression_method);
    // An entry whose name was cut off or is not a usable path stays in the table, but lookups and
    // listings pass over it.
    e.usable = info.size_filename < sizeof e.name && IsUsablePathName(e.name, info.size_filename);
    ++n;
  }
  if (rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE) return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT);
  m_nEntries = n;
  // Byte order by name is what FindEntry's binary search needs. It also puts a folder's own entry
  // before its contents and keeps names with a common prefix side by side, which GetInfo and
  // GetNextEntry rely on.
  std::sort(m_pEntries, m_pEntries + n,
            [](const t_ZipEntry& a, const t_ZipEntry& b) { return std::strcmp(a.name, b.name) < 0; });
  return 0;
}

std::uint32_t CZipFS::OpenRoot() {
  (void)CloseRoot();
  auto* root = new (m_pMemoryManager) CZipDir(this);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = root->Init(nullptr, STR_CHAR, "", OBJECT_DIR, 0, STR_CHAR, nullptr, 0);
  // The root's path has length 0 and gets no '/', so the names of its children start at the first
  // byte of an entry's name.
  if (rc == 0) rc = root->SetPath("", 0, "", 0);
  if (rc != 0) {
    delete root;
    return rc;
  }
  // Set only after both steps succeeded, so a half-built root is not left behind.
  m_pRoot = root;
  return 0;
}

std::uint32_t CZipFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                    std::uint32_t& clusterSize, unsigned char* serial, STRType labelType, void* label,
                                    std::uint32_t labelSize, VolumeState* state, std::uint32_t* bytesPerSector) {
  if (m_pBlock == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  freeClusters = 0;
  totalClusters = m_nSize;
  clusterSize = 1;
  if (bytesPerSector != nullptr) *bytesPerSector = 1;
  if (serial != nullptr) std::memset(serial, 0, 4);
  if (state != nullptr) *state = VOLUME_STATE_CLEAN;
  if (label != nullptr && labelSize != 0) {
    static const char kLabel[] = "Zip";
    std::uint32_t n = 0;
    // labelSize counts characters, not bytes, as the UTF-16 writes at 2 * n show. One is kept for
    // the terminator, so a size of 3 yields "Zi".
    for (; n + 1 < labelSize && kLabel[n] != 0; ++n) {
      if (labelType == STR_UTF16) zbits::PutLE16(static_cast<std::uint8_t*>(label) + 2 * n, std::uint8_t(kLabel[n]));
      else static_cast<char*>(label)[n] = kLabel[n];
    }
    if (labelType == STR_UTF16) zbits::PutLE16(static_cast<std::uint8_t*>(label) + 2 * n, 0);
    else static_cast<char*>(label)[n] = 0;
  }
  return 0;
}

std::uint32_t CZipFS::FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                  std::uint32_t outSize, std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (code == 1) {
    if (out == nullptr || outSize < 4) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    zbits::PutLE32(out, kTypeBit);
    if (returned != nullptr) *returned = 4;
    return 0;
  }
  if (code == kSetPassword) {
    // The old password is wiped first, even if the new one then fails to be stored. A null `in`
    // does just this wiping, which is how OpenFile uses it.
    ForgetPassword();
    if (in == nullptr) return 0;
    m_pPassword = static_cast<char*>(malloc(inSize + 1));
    if (m_pPassword == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    // The terminator is counted too, so that ForgetPassword clears the whole allocation.
    m_nPasswordSize = inSize + 1;
    std::memcpy(m_pPassword, in, inSize);
    m_pPassword[inSize] = 0;
    return 0;
  }
  return ZYNK_ERR_NOT_IMPLEMENTED;
}

// A size that lies would be served as data the archive does not hold: the
// stored bytes must fit the archive, a stored entry holds its size (and the
// 12-byte encryption header) exactly, and deflate never expands its input
// more than 1032 times.
bool CZipFS::SizesFit(const t_ZipEntry& e) const {
  if (e.compressedSize > m_nSize) return false;
  const std::uint64_t header = (e.flags & 1) ? 12 : 0;
  // The sizes must match exactly: 100 stored bytes have a compressed size of 100, or 112 when
  // encrypted.
  if (e.method == 0) return e.compressedSize == e.size + header;
  // Dividing avoids the overflow that multiplying could cause, and its rounding is lenient: 2,063
  // bytes from 1 stored byte still pass, 2,064 do not.
  if (e.method == Z_DEFLATED) return e.size / 1032 <= e.compressedSize;
  return true;
}

bool CZipFS::DataInArchive(const t_ZipEntry& e) {
  // Just opened, minizip stands at the first byte of the entry's data.
  const std::uint64_t data = unzGetCurrentFileZStreamPos64(m_pArchive);
  // The first test keeps the subtraction from going below zero; adding the two sizes instead could
  // wrap.
  return data <= m_nSize && e.compressedSize <= m_nSize - data;
}

std::int64_t CZipFS::FindEntry(const char* name, std::uint32_t length) const {
  // The table is sorted: a binary search finds the name.
  std::uint32_t lo = 0, hi = m_nEntries;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::strncmp(m_pEntries[mid].name, name, length);
    // strncmp also answers 0 for names that merely start with the searched one; the terminator at
    // `length` tells an exact match. An exact match that is not usable counts as not found.
    if (c == 0 && m_pEntries[mid].name[length] == 0) return m_pEntries[mid].usable ? std::int64_t(mid) : -1;
    // A longer name that starts with the searched one sorts after it, so the search goes left:
    // looking for "a" and meeting "a/b" lowers `hi`.
    if (c < 0 || (c == 0 && m_pEntries[mid].name[length] == 0)) lo = mid + 1;
    else hi = mid;
  }
  return -1;
}

// Callers pass a path that ends in '/'. The folder's own entry, whose name equals that path,
// counts as well, so an empty folder is found. This is a walk over the table, not a binary search.
bool CZipFS::HasEntriesUnder(const char* path, std::uint32_t length) const {
  for (std::uint32_t i = 0; i < m_nEntries; ++i) {
    if (m_pEntries[i].usable && std::strncmp(m_pEntries[i].name, path, length) == 0) return true;
  }
  return false;
}

// The state of an encrypted entry being read: the traditional ZIP cipher's
// keys, the inflater, and the checksum of what came out.
struct CZipFS::t_Decrypt {
  std::uint32_t keys[3];
  const z_crc_t* table;
  z_stream inflater;
  bool inflating;
  bool done;
  std::uint32_t method, crc, expectedCrc;
  std::uint8_t raw[16384];
  // Bytes from rawAt up to rawLength in `raw` are already decrypted and wait to be used; equal
  // values mean the next read must fetch more.
  std::uint32_t rawAt, rawLength;

  // The keys move on with each plain byte, so every byte has to pass through in order. That is why
  // decryption cannot start in the middle of an entry.
  void Update(std::uint8_t c) {
    keys[0] = table[(keys[0] ^ c) & 0xFF] ^ (keys[0] >> 8);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = table[(keys[2] ^ (keys[1] >> 24)) & 0xFF] ^ (keys[2] >> 8);
  }
  std::uint8_t Decrypt(std::uint8_t c) {
    // Cutting to 16 bits keeps the product below within 32 bits: 65,535 * 65,534 is still less
    // than 2^32.
    const std::uint32_t t = (keys[2] | 2) & 0xFFFF;
    const std::uint8_t p = std::uint8_t(c ^ ((t * (t ^ 1)) >> 8));
    Update(p);
    return p;
  }
};

std::uint32_t CZipFS::OpenEncrypted(const t_ZipEntry& entry) {
  // Decompression of encrypted entries is done here rather than by minizip, so just stored and
  // deflated data can be handled.
  if (entry.method != 0 && entry.method != Z_DEFLATED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  int method = 0, level = 0;
  // The last argument asks for raw mode: minizip hands out the bytes as they are stored, since
  // they must be decrypted before they can be inflated. It then checks no checksum either, so
  // ReadStream does that.
  int rc = unzOpenCurrentFile2(m_pArchive, &method, &level, 1);
  if (rc != UNZ_OK) return MinizipError(rc, ZYNK_ERR_CANT_OPEN_FILE);
  if (!DataInArchive(entry)) {
    unzCloseCurrentFile(m_pArchive);
    return ZYNK_FAIL(ZYNK_ERR_ZIP_DAMAGED);
  }
  // Zeroed memory matters: inflateInit2 needs the allocator fields null to use its defaults, the
  // checksum starts at 0, and rawAt equal to rawLength makes the first read fetch data.
  auto* d = static_cast<t_Decrypt*>(calloc(1, sizeof(t_Decrypt)));
  if (d == nullptr) {
    unzCloseCurrentFile(m_pArchive);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  // From here on a failure goes through DropEncrypted, which clears the keys and closes the entry
  // together.
  m_pDecrypt = d;
  d->table = get_crc_table();
  d->keys[0] = 305419896u;
  d->keys[1] = 591751049u;
  d->keys[2] = 878082192u;
  // The password is used at this point, when a first or restarted Read opens the stream. OpenFile
  // clears it, so it has to be set after the file is opened. Reading stops at the first zero byte.
  for (const char* p = m_pPassword; p != nullptr && *p != 0; ++p) d->Update(std::uint8_t(*p));
  d->method = entry.method;
  d->expectedCrc = entry.crc;
  // The 12-byte header ends with a byte of the checksum (or of the time,
  // when the sizes follow the data): a wrong password shows there.
  std::uint8_t header[12];
  if (unzReadCurrentFile(m_pArchive, header, sizeof header) != int(sizeof header)) {
    DropEncrypted();
    return ZYNK_FAIL(ZYNK_ERR_ZIP_DAMAGED);
  }
  std::uint8_t last = 0;
  // All twelve bytes must be decrypted to bring the keys to the start of the data, although only
  // the last one is compared.
  for (std::uint8_t b : header) last = d->Decrypt(b);
  // With a checksum of 0x12345678 the expected byte is 0x12. One byte lets about one wrong
  // password in 256 through, so the checksum of the whole data still has the last word.
  const std::uint8_t check = (entry.flags & 8) ? std::uint8_t(entry.dosDate >> 8) : std::uint8_t(entry.crc >> 24);
  if (last != check) {
    DropEncrypted();
    return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
  }
  if (d->method == Z_DEFLATED) {
    // Negative window bits select bare deflate data without a zlib header, which is how zip stores
    // it.
    if (inflateInit2(&d->inflater, -MAX_WBITS) != Z_OK) {
      DropEncrypted();
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    // Tells DropEncrypted that inflateEnd is now due.
    d->inflating = true;
  }
  return 0;
}

// Frees the cipher state and closes minizip's entry, but leaves m_pStreamOwner to the caller.
// OpenEncrypted calls it before an owner is set; CloseStream and ReadStream clear the owner
// themselves.
void CZipFS::DropEncrypted() {
  if (m_pDecrypt == nullptr) return;
  if (m_pDecrypt->inflating) inflateEnd(&m_pDecrypt->inflater);
  // The cipher's keys come from the password: they go with it.
  volatile std::uint32_t* k = m_pDecrypt->keys;
  k[0] = 0;
  k[1] = 0;
  k[2] = 0;
  free(m_pDecrypt);
  m_pDecrypt = nullptr;
  unzCloseCurrentFile(m_pArchive);
}

std::uint32_t CZipFS::ReadEncrypted(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got) {
  t_Decrypt* d = m_pDecrypt;
  std::uint32_t out = 0;
  while (out < n && !d->done) {
    if (d->rawAt == d->rawLength) {
      // For a stored entry no more is fetched than the caller can still take; for a deflated one a
      // full buffer is read, as its output size is not known beforehand.
      const int r = unzReadCurrentFile(m_pArchive, d->raw, d->method == 0 ? std::min<std::uint32_t>(n - out, sizeof d->raw)
                                                                           : std::uint32_t(sizeof d->raw));
      if (r < 0) return MinizipError(r, ZYNK_ERR_CANT_READ);
      d->rawAt = 0;
      d->rawLength = std::uint32_t(r);
      for (std::uint32_t i = 0; i < d->rawLength; ++i) d->raw[i] = d->Decrypt(d->raw[i]);
      // For stored data, running out of input is the normal end. Deflated data carries its own end
      // mark, so running out before that mark means the data is damaged.
      if (r == 0 && d->method == 0) d->done = true;
      if (r == 0 && d->method != 0 && !d->done) return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
      if (r == 0) break;
    }
    if (d->method == 0) {
      const std::uint32_t k = std::min(n - out, d->rawLength - d->rawAt);
      std::memcpy(buffer + out, d->raw + d->rawAt, k);
      d->rawAt += k;
      out += k;
      continue;
    }
    d->inflater.next_in = d->raw + d->rawAt;
    d->inflater.avail_in = d->rawLength - d->rawAt;
    d->inflater.next_out = buffer + out;
    d->inflater.avail_out = n - out;
    const int z = inflate(&d->inflater, Z_NO_FLUSH);
    // Both amounts are worked out from what zlib left over, since one call may use up input
    // without making output, or the reverse.
    const std::uint32_t used = (d->rawLength - d->rawAt) - d->inflater.avail_in;
    const std::uint32_t made = (n - out) - d->inflater.avail_out;
    d->rawAt += used;
    out += made;
    // The deflate end mark finishes the entry. Z_BUF_ERROR just means that no progress was
    // possible, so the loop goes on to fetch more input.
    if (z == Z_STREAM_END) d->done = true;
    else if (z != Z_OK && z != Z_BUF_ERROR) return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
    else if (used == 0 && made == 0 && d->rawAt < d->rawLength) return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
  }
  // The checksum runs on from call to call over the plain output; ReadStream compares it once a
  // call yields nothing more.
  d->crc = std::uint32_t(crc32(d->crc, buffer, out));
  *got = out;
  return 0;
}

std::uint32_t CZipFS::OpenStream(CZipFile* owner, const t_ZipEntry& entry) {
  // minizip keeps one current entry per archive, so the former owner loses its stream here. That
  // file finds out through OwnsStream on its next Read.
  CloseStream(m_pStreamOwner);
  unz64_file_pos pos{entry.centralOffset, entry.number};
  int rc = unzGoToFilePos64(m_pArchive, &pos);
  if (rc == UNZ_END_OF_LIST_OF_FILE) return ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);
  if (rc != UNZ_OK) return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT);
  if (entry.flags & 1) {
    ZYNK_RETURN_IF_ERROR(OpenEncrypted(entry));
  } else {
    rc = unzOpenCurrentFile(m_pArchive);
    if (rc != UNZ_OK) return MinizipError(rc, ZYNK_ERR_CANT_OPEN_FILE);
    if (!DataInArchive(entry)) {
      unzCloseCurrentFile(m_pArchive);
      return ZYNK_FAIL(ZYNK_ERR_ZIP_DAMAGED);
    }
  }
  // Set last, so a failed open leaves the stream without an owner.
  m_pStreamOwner = owner;
  return 0;
}

void CZipFS::CloseStream(CZipFile* owner) {
  // A file that has lost the stream must not close the entry of the new owner; the file destructor
  // calls this without checking.
  if (owner == nullptr || m_pStreamOwner != owner) return;
  if (m_pDecrypt != nullptr) DropEncrypted();
  else unzCloseCurrentFile(m_pArchive);
  m_pStreamOwner = nullptr;
}

std::uint32_t CZipFS::ReadStream(void* buffer, std::uint32_t n, std::uint32_t* got) {
  *got = 0;
  if (m_pDecrypt != nullptr) {
    // An error leaves the owner and cipher state in place; they are dropped at the end of the data
    // or by CloseStream.
    ZYNK_RETURN_IF_ERROR(ReadEncrypted(static_cast<std::uint8_t*>(buffer), n, got));
    if (*got == 0) {
      // The end: the checksum says whether the data (and the password)
      // were right.
      const bool right = m_pDecrypt->crc == m_pDecrypt->expectedCrc;
      DropEncrypted();
      m_pStreamOwner = nullptr;
      if (!right) return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
    }
    return 0;
  }
  // A count of 0 is the end of the entry. Both branches then close it and clear the owner, so a
  // file can learn from OwnsStream that the stream is finished.
  const int rc = unzReadCurrentFile(m_pArchive, buffer, n);
  if (rc < 0) return MinizipError(rc, ZYNK_ERR_CANT_READ);
  if (rc == 0) {
    // The end: the checksum says whether the data were right.
    const int closed = unzCloseCurrentFile(m_pArchive);
    m_pStreamOwner = nullptr;
    if (closed != UNZ_OK) return MinizipError(closed, ZYNK_ERR_CANT_READ);
  }
  *got = std::uint32_t(rc);
  return 0;
}

// ---- folders ----------------------------------------------------------------------------------

CZipDir::~CZipDir() {
  CloseChildren();
}

std::uint32_t CZipDir::SetPath(const char* parentPath, std::uint32_t parentLength, const char* name,
                               std::uint32_t length) {
  // The extra 2 covers the closing '/' and the terminator.
  if (parentLength + length + 2 > sizeof m_path) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  std::memcpy(m_path, parentPath, parentLength);
  std::memcpy(m_path + parentLength, name, length);
  m_nPathLength = parentLength + length;
  // A folder's path ends in '/': "docs/" and "img" give "docs/img/" with length 9. Child names can
  // then be appended directly, and prefix tests match whole folder names.
  if (length != 0) m_path[m_nPathLength++] = '/';
  m_path[m_nPathLength] = 0;
  return 0;
}

bool CZipDir::ChildPath(STRType type, const void* name, std::uint32_t length, char* out, std::uint32_t* outLength) {
  char bytes[257];
  std::uint32_t n = 0;
  if (!NameBytes(type, name, length, bytes, sizeof bytes, &n)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    // A separator inside a single name would reach into another folder level.
    if (bytes[i] == '/' || bytes[i] == '\\') return false;
  }
  if ((n == 1 && bytes[0] == '.') || (n == 2 && bytes[0] == '.' && bytes[1] == '.')) return false;
  // The limit lets callers add a '/' and a terminator to the result in their own buffers, as
  // OpenDir does.
  if (m_nPathLength + n + 2 > 1024) return false;
  std::memcpy(out, m_path, m_nPathLength);
  std::memcpy(out + m_nPathLength, bytes, n);
  out[m_nPathLength + n] = 0;
  *outLength = m_nPathLength + n;
  return true;
}

std::uint32_t CZipDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint32_t CZipDir::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const t_ZipEntry* entries = m_pVolume->Entries();
  for (std::uint32_t i = 0; i < m_pVolume->EntryCount(); ++i) {
    // The first match supplies date and attributes. A folder's own entry sorts before its
    // contents, so it is the one taken when it exists and usable; otherwise the first entry inside
    // stands for the folder.
    if (!entries[i].usable || std::strncmp(entries[i].name, m_path, m_nPathLength) != 0) continue;
    std::uint32_t n = 0;
    const void* name = GetName(nullptr, false, &n);
    FillInfo(entries[i], static_cast<const char*>(name), n, true, info);
    return 0;
  }
  // The root exists even in an archive without usable entries, and is then described by a zeroed
  // entry.
  if (GetParent() == nullptr) {
    t_ZipEntry none{};
    FillInfo(none, "", 0, true, info);
    return 0;
  }
  return ZYNK_ERR_NOT_FOUND;
}

std::uint32_t CZipDir::GetId() {
  // The root, and a folder without an entry of its own, answer 0.
  const std::int64_t i = m_nPathLength == 0 ? -1 : m_pVolume->FindEntry(m_path, m_nPathLength);
  return i < 0 ? 0 : std::uint32_t(m_pVolume->Entries()[i].number);
}

std::uint32_t CZipDir::Flush(bool release) {
  // With `release` the object is gone after this call, so the caller must not use its pointer
  // again.
  if (release) delete this;
  return 0;
}

std::uint32_t CZipDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  char path[1026];
  std::uint32_t n = 0;
  if (!ChildPath(type, name, length, path, &n)) return ZYNK_ERR_NOT_FOUND;
  // A folder is there when an entry lies inside it, not when a name merely
  // begins the same way.
  path[n] = '/';
  path[n + 1] = 0;
  if (!m_pVolume->HasEntriesUnder(path, n + 1)) return ZYNK_ERR_NOT_FOUND;
  // Points at the last part inside `path`; the '/' added above follows it, so the length has to be
  // passed along.
  const char* own = path + m_nPathLength;
  const std::uint32_t ownLength = n - m_nPathLength;
  // A folder that is already open is handed out again instead of getting a second object.
  for (CFSObject* p = m_pOpenDirs; p != nullptr; p = p->GetNext()) {
    if (p->CompareName(STR_CHAR, own, ownLength) == 0) {
      *out = p;
      return 0;
    }
  }
  auto* dir = new (m_pMemoryManager) CZipDir(m_pVolume);
  if (dir == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = dir->Init(this, STR_CHAR, own, OBJECT_DIR, ownLength, STR_CHAR, own, ownLength < 12 ? ownLength : 12);
  if (rc == 0) rc = dir->SetPath(m_path, m_nPathLength, own, ownLength);
  if (rc != 0) {
    delete dir;
    return rc;
  }
  AddOpenChild(dir);
  *out = dir;
  return 0;
}

std::uint32_t CZipDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // A password holds for the files opened after it is set, never for
  // later ones.
  (void)m_pVolume->FsIoControl(kSetPassword, nullptr, 0, nullptr, 0, nullptr);
  char path[1026];
  std::uint32_t n = 0;
  if (!ChildPath(type, name, length, path, &n)) return ZYNK_ERR_NOT_FOUND;
  const std::int64_t i = m_pVolume->FindEntry(path, n);
  if (i < 0) return ZYNK_ERR_NOT_FOUND;
  // Checked before an object is handed out, so a file whose stated size cannot be true is not
  // opened.
  if (!m_pVolume->SizesFit(m_pVolume->Entries()[i])) return ZYNK_FAIL(ZYNK_ERR_ZIP_DAMAGED);
  for (CFSObject* p = m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    // One entry has one file object, so repeated opens share its buffer and its place in the
    // stream.
    if (static_cast<CZipFile*>(p)->EntryIndex() == std::uint32_t(i)) {
      *out = p;
      return 0;
    }
  }
  auto* file = new (m_pMemoryManager) CZipFile(m_pVolume, std::uint32_t(i));
  if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const char* own = path + m_nPathLength;
  const std::uint32_t ownLength = n - m_nPathLength;
  const std::uint32_t rc =
      file->Init(this, STR_CHAR, own, OBJECT_FILE, ownLength, STR_CHAR, own, ownLength < 12 ? ownLength : 12);
  if (rc != 0) {
    delete file;
    return rc;
  }
  AddOpenChild(file);
  *out = file;
  return 0;
}

std::uint32_t CZipDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  if (out == nullptr || mask == nullptr || maskLength == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  auto* e = new (m_pMemoryManager) CZipEnum(m_pMemoryManager);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  e->m_pMask = static_cast<char*>(m_pMemoryManager->Malloc(1025));
  std::uint32_t n = 0;
  if (e->m_pMask == nullptr || !NameBytes(type, mask, maskLength, e->m_pMask, 1025, &n)) {
    // The enumeration's destructor frees the mask, if there is one.
    delete e;
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *out = e;
  return 0;
}

std::uint32_t CZipDir::GetNextEntry(CEnum* en, t_FileInfo* info) {
  if (en == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = static_cast<CZipEnum*>(en);
  const t_ZipEntry* entries = m_pVolume->Entries();
  const std::uint32_t count = m_pVolume->EntryCount();
  for (std::uint32_t i = e->GetPosition(); i < count; ++i) {
    const t_ZipEntry& x = entries[i];
    if (!x.usable || std::strncmp(x.name, m_path, m_nPathLength) != 0) continue;
    const char* rest = x.name + m_nPathLength;
    const std::size_t restLength = std::strlen(rest);
    if (restLength == 0) continue;  // this folder's own entry
    const char* slash = std::strchr(rest, '/');
    // In folder "docs/", the entry "docs/img/a.png" leaves "img/a.png", so the part listed is
    // "img" with length 3. For "docs/img/" nothing follows the slash, and the entry is the folder
    // itself.
    const std::uint32_t part = std::uint32_t(slash == nullptr ? restLength : std::size_t(slash - rest));
    std::uint32_t next = i + 1;
    bool folder = slash != nullptr;
    if (folder && slash[1] != 0) {
      // A deeper entry: its first part is a folder. An entry of the folder's
      // own lists it; otherwise it is listed once here, and the entries
      // below it are passed over.
      char own[1026];
      // The copy includes the '/', so "img/" does not take in the entries of "img2/".
      std::memcpy(own, x.name, m_nPathLength + part + 1);
      own[m_nPathLength + part + 1] = 0;
      if (m_pVolume->FindEntry(own, m_nPathLength + part + 1) >= 0) continue;
      while (next < count && std::strncmp(entries[next].name, own, m_nPathLength + part + 1) == 0) ++next;
    }
    char name[257];
    std::memcpy(name, rest, part);
    name[part] = 0;
    if (m_pStrings->MatchMask(STR_CHAR, name, e->m_pMask, 0) != 0) continue;
    // The place to go on from is stored only for an entry that is returned; after an implied
    // folder it lies beyond the entries inside it.
    e->SetPosition(next);
    FillInfo(x, name, part, folder, info);
    return 0;
  }
  // Stays at the end, so further calls answer "not found" at once.
  e->SetPosition(count);
  return ZYNK_ERR_NOT_FOUND;
}

std::uint32_t CZipDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  if (info == nullptr || name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  char path[1026];
  std::uint32_t n = 0;
  if (!ChildPath(type, name, length, path, &n)) return ZYNK_ERR_NOT_FOUND;
  // A file of this name is preferred; the path with '/' added is tried only if there is none.
  const std::int64_t i = m_pVolume->FindEntry(path, n);
  if (i >= 0) {
    FillInfo(m_pVolume->Entries()[i], path + m_nPathLength, n - m_nPathLength, false, info);
    return 0;
  }
  // A folder, with an entry of its own or only implied by what lies in it.
  path[n] = '/';
  path[n + 1] = 0;
  const std::int64_t own = m_pVolume->FindEntry(path, n + 1);
  if (own < 0 && !m_pVolume->HasEntriesUnder(path, n + 1)) return ZYNK_ERR_NOT_FOUND;
  t_ZipEntry none{};
  FillInfo(own >= 0 ? m_pVolume->Entries()[own] : none, path + m_nPathLength, n - m_nPathLength, true, info);
  return 0;
}

std::uint32_t CZipDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  if (number == nullptr || name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  char path[1026];
  std::uint32_t n = 0;
  if (!ChildPath(type, name, length, path, &n)) return ZYNK_ERR_NOT_FOUND;
  const std::int64_t i = m_pVolume->FindEntry(path, n);
  if (i < 0) return ZYNK_ERR_NOT_FOUND;
  *number = std::uint32_t(m_pVolume->Entries()[i].number);
  return 0;
}

CZipEnum::~CZipEnum() {
  if (m_pMask != nullptr) m_pMemoryManager->Free(m_pMask);
}

// ---- files ------------------------------------------------------------------------------------

CZipFile::~CZipFile() {
  m_pVolume->CloseStream(this);
  free(m_pBuffer);
}

std::uint32_t CZipFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint32_t CZipFile::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint32_t n = 0;
  const void* name = GetName(nullptr, false, &n);
  FillInfo(m_pVolume->Entries()[m_nEntry], static_cast<const char*>(name), n, false, info);
  return 0;
}

std::uint32_t CZipFile::GetId() { return std::uint32_t(m_pVolume->Entries()[m_nEntry].number); }

std::uint32_t CZipFile::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CZipFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  const std::uint64_t s = m_pVolume->Entries()[m_nEntry].size;
  if (size != nullptr) *size = s;
  if (validSize != nullptr) *validSize = s;
  return 0;
}

std::uint32_t CZipFile::Restart() {
  // Opens the entry from its first byte again, which for an encrypted entry also derives the keys
  // anew from the password set at that moment.
  ZYNK_RETURN_IF_ERROR(m_pVolume->OpenStream(this, m_pVolume->Entries()[m_nEntry]));
  m_nBufferStart = 0;
  m_nBufferLength = 0;
  m_bStarted = true;
  m_bEnded = false;
  std::uint32_t got = 0;
  ZYNK_RETURN_IF_ERROR(m_pVolume->ReadStream(m_pBuffer, CZipFS::kWindow, &got));
  m_nBufferLength = got;
  // ReadStream gives up the ownership when it meets the end, so a lost stream right after the
  // first piece also means there is no more to read.
  m_bEnded = got == 0 || !m_pVolume->OwnsStream(this);
  return 0;
}

std::uint32_t CZipFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) {
  if (position == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  const std::uint64_t size = m_pVolume->Entries()[m_nEntry].size;
  if (length == 0 || *position >= size) return 0;
  // Never more than the size the archive states.
  if (length > size - *position) length = std::uint32_t(size - *position);
  if (m_pBuffer == nullptr) m_pBuffer = static_cast<std::uint8_t*>(malloc(CZipFS::kWindow));
  if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // Reading backwards, or after another file took the archive's stream,
  // decompresses from the entry's start again.
  const bool lost = !m_bEnded && !m_pVolume->OwnsStream(this);
  // Once the end was reached the stream is closed as a matter of course, so a missing ownership
  // then does not count as lost and the last piece can still be served from the buffer.
  if (!m_bStarted || *position < m_nBufferStart || lost) ZYNK_RETURN_IF_ERROR(Restart());
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t pos = *position;
  while (*done < length) {
    // The buffer holds the bytes from m_nBufferStart up to m_nBufferStart + m_nBufferLength. The
    // restart test above made sure that `pos` is not before them.
    if (pos < m_nBufferStart + m_nBufferLength) {
      const std::uint32_t at = std::uint32_t(pos - m_nBufferStart);
      std::uint32_t chunk = m_nBufferLength - at;
      if (chunk > length - *done) chunk = length - *done;
      std::memcpy(out + *done, m_pBuffer + at, chunk);
      *done += chunk;
      pos += chunk;
      continue;
    }
    if (m_bEnded) break;
    // The next piece of the entry.
    std::uint32_t got = 0;
    // The next piece starts where the last one ended. A read further ahead comes through here
    // repeatedly, decompressing the pieces in between and dropping them.
    m_nBufferStart += m_nBufferLength;
    m_nBufferLength = 0;
    ZYNK_RETURN_IF_ERROR(m_pVolume->ReadStream(m_pBuffer, CZipFS::kWindow, &got));
    m_nBufferLength = got;
    if (got == 0) m_bEnded = true;
  }
  // The end of the data must also be the end the archive states, and the
  // checksum at the end says whether the data (and the password) were
  // right: a read that reaches the end waits for it.
  if (*done < length && pos < size) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  // Data that goes on past the stated size is not this entry's as stated.
  if (pos >= size && m_nBufferStart + m_nBufferLength > size) return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
  // All stated bytes are delivered but the end has not been seen. Asking for one more byte makes
  // ReadStream reach it and compare the checksum; a byte that does arrive means the data is longer
  // than stated.
  if (pos >= size && !m_bEnded && m_pVolume->OwnsStream(this)) {
    std::uint8_t extra[1];
    std::uint32_t got = 0;
    ZYNK_RETURN_IF_ERROR(m_pVolume->ReadStream(extra, sizeof extra, &got));
    if (got != 0) return ZYNK_FAIL(ZYNK_ERR_ZIP_DATA_DAMAGED);
    // Marks the end as seen, so later reads inside the buffer need neither the stream nor a
    // restart.
    m_bEnded = true;
  }
  return 0;
}

}  // namespace ZYNK
