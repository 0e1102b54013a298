#pragma once
// The in-memory registry hive: the whole hive file held as one buffer per bin,
// with cell services (lookup, allocation, freeing, write-back, consistency
// check) and the key and value algorithms that the RegHive* interface
// (reg/src/RegApi.h) is built on.
#include <cstdarg>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "common/EngineError.h"
#include "reg/src/RegRecords.h"

// Result codes of the registry library.
namespace regerr {
inline constexpr EngineError kInvalid = 0xA0000301;    // no hive, not a key, bad argument
inline constexpr EngineError kNotHive = 0xA0000302;    // a header check failed
inline constexpr EngineError kReadOnly = 0xA0000304;   // the change is refused
inline constexpr EngineError kDamaged = 0xA0000305;    // missing, mistyped or short cell
inline constexpr EngineError kNotFound = 0xA0000306;
inline constexpr EngineError kNoMore = 0xA0000307;     // end of an enumeration
inline constexpr EngineError kNoMemory = 0xA000030A;
inline constexpr EngineError kKeyBusy = 0xA000030C;    // has subkeys or must not be deleted
inline constexpr EngineError kNoValue = 0xA000030D;
inline constexpr EngineError kBigData = 0xA000030E;    // big data of more than one segment
}  // namespace regerr

// The file under a hive. The first six operations keep this order; an
// implementation is destroyed through its own type, never by the hive.
class IRegHiveFile {
 public:
  virtual void* Alloc(std::uint32_t size) = 0;
  virtual void Free(void* block) = 0;
  virtual EngineError Read(std::uint32_t offset, void* buffer, std::uint32_t length) = 0;
  virtual EngineError Write(std::uint32_t offset, const void* buffer, std::uint32_t length) = 0;
  virtual EngineError SetSize(std::uint32_t bytes) = 0;
  virtual void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  // Called after a flush wrote everything: files that stage their writes make
  // them the file's contents now. Nothing is staged by default.
  virtual EngineError Commit() { return zerr::kSuccess; }

 protected:
  ~IRegHiveFile() = default;
};

struct RegHiveStats {
  std::uint32_t bins = 0;
  std::int32_t keys = 0;
  std::int32_t values = 0;
  std::int32_t dataBytes = 0;  // allocated cells less their size fields
};

// The library's error hook: reports a failing check through the sinks set by
// the engine: message 655 ("Registry error: %#x. See logs for details...")
// with the code to the engine log, and the line "RegError %#X, in %s, line
// %d\n" to its debug log. Returns the code: `return REG_ERROR(...)`.
EngineError RegError(EngineError code, const char* file, int line);
#define REG_ERROR(code) RegError((code), __FILE__, __LINE__)
inline constexpr std::uint32_t kRegErrorMessage = 655;
// The engine installs its log writers here; null sinks drop the reports.
using RegLogSink = void (*)(const char* line);
using RegMessageSink = void (*)(std::uint32_t message, EngineError code);
void RegSetErrorSinks(RegMessageSink message, RegLogSink debug);

// A name handed to or from the library: characters are bytes (8-bit form) or
// UTF-16 units; the length counts characters.
struct RegName {
  const void* chars = nullptr;
  bool utf16 = false;
  std::uint32_t length = 0;
  std::uint16_t At(std::uint32_t i) const {
    const auto* p = static_cast<const std::uint8_t*>(chars);
    return utf16 ? static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)) : p[i];
  }
};

// Name rules of the hive: upper-casing, ordering and the "lh" hash.
std::uint16_t RegUpcase(std::uint16_t c);
int RegCompareNames(const RegName& a, const RegName& b);
std::uint32_t RegNameHash(const RegName& name);

// A view of an allocated cell: its data (behind the size field) and data size.
struct RegCell {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t offset = regfmt::kNoCell;
  explicit operator bool() const { return data != nullptr; }
};

// A key cell's record; fields past a short cell read as zero.
inline RegKeyRecord LoadKeyRecord(const RegCell& c) {
  RegKeyRecord k{};
  (void)LoadRecord(k, c.data, c.size);
  return k;
}

// Resolved value data.
struct RegData {
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint32_t segments = 0;  // big data: its segment count; else 0
  std::uint32_t cell = regfmt::kNoCell;  // data or db cell; kNoCell when resident
};

class CRegHive {
 public:
  explicit CRegHive(IRegHiveFile* file) : m_file(file) {}
  ~CRegHive() { FreeAll(); }
  CRegHive(const CRegHive&) = delete;
  CRegHive& operator=(const CRegHive&) = delete;

  [[nodiscard]] EngineError Open();
  // Flushes and frees all memory; the flush's result.
  [[nodiscard]] EngineError Release();
  [[nodiscard]] EngineError Flush();
  [[nodiscard]] EngineError Check(bool withKeys, RegHiveStats* stats);

