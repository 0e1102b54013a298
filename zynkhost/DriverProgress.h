#pragma once
// The message objects the partition objects ask for by handle
// (VolumeDriverServices::openMessage): made here, attached to the engine's
// current sink and question function, owned until closed.
#include <cstdint>

struct DriverMessageParams;
class CZynkProgress;

std::uint32_t OpenDriverMessage(const DriverMessageParams* params);
void CloseDriverMessage(std::uint32_t handle);
// The object behind a handle OpenDriverMessage gave (null for any other).
CZynkProgress* DriverMessageOf(std::uint32_t handle);
