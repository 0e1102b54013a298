#pragma once
// Wipe actions: disks, partitions and free space wiped by the chosen
// method, the wipe report and the time estimate.
// Rows of WipeActionHandlers (ActionSupport.h).
