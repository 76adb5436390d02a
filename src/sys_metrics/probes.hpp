#pragma once
// The hardware and operating-system probes of the device record. Each turns every failure into its
// fixed fallback instead of an error.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/system.hpp"

namespace app_lib::sys_metrics {

// The text of a source that failed.
inline constexpr std::string_view not_available = "N/A";

// Bytes as "N.NN GB" below 2^40 bytes, else "N.NN TB" (two decimals, halfway cases to the even digit).
std::string format_size(std::uint64_t bytes);

// Total physical memory and the logical processors (one brand text per processor), taken once per
// collection.
struct Snapshot {
  std::uint64_t total_memory = 0;
  std::vector<std::string> processor_brands;
};
Snapshot take_snapshot(oslayer::System& sys);

// A build text as an unsigned 32-bit decimal number (optional leading "+"), or 0 when it is not one.
std::uint32_t parse_build_number(std::string_view text);
// "<major> (<build text>)", the major version 11 from build 22000 on, else the registry's.
std::string os_version(oslayer::System& sys);
std::string computer_name(oslayer::System& sys);
// The name of a processor-architecture code ("x86" for codes without a name of their own).
std::string_view architecture_name(std::uint16_t code);
std::string os_arch(oslayer::System& sys);
std::string hard_disk_size(oslayer::System& sys);
// Six bytes as upper-case hexadecimal pairs joined by ":".
std::string mac_text(const std::array<std::uint8_t, 6>& bytes);
std::string mac_address(oslayer::System& sys);
// How long a wmic run may take before it is ended and its field takes the fallback: only a wmic that
// hangs may lose its field, not a slow one (WMI's first query after start-up, a busy workstation).
inline constexpr std::uint32_t wmic_time_limit_ms = 30000;
// wmic from the system's own folder (never a bare name), without a console window, within the limit.
oslayer::Result<oslayer::ProcessOutput> run_wmic(oslayer::System& sys, const std::vector<std::string>& args);
// The whole output of `wmic cpu get ProcessorId`, unparsed.
std::string processor_id(oslayer::System& sys);
// The first trimmed, non-empty line that does not contain "SerialNumber", or "N/A".
std::string parse_serial_number(std::string_view output);
std::string serial_number(oslayer::System& sys);
bool is_rdp(oslayer::System& sys);

}  // namespace app_lib::sys_metrics
