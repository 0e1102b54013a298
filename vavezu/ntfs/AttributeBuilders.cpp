// The fixed-content attributes of new system files: the built-in security
// descriptors and the roots of the directory and system indexes.
#include <cstring>
#include <initializer_list>

#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/Attribute.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/NtfsTypes.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/attrib"

namespace {

using ntfs::Put16;
using ntfs::Put32;
using ntfs::Put64;

// Security identifiers as bytes: revision 1, sub-authority count, the 48-bit
// authority, then the sub-authorities.
std::uint32_t PutSid(std::uint8_t* p, std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
  p[0] = 1;
  p[1] = static_cast<std::uint8_t>(subs.size());
  std::memset(p + 2, 0, 5);
  p[7] = authority;
  std::uint32_t off = 8;
  for (std::uint32_t s : subs) {
    Put32(p, off, s);
    off += 4;
  }
  return off;
}

// One access-allowed ACE; the SID may be followed by padding (extra bytes).
std::uint32_t PutAce(std::uint8_t* p, std::uint8_t flags, std::uint32_t mask, std::uint8_t authority,
                     std::initializer_list<std::uint32_t> subs, std::uint32_t extra = 0) {
  p[0] = 0;
  p[1] = flags;
  Put32(p, 4, mask);
  const std::uint32_t size = 8 + PutSid(p + 8, authority, subs) + extra;
  std::memset(p + size - extra, 0, extra);
  Put16(p, 2, static_cast<std::uint16_t>(size));
  return size;
}

// The three fixed domain values of the group of descriptor kind 1.
constexpr std::uint32_t kDomain[3] = {0x2E2F3031, 0x32333435, 0x36373839};

// A view-index entry: data offset and length, entry length, key length,
// flags, key, data.
void PutViewEntry(std::uint8_t* e, std::uint16_t length, std::uint16_t keyLength, std::uint16_t dataOffset,
                  std::uint16_t dataLength) {
  std::memset(e, 0, length);
  Put16(e, 0, dataOffset);
  Put16(e, 2, dataLength);
  Put16(e, 8, length);
  Put16(e, 10, keyLength);
}

void PutEndEntry(std::uint8_t* e) {
  std::memset(e, 0, 16);
  Put16(e, 8, 16);
  Put16(e, 12, ntfs::kEntryLast);
}

void PutSdsEntryData(std::uint8_t* d, std::uint32_t hash, std::uint32_t id, std::uint64_t offset) {
  Put32(d, 0, hash);
  Put32(d, 4, id);
  Put64(d, 8, offset);
  Put32(d, 16, 0x7C);
}

void PutQuotaRecord(std::uint8_t* d) {
  Put32(d, 0, 2);
  Put32(d, 4, 1);
  Put64(d, 8, 0);
  Put64(d, 16, 0x01C266DB4F030A70ull);
  Put64(d, 24, ~0ull);
  Put64(d, 32, ~0ull);
  Put64(d, 40, 0);
}

const std::uint16_t kNameQ[] = {'$', 'Q', 0};
const std::uint16_t kNameO[] = {'$', 'O', 0};
const std::uint16_t kNameR[] = {'$', 'R', 0};
constexpr std::uint32_t kIndexRootHeaders = 32;  // the root's fields and its index header
}  // namespace

