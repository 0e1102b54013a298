// LDM reading: field decoder, private header, table of contents, database
// slots and records, linking, layouts and per-disk lists.
#include "fdisk/src/LdmDatabase.h"

#include <cstddef>
#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/TableIo.h"

namespace {

// Collects n bytes with the first as the highest: 01 02 gives 0x0102, or 258. An n of 0 gives 0,
// which is how an empty length-prefixed number decodes. More than 8 bytes would push the first
// ones out of the 64 bits, so callers cap n at 8.
std::uint64_t BigEndian(const std::uint8_t* p, std::uint32_t n) {
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

template <typename T>
void Put(void* record, std::uint32_t target, T value) {
  std::memcpy(static_cast<std::uint8_t*>(record) + target, &value, sizeof value);
}

// The database area never exceeds this (a real one is 1 MiB).
constexpr std::uint32_t kMaxAreaBytes = 64u << 20;

}  // namespace

// Walks the table in order, consuming input at p and storing each value at its target offset in
// record. Returns the position after the last field, so the next table can carry on from there, or
// null at the first field that does not fit. Fields decoded before a failure stay in the record,
// including text allocated for kind 8, which the caller still owns.
const std::uint8_t* LdmDecodeFields(const LdmFieldDesc* table, std::uint32_t count, void* record,
                                    const std::uint8_t* p, const std::uint8_t* end, ZYNK::CMemoryManager* mm) {
  if (!table || !record || !p || !end || p > end) return nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    const LdmFieldDesc& d = table[i];
    const std::size_t left = static_cast<std::size_t>(end - p);
    // An encoded size of 0 marks a field that starts with its own length byte, so one byte must be
    // there to read it. For the fixed kinds the table's size must match the bytes the case
    // consumes, since kinds 0, 1, 2, 4, 9 and 10 have no check of their own.
    if (d.encoded == 0 ? left == 0 : left < d.encoded) return nullptr;
    switch (d.kind) {
      case 0: Put<std::uint8_t>(record, d.target, p[0]); p += 1; break;
      case 1: Put<std::uint16_t>(record, d.target, static_cast<std::uint16_t>(BigEndian(p, 2))); p += 2; break;
      case 2: Put<std::uint32_t>(record, d.target, static_cast<std::uint32_t>(BigEndian(p, 4))); p += 4; break;
      case 4:
      case 9:
      case 10: Put<std::uint64_t>(record, d.target, BigEndian(p, 8)); p += 8; break;
      // Length byte, then that many big-endian bytes: 02 01 00 gives 256 and moves p by 3. Kind 3
      // stores 32 bits and takes up to 4 bytes, kind 11 stores 64 bits and takes up to 8.
      case 3:
      case 11: {
        const std::uint32_t l = p[0];
        const std::uint32_t cap = d.kind == 3 ? 4 : 8;
        if (l > cap || l > d.capacity || l > left - 1) return nullptr;
        const std::uint64_t v = BigEndian(p + 1, l);
        if (d.kind == 3)
          Put<std::uint32_t>(record, d.target, static_cast<std::uint32_t>(v));
        else
          Put<std::uint64_t>(record, d.target, v);
        p += 1 + l;
        break;
      }
      case 5: {
        // Sign and magnitude: bit 7 of the length byte is the sign and the low seven bits are the
        // length. 81 05 has length 1 and magnitude 5, and the negation below turns it into -5.
        // Working in unsigned 64 bits keeps that negation free of signed overflow.
        const std::uint32_t l = p[0] & 0x7F;
        if (l > 8 || l > d.capacity || l > left - 1) return nullptr;
        std::uint64_t v = BigEndian(p + 1, l);
        if (p[0] & 0x80) v = ~v + 1;
        Put<std::int64_t>(record, d.target, static_cast<std::int64_t>(v));
        p += 1 + l;
        break;
      }
      case 6: {
        auto* t = static_cast<std::uint8_t*>(record) + d.target;
        // The target needs capacity + 1 bytes, as VolumeFields::state has 15 for a capacity of 14.
        // p moves by the encoded size even where the capacity cuts the copy short.
        std::memset(t, 0, d.capacity + 1);
        std::memcpy(t, p, d.encoded < d.capacity ? d.encoded : d.capacity);
        p += d.encoded;
        break;
      }
      case 7: {
        const std::uint32_t l = p[0];
        if (l > d.capacity || l > left - 1) return nullptr;
        auto* t = static_cast<std::uint8_t*>(record) + d.target;
        std::memset(t, 0, d.capacity + 1);  // one byte more: always terminated
        std::memcpy(t, p + 1, l);
        p += 1 + l;
        break;
      }
      // Counted text widened to 16-bit units. A count of 0 stores a null pointer, 1 to 254 is
      // followed by single-byte characters, and 255 means the next byte counts two-byte characters
      // with the low byte first: FF 02 41 00 42 00 gives two units, 0x41 and 0x42, and uses 6
      // bytes.
      case 8: {
        const std::uint32_t b = p[0];
        std::uint16_t* text = nullptr;
        if (b == 0) {
          p += 1;
        } else {
          std::uint32_t n, width;
          const std::uint8_t* chars;
          if (b == 0xFF) {
            if (left < 2) return nullptr;
            n = p[1];
            width = 2;
            chars = p + 2;
          } else {
            n = b;
            width = 1;
            chars = p + 1;
          }
          if (static_cast<std::size_t>(chars - p) + static_cast<std::size_t>(n) * width > left) return nullptr;
          text = static_cast<std::uint16_t*>(FdAllocZero(mm, 2ull * (n + 1)));
          if (!text) return nullptr;
          for (std::uint32_t k = 0; k < n; ++k)
            text[k] = width == 1 ? chars[k] : static_cast<std::uint16_t>(chars[2 * k] | chars[2 * k + 1] << 8);
          p = chars + static_cast<std::size_t>(n) * width;
        }
        // The previous text is released before the pointer is replaced, so this field must hold
        // null or an owned pointer on entry. The parsers' field structs start zeroed, which meets
        // this.
        std::uint16_t* old = nullptr;
        std::memcpy(&old, static_cast<std::uint8_t*>(record) + d.target, sizeof old);
        FdFree(mm, old);
        Put<std::uint16_t*>(record, d.target, text);
        break;
      }
      case 12: {
        if (left < 16) return nullptr;
        Guid g;
        // The first three GUID groups arrive big-endian and are stored with their low byte first:
        // input 00 11 22 33 becomes 33 22 11 00. The last eight bytes keep their order.
        static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int k = 0; k < 16; ++k) g.bytes[k] = p[kOrder[k]];
        Put<Guid>(record, d.target, g);
        p += 16;
        break;
      }
      case 13:
      case 14: {
        // Kind 13 is a fixed-width text field and kind 14 has a length byte in front. The GUID is
        // read from the first 36 characters, yet p moves over the whole field, so the rest of a
        // 64-byte field is skipped.
        const std::uint8_t* text = p;
        std::uint32_t l = d.encoded;
        std::size_t used = d.encoded;
        if (d.kind == 14) {
          l = p[0];
          if (l > 64 || l > left - 1) return nullptr;
          text = p + 1;
          used = 1 + l;
        }
        Guid g;
        if (l < 36 || !TextToGuid(reinterpret_cast<const char*>(text), 36, &g)) return nullptr;
        Put<Guid>(record, d.target, g);
        p += used;
        break;
      }
      default: return nullptr;
    }
  }
  return p;
}

