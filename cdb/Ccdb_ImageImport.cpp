// Reading existing images: the import of an ISO 9660 or Joliet tree (with its
// Rock Ridge entries when the kind keeps them) and the readers it uses.
// Every size, count and name read from the image is checked before use: a
// damaged or hostile image gives EINVAL and never loops or over-reads.
#include <cstring>
#include <string>

#include "cdb/CdbNames.h"
#include "cdb/Ccdb_ImageReaders.h"
#include "cdb/Ccdb_JolietFileSystem.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/IsoRecords.h"
#include "cdb/RockRidgeRecords.h"

// ---- readers -------------------------------------------------------------------

Ccdb_ImageFileReader::Ccdb_ImageFileReader(Ccdb_BaseDataReader* reader, uint32_t firstLBA, uint32_t sizeInBytes)
    : m_sizeInLBs(static_cast<uint32_t>((static_cast<uint64_t>(sizeInBytes) + kCdbBlock - 1) / kCdbBlock)),
      m_size(sizeInBytes),
      m_reader(reader),
      m_firstLBA(firstLBA) {
  // Each file reader holds its own reference to the shared image reader, released in the
  // destructor, so the image stays available as long as a node may still read from it.
  if (m_reader) m_reader->AddRef();
}

Ccdb_ImageFileReader::~Ccdb_ImageFileReader() {
  if (m_reader) m_reader->Release();
}

int32_t Ccdb_ImageFileReader::GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME* name) {
  if (!buffer) return cdbstatus::kFault;
  // A file reader without an image behind it supplies zero blocks for any address, even beyond its
  // size.
  if (!m_reader) {
    std::memset(buffer, 0, kCdbBlock);
    return 0;
  }
  // The size in blocks is rounded up, so with 2048-byte blocks a file of 2049 bytes has blocks 0
  // and 1. The address is relative to the file; the extent's start is added below.
  if (lba >= m_sizeInLBs) return cdbstatus::kInvalid;
  return m_reader->GetData(m_firstLBA + lba, buffer);
}

uint32_t Ccdb_ImageFileReader::GetSize(uint32_t* high) {
  if (high) *high = 0;
  return m_size;
}

Ccdb_ImageFileDataReader::Ccdb_ImageFileDataReader(const char* path) : m_file(path) {
  // A constructor cannot return a status, so a failed open is kept in m_status and GetData returns
  // it on each call.
  if (int32_t s = m_file.GetInitStatus()) {
    m_status = s;
    CDB_FAIL("Ccdb_ImageFileDataReader::Ccdb_ImageFileDataReader(): FileReader was not initialized. EXITing with failure, status =  %ld ( 0x%X ).\n",
             static_cast<long>(s), s);
  }
}

int32_t Ccdb_ImageFileDataReader::GetData(uint32_t lba, void* buffer) {
  if (m_status) return m_status;
  int32_t s = m_file.GetData(lba, buffer, nullptr);
  if (s)
    CDB_FAIL("Ccdb_ImageFileDataReader::GetData(): FileReader.GetData(%ld, %p) failed, status %ld ( 0x%X )\n",
             static_cast<long>(lba), buffer, static_cast<long>(s), s);
  return s;
}

// The image file counts as one track. For other numbers the size is 0, which ImportTrack would
// take as an unknown length, but it has already refused them by the track count.
uint32_t Ccdb_ImageFileDataReader::GetTrackSizeInLBs(uint32_t track) { return track == 1 ? m_file.GetSizeInLBs() : 0; }

int32_t Ccdb_ImageFileDataReader::GetTrackCount(uint32_t* count) {
  if (!count) {
    CDB_FAIL("Ccdb_ImageFileDataReader::GetTrackCount(): Invalid parameter, EXITing with failure.\n");
    return cdbstatus::kInvalid;
  }
  *count = 1;
  return 0;
}

