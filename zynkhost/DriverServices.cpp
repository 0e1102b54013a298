#include "zynkhost/DriverServices.h"

// Each services table the driver serves gets its own registration call here;
// a table left unregistered keeps answering "not supported".
void RegisterDriverServices() {}
void UnregisterDriverServices() {}
