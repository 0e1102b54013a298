// New NTFS 3.0 volumes: the geometry, the boot sector, the system files of
// records 0-11 and 24-26 built in memory with their attributes, indexes and
// security store, then written cluster by cluster with the cluster bitmap
// last.
#include "ZYNK_SDK/src/ntfs2/NtfsFormat.h"

#include <bit>
#include <cstring>

#include "ZYNK_SDK/src/api/Upcase.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsSecurity.h"
#include "common/Bitmap.h"
#include "common/NtfsRecords.h"
#include "common/VolumeSerials.h"

namespace ZYNK {

namespace {

constexpr std::uint32_t kInitialRecords = 32;
constexpr std::uint32_t kSdsMirror = 0x40000;
constexpr std::uint32_t kBitmapChunk = 1u << 20;  // bytes of $Bitmap written at once

constexpr std::uint32_t Align8(std::uint32_t v) { return (v + 7) & ~7u; }
std::uint32_t Log2(std::uint32_t v) {
  std::uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}
std::uint32_t Rotr2(std::uint32_t v) { return (v >> 2) | (v << 30); }

// ---- security descriptors ------------------------------------------------

struct t_Sid {
  std::uint8_t authority;
  std::uint8_t count;
  std::uint32_t sub[5];
};
constexpr t_Sid kLocalSystem = {5, 1, {18}};
constexpr t_Sid kAdministrators = {5, 2, {32, 544}};
constexpr t_Sid kUsers = {5, 2, {32, 545}};
constexpr std::uint32_t kFullAccess = 0x001F01FF;
constexpr std::uint32_t kReadExecute = 0x001200A9;

std::uint32_t PutSid(std::uint8_t* at, const t_Sid& sid) {
  at[0] = 1;
  at[1] = sid.count;
  std::memset(at + 2, 0, 5);
  at[7] = sid.authority;
  for (std::uint32_t i = 0; i < sid.count; ++i) zbits::PutLE32(at + 8 + 4 * i, sid.sub[i]);
  return 8 + 4 * sid.count;
}

struct t_Ace {
  std::uint8_t flags;
  std::uint32_t mask;
  const t_Sid* sid;
};

// A self-relative descriptor with a DACL, then owner and group; its length.
std::uint32_t BuildDescriptor(std::uint8_t* out, const t_Ace* aces, std::uint32_t n, const t_Sid& owner,
                              const t_Sid& group) {
  std::memset(out, 0, 256);
  out[0] = 1;
  zbits::PutLE16(out + 2, 0x8004);
  std::uint32_t at = 20 + 8;
  for (std::uint32_t i = 0; i < n; ++i) {
    out[at] = 0;  // access allowed
    out[at + 1] = aces[i].flags;
    zbits::PutLE32(out + at + 4, aces[i].mask);
    const std::uint32_t size = 8 + PutSid(out + at + 8, *aces[i].sid);
    zbits::PutLE16(out + at + 2, std::uint16_t(size));
    at += size;
  }
  out[20] = 2;  // ACL revision
  zbits::PutLE16(out + 22, std::uint16_t(at - 20));
  zbits::PutLE16(out + 24, std::uint16_t(n));
  zbits::PutLE32(out + 16, 20);  // DACL
  zbits::PutLE32(out + 4, at);   // owner
  at += PutSid(out + at, owner);
  zbits::PutLE32(out + 8, at);  // group
  at += PutSid(out + at, group);
  return at;
}

// The descriptors of records that keep their own: kind 0 for the root,
// 2 (read) for $Boot and $AttrDef, 3 (read and write) for $Volume.
std::uint32_t OwnDescriptor(std::uint32_t kind, std::uint8_t* out) {
  if (kind == 0) {
    // Full control stays with the system and the administrators; other
    // users may read and run, so a new volume is not writable by anyone
    // (its folders and files inherit this).
    const t_Ace aces[3] = {{0x03, kFullAccess, &kAdministrators},
                           {0x03, kFullAccess, &kLocalSystem},
                           {0x03, kReadExecute, &kUsers}};
    return BuildDescriptor(out, aces, 3, kAdministrators, kAdministrators);
  }
  const std::uint32_t mask = kind == 2 ? 0x00120089 : 0x0012019F;
  const t_Ace aces[2] = {{0, mask, &kLocalSystem}, {0, mask, &kAdministrators}};
  return BuildDescriptor(out, aces, 2, kAdministrators, kAdministrators);
}

// The two descriptors of the store: id 256 read, 257 read and write.
std::uint32_t StoreDescriptor(std::uint32_t id, std::uint8_t* out) {
  const std::uint32_t mask = id == 256 ? 0x00120089 : 0x0012019F;
  const t_Ace aces[2] = {{0, mask, &kLocalSystem}, {0, mask, &kAdministrators}};
  // Owned by the administrators: an account made up here would be the same
  // identity on every volume this formats.
  return BuildDescriptor(out, aces, 2, kAdministrators, kAdministrators);
}

// ---- record images -------------------------------------------------------

// One MFT record built attribute by attribute, in attribute order.
class CRecordImage {
 public:
  CRecordImage(std::uint8_t* buffer, std::uint32_t size) : m_p(buffer), m_nSize(size) {}

  void Begin(std::uint32_t number, std::uint16_t sequence, std::uint16_t flags, std::uint16_t links) {
    std::memset(m_p, 0, m_nSize);
    std::memcpy(m_p, "FILE", 4);
    const std::uint32_t usaCount = m_nSize / 512 + 1;
    zbits::PutLE16(m_p + 4, 0x30);
    zbits::PutLE16(m_p + 6, std::uint16_t(usaCount));
    zbits::PutLE16(m_p + 16, sequence);
    zbits::PutLE16(m_p + 18, links);
    m_nUsed = Align8(0x30 + 2 * usaCount);
    zbits::PutLE16(m_p + 20, std::uint16_t(m_nUsed));
    zbits::PutLE16(m_p + 22, flags);
    zbits::PutLE32(m_p + 28, m_nSize);
    zbits::PutLE32(m_p + 44, number);
    m_nInstance = 0;
    End();
  }