std::uint32_t LdmByteSum(const std::uint8_t* bytes, std::uint32_t length) {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

// Sums the bytes but leaves out bytes 8 to 11. For a length of 512 that is 8 + 500 bytes added.
// Below 12 bytes there is nothing after the gap, so at most the first 8 count, and length - 12
// cannot wrap.
std::uint32_t LdmChecksum(const std::uint8_t* sector, std::uint32_t length) {
  if (length < 12) return LdmByteSum(sector, length < 8 ? length : 8);
  return LdmByteSum(sector, 8) + LdmByteSum(sector + 12, length - 12);
}

// ---- private header -------------------------------------------------------------------

#define PH(kind, cap, enc, field) {kind, cap, enc, static_cast<std::uint32_t>(offsetof(LdmPrivHead, field))}
// Decodes one sector without looking at its signature or checksum; ReadPrivateHeader tests both
// before calling. h is zeroed first, so fields a lower minor version lacks read as 0, and after a
// failure h may be partly filled.
FDiskResult ParsePrivateHeader(LdmPrivHead* h, const std::uint8_t* sector, std::uint32_t length,
                               ZYNK::CMemoryManager* mm) {
  if (!h || !sector || length < 512) return FDISK_FAIL(fdr::kLdmBadPrivHead);
  std::memset(h, 0, sizeof *h);
  const std::uint8_t* end = sector + 512;
  static const LdmFieldDesc kVersion[] = {PH(1, 2, 2, versionMajor), PH(1, 2, 2, versionMinor)};
  static const LdmFieldDesc kFields[] = {
      PH(4, 8, 8, v010), PH(9, 8, 8, v018), PH(4, 8, 8, v020), PH(4, 8, 8, v028),
      PH(13, 16, 64, diskId), PH(13, 16, 64, hostId), PH(13, 16, 64, groupId), PH(6, 32, 31, groupName),
      PH(2, 4, 4, blockSize), PH(2, 4, 4, v113), PH(1, 2, 2, v117), PH(1, 2, 2, v119),
      PH(4, 8, 8, logicalDiskStart), PH(4, 8, 8, logicalDiskSize), PH(4, 8, 8, configStart),
      PH(4, 8, 8, configSize), PH(4, 8, 8, tocCount), PH(4, 8, 8, tocSize), PH(2, 4, 4, logCount),
      PH(2, 4, 4, configCount), PH(4, 8, 8, v153), PH(4, 8, 8, logSize)};
  static const LdmFieldDesc kTail10[] = {PH(2, 4, 4, v163)};
  static const LdmFieldDesc kTail11[] = {PH(12, 16, 16, g167), PH(12, 16, 16, g177)};
  static const LdmFieldDesc kTail12[] = {PH(12, 16, 16, g187), PH(12, 16, 16, g197), PH(6, 32, 31, text1a7)};
  if (!LdmDecodeFields(kVersion, 2, h, sector + ldmoff::kPrivVersion, end, mm) || h->versionMajor != 2)
    return FDISK_FAIL(fdr::kLdmBadPrivHead);
  if (!LdmDecodeFields(kFields, 22, h, sector + ldmoff::kPrivFields, end, mm)) return FDISK_FAIL(fdr::kLdmBadPrivHead);
  // The tails add up: minor version 12 and above reads all three, 11 the first two, 10 the first,
  // and anything lower none.
  if (h->versionMinor >= 10 && !LdmDecodeFields(kTail10, 1, h, sector + ldmoff::kPrivTail10, end, mm))
    return FDISK_FAIL(fdr::kLdmBadPrivHead);
  if (h->versionMinor >= 11 && !LdmDecodeFields(kTail11, 2, h, sector + ldmoff::kPrivTail11, end, mm))
    return FDISK_FAIL(fdr::kLdmBadPrivHead);
  if (h->versionMinor >= 12 && !LdmDecodeFields(kTail12, 3, h, sector + ldmoff::kPrivTail12, end, mm))
    return FDISK_FAIL(fdr::kLdmBadPrivHead);
  const std::uint32_t bs = h->blockSize;
  // The last test accepts powers of two: 1536 & 1535 leaves 1024 and is refused, while 512 & 511
  // leaves 0 and passes.
  if (bs < 512 || bs > 32768 || (bs & (bs - 1))) return FDISK_FAIL(fdr::kLdmBadPrivHead);
  if (h->v020 >= h->configSize || h->v028 >= h->configSize || h->tocCount >= h->configSize ||
      h->tocSize >= h->configSize)
    return FDISK_FAIL(fdr::kLdmBadPrivHead);
  return 0;
}
#undef PH

CLdmDiskEntry::~CLdmDiskEntry() {
  FdFree(m_pMemoryManager, m_pDataEntry);
  FdFree(m_pMemoryManager, m_pMetaEntry);
}

// Tries the places where a private header may sit, keeps the copies with a good signature and
// checksum, and parses them from the last to the first until one is accepted. This must succeed
// before CLdmDatabase::Load, which relies on the device, sector shift and header stored here.
FDiskResult ReadPrivateHeader(CLdmDiskEntry* disk, CRWBlockEx* device, const DriveLayoutEx* layout,
                              std::uint32_t diskNumber) {
  if (!disk || !device) return FDISK_FAIL(fdr::kBadArgument);
  ZYNK::CMemoryManager* mm = disk->GetMemoryManager();
  std::uint32_t sectorSize = device->GetSectorSize();
  if (sectorSize < 512) sectorSize = 512;
  disk->m_pDevice = device;
  disk->m_nDiskNumber = diskNumber;
  disk->m_nSectorShift = Log2Of(sectorSize);
  // Sector numbers of the private header count the disk's own sectors.
  device->SetBlockSize(sectorSize);
  std::uint64_t candidates[3];
  std::uint32_t nCandidates = 0;
  if (layout && layout->PartitionStyle == kStyleGpt) {
    ZRETURN_IF_ERROR(FindLdmPartitions(layout, mm, &disk->m_pDataEntry, &disk->m_pMetaEntry));
    const DriveLayoutExEntry* meta = disk->m_pMetaEntry;
    if (meta->PartitionLength < sectorSize) return FDISK_FAIL(fdr::kLdmPartitions);
    const std::uint64_t first = meta->StartingOffset / sectorSize;
    // The partition's last sector is tried before its first. With 512-byte sectors, an offset of
    // 1048576 and the same length give first = 2048 and the candidates 4095 and 2048.
    candidates[nCandidates++] = first + meta->PartitionLength / sectorSize - 1;
    candidates[nCandidates++] = first;
  } else {
    // Without GPT the candidates are sector 6, the last sector and the one 192 from the end: 6,
    // 2097151 and 2096960 for 2097152 blocks. The size tests stop the subtractions from wrapping
    // on a tiny device.
    const std::uint64_t n = device->GetNumberOfBlocks();
    candidates[nCandidates++] = 6;
    if (n > 1) candidates[nCandidates++] = n - 1;
    if (n > 192) candidates[nCandidates++] = n - 192;
  }
  std::uint8_t* copies[3] = {};
  disk->m_nFound = 0;
  for (std::uint32_t c = 0; c < nCandidates; ++c) {
    // buf refers to the slot after the last good copy. m_nFound moves on success alone, so a
    // rejected candidate's buffer is reused by the next one, and good copies fill slots 0 to
    // m_nFound - 1 in step with m_found.
    std::uint8_t*& buf = copies[disk->m_nFound];
    if (!buf) buf = static_cast<std::uint8_t*>(FdAllocZero(mm, sectorSize));
    if (!buf) {
      FDiskTrace("No memory for private header!\n");
      break;
    }
    if (device->ReadBlocks(candidates[c], buf, 1) != 0 || std::memcmp(buf, "PRIVHEAD", 8) != 0) continue;
    if (zbits::GetBE32(buf + ldmoff::kPrivChecksum) != LdmChecksum(buf, 512)) {
      FDiskTrace("CheckSum of Private Headers failed at sector 0x%llx\n", static_cast<unsigned long long>(candidates[c]));
      continue;
    }
    disk->m_found[disk->m_nFound++] = candidates[c];
  }
  for (std::uint32_t i = 1; i < disk->m_nFound; ++i)
    if (std::memcmp(copies[i], copies[i - 1], 512) != 0)
      FDiskTrace("Private Headers differ at sector 0x%llx and at sector 0x%llx\n",
                 static_cast<unsigned long long>(disk->m_found[i - 1]), static_cast<unsigned long long>(disk->m_found[i]));
  bool accepted = false;
  // Going backwards prefers the last candidate that passed. On success m_nFound shrinks to i + 1,
  // so m_found[m_nFound - 1] names the sector of the header now in m_head. With no good copy the
  // loop body does not run.
  for (std::uint32_t i = disk->m_nFound; i-- > 0 && !accepted;) {
    if (ParsePrivateHeader(&disk->m_head, copies[i], 512, mm) == 0) {
      accepted = true;
      disk->m_nFound = i + 1;
    }
  }
  for (std::uint8_t* b : copies) FdFree(mm, b);
  if (!accepted) return FDISK_FAIL(fdr::kLdmBadPrivHead);
  // The data area must lie on the device.
  const LdmPrivHead& h = disk->m_head;
  const std::uint64_t blocks = device->GetNumberOfBlocks();
  // A start is checked before it is subtracted, so blocks - start cannot wrap. With 1000 blocks
  // and a start of 900, a size of 100 fits and 101 is refused. The configuration area gets the
  // same test as the data area.
  if (h.logicalDiskStart > blocks || h.logicalDiskSize > blocks - h.logicalDiskStart || h.configStart > blocks ||
      h.configSize > blocks - h.configStart)
    return FDISK_FAIL(fdr::kLdmBadPrivHead);
  DumpPrivateHeader(h, diskNumber, disk->m_nSectorShift);
  return 0;
}

// ---- objects -------------------------------------------------------------------------

CLdmObject::~CLdmObject() { FdFree(m_pMemoryManager, m_pData); }
CLdmVolume::~CLdmVolume() { FdFree(m_pMemoryManager, m_pDriveHint); }
CLdmDisk::~CLdmDisk() { FdFree(m_pMemoryManager, m_pAltName); }

FDiskResult CLdmObject::Parse(const std::uint8_t*, std::uint32_t, const LdmSlotHead&) {
  return FDISK_FAIL(fdr::kLdmBadRecord);
}

namespace {
// Decoding goes into a plain struct, on which offsetof is sure to work, and the object takes over
// the values once decoding has succeeded. The field structs of the record types below follow the
// same pattern.
struct HeadFields {
  std::uint64_t id;
  char name[33];
};
}  // namespace

// Reads what the record kinds have in common, an id and a name, and returns the position of the
// fields specific to the kind. It also keeps a raw copy of the record, which DumpRecords prints,
// and releases an earlier copy, so an object can be parsed again.
const std::uint8_t* CLdmObject::ParseHead(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) {
  m_nFlags = head.flags;
  // The smaller of the stated and the available length: 100 when the head says 100 and 104 bytes
  // are there. If the copy cannot be allocated, its length becomes 0 and parsing goes on.
  const std::uint32_t keep = head.length < length ? static_cast<std::uint32_t>(head.length) : length;
  FdFree(m_pMemoryManager, m_pData);
  m_pData = keep ? static_cast<std::uint8_t*>(FdAlloc(m_pMemoryManager, keep)) : nullptr;
  if (m_pData) std::memcpy(m_pData, data, keep);
  m_nDataLength = m_pData ? keep : 0;
  static const LdmFieldDesc kHead[] = {{11, 8, 0, offsetof(HeadFields, id)}, {7, 32, 0, offsetof(HeadFields, name)}};
  HeadFields f{};
  const std::uint8_t* p = LdmDecodeFields(kHead, 2, &f, data, data + length, m_pMemoryManager);
  if (!p) return nullptr;
  m_nId = f.id;
  std::memcpy(m_szName, f.name, sizeof m_szName);
  return p;
}

#define F(S, kind, cap, enc, field) {kind, cap, enc, static_cast<std::uint32_t>(offsetof(S, field))}

namespace {
struct GroupFields {
  Guid id, guid2;
  std::uint32_t v32, n1, n2, n3;
  std::uint64_t stamp;
};
struct DiskFields {
  Guid id, guid2;
  std::uint16_t* alt;
  std::uint32_t v32;
  std::uint64_t stamp;
};
struct VolumeFields {
  char type[33], text2[18], state[15];
  std::uint8_t byte;
  std::uint32_t a, b, children, partType, f40, f10;
  std::uint64_t stamp, value, f08, f20;
  std::int64_t size, s, f80;
  Guid guid;
  std::uint16_t* hint;
};
struct ComponentFields {
  char state[16];
  std::uint8_t byte;
  std::uint32_t a, b, columns;
  std::uint64_t stamp, value, parent, var;
  std::int64_t stripe;
};
struct PartitionFields {
  std::uint32_t a, column, v40;
  std::uint64_t stamp, start, offset, parent, disk, v20, v80;
  std::int64_t size, s02;
};

// Optional fields: each flag test clears its bits; any bit left over refuses the record.
template <typename S>
bool Optional(std::uint8_t* flags, std::uint8_t bits, const LdmFieldDesc* table, std::uint32_t count, S* f,
              const std::uint8_t** p, const std::uint8_t* end, ZYNK::CMemoryManager* mm) {
  // An absent field consumes nothing and keeps the zero from its struct; a present one is read at
  // *p and moves it on. The order of the calls therefore has to be the order of the fields in the
  // record. After a failed decode *p is null.
  if (!(*flags & bits)) return true;
  *flags = static_cast<std::uint8_t>(*flags & ~bits);
  *p = LdmDecodeFields(table, count, f, *p, end, mm);
  return *p != nullptr;
}
}  // namespace

// The high half of the type byte is the revision: 0x35 gives 3 and 0x45 gives 4. Revision 3 stores
// the group id as counted text, revision 4 as a binary GUID followed by a second one, so m_guid2
// ends up zero for revision 3.
FDiskResult CLdmDiskGroup::Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) {
  const std::uint8_t* p = ParseHead(data, length, head);
  const std::uint8_t* end = data + length;
  const std::uint32_t rev = head.type >> 4;
  if (!p || (rev != 3 && rev != 4)) return FDISK_FAIL(fdr::kLdmBadRecord);
  GroupFields f{};
  static const LdmFieldDesc k3[] = {F(GroupFields, 14, 16, 0, id), F(GroupFields, 2, 4, 4, v32),
                                    F(GroupFields, 9, 8, 8, stamp)};
  static const LdmFieldDesc k4[] = {F(GroupFields, 12, 16, 16, id), F(GroupFields, 12, 16, 16, guid2),
                                    F(GroupFields, 2, 4, 4, v32), F(GroupFields, 9, 8, 8, stamp)};
  static const LdmFieldDesc kF08[] = {F(GroupFields, 3, 4, 0, n1), F(GroupFields, 3, 4, 0, n2)};
  static const LdmFieldDesc kF10[] = {F(GroupFields, 3, 4, 0, n3)};
  p = rev == 3 ? LdmDecodeFields(k3, 3, &f, p, end, m_pMemoryManager) : LdmDecodeFields(k4, 4, &f, p, end, m_pMemoryManager);
  std::uint8_t flags = m_nFlags;
  // Flags of 0x18 become 0x10 after the first call and 0 after the second. A bit without a
  // handler, such as 0x01, survives to the last test and refuses the record, since nothing here
  // knows the field it announces.
  if (!p || !Optional(&flags, 0x08, kF08, 2, &f, &p, end, m_pMemoryManager) ||
      !Optional(&flags, 0x10, kF10, 1, &f, &p, end, m_pMemoryManager) || flags)
    return FDISK_FAIL(fdr::kLdmBadRecord);
  m_groupId = f.id;
  m_guid2 = f.guid2;
  m_v32 = f.v32;
  m_nStamp = f.stamp;
  m_n1 = f.n1;
  m_n2 = f.n2;
  m_n3 = f.n3;
  return 0;
}

