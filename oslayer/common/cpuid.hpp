// The processor brand text from CPUID, shared by both builds.
#pragma once

#include <string>

namespace oslayer::detail {

// The 48 brand bytes cut at the first NUL; empty when not valid UTF-8.
std::string brand_from_cpuid_bytes(const char (&bytes)[48]);

// The brand text of the processor this runs on; empty without leaf 0x80000004.
std::string cpuid_brand_text();

}  // namespace oslayer::detail
