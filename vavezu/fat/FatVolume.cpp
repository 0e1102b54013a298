/*
 * Opens a FAT volume from its boot sector, walks its folder tree and cluster chains, checks the
 * allocation table against what the tree reaches, and picks free clusters from a caller's bitmap.
 * Open has to succeed first, since it sets the geometry, the table and the bitmap that the rest
 * relies on. A scan recurses folder by folder with one shared folder buffer, current entry and
 * path, and marks the clusters of each chain in the bitmap, which is then compared with the table.
 * Sector numbers are relative to the volume's start; cluster numbers begin at 2, and
 * m_clusterLimit is one past the last.
 */
#include "vavezu/fat/FatVolume.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "common/Bitmap.h"
#include "common/FatRecords.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreReport.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/fat/fat"

namespace {

// The published rule: fewer than 4,085 clusters is FAT12. The type text of
// the boot sector is a label and decides nothing.
constexpr std::uint32_t kFat12Clusters = 4085;
// Bounds the long name of an entry (20 pieces of 13 characters) as well as the path a scan builds.
constexpr std::uint32_t kMaxPath = 260;

// Bitmaps hold the lowest number in the lowest bit: cluster 10 is bit 2 of byte 1. None of these
// three helpers checks the index against the size.
bool IsBitSet(const std::vector<std::uint8_t>& bits, std::uint32_t i) { return (bits[i / 8] >> (i % 8)) & 1; }
void SetBit(std::vector<std::uint8_t>& bits, std::uint32_t i) { bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8)); }
bool Used(const std::uint8_t* bitmap, std::uint32_t i) { return (bitmap[i / 8] >> (i % 8)) & 1; }

// Copies 8.3 name bytes without their trailing blanks.
std::size_t TrimmedCopy(char* out, const char* in, std::size_t n) {
  while (n && in[n - 1] == ' ') --n;
  // No terminator is written. The result is the trimmed length, 0 for an all-blank field, and the
  // caller uses it to end the string.
  std::memcpy(out, in, n);
  return n;
}

}  // namespace

// ---- table access ----

std::uint32_t CFatVolume::FindReferrer(std::uint32_t value, std::uint32_t hint) {
  // The result 0 means no entry holds the value, as real clusters start at 2. A hint of 0 must not
  // get past this line: the subtraction for the downward search would wrap.
  if (hint <= 1) return 0;
  for (std::uint32_t c = hint; c < m_clusterLimit; ++c)
    if (GetFatEntry(c) == value) return c;
  // The upward pass covered the hint and all above it, so this one starts just below. With hint 10
  // and limit 100 the order is 10 to 99, then 9 down to 2. A hint past the volume starts at the
  // last cluster.
  for (std::uint32_t c = std::min(hint, m_clusterLimit) - 1; c >= 2; --c)
    if (GetFatEntry(c) == value) return c;
  return 0;
}

// The value comes first here and the cluster second, the reverse of the table's own SetEntry.
void CFatVolume::SetFatEntry(std::uint32_t value, std::uint32_t cluster) { m_table->SetEntry(cluster, value); }
void CFatVolume::SetDirty(bool dirty) { m_table->SetCleanBit(dirty); }
std::uint32_t CFatVolume::GetFatEntry(std::uint32_t cluster) { return m_table->GetEntry(cluster); }
EngineError CFatVolume::FlushFat(bool) { return m_table->Flush(); }

// Cuts the path back to base, which drops the name of the previous entry, then adds a backslash
// and the short name. The scan passes 261 - base as room, so the result stays within 259
// characters.
void CFatVolume::MakePath(std::string* dest, std::size_t base, std::size_t room, bool) {
  dest->resize(std::min(base, dest->size()));
  if (room <= 2 || m_current.shortName[0] == 0) return;
  std::string part = "\\";
  part += m_current.shortName;
  if (part.size() > room - 2) part.resize(room - 2);
  *dest += part;
}

// Accepts everything. The scan calls it with null for a FAT32 root and then for each file or
// folder once its chain is checked; an error returned from here ends the scan.
EngineError CFatVolume::OnEntry(const FatCurrentEntry*) { return zerr::kSuccess; }

