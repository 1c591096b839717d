/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The gate: the one way into the kernel. Every wrapper is one kcall<R>(nr,
 * args...) line; argument words are formed here and nowhere else:
 *   - pointers (object and function) travel as their address;
 *   - integers travel as one 32-bit word: 8- and 16-bit unsigned values are
 *     zero-extended, signed ones keep their 32-bit two's-complement pattern,
 *     and a host's 64-bit size_t is cut to the 32 bits the kernel reads;
 *   - the answer word is converted to the wrapper's result type (truncated to
 *     32 bits for integers, taken whole for pointers, dropped for void).
 */
#ifndef KEL_GATE_H
#define KEL_GATE_H

#include <stdint.h>
#include <type_traits>

#include "kel_gate_entry.h"
#include "sys/kel_syscall.h"

#if defined(KEL_GATE_RTOS)
#include <unistd.h>  // the C library's variadic syscall
#elif !defined(KEL_GATE_HOSTED)
#error "choose the gate: KEL_GATE_RTOS or KEL_GATE_HOSTED"
#endif

namespace kel {

using word_t = uintptr_t;

template <class T>
inline word_t to_word(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<word_t>(v);
    else if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "gate words are integers or pointers");
        // Through uint32_t: narrow unsigned values zero-extend, signed ones
        // keep their 32-bit pattern.
        return static_cast<word_t>(static_cast<uint32_t>(v));
    }
}

template <class R>
inline R from_word(word_t w)
{
    if constexpr (std::is_void_v<R>)
        return;
    else if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(w);
    else {
        static_assert(std::is_integral_v<R> && sizeof(R) == 4, "kernel answers are 32-bit words or pointers");
        return static_cast<R>(static_cast<uint32_t>(w));
    }
}

// Enters the kernel with call number nr and the argument words of args, in order.
template <class R, class... A>
inline R kcall(int nr, A... args)
{
    static_assert(sizeof...(A) <= KEL_GATE_MAX_ARGS, "the kernel takes at most seven argument words");
#if defined(KEL_GATE_RTOS)
    return from_word<R>(static_cast<word_t>(::syscall(nr, to_word(args)...)));
#else
    const word_t words[sizeof...(A) + 1] = {to_word(args)..., 0};
    return from_word<R>(kel_hosted_syscall(nr, static_cast<int>(sizeof...(A)), words));
#endif
}

}  // namespace kel

#endif /* KEL_GATE_H */
