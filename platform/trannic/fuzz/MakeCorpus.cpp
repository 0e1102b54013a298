// Writes the seed inputs of the archive fuzz targets from a sound sample
// archive: its volumes (header), its index payload (index) and its map (map).
// Usage: trannic_make_corpus <corpus folder>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/trannic/fuzz/ArchiveFuzz.h"

namespace {
void Put(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  trannic_fuzz::MakeSampleArchive();
  int n = 0;
  for (const auto& [path, bytes] : trannic_fuzz::Store()) Put(root + "/header/volume" + std::to_string(n++), bytes);
  trannic::CHDArchive* a = trannic_fuzz::OpenStored("/mem/a.zqa");
  if (!a || a->RebuildMap() != 0) return 1;
  CNAFile* file = CNAMemFile::CreateInstance();
  file->OpenCreateFile("map", CNAFile::kCreate, CNAFile::kAccessWrite, 0);
  if (a->WriteMap(file) != 0) return 1;
  std::vector<std::uint8_t> map(file->GetFileSize());
  file->ReadFileEx(map.data(), std::uint32_t(map.size()), 0);
  Put(root + "/map/sample", map);
  std::vector<std::uint8_t> index(8);
  const std::uint64_t end = a->impl()->dataEnd;
  std::memcpy(index.data(), &end, 8);
  const auto raw = a->impl()->IndexPayload();
  index.insert(index.end(), raw.begin(), raw.end());
  Put(root + "/index/sample", index);
  Put(root + "/index/empty-head", std::vector<std::uint8_t>(index.begin(), index.begin() + 48));
  // The sealed target's seeds: a plain archive of one volume, whole and cut
  // before its trailer.
  trannic_fuzz::WriteSample("/mem/one.zqa", 0);
  const std::vector<std::uint8_t> one = trannic_fuzz::Store()["/mem/one.zqa"];
  Put(root + "/sealed/sample", one);
  if (one.size() > 64) Put(root + "/sealed/no-trailer", std::vector<std::uint8_t>(one.begin(), one.end() - 64));
  DestroyArcFile(file);
  naCloseArch(a);
  return 0;
}