FDiskResult CLdmDisk::Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) {
  const std::uint8_t* p = ParseHead(data, length, head);
  const std::uint8_t* end = data + length;
  const std::uint32_t rev = head.type >> 4;
  // Disk records have no optional fields here, so a nonzero flag byte is refused outright.
  if (!p || (rev != 3 && rev != 4) || m_nFlags) return FDISK_FAIL(fdr::kLdmBadRecord);
  DiskFields f{};
  static const LdmFieldDesc k3[] = {F(DiskFields, 14, 16, 0, id), F(DiskFields, 8, 8, 0, alt),
                                    F(DiskFields, 2, 4, 4, v32), F(DiskFields, 9, 8, 8, stamp)};
  static const LdmFieldDesc k4[] = {F(DiskFields, 12, 16, 16, id), F(DiskFields, 12, 16, 16, guid2),
                                    F(DiskFields, 8, 8, 0, alt), F(DiskFields, 2, 4, 4, v32),
                                    F(DiskFields, 9, 8, 8, stamp)};
  p = rev == 3 ? LdmDecodeFields(k3, 4, &f, p, end, m_pMemoryManager) : LdmDecodeFields(k4, 5, &f, p, end, m_pMemoryManager);
  FdFree(m_pMemoryManager, m_pAltName);
  // The text pointer moves into the object before p is tested, so text decoded ahead of a failing
  // field is released by the destructor and not lost. CLdmVolume::Parse treats its hint the same
  // way.
  m_pAltName = f.alt;
  if (!p) return FDISK_FAIL(fdr::kLdmBadRecord);
  m_diskId = f.id;
  m_guid2 = f.guid2;
  m_nA = f.v32;
  m_nStamp = f.stamp;
  return 0;
}

