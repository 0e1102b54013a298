#include "zynkhost/DriverServices.h"

#include "zynkhost/DriverOps.h"
#include "zynkhost/Ext3Journal.h"
#include "zynkhost/NtfsFormat.h"
#include "zynkhost/PartitionWipe.h"

// Each services table the driver serves gets its own registration call here;
// a table left unregistered keeps answering "not supported".
void RegisterDriverServices() {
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
}
