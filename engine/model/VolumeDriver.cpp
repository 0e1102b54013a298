#include "engine/model/VolumeDriver.h"

namespace {
VolumeDriverServices g_driver;
}

void SetDriverServices(const VolumeDriverServices* services) { g_driver = services ? *services : VolumeDriverServices{}; }
const VolumeDriverServices& DriverServices() { return g_driver; }
bool HaveDriver() { return g_driver.mount && g_driver.mapError; }