  // False when the attribute does not fit (never for the system files).
  bool Resident(std::uint32_t type, const char* name, const void* value, std::uint32_t length, bool indexed) {
    const std::uint32_t nameLength = name ? std::uint32_t(std::strlen(name)) : 0;
    const std::uint32_t valueOffset = Align8(24 + 2 * nameLength);
    const std::uint32_t size = Align8(valueOffset + length);
    std::uint8_t* a = Reserve(size);
    if (a == nullptr) return false;
    Header(a, type, size, false, name, nameLength, 24);
    zbits::PutLE32(a + 16, length);
    zbits::PutLE16(a + 20, std::uint16_t(valueOffset));
    a[22] = indexed ? 1 : 0;
    if (length != 0) std::memcpy(a + valueOffset, value, length);
    return true;
  }

  // A non-resident attribute over runs 0..clusters-1 of `runs`.
  bool NonResident(std::uint32_t type, const char* name, const CRunArray& runs, std::uint32_t clusters,
                   std::uint32_t clusterSize, std::uint64_t dataSize) {
    const std::uint32_t nameLength = name ? std::uint32_t(std::strlen(name)) : 0;
    const std::uint32_t pairsOffset = Align8(64 + 2 * nameLength);
    std::uint8_t pairs[512] = {};
    std::uint32_t used = 1, encoded = 0;
    if (clusters != 0 &&
        (EncodeMappingPairs(&runs, 0, clusters - 1, pairs, sizeof pairs, &encoded, &used) != 0 || encoded != clusters)) {
      return false;
    }
    const std::uint32_t size = Align8(pairsOffset + used);
    std::uint8_t* a = Reserve(size);
    if (a == nullptr) return false;
    Header(a, type, size, true, name, nameLength, 64);
    zbits::PutLE64(a + 16, 0);
    zbits::PutLE64(a + 24, std::uint64_t(clusters) - 1);  // all ones for an empty attribute
    zbits::PutLE16(a + 32, std::uint16_t(pairsOffset));
    zbits::PutLE64(a + 40, std::uint64_t(clusters) * clusterSize);
    zbits::PutLE64(a + 48, dataSize);
    zbits::PutLE64(a + 56, dataSize);
    std::memcpy(a + pairsOffset, pairs, used);
    return true;
  }

  void Finish() { zbits::PutLE16(m_p + 40, m_nInstance); }

 private:
  std::uint8_t* Reserve(std::uint32_t size) {
    if (m_nUsed + size + 8 > m_nSize) return nullptr;
    std::uint8_t* a = m_p + m_nUsed;
    m_nUsed += size;
    End();
    return a;
  }
  void Header(std::uint8_t* a, std::uint32_t type, std::uint32_t size, bool nonResident, const char* name,
              std::uint32_t nameLength, std::uint32_t nameOffset) {
    zbits::PutLE32(a, type);
    zbits::PutLE32(a + 4, size);
    a[8] = nonResident ? 1 : 0;
    a[9] = std::uint8_t(nameLength);
    zbits::PutLE16(a + 10, std::uint16_t(nameLength ? nameOffset : (nonResident ? 64 : 24)));
    zbits::PutLE16(a + 14, m_nInstance++);
    for (std::uint32_t i = 0; i < nameLength; ++i) zbits::PutLE16(a + nameOffset + 2 * i, std::uint8_t(name[i]));
  }
  void End() {
    zbits::PutLE32(m_p + m_nUsed, 0xFFFFFFFF);
    zbits::PutLE32(m_p + 24, m_nUsed + 8);
  }
  std::uint8_t* m_p;
  std::uint32_t m_nSize;
  std::uint32_t m_nUsed = 0;
  std::uint16_t m_nInstance = 0;
};

// The system files: record, name, record flags, attribute word of the name
// and the security (an id of the store, or an own descriptor's kind).
struct t_SystemFile {
  std::uint32_t record;
  const char* name;
  std::uint16_t flags;
  std::uint32_t attributes;
  std::uint32_t securityId;  // 0: own descriptor of `kind`
  std::uint32_t kind;
};
constexpr t_SystemFile kSystemFiles[] = {
    {0, "$MFT", 1, 0x06, 256, 0},        {1, "$MFTMirr", 1, 0x06, 256, 0},
    {2, "$LogFile", 1, 0x06, 256, 0},    {3, "$Volume", 1, 0x06, 0, 3},
    {4, "$AttrDef", 1, 0x06, 0, 2},      {5, ".", 3, 0x10000006, 0, 0},
    {6, "$Bitmap", 1, 0x06, 256, 0},     {7, "$Boot", 1, 0x06, 0, 2},
    {8, "$BadClus", 1, 0x06, 256, 0},    {9, "$Secure", 1, 0x06, 257, 0},
    {10, "$UpCase", 1, 0x06, 256, 0},    {11, "$Extend", 3, 0x10000006, 257, 0},
    {24, "$Quota", 0x0D, 0x20000026, 257, 0}, {25, "$ObjId", 0x0D, 0x20000026, 257, 0},
    {26, "$Reparse", 0x0D, 0x20000026, 257, 0},
};

std::uint16_t SequenceOf(std::uint32_t record) {
  return record == 0 || record >= 16 ? 1 : std::uint16_t(record);
}

// ---- the formatter -------------------------------------------------------

class CNtfsFormatter : public CMemBased {
 public:
  CNtfsFormatter(CMemoryManager* manager, CRWBlock* block, CTime* time, IMessage* message)
      : CMemBased(manager), m_pBlock(block), m_pTime(time), m_pMessage(message), m_used(manager), m_bad(manager) {}
  ~CNtfsFormatter() override {
    for (CRunArray* r : m_runs) delete r;
    m_pMemoryManager->Free(m_pRecords);
    m_pMemoryManager->Free(m_pBuffer);
  }

