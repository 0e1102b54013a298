#include "vavezu/ntfs/SecureStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/Packed.h"
#include "vavezu/ntfs/NtfsFileAccess.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace {

constexpr char16_t kSds[] = u"$SDS";
constexpr char16_t kSii[] = u"$SII";
constexpr char16_t kSdh[] = u"$SDH";
constexpr std::uint32_t kNameLength = 4;
constexpr std::uint64_t kMirrorDistance = 0x40000;  // each 256 KiB block of $SDS is followed by its copy
constexpr std::uint32_t kSdsHeader = 20;            // hash, id, offset (64 bits), length
constexpr std::uint32_t kIndexRootFields = 16;           // before the index header in $INDEX_ROOT
constexpr std::uint16_t kSubnode = 1, kLastEntry = 2;
constexpr int kMaxSecureIndexDepth = 32;

struct Value {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  ~Value() { std::free(data); }
};

int ReadNamed(NtfsFile* file, std::uint32_t type, const char16_t* name, Value* v, bool optional) {
  const int rc = NtfsFileReadNamedAttr(file, type, name, kNameLength, &v->data, &v->size);
  if (rc == kNtfsNoAttribute && optional) return 0;
  return rc;
}

// One index of $Secure, its blocks' fixups undone in a working copy; the
// entries in key order, as places in the root's or the blocks' bytes.
class CViewIndex {
 public:
  CViewIndex(Value* root, Value* blocks, std::uint32_t clusterSize, std::uint32_t keyLength)
      : m_root(root), m_blocks(blocks), m_clusterSize(clusterSize), m_keyLength(keyLength) {}

  bool Load() {
    if (m_root->size < kIndexRootFields + 16) return false;
    m_blockSize = zbits::GetLE32(m_root->data + 8);
    if (m_blockSize < 512 || m_blockSize % 512 != 0 || m_blockSize > 0x10000) return false;
    return Walk(m_root->data + kIndexRootFields, m_root->size - kIndexRootFields, 0);
  }
  const std::vector<std::uint8_t*>& Entries() const { return m_entries; }
  std::uint8_t* Key(std::uint8_t* e) const { return e + 16; }
  std::uint8_t* Data(std::uint8_t* e) const { return e + zbits::GetLE16(e); }
  std::uint32_t DataLength(std::uint8_t* e) const { return zbits::GetLE16(e + 2); }
  // The fixups of every block visited are put back for writing.
  void Protect() {
    for (std::uint64_t at : m_visited) {
      std::uint8_t* b = m_blocks->data + at;
      const std::uint16_t usaOffset = zbits::GetLE16(b + 4), usaCount = zbits::GetLE16(b + 6);
      const std::uint16_t usn = zbits::GetLE16(b + usaOffset);
      for (std::uint16_t i = 1; i < usaCount; ++i) {
        std::uint8_t* end = b + i * 512 - 2;
        std::memcpy(b + usaOffset + 2 * i, end, 2);
        zbits::PutLE16(end, usn);
      }
    }
  }

 private:
  // The entries of one node (header at `node`), children first.
  bool Walk(std::uint8_t* node, std::uint32_t room, int depth) {
    if (depth > kMaxSecureIndexDepth || room < 16) return false;
    const std::uint32_t first = zbits::GetLE32(node), used = zbits::GetLE32(node + 4);
    if (first < 16 || used > room || first >= used) return false;
    for (std::uint32_t at = first; at < used;) {
      std::uint8_t* e = node + at;
      if (used - at < 16) return false;
      const std::uint16_t length = zbits::GetLE16(e + 8), flags = zbits::GetLE16(e + 12);
      if (length < 16 || length % 8 != 0 || length > used - at) return false;
      if (flags & kSubnode) {
        if (length < 24 || !m_blocks->data) return false;
        if (!Child(zbits::GetLE64(e + length - 8), depth)) return false;
      }
      if (flags & kLastEntry) return true;
      const std::uint16_t dataOffset = zbits::GetLE16(e), dataLength = zbits::GetLE16(e + 2);
      if (zbits::GetLE16(e + 10) != m_keyLength || 16u + m_keyLength > length || dataOffset < 16u + m_keyLength ||
          std::uint32_t{dataOffset} + dataLength > length || dataLength < kSdsHeader)
        return false;
      m_entries.push_back(e);
      at += length;
    }
    return false;  // no last entry
  }

