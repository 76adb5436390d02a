#pragma once
// The error type of the application's commands. The pages receive its display text as a JSON string.
#include <string>
#include <variant>

#include "framework/json.hpp"

namespace app_lib {

class AppError {
 public:
  enum class Kind { Internal, Error, RequsetError, Io, AuthError };

  static AppError Internal(std::string text) { return AppError(Kind::Internal, std::move(text)); }
  static AppError Error(std::string text) { return AppError(Kind::Error, std::move(text)); }
  // The HTTP-client and I/O variants carry the wrapped error's display and debug forms.
  static AppError RequsetError(std::string display, std::string debug) {
    return AppError(Kind::RequsetError, std::move(display), std::move(debug));
  }
  static AppError Io(std::string display, std::string debug) {
    return AppError(Kind::Io, std::move(display), std::move(debug));
  }
  static AppError AuthError(std::string text) { return AppError(Kind::AuthError, std::move(text)); }

  Kind kind() const { return kind_; }
  // The inner text, or the wrapped error's display text.
  const std::string& display() const { return text_; }
  // The variant name followed by the carried value's debug form in parentheses.
  std::string debug() const;
  // A JSON string holding the display text.
  fw::json to_json() const { return fw::json(text_); }

 private:
  AppError(Kind k, std::string text, std::string debug = {})
      : kind_(k), text_(std::move(text)), inner_debug_(std::move(debug)) {}
  Kind kind_;
  std::string text_;
  std::string inner_debug_;
};

}  // namespace app_lib
