#pragma once
// Image file-system base: a tree of nodes under a root, laid out in sections
// by two passes (Precalculate sizes and places, Prepare builds contents) and
// then served one 2,048-byte block at a time.
#include <cstdint>
#include <vector>

#include "cdb/Ccdb_ContentReader.h"
#include "cdb/CdbRecords.h"
#include "cdb/OsWrap.h"

class Ccdb_BaseFileSystem;
class Ccdb_ISO9660FileSystem;
struct CdbRrInfo;

// Called with code 36 and the text when an identifier is cut, and with code
// 27 and the node name when a file reaches 2 GiB.
using CDB_NOTIFY_CALLBACK = void (*)(uint32_t code, const void* text);

// A section's description, filled by GetData when asked.
struct CDB_SECTION_INFO {
  uint32_t zero;
  char name[40];
};


class Ccdb_BaseTreeNode : public Ccdb_Object {
 public:
  Ccdb_BaseTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader);
  ~Ccdb_BaseTreeNode() override;

  virtual void SortFirstChild();
  virtual void SwapWithNextSibling(Ccdb_BaseTreeNode* a, Ccdb_BaseTreeNode* b);
  virtual int32_t AddChildNode(Ccdb_BaseTreeNode* child);
  virtual int32_t RemoveChildNode(Ccdb_BaseTreeNode* child);
  virtual uint32_t GetLocation() { return 0; }
  virtual void SetLocation(uint32_t lba) {}
  virtual uint32_t GetFileSizeInLBs() { return 0; }
  virtual Ccdb_ContentReader* GetContentReader() { return m_reader; }
  virtual int IsLessThan(Ccdb_BaseTreeNode* other) { return 1; }
  // Out buffer of at least 256 units.
  virtual int32_t GetNodeName(char16_t* out) { return cdbstatus::kExists; }
  virtual int32_t SetNodeName(const char16_t* name) { return cdbstatus::kExists; }

  Ccdb_BaseTreeNode* NextSibling() const { return m_next; }
  Ccdb_BaseTreeNode* PrevSibling() const { return m_prev; }
  Ccdb_BaseTreeNode* FirstChild() const { return m_firstChild; }
  Ccdb_BaseTreeNode* Parent() const { return m_parent; }
  int IsDirectory() const { return m_isDirectory; }
  int IsHidden() const { return m_hidden; }
  Ccdb_BaseFileSystem* Owner() const { return m_owner; }
  // The children in sibling order (newest first).
  std::vector<Ccdb_BaseTreeNode*> Children() const;
  // A creator whose node failed keeps its reader: the node lets go of it.
  void DetachReaderForFailure() { m_reader = nullptr; }

 protected:
  // Unlinks this node from its parent without any kind-specific work.
  void DetachFromParent();
  // For a node with a twin in a second tree, on destruction: the children go
  // first, each taking its own twin out of `mirror`, then the twin itself.
  template <class Mirror>
  void DeleteChildrenAndMirror(Mirror*& mirror) {
    while (Ccdb_BaseTreeNode* child = m_firstChild) {
      child->Parent()->RemoveChildNode(child);
      delete child;
    }
    if (mirror) {
      if (mirror->Parent()) mirror->Parent()->RemoveChildNode(mirror);
      delete mirror;
      mirror = nullptr;
    }
  }

  Ccdb_BaseTreeNode* m_next = nullptr;
  Ccdb_BaseTreeNode* m_prev = nullptr;
  Ccdb_BaseTreeNode* m_firstChild = nullptr;
  Ccdb_BaseTreeNode* m_parent = nullptr;
  int32_t m_isDirectory = 0;
  int32_t m_hidden = 0;
  Ccdb_BaseFileSystem* m_owner = nullptr;
  Ccdb_ContentReader* m_reader = nullptr;
};

class Ccdb_BaseDataSection : public Ccdb_Object {
 public:
  explicit Ccdb_BaseDataSection(Ccdb_BaseFileSystem* owner);
  virtual int32_t Precalculate() { return 0; }
  virtual int32_t Prepare() { return 0; }
  virtual int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) { return cdbstatus::kExists; }
  uint32_t GetFirstLBA() const { return m_firstLBA; }
  void SetFirstLBA(uint32_t lba) { m_firstLBA = lba; }
  uint32_t GetSizeInLBs() const { return m_sizeInLBs; }
  bool Holds(uint32_t lba) const { return lba >= m_firstLBA && lba - m_firstLBA < m_sizeInLBs; }

 protected:
  // Common checks of GetData: status, range, buffer; fills the description.
  int32_t CheckRequest(const char* cls, uint32_t lba, void* buffer, CDB_SECTION_INFO* info, const char* name);

  uint32_t m_firstLBA = 0;
  uint32_t m_sizeInLBs = 0;
  Ccdb_BaseFileSystem* m_owner = nullptr;
};

