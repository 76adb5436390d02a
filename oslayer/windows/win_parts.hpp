// The Windows build's child processes and package list.
#pragma once

#include <string_view>
#include <vector>

#include "oslayer/system.hpp"

namespace oslayer::win {

// CreateProcessW of `program` with its output captured, see System::run_process.
Result<ProcessOutput> run_and_capture(std::string_view program, const std::vector<std::string>& args,
                                      std::uint32_t creation_flags, std::uint32_t time_limit_ms);

// The command line of `program` and `args`, quoted so that the C runtime's
// parser (CommandLineToArgvW rules) gives back exactly these strings.
std::wstring command_line(std::string_view program, const std::vector<std::string>& args);

// PackageManager.FindPackages(), see System::find_packages.
Result<std::vector<Package>> find_packages();

}  // namespace oslayer::win