  std::uint32_t PrepareBootSector(std::uint32_t sectorSize, std::uint32_t clusterSize, const t_BadRange* bad,
                                  const OptFormat* options);
  std::uint32_t LayOut(const std::uint16_t* label, std::uint32_t labelLength, const OptFormat* options);
  std::uint32_t WriteStructures();

 private:
  // The files with data of their own, one run list each.
  enum t_Stream { kBoot, kMft, kMftBitmap, kMirror, kLog, kAttrDef, kBitmap, kSds, kUpcase, kRootIndex, kStreams };

  std::uint32_t MakeSerial(std::uint32_t seed);
  std::uint32_t Allocate(t_Stream stream, std::uint64_t bytes, std::uint32_t hint);
  std::uint32_t Clusters(std::uint64_t bytes) const { return std::uint32_t((bytes + m_nClusterSize - 1) >> m_nClusterShift); }
  std::uint32_t BuildRecord(const t_SystemFile& f, const std::uint16_t* label, std::uint32_t labelLength);
  std::uint32_t FileNameValue(const t_SystemFile& f, std::uint8_t* out) const;
  std::uint64_t DataSizeOf(std::uint32_t record) const;
  std::uint32_t BuildSecurityStore(std::uint8_t* sds, std::uint8_t* sii, std::uint32_t* siiLength, std::uint8_t* sdh,
                                   std::uint32_t* sdhLength);
  std::uint32_t WriteStream(t_Stream stream, const std::uint8_t* data, std::uint64_t length, std::uint8_t fill);
  std::uint32_t WriteBitmap();
  void Say(int kind, const char* text) {
    if (m_pMessage != nullptr) m_pMessage->Print(kind, "%s", text);
  }
  bool IndexRoot(CRecordImage& image, const char* name, std::uint32_t type, std::uint32_t collation,
                 const std::uint8_t* entries, std::uint32_t length, bool large);

