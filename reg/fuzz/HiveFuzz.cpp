// Opens arbitrary bytes as a hive, checks and walks it, edits it and writes it
// back into memory. A hostile hive must be refused or handled without
// over-reads, loops or writes outside its bins.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reg/fuzz/HiveHealth.h"
#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"

namespace {

void Walk(CRegHive* hive, std::uint32_t key, int depth, int* budget) {
  if (depth > 64 || --*budget < 0) return;
  for (std::uint32_t i = 0; *budget > 0; ++i) {
    const void* name;
    bool utf16;
    std::uint32_t len, sub;
    if (RegHiveEnumKey(hive, key, i, &name, &utf16, &len, &sub)) break;
    std::uint32_t again = 0;
    (void)RegHiveOpenKey(hive, key, name, utf16, len, &again);
    Walk(hive, sub, depth + 1, budget);
  }
  std::vector<std::uint8_t> buf(1 << 16);
  for (std::uint32_t i = 0; --*budget > 0; ++i) {
    const void* name;
    const void* data;
    bool utf16;
    std::uint32_t len, size, type;
    if (RegHiveEnumValue(hive, key, i, &name, &utf16, &len, &data, &size, &type) &&
        RegHiveReadValueAt(hive, key, i, buf.data(), static_cast<std::uint32_t>(buf.size()), &size, &type))
      break;
    volatile std::uint8_t sink = 0;
    if (data && size) sink = static_cast<const std::uint8_t*>(data)[size - 1];
    (void)sink;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (8u << 20)) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  hivefuzz::Reseal(&bytes);
  CRegHiveMemFile file(std::move(bytes));
  CRegHive* hive = nullptr;
  if (RegHiveOpen(&file, &hive)) return 0;
  RegHiveStats stats;
  (void)RegHiveCheck(hive, &stats);
  int budget = 20000;
  Walk(hive, 0, 0, &budget);
  (void)RegHiveIsServer(hive);
  // Edits on whatever the hive holds; a damaged hive must refuse or poison.
  std::uint32_t key = 0;
  static const char kName[] = "FuzzKey";
  if (RegHiveCreateKey(hive, 0, kName, false, 7, &key) == 0) {
    std::uint8_t blob[20000] = {1, 2, 3};
    (void)RegHiveSetValue(hive, key, "v", false, 1, 3, blob, sizeof blob);
    (void)RegHiveSetValue(hive, key, "v", false, 1, 4, blob, 4);
    (void)RegHiveDeleteValue(hive, key, "v", false, 1);
    (void)RegHiveDeleteKey(hive, key);
  }
  const void* name;
  bool utf16;
  std::uint32_t len, sub;
  if (RegHiveEnumKey(hive, 0, 0, &name, &utf16, &len, &sub) == 0) {
    (void)RegHiveSetValue(hive, sub, "x", false, 1, 1, "abcdef", 6);
    (void)RegHiveDeleteKey(hive, sub);
  }
  if (!hive->FreeIndexIsExact()) __builtin_trap();
  RegHiveClose(hive);
  return 0;
}
