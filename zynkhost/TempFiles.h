#pragma once
// The core's temporary files on another partition (vavezu/core/TempFiles.h),
// served by the driver over that partition's volume.
void RegisterTempFiles();
void UnregisterTempFiles();