  bool Child(std::uint64_t vcn, int depth) {
    const std::uint64_t at = m_blockSize >= m_clusterSize ? vcn * m_clusterSize : vcn * 512;
    if (at % m_blockSize != 0 || at + m_blockSize > m_blocks->size || !m_visited.insert(at).second) return false;
    std::uint8_t* b = m_blocks->data + at;
    if (std::memcmp(b, "INDX", 4) != 0) return false;
    const std::uint16_t usaOffset = zbits::GetLE16(b + 4), usaCount = zbits::GetLE16(b + 6);
    if (usaCount != m_blockSize / 512 + 1 || usaOffset < 40 || usaOffset + 2u * usaCount > m_blockSize) return false;
    const std::uint16_t usn = zbits::GetLE16(b + usaOffset);
    for (std::uint16_t i = 1; i < usaCount; ++i) {
      std::uint8_t* end = b + i * 512 - 2;
      if (zbits::GetLE16(end) != usn) return false;  // a torn block
      std::memcpy(end, b + usaOffset + 2 * i, 2);
    }
    return Walk(b + ntfs::kIndexBlockHeader, m_blockSize - ntfs::kIndexBlockHeader, depth + 1);
  }

  Value* m_root;
  Value* m_blocks;
  std::uint32_t m_clusterSize, m_keyLength, m_blockSize = 0;
  std::set<std::uint64_t> m_visited;
  std::vector<std::uint8_t*> m_entries;
};

struct SdhKey {
  std::uint32_t hash, id;
  bool operator<(const SdhKey& o) const { return hash != o.hash ? hash < o.hash : id < o.id; }
};

}  // namespace

