#pragma once
// The directory indexes the merge rebuilds (the kept root with the new
// folder in it, the joined root as that folder): the entries of an $I30
// index in key order, and a new index laid out over them bottom-up, as much
// as fits in the record's $INDEX_ROOT and the rest in index blocks.
#include <cstdint>
#include <vector>

#include "common/EngineError.h"

namespace ntfsmerge {

// One index entry in its leaf form: no subnode VCN, flags without the
// subnode and last bits.
using IndexEntry = std::vector<std::uint8_t>;

// The real entries of an index in key order, from the $INDEX_ROOT value and
// the $INDEX_ALLOCATION data (whole blocks, with their update sequences,
// which are removed in place). A loop or an entry that does not fit its node
// is refused.
EngineError CollectIndexEntries(const std::uint8_t* rootValue, std::uint32_t rootLength, std::uint8_t* blocks,
                                std::uint64_t blockBytes, std::uint32_t blockSize, std::uint32_t clusterSize,
                                std::vector<IndexEntry>& out);

// A new $I30 index: the $INDEX_ROOT value and, when the entries do not fit
// in `rootRoom` bytes of root entries, the index blocks (with their update
// sequences applied) that $INDEX_ALLOCATION holds.
struct IndexLayout {
  std::vector<std::uint8_t> root;
  std::vector<std::uint8_t> blocks;
  std::uint32_t blockCount = 0;
};
EngineError BuildIndex(const std::vector<IndexEntry>& entries, std::uint32_t blockSize, std::uint32_t clusterSize,
                       std::uint32_t rootRoom, IndexLayout& out);

// The order of two $FILE_NAME values by their names, as NTFS collates
// directory entries (upper-cased units, then length).
int CompareFileNames(const std::uint8_t* a, const std::uint8_t* b);

// A leaf entry for a $FILE_NAME value and a file reference.
IndexEntry MakeFileNameEntry(const std::uint8_t* fileName, std::uint32_t length, std::uint64_t fileRef);

}  // namespace ntfsmerge
