#include "engine/core/EntryGuard.h"

#include <new>
#include <stdexcept>

EngineError CurrentExceptionError() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return zerr::kNoMemory;
  } catch (const std::length_error&) {
    return zerr::kNoMemory;
  } catch (...) {
    return zerr::kInternal;
  }
}
