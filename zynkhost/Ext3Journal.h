#pragma once
// The core's ext3 journal calls (vavezu/fsengines/ext2/Ext3DriverServices.h),
// served by the driver library over the job's partition.
void RegisterExt3Journals();
void UnregisterExt3Journals();