FDiskResult CLdmVolume::Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) {
  const std::uint8_t* p = ParseHead(data, length, head);
  const std::uint8_t* end = data + length;
  const std::uint32_t rev = head.type >> 4;
  if (!p || rev < 3 || rev > 5) return FDISK_FAIL(fdr::kLdmBadRecord);
  VolumeFields f{};
  static const LdmFieldDesc kFixed[] = {
      F(VolumeFields, 7, 32, 0, type),   F(VolumeFields, 7, 17, 0, text2), F(VolumeFields, 6, 14, 14, state),
      F(VolumeFields, 0, 1, 1, byte),    F(VolumeFields, 3, 4, 0, a),      F(VolumeFields, 2, 4, 4, b),
      F(VolumeFields, 3, 4, 0, children), F(VolumeFields, 9, 8, 8, stamp), F(VolumeFields, 9, 8, 8, value),
      F(VolumeFields, 5, 8, 0, size),    F(VolumeFields, 5, 8, 0, s)};
  static const LdmFieldDesc kRev4[] = {F(VolumeFields, 2, 4, 4, partType)};
  static const LdmFieldDesc kRev5[] = {F(VolumeFields, 12, 16, 16, guid)};
  static const LdmFieldDesc kF08[] = {F(VolumeFields, 11, 8, 0, f08)};
  static const LdmFieldDesc kF20[] = {F(VolumeFields, 11, 8, 0, f20)};
  static const LdmFieldDesc kF40[] = {F(VolumeFields, 3, 4, 0, f40)};
  static const LdmFieldDesc kF80[] = {F(VolumeFields, 5, 8, 0, f80)};
  static const LdmFieldDesc kF10[] = {F(VolumeFields, 3, 4, 0, f10)};
  static const LdmFieldDesc kF02[] = {F(VolumeFields, 8, 8, 0, hint)};
  p = LdmDecodeFields(kFixed, 11, &f, p, end, m_pMemoryManager);
  if (p && rev >= 4) p = LdmDecodeFields(kRev4, 1, &f, p, end, m_pMemoryManager);
  if (p && rev == 5) p = LdmDecodeFields(kRev5, 1, &f, p, end, m_pMemoryManager);
  std::uint8_t flags = m_nFlags;
  // The bits are taken in record order, not numeric order: 0x08, 0x20, 0x40, 0x80, 0x10, 0x02.
  // Swapping two lines would decode one field's bytes as another's. The && chain stops at the
  // first failure, when p is null.
  const bool ok = p && Optional(&flags, 0x08, kF08, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x20, kF20, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x40, kF40, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x80, kF80, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x10, kF10, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x02, kF02, 1, &f, &p, end, m_pMemoryManager);
  FdFree(m_pMemoryManager, m_pDriveHint);
  m_pDriveHint = f.hint;
  // The encoding allows a minus sign; refusing negative sizes here lets later code cast m_nSize to
  // unsigned.
  if (!ok || flags || f.size < 0) return FDISK_FAIL(fdr::kLdmBadRecord);
  std::memcpy(m_szType, f.type, sizeof m_szType);
  std::memcpy(m_szText2, f.text2, sizeof m_szText2);
  std::memcpy(m_szState, f.state, sizeof m_szState);
  m_nByte = f.byte;
  m_nA = f.a;
  m_nB = f.b;
  m_nChildren = f.children;
  m_nStamp = f.stamp;
  m_nValue = f.value;
  m_nSize = f.size;
  m_nSigned = f.s;
  m_nPartType32 = f.partType;
  m_guid = f.guid;
  m_nFlag08 = f.f08;
  m_nFlag20 = f.f20;
  m_nFlag40 = f.f40;
  m_nFlag80 = f.f80;
  m_nFlag10 = f.f10;
  return 0;
}

FDiskResult CLdmComponent::Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) {
  const std::uint8_t* p = ParseHead(data, length, head);
  const std::uint8_t* end = data + length;
  if (!p || (head.type >> 4) != 3) return FDISK_FAIL(fdr::kLdmBadRecord);
  ComponentFields f{};
  static const LdmFieldDesc kFixed[] = {
      F(ComponentFields, 7, 15, 0, state), F(ComponentFields, 0, 1, 1, byte),   F(ComponentFields, 2, 4, 4, a),
      F(ComponentFields, 3, 4, 0, b),      F(ComponentFields, 9, 8, 8, stamp),  F(ComponentFields, 9, 8, 8, value),
      F(ComponentFields, 11, 8, 0, parent), F(ComponentFields, 11, 8, 0, var)};
  static const LdmFieldDesc kF10[] = {F(ComponentFields, 5, 8, 0, stripe), F(ComponentFields, 3, 4, 0, columns)};
  p = LdmDecodeFields(kFixed, 8, &f, p, end, m_pMemoryManager);
  std::uint8_t flags = m_nFlags;
  if (!p || !Optional(&flags, 0x10, kF10, 2, &f, &p, end, m_pMemoryManager) || flags || f.stripe < 0)
    return FDISK_FAIL(fdr::kLdmBadRecord);
  std::memcpy(m_szState, f.state, sizeof m_szState);
  m_nByte = f.byte;
  m_nA = f.a;
  m_nB = f.b;
  m_nStamp = f.stamp;
  m_nValue = f.value;
  m_nParentId = f.parent;
  m_nVar = f.var;
  m_nStripeSize = f.stripe;
  m_nColumns = f.columns;
  return 0;
}

FDiskResult CLdmPartition::Parse(const std::uint8_t* data, std::uint32_t length, const LdmSlotHead& head) {
  const std::uint8_t* p = ParseHead(data, length, head);
  const std::uint8_t* end = data + length;
  if (!p || (head.type >> 4) != 3) return FDISK_FAIL(fdr::kLdmBadRecord);
  PartitionFields f{};
  static const LdmFieldDesc kFixed[] = {
      F(PartitionFields, 2, 4, 4, a),       F(PartitionFields, 9, 8, 8, stamp),   F(PartitionFields, 4, 8, 8, start),
      F(PartitionFields, 4, 8, 8, offset),  F(PartitionFields, 5, 8, 0, size),    F(PartitionFields, 11, 8, 0, parent),
      F(PartitionFields, 11, 8, 0, disk)};
  static const LdmFieldDesc kCol[] = {F(PartitionFields, 3, 4, 0, column)};
  static const LdmFieldDesc kF20[] = {F(PartitionFields, 9, 8, 8, v20)};
  static const LdmFieldDesc kF40[] = {F(PartitionFields, 3, 4, 0, v40)};
  static const LdmFieldDesc kF02[] = {F(PartitionFields, 5, 8, 0, s02)};
  static const LdmFieldDesc kF80[] = {F(PartitionFields, 11, 8, 0, v80)};
  p = LdmDecodeFields(kFixed, 7, &f, p, end, m_pMemoryManager);
  std::uint8_t flags = m_nFlags;
  // Either or both bits of 0x18 announce one column number, and they are cleared together so it is
  // read once. A partition with neither bit gets column 0.
  const bool ok = p && Optional(&flags, 0x18, kCol, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x20, kF20, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x40, kF40, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x02, kF02, 1, &f, &p, end, m_pMemoryManager) &&
                  Optional(&flags, 0x80, kF80, 1, &f, &p, end, m_pMemoryManager);
  if (!ok || flags || f.size < 0) return FDISK_FAIL(fdr::kLdmBadRecord);
  m_nA = f.a;
  m_nStamp = f.stamp;
  m_nStart = f.start;
  m_nVolumeOffset = f.offset;
  m_nSize = f.size;
  m_nParentId = f.parent;
  m_nDiskId = f.disk;
  m_nColumn = f.column;
  m_nV20 = f.v20;
  m_nVar40 = f.v40;
  m_nS02 = f.s02;
  m_nV80 = f.v80;
  return 0;
}
#undef F

