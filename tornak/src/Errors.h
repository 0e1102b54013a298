#pragma once
// Failures inside the library travel as exceptions; every entry the host
// calls catches them and turns them into the process-wide last-error record,
// so none ever crosses the library's interface.
#include <exception>
#include <stdexcept>

#include "tornak/Tornak.h"

namespace tornak::impl {

class error_base : public std::exception {
 public:
  error_base(int code, const char* text) noexcept : m_code(code), m_text(text) {}
  int code() const noexcept { return m_code; }
  const char* what() const noexcept override { return m_text; }

 private:
  int m_code;
  const char* m_text;
};

// The image breaks the format.
class error_badfmt : public error_base {
 public:
  error_badfmt() noexcept : error_base(kErrBadFormat, "ISO 9660:1999 Bad Data Format") {}
};

// The image uses a form the library does not read.
class error_unsupfmt : public error_base {
 public:
  error_unsupfmt() noexcept : error_base(kErrUnsupported, "ISO 9660:1999 Unsupported Data Format") {}
};

// The host's cancel check answered true.
class error_cancelled : public error_base {
 public:
  error_cancelled() noexcept : error_base(kErrCancelled, "") {}
};

// Copies `text` into the library's own storage; when the copy fails the code
// becomes 1 and the previous text stays.
void set_last_error(int code, const char* text) noexcept;
// For constant texts that live as long as the library.
void set_constant_error(int code, const char* text) noexcept;
last_error* last_error_record() noexcept;

inline constexpr const char* kUnknownFailure = "unknown failure";

// The capture of every fallible operation except open and file reads: the
// library's own errors keep their code, any other failure gives code 0.
template <typename R, typename F>
R capture(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const error_base& e) {
    set_last_error(e.code(), e.what());
  } catch (const std::exception& e) {
    set_last_error(kErrOther, e.what());
  } catch (...) {
    // A host callback may throw anything; it must not unwind through us.
    set_last_error(kErrOther, kUnknownFailure);
  }
  return failure;
}

// File reads report every failure, the library's own included, as code 0.
template <typename F>
bool capture_read(F&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    set_last_error(kErrOther, e.what());
  } catch (...) {
    set_last_error(kErrOther, kUnknownFailure);
  }
  return false;
}

}  // namespace tornak::impl
