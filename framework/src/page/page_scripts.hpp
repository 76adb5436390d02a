#pragma once
// Page scripts compiled into the binary.
#include <string>

namespace fw::page {

// The script that defines window.__PELMARK__.
const std::string& bridge_script();
// The script that keeps a top-level page's steps inside its document out of the history (history.js).
const std::string& history_script();

}  // namespace fw::page
