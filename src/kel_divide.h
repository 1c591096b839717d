/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Division of unsigned words for the few that divide by a number not known
 * in advance, none of them on a fast path. The target's CPU has no divide
 * instruction, and the C run-time's division routine is half a kilobyte of
 * unrolled code: this is a few instructions, one quotient bit a step.
 */
#ifndef KEL_DIVIDE_H
#define KEL_DIVIDE_H

#include <stdint.h>

namespace kel {

// n / d for d > 0, as the C operator gives it.
inline uint32_t divide(uint32_t n, uint32_t d)
{
#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV)
    uint32_t q = 0, r = 0;  // r < d throughout, so r - d below fits a word
    for (int bit = 31; bit >= 0; --bit) {
        const bool carry = r >> 31;  // 2r + 1 is then more than a word, and more than d
        r = (r << 1) | ((n >> bit) & 1u);
        if (carry || r >= d) {
            r -= d;
            q |= 1u << bit;
        }
    }
    return q;
#else
    return n / d;
#endif
}

}  // namespace kel

#endif /* KEL_DIVIDE_H */
