/* SPDX-License-Identifier: Apache-2.0 */
// How the hosted kernel's services plug into its one entry point. Each
// service file registers its call numbers with a static registrar; the entry
// (core/entry.cpp) dispatches on the number and answers KELSIM_ENOSYS for every
// number nobody registered.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "kelsim.h"
#include "sys/kel_syscall.h"

namespace kelsim {

// A service's handler for one call, written the same way in every file:
//   uintptr_t sem_take(const uintptr_t *args)
// named after its number without `_NRSYS_` and `kel_` (in a file whose
// calls are named like C library functions or the kernel's own, every
// handler has `_call` appended: `kill_call`, `exec_call`); its words read
// with arg<T>(args, i), an object handle as the word itself (args[i]);
// every return an answer(), fail() or refuse() word, or a fresh handle from
// registry<T>::add as it is. Each file ends its handlers with one
// `registrar <family>_calls{...}`, a call per line.
using call_fn = uintptr_t (*)(const uintptr_t *args);

struct call_entry {
    long nr;
    call_fn fn;
};

struct registrar {
    registrar(std::initializer_list<call_entry> entries);
};

// A call's name as its number is spelt without `_NRSYS_` ("sem_take"), or
// nullptr for a number the kernel does not know.
const char *call_name(long nr);

// Reads argument word i as the wrapper's parameter type: pointers whole,
// integers from the low 32 bits the gate put there.
template <class T>
T arg(const uintptr_t *args, int i)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(args[i]);
    else if constexpr (std::is_signed_v<T>)
        return static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(args[i])));
    else
        return static_cast<T>(static_cast<uint32_t>(args[i]));
}

// Forms an answer word: pointers whole, integers as the gate converts them back.
template <class T>
uintptr_t answer(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(v);
    else
        return static_cast<uintptr_t>(static_cast<uint32_t>(v));
}

}  // namespace kelsim
