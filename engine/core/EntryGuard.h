#pragma once
// The boundary between the engine and its C callers. The engine answers with
// error codes, but the standard library beneath it may still throw (a failed
// allocation, a container asked for more than it can hold); nothing may
// unwind into a C caller or reach std::terminate. Each C entry runs its body
// through GuardEntry.
#include <cxxabi.h>

#include "common/EngineError.h"

// The answer for the exception being handled (call inside a catch block):
// "not enough memory" for a failed allocation or a too-long container,
// an internal error for anything else.
EngineError CurrentExceptionError() noexcept;

// body() or, when it throws, `onThrow(CurrentExceptionError())`. A thread's
// cancellation unwinds on: it is not an error of the call.
template <class Body, class OnThrow>
auto GuardEntry(Body&& body, OnThrow&& onThrow) -> decltype(body()) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return onThrow(CurrentExceptionError());
  }
}
