// The instruction sets the speech kernels are compiled for, function by
// function, on x86-64 with GCC or Clang; the one that runs is chosen at run
// time (simd_path()). Include only from kernel sources.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 warns about the deliberately undefined registers inside its own
// AVX-512 intrinsics (_mm512_undefined_ps) once they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define MV_X86 1
#define MV_AVX2 __attribute__((target("avx2,fma,f16c")))
#define MV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))
#endif
