/*
 * Fills a formatted ReiserFS volume inside an image with a tree of files, and reads such a volume
 * back as a map from path to content hash. Populating writes file data straight away, collects the
 * tree's items in memory, sorts them by key, packs them into leaves, builds the upper levels, and
 * writes the super block and bitmaps last. All blocks come from one in-memory bitmap, which
 * therefore has to be loaded before anything is allocated. Reading back uses the text that
 * debugreiserfs prints instead of the builder's own structures, then fetches the data blocks from
 * the volume itself.
 */
#include "vavezu/fsengines/reiserfs/tests/ReiserFixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <sstream>

#include "common/ReiserRecords.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"

namespace reiserfix {

namespace {

using namespace reiserfs;

// Reads and writes at byte positions relative to the volume's start in the image. It owns the
// descriptor and closes it, so it is handed on by reference; a copy would close it twice. A short
// transfer counts as failure.
class CImage {
 public:
  CImage(const std::string& path, std::uint64_t offset) : m_fd(::open(path.c_str(), O_RDWR)), m_offset(offset) {}
  ~CImage() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  bool Read(std::uint64_t byte, void* out, std::size_t n) const {
    return ::pread(m_fd, out, n, static_cast<off_t>(m_offset + byte)) == static_cast<ssize_t>(n);
  }
  bool Write(std::uint64_t byte, const void* in, std::size_t n) const {
    return ::pwrite(m_fd, in, n, static_cast<off_t>(m_offset + byte)) == static_cast<ssize_t>(n);
  }

 private:
  int m_fd;
  std::uint64_t m_offset;
};

// A tree item waiting for its leaf. Whoever fills it sets head.length from the body before
// queueing it.
struct Item {
  ReiserItemHead head;
  std::string body;
};

// A folder kept in memory until all files are known, because its entries and link count keep
// growing until then.
struct Dir {
  std::uint32_t dirId, objectId;      // its key
  std::uint32_t parentDirId, parentObjectId;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> entries;  // name -> key
  std::uint32_t subdirs = 0;
};

class CBuilder {
 public:
  CBuilder(const CImage& image, std::string* error) : m_image(image), m_error(error) {}

  // Data and nodes reach the disk before the super block and bitmaps do, so a failure part way
  // leaves the old root and old bitmaps in force.
  bool Run(const std::map<std::string, std::string>& files) {
    std::uint8_t raw[sizeof(ReiserSuperV2)];
    if (!m_image.Read(kSuperOffset, raw, sizeof raw) || !LoadRecord(m_super, raw, sizeof raw)) return Fail("no super block");
    // Ten bytes take in the terminating zero, so a longer magic with the same start does not
    // match.
    m_v36 = std::memcmp(m_super.v1.magic, "ReIsEr2Fs", 10) == 0;
    m_bs = m_super.v1.blockSize;
    m_count = m_super.v1.blockCount;
    m_superBlock = kSuperOffset / m_bs;
    m_bitmap.assign(std::size_t{m_super.v1.bitmapCount} * m_bs, 0);
    for (std::uint32_t i = 0; i < m_super.v1.bitmapCount; ++i)
      if (!m_image.Read(std::uint64_t{BitmapBlock(i)} * m_bs, m_bitmap.data() + std::size_t{i} * m_bs, m_bs))
        return Fail("bitmap");
    // The empty root leaf mkreiserfs wrote is replaced by the new tree.
    SetUsed(m_super.v1.rootBlock, false);
    // Allocation starts at the last block and works downwards, so data fills the end of the volume
    // first and the nodes follow below it.
    m_next = m_count - 1;
    // The root has to be entry 0, where DirOf starts every walk.
    m_dirs.push_back(Dir{1, 2, 0, 1, {}, 0});
    for (const auto& [path, data] : files)
      if (!AddFile(path, data)) return false;
    for (const Dir& d : m_dirs) AddDirItems(d);
    // BuildTree fills leaves in this order and takes the first item put into a leaf as its lowest
    // key, so the items must ascend.
    std::sort(m_items.begin(), m_items.end(), [](const Item& a, const Item& b) {
      return CompareKeys(a.head.key, a.head.version, b.head.key, b.head.version) < 0;
    });
    return BuildTree() && Finish();
  }