  // Cell services. CellAt gives the cell's size field, null unless allocated
  // and wholly inside its bin.
  std::uint8_t* CellAt(std::uint32_t offset) const;
  std::uint32_t OffsetOf(const void* p) const;
  RegCell Cell(std::uint32_t offset) const;
  // New allocated cell for `length` data bytes; with an old cell, copies its
  // data (when asked) and frees it.
  [[nodiscard]] EngineError AllocCell(std::uint32_t oldCell, std::uint32_t length, bool copy,
                                      std::uint32_t* out);
  [[nodiscard]] EngineError FreeCell(std::uint32_t offset);

  // Typed lookups; each checks the signature and that the record and its
  // name fit the cell. Handle 0 is the root key.
  RegCell KeyAt(std::uint32_t handle) const;
  RegCell ValueAt(std::uint32_t offset) const;
  RegCell SecurityAt(std::uint32_t offset) const;
  std::uint32_t KeyOffset(std::uint32_t handle) const { return handle == 0 ? RootCell() : handle; }

  // Keys (RegKeys.cpp).
  [[nodiscard]] EngineError FindSubkey(std::uint32_t key, const RegName& name, std::uint32_t* out);
  [[nodiscard]] EngineError OpenPath(std::uint32_t key, const RegName& path, std::uint32_t* out);
  [[nodiscard]] EngineError EnumSubkey(std::uint32_t key, std::uint32_t index, std::uint32_t* out);
  // A subkey an index lists under `key` must be a key that names `key` as its
  // parent and is neither `key` itself nor the root: one listed as its own
  // descendant would send every walk round in a loop.
  [[nodiscard]] EngineError CheckChild(std::uint32_t key, std::uint32_t sub) const;
  [[nodiscard]] EngineError CreateSubkey(std::uint32_t parent, const RegName& name, std::uint32_t* out);
  [[nodiscard]] EngineError DeleteKey(std::uint32_t key);
  // Gives a key a new name (which no sibling may have); the key cell can move,
  // so the key's handle after the rename comes back in *out.
  [[nodiscard]] EngineError RenameKey(std::uint32_t key, const RegName& name, std::uint32_t* out);
  RegName KeyName(const RegCell& key) const;

  // Values (RegValues.cpp).
  [[nodiscard]] EngineError FindValue(std::uint32_t key, const RegName& name, std::uint32_t* listIndex,
                                      std::uint32_t* vk);
  [[nodiscard]] EngineError ValueByIndex(std::uint32_t key, std::uint32_t index, std::uint32_t* vk);
  [[nodiscard]] EngineError ValueData(std::uint32_t vk, RegData* out);
  // Copies value data of any form, big data included; *size gets the full size.
  [[nodiscard]] EngineError CopyValueData(std::uint32_t vk, void* buffer, std::uint32_t capacity,
                                          std::uint32_t* size, std::uint32_t* type);
  [[nodiscard]] EngineError SetValue(std::uint32_t key, const RegName& name, std::uint32_t type,
                                     const void* data, std::uint32_t size);
  [[nodiscard]] EngineError DeleteValue(std::uint32_t key, const RegName& name);
  RegName ValueName(const RegCell& vk) const;

  bool IsReadOnly() const { return m_readOnly; }
  bool IsModified() const { return m_modified; }
  void SetModified(bool on) { m_modified = on; }
  std::uint32_t MinorVersion() const { return m_header.minorVersion; }
  std::uint32_t RootCell() const { return m_header.rootCell; }
  std::uint32_t BinsSize() const { return m_header.binsSize; }
  std::uint32_t BinCount() const { return m_binCount; }
  const RegBaseBlock& Header() const { return m_header; }
  IRegHiveFile* File() const { return m_file; }
  // A change that failed half-way leaves the hive unfit to be written back:
  // every later flush returns this code and writes nothing.
  void Poison(EngineError code) { if (m_poison == 0) m_poison = code; }
  EngineError PoisonCode() const { return m_poison; }
  // Counts changes to cells; a failed operation that moved it poisons the hive.
  std::uint64_t Generation() const { return m_generation; }
  void Touch() { m_modified = true; ++m_generation; }

  static std::uint32_t Checksum(const RegBaseBlock& h);
  // Gives the base block a new last-written time and file name (64 bytes of
  // UTF-16; null keeps either), with its checksum; the next Flush writes it.
  [[nodiscard]] EngineError SetIdentity(const std::uint64_t* lastWritten, const unsigned char* fileName);
  // For tests: the free-cell index equals a fresh walk of the bins.
  bool FreeIndexIsExact();

