/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The hosted gate's entry point. In hosted builds libkel enters the kernel
 * here instead of through the C library's syscall; the hosted kernel (or a
 * test's scripted kernel) defines it. Argument words arrive exactly as the
 * gate formed them, nargs of them; one word goes back.
 */
#ifndef KEL_GATE_ENTRY_H
#define KEL_GATE_ENTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KEL_GATE_MAX_ARGS 7

uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args);

/* The C library's thread start: runs entry(parameter) on the calling thread
 * inside the C library's thread runtime. */
int __pthread_init_run(void (*entry)(void *), void *parameter);

#ifdef __cplusplus
}
#endif

#endif /* KEL_GATE_ENTRY_H */
