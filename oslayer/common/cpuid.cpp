/*
 * Reads the processor brand string from the CPUID extended leaves 0x80000002 to 0x80000004 and
 * turns it into text; the result is empty on builds other than x86, when those leaves are missing,
 * or when the bytes are not valid UTF-8.
 */
#include "cpuid.hpp"

#include <cstring>

#include "oslayer/text.hpp"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace oslayer::detail {

std::string brand_from_cpuid_bytes(const char (&bytes)[48]) {
  // The length is bounded by the array, so a brand that fills all 48 bytes with no NUL is still
  // taken whole.
  std::string brand(bytes, strnlen(bytes, sizeof bytes));
  if (!is_valid_utf8(brand)) return {};
  return brand;
}

std::string cpuid_brand_text() {
#if defined(__i386__) || defined(__x86_64__)
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u) return {};
  char bytes[48];
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned regs[4] = {};
    __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
    // Each leaf yields 16 bytes in EAX, EBX, ECX, EDX order, placed one after another: the second
    // leaf fills bytes 16 to 31.
    std::memcpy(bytes + leaf * 16, regs, sizeof regs);
  }
  return brand_from_cpuid_bytes(bytes);
#else
  return {};
#endif
}

}  // namespace oslayer::detail