 private:
  struct Bin {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint8_t* buf;
  };
  int BinIndexOf(std::uint32_t offset) const;
  EngineError GrowArrays();
  EngineError AddBin(std::uint32_t size, std::uint8_t* buf);
  void MapLastBin();
  // Bins read at open lie in one block; those made later have their own.
  bool InSlab(const std::uint8_t* buf) const;
  EngineError NewBin(std::uint32_t cellSize, int* index);
  std::uint32_t BestFitInBin(int bin, std::uint32_t cellSize, std::uint32_t* bestSize);
  EngineError TakeCell(int bin, std::uint32_t pos, std::uint32_t cellSize);
  void FreeAll();
  void IndexFreeCells(std::uint32_t firstBin);
  // The free index is built on the first allocation: a hive that is only
  // read never needs it. Until then changes to free cells need no note.
  void EnsureFreeIndex();
  void ForgetFree(std::uint32_t len, std::uint32_t cell) {
    if (m_freeIndexed) m_free.erase({len, cell});
  }
  void NoteFree(std::uint32_t len, std::uint32_t cell) {
    if (m_freeIndexed) m_free.insert({len, cell});
  }
  void SortByAddress();
  EngineError CheckCells(RegHiveStats* stats);
  // Whether every cell the key tree reaches is an allocated cell of the bin
  // walks; the allocator hands out the free cells of those walks, so a
  // reached cell elsewhere (inside a free one, or past a bin's zero size
  // field) would be written over by the next change.
  bool TreeCellsOnWalks();
  // RegCheck.cpp
  EngineError CheckKey(std::uint32_t key, std::uint32_t parent, int depth, RegHiveStats* stats,
                       std::uint8_t* seen, std::uint32_t* nameLen, std::uint32_t* classLen);
  EngineError CheckValues(const RegKeyRecord& k, RegHiveStats* stats);
  EngineError CheckLeaf(std::uint32_t leaf, std::uint32_t key, int depth, RegHiveStats* stats,
                        std::uint8_t* seen, std::uint32_t* count, std::uint32_t* maxName,
                        std::uint32_t* maxClass);
  // RegKeys.cpp
  EngineError SearchLeaf(std::uint32_t leaf, const RegName& name, std::uint32_t* pos, std::uint32_t* found);
  EngineError FindEntry(std::uint32_t index, const RegName& name, std::uint32_t* leaf, std::uint32_t* slot,
                        std::uint32_t* found);
  EngineError ChooseRiLeaf(std::uint32_t ri, const RegName& name, bool forInsert, std::uint32_t* slot);
  EngineError LeafKeyName(std::uint32_t leaf, std::uint32_t pos, RegName* name);
  EngineError InsertIntoIndex(std::uint32_t index, const RegName& name, std::uint32_t keyCell,
                              std::uint32_t* newIndex);
  EngineError AddToIndex(std::uint32_t parent, const RegName& storedName, std::uint32_t keyCell);
  EngineError RemoveFromIndex(std::uint32_t parent, std::uint32_t keyCell);
  EngineError ReleaseSecurity(std::uint32_t sk);
  // RegValues.cpp
  EngineError WriteData(const void* data, std::uint32_t size, std::uint32_t* cell);
  EngineError FreeData(const RegValueRecord& v);
  bool IsBigData(const RegValueRecord& v, const RegCell& cell) const;

  IRegHiveFile* m_file;
  RegBaseBlock m_header{};
  Bin* m_bins = nullptr;          // by offset
  std::uint32_t* m_byAddress = nullptr;  // bin indexes sorted by buffer address
  std::uint32_t m_binCount = 0;
  std::uint32_t m_binCapacity = 0;
  bool m_modified = false;
  bool m_readOnly = false;
  EngineError m_poison = 0;
  // While TreeCellsOnWalks runs: the allocated cells of the bin walks, one
  // bit per 8-byte position; CellAt finds no other cell meanwhile.
  std::vector<std::uint8_t> m_walkCells;
  // Every free cell the bin walks reach, by (size, cell offset): the best fit
  // over all bins is its first entry not below the wanted size, which is
  // also the earliest among equals.
  std::set<std::pair<std::uint32_t, std::uint32_t>> m_free;
  bool m_freeIndexed = false;
  // For each 4 KiB page of the bins, the bin its first byte lies in: a cell
  // lookup starts there instead of searching every bin.
  std::vector<std::uint32_t> m_pageBin;
  std::uint8_t* m_slab = nullptr;
  std::uint32_t m_slabSize = 0;
  std::uint64_t m_generation = 0;
};

// Stores a name as the hive does: 8-bit form when every character is below
// 256, else UTF-16. Returns the stored byte length; writes when `out` is set.
std::uint32_t RegStoreName(const RegName& name, std::uint8_t* out, bool* eightBit);