 private:
  bool Fail(const std::string& what) {
    *m_error = what;
    return false;
  }
  // The first bitmap follows the super block; each later one sits at the start of the range it
  // covers. With 4096-byte blocks, bitmap 1 is block 32768.
  std::uint32_t BitmapBlock(std::uint32_t i) const { return i == 0 ? m_superBlock + 1 : i * m_bs * 8; }
  bool Used(std::uint32_t b) const { return (m_bitmap[b >> 3] >> (b & 7)) & 1; }
  // The lowest bit of a byte is the lowest block: block 10 is bit 2 of byte 1.
  void SetUsed(std::uint32_t b, bool used) {
    if (used)
      m_bitmap[b >> 3] |= static_cast<std::uint8_t>(1u << (b & 7));
    else
      m_bitmap[b >> 3] &= static_cast<std::uint8_t>(~(1u << (b & 7)));
  }
  // The highest free block.
  std::uint32_t Alloc() {
    while (m_next > m_superBlock && Used(m_next)) --m_next;
    // On a full volume the search stops at the super block and returns it. Callers must therefore
    // treat a result up to m_superBlock + 1 as no space.
    SetUsed(m_next, true);
    return m_next;
  }
  int KeyVersion() const { return m_v36 ? 1 : 0; }

  // Offset 0 puts the stat item ahead of the object's other items, whose offsets start at 1. The
  // body's layout follows the volume's format, and the old one narrows links and size to 16 and 32
  // bits.
  void AddStat(std::uint32_t dirId, std::uint32_t objectId, std::uint16_t mode, std::uint32_t links,
               std::uint64_t size, std::uint32_t blocks) {
    Item it{};
    it.head.key = MakeKey(dirId, objectId, 0, kTypeStat, KeyVersion());
    it.head.version = static_cast<std::uint16_t>(KeyVersion());
    const std::uint32_t now = 1700000000;
    if (m_v36) {
      ReiserStatV2 sd{};
      sd.mode = mode;
      sd.links = links;
      sd.size = size;
      sd.atime = sd.mtime = sd.ctime = now;
      sd.blocks = blocks;
      it.body.assign(reinterpret_cast<const char*>(&sd), sizeof sd);
    } else {
      ReiserStatV1 sd{};
      sd.mode = mode;
      sd.links = static_cast<std::uint16_t>(links);
      sd.size = static_cast<std::uint32_t>(size);
      sd.atime = sd.mtime = sd.ctime = now;
      sd.blocks = blocks;
      // This value means that the file has no tail, which holds since AddFile stores all data
      // through indirect items.
      sd.firstDirectByte = 0xFFFFFFFFu;
      it.body.assign(reinterpret_cast<const char*>(&sd), sizeof sd);
    }
    it.head.length = static_cast<std::uint16_t>(it.body.size());
    m_items.push_back(it);
  }

  // The folder of a path, made with its parents as needed.
  std::size_t DirOf(const std::string& path) {
    // Only parts followed by a slash are folders: "d1/d2/d3/deep.txt" yields the index of d3, and
    // a plain name yields the root.
    std::size_t at = 0;
    std::size_t from = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', from)) {
      const std::string name = path.substr(from, slash - from);
      from = slash + 1;
      auto& entries = m_dirs[at].entries;
      auto found = entries.find(name);
      std::size_t child = 0;
      if (found == entries.end()) {
        // A child's key starts with its parent's object id, so objects of one folder sort
        // together.
        Dir d{m_dirs[at].objectId, m_nextOid++, m_dirs[at].dirId, m_dirs[at].objectId, {}, 0};
        entries[name] = {d.dirId, d.objectId};
        ++m_dirs[at].subdirs;
        // This may move every Dir and leave the reference entries dangling, so the entry and the
        // count are set before it.
        m_dirs.push_back(d);
        child = m_dirs.size() - 1;
      } else {
        for (std::size_t i = 0; i < m_dirs.size(); ++i)
          if (m_dirs[i].objectId == found->second.second) child = i;
      }
      at = child;
    }
    return at;
  }