int32_t Ccdb_MemoryDataReader::GetData(uint32_t lba, void* buffer) {
  if (!buffer) return cdbstatus::kFault;
  // The product is formed in 64 bits because a large lba would wrap in 32 and pass the range check
  // below.
  uint64_t offset = static_cast<uint64_t>(lba) * kCdbBlock;
  if (offset >= m_data.size()) return cdbstatus::kInvalid;
  // A short last block is filled up with zeros. With 3000 bytes of data and 2048-byte blocks,
  // block 1 copies 952 bytes and clears 1096, and block 2 is refused.
  size_t n = std::min<size_t>(kCdbBlock, m_data.size() - offset);
  std::memcpy(buffer, m_data.data() + offset, n);
  std::memset(static_cast<uint8_t*>(buffer) + n, 0, kCdbBlock - n);
  return 0;
}

int32_t Ccdb_MemoryDataReader::GetTrackCount(uint32_t* count) {
  if (!count) return cdbstatus::kInvalid;
  *count = 1;
  return 0;
}

// ---- System Use areas --------------------------------------------------------------

namespace {
// Bounds the chain of continuation areas for one directory record, so that areas pointing at each
// other end in an error. ImportDirectoryLimited starts the count afresh for each record.
constexpr int kMaxContinuations = 32;

// What ParseSusp needs to follow a link out of the record. A trackEnd of zero means the track's
// length is unknown and no upper bound is applied.
struct SuspCursor {
  Ccdb_BaseDataReader* reader;
  uint32_t trackFirst;
  uint32_t trackEnd;
};

// Parses the entries of one area, following CE links a bounded number of times.
int32_t ParseSusp(const SuspCursor& cur, const uint8_t* area, size_t size, CdbRrInfo& info, int& hops,
                  bool& nameContinues, bool& linkContinues, bool& componentContinues) {
  uint32_t ceBlock = 0, ceOffset = 0, ceLength = 0;
  bool haveCe = false;
  // An entry needs its 4-byte header, so up to three leftover bytes are ignored. Refusing lengths
  // below 4 also guarantees that pos advances and the loop ends.
  for (size_t pos = 0; pos + 4 <= size;) {
    const uint8_t* e = area + pos;
    uint8_t len = e[2];
    if (len < 4 || pos + len > size) return cdbstatus::kInvalid;
    if (e[0] == 'S' && e[1] == 'T') break;
    // The link is just noted here and followed after the rest of this area, since entries may come
    // after the CE. If there are several, the last one counts. The numbers are stored in both byte
    // orders, and the little-endian halves are read.
    if (e[0] == 'C' && e[1] == 'E' && len >= 28) {
      ceBlock = zbits::GetLE32(e + 4);
      ceOffset = zbits::GetLE32(e + 12);
      ceLength = zbits::GetLE32(e + 20);
      haveCe = true;
    } else if (e[0] == 'N' && e[1] == 'M' && len >= 5) {
      if (e[4] & 0x06) return cdbstatus::kInvalid;  // "." or ".." as a name
      // Another NM entry is appended only while the previous one had its continue bit set; once
      // the name is complete, further NM entries leave it alone.
      if (!info.hasName || nameContinues) {
        info.name.append(reinterpret_cast<const char*>(e + 5), len - 5);
        info.hasName = true;
      }
      nameContinues = (e[4] & 1) != 0;
      if (info.name.size() > 1024) return cdbstatus::kInvalid;
    } else if (e[0] == 'P' && e[1] == 'X' && len >= 36) {
      info.hasPx = true;
      info.mode = zbits::GetLE32(e + 4);
      info.links = zbits::GetLE32(e + 12);
      info.uid = zbits::GetLE32(e + 20);
      info.gid = zbits::GetLE32(e + 28);
    } else if (e[0] == 'T' && e[1] == 'F' && len >= 5) {
      uint8_t flags = e[4];
      // Each set bit among the lowest seven stands for one stamp, stored in bit order, 7 bytes
      // long or 17 in the long form. With flags 0x0F, bit 0 is at offset 5 and the modification
      // time, bit 1, at 12. Just the short form is copied to mtime, but the whole entry is kept in
      // tfEntry for RrEntries.
      size_t stamp = (flags & 0x80) ? 17 : 7;
      size_t at = 5;
      for (int bit = 0; bit < 7; ++bit) {
        if (!(flags & (1 << bit))) continue;
        if (at + stamp > len) break;
        if (bit == 1 && stamp == 7) {
          std::memcpy(info.mtime, e + at, 7);
          info.hasMtime = true;
        }
        at += stamp;
      }
      info.tfEntry.assign(e, e + len);
    } else if (e[0] == 'S' && e[1] == 'L' && len >= 5) {
      info.isSymlink = true;
      for (size_t c = 5; c + 2 <= len;) {
        uint8_t flags = e[c], clen = e[c + 1];
        if (c + 2 + clen > len) return cdbstatus::kInvalid;
        // A separator goes between components, but not after the root's "/" and not inside a
        // component that continues. Root, "usr" and a parent component give "/", "/usr" and
        // "/usr/.."; "us" marked as continued and then "r" give "usr".
        if (!info.target.empty() && !componentContinues && info.target.back() != '/') info.target += '/';
        if (flags & kRrSlRoot) info.target = "/";
        else if (flags & kRrSlParent) info.target += "..";
        else if (flags & kRrSlCurrent) info.target += ".";
        else info.target.append(reinterpret_cast<const char*>(e + c + 2), clen);
        componentContinues = (flags & kRrSlContinue) != 0;
        c += 2 + clen;
      }
      linkContinues = (e[4] & 1) != 0;
      if (info.target.size() > 4096) return cdbstatus::kInvalid;
    }
    pos += len;
  }
  if (!haveCe) return 0;
  if (++hops > kMaxContinuations) return cdbstatus::kInvalid;
  // The length is compared with the room left after the offset, so no sum can overflow. With
  // 2048-byte blocks, offset 2000 allows at most 48 bytes. Thus one block read covers the whole
  // area.
  if (ceOffset >= kCdbBlock || ceLength > kCdbBlock - ceOffset) return cdbstatus::kInvalid;
  uint32_t block = ceBlock;  // addresses on a disc are absolute
  if (cur.trackEnd && block >= cur.trackEnd) return cdbstatus::kInvalid;
  Ccdb_ScopedBuffer buf(kCdbBlock);
  if (!buf.Get()) return cdbstatus::kNoMemory;
  if (int32_t s = cur.reader->GetData(block, buf.Get())) return s;
  // Entries in a continuation area start at its first byte; m_importSkip applies just to the
  // System Use field in the directory record itself.
  return ParseSusp(cur, buf.Get() + ceOffset, ceLength, info, hops, nameContinues, linkContinues,
                   componentContinues);
}
}  // namespace

