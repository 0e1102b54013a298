#include "vavezu/ntfs/NtfsDriverServices.h"

namespace {
NtfsDriverServices g_driver;
}  // namespace

void SetNtfsDriverServices(const NtfsDriverServices* services) {
  g_driver = services ? *services : NtfsDriverServices{};
}

const NtfsDriverServices& GetNtfsDriverServices() { return g_driver; }
