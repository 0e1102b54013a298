#pragma once
// Trace lines of the store, tagged ":::KADREMTrace". They go to the callback
// set here, else to stderr when KADREM_TRACE is set in the environment.
#include <cstdarg>

using KadremTraceCallback = void (*)(const char* line);
void SetKadremTraceCallback(KadremTraceCallback callback);
// Traces of a scratch load (a refresh) are switched off.
void SetKadremTraceEnabled(bool enabled);
void KadremTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
