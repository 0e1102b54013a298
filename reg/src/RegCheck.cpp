// Consistency check of a hive: the cell walk of every bin and, when asked,
// the whole key tree with its values, indexes and security cells.
#include <algorithm>
#include <vector>

#include "reg/src/RegHive.h"

using namespace regfmt;
using zbits::GetLE16;
using zbits::GetLE32;

namespace {
// Windows nests keys at most 512 deep; a deeper tree is damage, and the bound
// keeps a hostile hive from exhausting the stack.
constexpr int kMaxDepth = 512;

}  // namespace

EngineError CRegHive::Check(bool withKeys, RegHiveStats* stats) {
  RegHiveStats local;
  RegHiveStats* s = stats ? stats : &local;
  *s = RegHiveStats{};
  ZRETURN_IF_ERROR(CheckCells(s));
  if (!withKeys) return 0;
  if (!KeyAt(RootCell())) return REG_ERROR(regerr::kDamaged);
  // One bit per 8-byte cell position: a key reached twice (a loop or a key
  // listed in two indexes) is damage, and the walk stays linear.
  std::vector<std::uint8_t> seen(BinsSize() / 64 + 1, 0);
  std::uint32_t nameLen = 0, classLen = 0;
  return CheckKey(RootCell(), kNoCell, 0, s, seen.data(), &nameLen, &classLen);
}

EngineError CRegHive::CheckValues(const RegKeyRecord& k, RegHiveStats* stats) {
  RegCell list = Cell(k.valueList);
  if (!list || list.size / 4 < k.valueCount) return REG_ERROR(regerr::kDamaged);
  std::uint32_t maxName = 0, maxData = 0;
  for (std::uint32_t i = 0; i < k.valueCount; ++i) {
    RegCell vc = ValueAt(GetLE32(list.data + 4 * i));
    if (!vc) return REG_ERROR(regerr::kDamaged);
    RegValueRecord v{};
    (void)LoadRecord(v, vc.data, vc.size);
    maxName = std::max<std::uint32_t>(maxName, v.nameLength);
    std::uint32_t len = v.dataLength & ~kResidentBit;
    maxData = std::max(maxData, len);
    const std::uint8_t* data = nullptr;
    if (v.dataLength & kResidentBit) {
      if (len > 4) return REG_ERROR(regerr::kDamaged);
      data = vc.data + offsetof(RegValueRecord, data);
    } else if (len != 0) {
      RegCell dc = Cell(v.data);
      if (!dc) return REG_ERROR(regerr::kDamaged);
      if (IsBigData(v, dc)) {
        RegBigDataRecord db{};
        (void)LoadRecord(db, dc.data, dc.size);
        if (db.segmentCount == 0) return REG_ERROR(regerr::kDamaged);
        if (db.segmentCount == 1) m_file->Log(0, "Big data contains only one chunk. Error?\n");
        RegCell segs = Cell(db.segmentList);
        if (!segs || segs.size / 4 < db.segmentCount) return REG_ERROR(regerr::kDamaged);
        std::uint64_t total = 0;
        for (std::uint32_t j = 0; j < db.segmentCount; ++j) {
          RegCell seg = Cell(GetLE32(segs.data + 4 * j));
          if (!seg) return REG_ERROR(regerr::kDamaged);
          total += std::min(seg.size, kBigDataThreshold);
          if (db.segmentCount == 1) data = seg.size >= len ? seg.data : nullptr;
        }
        if (total < len) m_file->Log(0, "Big data corrupted\n");
      } else {
        if (dc.size < len) return REG_ERROR(regerr::kDamaged);
        data = dc.data;
      }
    }
    if (data || len == 0) {
      std::uint32_t t = v.type;
      std::uint32_t even = len & ~1u;
      if ((t == 4 || t == 5) && len != 4) m_file->Log(0, "Size of DWORD value is not 32 bit!\n");
      if (t == 11 && len != 8) m_file->Log(0, "Size of QWORD value is not 64 bit!\n");
      if (t == 7 && (even < 4 || GetLE16(data + even - 4) != 0))
        m_file->Log(0, "REG_MULTI_SZ is not double zero terminated\n");
      if ((t == 1 || t == 2 || t == 7) && (even < 2 || GetLE16(data + even - 2) != 0))
        m_file->Log(0, "String are not zero terminated\n");
    }
  }
  stats->values += static_cast<std::int32_t>(k.valueCount);
  if (k.maxValueName < maxName) m_file->Log(0, "max value name length is incorrect\n");
  if (k.maxValueData < maxData) m_file->Log(0, "max value length is incorrect\n");
  return 0;
}

