#pragma once
// Which blocks of a model object a wipe walks (block enumerators), and the
// data each pass writes (pattern sources).
//
// Blocks are 512-byte sectors counted from the object's first sector. Kind 0
// is a block the wipe overwrites, kind 1 a block it spares. In free-space
// mode everything that holds data or structure is spared: partition tables,
// GPT headers and arrays, extended boot records, the used clusters of the
// file systems this engine can read, backup boot sectors, and every
// partition whose file system it cannot read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CVObject;
class CVContainer;
class CHardDisk;
class CPartitionBase;

inline constexpr std::uint64_t kUncounted = 0x00000000FFFFFFFFull;

class CBlockEnumerator {
 public:
  // A run of the kind at or around `from`: 0 found, 1 none left.
  virtual int FindRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind);
  // Blocks of the kind (counted once, then cached).
  virtual std::uint64_t CountBlocks(int kind);
  virtual EngineError Prepare() = 0;
  virtual int GetBlockKind(std::uint64_t block) = 0;
  virtual std::uint64_t GetTotalBlocks() = 0;
  virtual ~CBlockEnumerator() = default;
  virtual bool IsEstimate() const { return m_estimate; }

 protected:
  explicit CBlockEnumerator(bool estimate) : m_estimate(estimate) {}
  // The run search by block kinds (no shortcut).
  int ScanRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind);

  std::uint64_t m_cache[2] = {kUncounted, kUncounted};
  bool m_estimate;
};

// An object whose blocks belong to child partitions (disk, extended partition).
class CContainerBlockEnumerator : public CBlockEnumerator {
 public:
  int FindRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind) override;
  EngineError Prepare() override;
  int GetBlockKind(std::uint64_t block) override;
  ~CContainerBlockEnumerator() override;
  virtual CPartitionBase* GetFirstChild() = 0;
  virtual std::uint64_t GetBaseSector() = 0;
  // The container whose child list is walked.
  virtual CVContainer* GetContainer() = 0;

 protected:
  CContainerBlockEnumerator(bool freeOnly, bool estimate) : CBlockEnumerator(estimate), m_freeOnly(freeOnly) {}
  bool m_freeOnly;
  CBlockEnumerator* m_nested = nullptr;
  CPartitionBase* m_child = nullptr;
  std::uint64_t m_childStart = 0;
  std::uint64_t m_childLength = 0;
};

class CDiskBlockEnumerator : public CContainerBlockEnumerator {
 public:
  CDiskBlockEnumerator(CHardDisk* disk, bool freeOnly, bool estimate)
      : CContainerBlockEnumerator(freeOnly, estimate), m_disk(disk) {}
  EngineError Prepare() override;
  int GetBlockKind(std::uint64_t block) override;
  std::uint64_t GetTotalBlocks() override;
  CPartitionBase* GetFirstChild() override;
  std::uint64_t GetBaseSector() override { return 0; }
  CVContainer* GetContainer() override;

 private:
  CHardDisk* m_disk;
  std::uint64_t m_total = 0;
  std::uint64_t m_sectorsPerTrack = 0;
  // Blocks below m_headEnd and from m_tailStart on are the disk's own
  // structures (MBR track, GPT header and array, their backups, the MBR copy
  // in the last sector).
  std::uint64_t m_headEnd = 0;
  std::uint64_t m_tailStart = 0;
};

class CExtendedBlockEnumerator : public CContainerBlockEnumerator {
 public:
  CExtendedBlockEnumerator(CPartitionBase* extended, bool freeOnly, bool estimate)
      : CContainerBlockEnumerator(freeOnly, estimate), m_extended(extended) {}
  EngineError Prepare() override;
  int GetBlockKind(std::uint64_t block) override;
  std::uint64_t GetTotalBlocks() override;
  CPartitionBase* GetFirstChild() override;
  std::uint64_t GetBaseSector() override { return m_first; }
  CVContainer* GetContainer() override;
  const std::vector<std::uint64_t>& EbrBlocks() const { return m_ebrs; }

 private:
  CPartitionBase* m_extended;
  std::uint64_t m_first = 0;
  std::uint32_t m_sectorsPerTrack = 0;
  std::vector<std::uint64_t> m_ebrs;  // sorted, relative to m_first
};