// ---- database --------------------------------------------------------------------------

void CLdmDatabase::Clear() {
  // m_pNext is read before the delete. These five lists own the objects, one list per kind, while
  // the volume, component and disk links are cross references. Free entries made by BuildDiskLists
  // are released here too, because they join m_pPartitions.
  auto freeList = [](auto* head) {
    while (head) {
      auto* next = static_cast<decltype(head)>(head->m_pNext);
      delete head;
      head = next;
    }
  };
  freeList(m_pPartitions);
  freeList(m_pComponents);
  freeList(m_pVolumes);
  freeList(m_pDisks);
  freeList(m_pGroups);
  m_pPartitions = nullptr;
  m_pComponents = nullptr;
  m_pVolumes = nullptr;
  m_pDisks = nullptr;
  m_pGroups = nullptr;
  FdFree(m_pMemoryManager, m_pArea);
  m_pArea = nullptr;
  m_nAreaSize = m_nSlotCount = 0;
  m_nGroups = m_nVolumes = m_nComponents = m_nPartitions = m_nDisks = 0;
}

FDiskResult CLdmDatabase::ReadToc(CLdmDiskEntry* disk) {
  CFdBuffer buf(m_pMemoryManager);
  if (!buf.Allocate(disk->SectorSize())) return FDISK_FAIL(fdr::kNoMemory);
  const std::uint64_t blocks = m_pDevice->GetNumberOfBlocks();
  // Looks at up to three sectors in a row and takes the first that has the signature and loads. A
  // sector without the signature is passed over, but a read error ends the search at once.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint64_t sector = m_nConfigStart + m_nTocIndex + i;
    if (sector >= blocks) break;
    const FDiskResult rc = m_pDevice->ReadBlocks(sector, buf.data(), 1);
    if (rc) return rc;
    if (std::memcmp(buf.data(), "TOCBLOCK", 8) == 0 && LoadRecord(m_toc, buf.data(), buf.size())) return 0;
  }
  return FDISK_FAIL(fdr::kLdmNoToc);
}

const std::uint8_t* CLdmDatabase::Slot(std::uint32_t i) const {
  // Widening i to 64 bits keeps the product from wrapping. With an offset of 512 and slots of 128
  // bytes, slot 3 starts at byte 896. There is no range check, so i must be below m_nSlotCount.
  return m_pArea + m_header.firstSlotOffset + static_cast<std::uint64_t>(i) * m_header.slotSize;
}

// Fills the database in a fixed order, as a later step reads what an earlier one stored: table of
// contents, area, area header, slots, links. The disk must have gone through ReadPrivateHeader.
// After a failure the objects read so far remain until the next Clear.
FDiskResult CLdmDatabase::Load(CLdmDiskEntry* disk) {
  Clear();
  if (!disk || !disk->m_pDevice) return FDISK_FAIL(fdr::kBadArgument);
  m_pDevice = disk->m_pDevice;
  m_nSectorShift = disk->m_nSectorShift;
  m_pDevice->SetBlockSize(disk->SectorSize());
  m_nConfigStart = disk->m_head.configStart;
  m_nTocIndex = 0;
  ZRETURN_IF_ERROR(ReadToc(disk));
  // The database area, bounded by the configuration area it must lie in.
  const std::uint64_t start = m_toc.config.start, sectors = m_toc.config.size;
  const std::uint64_t configSize = disk->m_head.configSize;
  if (sectors == 0 || start > configSize || sectors > configSize - start) return FDISK_FAIL(fdr::kBadArgument);
  // 2048 sectors of 512 bytes make 1048576 bytes. The cap on bytes also makes the later casts of
  // the size and the sector count to 32 bits exact.
  const std::uint64_t bytes = sectors << m_nSectorShift;
  if (bytes > kMaxAreaBytes) return FDISK_FAIL(fdr::kBadArgument);
  m_pArea = static_cast<std::uint8_t*>(FdAllocZero(m_pMemoryManager, bytes));
  if (!m_pArea) return FDISK_FAIL(fdr::kNoMemory);
  m_nAreaSize = static_cast<std::uint32_t>(bytes);
  const std::uint64_t first = m_nConfigStart + start;
  ZRETURN_IF_ERROR(m_pDevice->ReadBlocks(first, m_pArea, static_cast<std::uint32_t>(sectors)));
  if (std::memcmp(m_pArea, "VMDB", 4) != 0 || !LoadRecord(m_header, m_pArea, m_nAreaSize))
    return FDISK_FAIL(fdr::kLdmNoVmdb);
  std::memcpy(m_groupIdText, m_header.groupId, 64);
  m_groupIdText[64] = 0;
  ZRETURN_IF_ERROR(ParseSlots());
  return LinkObjects();
}

// Runs twice over the slots: the first pass finds how many are in use and checks their signatures,
// the second builds objects. The second needs the final count, because it searches the slots on
// both sides for the parts of a split record.
FDiskResult CLdmDatabase::ParseSlots() {
  const std::uint32_t first = m_header.firstSlotOffset, size = m_header.slotSize;
  if (first >= m_nAreaSize || size < sizeof(LdmSlotHead)) return FDISK_FAIL(fdr::kBadArgument);
  // The division drops a partial slot at the end, so reading a slot stays inside the area. An area
  // of 1048576 bytes with offset 512 and 128-byte slots holds 1048064 / 128 = 8188.
  m_nSlotCount = (m_nAreaSize - first) / size;
  for (std::uint32_t i = 0; i < m_nSlotCount; ++i) {
    const std::uint8_t* s = Slot(i);
    // Four zero bytes end the list; slots after that are not looked at. Any other wrong signature
    // fails the whole load.
    if (zbits::GetLE32(s) == 0) {
      m_nSlotCount = i;
      break;
    }
    if (std::memcmp(s, "VBLK", 4) != 0) return FDISK_FAIL(fdr::kLdmBadRecord);
  }
  for (std::uint32_t i = 0; i < m_nSlotCount; ++i) {
    LdmSlotHead head;
    if (!LoadRecord(head, Slot(i), size)) return FDISK_FAIL(fdr::kLdmBadRecord);
    // Skips unused slots and the later parts of split records, which are collected when their
    // first part, index 0, comes up.
    if (head.group == 0 || head.index != 0 || head.count == 0) continue;
    CLdmObject* object = nullptr;
    ZYNK::CMemoryManager* mm = m_pMemoryManager;
    switch (head.type) {
      case 0x32:
        // The object joins its list before it is parsed, so Clear frees it if Parse fails. Pushing
        // at the head leaves the list in reverse slot order. The same holds for the cases below.
        if (auto* o = new (mm) CLdmComponent(mm)) o->m_pNext = m_pComponents, m_pComponents = o, ++m_nComponents, object = o;
        break;
      case 0x33:
        if (auto* o = new (mm) CLdmPartition(mm)) o->m_pNext = m_pPartitions, m_pPartitions = o, ++m_nPartitions, object = o;
        break;
      case 0x34:
      case 0x44:
        if (auto* o = new (mm) CLdmDisk(mm)) o->m_pNext = m_pDisks, m_pDisks = o, ++m_nDisks, object = o;
        break;
      case 0x35:
      case 0x45:
        if (auto* o = new (mm) CLdmDiskGroup(mm)) o->m_pNext = m_pGroups, m_pGroups = o, ++m_nGroups, object = o;
        break;
      case 0x51:
        if (auto* o = new (mm) CLdmVolume(mm)) o->m_pNext = m_pVolumes, m_pVolumes = o, ++m_nVolumes, object = o;
        break;
      default: FDiskTrace("Unknown type 0x%X\n", head.type); continue;
    }
    if (!object) continue;
    const std::uint32_t count = head.count;
    if (count == 1 || head.length < 2) {
      ZRETURN_IF_ERROR(object->Parse(Slot(i) + sizeof(LdmSlotHead), size - sizeof(LdmSlotHead), head));
      continue;
    }
    // A record spread over several slots: no more slots than the area holds.
    if (count > m_nSlotCount) return FDISK_FAIL(fdr::kLdmMissingSlot);
    // The first slot gives all but its first 24 bytes, the later ones all but 16. Three slots of
    // 128 bytes make 104 + 2 * 112 = 328.
    const std::uint64_t total = (size - 24ull) + (count - 1ull) * (size - 16ull);
    CFdBuffer record(mm);
    if (!record.Allocate(total)) return FDISK_FAIL(fdr::kNoMemory);
    std::memcpy(record.data(), Slot(i) + 24, size - 24);
    std::uint64_t at = size - 24;
    for (std::uint32_t want = 1; want < count; ++want) {
      const std::uint8_t* found = nullptr;
      // Searches outward from slot i, k steps up and then k steps down, so the nearest slot with
      // the same group number and the wanted index wins. The k <= i test keeps i - k from
      // wrapping, and the search ends once both sides have left the range.
      for (std::uint32_t k = 1; !found; ++k) {
        const bool up = i + k < m_nSlotCount, down = k <= i;
        if (!up && !down) break;
        for (int side = 0; side < 2 && !found; ++side) {
          if (side == 0 ? !up : !down) continue;
          const std::uint8_t* s = Slot(side == 0 ? i + k : i - k);
          if (zbits::GetBE32(s + 8) == head.group && zbits::GetBE16(s + 12) == want) found = s;
        }
      }
      if (!found) return FDISK_FAIL(fdr::kLdmMissingSlot);
      std::memcpy(record.data() + at, found + 16, size - 16);
      at += size - 16;
    }
    ZRETURN_IF_ERROR(object->Parse(record.data(), static_cast<std::uint32_t>(total), head));
  }
  return 0;
}

