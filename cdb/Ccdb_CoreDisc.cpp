// Reading discs: tables of contents of CDs and DVDs, audio tracks with their
// subchannel, the read modes a drive offers and DVD structures.
#include <climits>
#include <cstring>
#include <iterator>

#include "cdb/Ccdb_ContentReader.h"
#include "cdb/Ccdb_Core.h"

namespace {
}

int32_t Ccdb_Core::IsDvd(uint8_t drive, int32_t* out) {
  Ccdb_Device* d = Drive(drive);
  if (!d) {
    *out = 0;
    return 15;
  }
  *out = d->IsDvd();
  return 0;
}

int32_t Ccdb_Core::GetTOCInfo(uint8_t drive, CDB_TOC_INFO* toc) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("GetTOCInfo", drive, true, &d)) return s;
  if (int32_t s = d->TestUnitReady()) {
    CDB_FAIL_AT(kCdbCoreModule, "EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
    return s;
  }
  int32_t dvd = 0;
  IsDvd(drive, &dvd);
  return dvd ? ReadTOCForDVD(drive, toc) : ReadTOCForCD(drive, toc, 0);
}

int32_t Ccdb_Core::ReadTOCForCD(uint8_t drive, CDB_TOC_INFO* toc, uint32_t options) {
  if (m_status) {
    CDB_FAIL_AT(kCdbCoreModule, "Core was not initialized properly, breaking execution with failure, error code %d(0x%04X).\n", m_status, m_status);
    return m_status;
  }
  if (m_sessionOpen) {
    CDB_FAIL_AT(kCdbCoreModule, "Session is opened already, breaking execution with failure, error code %d(0x%04X).\n", 77, 77);
    return 77;
  }
  Ccdb_Device* d = Drive(drive);
  if (!d) {
    CDB_FAIL_AT(kCdbCoreModule, "Drive %ld is out of range %ld.\n", static_cast<long>(drive), static_cast<long>(m_driveCount));
    return 15;
  }
  if (int32_t s = d->TestUnitReady()) {
    CDB_FAIL_AT(kCdbCoreModule, "TestUnitReady() failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    return s;
  }
  std::memset(toc, 0, sizeof *toc);
  Ccdb_ScopedBuffer table(16384), sectors(705600);
  if (!table.Get() || !sectors.Get()) {
    CDB_FAIL_AT(kCdbCoreModule, "Failed to allocate %d bytes, aborting.\n", 705600);
    return 12;
  }
  uint8_t* t = table.Get();
  if (int32_t s = d->ReadTOC(t, 16384, 0, 2, 0)) {
    CDB_FAIL_AT(kCdbCoreModule, "ReadTOC() failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    return s;
  }
  uint32_t length = zbits::GetBE16(t);
  if (length <= 5) {
    CDB_FAIL_AT(kCdbCoreModule, "TOC size %ld UCHARs, expected at least %ld UCHARs!!!\n", static_cast<long>(length), 6L);
    return 22;
  }
  if (length + 2 > 16384) length = 16382;
  uint32_t count = (length - 2) / 11;
  int32_t leadOut = 0;
  for (uint32_t i = 0; i < count && toc->trackCount < 100; ++i) {
    const uint8_t* e = t + 4 + i * 11;
    uint8_t adr = e[1] >> 4, control = e[1] & 0x0F, point = e[3];
    if (e[0] > toc->sessionCount) toc->sessionCount = e[0];
    if (point == 0xA2) {
      leadOut = MSFToLBA(e[8], e[9], e[10], 0);
      continue;
    }
    if (point < 1 || point > 100) continue;
    CDB_TOC_TRACK& k = toc->tracks[toc->trackCount++];
    k.valid = 1;
    k.firstLBA = MSFToLBA(e[8], e[9], e[10], 0);
    std::memcpy(k.firstAddress, e + 8, 3);
    const uint8_t* next = i + 1 < count ? t + 4 + (i + 1) * 11 : nullptr;
    k.lastLBA = (next && next[3] == point + 1) ? MSFToLBA(next[8], next[9], next[10], 0) - 1 : leadOut - 1;
    LBAToMSF(k.lastLBA, k.lastAddress);
    k.trackNumber = point;
    k.sessionNumber = e[0];
    k.adr2 = adr == 2;
    k.adr3 = adr == 3;
    k.dataTrack = (control & 4) ? 1 : 0;
    k.audioTrack = !k.dataTrack;
    if (!k.dataTrack) {
      k.preEmphasis = control & 1;
      k.fourChannel = control & 8;
    }
    k.copyPermitted = control & 2;
    if (k.dataTrack && (options & 1)) {
      uint8_t* sector = sectors.Get();
      int32_t r = d->ReadCD(0, k.firstLBA, 1, 0, 1, 1, 3, 1, 0, sector, 2352);
      if (r) {
        CDB_FAIL_AT(kCdbCoreModule, "WARNING! ReadCD() failed, status %ld ( 0x%X )\n", static_cast<long>(r), r);
        k.dataMode = 1;
      } else {
        k.dataMode = sector[15] & 3;
        if (k.dataMode == 2) k.form = (sector[18] & 0x20) ? 2 : 1;
      }
    }
    k.realLastLBA = k.lastLBA;
    if (options & 2) {
      int32_t n = 300;
      if (ReadTrack(drive, toc->trackCount, toc, sectors.Get(), k.lastLBA - k.firstLBA - 300, &n, 4) == 0)
        k.realLastLBA = k.lastLBA + n - 300;
    }
    LBAToMSF(k.realLastLBA, k.realLastAddress);
    switch (k.dataMode) {
      case 1: k.blockSize = 2048; break;
      case 2: k.blockSize = k.form == 2 ? 2324 : 2048; break;
      case 0: k.blockSize = 2352; break;
      default: k.blockSize = 0; break;
    }
  }
  toc->discKind = 0;
  toc->valid = 1;
  return 0;
}

int32_t Ccdb_Core::ReadTOCForDVD(uint8_t drive, CDB_TOC_INFO* toc) {
  Ccdb_Device* d = Drive(drive);
  if (!d) return 15;
  std::memset(toc, 0, sizeof *toc);
  uint8_t disc[4096] = {};
  if (int32_t s = d->ReadDiscInfo(disc, sizeof disc)) return s;
  toc->sessionCount = toc->trackCount = disc[4];
  uint8_t info[4096] = {};
  if (d->ReadTrackInfoPlain(info, sizeof info, 1, 1) != 0) {
    uint32_t last = 0, bl = 0;
    if (int32_t s = d->GetCapacityInfo(&last, &bl)) {
      CDB_FAIL_AT(kCdbCoreModule, "Failed to GetCapacityInfo for DVD TOC, breaking execution with failure, error code %d(0x%04X).\n", s, s);
      return s;
    }
    CDB_TOC_TRACK& k = toc->tracks[0];
    k.valid = 1;
    k.trackNumber = k.sessionNumber = 1;
    k.lastLBA = k.realLastLBA = static_cast<int32_t>(last);
    k.dataTrack = 1;
    k.copyPermitted = 1;
    k.dataMode = 1;
    k.blockSize = 2048;
    toc->sessionCount = toc->trackCount = 1;
  } else {
    uint8_t n = toc->trackCount;
    uint8_t filled = 0;
    for (uint8_t i = 1; i <= n; ++i) {
      if (int32_t s = d->ReadTrackInfoPlain(info, sizeof info, 1, i)) {
        CDB_FAIL_AT(kCdbCoreModule, "Failed to ReadTrackInfo for DVD TOC, breaking execution with failure, error code %d(0x%04X).\n", s, s);
        return s;
      }
      CDB_TRACK_PARSE p{};
      Ccdb_Device::DumpAndParseTrackInfo(info, &p);
      if (p.blank || p.trackSize == 0 || p.trackSize == p.freeBlocks) {
        CDB_FAIL_AT(kCdbCoreModule, "Track %d is zero sized or empty, skipping it. Total %d, free %d, blank %d.\n", i,
                    static_cast<int>(p.trackSize), static_cast<int>(p.freeBlocks), p.blank);
        --toc->sessionCount;
        --toc->trackCount;
        continue;
      }
      // The start and size come from the drive: a track that does not end
      // inside the addressable range is a bad reply, not a track.
      const int64_t first = static_cast<int32_t>(zbits::GetBE32(info + 8));
      const int64_t last = first + static_cast<int64_t>(p.trackSize) - 1;
      if (first < 0 || last > INT32_MAX) {
        CDB_FAIL_AT(kCdbCoreModule, "Track %d starts at %lld and holds %lu blocks: no such track, bad reply.\n", i,
                    static_cast<long long>(first), static_cast<unsigned long>(p.trackSize));
        return 22;
      }
      if (filled == std::size(toc->tracks)) {
        CDB_FAIL_AT(kCdbCoreModule, "The drive names more than %d tracks, bad reply.\n", static_cast<int>(filled));
        return 22;
      }
      CDB_TOC_TRACK& k = toc->tracks[filled++];
      k.valid = 1;
      k.trackNumber = k.sessionNumber = i;
      k.firstLBA = static_cast<int32_t>(first);
      k.lastLBA = k.realLastLBA = static_cast<int32_t>(last);
      LBAToMSF(k.firstLBA, k.firstAddress);
      LBAToMSF(k.lastLBA, k.lastAddress);
      LBAToMSF(k.realLastLBA, k.realLastAddress);
      k.dataTrack = 1;
      k.copyPermitted = 1;
      k.dataMode = 1;
      k.blockSize = 2048;
    }
  }
  toc->discKind = 1;
  toc->valid = 1;
  return 0;
}

void Ccdb_Core::DeinterleaveRawPWSubChannel(const uint8_t* raw, uint8_t* out, uint32_t blocks) {
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint8_t* in = raw + b * 96;
    uint8_t* o = out + b * 96;
    std::memset(o, 0, 96);
    for (int i = 0; i < 96; ++i)
      for (int ch = 0; ch < 8; ++ch)
        if (in[i] & (0x80 >> ch)) o[ch * 12 + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
}

int32_t Ccdb_Core::ReadTrack(uint8_t drive, uint32_t n, const CDB_TOC_INFO* toc, uint8_t* buffer, int32_t first,
                             int32_t* count, int32_t mode) {
  Ccdb_Device* d = Drive(drive);
  if (m_status) return m_status;
  if (!d) return 15;
  if (!toc || !count || n == 0 || n > toc->trackCount) return 22;
  if (int32_t s = d->TestUnitReady()) {
    CDB_FAIL_AT(kCdbCoreModule, "TestUnitReady() failed\n");
    return s;
  }
  if (mode != 4 && mode != 8) {
    CDB_FAIL_AT(kCdbCoreModule, "Only raw PQ or raw + raw PW read modes supported (not %08X).\n", mode);
    return 22;
  }
  const CDB_TOC_TRACK& k = toc->tracks[n - 1];
  int32_t start = k.firstLBA + first, run = 0, i = 0;
  uint8_t block[2448];
  for (; i < *count; ++i) {
    int32_t lba = start + i;
    if (lba > k.lastLBA) break;
    int32_t s = d->ReadCD(0, lba, 1, 0, 0, 1, 0, 0, mode == 4 ? 2 : 1, block, sizeof block);
    if (s) {
      CDB_FAIL_AT(kCdbCoreModule, "EXITing with failure, ReadCD() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
      *count = i;
      return s;
    }
    std::memcpy(buffer + static_cast<size_t>(i) * 2352, block, 2352);
    uint8_t q[96];
    if (mode == 4) {
      std::memcpy(q, block + 2352, 16);
    } else {
      uint8_t packed[96];
      DeinterleaveRawPWSubChannel(block + 2352, packed, 1);
      std::memcpy(q, packed + 12, 12);
    }
    if ((q[0] & 0x0F) == 1) {
      if (OsWrap_FromBcd(q[1]) == n) {
        run = 0;
      } else if (run == 10) {
        i -= run;
        break;
      } else {
        ++run;
      }
    }
  }
  *count = i;
  return 0;
}

int32_t Ccdb_Core::GetSupportedReadModes(uint8_t drive, uint32_t* modes) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("GetSupportedReadModes", drive, true, &d)) return s;
  if (int32_t s = d->TestUnitReady()) return s;
  Ccdb_ScopedBuffer toc(sizeof(CDB_TOC_INFO));
  if (!toc.Get()) {
    CDB_FAIL_AT(kCdbCoreModule, "Failed to allocate %d bytes, aborting.\n", static_cast<int>(sizeof(CDB_TOC_INFO)));
    return 12;
  }
  if (int32_t s = GetTOCInfo(drive, reinterpret_cast<CDB_TOC_INFO*>(toc.Get()))) {
    CDB_FAIL_AT(kCdbCoreModule, "EXITing with failure, GetTOCInfo() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
    return s;
  }
  uint32_t word = 0x1;
  uint8_t b[2448];
  struct Probe {
    int sync, headers, user, edc, sub;
    uint32_t bit;
  };
  static const Probe kProbes[] = {{1, 3, 1, 1, 0, 0x2}, {1, 3, 1, 1, 2, 0x4}, {1, 3, 1, 1, 1, 0x8}, {0, 0, 0, 0, 2, 0x10},
                                  {0, 0, 0, 0, 1, 0x20}};
  int32_t s = 0;
  for (const Probe& p : kProbes) {
    s = d->ReadCD(0, 0, 1, 0, p.edc, p.user, p.headers, p.sync, p.sub, b, sizeof b);
    if (s == 0) word |= p.bit;
  }
  *modes = word;
  return s;
}

int32_t Ccdb_Core::ReadDVDStructures(uint8_t drive, void* buffer, uint32_t length, uint32_t address, uint8_t layer,
                                     uint8_t format, uint8_t agid) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("ReadDVDStructures", drive, true, &d)) return s;
  if (int32_t s = d->TestUnitReady()) {
    CDB_FAIL_AT(kCdbCoreModule, "TestUnitReady() failed.\n");
    return s;
  }
  int32_t s = d->ReadDvdStructure(buffer, length, address, layer, format, agid);
  if (s) CDB_FAIL_AT(kCdbCoreModule, "ReadDVDStructures() failed.\n");
  return s;
}