EngineError CAttribute::MakeSecurityDescriptor(std::uint32_t kind) {
  static const std::uint32_t kLength[4] = {80, 96, 104, 104};
  if (kind > 3) return ZNTFS_FAIL(80);
  m_runs.Clear();
  ZNTFS_RETURN_IF_ERROR(Create(ntfs::kSecurityDescriptor, CUInt64(kLength[kind]), nullptr));
  std::uint8_t* sd = GetValue();
  std::memset(sd, 0, kLength[kind]);
  sd[0] = 1;
  Put16(sd, 2, 0x8004);
  Put32(sd, 16, 0x14);
  std::uint8_t* acl = sd + 0x14;
  acl[0] = 2;
  std::uint32_t aces = 0;
  std::uint32_t size = 8;
  switch (kind) {
    case 0:
      size += PutAce(acl + size, 0x03, 0x1F01FF, 1, {0});
      aces = 1;
      break;
    case 1:
      size += PutAce(acl + size, 0x00, 0x1F01FF, 1, {0}, 4);
      aces = 1;
      break;
    default: {
      const std::uint32_t mask = kind == 2 ? 0x120089 : 0x12019F;
      size += PutAce(acl + size, 0x00, mask, 5, {18});
      size += PutAce(acl + size, 0x00, mask, 5, {32, 544});
      aces = 2;
      break;
    }
  }
  Put16(acl, 2, static_cast<std::uint16_t>(size));
  Put16(acl, 4, static_cast<std::uint16_t>(aces));
  const std::uint32_t owner = 0x14 + size;
  Put32(sd, 4, owner);
  const std::uint32_t group = owner + PutSid(sd + owner, 5, {32, 544});
  Put32(sd, 8, group);
  if (kind == 1) PutSid(sd + group, 5, {21, kDomain[0], kDomain[1], kDomain[2], 513});
  else PutSid(sd + group, 5, {32, 544});
  return zerr::kSuccess;
}

std::uint8_t* CAttribute::MakeIndexRoot(std::uint32_t blockSize, std::uint32_t largeIndex, std::uint32_t valueLength,
                                        const std::uint16_t* name, std::uint32_t indexedType, std::uint32_t collation) {
  m_runs.Clear();
  std::uint8_t* v = MakeHeader(ntfs::kIndexRoot, CUInt64(valueLength), false, name);
  if (!v) return nullptr;
  const std::uint32_t cluster = m_volume ? m_volume->clusterSize : 4096;
  Put32(v, 0, indexedType);
  Put32(v, 4, collation);
  Put32(v, 8, blockSize);
  v[12] = static_cast<std::uint8_t>(blockSize < cluster ? blockSize / 512 : blockSize / cluster);
  const std::uint32_t lengths = (valueLength - 9) & ~7u;
  Put32(v, 16, 16);
  Put32(v, 20, lengths);
  Put32(v, 24, lengths);
  Put32(v, 28, largeIndex);
  return v;
}

EngineError CAttribute::MakeDirectoryRoot(std::uint32_t blockSize, bool largeIndex) {
  std::uint8_t* v = MakeIndexRoot(blockSize, largeIndex ? 1 : 0, largeIndex ? 56 : 48, ntfs::kIndexNameI30, ntfs::kFileName, 1);
  if (!v) return ZNTFS_FAIL(2);
  std::uint8_t* e = v + kIndexRootHeaders;
  if (largeIndex) {
    std::memset(e, 0, 24);
    Put16(e, 8, 24);
    Put16(e, 12, ntfs::kEntrySubnode | ntfs::kEntryLast);
  } else {
    PutEndEntry(e);
  }
  return zerr::kSuccess;
}

