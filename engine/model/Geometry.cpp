#include "engine/model/Geometry.h"

std::uint32_t ChsToLba(const CChsGeometry& g, std::uint32_t cylinder, std::uint8_t head, std::uint8_t sector) {
  return cylinder * g.SectorsPerCylinder() + head * g.sectorsPerTrack + sector - 1u;
}

std::uint32_t LbaToCylinder(const CChsGeometry& g, std::uint32_t lba) {
  std::uint32_t spc = g.SectorsPerCylinder();
  return spc ? lba / spc : 0;
}

std::uint8_t LbaToHead(const CChsGeometry& g, std::uint32_t lba) {
  std::uint32_t spc = g.SectorsPerCylinder();
  if (!spc || !g.sectorsPerTrack) return 0;
  return static_cast<std::uint8_t>((lba % spc) / g.sectorsPerTrack);
}

std::uint8_t LbaToSector(const CChsGeometry& g, std::uint32_t lba) {
  if (!g.SectorsPerCylinder()) return 0;
  return static_cast<std::uint8_t>(lba % g.sectorsPerTrack + 1);
}

bool LbaToChs(const CChsGeometry& g, std::uint32_t lba, std::uint16_t* cylinder, std::uint8_t* head,
              std::uint8_t* sector) {
  if (!cylinder || !head || !sector) return false;
  *cylinder = static_cast<std::uint16_t>(LbaToCylinder(g, lba));
  *head = LbaToHead(g, lba);
  *sector = LbaToSector(g, lba);
  return true;
}

std::uint32_t CylinderStart(const CChsGeometry& g, std::uint32_t lba) { return ChsToLba(g, LbaToCylinder(g, lba), 0, 1); }

std::uint32_t NextCylinderStart(const CChsGeometry& g, std::uint32_t lba) {
  return ChsToLba(g, LbaToCylinder(g, lba) + 1, 0, 1);
}

std::uint32_t LastSectorOfCylinder(const CChsGeometry& g, std::uint32_t lba) {
  return ChsToLba(g, LbaToCylinder(g, lba), static_cast<std::uint8_t>(g.heads - 1),
                  static_cast<std::uint8_t>(g.sectorsPerTrack));
}

std::uint32_t AlignEndBefore(const CChsGeometry& g, std::uint32_t lba) {
  std::uint32_t c = LbaToCylinder(g, lba);
  // In cylinder 0 there is no earlier cylinder; its own end is the answer.
  return ChsToLba(g, c ? c - 1 : c, static_cast<std::uint8_t>(g.heads - 1), static_cast<std::uint8_t>(g.sectorsPerTrack));
}

std::uint8_t GetExtendedPartitionType(const CChsGeometry& g, std::uint32_t start, std::uint32_t size) {
  std::uint32_t spc = g.SectorsPerCylinder();
  std::uint64_t end = static_cast<std::uint64_t>(start) + size;
  return (spc && end / spc < kChsCylinderLimit) ? 0x05 : 0x0F;
}

std::uint32_t FloorLog2(std::uint32_t value) {
  std::uint32_t n = 0;
  while (value > 1) {
    value >>= 1;
    ++n;
  }
  return n;
}

void EncodeEntryChs(const CChsGeometry& g, std::uint32_t lba, std::uint8_t out[3]) {
  std::uint32_t c = LbaToCylinder(g, lba);
  std::uint32_t h = LbaToHead(g, lba);
  std::uint32_t s = LbaToSector(g, lba);
  if (!g.SectorsPerCylinder() || c >= kChsCylinderLimit) {
    c = 1023;
    h = 254;
    s = 63;
  }
  out[0] = static_cast<std::uint8_t>(h);
  out[1] = static_cast<std::uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
  out[2] = static_cast<std::uint8_t>(c & 0xFF);
}
