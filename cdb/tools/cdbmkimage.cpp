// Builds an image file from a folder:
//   cdbmkimage [-k iso|joliet|rr|jrr|udf|dvd] [-V volume-id] -o image folder
#include <cstdio>
#include <cstring>
#include <string>

#include "cdb/CdbHostTree.h"

int main(int argc, char** argv) {
  CdbImageOptions options;
  std::string out, folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-k" && i + 1 < argc) {
      std::string k = argv[++i];
      if (k == "iso") options.kind = CdbImageKind::kIso9660;
      else if (k == "joliet") options.kind = CdbImageKind::kJoliet;
      else if (k == "rr") options.kind = CdbImageKind::kRockRidge;
      else if (k == "jrr") options.kind = CdbImageKind::kJolietRockRidge;
      else if (k == "udf") options.kind = CdbImageKind::kUdf;
      else if (k == "dvd") options.kind = CdbImageKind::kDvdVideo;
      else {
        std::fprintf(stderr, "unknown kind %s\n", k.c_str());
        return 2;
      }
    } else if (a == "-V" && i + 1 < argc) {
      options.volumeId = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else {
      folder = a;
    }
  }
  if (out.empty() || folder.empty()) {
    std::fprintf(stderr, "usage: cdbmkimage [-k iso|joliet|rr|jrr|udf|dvd] [-V id] -o image folder\n");
    return 2;
  }
  Ccdb_BaseFileSystem* fs = nullptr;
  int32_t s = CdbCreateImageFileSystem(options, &fs);
  if (s == 0) s = CdbAddHostTree(fs, fs->GetRootNode(), folder);
  if (s == 0) s = CdbWriteImageFile(fs, out);
  delete fs;
  if (s) {
    std::fprintf(stderr, "cdbmkimage: failed with status %d (%s)\n", s, std::strerror(s));
    return 1;
  }
  return 0;
}