// ---- import ------------------------------------------------------------------------

int32_t Ccdb_BaseFileSystem::ImportTrack(Ccdb_BaseDataReader* reader, uint32_t track, int joliet, int readFiles) {
  Ccdb_ScopedBuffer block(kCdbBlock);
  if (!block.Get()) {
    m_status = cdbstatus::kNoMemory;
    return m_status;
  }
  // m_status persists: an allocation failure here or in the directory walk is stored, and later
  // imports on this object are refused.
  if (m_status) {
    CDB_FAIL("Ccdb_BaseFileSystem::ImportTrack(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  if (!reader) return cdbstatus::kInvalid;
  uint32_t count = 0;
  if (int32_t s = reader->GetTrackCount(&count)) return s;
  if (track == 0 || track > count) {
    CDB_FAIL("Ccdb_BaseFileSystem::ImportTrack(): EXITing with failure, p__ULONG__TrackNumber = %d, but l__ULONG__TrackCount = %d\n",
             static_cast<int>(track), static_cast<int>(count));
    return cdbstatus::kInvalid;
  }
  ImportState state;
  state.trackFirst = reader->GetTrackFirstLBA(track);
  uint32_t size = reader->GetTrackSizeInLBs(track);
  // Zero stands for an unknown track size and switches off the upper bound checks during the
  // import.
  state.trackEnd = size ? state.trackFirst + size : 0;
  uint8_t wanted = joliet ? 2 : 1;
  bool found = false;
  // Descriptors start 16 blocks into the track, and five blocks are examined. The loop ends on the
  // first match, whose contents stay in block for the code below.
  for (uint32_t i = 16; i <= 20 && !found; ++i) {
    if (int32_t s = reader->GetData(state.trackFirst + i, block.Get())) return s;
    const uint8_t* d = block.Get();
    if (d[0] != wanted || std::memcmp(d + 1, "CD001", 5) != 0) continue;
    // A supplementary descriptor is Joliet only with a UCS-2 escape.
    if (wanted == 2 && !(d[88] == 0x25 && d[89] == 0x2F && (d[90] == 0x40 || d[90] == 0x43 || d[90] == 0x45))) continue;
    found = true;
  }
  if (!found) {
    CDB_FAIL("Ccdb_BaseFileSystem::ImportTrack(): EXITing with failure, Appropriate volume descriptor not found, status %ld ( 0x%X )\n",
             22L, 22);
    return cdbstatus::kInvalid;
  }
  const uint8_t* d = block.Get();
  char volumeId[33] = {};
  if (wanted == 1) {
    std::memcpy(volumeId, d + 40, 32);
  } else {
    // Fifteen big-endian characters are read. What falls outside the kept set, padding included,
    // turns into '_', which is why the trimming below also removes trailing underscores for
    // Joliet.
    for (int i = 0; i < 15; ++i) {
      char16_t u = static_cast<char16_t>((d[40 + 2 * i] << 8) | d[41 + 2 * i]);
      bool keep = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' ||
                  u == '.' || u == ';';
      volumeId[i] = keep ? static_cast<char>(u) : '_';
    }
  }
  // Trailing padding is not part of the identifier.
  for (int i = 31; i >= 0 && (volumeId[i] == ' ' || volumeId[i] == 0 || (wanted == 2 && volumeId[i] == '_')); --i)
    volumeId[i] = 0;
  PutVolumeIdentifier(volumeId);
  // The root's directory record sits at byte 156 of the descriptor, so its extent is at 156 + 2
  // and its length at 156 + 10. Both must be read now, because the SUSP check reuses the same
  // buffer.
  uint32_t rootExtent = zbits::GetLE32(d + 158);
  uint32_t rootLength = zbits::GetLE32(d + 166);

  // SUSP is in use when the root's "." record starts with an SP entry.
  m_importSusp = false;
  m_importSkip = 0;
  if (WantsSystemUse() && !joliet) {
    if (int32_t s = reader->GetData(rootExtent, block.Get())) return s;
    const uint8_t* r = block.Get();
    uint8_t len = r[0];
    // A one-byte identifier puts the System Use field at 33 + 1 = 34, and the SP entry takes 7
    // bytes, hence the minimum length of 41.
    if (len >= 34 + 7 && r[32] == 1) {
      const uint8_t* su = r + 34;
      if (su[0] == 'S' && su[1] == 'P' && su[4] == 0xBE && su[5] == 0xEF) {
        m_importSusp = true;
        // This many bytes are to be skipped at the start of the System Use field of each later
        // record.
        m_importSkip = su[6];
      }
    }
  }
  return ImportDirectoryLimited(reader, rootExtent, rootLength, joliet, readFiles, m_root, state);
}

// Entry point for a single directory tree. It sets no track limits in the state, as it knows just
// the extent, and shares the walk with ImportTrack.
int32_t Ccdb_BaseFileSystem::ImportDirectory(Ccdb_BaseDataReader* reader, uint32_t extent, uint32_t dataLength,
                                             int joliet, int readFiles, Ccdb_BaseTreeNode* parent) {
  ImportState state;
  return ImportDirectoryLimited(reader, extent, dataLength, joliet, readFiles, parent, state);
}

// Reads one directory block by block, creates a node for each record through the virtual
// ImportDirectoryEntry and recurses into subdirectories. The state is shared by the whole walk: it
// carries the track's end, the nesting depth, the extents now open and the number of records seen.
int32_t Ccdb_BaseFileSystem::ImportDirectoryLimited(Ccdb_BaseDataReader* reader, uint32_t extent,
                                                    uint32_t dataLength, int joliet, int readFiles,
                                                    Ccdb_BaseTreeNode* parent, ImportState& state) {
  if (!reader || !parent) return cdbstatus::kInvalid;
  uint32_t blocks = (dataLength + kCdbBlock - 1) / kCdbBlock;
  // The block count is compared with the distance to the track's end rather than added to the
  // extent, since that sum could wrap. The extent must be tested first, or the subtraction itself
  // would wrap.
  if (dataLength > kCdbImportMaxDirectoryBytes || (state.trackEnd && (extent >= state.trackEnd ||
                                                                      blocks > state.trackEnd - extent))) {
    CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, directory extent %ld of %ld bytes lies outside the track, status = %d  ( 0x%X )\n",
             static_cast<long>(extent), static_cast<long>(dataLength), 22, 22);
    return cdbstatus::kInvalid;
  }
  if (state.depth >= kCdbImportMaxDepth) return cdbstatus::kInvalid;
  // The list holds just the directories on the path from the starting one, so it catches a
  // directory that contains itself. Two siblings sharing an extent pass here; the total record
  // limit bounds that case.
  for (uint32_t seen : state.visiting)
    if (seen == extent) {
      CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, directory loop at %ld, status = %d  ( 0x%X )\n",
               static_cast<long>(extent), 22, 22);
      return cdbstatus::kInvalid;
    }
  Ccdb_ScopedBuffer block(kCdbBlock);
  if (!block.Get()) {
    m_status = cdbstatus::kNoMemory;
    return m_status;
  }
  state.visiting.push_back(extent);
  ++state.depth;
  // Undoes the push and the depth count on every return below, errors included. The earlier
  // returns happen before the push and leave the state as it was.
  struct Leave {
    ImportState& s;
    ~Leave() {
      s.visiting.pop_back();
      --s.depth;
    }
  } leave{state};

  SuspCursor cursor{reader, state.trackFirst, state.trackEnd};
  uint32_t remaining = dataLength;
  for (uint32_t b = 0; remaining; ++b) {
    if (int32_t s = reader->GetData(extent + b, block.Get())) {
      CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : GetData(%d) failed.EXITing with failure, status = %d  ( 0x%X )\n",
               static_cast<int>(extent + b), s, s);
      return s;
    }
    uint32_t used = remaining < kCdbBlock ? remaining : kCdbBlock;
    remaining -= used;
    const uint8_t* buf = block.Get();
    // "." and ".." are expected as the first two records of the first block.
    int skip = b == 0 ? 2 : 0;
    for (uint32_t pos = 0; pos < used;) {
      uint8_t len = buf[pos];
      // Zero bytes are padding. Stepping over them one at a time reaches either the end of the
      // block or a record that comes after them.
      if (len == 0) {
        ++pos;
        continue;
      }
      // A record has to lie within the used part of its block, and its identifier within the
      // record. The fixed offsets read below, up to rec[33], and the identifier handling in the
      // ImportDirectoryEntry overrides rely on this.
      if (len < 34 || pos + len > used || 33u + buf[pos + 32] > len) {
        CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, malformed record at %ld:%ld, status = %d  ( 0x%X )\n",
                 static_cast<long>(extent + b), static_cast<long>(pos), 22, 22);
        return cdbstatus::kInvalid;
      }
      const uint8_t* rec = buf + pos;
      // Advancing here lets each continue below go on with the next record.
      pos += len;
      uint8_t idLength = rec[32];
      bool dotOrDotDot = idLength == 1 && (rec[33] == 0 || rec[33] == 1);
      if (skip > 0) {
        --skip;
        if (dotOrDotDot) continue;
      }
      if (dotOrDotDot) continue;  // never a name of its own
      // Counts records over the whole import, not per directory, and so limits the total work even
      // when directories share extents.
      if (++state.records > kCdbImportMaxRecords) return cdbstatus::kInvalid;
      uint8_t flags = rec[25];
      bool isDir = (flags & kIsoFlagDirectory) != 0;
      if (!isDir && (flags & kIsoFlagMultiExtent)) {
        // One file in several extents cannot be one node of 32-bit size.
        CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, multi-extent file, status = %d  ( 0x%X )\n",
                 27, 27);
        return cdbstatus::kTooBig;
      }
      uint32_t fileExtent = zbits::GetLE32(rec + 2);
      uint32_t fileLength = zbits::GetLE32(rec + 10);
      uint32_t fileBlocks = static_cast<uint32_t>((static_cast<uint64_t>(fileLength) + kCdbBlock - 1) / kCdbBlock);
      // An empty file may carry any extent, because nothing is read for it. Directories are not
      // tested here; the recursive call checks their extent and length.
      if (!isDir && fileBlocks && state.trackEnd && (fileExtent >= state.trackEnd || fileBlocks > state.trackEnd - fileExtent)) {
        CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, file extent %ld outside the track, status = %d  ( 0x%X )\n",
                 static_cast<long>(fileExtent), 22, 22);
        return cdbstatus::kInvalid;
      }
      CdbRrInfo info;
      m_importInfo = nullptr;
      if (m_importSusp) {
        // The System Use field follows the identifier and its pad byte, which is there when the
        // identifier length is even: length 8 gives 33 + 8 + 1 = 42, length 7 gives 40. If nothing
        // is left after the skip, m_importInfo stays null and the name comes from the record.
        size_t suStart = 33u + idLength + ((idLength & 1) ? 0 : 1) + m_importSkip;
        if (suStart < len) {
          int hops = 0;
          bool a = false, c = false, d = false;
          if (int32_t s = ParseSusp(cursor, rec + suStart, len - suStart, info, hops, a, c, d)) {
            CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, bad Rock Ridge entries, status = %d  ( 0x%X )\n",
                     s, s);
            return s;
          }
          if (info.hasName && !CdbIsSafePathComponent(info.name)) {
            CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, unsafe name in the image, status = %d  ( 0x%X )\n",
                     22, 22);
            return cdbstatus::kInvalid;
          }
          // The pointer refers to a local of this iteration, so it is valid just for the
          // ImportDirectoryEntry call and is cleared right after it.
          m_importInfo = &info;
        }
      }
      Ccdb_ContentReader* fileReader = nullptr;
      // With readFiles equal to 1 a file gets a reader onto its extent in the image; otherwise its
      // node is created from the extent and length alone.
      if (!isDir && readFiles == 1) {
        fileReader = new (std::nothrow) Ccdb_ImageFileReader(reader, fileExtent, fileLength);
        if (!fileReader) return cdbstatus::kNoMemory;
      }
      Ccdb_BaseTreeNode* node = nullptr;
      int32_t s = ImportDirectoryEntry(rec, joliet, fileReader, &node);
      m_importInfo = nullptr;
      if (s || !node) {
        // Until a node has been created the reader belongs to this loop. An ImportDirectoryEntry
        // override that fails must therefore leave it undeleted, or it would be freed twice.
        delete fileReader;
        return s ? s : cdbstatus::kNoMemory;
      }
      if (int32_t a = parent->AddChildNode(node)) {
        CDB_FAIL("Ccdb_BaseFileSystem::ImportDirectory() : EXITing with failure, AddChildNode( %p ) failed, status = %d  ( 0x%X )\n",
                 static_cast<void*>(node), a, a);
        // The parent did not take the node, so it is deleted here.
        delete node;
        return a;
      }
      // Each level has its own block buffer, so buf is still intact when the recursion returns and
      // the loop goes on.
      if (node->IsDirectory())
        if (int32_t r = ImportDirectoryLimited(reader, fileExtent, fileLength, joliet, readFiles, node, state)) return r;
    }
  }
  return 0;
}

