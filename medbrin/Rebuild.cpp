#include "medbrin/Rebuild.h"
#include "medbrin/Common.h"
#include "common/Packed.h"

#include <QDir>
#include <QFile>

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "cdb/cdb.h"

namespace medbrin {
namespace {
constexpr uint32_t kSector = 2048;
constexpr uint64_t kPvdOffset = 0x8000;

// The name in the OEM code page, or as many underscores as it has
// characters when one of them has no place there.
std::string OemName(const QString& name) {
  QByteArray utf8 = name.toUtf8();
  std::string out(utf8.size() * 2 + 4, '\0');
  iconv_t cd = iconv_open("CP437", "UTF-8");
  bool ok = cd != reinterpret_cast<iconv_t>(-1);
  if (ok) {
    char* in = utf8.data();
    size_t inLeft = static_cast<size_t>(utf8.size());
    char* o = out.data();
    size_t outLeft = out.size();
    ok = iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    out.resize(out.size() - outLeft);
    iconv_close(cd);
  }
  if (!ok) return std::string(static_cast<size_t>(name.size()), '_');
  return out;
}

struct Susp {
  std::vector<uint8_t> px, sl;
  std::string nm;
};

// The system use area of a record: the last PX and SL entries and the name
// of the last NM entry of version 1.
Susp ParseSusp(const uint8_t* rec, uint32_t recLength) {
  Susp s;
  uint32_t idLength = rec[32];
  uint32_t at = 33 + idLength + ((idLength % 2 == 0) ? 1 : 0);
  while (at + 4 <= recLength) {
    const uint8_t* e = rec + at;
    uint32_t len = e[2];
    if (len < 4 || at + len > recLength) break;
    if (e[0] == 'P' && e[1] == 'X') s.px.assign(e, e + len);
    if (e[0] == 'S' && e[1] == 'L') s.sl.assign(e, e + len);
    if (e[0] == 'N' && e[1] == 'M' && e[3] == 1 && len >= 5) s.nm.assign(reinterpret_cast<const char*>(e + 5), len - 5);
    at += len;
  }
  return s;
}

std::string IsoName(const uint8_t* rec) {
  std::string id(reinterpret_cast<const char*>(rec + 33), rec[32]);
  return id.substr(0, id.find(';'));
}
}  // namespace

void reader_area::read(uint64_t offset, void* buffer, uint32_t length) {
  if (offset > m_length || length > m_length - offset) throw std::runtime_error("read beyond the file");
  m_source->read(m_start + offset, buffer, length);
}

iso9660_template::iso9660_template(std::shared_ptr<image_source> source) : m_source(std::move(source)) {
  m_source->read(kPvdOffset, m_pvd, sizeof m_pvd);
  if (m_pvd[0] != 1 || std::memcmp(m_pvd + 1, "CD001", 5) != 0) throw error_bad_format();
  uint16_t b = block_size();
  if (b < 512 || b > kSector || (b & (b - 1)) != 0) throw error_bad_format();
}

uint16_t iso9660_template::block_size() const { return static_cast<uint16_t>(m_pvd[128] | m_pvd[129] << 8); }
uint32_t iso9660_template::root_extent() const { return zbits::GetLE32(m_pvd + 156 + 2); }
uint32_t iso9660_template::root_length() const { return zbits::GetLE32(m_pvd + 156 + 10); }

std::string iso9660_template::volume_label() const {
  std::string v(reinterpret_cast<const char*>(m_pvd + 40), 32);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
  return v;
}

template <typename F>
void iso9660_template::walk(uint32_t extent, uint32_t length, F each) const {
  const uint32_t b = block_size();
  uint8_t sector[kSector];
  for (uint64_t consumed = 0; consumed < length;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kSector, length - consumed));
    m_source->read(uint64_t{b} * extent, sector, n);
    for (uint32_t at = 0; at < n;) {
      uint32_t len = sector[at];
      if (len == 0 || at + len > n) break;
      // A record too short for its own identifier ends the sector.
      if (len < 34 || 33u + sector[at + 32] > len) break;
      each(sector + at, len);
      at += len;
    }
    consumed += n;
    extent += kSector / b;
  }
}

std::shared_ptr<image_source> iso9660_template::find_root_file(const std::string& name) const {
  std::shared_ptr<image_source> found;
  walk(root_extent(), root_length(), [&](const uint8_t* rec, uint32_t) {
    if (found || rec[32] != name.size() || std::memcmp(rec + 33, name.data(), name.size()) != 0) return;
    found = std::make_shared<reader_area>(m_source, uint64_t{block_size()} * zbits::GetLE32(rec + 2), zbits::GetLE32(rec + 10));
  });
  if (!found) throw error_bad_format();
  return found;
}

