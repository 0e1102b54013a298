#pragma once
// Fills the engine's and the core's driver services tables with calls into
// the file-system driver. Call once, after RegisterFsCore.
void RegisterDriverServices();
// Undoes RegisterDriverServices (tests).
void UnregisterDriverServices();