FDiskResult CLdmDatabase::LinkObjects() {
  if (!m_pGroups) return FDISK_FAIL(fdr::kLdmNoGroupRecord);
  if (m_pGroups->m_pNext) return FDISK_FAIL(fdr::kLdmManyGroups);
  CLdmDiskGroup* group = m_pGroups;
  CLdmVolume* lastVolume = nullptr;
  for (auto* v = m_pVolumes; v; v = static_cast<CLdmVolume*>(v->m_pNext)) {
    v->m_pGroup = group;
    v->m_pGroupPrev = lastVolume;
    if (lastVolume)
      lastVolume->m_pGroupNext = v;
    else
      group->m_pFirstVolume = v;
    lastVolume = v;
    CLdmComponent* lastComponent = nullptr;
    for (auto* c = m_pComponents; c; c = static_cast<CLdmComponent*>(c->m_pNext)) {
      // Testing m_pVolume keeps a component with the first volume that claims it, should two
      // volumes share an id. A component whose parent id matches no volume stays out of the tree
      // but remains in m_pComponents.
      if (c->m_nParentId != v->m_nId || c->m_pVolume) continue;
      c->m_pVolume = v;
      c->m_pVolumePrev = lastComponent;
      if (lastComponent)
        lastComponent->m_pVolumeNext = c;
      else
        v->m_pFirstComponent = c;
      lastComponent = c;
    }
  }
  for (auto* c = m_pComponents; c; c = static_cast<CLdmComponent*>(c->m_pNext)) {
    for (auto* p = m_pPartitions; p; p = static_cast<CLdmPartition*>(p->m_pNext)) {
      if (p->m_nParentId != c->m_nId || p->m_pComponent) continue;
      p->m_pComponent = c;
      CLdmPartition* before = c->m_pFirstPartition;
      CLdmPartition* prev = nullptr;
      // Keeps the list sorted by column and, within a column, by volume offset: column 0 offset 0,
      // column 0 offset 1000, column 1 offset 0. The partition goes in before the first entry that
      // is not smaller.
      while (before && (before->m_nColumn < p->m_nColumn ||
                        (before->m_nColumn == p->m_nColumn && before->m_nVolumeOffset < p->m_nVolumeOffset))) {
        prev = before;
        before = before->m_pComponentNext;
      }
      p->m_pComponentPrev = prev;
      p->m_pComponentNext = before;
      if (before) before->m_pComponentPrev = p;
      if (prev)
        prev->m_pComponentNext = p;
      else
        c->m_pFirstPartition = p;
    }
  }
  for (auto* d = m_pDisks; d; d = static_cast<CLdmDisk*>(d->m_pNext))
    for (auto* p = m_pPartitions; p; p = static_cast<CLdmPartition*>(p->m_pNext))
      if (p->m_nDiskId == d->m_nId && !p->m_pDisk) {
        p->m_pDisk = d;
        // A provisional head; BuildDiskLists resets it and links the disk's partitions in order.
        if (!d->m_pFirstEntry) d->m_pFirstEntry = p;
      }
  // The layout is cached in the volume, so it has to be computed after the links above are
  // complete.
  for (auto* v = m_pVolumes; v; v = static_cast<CLdmVolume*>(v->m_pNext)) GetVolumeLayout(v);
  return 0;
}

// Pairs the database's disks with opened ones by disk GUID and returns how many have no partner.
// Run it before BuildDiskLists, which needs m_pOpened for the space at the end of a disk, and
// before IsVolumeIncomplete, which caches an answer based on it.
std::uint32_t CLdmDatabase::MatchOpenedDisks(CLdmDiskEntry* disks) {
  std::uint32_t missing = 0;
  for (auto* d = m_pDisks; d; d = static_cast<CLdmDisk*>(d->m_pNext)) {
    d->m_pOpened = nullptr;
    for (CLdmDiskEntry* e = disks; e && !d->m_pOpened; e = e->m_pNext)
      if (GuidEqual(e->m_head.diskId, d->m_diskId)) d->m_pOpened = e;
    if (!d->m_pOpened) ++missing;
  }
  return missing;
}

