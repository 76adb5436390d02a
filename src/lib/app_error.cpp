/*
 * Builds AppError's debug form. The text variants quote their text, while RequsetError and Io
 * insert the wrapped error's stored debug form unquoted.
 */
#include "lib/app_error.hpp"

#include "framework/panic.hpp"

namespace app_lib {

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::Internal: return "Internal(" + fw::debug_quote(text_) + ")";
    case Kind::Error: return "Error(" + fw::debug_quote(text_) + ")";
    case Kind::RequsetError: return "RequsetError(" + inner_debug_ + ")";
    case Kind::Io: return "Io(" + inner_debug_ + ")";
    case Kind::AuthError: return "AuthError(" + fw::debug_quote(text_) + ")";
  }
  // Reached only for a kind value outside the listed enumerators, which yields an empty string.
  return {};
}

}  // namespace app_lib