// The boot manager's first file: byte 454 carries the new root directory's
// position in 512-byte units.
class iso9660rr_img_with_files::bm_mbr_reader final : public reader_area {
 public:
  using reader_area::reader_area;
  uint32_t patch = 0;
  void read(uint64_t offset, void* buffer, uint32_t length) override {
    reader_area::read(offset, buffer, length);
    if (offset <= 454 && offset + length > 454) static_cast<uint8_t*>(buffer)[454 - offset] = static_cast<uint8_t>(patch);
  }
};

// The boot-manager state file, held whole and rewritten once the new image
// is laid out.
class iso9660rr_img_with_files::bm_stat_reader final : public image_source {
 public:
  bm_stat_reader(const reader_area& area) {
    // The length comes from the template: one that leaves it could not be
    // read, and must not reserve memory first.
    if (!area.inside()) throw std::runtime_error("read beyond the file");
    m_bytes.resize(area.size());
    if (!m_bytes.empty()) const_cast<reader_area&>(area).read(0, m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
  }
  uint64_t size() const override { return m_bytes.size(); }
  void read(uint64_t offset, void* buffer, uint32_t length) override {
    if (offset > m_bytes.size() || length > m_bytes.size() - offset) throw std::runtime_error("read beyond the file");
    std::memcpy(buffer, m_bytes.data() + offset, length);
  }
  std::vector<uint8_t>& bytes() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

iso9660rr_img_with_files::iso9660rr_img_with_files(std::shared_ptr<image_source> templ, const std::string& label,
                                                   const QList<QFileInfo>& items)
    : m_template(std::move(templ)), m_fs(cdb::fs::create()) {
  const uint32_t fsh = m_fs->handle();
  cdb_check(cdbPutFSVolumeIdentifier(fsh, label.c_str()));
  cdb_check(cdbPutISO9660Labels(fsh, nullptr, nullptr, nullptr, nullptr, kRecoveryMarkers, nullptr, nullptr, nullptr));
  const uint32_t root = m_fs->root_node();
  for (const QFileInfo& item : items) add_local_item(item, root, 0);
  copy_template_dir(m_template.root_extent(), m_template.root_length(), root, true, 0);

  static const char* const kBm[] = {"BM_MBR.", "BM.BIN", "BM_STAT.", "BM_HIDE."};
  m_bootManager = std::all_of(std::begin(kBm), std::end(kBm), [&](const char* n) { return m_rootNames.count(n) > 0; });
  if (m_bootManager) {
    for (int i = 0; i < 4; ++i)
      cdb_check(cdbAddISO9660BootImageFile(fsh, i == 0 ? 1 : 0, 1, 0, 0, 0, m_rootNames[kBm[i]]));
  } else {
    // Without its boot floppy the disc could not start.
    auto dos = m_rootNames.find("DOS.IMG");
    if (dos == m_rootNames.end()) throw error_no_boot_image();
    cdb_check(cdbAddISO9660BootImageFile(fsh, 1, 0, 0, 0, 0, dos->second));
  }
  m_fs->build();

  if (!m_mbrPatches.empty() || !m_statPatches.empty()) {
    // Both patches carry the position in 8 bits (the state file's as a
    // signed byte): an image whose root lies further out could not boot,
    // so it is not made.
    const uint32_t r = root_position_512();
    if (r > 127) throw std::runtime_error("the new root directory lies beyond the boot manager's reach");
    for (auto& [node, mbr] : m_mbrPatches) mbr->patch = r;
    for (auto& [node, stat] : m_statPatches) {
      std::vector<uint8_t>& s = stat->bytes();
      if (s.size() < 8) throw error_bad_format();
      const uint32_t count = s[4];
      if (8 + uint64_t{count} * 44 > s.size()) throw error_bad_format();
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = s.data() + 8 + i * 44;
        const uint64_t base = uint64_t{zbits::GetLE32(e + 19)} * 512;
        for (int field : {23, 35, 39}) {
          const uint32_t old = zbits::GetLE32(e + field);
          if (old == 0 && field != 23) continue;
          uint8_t rec[256];
          m_template.source()->read(base + old, rec, 34);
          if (rec[0] < 34 || 33u + rec[32] > rec[0]) throw error_bad_format();
          m_template.source()->read(base + old, rec, rec[0]);
          auto it = m_rootNames.find(IsoName(rec));
          uint32_t lba = 0, offset = 0;
          cdb_check(cdbGetNodeDirectoryRecordLocation(it == m_rootNames.end() ? 0 : it->second, &lba, &offset));
          zbits::PutLE32(e + field, offset);
        }
        zbits::PutLE32(e + 19, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(r))));
      }
    }
  }
  for (auto& [node, reader] : m_data) {
    if (reader->size() == 0) continue;
    uint32_t lba = 0;
    cdb_check(cdbGetFileLocation(node, &lba));
    // Blocks of the new image are 2,048 bytes, whatever the template's are.
    m_offsets.emplace_back(uint64_t{lba} * kSector, reader);
  }
  std::sort(m_offsets.begin(), m_offsets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

uint32_t iso9660rr_img_with_files::root_position_512() const { return m_fs->root_directory_block() * 4; }

void iso9660rr_img_with_files::add_local_item(const QFileInfo& item, uint32_t parent, int depth) {
  const QString name = item.fileName();
  if (name == "." || name == ".." || name.isEmpty()) return;
  if (depth > kMaxTreeDepth) throw std::runtime_error("the folder tree is too deep");
  const std::string iso = OemName(name);
  const QByteArray rr = name.toUtf8();
  uint32_t node = 0;
  if (item.isDir()) {
    cdb_check(cdbAddRockRidgeTreeNode(parent, kCdbNodeDirectory, 0, nullptr, &m_fs->date(), iso.c_str(),
                                      rr.constData(), 0, nullptr, nullptr, &node));
    QDir dir(item.absoluteFilePath());
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& e : entries) {
      // A linked folder can lead back up the tree; its files are taken only
      // where they really lie.
      if (e.isSymLink() && e.isDir()) continue;
      add_local_item(e, node, depth + 1);
    }
    return;
  }
  // The image records a file's size in 32 bits: a larger file would be
  // silently cut.
  if (static_cast<uint64_t>(item.size()) >= (uint64_t{1} << 32))
    throw std::runtime_error("a file of 4 GiB or more cannot be put on the disc");
  const QByteArray path = QFile::encodeName(item.absoluteFilePath());
  cdb_check(cdbAddRockRidgeTreeNode(parent, kCdbNodeFile, 0, path.constData(), &m_fs->date(), iso.c_str(),
                                    rr.constData(), static_cast<uint32_t>(item.size()), nullptr, nullptr, &node));
}