// ---- per-kind entries ------------------------------------------------------------------

namespace {
// The record's identifier as text: 8-bit, or UCS-2 big-endian to host order,
// cut at its first ';'.
std::u16string RecordName(const uint8_t* rec, int joliet) {
  uint8_t n = rec[32];
  std::u16string out;
  if (joliet) {
    // A leftover odd byte is dropped, since a character needs two. The importer has ensured that
    // 33 + n fits in the record, so n is at most 222 and the 8-bit index cannot wrap.
    for (uint8_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char16_t>((rec[33 + i] << 8) | rec[34 + i]));
  } else {
    for (uint8_t i = 0; i < n; ++i) out.push_back(rec[33 + i]);
  }
  size_t semi = out.find(u';');
  if (semi != std::u16string::npos) out.resize(semi);
  return out;
}

// Upper-cases ASCII letters, keeps digits, '_' and '.', and replaces each other unit by '_', up to
// 63 characters: "readme-1.txt" becomes "README_1.TXT". A surrogate pair yields two underscores.
std::string IsoMapped(const std::u16string& name) {
  std::string out;
  for (size_t i = 0; i < name.size() && i < 63; ++i) {
    char16_t u = name[i];
    char c = '_';
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || u == '_' || u == '.') c = static_cast<char>(u);
    else if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

// The entries a rebuilt Rock Ridge node carries: attributes, times, link.
void RrEntries(const CdbRrInfo* info, int isDir, std::vector<uint8_t>& first, std::vector<uint8_t>& second) {
  // The attributes go to the first list, the time stamps and then the link to the second. The TF
  // entry is carried over byte for byte, while PX and SL are built again from the parsed values.
  // Without info both lists stay empty.
  first.clear();
  second.clear();
  if (!info) return;
  if (info->hasPx) first = CdbRrMakePx(info->mode, info->links, info->uid, info->gid);
  second = info->tfEntry;
  if (info->isSymlink) {
    std::vector<uint8_t> sl = CdbRrMakeSl(info->target);
    second.insert(second.end(), sl.begin(), sl.end());
  }
}
}  // namespace

int32_t Ccdb_ISO9660FileSystem::ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                                                     Ccdb_BaseTreeNode** out) {
  if (!record || !out) return cdbstatus::kInvalid;
  std::string name = IsoMapped(RecordName(record, joliet));
  uint8_t flags = record[25];
  Ccdb_ISO9660TreeNode* node = nullptr;
  // With a reader the extent and length are passed as 0, because the content comes through the
  // reader. Without one they are taken from the record and point into the imported image.
  // Directories always come this way, as no reader is created for them.
  uint32_t location = reader ? 0 : zbits::GetLE32(record + 2);
  uint32_t length = reader ? 0 : zbits::GetLE32(record + 10);
  int32_t s = CreateISO9660TreeNode((flags & kIsoFlagDirectory) ? 1 : 0, flags & kIsoFlagHidden, reader, record + 18,
                                    name.c_str(), &node, location, length);
  if (s) {
    CDB_FAIL("Ccdb_ISO9660FileSystem::ImportDirectoryEntry() : EXITing with failure, CreateISO9660TreeNode() failed, status =  %ld ( 0x%X ).\n",
             static_cast<long>(s), s);
    return s;
  }
  *out = node;
  return 0;
}