  // Splits the data over as many indirect items as it needs and queues the stat item last, once
  // the allocated blocks are counted. An empty file gets a stat item alone.
  bool AddFile(const std::string& path, const std::string& data) {
    const std::size_t dir = DirOf(path);
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const std::uint32_t dirId = m_dirs[dir].objectId, oid = m_nextOid++;
    m_dirs[dir].entries[name] = {dirId, oid};
    const std::uint64_t blocks = (data.size() + m_bs - 1) / m_bs;
    // Caps an item so that it fits into an empty leaf with its head. Blocks of 4096 bytes give
    // 3956 / 4 = 989 pointers, blocks of 1024 give 221, so the 701 blocks of big.bin need one item
    // or four.
    const std::uint32_t perItem = (m_bs - 24 - 3 * 24 - 44) / 4;
    std::uint32_t allocated = 0;
    for (std::uint64_t first = 0; first < blocks; first += perItem) {
      Item it{};
      const std::uint64_t n = std::min<std::uint64_t>(perItem, blocks - first);
      // Key offsets count bytes from 1: with 4096-byte blocks the second item starts at 989 * 4096
      // + 1 = 4050945.
      it.head.key = MakeKey(dirId, oid, first * m_bs + 1, kTypeIndirect, KeyVersion());
      it.head.version = static_cast<std::uint16_t>(KeyVersion());
      it.body.assign(n * 4, '\0');
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string block = data.substr((first + i) * m_bs, m_bs);
        // The pointer keeps the zero it was filled with and no block is counted.
        if (block.find_first_not_of('\0') == std::string::npos) continue;  // a hole
        block.resize(m_bs, '\0');
        const std::uint32_t b = Alloc();
        if (b <= m_superBlock + 1) return Fail("volume full");
        if (!m_image.Write(std::uint64_t{b} * m_bs, block.data(), m_bs)) return Fail("data write");
        zbits::PutLE32(it.body.data() + i * 4, b);
        ++allocated;
      }
      it.head.length = static_cast<std::uint16_t>(it.body.size());
      m_items.push_back(it);
    }
    // The stat counts units of 512 bytes: three blocks of 4096 are 24, and holes add nothing.
    AddStat(dirId, oid, 0100644, 1, data.size(), allocated * (m_bs / 512));
    return true;
  }