EngineError CRegHive::CheckLeaf(std::uint32_t leaf, std::uint32_t key, int depth, RegHiveStats* stats,
                                std::uint8_t* seen, std::uint32_t* count, std::uint32_t* maxName,
                                std::uint32_t* maxClass) {
  RegCell c = Cell(leaf);
  if (!c || c.size < 4) return REG_ERROR(regerr::kDamaged);
  std::uint16_t sig = GetLE16(c.data);
  std::uint32_t es = 0;
  if (sig == kSigLi) es = 4;
  else if (sig == kSigLf || sig == kSigLh) es = 8;
  else return REG_ERROR(regerr::kDamaged);
  std::uint32_t n = GetLE16(c.data + 2);
  if (4 + std::uint64_t{n} * es > c.size) return REG_ERROR(regerr::kDamaged);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t sub = GetLE32(c.data + 4 + i * es);
    if (sub == 0 || !KeyAt(sub)) return REG_ERROR(regerr::kDamaged);
    std::uint32_t nl = 0, cl = 0;
    ZRETURN_IF_ERROR(CheckKey(sub, key, depth + 1, stats, seen, &nl, &cl));
    *maxName = std::max(*maxName, nl);
    *maxClass = std::max(*maxClass, cl);
    if (sig == kSigLf && i > 0) {
      int d = 0;
      for (int j = 0; j < 4 && d == 0; ++j)
        d = static_cast<int>(RegUpcase(c.data[4 + (i - 1) * 8 + 4 + j])) -
            static_cast<int>(RegUpcase(c.data[4 + i * 8 + 4 + j]));
      if (d > 1) m_file->Log(0, "\"lf\" index is not sorted!\n");
    }
  }
  *count += n;
  return 0;
}

EngineError CRegHive::CheckKey(std::uint32_t key, std::uint32_t parent, int depth, RegHiveStats* stats,
                               std::uint8_t* seen, std::uint32_t* nameLen, std::uint32_t* classLen) {
  if (depth > kMaxDepth) return REG_ERROR(regerr::kDamaged);
  RegCell kc = KeyAt(key);
  if (!kc) return REG_ERROR(regerr::kDamaged);
  std::uint32_t bit = key / 8;
  if (seen[bit / 8] & (1u << (bit % 8))) return REG_ERROR(regerr::kDamaged);
  seen[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  RegKeyRecord k = LoadKeyRecord(kc);
  if (k.flags & kKeyRoot) {
    if (parent != kNoCell) return REG_ERROR(regerr::kDamaged);
  } else if (k.parent != parent || parent == kNoCell) {
    return REG_ERROR(regerr::kDamaged);
  }
  *nameLen = k.nameLength;
  *classLen = k.classLength;
  if (k.classLength != 0) {
    RegCell cc = Cell(k.classCell);
    if (!cc || cc.size < k.classLength) return REG_ERROR(regerr::kDamaged);
  }
  if (k.security != kNoCell) {
    RegCell sk = SecurityAt(k.security);
    if (!sk || sk.size - sizeof(RegSecurityRecord) < GetLE32(sk.data + offsetof(RegSecurityRecord, descriptorSize)))
      return REG_ERROR(regerr::kDamaged);
  }
  if (k.valueCount != 0) ZRETURN_IF_ERROR(CheckValues(k, stats));
  if (k.subkeyCount != 0) {
    RegCell ic = Cell(k.subkeyIndex);
    if (!ic || ic.size < 4) return REG_ERROR(regerr::kDamaged);
    std::uint32_t count = 0, maxName = 0, maxClass = 0;
    if (GetLE16(ic.data) == kSigRi) {
      std::uint32_t n = GetLE16(ic.data + 2);
      if (4 + std::uint64_t{n} * 4 > ic.size) return REG_ERROR(regerr::kDamaged);
      for (std::uint32_t i = 0; i < n; ++i)
        ZRETURN_IF_ERROR(CheckLeaf(GetLE32(ic.data + 4 + 4 * i), key, depth, stats, seen, &count, &maxName,
                                   &maxClass));
    } else {
      ZRETURN_IF_ERROR(CheckLeaf(ic.offset, key, depth, stats, seen, &count, &maxName, &maxClass));
    }
    // A walk by the count would run past the list (or stop short of it).
    if (count != k.subkeyCount) {
      m_file->Log(0, "Incorrect subkeys count");
      return REG_ERROR(regerr::kDamaged);
    }
    if (k.maxSubkeyClass < maxClass) m_file->Log(0, "max class name length is incorrect\n");
    if (k.maxSubkeyName < maxName) m_file->Log(0, "max key name length is incorrect\n");
  }
  ++stats->keys;
  return 0;
}