FDiskResult CLdmDatabase::BuildDiskLists() {
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  for (auto* d = m_pDisks; d; d = static_cast<CLdmDisk*>(d->m_pNext)) {
    d->m_pFirstEntry = nullptr;
    for (auto* p = m_pPartitions; p; p = static_cast<CLdmPartition*>(p->m_pNext)) {
      if (p->m_bFree || p->m_nDiskId != d->m_nId) continue;
      CLdmPartition* before = d->m_pFirstEntry;
      CLdmPartition* prev = nullptr;
      while (before && before->m_nStart < p->m_nStart) {
        prev = before;
        before = before->m_pDiskNext;
      }
      p->m_pDiskPrev = prev;
      p->m_pDiskNext = before;
      if (before) before->m_pDiskPrev = p;
      if (prev)
        prev->m_pDiskNext = p;
      else
        d->m_pFirstEntry = p;
    }
    // Adds the range from start up to but not including end. It goes in front of before, or at the
    // tail when before is null. Pushing it on m_pPartitions hands ownership to the database;
    // m_nPartitions is not raised, so that count stays the number of records.
    auto makeFree = [&](std::uint64_t start, std::uint64_t end, CLdmPartition* before) -> bool {
      auto* f = new (mm) CLdmPartition(mm);
      if (!f) return false;
      f->m_bFree = true;
      f->m_nStart = start;
      f->m_nSize = static_cast<std::int64_t>(end - start);
      f->m_nDiskId = d->m_nId;
      f->m_pDisk = d;
      f->m_pNext = m_pPartitions;
      m_pPartitions = f;
      CLdmPartition* prev = before ? before->m_pDiskPrev : nullptr;
      if (!before)
        for (prev = d->m_pFirstEntry; prev && prev->m_pDiskNext; prev = prev->m_pDiskNext) {
        }
      f->m_pDiskPrev = prev;
      f->m_pDiskNext = before;
      if (before) before->m_pDiskPrev = f;
      if (prev)
        prev->m_pDiskNext = f;
      else
        d->m_pFirstEntry = f;
      return true;
    };
    // running is the highest end seen so far, not the end of the previous partition, so a
    // partition lying inside an earlier one does not move it back.
    std::uint64_t running = 0;
    for (CLdmPartition* p = d->m_pFirstEntry; p; p = p->m_pDiskNext) {
      if (p->m_bFree) continue;
      // A gap is listed here when it is longer than 2048 sectors, or 1 MiB: with running at 0, a
      // partition at 4096 gets a free entry of 4096 sectors before it, one at 2048 gets none.
      if (p->m_nStart > running + 2048 && !makeFree(running, p->m_nStart, p)) return FDISK_FAIL(fdr::kNoMemory);
      const std::uint64_t end = p->m_nStart + static_cast<std::uint64_t>(p->m_nSize);
      if (end > running) running = end;
    }
    // The size of the data area comes from the private header, so no free tail is added for a disk
    // that is not present. 1000 sectors of 4096 bytes end at 1000 * 4096 / 512 = 8000.
    if (d->m_pOpened) {
      const LdmPrivHead& h = d->m_pOpened->m_head;
      // Partition starts count from the logical disk start in 512-byte
      // sectors, so the end of the data area is its size in those units.
      const std::uint64_t dataEnd = h.logicalDiskSize * d->m_pOpened->SectorSize() / 512;
      if (dataEnd >= running + 2048 && !makeFree(running, dataEnd, nullptr)) return FDISK_FAIL(fdr::kNoMemory);
    }
  }
  return 0;
}

// Works the layout out from the linked objects, except that RAID-5 is taken from the type text.
// Two components make a mirror and three or more count as invalid; with a single one, its
// partitions decide. A nonzero result is stored and returned directly from then on.
std::uint32_t GetVolumeLayout(CLdmVolume* v) {
  if (!v) return kLdmLayoutInvalid;
  if (v->m_nLayout) return v->m_nLayout;
  std::uint32_t layout;
  CLdmComponent* c = v->m_pFirstComponent;
  if (!c || !c->m_pFirstPartition) {
    layout = kLdmLayoutInvalid;
  } else if (std::strncmp(v->m_szType, "raid5", 5) == 0) {
    layout = kLdmLayoutRaid5;
  } else if (c->m_pVolumeNext) {
    layout = c->m_pVolumeNext->m_pVolumeNext ? kLdmLayoutInvalid : kLdmLayoutMirrored;
  } else {
    // Compares all pairs of partitions. oneDisk holds while they share a disk; consistent fails
    // when two partitions on the same disk have different columns, which rules out striping.
    bool oneDisk = true, consistent = true;
    for (CLdmPartition* a = c->m_pFirstPartition; a; a = a->m_pComponentNext)
      for (CLdmPartition* b = a->m_pComponentNext; b; b = b->m_pComponentNext) {
        if (a->m_pDisk != b->m_pDisk) oneDisk = false;
        else if (a->m_nColumn != b->m_nColumn) consistent = false;
      }
    if (oneDisk) {
      layout = kLdmLayoutSimple;
    } else if (!consistent) {
      layout = kLdmLayoutSpanned;
    } else {
      layout = kLdmLayoutSpanned;
      std::int64_t previous = 0;
      // Adds up the partition sizes of column 0, 1 and so on until a column is empty. Sums of 1000
      // and 1000 reach column 2 with 0 and give striped; 1000 and 900 stop as spanned; partitions
      // all in column 0 stop at column 1, also spanned.
      for (std::uint32_t column = 0;; ++column) {
        std::int64_t sum = 0;
        for (CLdmPartition* p = c->m_pFirstPartition; p; p = p->m_pComponentNext)
          if (p->m_nColumn == column) sum += p->m_nSize;
        if (sum == 0) {
          layout = column >= 2 ? kLdmLayoutStriped : kLdmLayoutSpanned;
          break;
        }
        if (column >= 1 && sum != previous) break;
        previous = sum;
        if (column > 4096) break;
      }
    }
  }
  v->m_nLayout = layout;
  return layout;
}

bool IsVolumeIncomplete(CLdmVolume* v) {
  if (!v) return true;
  // 0xFFFFFFFF means not worked out yet. The answer depends on m_pOpened and is not refreshed
  // here, so MatchOpenedDisks has to come first.
  if (v->m_nIncomplete != 0xFFFFFFFFu) return v->m_nIncomplete != 0;
  bool incomplete = false;
  for (CLdmComponent* c = v->m_pFirstComponent; c; c = c->m_pVolumeNext)
    for (CLdmPartition* p = c->m_pFirstPartition; p; p = p->m_pComponentNext)
      if (!p->m_pDisk || !p->m_pDisk->m_pOpened) incomplete = true;
  v->m_nIncomplete = incomplete ? 1 : 0;
  return incomplete;
}

// Walks both trees in step and compares disk GUIDs, starts, sizes and volume offsets. Position
// matters: the same volumes in another order count as different, and so does a list that is longer
// on one side. The names of volumes, components and partitions are not compared.
bool LdmDatabasesEqual(const CLdmDatabase* a, const CLdmDatabase* b) {
  if (!a || !b) return false;
  if (std::memcmp(&a->m_header, &b->m_header, 0xBD) != 0) return false;
  if (!a->m_pGroups || !b->m_pGroups || !GuidEqual(a->m_pGroups->m_groupId, b->m_pGroups->m_groupId)) return false;
  const CLdmVolume* va = a->m_pGroups->m_pFirstVolume;
  const CLdmVolume* vb = b->m_pGroups->m_pFirstVolume;
  for (; va && vb; va = va->m_pGroupNext, vb = vb->m_pGroupNext) {
    const CLdmComponent* ca = va->m_pFirstComponent;
    const CLdmComponent* cb = vb->m_pFirstComponent;
    for (; ca && cb; ca = ca->m_pVolumeNext, cb = cb->m_pVolumeNext) {
      const CLdmPartition* pa = ca->m_pFirstPartition;
      const CLdmPartition* pb = cb->m_pFirstPartition;
      for (; pa && pb; pa = pa->m_pComponentNext, pb = pb->m_pComponentNext) {
        // One side with a disk and the other without is a difference; after this test pb's disk is
        // known to exist whenever pa's does.
        if ((pa->m_pDisk == nullptr) != (pb->m_pDisk == nullptr)) return false;
        if (pa->m_pDisk && !GuidEqual(pa->m_pDisk->m_diskId, pb->m_pDisk->m_diskId)) return false;
        if (pa->m_nStart != pb->m_nStart || pa->m_nSize != pb->m_nSize || pa->m_nVolumeOffset != pb->m_nVolumeOffset)
          return false;
      }
      if (pa || pb) return false;
    }
    if (ca || cb) return false;
  }
  return !va && !vb;
}

// ---- dumps (to FDiskTrace) ----------------------------------------------------------------

void DumpPrivateHeader(const LdmPrivHead& h, std::uint32_t diskNumber, std::uint32_t sectorShift) {
  char disk[40], host[40], group[40];
  GuidToText(h.diskId, disk, sizeof disk);
  GuidToText(h.hostId, host, sizeof host);
  GuidToText(h.groupId, group, sizeof group);
  // The shift that turns sectors into megabytes: 512-byte sectors have a shift of 9, so 20 - 9 =
  // 11, and 2048 sectors print as 1 MB.
  const std::uint32_t mb = sectorShift < 20 ? 20 - sectorShift : 0;
  FDiskTrace(
      "\nPRIVATE HEAD (disk %d):\nVersion                 : %d.%d\nDisk Id                 : %s\nHost Id                 : %s\n"
      "Disk Group Id           : %s\nDisk Group Name         : %s\nLogical Disk Start      : 0x%llX\n"
      "Logical Disk Size       : 0x%llX (%llu MB)\nConfiguration start     : 0x%llX\n"
      "Configuration size      : 0x%llX (%llu MB)\nNumber of TOCs          : %llu\nTOC size                : %llu\n"
      "Number of configs       : %u\nConfig size             : %llu\nNumber of Logs          : %u\nLog size                : %llu\n",
      static_cast<int>(diskNumber), h.versionMajor, h.versionMinor, disk, host, group, h.groupName,
      static_cast<unsigned long long>(h.logicalDiskStart), static_cast<unsigned long long>(h.logicalDiskSize),
      static_cast<unsigned long long>(h.logicalDiskSize >> mb), static_cast<unsigned long long>(h.configStart),
      static_cast<unsigned long long>(h.configSize), static_cast<unsigned long long>(h.configSize >> mb),
      static_cast<unsigned long long>(h.tocCount), static_cast<unsigned long long>(h.tocSize), h.configCount,
      static_cast<unsigned long long>(h.configSize), h.logCount, static_cast<unsigned long long>(h.logSize));
}