EngineError CFatVolume::ReadWriteSectors(std::uint32_t sector, std::uint32_t count, void* buffer, std::uint32_t flags) {
  // The flags given to Open are added to writes and never to reads. The sum below is made in 64
  // bits, so a volume near the end of the 32-bit sector range does not wrap.
  if (flags & bio::kAbsWrite) flags |= m_writeFlags;
  return ZNTFS_PASS(AbsRW(flags, &m_drive, std::uint64_t{m_volumeStart} + sector, count, buffer));
}

EngineError CFatVolume::ReadWriteClusters(std::uint32_t cluster, std::uint32_t count, void* buffer,
                                          std::uint32_t flags) {
  // Subtracting from the limit avoids an overflow of cluster + count. With limit 100, a transfer
  // from cluster 98 may cover at most 2 clusters.
  if (cluster < 2 || cluster >= m_clusterLimit || count > m_clusterLimit - cluster) return ZNTFS_FAIL(80);
  return ReadWriteSectors(ClusterToSector(cluster), count * m_sectorsPerCluster, buffer, flags);
}

// ---- opening ----

EngineError CFatVolume::Open(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags, bool windowed,
                             bool allowFat12) {
  m_writeFlags = writeFlags;
  m_volumeStart = volumeStart;
  if (const EngineError e = GetDriveParameters(disk, &m_drive, 0)) return ZNTFS_PASS(e);
  std::uint8_t boot[512];
  ZNTFS_RETURN_IF_ERROR(AbsRW(bio::kAbsRetry, &m_drive, volumeStart, 1, boot));
  Fat32BootSector bs{};
  if (!LoadRecord(bs, boot, sizeof boot)) return ZNTFS_FAIL(80);
  // The 16-bit count is used when it is not zero; larger volumes leave it 0 and use the 32-bit
  // one.
  m_totalSectors = bs.bpb.totalSectors16 ? bs.bpb.totalSectors16.Get() : bs.bpb.totalSectors32.Get();
  m_sectorsPerCluster = bs.bpb.sectorsPerCluster;
  m_clusterBytes = m_sectorsPerCluster * 512;
  m_fatCount = bs.bpb.fatCount;
  m_reservedSectors = bs.bpb.reservedSectors;
  const std::uint32_t spc = m_sectorsPerCluster;
  // The sector arithmetic here is fixed to 512 bytes. A power of two shares no bit with the number
  // below it: 8 & 7 is 0, while 6 & 5 is 4 and is refused.
  if (bs.bpb.bytesPerSector != 512 || spc == 0 || (spc & (spc - 1)) || m_fatCount == 0 || m_reservedSectors == 0)
    return ZNTFS_FAIL(55);
  // No fixed root entries means FAT32, whose root is an ordinary cluster chain. The 16-bit table
  // size must then be 0 too.
  if (bs.bpb.rootEntries == 0) {
    if (bs.bpb.fatSectors16 != 0) return ZNTFS_FAIL(101);
    m_fatType = fscore::kFatType32;
    m_fatSectors = bs.fatSectors32;
    m_firstDataSector = m_reservedSectors + m_fatSectors * m_fatCount;
    m_rootCluster = bs.rootCluster;
    m_rootEntries = 0;
  } else {
    m_fatType = fscore::kFatType16;
    m_fatSectors = bs.bpb.fatSectors16;
    m_rootSector = m_reservedSectors + m_fatSectors * m_fatCount;
    m_rootCluster = 0;
    m_rootEntries = bs.bpb.rootEntries;
    // The fixed root lies between the tables and the data, rounded up to whole sectors: 512
    // entries of 32 bytes take 32 sectors.
    m_firstDataSector = m_rootSector + (m_rootEntries * 32u + 511) / 512;
  }
  // Also keeps the subtraction that gives the cluster count from wrapping.
  if (m_fatSectors == 0 || m_firstDataSector >= m_totalSectors) return ZNTFS_FAIL(55);
  // A volume that claims more sectors than its disk holds past its start:
  // its table and chains would be followed over sectors that are not there.
  const std::uint64_t diskSectors = GetDiskSizeSectors(m_drive.driveNumber - bio::kDriveBase);
  // The first test protects the subtraction in the second, which in turn avoids adding two 32-bit
  // numbers that could overflow.
  if (diskSectors <= volumeStart || m_totalSectors > diskSectors - volumeStart) return ZNTFS_FAIL(55);
  // Sectors at the end that do not fill a whole cluster are left out.
  const std::uint32_t clusters = (m_totalSectors - m_firstDataSector) / spc;
  if (clusters == 0) return ZNTFS_FAIL(55);
  // FAT12 and FAT16 look alike up to this point and differ by cluster count alone. There is no
  // whole-table form for FAT12, so the windowed one is forced.
  if (m_fatType == fscore::kFatType16 && clusters < kFat12Clusters) {
    if (!allowFat12) return ZNTFS_FAIL(80);
    m_fatType = fscore::kFatType12;
    windowed = true;
  }
  // The table must have an entry for every cluster.
  const std::uint64_t entries = m_fatType == fscore::kFatType32   ? std::uint64_t{m_fatSectors} * 128
                                : m_fatType == fscore::kFatType16 ? std::uint64_t{m_fatSectors} * 256
                                                                  : std::uint64_t{m_fatSectors} * 1024 / 3;
  // A sector holds 128 entries of 32 bits or 256 of 16; for 12 bits, 9 sectors hold 9 * 1024 / 3 =
  // 3072. The 2 added are entries 0 and 1, which describe no cluster.
  if (entries < std::uint64_t{clusters} + 2) return ZNTFS_FAIL(55);
  if (m_fatType == fscore::kFatType32) {
    if (m_rootCluster < 2 || m_rootCluster >= clusters + 2) return ZNTFS_FAIL(87);
    m_rootSector = ClusterToSector(m_rootCluster);
  }
  // The table takes an absolute sector, unlike ReadWriteSectors, so the volume's start is added
  // here.
  m_table.reset(CreateFatTable(m_drive, m_fatType, volumeStart + m_reservedSectors, m_fatSectors, windowed, false));
  if (!m_table) return ZNTFS_FAIL(2);
  m_clusterLimit = clusters + 2;
  // Rounded up to whole bytes: a limit of 2850 gives 2856 bits in 357 bytes.
  m_bitmapBits = (m_clusterLimit + 7) / 8 * 8;
  try {
    m_bitmap.assign(m_bitmapBits / 8, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return zerr::kSuccess;
}

// ---- chains ----

std::uint32_t CFatVolume::ContiguousRunLength(std::uint32_t first, std::uint32_t* next) {
  // Counts clusters while each entry names the very next one, and hands out the entry that broke
  // the run: an end mark or the start of the next run. With 5 to 6, 6 to 7 and 7 to 20, a start at
  // 5 gives 3 and next 20. The first cluster is not checked, so callers do that.
  std::uint32_t n = 0, c = first, v = 0;
  do {
    v = GetFatEntry(c);
    ++n;
    ++c;
  } while (c < m_clusterLimit && v == c);
  if (next) *next = v;
  return n;
}

EngineError CFatVolume::ChainLength(std::uint32_t first, std::uint32_t* length, std::uint32_t* fragments) {
  std::uint32_t total = 0, runs = 0, c = first;
  while (true) {
    // Tested for the start and for each later link. A 0 is reported apart from other values
    // outside the volume.
    if (c < 2 || c >= m_clusterLimit) return ZNTFS_FAIL(c == 0 ? 87 : 44);
    std::uint32_t next = 0;
    total += ContiguousRunLength(c, &next);
    ++runs;
    // A chain longer than the volume has clusters loops.
    if (total >= m_clusterLimit) return ZNTFS_FAIL(44);
    if (FatIsEndOfChain(next)) break;
    c = next;
  }
  if (length) *length = total;
  if (fragments) *fragments = runs;
  return zerr::kSuccess;
}

std::uint32_t CFatVolume::ClusterAtOffset(std::uint32_t first, std::uint32_t byteOffset) {
  // Walks the chain run by run. With 4096-byte clusters, offset 20000 is index 4; if the chain is
  // 3 clusters from 5 and then a run from 20, the answer is 20 + (4 - 3) = 21. The result is 0
  // when the chain ends or breaks before the offset.
  std::uint32_t index = byteOffset / m_clusterBytes, before = 0, c = first;
  while (c >= 2 && c < m_clusterLimit && before < m_clusterLimit) {
    std::uint32_t next = 0;
    const std::uint32_t n = ContiguousRunLength(c, &next);
    if (index < before + n) return c + (index - before);
    before += n;
    if (FatIsEndOfChain(next)) break;
    c = next;
  }
  return 0;
}

EngineError CFatVolume::ReadChain(std::uint32_t first, std::vector<std::uint8_t>* buffer, std::uint32_t* size) {
  if (first >= m_clusterLimit || !buffer) return ZNTFS_FAIL(80);
  std::uint32_t length = 0;
  ZNTFS_RETURN_IF_ERROR(ChainLength(first, &length, nullptr));
  try {
    buffer->resize(std::size_t{length} * m_clusterBytes);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  std::size_t at = 0;
  std::uint32_t c = first;
  while (true) {
    std::uint32_t next = 0;
    const std::uint32_t n = ContiguousRunLength(c, &next);
    // The chain is followed a second time here, after the buffer was sized from the first pass; a
    // longer answer now must not write past its end.
    if (at + std::size_t{n} * m_clusterBytes > buffer->size()) return ZNTFS_FAIL(80);
    ZNTFS_RETURN_IF_ERROR(ReadWriteClusters(c, n, buffer->data() + at, bio::kAbsRetry));
    at += std::size_t{n} * m_clusterBytes;
    if (FatIsEndOfChain(next)) break;
    c = next;
  }
  if (size) *size = static_cast<std::uint32_t>(at);
  return zerr::kSuccess;
}

EngineError CFatVolume::CheckEntryCluster(std::uint32_t cluster, std::uint32_t size, bool isDirectory, bool isDotDot) {
  // A folder has size 0 and a first cluster of 2 or more, except that ".." may give 0 for the
  // root. A file with content needs a cluster of 2 or more; an empty one must have none, for which
  // 0 and 1 are both accepted.
  if (isDirectory) {
    if (size != 0 || (cluster < 2 && !(isDotDot && cluster == 0))) return ZNTFS_FAIL(87);
  } else if (size != 0 ? cluster < 2 : cluster > 1) {
    return ZNTFS_FAIL(87);
  }
  return zerr::kSuccess;
}

EngineError CFatVolume::CheckChain(std::uint32_t first, std::uint32_t size, bool isDirectory) {
  ZNTFS_RETURN_IF_ERROR(CheckEntryCluster(first, size, isDirectory, false));
  if (!isDirectory && size == 0) return zerr::kSuccess;
  std::uint32_t count = 0;
  for (std::uint32_t c = first; !FatIsEndOfChain(c);) {
    if (c < 2) return ZNTFS_FAIL(87);
    // A link that leaves the volume, a bad cluster inside a chain and a
    // cluster that a chain reaches a second time (a cross-link or a loop)
    // are allocation errors: the table cannot be trusted.
    if (c >= m_clusterLimit || c == fscore::kFatBad || IsBitSet(m_bitmap, c)) return ZNTFS_FAIL(44);
    // The marks stay for the whole scan, which is how chains of different files are found to share
    // a cluster. As each step marks a new cluster, the loop ends even on a circular chain.
    SetBit(m_bitmap, c);
    ++count;
    c = GetFatEntry(c);
  }
  if (m_table->Failed()) return ZNTFS_FAIL(44);
  // The chain must be exactly as long as the size needs: 5000 bytes in 4096-byte clusters take 2.
  // The 64-bit sum keeps sizes near 4 GB from wrapping.
  if (m_checkLevel == 2 && m_fatType == fscore::kFatType32 && !isDirectory &&
      count != (std::uint64_t{size} + m_clusterBytes - 1) / m_clusterBytes)
    return ZNTFS_FAIL(87);
  m_usedClusters += count;
  return zerr::kSuccess;
}

// ---- directories ----

EngineError CFatVolume::LoadDirectory(std::uint32_t cluster, std::uint32_t index) {
  if (cluster != m_loadedDir) {
    // Forgotten before the read, so that a failure halfway does not leave a partly filled buffer
    // that passes for a loaded folder.
    m_loadedDir = 0xFFFFFFFF;
    if (m_fatType == fscore::kFatType32 || cluster != 0) {
      ZNTFS_RETURN_IF_ERROR(ReadChain(cluster, &m_dirBuffer, nullptr));
    } else {
      const std::uint32_t sectors = (m_rootEntries * 32u + 511) / 512;
      try {
        m_dirBuffer.resize(std::size_t{sectors} * 512);
      } catch (const std::bad_alloc&) {
        return ZNTFS_FAIL(2);
      }
      ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(m_rootSector, sectors, m_dirBuffer.data(), bio::kAbsRetry));
    }
    m_loadedDir = cluster;
    m_dirEnd = m_dirBuffer.size() / 32 * 32;
  }
  // The index is the number of 32-byte entries to skip. One equal to the entry count is allowed,
  // and NextEntry then finds nothing.
  if (std::size_t{index} * 32 > m_dirEnd) return ZNTFS_FAIL(80);
  m_nextOffset = std::size_t{index} * 32;
  return zerr::kSuccess;
}

EngineError CFatVolume::NextEntry(bool* found, std::uint32_t* index, bool skipDots) {
  *found = false;
  // Success with found left false means the end of the folder. The entry itself is returned in
  // m_current, which the next call overwrites.
  const std::uint8_t* buf = m_dirBuffer.data();
  while (m_nextOffset < m_dirEnd) {
    std::size_t at = m_nextOffset;
    const std::uint8_t* e = buf + at;
    // A 0 byte ends the directory: what follows it is stale.
    if (e[0] == 0) {
      m_nextOffset = m_dirEnd;
      return zerr::kSuccess;
    }
    m_nextOffset = at + 32;
    if (e[0] == kFatDeletedEntry) continue;
    m_current.longName[0] = 0;
    if (e[11] == kFatAttrLongName) {
      const std::uint32_t n = e[0] & 0x3F;
      // The low six bits of the first byte give the number of pieces; the one added is the short
      // entry that has to follow them inside the buffer.
      if (n == 0 || n > 20 || at + std::size_t{n + 1} * 32 > m_dirEnd) return ZNTFS_FAIL(87);
      // The pieces are stored last part first. A piece that begins as the
      // end of the folder or as a deleted entry is where every other reader
      // (a resize, a defragmentation) stops or skips.
      for (std::uint32_t k = 0; k < n; ++k) {
        // With three pieces, k = 0 reads the third slot, which holds the first 13 characters,
        // stored as groups of 5, 6 and 2.
        const std::uint8_t* p = buf + at + std::size_t{n - 1 - k} * 32;
        if ((p[11] & 0x0F) == 0 || (p[11] & 0x3F) != kFatAttrLongName) return ZNTFS_FAIL(87);
        if (p[0] == 0 || p[0] == kFatDeletedEntry) return ZNTFS_FAIL(87);
        std::uint16_t* out = m_current.longName + k * 13;
        for (int i = 0; i < 5; ++i) out[i] = zbits::GetLE16(p + 1 + 2 * i);
        for (int i = 0; i < 6; ++i) out[5 + i] = zbits::GetLE16(p + 14 + 2 * i);
        for (int i = 0; i < 2; ++i) out[11 + i] = zbits::GetLE16(p + 28 + 2 * i);
      }
      m_current.longName[std::min<std::uint32_t>(n * 13, kMaxPath)] = 0;
      at += std::size_t{n} * 32;
      e = buf + at;
      m_nextOffset = at + 32;
      if (e[0] == 0 || e[0] == kFatDeletedEntry || (e[11] & 0x3F) == kFatAttrLongName) return ZNTFS_FAIL(87);
    }
    // Pieces of a long name carry this bit as well, so they have to be dealt with before this
    // test.
    if (e[11] & kFatAttrVolumeId) {
      std::memset(m_label, 0, sizeof m_label);
      TrimmedCopy(m_label, reinterpret_cast<const char*>(e), 11);
      continue;
    }
    const std::uint32_t first = FatEntryFirstCluster(e, m_fatType == fscore::kFatType32);
    if (first >= m_clusterLimit) return ZNTFS_FAIL(87);
    char* s = m_current.shortName;
    std::size_t n = TrimmedCopy(s, reinterpret_cast<const char*>(e), 8);
    s[n++] = '.';
    const std::size_t x = TrimmedCopy(s + n, reinterpret_cast<const char*>(e) + 8, 3);
    // Without an extension the dot is dropped again, which also turns the dot entries into exactly
    // "." and ".." for the comparisons below.
    if (x == 0) --n;
    s[n + x] = 0;
    m_current.isDot = std::strcmp(s, ".") == 0;
    m_current.isDotDot = std::strcmp(s, "..") == 0;
    m_current.firstCluster = first;
    m_current.dirCluster = m_loadedDir;
    m_current.offset = at;
    ZNTFS_RETURN_IF_ERROR(
        CheckEntryCluster(first, zbits::GetLE32(e + 28), (e[11] & kFatAttrDirectory) != 0, m_current.isDotDot));
    if (skipDots && (m_current.isDot || m_current.isDotDot)) continue;
    *found = true;
    // This is the index of the entry after this one, which LoadDirectory takes to resume: a short
    // entry at offset 64 gives 3.
    if (index) *index = static_cast<std::uint32_t>(at / 32 + 1);
    return zerr::kSuccess;
  }
  return zerr::kSuccess;
}

EngineError CFatVolume::ScanDirectory(std::uint32_t cluster, std::uint32_t parent) {
  if (cluster == m_rootCluster) {
    m_path.clear();
    if (m_fatType == fscore::kFatType32) {
      // No entry names the root, so its chain is marked here. A folder entry that points back to
      // it then fails as a cluster reached twice.
      ZNTFS_RETURN_IF_ERROR(CheckChain(m_rootCluster, 0, true));
      ZNTFS_RETURN_IF_ERROR(OnEntry(nullptr));
    }
  } else if (m_path.size() + 15 > kMaxPath) {
    return ZNTFS_FAIL(64);
  }
  const std::size_t base = m_path.size();
  std::uint32_t index = 0;
  bool sawDotDot = false;
  while (true) {
    if (!m_progress) {
      char shown[4 * kMaxPath + 8];
      LocaleToUtf8(shown, sizeof shown, m_path.c_str());
      ReportFileName(shown);
    }
    // After a subdirectory the buffer holds another directory: this one is
    // read again and continues after that entry.
    ZNTFS_RETURN_IF_ERROR(LoadDirectory(cluster, index));
    std::uint32_t sub = 0;
    bool found = false;
    // Ends in two ways: with found false at the end of the folder, or with found true at a
    // subfolder whose first cluster is kept in sub.
    while (true) {
      ZNTFS_RETURN_IF_ERROR(NextEntry(&found, &index, false));
      if (!found) break;
      // The dot entries name the directory and its parent: a resize or a
      // defragmentation rewrites them by what they name, and one naming
      // anything else would be lost.
      if (m_current.isDot) {
        if (cluster != m_rootCluster && m_current.firstCluster != cluster) return ZNTFS_FAIL(87);
        continue;
      }
      if (m_current.isDotDot) {
        const std::uint32_t named = m_current.firstCluster;
        // The ".." of a folder directly below the root holds 0, or on FAT32 possibly the root's
        // real cluster. Deeper folders must name their parent's cluster.
        const bool ofRootChild = parent == m_rootCluster;
        if (cluster != m_rootCluster &&
            !(ofRootChild ? named == 0 || (m_fatType == fscore::kFatType32 && named == m_rootCluster) : named == parent))
          return ZNTFS_FAIL(87);
        sawDotDot = true;
        continue;
      }
      // In a subfolder, ".." has to come before any ordinary entry.
      if (cluster != m_rootCluster && !sawDotDot) return ZNTFS_FAIL(87);
      if (m_progress) m_progress->Advance(1u);
      const std::uint8_t* e = m_dirBuffer.data() + m_current.offset;
      const bool isDir = (e[11] & kFatAttrDirectory) != 0;
      ZNTFS_RETURN_IF_ERROR(CheckChain(m_current.firstCluster, zbits::GetLE32(e + 28), isDir));
      // The path is complete before OnEntry runs, so that it can be used there.
      MakePath(&m_path, base, kMaxPath + 1 - base, isDir);
      ZNTFS_RETURN_IF_ERROR(OnEntry(&m_current));
      if (isDir) {
        sub = m_current.firstCluster;
        break;
      }
      ++m_fileCount;
    }
    if (!found) break;
    // The recursion replaces the shared folder buffer and current entry, so it waits until the
    // inner loop is left. What survives it is in locals: index, sub, base and sawDotDot.
    ZNTFS_RETURN_IF_ERROR(ScanDirectory(sub, cluster));
    ++m_directoryCount;
    m_path.resize(base);
  }
  m_path.resize(base);
  return zerr::kSuccess;
}

EngineError CFatVolume::Scan() {
  {
    CNtfsProgress progress(796, CUInt64(100u), nullptr);
    // Counts, marks and the loaded folder are all reset, so a scan can be repeated without finding
    // its own earlier marks.
    m_directoryCount = m_fileCount = m_usedClusters = 0;
    m_checkLevel = 2;
    m_current = FatCurrentEntry{};
    m_loadedDir = 0xFFFFFFFF;
    std::fill(m_bitmap.begin(), m_bitmap.end(), 0);
    ZNTFS_RETURN_IF_ERROR(ScanDirectory(m_rootCluster));
  }
  CNtfsProgress progress(791, CUInt64(m_clusterLimit), nullptr);
  for (std::uint32_t c = 2; c < m_clusterLimit; ++c) {
    const std::uint32_t v = GetFatEntry(c);
    const bool inUse = v != 0 && v != 1 && v != fscore::kFatBad;
    // In use but reached by no chain: a lost cluster, not a shared one.
    if (inUse && !IsBitSet(m_bitmap, c)) return ZNTFS_FAIL(67);
    // What can still differ here is a cluster that a chain marked although its entry now reads as
    // free, 1 or bad.
    if (inUse != IsBitSet(m_bitmap, c)) return ZNTFS_FAIL(44);
    if (inUse) progress.SetPosition(CUInt64(c));
  }
  // An entry that could not be read answers as a bad cluster and passes both tests above if no
  // chain reached it, so the flag has to be asked too.
  if (m_table->Failed()) return ZNTFS_FAIL(44);
  return zerr::kSuccess;
}

EngineError CFatVolume::CompareFatCopies() {
  constexpr std::uint32_t kPiece = 128;
  std::unique_ptr<std::uint8_t[]> a(new (std::nothrow) std::uint8_t[kPiece * 512]);
  std::unique_ptr<std::uint8_t[]> b(new (std::nothrow) std::uint8_t[kPiece * 512]);
  if (!a || !b) return ZNTFS_FAIL(2);
  for (std::uint32_t at = 0; at < m_fatSectors; at += kPiece) {
    // The last piece may be shorter. Both sides are read straight from disk, so entries set in the
    // table but not yet flushed are not seen. A volume with a single copy passes.
    const std::uint32_t n = std::min(kPiece, m_fatSectors - at);
    ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(m_reservedSectors + at, n, a.get(), bio::kAbsRetry));
    for (std::uint32_t copy = 1; copy < m_fatCount; ++copy) {
      ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(m_reservedSectors + copy * m_fatSectors + at, n, b.get(), bio::kAbsRetry));
      // Entries 0 and 1 carry the media byte and the clean-shutdown bits,
      // which systems write to the first copy only.
      const std::size_t skip = at == 0 ? (m_fatType == fscore::kFatType32 ? 8 : 4) : 0;
      if (std::memcmp(a.get() + skip, b.get() + skip, std::size_t{n} * 512 - skip) != 0) return ZNTFS_FAIL(68);
    }
  }
  return zerr::kSuccess;
}

