// The message objects handed to the partition objects by handle.
#include "zynkhost/DriverProgress.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "backup/driver/ZynkProgress.h"
#include "engine/model/VolumeDriver.h"

namespace {
// The engine runs on one thread; the list is short (one object per running
// driver call).
std::vector<std::unique_ptr<CZynkProgress>>& Open() {
  static std::vector<std::unique_ptr<CZynkProgress>> open;
  return open;
}

// A defragmentation names its volume by drive number (1 for A:).
char DriveLetter(std::uint8_t drive) { return drive >= 1 && drive <= 26 ? static_cast<char>('A' + drive - 1) : 0; }
}  // namespace

std::uint32_t OpenDriverMessage(const DriverMessageParams* params) {
  if (!params) return 0;
  std::unique_ptr<CZynkProgress> m;
  // A check or a control runs as one pass; a defragmentation in its own.
  if (params->kind == 2)
    m.reset(new (std::nothrow) CZynkDefragProgress(DriveLetter(params->drive), params->progressValue, params->secondPass));
  else
    m.reset(new (std::nothrow) CZynkProgress(0));
  if (!m) return 0;
  m->SetSinks(nullptr, nullptr);
  const ZHandle h = m->Handle();
  if (h == kNullHandle) return 0;
  Open().push_back(std::move(m));
  return h;
}

CZynkProgress* DriverMessageOf(std::uint32_t handle) {
  if (handle == 0) return nullptr;
  for (const auto& m : Open())
    if (m->Handle() == handle) return m.get();
  return nullptr;
}

void CloseDriverMessage(std::uint32_t handle) {
  auto& open = Open();
  open.erase(std::remove_if(open.begin(), open.end(),
                            [&](const std::unique_ptr<CZynkProgress>& m) { return handle != 0 && m->Handle() == handle; }),
             open.end());
}