  void AddDirItems(const Dir& d) {
    // Names are passed as pointers into d.entries, so d must stay unchanged until the items are
    // built.
    std::vector<DirEntry> entries;
    entries.push_back({kDotOffset, d.dirId, d.objectId, ".", 1});
    entries.push_back({kDotDotOffset, d.parentDirId, d.parentObjectId, "..", 2});
    for (const auto& [name, key] : d.entries)
      entries.push_back({EntryOffset(name.data(), name.size()), key.first, key.second, name.data(),
                         static_cast<std::uint32_t>(name.size())});
    // Three names that share offset 0x500 leave the loop below as 0x500, 0x501 and 0x502, so the
    // order stays strict.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.offset < b.offset; });
    // Names of equal hash are told apart by the generation in the low bits.
    for (std::size_t i = 1; i < entries.size(); ++i)
      if (entries[i].offset <= entries[i - 1].offset) entries[i].offset = entries[i - 1].offset + 1;
    const std::uint32_t room = m_bs - 24 - 3 * 24 - 44;
    std::uint64_t size = 0;
    for (std::size_t at = 0; at < entries.size();) {
      std::uint32_t bytes = 0;
      std::size_t n = 0;
      // An entry costs a 16-byte head plus its name rounded up to 8, so "f0000" takes 24 bytes.
      // The outer loop advances by n, so a name has to fit into an item by itself.
      while (at + n < entries.size() && bytes + 16 + ((entries[at + n].nameLength + 7) & ~7u) <= room)
        bytes += 16 + ((entries[at + n++].nameLength + 7) & ~7u);
      Item it{};
      // An item is keyed by its first entry. Directory items use the old key format on both kinds
      // of volume.
      it.head.key = MakeKey(d.dirId, d.objectId, entries[at].offset, kTypeDirEntry, 0);
      it.head.version = 0;
      it.head.entryCount = static_cast<std::uint16_t>(n);
      it.body.assign(bytes, '\0');
      BuildDirItem(&entries[at], static_cast<std::uint32_t>(n), true, reinterpret_cast<std::uint8_t*>(it.body.data()),
                   bytes);
      it.head.length = static_cast<std::uint16_t>(bytes);
      size += bytes;
      m_items.push_back(it);
      at += n;
    }
    // Each subfolder adds a link through its "..". The root starts at 3, so with two subfolders it
    // has 5.
    const std::uint32_t links = (d.objectId == 2 ? 3 : 2) + d.subdirs;
    AddStat(d.dirId, d.objectId, 040755, links, size, static_cast<std::uint32_t>((size + 511) / 512));
  }

  struct Node {
    std::uint32_t block;
    ReiserKey firstKey;
    std::uint16_t used;  // bytes of the node in use after its head
  };

  // Bytes 4 and 5 of a node hold its free space, in leaves and upper nodes alike, so the used size
  // its parent must record is derived from them.
  bool WriteNode(const std::vector<std::uint8_t>& node, std::vector<Node>* level, const ReiserKey& first) {
    const std::uint32_t b = Alloc();
    if (b <= m_superBlock + 1 || !m_image.Write(std::uint64_t{b} * m_bs, node.data(), m_bs)) return Fail("node write");
    level->push_back({b, first, static_cast<std::uint16_t>(m_bs - 24 - zbits::GetLE16(node.data() + 4))});
    return true;
  }

  // Packs the sorted items into leaves, starting a new one when an item no longer fits, then
  // groups each level under parents until a single node is left as root.
  bool BuildTree() {
    std::vector<Node> level;
    std::vector<std::uint8_t> leaf(m_bs);
    InitLeaf(leaf.data(), m_bs);
    ReiserKey first{};
    bool empty = true;
    for (const Item& it : m_items) {
      if (!LeafInsert(leaf.data(), m_bs, it.head, it.body.data())) {
        if (!WriteNode(leaf, &level, first)) return false;
        InitLeaf(leaf.data(), m_bs);
        empty = true;
        if (!LeafInsert(leaf.data(), m_bs, it.head, it.body.data())) return Fail("item too large");
      }
      if (empty) first = it.head.key;
      empty = false;
    }
    // The last leaf is still only in memory. It is not empty, as the root folder always supplies
    // items.
    if (!WriteNode(leaf, &level, first)) return false;
    // Leaves are level 1 and the recorded height is one above the root's level, so a lone leaf
    // gives 2 and one level above the leaves gives 3.
    std::uint16_t height = 2;
    // k children need k - 1 keys of 16 bytes and k pointers of 8. For 4096 bytes that is 170
    // children: 24 + 169 * 16 + 170 * 8 = 4088.
    const std::uint32_t fanout = (m_bs - 24 - 8) / 24 + 1;
    while (level.size() > 1) {
      std::vector<Node> up;
      for (std::size_t at = 0; at < level.size(); at += fanout) {
        const std::size_t k = std::min<std::size_t>(fanout, level.size() - at);
        std::vector<std::uint8_t> node(m_bs, 0);
        ReiserBlockHead h{};
        h.level = height;
        h.itemCount = static_cast<std::uint16_t>(k - 1);
        h.freeSpace = static_cast<std::uint16_t>(m_bs - 24 - 16 * (k - 1) - 8 * k);
        (void)StoreRecord(h, node.data(), m_bs);
        // Key i - 1 is the lowest key of child i. The first child's key is not stored here but
        // goes up as the key of the whole node.
        for (std::size_t i = 1; i < k; ++i) std::memcpy(node.data() + 24 + 16 * (i - 1), &level[at + i].firstKey, 16);
        // Pointers begin right after the keys actually present, so their place depends on k and
        // not on the fanout.
        for (std::size_t i = 0; i < k; ++i) {
          ReiserDiskChild dc{};
          dc.block = level[at + i].block;
          dc.size = level[at + i].used;
          (void)StoreRecord(dc, node.data(), m_bs, 24 + 16 * (k - 1) + 8 * i);
        }
        if (!WriteNode(node, &up, level[at].firstKey)) return false;
      }
      level.swap(up);
      ++height;
    }
    m_root = level[0].block;
    m_height = height;
    return true;
  }

