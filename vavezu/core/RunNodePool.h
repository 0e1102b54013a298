#pragma once
// The nodes of run lists (NTFS attributes, FAT chains) and the one
// process-wide pool they come from: blocks of 4,096 nodes, a node handed out
// and taken back in constant time, every block released in one sweep when the
// last node comes back. The engines run on one thread; the pool is not locked.
#include <cstdint>

// One run of clusters. A free node's first word links it to the next free
// node of its block.
struct RunNode {
  std::uint64_t length;  // clusters; never 0 in a finished list
  std::uint64_t lcn;     // first cluster; 0 in a sparse run
  RunNode* next;
  RunNode* previous;
  std::uint8_t sparse;  // 1: a hole that reads as zeros

  // Length, LCN and the sparse flag; the links are cleared.
  void CopyFrom(const RunNode& other) {
    length = other.length;
    lcn = other.lcn;
    sparse = other.sparse;
    next = previous = nullptr;
  }
};

inline constexpr std::uint32_t kRunNodeBlockNodes = 4096;

// A node with unset contents, or null when no block can be had.
RunNode* AllocRunNode();
// Gives a node back; a pointer that no block holds is ignored.
void FreeRunNode(RunNode* node);

// Nodes handed out and blocks held, for tests and leak checks.
std::uint64_t RunNodesInUse();
std::uint32_t RunNodeBlocks();
