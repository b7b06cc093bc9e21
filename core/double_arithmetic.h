#pragma once

// Included by each file of the statistics. Results are bit-identical on every build only if each
// operation is one double operation, rounded to double, in the order written: no excess
// precision, no fused multiply-add. (The pragmas hold to the end of the including file.)

#include <cfloat>

static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must be evaluated in double precision");
#if defined(__FAST_MATH__) || defined(_M_FP_FAST)
#error "noisediff must not be built with -ffast-math or /fp:fast: they reorder the sums"
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif
