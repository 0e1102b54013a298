#pragma once
// The volumes of the engine's partitions as the desktop programs' browser
// reads and writes them (SharedVolumeApi.h): one driver instance per
// partition, kept by the engine host for every browsing object of the
// process, over a device of the partition as it lies on the disk now (the
// first step's object). The instance lets go of the partition whenever the
// engine applies a step and after every write, so that nothing the browser
// wrote waits in it and nothing it holds is older than the disk.
#include "enginehost/SharedVolumeApi.h"

namespace enginehost {

const SharedVolumeApi* SharedVolumes();
// Every volume's instance and device go (their searches and files closed,
// what they wrote made durable): before and after an apply, and when the
// engine stops.
void SettleSharedVolumes();
// The engine's stop settles the volumes before the partitions go.
void RegisterSharedVolumes();

}  // namespace enginehost
