// The version of the program's loops that this CPU runs, asked of the CPU
// itself by cpuid, for the rows that check the program's own pick: AVX2
// where it has AVX2, BMI1, BMI2 and POPCNT and the system saves the 32-byte
// registers (XCR0's SSE and AVX state), else the baseline. A builder's
// -march makes one version alone: AVX2, or below SSE2 the baseline. A Linux
// build asks for the Windows program too: wine runs it on this CPU, under
// this system.
#pragma once

#include <string>

#if defined(__SSE2__) && !defined(__AVX2__)
#include <cpuid.h>
#endif

namespace rq {

inline std::string version_this_cpu_runs() {
#if defined(__AVX2__)
  return "avx2";
#elif defined(__SSE2__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return "baseline";
  const unsigned needed = bit_POPCNT | bit_XSAVE | bit_OSXSAVE | bit_AVX;
  if ((ecx & needed) != needed) return "baseline";
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 6U) != 6U) return "baseline";
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return "baseline";
  const unsigned extended = bit_AVX2 | bit_BMI | bit_BMI2;
  return (ebx & extended) == extended ? "avx2" : "baseline";
#else
  return "baseline";
#endif
}

} // namespace rq