// The system area: blocks of zeros.
class Ccdb_ZeroDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_ZeroDataSection(Ccdb_BaseFileSystem* owner, uint32_t sizeInLBs);
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;
};

// File data of the whole tree, contiguous, in depth-first sibling order.
class Ccdb_FilesDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_FilesDataSection(Ccdb_BaseFileSystem* owner, Ccdb_BaseTreeNode* root);
  int32_t Precalculate() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;

 private:
  int32_t PrecalculateTraverseTree(Ccdb_BaseTreeNode* parent);

  std::vector<Ccdb_BaseTreeNode*> m_files;
  size_t m_cursor = static_cast<size_t>(-1);
  uint32_t m_runningLBA = 0;
  Ccdb_BaseTreeNode* m_root = nullptr;
};

class Ccdb_BaseFileSystem : public Ccdb_Object {
 public:
  explicit Ccdb_BaseFileSystem(CDB_NOTIFY_CALLBACK notify);
  ~Ccdb_BaseFileSystem() override;

  virtual int32_t Init() { return 0; }
  // Builds one unlinked node from a directory record of an existing image.
  virtual int32_t ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                                       Ccdb_BaseTreeNode** out) {
    return cdbstatus::kExists;
  }
  virtual uint32_t GetImageSizeInLBs();
  virtual int32_t Precalculate();
  virtual int32_t Prepare();
  virtual const char* GetVolumeIdentifier() { return nullptr; }
  virtual Ccdb_ISO9660FileSystem* GetISO9660() { return nullptr; }
  virtual int32_t PutVolumeIdentifier(const char* text) { return 0; }
  virtual uint32_t GetFirstLBA() { return m_firstLBA; }
  virtual void PutFirstLBA(uint32_t lba) { m_firstLBA = lba; }
  virtual int32_t CheckIdentifier(char16_t* name, int isDirectory) { return cdbstatus::kExists; }
  virtual int32_t GetDirectoryRecordLocation(const uint8_t* id, uint32_t length, uint32_t* lba, uint32_t* offset) {
    return cdbstatus::kExists;
  }

  Ccdb_BaseTreeNode* GetRootNode();
  int32_t CheckSections();
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info = nullptr);
  int32_t ImportTrack(Ccdb_BaseDataReader* reader, uint32_t track, int joliet, int readFiles);
  int32_t ImportDirectory(Ccdb_BaseDataReader* reader, uint32_t extent, uint32_t dataLength, int joliet,
                          int readFiles, Ccdb_BaseTreeNode* parent);

  // Whether the last layout still describes the tree: a change of the tree
  // or of the first LBA clears it, and blocks are served only when it is set
  // (the file-data section keeps node pointers from the layout).
  bool LaidOut() const { return m_laidOut; }
  void SetLaidOut(bool on) { m_laidOut = on; }

  void Notify(uint32_t code, const void* text) const {
    if (m_notify) m_notify(code, text);
  }
  size_t SectionCount() const { return m_sections.size(); }
  Ccdb_BaseDataSection* Section(size_t i) const { return i < m_sections.size() ? m_sections[i] : nullptr; }

 protected:
  // Appends a section (null when its allocation failed; CheckSections says so).
  void AddSection(Ccdb_BaseDataSection* section) { m_sections.push_back(section); }
  // Import limits and state that keep a hostile image bounded.
  struct ImportState {
    uint32_t trackFirst = 0;
    uint32_t trackEnd = 0;  // 0: unknown
    uint32_t depth = 0;
    uint64_t records = 0;
    std::vector<uint32_t> visiting;  // directory extents on the current path
  };
  int32_t ImportDirectoryLimited(Ccdb_BaseDataReader* reader, uint32_t extent, uint32_t dataLength, int joliet,
                                 int readFiles, Ccdb_BaseTreeNode* parent, ImportState& state);
  // Kinds that keep Rock Ridge entries on import see the whole record here.
  virtual bool WantsSystemUse() const { return false; }
  // Rock Ridge entries of the record being imported (null when none).
  const CdbRrInfo* m_importInfo = nullptr;
  bool m_importSusp = false;  // the imported volume uses SUSP
  uint8_t m_importSkip = 0;   // SUSP bytes to skip at the start of each area

  std::vector<Ccdb_BaseDataSection*> m_sections;
  Ccdb_BaseTreeNode* m_root = nullptr;
  uint32_t m_firstLBA = 0;
  CDB_NOTIFY_CALLBACK m_notify = nullptr;
  bool m_laidOut = false;
};

// Import bounds: deeper trees, more records or longer directories than these
// are taken as a damaged or hostile image.
inline constexpr uint32_t kCdbImportMaxDepth = 255;
inline constexpr uint64_t kCdbImportMaxRecords = 4u << 20;
inline constexpr uint32_t kCdbImportMaxDirectoryBytes = 64u << 20;