// Where a file system keeps its clusters and which of them are in use.
struct FsClusterMap {
  std::uint64_t dataStart = 0;       // first block the bitmap covers
  std::uint64_t sectorsPerCluster = 0;
  std::uint64_t clusters = 0;
  std::uint64_t tailSpareFrom = 0;   // blocks from here to the end are spared
  std::vector<std::uint8_t> bitmap;  // bit c: cluster c in use
};
// The sectors of a disk's device: past the CHS-addressable end too, so that
// a wipe of the whole disk leaves nothing behind and the GPT backup at the
// device's end is found.
std::uint64_t WipeDiskSectors(CHardDisk* disk);

// The file-system operation core's used-cluster map of a partition, as the
// wipe reaches it: the core lies above the engine in the build, so a program
// that links it registers its reader here (RegisterFsCore). Not owned.
using FsClusterMapReader = EngineError (*)(CPartitionBase* partition, FsClusterMap* out);
void SetFsClusterMapReader(FsClusterMapReader reader);
// Reads the map of the partition's file system through the registered
// reader; 65560 for a file system it cannot read (or a damaged one, or when
// no reader is registered), read errors unchanged.
EngineError ReadFsClusterMap(CPartitionBase* partition, FsClusterMap* out);

// Partitions, free-space objects and dynamic volumes.
class CPartitionBlockEnumerator : public CBlockEnumerator {
 public:
  CPartitionBlockEnumerator(CPartitionBase* object, bool freeOnly, bool estimate)
      : CBlockEnumerator(estimate), m_object(object), m_freeOnly(freeOnly) {}
  int FindRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind) override;
  EngineError Prepare() override;
  int GetBlockKind(std::uint64_t block) override;
  std::uint64_t GetTotalBlocks() override { return m_totalBlocks; }

 private:
  CPartitionBase* m_object;
  bool m_freeOnly;
  bool m_hasBitmap = false;
  FsClusterMap m_map;
  std::uint64_t m_dataEnd = 0;
  std::uint64_t m_totalBlocks = 0;
};

// 69642 for a null object or out pointer or an object of another kind than
// 8, 13, 17 or 21; 65562 without memory; else Prepare's result. The
// enumerator is handed out even when Prepare fails, for the caller to delete.
EngineError CreateBlockEnumerator(CVObject* object, std::uint8_t freeOnly, std::uint8_t estimate,
                                  CBlockEnumerator** out);

// ---- pattern sources ----

class CPatternSource {
 public:
  virtual ~CPatternSource() = default;
  virtual EngineError Reset() { return zerr::kSuccess; }
  virtual EngineError Fill(std::uint8_t* buffer, std::uint32_t length) = 0;
  virtual bool CountsDouble() const { return false; }
  virtual bool VariesPerWrite() const { return true; }
  virtual const char* Describe() = 0;
};

class CConstantSource : public CPatternSource {
 public:
  explicit CConstantSource(std::uint8_t byte);
  explicit CConstantSource(std::uint32_t word);
  CConstantSource(const std::uint8_t* bytes, std::uint32_t length);
  EngineError Reset() override {
    m_position = 0;
    return zerr::kSuccess;
  }
  EngineError Fill(std::uint8_t* buffer, std::uint32_t length) override;
  bool CountsDouble() const override { return m_multiByte; }
  bool VariesPerWrite() const override { return m_multiByte; }
  const char* Describe() override { return m_text.c_str(); }

 private:
  std::vector<std::uint8_t> m_data;
  std::uint32_t m_position = 0;
  std::string m_text;
  bool m_multiByte = false;
};

// The complement of what the disk holds: the writer reads the blocks first.
class CComplementSource : public CPatternSource {
 public:
  EngineError Fill(std::uint8_t* buffer, std::uint32_t length) override;
  bool CountsDouble() const override { return true; }
  const char* Describe() override;
};

// A lagged additive generator seeded through the C library's srand/rand, so
// that Reset replays exactly the stream a write pass wrote.
class CRandomSource : public CPatternSource {
 public:
  explicit CRandomSource(std::uint32_t seed);
  EngineError Reset() override;
  EngineError Fill(std::uint8_t* buffer, std::uint32_t length) override;
  const char* Describe() override;
  virtual std::uint32_t NextWord();
  std::uint32_t Seed() const { return m_seed; }

 private:
  void Stir();
  std::uint32_t m_seed;
  std::uint32_t m_index = 0;
  std::uint32_t m_table[56] = {};
};
