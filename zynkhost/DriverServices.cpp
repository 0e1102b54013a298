#include "zynkhost/DriverServices.h"

#include "backup/driver/DriverFiles.h"
#include "zynkhost/DriverOps.h"
#include "zynkhost/Ext3Journal.h"
#include "zynkhost/NtfsFormat.h"
#include "zynkhost/PartitionWipe.h"

// Each services table the driver serves gets its own registration call here;
// a table left unregistered keeps answering "not supported".
void RegisterDriverServices() {
  // The driver API library serves the engine from its start to its stop.
  (void)InitZynkApi();
  RegisterExt3Journals();
  RegisterNtfsFormat();
  RegisterDriverOps();
  RegisterPartitionWipe();
}
void UnregisterDriverServices() {
  UnregisterExt3Journals();
  UnregisterNtfsFormat();
  UnregisterDriverOps();
  UnregisterPartitionWipe();
  (void)ShutdownZynkApi();
}
