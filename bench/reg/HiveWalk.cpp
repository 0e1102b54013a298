// reg_hive_walk make <file> [keys]   builds a large hive through RegHive*
// reg_hive_walk walk <file>          reads every key and value through RegHive*
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"

namespace {

struct Counts {
  std::uint64_t keys = 0, values = 0, bytes = 0, sum = 0;
};

int Walk(CRegHive* hive, std::uint32_t key, Counts* c, std::vector<std::uint8_t>* buf) {
  ++c->keys;
  for (std::uint32_t i = 0;; ++i) {
    const void* name;
    const void* data;
    bool utf16;
    std::uint32_t len, size, type;
    EngineError e = RegHiveEnumValue(hive, key, i, &name, &utf16, &len, &data, &size, &type);
    if (e == regerr::kNoMore) break;
    if (e == regerr::kBigData) {
      buf->resize(size);
      e = RegHiveReadValueAt(hive, key, i, buf->data(), size, &size, &type);
      data = buf->data();
    }
    if (e) {
      std::fprintf(stderr, "value error %#x\n", e);
      return 1;
    }
    ++c->values;
    c->bytes += size;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t j = 0; j < size; j += 64) c->sum += p[j];
    c->sum += len;
  }
  for (std::uint32_t i = 0;; ++i) {
    const void* name;
    bool utf16;
    std::uint32_t len, sub;
    EngineError e = RegHiveEnumKey(hive, key, i, &name, &utf16, &len, &sub);
    if (e == regerr::kNoMore) break;
    if (e) {
      std::fprintf(stderr, "key error %#x\n", e);
      return 1;
    }
    c->sum += len;
    if (Walk(hive, sub, c, buf)) return 1;
  }
  return 0;
}

int Make(const char* path, std::uint32_t keys) {
  auto empty = RegBuildEmptyHive(5);
  FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(empty.data(), 1, empty.size(), f) != empty.size()) return 1;
  std::fclose(f);
  CRegHiveHostFile file;
  CRegHive* hive = nullptr;
  if (file.Open(path, true) || RegHiveOpen(&file, &hive)) return 1;
  auto t0 = std::chrono::steady_clock::now();
  // Three levels like a SOFTWARE hive: vendors, products, settings keys.
  std::uint32_t perLevel = 1;
  while (perLevel * perLevel * perLevel < keys) ++perLevel;
  char name[64];
  std::string text(120, 'x');
  std::uint32_t made = 0;
  for (std::uint32_t a = 0; a < perLevel && made < keys; ++a) {
    std::uint32_t ka;
    std::snprintf(name, sizeof name, "Vendor %04u", a);
    if (RegHiveCreateKey(hive, 0, name, false, static_cast<std::uint32_t>(std::strlen(name)), &ka)) return 1;
    for (std::uint32_t b = 0; b < perLevel && made < keys; ++b) {
      std::uint32_t kb;
      std::snprintf(name, sizeof name, "Product %04u", b);
      if (RegHiveCreateKey(hive, ka, name, false, static_cast<std::uint32_t>(std::strlen(name)), &kb)) return 1;
      for (std::uint32_t c = 0; c < perLevel && made < keys; ++c, ++made) {
        std::uint32_t kc;
        std::snprintf(name, sizeof name, "Setting %04u", c);
        if (RegHiveCreateKey(hive, kb, name, false, static_cast<std::uint32_t>(std::strlen(name)), &kc)) return 1;
        std::uint32_t dw = a * b + c;
        if (RegHiveSetValue(hive, kc, "Number", false, 6, 4, &dw, 4)) return 1;
        if (RegHiveSetValue(hive, kc, "Text", false, 4, 1, text.data(), static_cast<std::uint32_t>(text.size())))
          return 1;
        if (made % 1000 == 0) {
          std::vector<std::uint8_t> big(40000, static_cast<std::uint8_t>(made));
          if (RegHiveSetValue(hive, kc, "Big", false, 3, 3, big.data(), 40000)) return 1;
        }
      }
    }
  }
  if (RegHiveFlush(hive)) return 1;
  RegHiveClose(hive);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("made %u keys in %.2f s\n", made, s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s make|walk <file> [keys]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "make") == 0) return Make(argv[2], argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 200000);
  auto t0 = std::chrono::steady_clock::now();
  CRegHiveHostFile file;
  CRegHive* hive = nullptr;
  if (file.Open(argv[2], false) || RegHiveOpen(&file, &hive)) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  Counts c;
  std::vector<std::uint8_t> buf;
  int rc = Walk(hive, 0, &c, &buf);
  RegHiveClose(hive);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("walked %llu keys, %llu values, %llu data bytes in %.3f s (check %llu)\n",
              static_cast<unsigned long long>(c.keys), static_cast<unsigned long long>(c.values),
              static_cast<unsigned long long>(c.bytes), s, static_cast<unsigned long long>(c.sum));
  return rc;
}