std::uint32_t NtfsSecurityHash(const std::uint8_t* descriptor, std::uint32_t length) {
  std::uint32_t hash = 0;
  for (std::uint32_t i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + zbits::GetLE32(descriptor + i);
  return hash;
}

int NtfsRewriteSecureDescriptors(NtfsVolumeHandle* volume, NtfsDescriptorEditor editor, void* context,
                                 std::uint32_t* changed) {
  if (changed) *changed = 0;
  if (!volume || !volume->volume || !editor) return kNtfsBadArgument;
  NtfsFile* file = nullptr;
  if (const int rc = NtfsFileOpenRef(volume, CUInt64(ntfs::kSecureRecord), &file)) return rc;
  struct Closer {
    NtfsFile** f;
    ~Closer() { NtfsFileClose(f); }
  } closer{&file};

  // Everything is read and checked before anything is written.
  Value sds, siiRoot, siiBlocks, sdhRoot, sdhBlocks;
  if (const int rc = ReadNamed(file, ntfs::kData, kSds, &sds, false)) return rc;
  if (const int rc = ReadNamed(file, ntfs::kIndexRoot, kSii, &siiRoot, false)) return rc;
  if (const int rc = ReadNamed(file, ntfs::kIndexAllocation, kSii, &siiBlocks, true)) return rc;
  if (const int rc = ReadNamed(file, ntfs::kIndexRoot, kSdh, &sdhRoot, false)) return rc;
  if (const int rc = ReadNamed(file, ntfs::kIndexAllocation, kSdh, &sdhBlocks, true)) return rc;
  const std::uint32_t clusterSize = volume->volume->GetClusterSize();
  CViewIndex sii(&siiRoot, &siiBlocks, clusterSize, 4), sdh(&sdhRoot, &sdhBlocks, clusterSize, 8);
  if (!sii.Load() || !sdh.Load() || sii.Entries().size() != sdh.Entries().size()) return kSecureDamaged;

  // Each listed descriptor: its header in $SDS must agree with $SII.
  std::map<std::uint32_t, std::uint32_t> newHash;  // id -> hash after the edit
  std::uint32_t edited = 0;
  for (std::uint8_t* e : sii.Entries()) {
    const std::uint8_t* d = sii.Data(e);
    const std::uint32_t hash = zbits::GetLE32(d), id = zbits::GetLE32(d + 4), length = zbits::GetLE32(d + 16);
    const std::uint64_t offset = zbits::GetLE64(d + 8);
    if (zbits::GetLE32(sii.Key(e)) != id || newHash.count(id) || length < kSdsHeader + 20 ||
        offset % 16 != 0 || offset + length > sds.size || (offset % (2 * kMirrorDistance)) + length > kMirrorDistance ||
        std::memcmp(sds.data + offset, d, kSdsHeader) != 0)
      return kSecureDamaged;
    std::uint8_t* descriptor = sds.data + offset + kSdsHeader;
    const std::uint32_t bytes = length - kSdsHeader;
    if (NtfsSecurityHash(descriptor, bytes) != hash) return kSecureDamaged;
    std::uint32_t now = hash;
    if (editor(descriptor, bytes, context)) {
      now = NtfsSecurityHash(descriptor, bytes);
      zbits::PutLE32(sds.data + offset, now);
      // The mirror copy, where the stream holds one, follows.
      if (offset + kMirrorDistance + length <= sds.size)
        std::memcpy(sds.data + offset + kMirrorDistance, sds.data + offset, length);
      ++edited;
    }
    newHash[id] = now;
  }
  if (edited == 0) return 0;

  // $SII keeps its order; its records take the new hashes.
  for (std::uint8_t* e : sii.Entries()) zbits::PutLE32(sii.Data(e), newHash[zbits::GetLE32(sii.Key(e))]);
  // $SDH is ordered by hash: its entries are sorted again and laid into
  // the same places in key order, so every node keeps its size.
  std::vector<std::pair<SdhKey, std::vector<std::uint8_t>>> sorted;
  for (std::uint8_t* e : sdh.Entries()) {
    const std::uint32_t id = zbits::GetLE32(sdh.Key(e) + 4);
    auto it = newHash.find(id);
    if (it == newHash.end() || zbits::GetLE32(sdh.Data(e) + 4) != id || sdh.DataLength(e) != sdh.DataLength(sdh.Entries()[0]))
      return kSecureDamaged;
    std::vector<std::uint8_t> data(sdh.Data(e), sdh.Data(e) + sdh.DataLength(e));
    zbits::PutLE32(data.data(), it->second);
    sorted.push_back({{it->second, id}, std::move(data)});
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    std::uint8_t* e = sdh.Entries()[i];
    zbits::PutLE32(sdh.Key(e), sorted[i].first.hash);
    zbits::PutLE32(sdh.Key(e) + 4, sorted[i].first.id);
    std::memcpy(sdh.Data(e), sorted[i].second.data(), sorted[i].second.size());
  }
  sii.Protect();
  sdh.Protect();

  struct Write {
    std::uint32_t type;
    const char16_t* name;
    Value* value;
  } writes[] = {{ntfs::kData, kSds, &sds},
                {ntfs::kIndexRoot, kSii, &siiRoot},
                {ntfs::kIndexAllocation, kSii, &siiBlocks},
                {ntfs::kIndexRoot, kSdh, &sdhRoot},
                {ntfs::kIndexAllocation, kSdh, &sdhBlocks}};
  for (const Write& w : writes) {
    if (!w.value->data) continue;
    if (const int rc = NtfsFileWriteNamedAttr(file, w.type, w.name, kNameLength, w.value->data, w.value->size))
      return rc;
  }
  if (changed) *changed = edited;
  return 0;
}