EngineError CAttribute::MakeSiiRoot(std::uint32_t blockSize) {
  std::uint8_t* v = MakeIndexRoot(blockSize, 0, 128, ntfs::kIndexNameSii, 0, 16);
  if (!v) return ZNTFS_FAIL(2);
  std::uint8_t* e = v + kIndexRootHeaders;
  const std::uint32_t ids[2] = {0x100, 0x101};
  const std::uint32_t hashes[2] = {0xF80312F0, 0x00B32451};
  const std::uint64_t offsets[2] = {0, 0x80};
  for (int i = 0; i < 2; ++i, e += 40) {
    PutViewEntry(e, 40, 4, 20, 20);
    Put32(e, 16, ids[i]);
    PutSdsEntryData(e + 20, hashes[i], ids[i], offsets[i]);
  }
  PutEndEntry(e);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeSdhRoot(std::uint32_t blockSize) {
  std::uint8_t* v = MakeIndexRoot(blockSize, 0, 144, ntfs::kIndexNameSdh, 0, 18);
  if (!v) return ZNTFS_FAIL(2);
  std::uint8_t* e = v + kIndexRootHeaders;
  // In hash order.
  const std::uint32_t hashes[2] = {0x00B32451, 0xF80312F0};
  const std::uint32_t ids[2] = {0x101, 0x100};
  const std::uint64_t offsets[2] = {0x80, 0};
  for (int i = 0; i < 2; ++i, e += 48) {
    PutViewEntry(e, 48, 8, 24, 20);
    Put32(e, 16, hashes[i]);
    Put32(e, 20, ids[i]);
    PutSdsEntryData(e + 24, hashes[i], ids[i], offsets[i]);
    const std::uint8_t tail[4] = {0x49, 0x00, 0x49, 0x00};
    std::memcpy(e + 44, tail, 4);
  }
  PutEndEntry(e);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeQuotaQRoot(std::uint32_t blockSize) {
  std::uint8_t* v = MakeIndexRoot(blockSize, 0, 208, kNameQ, 0, 16);
  if (!v) return ZNTFS_FAIL(2);
  std::uint8_t* e = v + kIndexRootHeaders;
  PutViewEntry(e, 72, 4, 20, 48);
  Put32(e, 16, 1);
  PutQuotaRecord(e + 20);
  e += 72;
  PutViewEntry(e, 88, 4, 20, 64);
  Put32(e, 16, 0x100);
  PutQuotaRecord(e + 20);
  PutSid(e + 20 + 48, 5, {32, 544});
  e += 88;
  PutEndEntry(e);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeQuotaORoot(std::uint32_t blockSize) {
  std::uint8_t* v = MakeIndexRoot(blockSize, 0, 88, kNameO, 0, 17);
  if (!v) return ZNTFS_FAIL(2);
  std::uint8_t* e = v + kIndexRootHeaders;
  PutViewEntry(e, 40, 16, 32, 4);
  PutSid(e + 16, 5, {32, 544});
  Put32(e, 32, 0x100);
  PutEndEntry(e + 40);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeObjIdRoot(std::uint32_t blockSize) {
  std::uint8_t* v = MakeIndexRoot(blockSize, 0, 48, kNameO, 0, 19);
  if (!v) return ZNTFS_FAIL(2);
  PutEndEntry(v + kIndexRootHeaders);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeReparseRoot(std::uint32_t blockSize) {
  std::uint8_t* v = MakeIndexRoot(blockSize, 0, 48, kNameR, 0, 19);
  if (!v) return ZNTFS_FAIL(2);
  PutEndEntry(v + kIndexRootHeaders);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeExtendRoot(std::uint32_t blockSize, const CUInt64& time) {
  std::uint8_t* v = MakeIndexRoot(blockSize, 0, 344, ntfs::kIndexNameI30, ntfs::kFileName, 1);
  if (!v) return ZNTFS_FAIL(2);
  struct Child {
    const char* name;
    std::uint32_t record;
    std::uint16_t sequence;
  };
  static const Child kChildren[3] = {{"$ObjId", 25, 1}, {"$Quota", 24, 1748}, {"$Reparse", 26, 1}};
  std::uint8_t* e = v + kIndexRootHeaders;
  for (const Child& c : kChildren) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(c.name));
    const std::uint16_t key = static_cast<std::uint16_t>(ntfs::kFnName + 2 * n);
    const std::uint16_t length = static_cast<std::uint16_t>(ntfs::Align8(16u + key));
    std::memset(e, 0, length);
    NtfsFileRef::FromValue(c.record | static_cast<std::uint64_t>(c.sequence) << 48).Store(e);
    Put16(e, 8, length);
    Put16(e, 10, key);
    std::uint8_t* k = e + 16;
    NtfsFileRef::FromValue(11 | 11ull << 48).Store(k);
    for (int i = 0; i < 4; ++i) Put64(k, 8 + 8 * i, time.Value());
    Put32(k, ntfs::kFnAttributes, 0x20000026);
    k[ntfs::kFnNameLength] = static_cast<std::uint8_t>(n);
    k[ntfs::kFnNamespace] = ntfs::kWin32DosName;
    for (std::uint32_t i = 0; i < n; ++i) Put16(k, ntfs::kFnName + 2 * i, static_cast<std::uint8_t>(c.name[i]));
    e += length;
  }
  PutEndEntry(e);
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