void iso9660rr_img_with_files::copy_template_dir(uint32_t extent, uint32_t length, uint32_t parent, bool top,
                                                 int depth) {
  // A folder's records can name the same folder many times over: copied
  // each time, a few sectors would make a tree without bound.
  if (depth > kMaxTreeDepth || !m_copiedFolders.insert(extent).second) throw error_bad_format();
  struct Child {
    std::vector<uint8_t> rec;
  };
  std::vector<Child> children;
  m_template.walk(extent, length, [&](const uint8_t* rec, uint32_t len) {
    if (rec[32] == 1 && (rec[33] == 0 || rec[33] == 1)) return;
    children.push_back({std::vector<uint8_t>(rec, rec + len)});
  });
  const uint64_t b = m_template.block_size();
  for (const Child& c : children) {
    const uint8_t* rec = c.rec.data();
    const std::string iso = IsoName(rec);
    const Susp s = ParseSusp(rec, static_cast<uint32_t>(c.rec.size()));
    const std::string rr = s.nm.empty() ? iso : s.nm;
    const uint8_t* px = s.px.empty() ? nullptr : s.px.data();
    const uint8_t* sl = s.sl.empty() ? nullptr : s.sl.data();
    uint32_t node = 0;
    const uint32_t ext = zbits::GetLE32(rec + 2), len = zbits::GetLE32(rec + 10);
    if (rec[25] & 0x02) {
      cdb_check(cdbAddRockRidgeTreeNode(parent, kCdbNodeDirectory, 0, nullptr, &m_fs->date(), iso.c_str(),
                                        rr.c_str(), 0, px, sl, &node));
      copy_template_dir(ext, len, node, false, depth + 1);
    } else {
      cdb_check(cdbAddRockRidgeTreeNode(parent, kCdbNodeFile, 0, nullptr, &m_fs->date(), iso.c_str(), rr.c_str(),
                                        len, px, sl, &node));
      reader_area area(m_template.source(), b * ext, len);
      if (top && iso == "BM_STAT.") {
        auto r = std::make_shared<bm_stat_reader>(area);
        m_statPatches.emplace_back(node, r);
        m_data[node] = r;
      } else if (top && iso == "BM_MBR.") {
        auto r = std::make_shared<bm_mbr_reader>(m_template.source(), b * ext, len);
        m_mbrPatches.emplace_back(node, r);
        m_data[node] = r;
      } else {
        m_data[node] = std::make_shared<reader_area>(area);
      }
    }
    if (top) m_rootNames[iso] = node;
  }
}

void iso9660rr_img_with_files::read(uint64_t offset, void* buffer, uint32_t length) {
  m_fs->read(offset, buffer, length);
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t end = offset + length;
  // The first entry that could reach the range: entries start in order.
  auto it = std::upper_bound(m_offsets.begin(), m_offsets.end(), offset,
                             [](uint64_t v, const auto& e) { return v < e.first; });
  if (it != m_offsets.begin()) --it;
  for (; it != m_offsets.end() && it->first < end; ++it) {
    const uint64_t a = it->first, z = a + it->second->size();
    if (z <= offset) continue;
    const uint64_t from = std::max(a, offset), to = std::min(z, end);
    it->second->read(from - a, out + (from - offset), static_cast<uint32_t>(to - from));
  }
}

}  // namespace medbrin
