#pragma once
// What the hive fuzz targets share: the header resealed so that mutations
// reach the bins and cells, and how healthy a hive's bytes are.
#include <cstdint>
#include <vector>

#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"

namespace hivefuzz {

// The header's checksum made true again (a hive too short keeps its bytes).
inline void Reseal(std::vector<std::uint8_t>* hive) {
  RegBaseBlock h;
  if (LoadRecord(h, hive->data(), hive->size())) {
    h.checksum = CRegHive::Checksum(h);
    (void)StoreRecord(h, hive->data(), hive->size());
  }
}

// 0 opens and checks, 1 opens only, 2 does not open.
inline int Health(std::vector<std::uint8_t> bytes) {
  CRegHiveMemFile file(std::move(bytes));
  CRegHive* hive = nullptr;
  if (RegHiveOpen(&file, &hive)) return 2;
  RegHiveStats stats;
  const int health = RegHiveCheck(hive, &stats) == 0 ? 0 : 1;
  RegHiveClose(hive);
  return health;
}

}  // namespace hivefuzz