int32_t Ccdb_RockRidgeFileSystem::ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                                                       Ccdb_BaseTreeNode** out) {
  if (!record || !out) return cdbstatus::kInvalid;
  std::u16string recordName = RecordName(record, joliet);
  uint8_t flags = record[25];
  int isDir = (flags & kIsoFlagDirectory) ? 1 : 0;
  // Rock Ridge names and attributes survive the rebuild; a plain ISO 9660
  // identifier keeps its long form as the Rock Ridge name.
  std::string longName = m_importInfo && m_importInfo->hasName ? m_importInfo->name : CdbUtf16ToUtf8(recordName);
  char id[40];
  // The short identifier is derived afresh from the long name, not copied from the record, so it
  // can differ from the one in the image.
  TruncateName(id, isDir, IsoMapped(CdbUtf8ToUtf16(longName)).c_str());
  std::vector<uint8_t> first, second;
  RrEntries(m_importInfo, isDir, first, second);
  Ccdb_RockRidgeTreeNode* node = nullptr;
  uint32_t location = reader ? 0 : zbits::GetLE32(record + 2);
  uint32_t length = reader ? 0 : zbits::GetLE32(record + 10);
  int32_t s = CreateRockRidgeTreeNode(isDir, flags & kIsoFlagHidden, reader, record + 18, id, longName, first, second,
                                      &node, location, length);
  if (s) return s;
  *out = node;
  return 0;
}

