/*
 * Keeps a tree of nodes in memory and shows it through reference-counted objects behind
 * IArcObject. CArchive enters a root folder and a path index in the handle table and puts their
 * handles into a device image; from there a folder leads to an enumerator and its items, a path
 * leads straight to an item, and an item gives a folder or a stream. These objects hold plain
 * pointers into the tree, so the archive must outlive every volume mounted on it. Calls answer 0
 * for success. The counters g_live and CStream::rewinds are shared by the whole process, so
 * compare them before and after.
 */
#pragma once
// A stand-in for the host's archive objects (ArcObjects.h), for the tests and
// the fuzz target of archive images: a tree of folders and files whose data
// it serves as zlib-compressed chunks, reached through handles that the
// device's first sector names.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/arcimage/ArcObjects.h"
#include "common/HandleTable.h"
#include "common/Packed.h"

namespace arcstandin {

using ZYNK::IArcObject;
using ZYNK::t_ArcItemInfo;

// One entry of the stand-in archive.
struct Node {
  std::string name;  // its own name; a folder's ends with "/"
  // Points back without owning; null marks the root.
  Node* parent = nullptr;
  // Owned through pointers, so a node keeps its address when the vector grows. Objects and the
  // tests hold such addresses.
  std::vector<std::unique_ptr<Node>> children;
  std::string chunks;  // a file's data as the stream delivers it
  // Kept apart from chunks, so that a test can let an item claim another length than its stream
  // delivers.
  std::uint64_t size = 0;
  std::uint64_t id = 0;
  std::uint32_t flags = 0;
  bool Folder() const { return (flags & ZYNK::kArcItemFolder) != 0; }
  // Joins the names from the root down, without a leading slash: a folder sub in docs gives
  // "docs/sub/", the root an empty string.
  std::string Path() const { return parent == nullptr ? "" : parent->Path() + name; }
};

inline int g_live = 0;  // host objects alive: every reference the driver takes it gives back

class CObject : public IArcObject {
 public:
  // A new object starts with one reference, which belongs to whoever made it or received it
  // through an out pointer, and which that holder must release.
  explicit CObject(Node* node) : m_node(node) { ++g_live; }
  virtual ~CObject() { --g_live; }
  void AddRef() override { ++m_refs; }
  void Release() override {
    if (--m_refs == 0) delete this;
  }
  // From here on the defaults answer failure, so each kind overrides just the calls it supports
  // and a call on the wrong kind of object fails.
  std::uint32_t GetInterface(const std::uint8_t*, IArcObject**) override { return 1; }
  std::uint32_t QueryInfo(t_ArcItemInfo*) override { return 1; }
  std::uint32_t FindByPath(const char*, IArcObject**) override { return 1; }
  std::uint32_t CreateEnumerator(IArcObject**) override { return 1; }
  std::uint32_t CreateFolder(const char*) override { return 1; }
  void Restart() override {}
  std::uint32_t NextItem(IArcObject**) override { return 1; }
  std::uint32_t Recreate() override { return 1; }
  std::uint32_t SeekStart() override { return 1; }
  std::uint32_t Rewind() override { return 1; }
  std::uint32_t Read(void*, std::uint32_t*) override { return 1; }
  std::uint32_t GetSize(std::uint64_t*) override { return 1; }

 protected:
  // The host answers only a query that carries its request word.
  std::uint32_t Fill(t_ArcItemInfo* info, const std::string& name) {
    if (std::uint32_t(info->request) != ZYNK::kArcInfoRequest) return 1;
    // info->name points into this member, because the string passed in may be a temporary such as
    // Path(). The pointer holds until the next query on this object or until the object is
    // deleted.
    m_text = name;
    info->name = m_text.c_str();
    // The three times differ by one each, so a mixed-up field shows: item 5 gets endings 5, 6 and
    // 7.
    info->creationTime = 130000000000000000ULL + m_node->id;
    info->lastWriteTime = 130000000000000001ULL + m_node->id;
    info->lastAccessTime = 130000000000000002ULL + m_node->id;
    info->flags = m_node->flags;
    info->size = m_node->size;
    info->itemId = m_node->id;
    return 0;
  }
  Node* m_node;
  std::string m_text;
  int m_refs = 1;
};

class CStream final : public CObject {
 public:
  using CObject::CObject;
  std::uint32_t QueryInfo(t_ArcItemInfo* info) override { return Fill(info, m_node->name); }
  std::uint32_t Recreate() override {
    m_node->chunks.clear();
    m_node->size = 0;
    // Must go back along with the data: Read subtracts m_at from the length, which would wrap
    // around if the position lay beyond it.
    m_at = 0;
    return 0;
  }
  // Answers success and leaves the position alone; going back to the first byte is Rewind's work,
  // and it is counted there.
  std::uint32_t SeekStart() override { return 0; }
  std::uint32_t Rewind() override {
    m_at = 0;
    ++rewinds;
    return 0;
  }
  std::uint32_t Read(void* buffer, std::uint32_t* count) override {
    // Near the end the caller gets less than it asked for, and at the end a count of 0 with
    // success, so the end of data is told by the count and not by an error.
    const std::size_t n = std::min<std::size_t>(*count, m_node->chunks.size() - m_at);
    std::memcpy(buffer, m_node->chunks.data() + m_at, n);
    m_at += n;
    *count = std::uint32_t(n);
    return 0;
  }
  std::uint32_t GetSize(std::uint64_t* size) override { return *size = m_node->size, 0; }
  static inline int rewinds = 0;

