#include "vavezu/core/RunNodePool.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <new>

namespace {

struct RunNodeBlock {
  RunNode* storage;
  std::uint32_t capacity;
  RunNode* freeList;
  RunNodeBlock* nextWithFree;  // the blocks that have a free node, newest first
  bool listed;
};

// Blocks by the address of their storage, so a freed node finds its block in
// logarithmic time however many blocks a large volume's run lists need.
std::map<const RunNode*, RunNodeBlock*, std::less<>>* g_blocks = nullptr;
RunNodeBlock* g_withFree = nullptr;
std::uint64_t g_inUse = 0;

RunNodeBlock* NewBlock() {
  auto* block = static_cast<RunNodeBlock*>(std::malloc(sizeof(RunNodeBlock)));
  auto* storage = static_cast<RunNode*>(std::malloc(sizeof(RunNode) * kRunNodeBlockNodes));
  if (!block || !storage) {
    std::free(block);
    std::free(storage);
    return nullptr;
  }
  if (!g_blocks) g_blocks = new (std::nothrow) std::map<const RunNode*, RunNodeBlock*, std::less<>>;
  if (!g_blocks) {
    std::free(block);
    std::free(storage);
    return nullptr;
  }
  for (std::uint32_t i = 0; i + 1 < kRunNodeBlockNodes; ++i) storage[i].next = &storage[i + 1];
  storage[kRunNodeBlockNodes - 1].next = nullptr;
  *block = RunNodeBlock{storage, kRunNodeBlockNodes, storage, g_withFree, true};
  g_withFree = block;
  g_blocks->emplace(storage, block);
  return block;
}

void ReleaseAll() {
  if (!g_blocks) return;
  for (auto& [storage, block] : *g_blocks) {
    std::free(block->storage);
    std::free(block);
  }
  delete g_blocks;
  g_blocks = nullptr;
  g_withFree = nullptr;
}

}  // namespace

RunNode* AllocRunNode() {
  // Blocks that ran empty are dropped from the free-node list lazily.
  while (g_withFree && !g_withFree->freeList) {
    g_withFree->listed = false;
    g_withFree = g_withFree->nextWithFree;
  }
  RunNodeBlock* block = g_withFree ? g_withFree : NewBlock();
  if (!block) return nullptr;
  RunNode* node = block->freeList;
  block->freeList = node->next;
  ++g_inUse;
  return node;
}

void FreeRunNode(RunNode* node) {
  if (!node || !g_blocks || g_blocks->empty()) return;
  auto it = g_blocks->upper_bound(node);
  if (it == g_blocks->begin()) return;
  --it;
  RunNodeBlock* block = it->second;
  const auto offset = reinterpret_cast<std::uintptr_t>(node) - reinterpret_cast<std::uintptr_t>(block->storage);
  if (offset >= sizeof(RunNode) * block->capacity || offset % sizeof(RunNode) != 0) return;
  node->next = block->freeList;
  block->freeList = node;
  if (!block->listed) {
    block->listed = true;
    block->nextWithFree = g_withFree;
    g_withFree = block;
  }
  if (g_inUse) --g_inUse;
  if (g_inUse == 0) ReleaseAll();
}

std::uint64_t RunNodesInUse() { return g_inUse; }
std::uint32_t RunNodeBlocks() { return g_blocks ? static_cast<std::uint32_t>(g_blocks->size()) : 0; }