int32_t Ccdb_JolietFileSystem::ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                                                    Ccdb_BaseTreeNode** out) {
  if (!record || !out) return cdbstatus::kInvalid;
  std::u16string unicode = RecordName(record, joliet);
  std::string isoName;
  if (joliet) {
    isoName = IsoMapped(unicode);
  } else {
    for (char16_t u : unicode) {
      char c = static_cast<char>(u);
      isoName.push_back((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ? c : '_');
    }
    unicode = CdbUtf8ToUtf16(isoName);
  }
  // m_importInfo is set only when an ISO 9660 tree is imported, since SUSP is not looked for in a
  // Joliet one. The Rock Ridge name replaces the Unicode name, while isoName keeps the form made
  // from the record's identifier.
  if (m_importInfo && m_importInfo->hasName) unicode = CdbUtf8ToUtf16(m_importInfo->name);
  uint8_t flags = record[25];
  int isDir = (flags & kIsoFlagDirectory) ? 1 : 0;
  uint32_t location = reader ? 0 : zbits::GetLE32(record + 2);
  uint32_t length = reader ? 0 : zbits::GetLE32(record + 10);
  Ccdb_JolietTreeNode* node = nullptr;
  int32_t s;
  // With Rock Ridge enabled, the short identifier is made from the Unicode name and isoName is not
  // used; the same name is also passed on in UTF-8 as the Rock Ridge name. Otherwise the
  // attributes in m_importInfo are not carried over.
  if (m_rockRidge) {
    char id[40];
    TruncateName(id, isDir, IsoMapped(unicode).c_str());
    std::vector<uint8_t> first, second;
    RrEntries(m_importInfo, isDir, first, second);
    s = CreateJolietRockRidgeTreeNode(isDir, flags & kIsoFlagHidden, reader, record + 18, id, unicode.c_str(),
                                      CdbUtf16ToUtf8(unicode), first, second, &node, location, length);
  } else {
    s = CreateJolietTreeNode(isDir, flags & kIsoFlagHidden, reader, record + 18, isoName.c_str(), unicode.c_str(),
                             &node, location, length);
  }
  if (s) {
    CDB_FAIL("Ccdb_JolietFileSystem::ImportDirectoryEntry() : EXITing with failure, CreateISO9660TreeNode() failed, status =  %ld ( 0x%X ).\n",
             static_cast<long>(s), s);
    return s;
  }
  *out = node;
  return 0;
}
