#pragma once
// Page scripts compiled into the binary.
#include <string>

namespace fw::page {

// The script that defines window.__PELMARK__.
const std::string& bridge_script();

}  // namespace fw::page