 private:
  std::size_t m_at = 0;
};

class CEnumerator final : public CObject {
 public:
  using CObject::CObject;
  void Restart() override { m_next = 0; }
  // Defined further down, because it makes a CItem and that class has to be complete first.
  std::uint32_t NextItem(IArcObject** item) override;

 private:
  // An index and not an iterator, so a folder made during a listing does not invalidate it and is
  // listed at the end.
  std::size_t m_next = 0;
};

class CFolder final : public CObject {
 public:
  using CObject::CObject;
  // A folder tells its path in the archive.
  std::uint32_t QueryInfo(t_ArcItemInfo* info) override { return Fill(info, m_node->Path()); }
  std::uint32_t CreateEnumerator(IArcObject** out) override { return *out = new CEnumerator(m_node), 0; }
  std::uint32_t CreateFolder(const char* name) override {
    // Stored folder names end with a slash, so this compares with folders; a file of the same name
    // is no match.
    for (auto& c : m_node->children) {
      if (c->name == std::string(name) + "/") return 1;
    }
    auto n = std::make_unique<Node>();
    n->name = std::string(name) + "/";
    n->parent = m_node;
    n->flags = ZYNK::kArcItemFolder;
    // Starts from 9000 to keep clear of the low ids that Add counts up from 1; in a folder with
    // one child the new id is 9001.
    n->id = 9000 + m_node->children.size();
    m_node->children.push_back(std::move(n));
    return 0;
  }
};

class CItem final : public CObject {
 public:
  using CObject::CObject;
  std::uint32_t QueryInfo(t_ArcItemInfo* info) override { return Fill(info, m_node->name); }
  // An item does not hold data or children itself. It makes a new object that fits its node, and
  // refuses the stream of a folder, the folder of a file, or an unknown id.
  std::uint32_t GetInterface(const std::uint8_t* id, IArcObject** out) override {
    if (std::memcmp(id, ZYNK::kArcFolderInterface, 16) == 0 && m_node->Folder()) return *out = new CFolder(m_node), 0;
    if (std::memcmp(id, ZYNK::kArcStreamInterface, 16) == 0 && !m_node->Folder()) return *out = new CStream(m_node), 0;
    return 1;
  }
};

inline std::uint32_t CEnumerator::NextItem(IArcObject** item) {
  // The end of the listing has a code of its own, so a caller can tell it from a failure.
  if (m_next >= m_node->children.size()) return ZYNK::kArcNoMoreItems;
  *item = new CItem(m_node->children[m_next++].get());
  return 0;
}

class CPathIndex final : public CObject {
 public:
  using CObject::CObject;
  // Goes down the tree one part at a time: "docs/sub/deep.dat" is looked up as "docs/", "sub/" and
  // "deep.dat". An empty path skips the loop and gives the root.
  std::uint32_t FindByPath(const char* path, IArcObject** item) override {
    Node* at = m_node;
    std::string rest = path;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string part = rest.substr(0, slash == std::string::npos ? rest.size() : slash + 1);
      Node* next = nullptr;
      for (auto& c : at->children) {
        // The second comparison lets a path name a folder without its ending slash, as in
        // "docs/sub".
        if (c->name == part || c->name == part + "/") next = c.get();
      }
      if (next == nullptr) return 1;
      at = next;
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    }
    *item = new CItem(at);
    return 0;
  }
};