  CRWBlock* m_pBlock;
  CTime* m_pTime;
  IMessage* m_pMessage;
  CRangeList m_used;
  CRangeList m_bad;  // clusters of unreadable sectors, also in m_used
  std::uint32_t m_nTail = 0;  // bits past the last cluster kept set
  std::uint32_t m_nHint = 0;
  std::uint32_t m_nSectorSize = 0, m_nSectorShift = 0, m_nClusterSize = 0, m_nClusterShift = 0;
  std::uint32_t m_nRecordSize = 0, m_nIndexBlockSize = 0;
  std::uint64_t m_nPartitionSectors = 0;
  std::uint32_t m_nClusterCount = 0;
  std::uint32_t m_nRecordCount = 0;
  std::uint32_t m_nUpcaseKind = 1, m_nBootVersion = 5;
  bool m_bCompressRoot = false;
  std::uint64_t m_nTime = 0;
  std::uint8_t m_boot[512] = {};
  std::uint8_t* m_pRecords = nullptr;  // every initial record, fixups applied at write
  std::uint8_t* m_pBuffer = nullptr;   // one chunk of stream data
  CRunArray* m_runs[kStreams] = {};
  std::uint64_t m_sizes[kStreams] = {};
  std::uint32_t m_lcns[kStreams] = {};  // each stream is one run
  std::uint8_t m_sds[2 * 256] = {};  // the store's entries, also written at kSdsMirror
  std::uint32_t m_nSdsUsed = 0;
  std::uint8_t m_sii[256] = {}, m_sdh[256] = {};
  std::uint32_t m_nSiiLength = 0, m_nSdhLength = 0;
};

std::uint32_t CNtfsFormatter::MakeSerial(std::uint32_t seed) {
  std::uint32_t v = seed;
  do {
    if (v == 0) {
      const std::uint64_t t = m_pTime->Time();
      v = std::uint32_t(t);
      if (v == 0) v = std::uint32_t(t >> 32);
      if (v == 0) v = 0x11111111;
    }
    for (std::uint32_t i = 0; i < 4; ++i) v = Rotr2(v + ((v >> (8 * i)) & 0xFF));
  } while (v == 0);
  return v;
}

std::uint32_t CNtfsFormatter::PrepareBootSector(std::uint32_t sectorSize, std::uint32_t clusterSize,
                                                const t_BadRange* bad, const OptFormat* options) {
  m_nTime = m_pTime->Time();
  // Geometry.
  const std::uint32_t ss = sectorSize != 0 ? sectorSize : m_pBlock->GetSectorSize();
  if (ss < 512 || ss > 32768 || !std::has_single_bit(std::uint32_t(ss)) || !std::has_single_bit(std::uint32_t(clusterSize))) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t cs = clusterSize < ss ? ss : clusterSize;
  if (cs % ss != 0 || cs > 65536) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pBlock->SetBlockSize(ss);
  m_nPartitionSectors = m_pBlock->GetNumberOfBlocks();
  if (m_nPartitionSectors < 2) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_nSectorSize = ss;
  m_nSectorShift = Log2(ss);
  m_nClusterSize = cs;
  m_nClusterShift = Log2(cs);
  m_nRecordSize = ss > 1024 ? ss : 1024;
  m_nIndexBlockSize = ss > 4096 ? ss : 4096;
  const std::uint64_t clusters = (m_nPartitionSectors - 1) >> (m_nClusterShift - m_nSectorShift);
  if (clusters >= 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_nClusterCount = std::uint32_t(clusters);
  m_pBlock->SetBlockSize(cs);
  m_pBuffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(kBitmapChunk));
  if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (CRunArray*& r : m_runs) {
    r = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
    if (r == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }

  if (options != nullptr && options->windowsVersion == 6) {
    m_nUpcaseKind = 2;
    m_nBootVersion = 6;
  }
  NtfsBootSector b{};
  b.jump[0] = 0xEB, b.jump[1] = 0x52, b.jump[2] = 0x90;
  std::memcpy(b.oemName, "NTFS    ", 8);
  b.bytesPerSector = std::uint16_t(ss);
  b.sectorsPerCluster = std::uint8_t(cs / ss);
  b.mediaDescriptor = options != nullptr ? options->media : 0xF8;
  b.sectorsPerTrack = options != nullptr ? std::uint16_t(options->sectorsPerTrack) : 63;
  b.heads = options != nullptr ? std::uint16_t(options->heads) : 255;
  b.hiddenSectors = options != nullptr ? std::uint32_t(options->hiddenSectors) : 0;
  b.unused3[4] = 0x80;  // drive number at 0x24
  b.unused3[6] = 0x80;  // at 0x26
  b.totalSectors = m_nPartitionSectors - 1;
  auto encode = [&](std::uint32_t size) {
    return size >= cs ? std::int8_t(size / cs) : std::int8_t(-std::int32_t(Log2(size)));
  };
  b.clustersPerRecord = encode(m_nRecordSize);
  b.clustersPerIndexBlock = encode(m_nIndexBlockSize);
  const std::uint32_t low = TakeVolumeSerial(MakeSerial(0));
  b.serialNumber = low | (std::uint64_t(MakeSerial(low)) << 32);
  b.signature[0] = 0x55, b.signature[1] = 0xAA;
  (void)StoreRecord(b, m_boot, sizeof m_boot);
  NtfsPutBootCode(m_boot, m_nBootVersion);

  // Bad sectors become used clusters; the boot area must be sound.
  const std::uint32_t bootClusters = Clusters(NtfsBuildBootArea(nullptr, m_boot, m_nClusterShift, m_nBootVersion, nullptr));
  const std::uint32_t shift = m_nClusterShift - m_nSectorShift;
  for (const t_BadRange* r = bad; r != nullptr && r->count != 0; ++r) {
    const std::uint64_t first = r->first >> shift, last = (r->first + r->count - 1) >> shift;
    if (last >= m_nClusterCount || first < bootClusters) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (!m_used.Add(std::uint32_t(first), std::uint32_t(last - first + 1)) ||
        !m_bad.Add(std::uint32_t(first), std::uint32_t(last - first + 1))) {
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
  }
  return 0;
}

std::uint32_t CNtfsFormatter::Allocate(t_Stream stream, std::uint64_t bytes, std::uint32_t hint) {
  m_sizes[stream] = bytes;
  const std::uint32_t count = Clusters(bytes);
  if (count == 0) return 0;
  std::uint32_t start = hint != 0 ? hint : m_nHint;
  if (std::uint64_t(start) + count > m_nClusterCount) start = 0;
  // The first gap of the used list at or after `start` that holds `count`;
  // a search that did not start at 0 tries once more from there.
  for (;;) {
    const bool fromZero = start == 0;
    std::uint32_t f = 0, n = 0;
    for (bool more = m_used.First(&f, &n); more; more = m_used.Next(&f, &n)) {
      if (std::uint64_t(f) + n <= start) continue;
      if (f >= std::uint64_t(start) + count) break;
      start = f + n;
    }
    if (std::uint64_t(start) + count <= m_nClusterCount) break;
    if (fromZero) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
    start = 0;
  }
  if (!m_used.Add(start, count) || !m_runs[stream]->Add(0, start, count)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_lcns[stream] = start;
  m_nHint = start + count;
  return 0;
}

std::uint64_t CNtfsFormatter::DataSizeOf(std::uint32_t record) const {
  switch (record) {
    case 0: return m_sizes[kMft];
    case 1: return m_sizes[kMirror];
    case 2: return m_sizes[kLog];
    case 4: return m_sizes[kAttrDef];
    case 6: return m_sizes[kBitmap];
    case 7: return m_sizes[kBoot];
    case 10: return m_sizes[kUpcase];
    default: return 0;
  }
}

std::uint32_t CNtfsFormatter::FileNameValue(const t_SystemFile& f, std::uint8_t* out) const {
  const std::uint32_t n = std::uint32_t(std::strlen(f.name));
  NtfsFileName fn{};
  fn.parent = f.record >= 24 ? NtfsReference(11, 11) : NtfsReference(5, 5);
  fn.creationTime = fn.modificationTime = fn.mftChangeTime = fn.accessTime = m_nTime;
  const std::uint64_t size = DataSizeOf(f.record);
  fn.allocatedSize = std::uint64_t(Clusters(size)) << m_nClusterShift;
  fn.dataSize = size;
  fn.fileAttributes = f.attributes | (f.record == 5 && m_bCompressRoot ? 0x800 : 0);
  fn.nameLength = std::uint8_t(n);
  fn.nameSpace = 3;
  (void)StoreRecord(fn, out, sizeof fn);
  for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(out + sizeof fn + 2 * i, std::uint8_t(f.name[i]));
  return std::uint32_t(sizeof fn) + 2 * n;
}

bool CNtfsFormatter::IndexRoot(CRecordImage& image, const char* name, std::uint32_t type, std::uint32_t collation,
                               const std::uint8_t* entries, std::uint32_t length, bool large) {
  std::uint8_t value[1024] = {};
  NtfsIndexRoot root{};
  root.attributeType = type;
  root.collationRule = collation;
  root.blockSize = m_nIndexBlockSize;
  root.clustersPerBlock = std::uint8_t(m_nIndexBlockSize >= m_nClusterSize ? m_nIndexBlockSize / m_nClusterSize
                                                                           : m_nIndexBlockSize / 512);
  root.header.entriesOffset = 16;
  root.header.indexLength = 16 + length;
  root.header.allocatedSize = 16 + length;
  root.header.flags = large ? 1 : 0;
  (void)StoreRecord(root, value, sizeof value);
  std::memcpy(value + sizeof root, entries, length);
  return image.Resident(NTFS_AT_INDEX_ROOT, name, value, std::uint32_t(sizeof root) + length, false);
}

// An index end entry; with a child it names index block 0.
std::uint32_t EndEntry(std::uint8_t* at, bool child) {
  std::memset(at, 0, 24);
  zbits::PutLE16(at + 8, std::uint16_t(child ? 24 : 16));
  zbits::PutLE16(at + 12, std::uint16_t(child ? 3 : 2));
  return child ? 24 : 16;
}

std::uint32_t CNtfsFormatter::BuildSecurityStore(std::uint8_t* sds, std::uint8_t* sii, std::uint32_t* siiLength,
                                                 std::uint8_t* sdh, std::uint32_t* sdhLength) {
  struct {
    std::uint32_t id, hash, offset, length;
  } e[2];
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < 2; ++i) {
    std::uint8_t d[256];
    const std::uint32_t n = StoreDescriptor(256 + i, d);
    e[i] = {256 + i, SecurityHash(d, n), at, n + 20};
    NtfsSecurityDescriptorHeader h{};
    h.hash = e[i].hash;
    h.securityId = e[i].id;
    h.offset = at;
    h.length = e[i].length;
    (void)StoreRecord(h, sds + at, 20);
    std::memcpy(sds + at + 20, d, n);
    at = (at + e[i].length + 15) & ~15u;
  }
  m_nSdsUsed = at;
  // $SII by id, $SDH by hash and then id; each entry's data is the stored
  // header.
  auto entry = [&](std::uint8_t* p, const std::uint8_t* key, std::uint32_t keyLength, std::uint32_t k) {
    const std::uint32_t length = Align8(16 + keyLength + 20);
    std::memset(p, 0, length);
    NtfsViewEntryHeader v{};
    v.dataOffset = std::uint16_t(16 + keyLength);
    v.dataLength = 20;
    v.length = std::uint16_t(length);
    v.keyLength = std::uint16_t(keyLength);
    (void)StoreRecord(v, p, 16);
    std::memcpy(p + 16, key, keyLength);
    std::memcpy(p + 16 + keyLength, sds + e[k].offset, 20);
    return length;
  };
  std::uint32_t a = 0, b = 0;
  for (std::uint32_t k = 0; k < 2; ++k) {
    std::uint8_t key[4];
    zbits::PutLE32(key, e[k].id);
    a += entry(sii + a, key, 4, k);
  }
  const bool swap = e[1].hash < e[0].hash;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::uint32_t k = swap ? 1 - i : i;
    std::uint8_t key[8];
    zbits::PutLE32(key, e[k].hash);
    zbits::PutLE32(key + 4, e[k].id);
    b += entry(sdh + b, key, 8, k);
  }
  a += EndEntry(sii + a, false);
  b += EndEntry(sdh + b, false);
  *siiLength = a;
  *sdhLength = b;
  return 0;
}

std::uint32_t CNtfsFormatter::BuildRecord(const t_SystemFile& f, const std::uint16_t* label,
                                          std::uint32_t labelLength) {
  CRecordImage image(m_pRecords + std::uint64_t(f.record) * m_nRecordSize, m_nRecordSize);
  image.Begin(f.record, SequenceOf(f.record), f.flags, 1);
  NtfsStandardInformation si{};
  si.creationTime = si.modificationTime = si.mftChangeTime = si.accessTime = m_nTime;
  si.fileAttributes = (f.attributes & 0xFFFF) | (f.record == 5 && m_bCompressRoot ? 0x800 : 0);
  si.securityId = f.securityId;
  std::uint8_t value[1024];
  bool ok = image.Resident(NTFS_AT_STANDARD_INFORMATION, nullptr, &si, sizeof si, false);
  std::uint32_t n = FileNameValue(f, value);
  ok = ok && image.Resident(NTFS_AT_FILE_NAME, nullptr, value, n, true);
  if (f.securityId == 0) {
    n = OwnDescriptor(f.kind, value);
    ok = ok && image.Resident(NTFS_AT_SECURITY_DESCRIPTOR, nullptr, value, n, false);
  }
  auto data = [&](t_Stream s, const char* name) {
    return image.NonResident(NTFS_AT_DATA, name, *m_runs[s], Clusters(m_sizes[s]), m_nClusterSize, m_sizes[s]);
  };
  std::uint8_t entries[1024];
  switch (f.record) {
    case 0:
      ok = ok && data(kMft, nullptr) &&
           image.NonResident(NTFS_AT_BITMAP, nullptr, *m_runs[kMftBitmap], Clusters(m_sizes[kMftBitmap]),
                             m_nClusterSize, m_sizes[kMftBitmap]);
      break;
    case 1: ok = ok && data(kMirror, nullptr); break;
    case 2: ok = ok && data(kLog, nullptr); break;
    case 3: {
      for (std::uint32_t i = 0; i < labelLength; ++i) zbits::PutLE16(value + 2 * i, label[i]);
      ok = ok && image.Resident(NTFS_AT_VOLUME_NAME, nullptr, value, 2 * labelLength, false);
      NtfsVolumeInformation vi{};
      vi.majorVersion = 3;
      vi.minorVersion = 0;
      ok = ok && image.Resident(NTFS_AT_VOLUME_INFORMATION, nullptr, &vi, sizeof vi, false) &&
           image.Resident(NTFS_AT_DATA, nullptr, nullptr, 0, false);
      break;
    }
    case 4: ok = ok && data(kAttrDef, nullptr); break;
    case 5: {
      // The names live in index block 0; the root holds only its end.
      const std::uint32_t length = EndEntry(entries, true);
      zbits::PutLE64(entries + 16, 0);
      std::uint8_t bitmap[8] = {1};
      ok = ok && IndexRoot(image, "$I30", NTFS_AT_FILE_NAME, 1, entries, length, true) &&
           image.NonResident(NTFS_AT_INDEX_ALLOCATION, "$I30", *m_runs[kRootIndex], Clusters(m_sizes[kRootIndex]),
                             m_nClusterSize, m_sizes[kRootIndex]) &&
           image.Resident(NTFS_AT_BITMAP, "$I30", bitmap, 8, false);
      break;
    }
    case 6: ok = ok && data(kBitmap, nullptr); break;
    case 7: ok = ok && data(kBoot, nullptr); break;
    case 8: {
      // $Bad spans the volume: holes, and the bad clusters mapped to
      // themselves.
      CRunArray bad(m_pMemoryManager, 0xFFFFFFFF);
      std::uint32_t vcn = 0, first = 0, count = 0;
      bool good = true;
      for (bool more = m_bad.First(&first, &count); more && good; more = m_bad.Next(&first, &count)) {
        if (first > vcn) good = bad.Add(vcn, kSparseLcn, first - vcn);
        good = good && bad.Add(first, first, count);
        vcn = first + count;
      }
      if (good && vcn < m_nClusterCount) good = bad.Add(vcn, kSparseLcn, m_nClusterCount - vcn);
      if (!good) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      ok = ok && image.Resident(NTFS_AT_DATA, nullptr, nullptr, 0, false) &&
           image.NonResident(NTFS_AT_DATA, "$Bad", bad, m_nClusterCount, m_nClusterSize,
                             std::uint64_t(m_nClusterCount) << m_nClusterShift);
      break;
    }
    case 9: {
      ok = ok && data(kSds, "$SDS") && IndexRoot(image, "$SDH", 0, 0x12, m_sdh, m_nSdhLength, false) &&
           IndexRoot(image, "$SII", 0, 0x10, m_sii, m_nSiiLength, false);
      break;
    }
    case 10: ok = ok && data(kUpcase, nullptr); break;
    case 11: {
      // $ObjId, $Quota, $Reparse: already in name order.
      std::uint32_t length = 0;
      for (std::uint32_t r : {25u, 24u, 26u}) {
        for (const t_SystemFile& g : kSystemFiles) {
          if (g.record != r) continue;
          const std::uint32_t key = FileNameValue(g, entries + length + 16);
          const std::uint32_t size = Align8(16 + key);
          zbits::PutLE64(entries + length, NtfsReference(r, SequenceOf(r)));
          zbits::PutLE16(entries + length + 8, std::uint16_t(size));
          zbits::PutLE16(entries + length + 10, std::uint16_t(key));
          zbits::PutLE32(entries + length + 12, 0);
          std::memset(entries + length + 16 + key, 0, size - 16 - key);
          length += size;
        }
      }
      length += EndEntry(entries + length, false);
      ok = ok && IndexRoot(image, "$I30", NTFS_AT_FILE_NAME, 1, entries, length, false);
      break;
    }
    case 24: {
      const std::uint32_t length = EndEntry(entries, false);
      ok = ok && IndexRoot(image, "$O", 0, 0x11, entries, length, false) &&
           IndexRoot(image, "$Q", 0, 0x10, entries, length, false);
      break;
    }
    case 25: ok = ok && IndexRoot(image, "$O", 0, 0x13, entries, EndEntry(entries, false), false); break;
    case 26: ok = ok && IndexRoot(image, "$R", 0, 0x13, entries, EndEntry(entries, false), false); break;
    default: break;
  }
  if (!ok) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  image.Finish();
  return 0;
}

std::uint32_t CNtfsFormatter::LayOut(const std::uint16_t* label, std::uint32_t labelLength, const OptFormat* options) {
  const std::uint32_t bootBytes = NtfsBuildBootArea(nullptr, m_boot, m_nClusterShift, m_nBootVersion, nullptr);
  std::uint32_t records = kInitialRecords;
  if (m_nRecordSize < m_nClusterSize) {
    const std::uint32_t perCluster = m_nClusterSize / m_nRecordSize;
    records = (records + perCluster - 1) / perCluster * perCluster;
  }
  m_nRecordCount = records;
  m_bCompressRoot = options != nullptr && options->compressRoot != 0 && m_nClusterSize <= 4096;
  ZYNK_RETURN_IF_ERROR(BuildSecurityStore(m_sds, m_sii, &m_nSiiLength, m_sdh, &m_nSdhLength));
  // Where each stream lies: the boot area from cluster 0, the MFT right
  // after it, the mirror from the middle of the volume, the root's index
  // block three quarters in.
  m_nHint = 0;
  ZYNK_RETURN_IF_ERROR(Allocate(kBoot, bootBytes, 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kMft, std::uint64_t(records) * m_nRecordSize, 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kMftBitmap, ((records + 7) / 8 + 7) & ~7u, 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kMirror, 4ULL * m_nRecordSize, m_nClusterCount / 2));
  ZYNK_RETURN_IF_ERROR(Allocate(kLog, NtfsLogFileSize(m_nPartitionSectors - 1, m_nSectorSize, m_nClusterSize), 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kAttrDef, NtfsBuildAttrDef(nullptr, m_pMemoryManager, true), 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kBitmap, ((std::uint64_t(m_nClusterCount) + 7) / 8 + 7) & ~7ULL, 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kSds, kSdsMirror + m_nSdsUsed, 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kUpcase, BuildUpcaseTable(m_nUpcaseKind, nullptr), 0));
  ZYNK_RETURN_IF_ERROR(Allocate(kRootIndex, m_nIndexBlockSize, m_nClusterCount / 4 * 3));

  m_pRecords = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(records * m_nRecordSize));
  if (m_pRecords == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint32_t r = 12; r < records; ++r) {
    CRecordImage image(m_pRecords + std::uint64_t(r) * m_nRecordSize, m_nRecordSize);
    if (r < 16) {
      // Reserved: in use, with no name.
      image.Begin(r, SequenceOf(r), 1, 0);
      NtfsStandardInformation si{};
      si.creationTime = si.modificationTime = si.mftChangeTime = si.accessTime = m_nTime;
      si.fileAttributes = 0x06;
      si.securityId = 256;
      (void)image.Resident(NTFS_AT_STANDARD_INFORMATION, nullptr, &si, sizeof si, false);
      (void)image.Resident(NTFS_AT_DATA, nullptr, nullptr, 0, false);
    } else {
      image.Begin(r, SequenceOf(r), 0, 0);
    }
    image.Finish();
  }
  for (const t_SystemFile& f : kSystemFiles) ZYNK_RETURN_IF_ERROR(BuildRecord(f, label, labelLength));
  return 0;
}

std::uint32_t CNtfsFormatter::WriteStream(t_Stream stream, const std::uint8_t* data, std::uint64_t length,
                                          std::uint8_t fill) {
  const std::uint64_t bytes = std::uint64_t(Clusters(m_sizes[stream])) << m_nClusterShift;
  for (std::uint64_t at = 0; at < bytes; at += kBitmapChunk) {
    const std::uint32_t piece = std::uint32_t(bytes - at < kBitmapChunk ? bytes - at : kBitmapChunk);
    std::memset(m_pBuffer, 0, piece);
    if (at < length) {
      const std::uint32_t n = std::uint32_t(length - at < piece ? length - at : piece);
      if (data != nullptr) std::memcpy(m_pBuffer, data + at, n);
      else std::memset(m_pBuffer, fill, n);
    }
    ZYNK_RETURN_IF_ERROR(m_pBlock->WriteBlocks(m_lcns[stream] + (at >> m_nClusterShift), m_pBuffer,
                                               piece >> m_nClusterShift));
  }
  return 0;
}

std::uint32_t CNtfsFormatter::WriteBitmap() {
  const std::uint64_t bits = (std::uint64_t(m_nClusterCount) + 63) & ~63ULL;  // bits past the end stay set
  const std::uint64_t bytes = std::uint64_t(Clusters(m_sizes[kBitmap])) << m_nClusterShift;
  const std::uint64_t total = (std::uint64_t(m_nClusterCount) + 7) & ~7ULL;
  if (m_pMessage != nullptr) {
    m_pMessage->SetTotal(total);
    m_pMessage->SetPosition(0);
  }
  for (std::uint64_t at = 0; at < bytes; at += kBitmapChunk) {
    const std::uint32_t piece = std::uint32_t(bytes - at < kBitmapChunk ? bytes - at : kBitmapChunk);
    std::memset(m_pBuffer, 0, piece);
    const std::uint64_t low = at * 8, high = (at + piece) * 8;
    std::uint32_t f = 0, n = 0;
    for (bool more = m_used.First(&f, &n); more; more = m_used.Next(&f, &n)) {
      const std::uint64_t a = f > low ? f : low, b = std::uint64_t(f) + n < high ? std::uint64_t(f) + n : high;
      if (a < b) BitmapSetRange(std::uint32_t(a - low), std::uint32_t(b - a), m_pBuffer);
    }
    const std::uint64_t a = m_nClusterCount > low ? m_nClusterCount : low, b = bits < high ? bits : high;
    if (a < b) BitmapSetRange(std::uint32_t(a - low), std::uint32_t(b - a), m_pBuffer);
    ZYNK_RETURN_IF_ERROR(m_pBlock->WriteBlocks(m_lcns[kBitmap] + (at >> m_nClusterShift), m_pBuffer,
                                               piece >> m_nClusterShift));
    if (m_pMessage != nullptr) {
      m_pMessage->SetPosition(high < total ? high : total);
      if (m_pMessage->IsCancelled(false)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
    }
  }
  return 0;
}

// Root index block 0 with the names of records 0-11, in $I30 order.
std::uint32_t BuildRootBlock(std::uint8_t* block, std::uint32_t size,
                             std::uint32_t (*name)(const t_SystemFile&, std::uint8_t*, const void*),
                             const void* context) {
  const t_SystemFile* order[12];
  std::uint32_t n = 0;
  for (const t_SystemFile& f : kSystemFiles) {
    if (f.record < 12) order[n++] = &f;
  }
  auto units = [](const char* s, std::uint16_t* u) {
    std::uint32_t k = 0;
    for (; s[k] != 0; ++k) u[k] = std::uint8_t(s[k]);
    return k;
  };
  for (std::uint32_t i = 1; i < n; ++i) {
    for (std::uint32_t j = i; j > 0; --j) {
      std::uint16_t a[16], b[16];
      const std::uint32_t la = units(order[j - 1]->name, a), lb = units(order[j]->name, b);
      if (CompareUnicodeNames(a, la, b, lb, 0) <= 0) break;
      const t_SystemFile* t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  }
  std::memset(block, 0, size);
  std::memcpy(block, "INDX", 4);
  const std::uint32_t usaCount = size / 512 + 1;
  zbits::PutLE16(block + 4, 0x28);
  zbits::PutLE16(block + 6, std::uint16_t(usaCount));
  const std::uint32_t first = Align8(0x28 + 2 * usaCount);
  std::uint32_t at = first;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t key = name(*order[i], block + at + 16, context);
    const std::uint32_t length = Align8(16 + key);
    zbits::PutLE64(block + at, NtfsReference(order[i]->record, SequenceOf(order[i]->record)));
    zbits::PutLE16(block + at + 8, std::uint16_t(length));
    zbits::PutLE16(block + at + 10, std::uint16_t(key));
    at += length;
  }
  at += EndEntry(block + at, false);
  zbits::PutLE32(block + 0x18, first - 0x18);
  zbits::PutLE32(block + 0x1C, at - 0x18);
  zbits::PutLE32(block + 0x20, size - 0x18);
  return ApplyFixups(block, size, 0x28, usaCount) ? 0 : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

std::uint32_t CNtfsFormatter::WriteStructures() {
  Say(1, "Creating file system structures");
  // The boot sector names where $MFT and $MFTMirr begin.
  zbits::PutLE64(m_boot + 0x30, m_lcns[kMft]);
  zbits::PutLE64(m_boot + 0x38, m_lcns[kMirror]);
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 0x50; i += 4) sum += zbits::GetLE32(m_boot + i);
  zbits::PutLE32(m_boot + 0x50, sum);

  const std::uint32_t areaBytes = NtfsBuildBootArea(nullptr, m_boot, m_nClusterShift, m_nBootVersion, nullptr);
  auto* area = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(areaBytes > kSdsMirror + 512 ? areaBytes : kSdsMirror + 512));
  if (area == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  (void)NtfsBuildBootArea(area, m_boot, m_nClusterShift, m_nBootVersion, m_pMemoryManager);
  rc = WriteStream(kBoot, area, areaBytes, 0);

  // The records with their update sequences; the mirror holds the first four.
  for (std::uint32_t r = 0; r < m_nRecordCount && rc == 0; ++r) {
    if (!ApplyFixups(m_pRecords + std::uint64_t(r) * m_nRecordSize, m_nRecordSize, 0x30, m_nRecordSize / 512 + 1)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc == 0) rc = WriteStream(kMft, m_pRecords, m_sizes[kMft], 0);
  if (rc == 0) rc = WriteStream(kMirror, m_pRecords, m_sizes[kMirror], 0);
  if (rc == 0) {
    std::uint8_t bits[8] = {0xFF, 0xFF, 0x00, 0x07};
    rc = WriteStream(kMftBitmap, bits, sizeof bits, 0);
  }
  if (rc == 0) rc = WriteStream(kLog, nullptr, m_sizes[kLog], 0xFF);
  if (rc == 0) {
    (void)NtfsBuildAttrDef(area, m_pMemoryManager, true);
    rc = WriteStream(kAttrDef, area, m_sizes[kAttrDef], 0);
  }
  if (rc == 0) {
    if (m_pMessage != nullptr) {
      m_pMessage->Print(2, m_nUpcaseKind == 2 ? "Creating $UpCase for use in Windows Vista\n"
                                              : "Creating $UpCase for use in Windows NT/2K/XP\n");
    }
    auto* table = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(0x20000));
    if (table == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (rc == 0) {
      (void)BuildUpcaseTable(m_nUpcaseKind, table);
      for (std::uint32_t i = 0; i < 0x10000; ++i) zbits::PutLE16(reinterpret_cast<std::uint8_t*>(table) + 2 * i, table[i]);
      rc = WriteStream(kUpcase, reinterpret_cast<std::uint8_t*>(table), 0x20000, 0);
      m_pMemoryManager->Free(table);
    }
  }
  if (rc == 0) {
    // The root's names, each with its record and sequence number.
    rc = BuildRootBlock(area, m_nIndexBlockSize,
                        [](const t_SystemFile& f, std::uint8_t* out, const void* self) {
                          return static_cast<const CNtfsFormatter*>(self)->FileNameValue(f, out);
                        },
                        this);
    if (rc == 0) rc = WriteStream(kRootIndex, area, m_nIndexBlockSize, 0);
  }
  if (rc == 0) {
    std::memset(area, 0, kSdsMirror + m_nSdsUsed);
    std::memcpy(area, m_sds, m_nSdsUsed);
    std::memcpy(area + kSdsMirror, m_sds, m_nSdsUsed);
    rc = WriteStream(kSds, area, kSdsMirror + m_nSdsUsed, 0);
  }
  if (rc == 0) {
    // The backup boot sector in the partition's last sector: a copy of the
    // first sector of the boot area (past 512 bytes it holds loader code).
    CRWBlock::CBlockSize scope(m_pBlock, m_nSectorSize);
    (void)NtfsBuildBootArea(area, m_boot, m_nClusterShift, m_nBootVersion, m_pMemoryManager);
    rc = m_pBlock->WriteBlocks(m_nPartitionSectors - 1, area, 1);
  }
  m_pMemoryManager->Free(area);
  ZYNK_RETURN_IF_ERROR(rc);

  Say(2, "Creating Bitmap");
  ZYNK_RETURN_IF_ERROR(WriteBitmap());
  ZYNK_RETURN_IF_ERROR(m_pBlock->Flush());
  if (m_pMessage != nullptr) {
    m_pMessage->Print(1, "Format complete");
    std::uint32_t hundredths = 0;
    const std::uint64_t total = std::uint64_t(m_nClusterCount) << m_nClusterShift;
    std::uint32_t whole = GbSplit(&total, &hundredths);
    m_pMessage->Print(1, "%u.%02u Gb total disk space", whole, hundredths);
    const std::uint64_t free = (std::uint64_t(m_nClusterCount) - m_used.GetCount()) << m_nClusterShift;
    whole = GbSplit(&free, &hundredths);
    m_pMessage->Print(1, "%u.%02u Gb are available", whole, hundredths);
  }
  return 0;
}

}  // namespace

std::uint32_t NtfsLogFileSize(std::uint64_t totalSectors, std::uint32_t sectorSize, std::uint32_t clusterSize) {
  std::uint64_t l = 0x400000;
  if (totalSectors <= 0xFFFFFFFFULL) {
    l = totalSectors * sectorSize / 128;
    if (l < 0x200000) l = 0x200000;
    if (l > 0x400000) l = 0x400000;
    l = (l + 0xFFFF) & ~0xFFFFULL;
  }
  return std::uint32_t((l + clusterSize - 1) / clusterSize * clusterSize);
}

std::uint32_t FormatNtfs(CMemoryManager* manager, CRWBlock* block, CStrings* strings, CTime* time,
                         IMessage* message, std::uint32_t sectorSize, std::uint32_t clusterSize, STRType labelType,
                         const void* label, const t_BadRange* bad, const OptFormat* options) {
  if (manager == nullptr || block == nullptr || strings == nullptr || time == nullptr) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  // $VOLUME_NAME holds at most 128 UTF-16 units.
  std::uint16_t units[129] = {};
  std::uint32_t n = 0;
  if (label != nullptr && labelType == STR_UTF16 && *static_cast<const std::uint16_t*>(label) != 0) {
    const auto* u = static_cast<const std::uint16_t*>(label);
    while (u[n] != 0 && n < 129) ++n;
    if (n > 128) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    std::memcpy(units, u, 2 * n);
  } else if (label != nullptr && labelType == STR_CHAR && *static_cast<const char*>(label) != 0) {
    const std::uint32_t length = strings->strlen(STR_CHAR, label);
    if (strings->Convert(STR_CHAR, label, length, units, 129, &n) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    if (n > 128) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  } else if (label != nullptr && labelType != STR_CHAR && labelType != STR_UTF16) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  }
  auto* f = new (manager) CNtfsFormatter(manager, block, time, message);
  if (f == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = f->PrepareBootSector(sectorSize, clusterSize, bad, options);
  if (rc == 0) rc = f->LayOut(units, n, options);
  if (rc == 0) rc = f->WriteStructures();
  delete f;
  return rc;
}

}  // namespace ZYNK