  bool Finish() {
    std::uint32_t used = 0;
    // Counting the finished bitmap covers the freed old root and all new blocks; bits beyond the
    // last block are left out.
    for (std::uint32_t b = 0; b < m_count; ++b) used += Used(b);
    m_super.v1.freeBlocks = m_count - used;
    m_super.v1.rootBlock = m_root;
    m_super.v1.treeHeight = m_height;
    std::vector<std::uint8_t> block(m_bs);
    // The block is read back so that bytes outside the records stored below keep their contents.
    if (!m_image.Read(kSuperOffset, block.data(), m_bs)) return Fail("super block");
    const std::size_t superSize = m_v36 ? sizeof(ReiserSuperV2) : sizeof(ReiserSuperV1);
    m_super.v1.oidCurSize = 2;
    if (m_v36)
      (void)StoreRecord(m_super, block.data(), m_bs);
    else
      (void)StoreRecord(m_super.v1, block.data(), m_bs);
    // The object id map follows the super block record, whose size depends on the format. Its two
    // words say that ids from 1 up to but not including m_nextOid are in use.
    zbits::PutLE32(block.data() + superSize, 1);
    zbits::PutLE32(block.data() + superSize + 4, m_nextOid);
    if (!m_image.Write(kSuperOffset, block.data(), m_bs)) return Fail("super block write");
    for (std::uint32_t i = 0; i < m_super.v1.bitmapCount; ++i)
      if (!m_image.Write(std::uint64_t{BitmapBlock(i)} * m_bs, m_bitmap.data() + std::size_t{i} * m_bs, m_bs))
        return Fail("bitmap write");
    return true;
  }

  const CImage& m_image;
  std::string* m_error;
  ReiserSuperV2 m_super{};
  bool m_v36 = false;
  std::uint32_t m_bs = 0, m_count = 0, m_superBlock = 0, m_next = 0;
  // Ids 1 and 2 are taken by the root's key, so new objects start at 3.
  std::uint32_t m_nextOid = 3, m_root = 0;
  std::uint16_t m_height = 2;
  std::vector<std::uint8_t> m_bitmap;
  std::vector<Dir> m_dirs;
  std::vector<Item> m_items;
};

// Contents that do not repeat.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of this generator repeat after a few steps, so the byte comes from bits 16 to
    // 23. Equal seeds give equal contents.
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

}  // namespace

// Expects a freshly formatted volume: only its old root block is released, and other blocks marked
// as used stay so. On failure error says which step failed.
bool Populate(const std::string& image, std::uint64_t offset, const std::map<std::string, std::string>& files,
              std::string* error) {
  CImage img(image, offset);
  if (!img.ok()) {
    *error = "cannot open " + image;
    return false;
  }
  return CBuilder(img, error).Run(files);
}

