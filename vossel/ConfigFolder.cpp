#include "vossel/ConfigFolder.h"

#include <sys/stat.h>

#include <cstdlib>

namespace vossel {

std::string ConfigFolder(const std::string& programFolder) {
  const char* named = std::getenv("ZGUI_CONFIG");
  if (named && *named) return named;
  const std::string own = programFolder + "/etc/allegro";
  struct stat st;
  return ::stat((own + "/config.ini").c_str(), &st) == 0 ? own : std::string("/etc/allegro");
}

}  // namespace vossel
