#pragma once
// The partition objects' wipes by method (engine/model/WipeServices.h),
// served by the engine's wipe methods.
void RegisterPartitionWipe();
void UnregisterPartitionWipe();
