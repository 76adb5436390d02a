#pragma once
// A panic is an unrecoverable failure with a fixed message. It unwinds the code that raised it (releasing
// what that code holds, poisoning locks held for writing) and ends the task it happened in; on the
// start-up thread it ends the process with exit code 101.
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/debug_quote.hpp"

namespace fw {

struct Panic : std::runtime_error {
  explicit Panic(std::string message) : std::runtime_error(std::move(message)) {}
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

// Shows the text that ends the process to the user, who has no console to read its standard error
// from: in a message box on Windows, in a GTK message dialog elsewhere (nothing there without a
// display). It returns once the box is dismissed. The program's windows are hidden before
// (backend::stop_pages), so the box is all that is left on screen.
void show_fatal_error(std::string_view text);

// Debug form of a text: in double quotes, with backslash, quote and control characters escaped.
using pelmark::text::debug_quote;

}  // namespace fw
