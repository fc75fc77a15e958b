// Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc.
//
// Debian's AFL++ GCC plugin refuses the packaged g++ 12 (its version check
// compares the full configure line), and clang 14 cannot compile the
// project (its libstdc++ <expected> needs C++20 concepts clang 14 lacks). So
// the fuzz targets are compiled with plain g++, which calls
// __sanitizer_cov_trace_pc at the start of every basic block, and this
// callback turns those calls into AFL's classic edge map: block ids hashed
// from the return address, the edge counted at cur ^ (prev >> 1). The map,
// the fork server and persistent mode come from AFL++'s own runtime
// (afl-compiler-rt.o) and its libFuzzer-compatible driver (libAFLDriver.a).
//
// This file must not itself be compiled with -fsanitize-coverage.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;  // afl-compiler-rt: the shared map (a dummy until attached)

namespace {
constexpr unsigned kMapBits = 16;  // AFL's default MAP_SIZE, 64 KiB
thread_local uint32_t previous;
}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  uint64_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= 0x9E3779B97F4A7C15ull;  // spread nearby call sites over the map
  uint32_t current = static_cast<uint32_t>(pc >> (64 - kMapBits));
  ++__afl_area_ptr[current ^ previous];
  previous = current >> 1;
}

// trace-cmp also reports floating-point comparisons (fmt's float formatting
// has some), which AFL++'s runtime does not take: its compare logging is
// for integers, the values an input's bytes steer. They are left unlogged.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
