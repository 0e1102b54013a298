// The library's C entries and the process-wide last-error record.
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/numeric/conversion/cast.hpp>

#include "tornak/Tornak.h"
#include "tornak/src/Errors.h"
#include "tornak/src/IsoImpl.h"

namespace tornak::impl {

namespace {
// One record per process; the texts it points at are owned here until the
// library is unloaded.
last_error g_lastError{kErrOther, ""};
std::string& ErrorText() {
  static std::string text;
  return text;
}
}  // namespace

void set_last_error(int code, const char* text) noexcept {
  try {
    std::string& stored = ErrorText();
    stored.assign(text ? text : "");
    g_lastError.code = code;
    g_lastError.text = stored.c_str();
  } catch (...) {
    // assign gives the strong guarantee: the previous text is still intact.
    g_lastError.code = kErrNoText;
  }
}

void set_constant_error(int code, const char* text) noexcept {
  g_lastError.code = code;
  g_lastError.text = text;
}

last_error* last_error_record() noexcept { return &g_lastError; }

}  // namespace tornak::impl

using namespace tornak::impl;

extern "C" tornak::iso* open_iso(tornak::reader* source, std::uint32_t sector_size) {
  try {
    // A value past 16 bits (every negative one passed as unsigned among them)
    // is refused before anything is touched.
    const std::uint16_t size = boost::numeric_cast<std::uint16_t>(sector_size);
    auto image = std::make_unique<iso_impl>(source, size);
    return image.release();
  } catch (const error_base& e) {
    set_last_error(e.code(), e.what());
  } catch (const std::invalid_argument& e) {
    set_last_error(tornak::kErrBadArgument, e.what());
  } catch (const std::exception& e) {
    set_last_error(tornak::kErrOther, e.what());
  } catch (...) {
    set_last_error(tornak::kErrOther, kUnknownFailure);
  }
  return nullptr;
}

// The editable entry is the same code: the object it gives refuses every edit.
extern "C" tornak::iso* create_editableiso(tornak::reader* source, std::uint32_t sector_size)
    __attribute__((alias("open_iso")));

extern "C" tornak::last_error* lasterr() { return last_error_record(); }

extern "C" void setmemfuns(void* (*)(std::size_t), void (*)(void*)) {}