// Data as a run of chunks of at most `piece` bytes each: a 16-bit packed
// and a 16-bit plain length, then the zlib stream.
inline std::string Chunked(const std::string& data, std::size_t piece) {
  std::string out;
  // Empty data makes no chunk at all. With a piece of 4096, 9000 bytes become chunks of 4096, 4096
  // and 808; a piece of 0 would keep the loop from advancing.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::string part = data.substr(at, piece);
    // Room for the worst case; compress then sets it to the real length, and just that many bytes
    // are appended.
    uLongf packed = compressBound(part.size());
    std::string z(packed, '\0');
    if (compress(reinterpret_cast<Bytef*>(z.data()), &packed, reinterpret_cast<const Bytef*>(part.data()),
                 part.size()) != Z_OK)
      std::abort();
    // Low byte first, so 3000 is stored as B8 0B. Each field has 16 bits, so neither a piece nor
    // its compressed form may exceed 65535 bytes.
    const std::uint8_t head[4] = {std::uint8_t(packed), std::uint8_t(packed >> 8), std::uint8_t(part.size()),
                                  std::uint8_t(part.size() >> 8)};
    out.append(reinterpret_cast<const char*>(head), 4);
    out.append(z.data(), packed);
  }
  return out;
}

// The stand-in archive and the host's handles to it.
class CArchive {
 public:
  CArchive() {
    m_root.flags = ZYNK::kArcItemFolder;
    m_folder = new CFolder(&m_root);
    m_index = new CPathIndex(&m_root);
    m_folderHandle = CHandleTable::Instance().Add(static_cast<IArcObject*>(m_folder), ZYNK::kArcRootFolderKind);
    m_indexHandle = CHandleTable::Instance().Add(static_cast<IArcObject*>(m_index), ZYNK::kArcPathIndexKind);
  }
  // The handles leave the table before the objects go, so no handle names a deleted object. The
  // tree itself is destroyed after this body, when the last pointers into it must be gone.
  ~CArchive() {
    CHandleTable::Instance().Remove(m_folderHandle);
    CHandleTable::Instance().Remove(m_indexHandle);
    m_folder->Release();
    m_index->Release();
  }
  // A copy would remove the same handles and release the same objects a second time.
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  // Makes the missing folders on the way and returns the last node, which tests then change to
  // damage its data or size. Adding an existing path again with data replaces its contents.
  Node* Add(const std::string& path, const std::string* data = nullptr, std::size_t piece = 65535) {
    Node* at = &m_root;
    std::string rest = path;
    while (true) {
      const std::size_t slash = rest.find('/');
      // A slash at the very end belongs to the last part: "docs/emptydir/" ends with "emptydir/".
      // Without this test the loop would go on with an empty part.
      const bool last = slash == std::string::npos || slash + 1 == rest.size();
      const std::string part = rest.substr(0, slash == std::string::npos ? rest.size() : slash + 1);
      Node* next = nullptr;
      for (auto& c : at->children) {
        if (c->name == part) next = c.get();
      }
      if (next == nullptr) {
        auto n = std::make_unique<Node>();
        n->name = part;
        n->parent = at;
        n->id = ++m_ids;
        n->flags = part.back() == '/' ? ZYNK::kArcItemFolder : ZYNK::kArcItemArchive;
        next = n.get();
        at->children.push_back(std::move(n));
      }
      at = next;
      if (last) break;
      rest = rest.substr(slash + 1);
    }
    if (data != nullptr) {
      at->chunks = Chunked(*data, piece);
      at->size = data->size();
    }
    return at;
  }
  Node* Root() { return &m_root; }
  // The device's eight sectors: the signature and the two handles first.
  std::string Image(ZHandle folder = 0, ZHandle index = 0) const {
    std::string sectors(512 * 8, '\0');
    std::memcpy(sectors.data(), ZYNK::kArcImageSignature, 16);
    // The handles follow the 16 bytes of the signature, low byte first. Zero stands for this
    // archive's own handle, so a test can replace one and keep the other.
    zbits::PutLE32(sectors.data() + 16, folder != 0 ? folder : m_folderHandle);
    zbits::PutLE32(sectors.data() + 20, index != 0 ? index : m_indexHandle);
    return sectors;
  }
  ZHandle IndexHandle() const { return m_indexHandle; }

 private:
  Node m_root;
  CFolder* m_folder;
  CPathIndex* m_index;
  ZHandle m_folderHandle = 0, m_indexHandle = 0;
  std::uint64_t m_ids = 0;
};

}  // namespace arcstandin
