/* SPDX-License-Identifier: Apache-2.0 */
// The start context of a new thread, and the list of those that no thread
// has taken yet.
//
// The context carries the caller's entry and parameter to the new thread;
// the kernel only ever sees its address. A thread frees its own as it
// starts; one that never runs (never started, or its start refused) never
// does, so until its thread takes it a context stands in a list where the
// delete of that thread finds it and frees it.
//
// Each listed context is in one state: waiting (nobody holds it), held by a
// start or by a delete while its kernel call runs, or taken (its thread
// started while a delete held it: the delete frees it once the thread has
// copied what it needs). A start and a delete of one thread at once are the
// caller's to avoid; the states keep even that from freeing a context twice.
//
// Every function here is out of line, in kel_thread_context.cpp: the lock
// and the list are a few dozen instructions that the thread calls share,
// once each, rather than a copy in each caller.
#ifndef KEL_THREAD_CONTEXT_H
#define KEL_THREAD_CONTEXT_H

#include "kel.h"

namespace kel::thread_context {

enum class state : unsigned char { waiting, starting, deleting, taken };

struct kel_thread_startup_ucontext {
    void (*entry)(void *parameter);
    void *parameter;
    kel_thread_t thread;  // null until the kernel has made the thread
    state st;
    kel_thread_startup_ucontext *next;
};
using context = kel_thread_startup_ucontext;

// A new context for entry(parameter), listed before the kernel knows its
// thread, so that the thread finds it listed whenever it starts; null
// without memory.
context *make(void (*entry)(void *parameter), void *parameter);

// The kernel's answer to the creation of c's thread: the thread, or null,
// when it refused and c, which nobody else can reach, is freed.
void made(context *c, kel_thread_t thread);

// Enters the kernel with call `nr` on `thread` (a start or a delete, `as`
// says which) while its waiting context, if it has one, is held as such. A
// refused start gives the context back; a delete the kernel accepts frees
// it, and one it refuses gives it back.
kel_err_t call_holding(int nr, kel_thread_t thread, state as);

// The new thread's first step: copies its entry and parameter, unlists its
// context and frees it (unless a delete holds it, which then frees it), and
// runs entry(parameter) through the platform's thread start.
void run(context *c);

}  // namespace kel::thread_context

#endif /* KEL_THREAD_CONTEXT_H */
