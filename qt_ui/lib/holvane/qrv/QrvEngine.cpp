// The whole engine as one shared library for the desktop programs' engine
// library to load; besides stubAct it gives the start that fills the
// engine's service tables.
#include "enginehost/WholeEngine.h"

extern "C" __attribute__((visibility("default"))) void QrvRegisterWholeEngine() { RegisterWholeEngine(); }