namespace {
const char* LayoutName(std::uint32_t layout) {
  switch (layout) {
    case kLdmLayoutUnknown: return "Unknown";
    case kLdmLayoutSimple: return "Simple";
    case kLdmLayoutSpanned: return "Spanned";
    case kLdmLayoutStriped: return "Striped";
    case kLdmLayoutMirrored: return "Mirrored";
    case kLdmLayoutRaid5: return "Raid5";
    default: return "Invalid";
  }
}
void DumpRecords(const char* title, const CLdmObject* head) {
  FDiskTrace("%s", title);
  for (const CLdmObject* o = head; o; o = o->m_pNext) {
    FDiskTrace("Flags 0x%02X\n", o->m_nFlags);
    TraceHexDump(o->m_pData, o->m_nDataLength);
  }
}
}  // namespace

// Prints the headers, the tree of volumes, the raw records and the per-disk tables, changing
// nothing in the database. The counts of parsed objects stand beside those stated in the database
// header, so a difference shows.
void DumpDatabase(const CLdmDatabase* db) {
  if (!db) return;
  const LdmVmdb& h = db->m_header;
  FDiskTrace(
      "\n============ LDM layout ==================================\nParsed %u disk groups\nParsed %u volumes     from %u\n"
      "Parsed %u components  from %u\nParsed %u partitions  from %u\nParsed %u disks       from %u\n",
      db->m_nGroups, db->m_nVolumes, static_cast<unsigned>(h.volumeRecords), db->m_nComponents,
      static_cast<unsigned>(h.componentRecords), db->m_nPartitions, static_cast<unsigned>(h.partitionRecords),
      db->m_nDisks, static_cast<unsigned>(h.diskRecords));
  const LdmTocBlock& t = db->m_toc;
  FDiskTrace(
      "\nTOC %d:\nSignature               : %c%c%c%c%c%c%c%c\nSequence                : 0x%llX\nVmdb start              : 0x%llX\n"
      "Vmdb size               : 0x%llX\nLog start               : 0x%llX\nLog size                : 0x%llX\n\n",
      static_cast<int>(db->m_nTocIndex), t.magic[0], t.magic[1], t.magic[2], t.magic[3], t.magic[4], t.magic[5],
      t.magic[6], t.magic[7], static_cast<unsigned long long>(t.sequence),
      static_cast<unsigned long long>(t.config.start), static_cast<unsigned long long>(t.config.size),
      static_cast<unsigned long long>(t.log.start), static_cast<unsigned long long>(t.log.size));
  char name[32] = {};
  std::memcpy(name, h.groupName, 31);
  FDiskTrace(
      "VMDB DATABASE HEADER:\nSignature               : %c%c%c%c\nStatus                  : 0x%X\nVblk size               : %d\n"
      "Vblk offset             : %d\nVersion                 : %d/%d\nNumber of VBLKs         : 0x%x\n"
      "Disk Group Name         : %s\nDisk Group Id           : %s\nCommited Sequence       : 0x%llx\n"
      "Pending  Sequence       : 0x%llx\n\n",
      h.magic[0], h.magic[1], h.magic[2], h.magic[3], static_cast<unsigned>(h.status), static_cast<int>(h.slotSize),
      static_cast<int>(h.firstSlotOffset), static_cast<int>(h.versionMajor), static_cast<int>(h.versionMinor),
      static_cast<unsigned>(h.slotCount), name, db->m_groupIdText, static_cast<unsigned long long>(h.committedSequence),
      static_cast<unsigned long long>(h.pendingSequence));
  if (const CLdmDiskGroup* g = db->m_pGroups) {
    FDiskTrace("DiskGroup  \"%s\"\n", g->m_szName);
    for (const CLdmVolume* v = g->m_pFirstVolume; v; v = v->m_pGroupNext) {
      char guid[40];
      GuidToText(v->m_guid, guid, sizeof guid);
      FDiskTrace("  Volume  \"%s\" - %s", v->m_szName, LayoutName(v->m_nLayout));
      if (v->m_pDriveHint) FDiskTrace(" [%s] ", NarrowName(v->m_pDriveHint, 63, nullptr));
      const auto size = static_cast<unsigned long long>(v->m_nSize);
      // Sizes are in 512-byte sectors: 4194304 of them are 4194304 / 2048 = 2048 MB and 4194304 /
      // 2097152 = 2 GB.
      FDiskTrace(" size 0x%llX sectors, (%llu MB, %llu GB)\n  GUID: %s\n", size, size / 2048, size / 2097152, guid);
      for (const CLdmComponent* c = v->m_pFirstComponent; c; c = c->m_pVolumeNext) {
        FDiskTrace("    Component \"%s\"\n", c->m_szName);
        for (const CLdmPartition* p = c->m_pFirstPartition; p; p = p->m_pComponentNext) {
          FDiskTrace("      Partition  \"%s\", Index %u, Offset 0x%08llX  Start 0x%08llX Size 0x%08llX (%llu MB)\n"
                     "        Disk \"%s\"",
                     p->m_szName, p->m_nColumn, static_cast<unsigned long long>(p->m_nVolumeOffset),
                     static_cast<unsigned long long>(p->m_nStart), static_cast<unsigned long long>(p->m_nSize),
                     static_cast<unsigned long long>(p->m_nSize) / 2048, p->m_pDisk ? p->m_pDisk->m_szName : "!!No disk!!");
          if (p->m_pDisk && p->m_pDisk->m_pAltName && p->m_pDisk->m_pAltName[0])
            FDiskTrace(" (%s)\n", NarrowName(p->m_pDisk->m_pAltName, 63, nullptr));
          else
            FDiskTrace("\n");
        }
      }
      FDiskTrace("\n");
    }
    FDiskTrace("\n");
  }
  DumpRecords("DiskGroups:\n", db->m_pGroups);
  DumpRecords("\nVolumes:\n", db->m_pVolumes);
  DumpRecords("\nComponents:\n", db->m_pComponents);
  DumpRecords("\nPartitions:\n", db->m_pPartitions);
  DumpRecords("\nDisks:\n", db->m_pDisks);
  for (const CLdmDisk* d = db->m_pDisks; d; d = static_cast<const CLdmDisk*>(d->m_pNext)) {
    // Needs MatchOpenedDisks and BuildDiskLists to have run: the first sets m_pOpened, without
    // which the disk is skipped, and the second links the chain printed here.
    if (!d->m_pOpened) continue;
    FDiskTrace("Dynamic partitions of disk %u (in 512 byte blocks)\n", d->m_pOpened->m_nDiskNumber);
    FDiskTrace("PartEntry#   StartingOffSet   PartitionLength   PartName\n");
    FDiskTrace("----------   --------------   ---------------   ---------\n");
    unsigned i = 0;
    for (const CLdmPartition* p = d->m_pFirstEntry; p; p = p->m_pDiskNext, ++i)
      FDiskTrace("  %7u  %16llX  %16llX   %s\n", i, static_cast<unsigned long long>(p->m_nStart),
                 static_cast<unsigned long long>(p->m_nSize), p->m_bFree ? "free" : p->m_szName);
    FDiskTrace("\n");
  }
  FDiskTrace("\n");
}