// ---- allocation ----

EngineError CFatVolume::AllocateRun(std::uint32_t* start, std::uint32_t* count, bool contiguous, bool bestEffort,
                                    std::uint8_t* bitmap) {
  // Works on the caller's bitmap alone, where a set bit means taken; the table is not changed. On
  // failure start and count keep their values.
  const std::uint32_t limit = m_clusterLimit, want = *count;
  if (want == 0) return ZNTFS_FAIL(80);
  const auto freeRun = [&](std::uint32_t from, std::uint32_t most) {
    std::uint32_t n = 0;
    while (from + n < limit && n < most && !Used(bitmap, from + n)) ++n;
    return n;
  };
  const auto take = [&](std::uint32_t from, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) bitmap[(from + i) / 8] |= static_cast<std::uint8_t>(1u << ((from + i) % 8));
  };
  // A start inside the volume is tried first and leaves the cursor alone. If 10 are wanted and 4
  // are free there, a call that is not contiguous gets 4 and has to ask again for the rest.
  if (*start >= 2 && *start < limit) {
    const std::uint32_t n = freeRun(*start, want);
    if (n > 0 && (!contiguous || n >= want)) {
      *count = n;
      take(*start, n);
      return zerr::kSuccess;
    }
  }
  const std::uint32_t low = std::max<std::uint32_t>(m_allocLowBound, 2);
  if (contiguous) {
    std::uint32_t bestStart = 0, bestLen = 0;
    const std::uint32_t cursor = std::max(m_allocCursor, low);
    // The search runs from the cursor to the end, then from the low bound up to the cursor. A run
    // that begins in the second range may still extend past the cursor, as freeRun stops at the
    // volume's limit.
    const std::uint32_t ranges[2][2] = {{cursor, limit}, {low, std::min(cursor, limit)}};
    for (const auto& r : ranges) {
      for (std::uint32_t c = r[0]; c < r[1];) {
        if (Used(bitmap, c)) {
          ++c;
          continue;
        }
        const std::uint32_t n = freeRun(c, want);
        if (n >= want) {
          *start = c;
          take(c, want);
          m_allocCursor = c + want;
          return zerr::kSuccess;
        }
        // The strict comparison keeps the first found of equally long runs.
        if (n > bestLen) {
          bestLen = n;
          bestStart = c;
        }
        // At least 1, because cluster c was free; the whole run is skipped, as a later start
        // inside it would be shorter.
        c += n;
      }
    }
    // Best effort settles for the longest run seen, shorter than asked, and the caller learns its
    // length from count.
    if (!bestEffort || bestLen == 0) return ZNTFS_FAIL(48);
    *start = bestStart;
    *count = bestLen;
    take(bestStart, bestLen);
    m_allocCursor = bestStart + bestLen;
    return zerr::kSuccess;
  }
  if (m_allocCursor >= limit || m_allocCursor < low) m_allocCursor = low;
  std::uint32_t found = 0;
  for (std::uint32_t c = m_allocCursor; c < limit && !found; ++c)
    if (!Used(bitmap, c)) found = c;
  for (std::uint32_t c = low; c < m_allocCursor && !found; ++c)
    if (!Used(bitmap, c)) found = c;
  if (!found) return ZNTFS_FAIL(42);
  // The run starts at the first free cluster after the cursor, wrapping once, and may be shorter
  // than wanted even if a longer one lies further on.
  const std::uint32_t n = freeRun(found, want);
  *start = found;
  *count = n;
  take(found, n);
  m_allocCursor = found + n;
  return zerr::kSuccess;
}

EngineError FatCheckVolume(std::uint8_t disk, std::uint32_t firstSector) {
  CFatVolume v;
  ZNTFS_RETURN_IF_ERROR(v.Open(disk, firstSector, 0, true, true));
  // The copies are compared before the scan, because the scan follows chains through the first
  // copy alone.
  ZNTFS_RETURN_IF_ERROR(v.CompareFatCopies());
  ZNTFS_RETURN_IF_ERROR(v.Scan());
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
