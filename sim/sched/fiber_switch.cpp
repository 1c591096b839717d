// SPDX-License-Identifier: Apache-2.0
// The register switch for each host architecture (fiber_switch.h). A new
// fiber starts in fiber_boot, which takes its entry and argument from two
// callee-saved registers of its first frame.
#include "sched/fiber_switch.h"

#include "core/debug_table.h"

#include <cstdint>
#include <cstring>

namespace kelsim {

#if defined(__x86_64__)

// The System V ABI keeps rbx, rbp and r12-r15 across calls. The
// floating-point control words are the host thread's, shared by its fibers
// as thread_local is.
asm(R"(
    .text
    .globl kelsim_fiber_switch
    .hidden kelsim_fiber_switch
    .type kelsim_fiber_switch, @function
kelsim_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size kelsim_fiber_switch, .-kelsim_fiber_switch

    .type kelsim_fiber_boot, @function
kelsim_fiber_boot:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size kelsim_fiber_boot, .-kelsim_fiber_boot
)");

extern "C" void kelsim_fiber_boot();

// What kelsim_fiber_switch leaves below the saved stack pointer, for a
// debugger (core/debug_table.h).
extern "C" const char kelsim_debug_fiber_frame[] = "r15 r14 r13 r12 rbx rbp rip";

void *fiber_first_frame(void *low, size_t size, void (*entry)(void *), void *arg)
{
    // r15 r14 r13 r12 rbx rbp, the return into fiber_boot, and padding
    // that leaves the stack 16-byte aligned at fiber_boot's call.
    auto top = (reinterpret_cast<uintptr_t>(low) + size) & ~uintptr_t{15};
    auto *frame = reinterpret_cast<uintptr_t *>(top - 72);
    std::memset(frame, 0, 72);
    frame[2] = reinterpret_cast<uintptr_t>(entry);  // r13
    frame[3] = reinterpret_cast<uintptr_t>(arg);    // r12
    frame[6] = reinterpret_cast<uintptr_t>(&kelsim_fiber_boot);
    return frame;
}

#elif defined(__arm__)

// The ARM procedure call standard keeps r4-r11 and sp across calls, and
// d8-d15 where the floating-point unit is in use. The switch is ARM code
// that returns with bx, so Thumb callers and Thumb entries work alike.
#if defined(__ARM_FP) && !defined(__SOFTFP__)
#define KELSIM_FIBER_VFP_SAVE "vpush {d8-d15}\n"
#define KELSIM_FIBER_VFP_LOAD "vpop {d8-d15}\n"
#define KELSIM_FIBER_VFP_BYTES 64
#else
#define KELSIM_FIBER_VFP_SAVE ""
#define KELSIM_FIBER_VFP_LOAD ""
#define KELSIM_FIBER_VFP_BYTES 0
#endif

asm(R"(
    .text
    .syntax unified
    .arm
    .globl kelsim_fiber_switch
    .hidden kelsim_fiber_switch
    .type kelsim_fiber_switch, %function
    .align 2
kelsim_fiber_switch:
    push {r4-r11, lr}
    )" KELSIM_FIBER_VFP_SAVE R"(
    str sp, [r0]
    mov sp, r1
    )" KELSIM_FIBER_VFP_LOAD R"(
    pop {r4-r11, lr}
    bx lr
    .size kelsim_fiber_switch, .-kelsim_fiber_switch

    .type kelsim_fiber_boot, %function
    .align 2
kelsim_fiber_boot:
    mov r0, r4
    blx r5
    udf #0
    .size kelsim_fiber_boot, .-kelsim_fiber_boot
)");

extern "C" void kelsim_fiber_boot();

extern "C" const char kelsim_debug_fiber_frame[] =
#if KELSIM_FIBER_VFP_BYTES
    "- - - - - - - - - - - - - - - - "
#endif
    "r4 r5 r6 r7 r8 r9 r10 r11 pc";

void *fiber_first_frame(void *low, size_t size, void (*entry)(void *), void *arg)
{
    // [d8-d15] r4-r11 lr, and padding that leaves the stack 8-byte aligned
    // at fiber_boot's call.
    constexpr size_t frame_bytes = KELSIM_FIBER_VFP_BYTES + 9 * 4 + 8;
    auto top = (reinterpret_cast<uintptr_t>(low) + size) & ~uintptr_t{7};
    auto *frame = reinterpret_cast<uint8_t *>(top - frame_bytes);
    std::memset(frame, 0, frame_bytes);
    auto *core = reinterpret_cast<uintptr_t *>(frame + KELSIM_FIBER_VFP_BYTES);
    core[0] = reinterpret_cast<uintptr_t>(arg);    // r4
    core[1] = reinterpret_cast<uintptr_t>(entry);  // r5
    core[8] = reinterpret_cast<uintptr_t>(&kelsim_fiber_boot);  // lr
    return frame;
}

#else
#error "no fiber switch for this architecture: build with KELSIM_CARRIER=thread support only"
#endif

}  // namespace kelsim