std::map<std::string, std::string> FilesOf(const PopulatedCase& c) {
  std::map<std::string, std::string> files;
  for (std::uint32_t i = 0; i < c.files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%04u", i);
    // Every seventh file is noise of varying length: file 7 has two blocks and 119 bytes, file 0
    // is empty. The others hold one short line.
    files[name] = i % 7 == 0 ? Noise(c.blockSize * (i % 5) + 17 * i, i) : "file " + std::to_string(i) + "\n";
  }
  files["big.bin"] = Noise(std::size_t{c.blockSize} * 700 + 123, 7);
  files["d1/d2/d3/deep.txt"] = "deep\n";
  files["empty"] = "";
  // Data at its start, a hole, and data at its end.
  std::string sparse = Noise(c.blockSize * 2, 3);
  // The 40 zero blocks start on a block boundary, so AddFile stores 3 of the file's 43 blocks.
  sparse.append(std::size_t{c.blockSize} * 40, '\0');
  sparse += Noise(100, 5);
  files["sparse.bin"] = sparse;
  return files;
}

}  // namespace reiserfix

namespace reiserfix {

namespace {

// What the listing tells about one object, gathered from several items. Pointers are ordered by
// item offset so the data can be joined in sequence.
struct Object {
  bool seen = false, dir = false;
  std::uint64_t size = 0;
  std::map<std::uint64_t, std::vector<std::uint32_t>> pointers;   // by item offset
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> entries;
  bool direct = false;
};

using Key = std::pair<std::uint32_t, std::uint32_t>;

// "b" or "b(n)": n blocks from b on (n zeros for b = 0).
void AddSequence(const std::string& token, std::vector<std::uint32_t>* out) {
  // "120(3)" gives 120, 121, 122 and "0(2)" gives two zeros; the number parser stops at the
  // bracket by itself.
  const std::size_t open = token.find('(');
  const std::uint32_t b = static_cast<std::uint32_t>(std::stoul(token.substr(0, open)));
  const std::uint32_t n = open == std::string::npos ? 1 : static_cast<std::uint32_t>(std::stoul(token.substr(open + 1)));
  for (std::uint32_t i = 0; i < n; ++i) out->push_back(b ? b + i : 0);
}

}  // namespace

// Maps each path to "dir" or to the SHA-256 of its contents. Paths begin with a slash, unlike the
// names given to Populate, and the root is not listed. On failure the map is empty and error is
// set.
std::map<std::string, std::string> ListVolume(const std::string& image, std::uint64_t offset, std::uint64_t sectors,
                                              std::string* error) {
  testrig::TempDir dir;
  // debugreiserfs takes a volume file of its own size.
  std::string volume = image;
  std::error_code ec;
  // If the size cannot be read, the value returned differs from the wanted one and the volume is
  // copied.
  if (offset != 0 || std::filesystem::file_size(image, ec) != sectors * 512) {
    volume = dir.File("volume.img");
    testrig::CopyRange(image, offset, volume, 0, sectors * 512);
    std::filesystem::resize_file(volume, sectors * 512);
  }
  const testrig::RunResult r = testrig::RunTool({"debugreiserfs", "-d", volume});
  if (!r.ok()) {
    *error = "debugreiserfs: " + r.err;
    return {};
  }
  std::map<Key, Object> objects;
  std::uint32_t blockSize = 0;
  // The listing is read by hand: a regular expression over its long lines
  // costs more than the whole check.
  std::istringstream in(r.out);
  std::string line;
  // Detail lines belong to the item header last seen. Adding objects to a std::map does not move
  // the others, so this pointer stays valid.
  Object* current = nullptr;
  std::string kind;
  std::uint64_t itemOffset = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Blocksize: ", 0) == 0) blockSize = static_cast<std::uint32_t>(std::stoul(line.substr(11)));
    unsigned dirId = 0, objectId = 0;
    unsigned long long offset = 0;
    char type[16] = {};
    const std::size_t bar = line.size() > 1 && line[0] == '|' ? line.find('|', 1) : std::string::npos;
    // An item header has two ids, a hexadecimal offset and a type after its second bar. Table
    // lines that do not yield all four are no headers.
    if (bar != std::string::npos &&
        std::sscanf(line.c_str() + bar + 1, "%u %u 0x%llx %15s", &dirId, &objectId, &offset, type) == 4) {
      current = &objects[{dirId, objectId}];
      itemOffset = offset;
      kind = type;
      if (kind == "DRCT") current->direct = true;
      continue;
    }
    if (!current) continue;
    if (kind == "SD" && (line.rfind("(NEW SD)", 0) == 0 || line.rfind("(OLD SD)", 0) == 0)) {
      const std::size_t mode = line.find("mode "), size = line.find("size ");
      if (mode == std::string::npos || size == std::string::npos) continue;
      current->seen = true;
      current->dir = line[mode + 5] == 'd';
      current->size = std::stoull(line.substr(size + 5));
    } else if (kind == "DIR") {
      const std::size_t open = line.find(": \""), close = line.find("\"(");
      const std::size_t key = line.find('[', close == std::string::npos ? 0 : close);
      if (open == std::string::npos || close == std::string::npos || key == std::string::npos) continue;
      // The name is cut by the length printed behind it, as in "big.bin"(7), and not by its
      // closing quote.
      const std::size_t n = std::stoul(line.substr(close + 2));
      unsigned a = 0, b = 0;
      if (std::sscanf(line.c_str() + key, "[%u %u]", &a, &b) != 2) continue;
      current->entries.push_back({line.substr(open + 3, n), {a, b}});
    } else if (kind == "IND" && !line.empty() && line[0] == '[') {
      std::istringstream tokens(line.substr(1, line.find(']') - 1));
      std::string t;
      while (tokens >> t) AddSequence(t, &current->pointers[itemOffset]);
    }
  }
  std::map<std::string, std::string> out;
  if (blockSize == 0) {
    *error = "no block size in the listing";
    return {};
  }
  // The tree of names from the root directory (object 2 in directory 1).
  std::vector<std::pair<std::string, Key>> pending = {{"", {1, 2}}};
  // Ends the walk even if folders refer back to one another.
  std::size_t guard = 0;
  while (!pending.empty() && ++guard < 1000000) {
    // Taken by value, since the next line destroys the element.
    auto [path, key] = pending.back();
    pending.pop_back();
    const auto found = objects.find(key);
    if (found == objects.end() || !found->second.seen) {
      *error = "no stat data for " + (path.empty() ? "/" : path);
      return {};
    }
    const Object& o = found->second;
    if (o.dir) {
      if (!path.empty()) out[path] = "dir";
      for (const auto& [name, child] : o.entries)
        if (name != "." && name != "..") pending.push_back({path + "/" + name, child});
      continue;
    }
    // Hashing without the tail's bytes would give a wrong result, so the listing is given up.
    if (o.direct) {
      *error = path + " has a tail, which this listing does not read";
      return {};
    }
    std::string data;
    for (const auto& [at, blocks] : o.pointers) {
      // Offsets count from 1, so an item at 4097 belongs after 4096 bytes; a gap before it is
      // filled with zeros.
      data.resize(at - 1, '\0');
      for (std::uint32_t b : blocks)
        data += b ? testrig::ReadRange(volume, std::uint64_t{b} * blockSize, blockSize) : std::string(blockSize, '\0');
    }
    // Cuts the padding of the last block, or adds zeros where the size goes past the last pointer.
    data.resize(o.size, '\0');
    out[path] = testrig::Sha256Of(data);
  }
  return out;
}

}  // namespace reiserfix
