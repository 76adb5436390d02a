// Status codes and the small result type used by every OS-layer call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace oslayer {

// A Win32 error code (the LSTATUS / GetLastError value), with the numbers
// Windows uses. Calls into the Windows Runtime report their failing HRESULT
// here instead (for example 0x80040154, class not registered). Only the codes
// this program tells apart are named; any other value may be returned and
// simply counts as a failure.
enum class Status : std::uint32_t {
  ok = 0,                              // ERROR_SUCCESS
  file_not_found = 2,                  // ERROR_FILE_NOT_FOUND: missing key, value or program
  path_not_found = 3,                  // ERROR_PATH_NOT_FOUND
  access_denied = 5,                   // ERROR_ACCESS_DENIED: read-only key or hive
  invalid_handle = 6,                  // ERROR_INVALID_HANDLE: closed or unknown key
  not_enough_memory = 8,               // ERROR_NOT_ENOUGH_MEMORY
  invalid_data = 13,                   // ERROR_INVALID_DATA: text that is not valid UTF-16 / UTF-8
  not_ready = 21,                      // ERROR_NOT_READY
  gen_failure = 31,                    // ERROR_GEN_FAILURE: any other system failure
  invalid_parameter = 87,              // ERROR_INVALID_PARAMETER
  call_not_implemented = 120,          // ERROR_CALL_NOT_IMPLEMENTED
  insufficient_buffer = 122,           // ERROR_INSUFFICIENT_BUFFER
  more_data = 234,                     // ERROR_MORE_DATA: buffer too small, size says how much
  no_more_items = 259,                 // ERROR_NO_MORE_ITEMS: end of an enumeration
  bad_key = 1010,                      // ERROR_BADKEY
  cant_write = 1013,                   // ERROR_CANTWRITE: the hive could not be stored
  key_deleted = 1018,                  // ERROR_KEY_DELETED: the open key was removed meanwhile
  timeout = 1460,                      // ERROR_TIMEOUT: a child process ran past its time limit
  unsupported_type = 1630,             // ERROR_UNSUPPORTED_TYPE: value of the wrong registry type
  class_not_registered = 0x80040154u,  // REGDB_E_CLASSNOTREG (an HRESULT)
  co_not_initialized = 0x800401F0u,    // CO_E_NOTINITIALIZED (an HRESULT)
};

// The numeric code, for logs and error texts.
constexpr std::uint32_t code(Status s) noexcept { return static_cast<std::uint32_t>(s); }

// A value or the status that explains why there is none. `value` is only
// meaningful when `status == Status::ok`.
template <class T>
struct Result {
  Status status = Status::ok;
  T value{};

  Result() = default;
  Result(T v) : status(Status::ok), value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Status s) : status(s) {}                           // NOLINT: implicit on purpose

  bool ok() const noexcept { return status == Status::ok; }
  explicit operator bool() const noexcept { return ok(); }
};

}  // namespace oslayer
