/*
 * Builds disk images that carry a Windows dynamic-disk (LDM) layout and fills their volumes with
 * data. Write turns a Config into one database of records and stores it on each image together
 * with the private header and the table of contents. Locate and ParityOf then compute where a
 * volume's sector and its parity belong, and WriteVolumeData uses them to place the data. Call
 * Write first, since WriteVolumeData does not create images. Write counts positions in the
 * configured sector size, while Locate and ParityOf answer in 512-byte sectors.
 */
#include "tests/ldm/LdmFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ldmfix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills from the last byte backwards, so 0x1234 in 4 bytes becomes 00 00 12 34. Bits that do not
// fit in n bytes are dropped.
void PutBE(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Variable-length big-endian number: length byte, then the bytes.
void Var(Bytes& b, std::uint64_t v) {
  // Only the bytes in use are stored: 300 is 0x12C and becomes 02 01 2C. Zero has no bytes in use
  // and becomes a single 00.
  std::uint8_t tmp[8];
  int n = 0;
  for (std::uint64_t x = v; x; x >>= 8) ++n;
  PutBE(tmp, v, 8);
  b.push_back(static_cast<std::uint8_t>(n));
  b.insert(b.end(), tmp + 8 - n, tmp + 8);
}
void Text(Bytes& b, const std::string& s) {
  // One byte holds the length, so a text may have at most 255 characters. No terminator follows.
  b.push_back(static_cast<std::uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void Fixed(Bytes& b, const std::string& s, std::size_t n) {
  // Takes exactly n bytes whatever the text's length: zeros fill the rest, extra characters are
  // cut, and no length byte is written.
  for (std::size_t i = 0; i < n; ++i) b.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
}
void BE(Bytes& b, std::uint64_t v, int n) {
  // n may be at most 8, the size of this buffer.
  std::uint8_t tmp[8];
  PutBE(tmp, v, n);
  b.insert(b.end(), tmp, tmp + n);
}
// A GUID from its text, binary with every field big-endian (as the text reads).
void BinaryGuid(Bytes& b, const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  // The 36 characters lose their dashes and leave 32 hex digits, two for each of the 16 bytes.
  for (std::size_t i = 0; i + 1 < hex.size() && i < 32; i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
}

// Builds the same GUID for the same pair on each call, so a GUID can be written in several places
// and still match. GuidText(1, 1) is 1d0e0001-0001-4001-8001-000000005efe. The fixed 4 and 8 mark
// it as a version 4 GUID, and its 36 characters fit the buffer with the terminator.
std::string GuidText(unsigned a, unsigned b) {
  char t[40];
  std::snprintf(t, sizeof t, "%08x-%04x-4%03x-8%03x-%012x", 0x1d0e0000u + a, b, a & 0xFFF, b & 0xFFF, 0x5eedu + a * 16 + b);
  return t;
}

// Owns its descriptor and closes it when it goes away. A copy would close the same descriptor a
// second time, so objects are built in place and not copied.
struct Image {
  int fd = -1;
  ~Image() {
    if (fd >= 0) ::close(fd);
  }
  std::uint32_t unit = 512;  // what a sector number counts
  // A short write counts as a failure, as does a descriptor of -1.
  bool Write(std::uint64_t sector, const void* data, std::size_t bytes) {
    return ::pwrite(fd, data, bytes, static_cast<off_t>(sector * unit)) == static_cast<ssize_t>(bytes);
  }
  bool Read(std::uint64_t sector, void* data, std::size_t bytes) {
    return ::pread(fd, data, bytes, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(bytes);
  }
};

// Sums the bytes but leaves out 8 to 11, where the sum itself is stored. The other fields must be
// final before this is called.
std::uint32_t Checksum(const std::uint8_t* s) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 512; ++i)
    if (i < 8 || i >= 12) sum += s[i];
  return sum;
}

// Each slot has 24 bytes of header, which leaves 104 for the record.
constexpr std::uint32_t kSlot = 128;

// One record in one slot (the records here are small).
void Slot(Bytes& area, std::uint32_t index, std::uint32_t id, std::uint8_t type, std::uint8_t flags,
          const Bytes& data) {
  // Slots begin after the 512-byte header, so slot 2 is at 512 + 2 * 128 = 768.
  std::uint8_t* s = area.data() + 512 + static_cast<std::size_t>(index) * kSlot;
  std::memcpy(s, "VBLK", 4);
  // Slots are numbered from 1 although the index starts at 0.
  PutBE(s + 4, index + 1, 4);
  PutBE(s + 8, id, 4);
  PutBE(s + 12, 0, 2);
  PutBE(s + 14, 1, 2);
  s[0x12] = flags;
  s[0x13] = type;
  PutBE(s + 0x14, data.size(), 4);
  // The cut at 104 bytes is a bound for the copy; Write has already turned away longer records.
  std::memcpy(s + 24, data.data(), data.size() < kSlot - 24 ? data.size() : kSlot - 24);
}

}  // namespace

std::string GroupGuid() { return GuidText(1, 1); }
// Offsets of 16 and 32 and a different first number keep disk, volume and group GUIDs distinct.
// The same text goes into the private header and, in binary, into the database, which ties a disk
// to its record.
std::string DiskGuid(int disk) { return GuidText(2, 16 + disk); }
std::string VolumeGuid(int volume) { return GuidText(3, 32 + volume); }

// Builds the database in memory first and then writes it to one image after another. On failure it
// sets the error text and returns false; images already written stay as they are.
bool Write(const Config& c, const std::vector<std::string>& images, std::string* error) {
  if (static_cast<int>(images.size()) != c.disks) {
    *error = "one image per disk";
    return false;
  }
  const std::uint64_t n = c.diskSectors;
  // Without GPT the configuration takes up the last sectors of the disk; with GPT it fills the
  // metadata area that the Config names.
  const std::uint64_t configStart = c.gpt ? c.metaStart : n - c.configSectors;
  const std::uint64_t configSectors = c.gpt ? c.metaSectors : c.configSectors;
  const std::uint64_t logicalStart = c.LogicalStart();
  // On an MBR disk the data area is whatever lies between its start and the configuration.
  const std::uint64_t logicalSize = c.gpt ? c.dataSectors : configStart - kLogicalStart;

  // ---- the database (one copy, written to every disk) ----
  std::vector<std::pair<std::uint8_t, Bytes>> records;  // type, data (flags kept apart)
  // Runs parallel to records, so each push to one needs a push to the other.
  std::vector<std::uint8_t> flags;
  // Group, disks, volumes, components and partitions share one number sequence. Records are pushed
  // in the order in which their ids are taken, so an id equals its index plus 1. The Slot call
  // below depends on that, and a new record type must keep to it.
  std::uint32_t nextId = 1;
  const std::uint32_t groupId = nextId++;
  {
    Bytes d;
    Var(d, groupId);
    Text(d, c.groupName);
    BinaryGuid(d, GroupGuid());
    BinaryGuid(d, GuidText(9, 9));
    BE(d, 0, 4);
    BE(d, 1, 8);
    records.push_back({0x45, d});
    flags.push_back(0);
  }
  // Remembers the record id of each disk, which partitions need later to name the disk they are
  // on.
  std::vector<std::uint32_t> diskIds;
  for (int i = 0; i < c.disks; ++i) {
    Bytes d;
    diskIds.push_back(nextId);
    Var(d, nextId++);
    Text(d, "Disk" + std::to_string(i + 1));
    BinaryGuid(d, DiskGuid(i));
    BinaryGuid(d, GuidText(8, i));
    d.push_back(0);  // no alternate name
    BE(d, 0, 4);
    BE(d, 1, 8);
    records.push_back({0x44, d});
    flags.push_back(0);
  }
  // Goes on counting across volumes, so partition names such as "Disk1-3" stay unique.
  int partNo = 0;
  for (std::size_t vi = 0; vi < c.volumes.size(); ++vi) {
    const Volume& v = c.volumes[vi];
    const std::uint32_t volumeId = nextId++;
    const bool raid = v.kind == Kind::kRaid5;
    // A mirror has two components with one full copy each; the other kinds have a single one.
    const int plexes = v.kind == Kind::kMirror ? 2 : 1;
    {
      Bytes d;
      Var(d, volumeId);
      Text(d, v.name);
      Text(d, raid ? "raid5" : "gen");
      Text(d, "");                 // second text
      Fixed(d, "ACTIVE", 14);      // state
      d.push_back(raid ? 4 : 3);   // volume type byte
      d.push_back(1);
      d.push_back(0);              // variable number: one byte
      BE(d, 0, 4);
      Var(d, static_cast<std::uint64_t>(plexes));  // children
      BE(d, 1, 8);                 // stamp
      BE(d, 0, 8);
      Var(d, v.size);              // size
      d.push_back(0);              // signed value, no bytes
      BE(d, 0x07, 4);              // partition type in the low byte
      BinaryGuid(d, VolumeGuid(static_cast<int>(vi)));
      records.push_back({0x51, d});
      flags.push_back(0);
    }
    for (int plex = 0; plex < plexes; ++plex) {
      const std::uint32_t compId = nextId++;
      Bytes d;
      Var(d, compId);
      Text(d, v.name + "-0" + std::to_string(plex + 1));
      Text(d, "ACTIVE");
      const bool striped = v.kind == Kind::kStriped || raid;
      d.push_back(raid ? 3 : striped ? 1 : 2);  // component type
      BE(d, 0, 4);
      std::uint32_t children = 0;
      // In a mirror, a member's column says which of the two copies it belongs to, so each
      // component counts its own members alone.
      for (const Member& m : v.members)
        if (v.kind != Kind::kMirror || static_cast<int>(m.column) == plex) ++children;
      Var(d, children);
      BE(d, 1, 8);
      BE(d, 0, 8);
      Var(d, volumeId);            // parent volume
      d.push_back(0);              // variable number, no bytes
      std::uint8_t f = 0;
      // The stripe size and column count are optional fields. Flag 0x10 is set with them, so that
      // a reader knows they are there.
      if (striped) {
        Var(d, v.stripe);
        Var(d, v.columns);
        f = 0x10;
      }
      records.push_back({0x32, d});
      flags.push_back(f);
      for (const Member& m : v.members) {
        // Must apply the same test as the count above, or the number of children would not match
        // the partitions written.
        if (v.kind == Kind::kMirror && static_cast<int>(m.column) != plex) continue;
        Bytes p;
        Var(p, nextId++);
        Text(p, "Disk" + std::to_string(m.disk + 1) + "-" + std::to_string(++partNo));
        BE(p, 0, 4);
        BE(p, 1, 8);
        // The start counts from the beginning of the disk's data area, and the offset from the
        // beginning of the column; Locate uses both in the same way.
        BE(p, m.start, 8);
        BE(p, m.volumeOffset, 8);
        Var(p, m.size);
        Var(p, compId);
        Var(p, diskIds[static_cast<std::size_t>(m.disk)]);
        std::uint8_t pf = 0;
        // The column number is stored for striped and RAID-5 parts, and flag 0x08 announces it.
        if (striped) {
          Var(p, m.column);
          pf = 0x08;
        }
        records.push_back({0x33, p});
        flags.push_back(pf);
      }
    }
  }
  // Header sector, then the slots (empty ones keep the magic), in whole sectors.
  const std::uint32_t slots = static_cast<std::uint32_t>(records.size()) + 8;
  // Rounds up to whole sectors. With 10 records there are 18 slots, 512 + 18 * 128 = 2816 bytes,
  // which is 6 sectors of 512 or 1 of 4096.
  const std::uint32_t areaSectors = (512 + slots * kSlot + c.sectorSize - 1) / c.sectorSize;
  Bytes area(static_cast<std::size_t>(areaSectors) * c.sectorSize, 0);
  // Counts slots by the rounded area, not by the variable above, so the extra slots gained by
  // rounding get the magic as well. In the example with 512-byte sectors that makes 20.
  for (std::uint32_t i = 0; i < (area.size() - 512) / kSlot; ++i) std::memcpy(area.data() + 512 + i * kSlot, "VBLK", 4);
  std::uint32_t volumes = 0, comps = 0, parts = 0, disks = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each record has to fit in one slot, since nothing here splits a record over several.
    if (records[i].second.size() > kSlot - 24) {
      *error = "record too long for one slot";
      return false;
    }
    Slot(area, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1), records[i].first, flags[i],
         records[i].second);
    const std::uint8_t t = records[i].first;
    // The comparison adds 1 or 0; the totals go into the header and must agree with the records
    // stored.
    volumes += t == 0x51;
    comps += t == 0x32;
    parts += t == 0x33;
    disks += t == 0x44;
  }
  {
    std::uint8_t* h = area.data();
    std::memcpy(h, "VMDB", 4);
    // The header takes the room of 512 / 128 = 4 slots and is counted with them, so 20 slots give
    // 24.
    PutBE(h + 4, (area.size() - 512) / kSlot + 4, 4);
    PutBE(h + 8, kSlot, 4);
    PutBE(h + 12, 512, 4);
    PutBE(h + 0x10, 1, 2);
    PutBE(h + 0x12, 4, 2);
    PutBE(h + 0x14, 10, 2);
    // The name has to fit in the 31 bytes from 0x16 to 0x34, as the GUID follows at 0x35. The
    // private header leaves the same room.
    std::memcpy(h + 0x16, c.groupName.data(), c.groupName.size());
    std::memcpy(h + 0x35, GroupGuid().data(), 36);
    // Both fields get the same number, so neither is ahead of the other.
    PutBE(h + 0x75, c.committed, 8);
    PutBE(h + 0x7D, c.committed, 8);
    PutBE(h + 0x85, volumes, 4);
    PutBE(h + 0x89, comps, 4);
    PutBE(h + 0x8D, parts, 4);
    PutBE(h + 0x91, disks, 4);
  }
  const std::uint64_t dbStart = 17;  // sectors from the configuration start
  std::uint8_t toc[512] = {};
  std::memcpy(toc, "TOCBLOCK", 8);
  PutBE(toc + 8, 1, 4);
  PutBE(toc + 16, 1, 4);
  std::memcpy(toc + 0x24, "config", 6);
  PutBE(toc + 0x2C, 0, 2);
  // Position and size of the database, counted from the start of the configuration. The log entry
  // below begins right where the database ends.
  PutBE(toc + 0x2E, dbStart, 8);
  PutBE(toc + 0x36, areaSectors, 8);
  std::memcpy(toc + 0x46, "log", 3);
  PutBE(toc + 0x50, dbStart + areaSectors, 8);
  PutBE(toc + 0x58, 8, 8);

  for (int i = 0; i < c.disks; ++i) {
    Image img;
    // With GPT the image must exist already and its contents are kept. Otherwise it is created, or
    // emptied if it is there.
    img.fd = ::open(images[static_cast<std::size_t>(i)].c_str(), c.gpt ? O_RDWR : O_RDWR | O_CREAT | O_TRUNC, 0644);
    img.unit = c.sectorSize;
    // Stretches the empty file to the full disk size; sectors that are never written read as
    // zeros.
    if (img.fd < 0 || (!c.gpt && ::ftruncate(img.fd, static_cast<off_t>(n * c.sectorSize)) != 0)) {
      *error = "cannot create " + images[static_cast<std::size_t>(i)];
      return false;
    }
    std::uint8_t mbr[512] = {};
    std::uint8_t* e = mbr + 446;
    e[4] = 0x42;
    PutBE(e + 8, 0, 4);
    // The table entry runs to the end of the disk and so includes the configuration area.
    const std::uint32_t first = static_cast<std::uint32_t>(kLogicalStart), count = static_cast<std::uint32_t>(n - kLogicalStart);
    std::memcpy(e + 8, &first, 4);   // little-endian table fields
    std::memcpy(e + 12, &count, 4);
    // Differs from disk to disk. The same number appears in the private header, there in
    // big-endian order.
    const std::uint32_t sig = 0x1DA00000u + static_cast<std::uint32_t>(i);
    std::memcpy(mbr + 440, &sig, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::uint8_t ph[512] = {};
    std::memcpy(ph, "PRIVHEAD", 8);
    PutBE(ph + 0x0C, 2, 2);
    PutBE(ph + 0x0E, 12, 2);
    PutBE(ph + 0x10, 1, 8);
    PutBE(ph + 0x18, 1, 8);
    // Where two of the header copies lie within the configuration. With 2048 sectors these are
    // 2047 and 1856; on an MBR disk they match the writes at n - 1 and n - 192 below.
    PutBE(ph + 0x20, configSectors - 1, 8);
    PutBE(ph + 0x28, configSectors - 0xC0, 8);
    std::memcpy(ph + 0x30, DiskGuid(i).data(), 36);
    std::memcpy(ph + 0x70, GuidText(7, 7).data(), 36);
    std::memcpy(ph + 0xB0, GroupGuid().data(), 36);
    std::memcpy(ph + 0xF0, c.groupName.data(), c.groupName.size());
    PutBE(ph + 0x10F, c.sectorSize, 4);
    PutBE(ph + 0x11B, logicalStart, 8);
    PutBE(ph + 0x123, logicalSize, 8);
    PutBE(ph + 0x12B, configStart, 8);
    PutBE(ph + 0x133, configSectors, 8);
    PutBE(ph + 0x13B, 2, 8);
    PutBE(ph + 0x143, 1, 8);
    PutBE(ph + 0x14B, 1, 4);
    PutBE(ph + 0x14F, 1, 4);
    PutBE(ph + 0x153, 0x5C9, 8);
    PutBE(ph + 0x15B, 0xE0, 8);
    PutBE(ph + 0x163, sig, 4);
    // Has to be the last change to the header, because the sum covers the fields set above.
    PutBE(ph + 8, Checksum(ph), 4);
    const std::size_t ss = c.sectorSize;
    // Structures of 512 bytes are padded with zeros to a whole sector, so with 4096-byte sectors
    // the rest of the sector is defined too.
    std::vector<std::uint8_t> phs(ss, 0), tocs(ss, 0);
    std::memcpy(phs.data(), ph, 512);
    std::memcpy(tocs.data(), toc, 512);
    // The chain stops at the first write that fails. With GPT the header goes to the first and
    // last sector of the metadata area, and no MBR is written.
    bool ok = c.gpt ? img.Write(configStart, phs.data(), ss) && img.Write(configStart + configSectors - 1, phs.data(), ss)
                    : img.Write(0, mbr, 512) && img.Write(6, phs.data(), ss) && img.Write(n - 1, phs.data(), ss) &&
                          img.Write(n - 192, phs.data(), ss);
    // Two copies of the table of contents follow the configuration's first sector, then the
    // database at the position the table names.
    ok = ok && img.Write(configStart + 1, tocs.data(), ss) && img.Write(configStart + 2, tocs.data(), ss) &&
         img.Write(configStart + dbStart, area.data(), area.size());
    if (!ok) {
      *error = "write failed";
      return false;
    }
  }
  return true;
}

// Turns a sector of the volume into a disk and a 512-byte sector on it. The plex matters for
// mirrors alone. A place that no member covers comes back as the default Place, which callers
// detect by a negative disk.
Place Locate(const Volume& v, std::uint64_t s, int plex, std::uint32_t sectorSize, std::uint64_t logicalStart) {
  // The data area's start is given in disk sectors; with 4096-byte sectors, 64 becomes 64 * 8 =
  // 512.
  const std::uint64_t base = logicalStart * (sectorSize / 512);
  // Finds the member of the column whose range holds the position. A column may consist of several
  // members, which is how a spanned volume goes from one disk to the next.
  auto inColumn = [&](std::uint32_t column, std::uint64_t at) -> Place {
    for (const Member& m : v.members)
      if (m.column == column && at >= m.volumeOffset && at < m.volumeOffset + m.size)
        return {m.disk, base + m.start + (at - m.volumeOffset)};
    return {};
  };
  switch (v.kind) {
    case Kind::kSimple:
    case Kind::kSpanned: return inColumn(0, s);
    case Kind::kMirror: return inColumn(static_cast<std::uint32_t>(plex), s);
    case Kind::kStriped: {
      // With a stripe of 128 and 2 columns, sector 300 is in unit 2 at offset 44. That is column
      // 0, second row, so position 128 + 44 = 172.
      const std::uint64_t unit = s / v.stripe, off = s % v.stripe;
      return inColumn(static_cast<std::uint32_t>(unit % v.columns), (unit / v.columns) * v.stripe + off);
    }
    case Kind::kRaid5: {
      // Each row holds one data unit fewer than there are columns. With 3 columns and a stripe of
      // 128, sector 300 is unit 2 in row 1, which lands in column 2 at 172. Taking the unit modulo
      // all columns moves the data around the parity.
      const std::uint64_t unit = s / v.stripe, off = s % v.stripe, row = unit / (v.columns - 1);
      return inColumn(static_cast<std::uint32_t>(unit % v.columns), row * v.stripe + off);
    }
  }
  return {};
}

// Accepts any data sector of a row and gives the parity sector at the same offset. It expects one
// member per column, since it adds the row straight to the member's start.
Place ParityOf(const Volume& v, std::uint64_t s, std::uint32_t sectorSize, std::uint64_t logicalStart) {
  const std::uint64_t base = logicalStart * (sectorSize / 512);
  const std::uint64_t unit = s / v.stripe, off = s % v.stripe, row = unit / (v.columns - 1);
  // Parity starts in the last column and moves one to the left with each row: columns 2, 1, 0 and
  // then 2 again for three columns. Locate leaves exactly this column free.
  const std::uint32_t p = static_cast<std::uint32_t>(v.columns - 1 - row % v.columns);
  for (const Member& m : v.members)
    if (m.column == p) return {m.disk, base + m.start + row * v.stripe + off};
  return {};
}

bool WriteVolumeData(const Config& c, int index, const std::vector<std::string>& images, const std::string& data,
                     std::string* error) {
  const Volume& v = c.volumes[static_cast<std::size_t>(index)];
  // Volume sizes count 512-byte sectors whatever the disk's own sector size is.
  if (data.size() != v.size * 512) {
    *error = "data must fill the volume";
    return false;
  }
  // The unit stays at its default of 512, which is what Locate's answers count in. An image that
  // cannot be opened keeps -1, and the first write to it then reports the error.
  std::vector<Image> disks(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) disks[i].fd = ::open(images[i].c_str(), O_RDWR);
  const int plexes = v.kind == Kind::kMirror ? 2 : 1;
  for (std::uint64_t s = 0; s < v.size; ++s) {
    // For a mirror each sector is written twice, once to each copy.
    for (int plex = 0; plex < plexes; ++plex) {
      const Place at = Locate(v, s, plex, c.sectorSize, c.LogicalStart());
      if (at.disk < 0 || !disks[static_cast<std::size_t>(at.disk)].Write(at.sector, data.data() + s * 512, 512)) {
        *error = "cannot place sector " + std::to_string(s);
        return false;
      }
    }
  }
  if (v.kind == Kind::kRaid5) {
    // Parity of each row: XOR of its data units.
    const std::uint64_t rowSectors = static_cast<std::uint64_t>(v.stripe) * (v.columns - 1);
    for (std::uint64_t s = 0; s < v.size; ++s) {
      const std::uint64_t row = s / rowSectors, off = s % v.stripe;
      // Lets through the first unit of each row alone. With 3 columns and a stripe of 128 these
      // are sectors 0 to 127, 256 to 383 and so on.
      if ((s / v.stripe) % (v.columns - 1) != 0) continue;  // once per row and offset
      std::uint8_t parity[512] = {};
      for (std::uint32_t k = 0; k + 1 < v.columns; ++k) {
        // Steps through the units of the row at the same offset: for sector 300 these are 256 + 44
        // = 300 and 256 + 128 + 44 = 428.
        const std::uint64_t src = row * rowSectors + k * v.stripe + off;
        // In a last row that is not full, the units past the end count as zeros, which leave an
        // XOR unchanged.
        if (src >= v.size) continue;
        for (int b = 0; b < 512; ++b) parity[b] ^= static_cast<std::uint8_t>(data[src * 512 + b]);
      }
      const Place p = ParityOf(v, s, c.sectorSize, c.LogicalStart());
      if (p.disk < 0 || !disks[static_cast<std::size_t>(p.disk)].Write(p.sector, parity, 512)) {
        *error = "cannot place parity";
        return false;
      }
    }
  }
  return true;
}

}  // namespace ldmfix
