// For fuzz targets that link libzynkapi.so beside the engine: the driver's
// host interface lies in the program and, exported on purpose so that both
// share one copy, in libzynkapi.so too, as in the recovery program. The
// sanitizer of the fuzz build takes the two identical definitions for a
// violation of the one-definition rule; they are none of the code under test.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }
