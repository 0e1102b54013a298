#pragma once
// The partition objects' driver services (engine/model/VolumeDriver.h),
// served by driver instances.
void RegisterDriverOps();
void UnregisterDriverOps();
