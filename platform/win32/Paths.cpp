// Keeping names from settings inside their folder.
#include "platform/win32/Paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <vector>

namespace {

std::string RealPrefix(const std::string& path) {
  // The deepest part of the path that exists, resolved.
  std::string p = path;
  for (;;) {
    char buffer[PATH_MAX];
    if (::realpath(p.c_str(), buffer)) return std::string(buffer) + path.substr(p.size());
    const auto slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return path;
    p.erase(slash);
  }
}

bool Inside(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

}  // namespace

bool ResolveInsideFolder(const std::string& folder, const std::string& name, std::string* out) {
  if (folder.empty() || name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
  std::vector<std::string> parts;
  std::string piece;
  // Both separators count: a Windows name "..\x" climbs as "../x" does.
  std::string unified = name;
  for (char& c : unified)
    if (c == '\\') c = '/';
  std::istringstream parts_in(unified);
  while (std::getline(parts_in, piece, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  if (parts.empty()) return false;
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string joined = base;
  for (const std::string& p : parts) joined += "/" + p;
  const std::string realBase = RealPrefix(base);
  if (!Inside(realBase, RealPrefix(joined))) return false;
  *out = joined;
  return true;
}

bool IsPrivateFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IWOTH | S_IWGRP)) == 0 && (st.st_uid == 0 || st.st_uid == ::getuid());
}
