/* SPDX-License-Identifier: Apache-2.0 */
/*
 * kel-run's instruction counter: a qemu TCG plugin that counts the guest
 * instructions each host thread of the program executes, outside the code
 * the hosted kernel names uncounted, into a slot the kernel names for it
 * (qemu/icount.h), and stops the thread with a signal when its count
 * reaches the deadline the kernel wrote there. The
 * kernel reads the slot at each of its calls and charges the difference in
 * virtual time, so the count of the kernel's own work between two reads is
 * nobody's.
 *
 * A block's instructions are counted as it begins: the count moves in whole
 * blocks, which end at every branch, so a thread is stopped at most one
 * block after its budget is spent, at the same instruction on every run.
 *
 * Arguments: none. A guest thread is a vCPU of its own under qemu-user; its
 * index is reused once the thread has ended, so a slot is forgotten there.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "icount.h"
#include "qemu_plugin_abi.h"

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { max_vcpus = 4096, max_ranges = 16 };

/* The guest's memory as the host addresses it: an instruction's host
 * address less its guest address (user mode maps the guest flat). */
static intptr_t guest_base;
static int guest_base_known;
/* vCPU index -> its slot, as the host addresses it. */
static struct kel_icount_slot *volatile slots[max_vcpus];
/* Code ranges the guest names, each list written by one thread before its
 * count is published (a release store), and never changed after. */
struct ranges {
    struct {
        uint64_t first, end;
    } at[max_ranges];
    int count;
};
static struct ranges stoppable, uncounted;
/* Set once every uncounted range is named: a block translated while they
 * were being named could be sorted by half the list. */
static int uncounted_known;

static int in_ranges(const struct ranges *r, uint64_t pc)
{
    const int n = __atomic_load_n(&r->count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; ++i)
        if (pc >= r->at[i].first && pc < r->at[i].end)
            return 1;
    return 0;
}

static void add_range(struct ranges *r, uint64_t first, uint64_t end)
{
    if (r->count >= max_ranges || first >= end)
        return;
    r->at[r->count].first = first;
    r->at[r->count].end = end;
    __atomic_store_n(&r->count, r->count + 1, __ATOMIC_RELEASE);
}

/* A block's user data: its guest address above 16 bits, below them its
 * length and whether it was translated after the uncounted code was named
 * (a block is never both in it and out of it: none crosses from one
 * object's code into another's). */
enum { length_mask = 0x3fff, sorted_out = 0x4000 };

static void on_block(unsigned int vcpu, void *udata)
{
    if (vcpu >= max_vcpus)
        return;
    struct kel_icount_slot *s = slots[vcpu];
    if (s == NULL)
        return;
    const uintptr_t word = (uintptr_t)udata;
    if (!(word & sorted_out) && in_ranges(&uncounted, word >> 16))
        return;
    s->count += word & length_mask;
    if (s->count >= s->deadline && s->signal != 0 && in_ranges(&stoppable, word >> 16)) {
        s->deadline = UINT64_MAX;
        syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), (int)s->signal);
    }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0)
        return;
    if (!guest_base_known) {
        struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
        const void *host = qemu_plugin_insn_haddr(first);
        if (host != NULL) {
            guest_base = (intptr_t)host - (intptr_t)qemu_plugin_insn_vaddr(first);
            guest_base_known = 1;
        }
    }
    const uint64_t pc = qemu_plugin_tb_vaddr(tb);
    // Code translated once the uncounted code is known is sorted out here;
    // earlier blocks (the loader's, the constructors') as they run.
    uintptr_t known = 0;
    if (__atomic_load_n(&uncounted_known, __ATOMIC_ACQUIRE)) {
        if (in_ranges(&uncounted, pc))
            return;
        known = sorted_out;
    }
    const uintptr_t word = (uintptr_t)pc << 16 | known | (n & length_mask);
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_block, QEMU_PLUGIN_CB_NO_REGS, (void *)word);
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    (void)id, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    if (num != KEL_ICOUNT_CALL_NR)
        return;
    if (a1 == KEL_ICOUNT_BIND && guest_base_known && vcpu < max_vcpus && a2 != 0) {
        struct kel_icount_slot *s = (struct kel_icount_slot *)(guest_base + (intptr_t)a2);
        s->count = 0;
        s->deadline = UINT64_MAX;
        s->bound = KEL_ICOUNT_BOUND;
        slots[vcpu] = s;
    } else if (a1 == KEL_ICOUNT_STOPPABLE) {
        add_range(&stoppable, a2, a3);
    } else if (a1 == KEL_ICOUNT_UNCOUNTED) {
        add_range(&uncounted, a2, a3);
    } else if (a1 == KEL_ICOUNT_NAMED) {
        __atomic_store_n(&uncounted_known, 1, __ATOMIC_RELEASE);
    }
}

/* A vCPU's index is taken again by a thread started after it ended. */
static void forget(qemu_plugin_id_t id, unsigned int vcpu)
{
    (void)id;
    if (vcpu < max_vcpus)
        slots[vcpu] = NULL;
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *info,
                                                               int argc, char **argv)
{
    (void)info, (void)argv;
    if (argc != 0) {
        fprintf(stderr, "kel-run's instruction counter takes no arguments\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_vcpu_init_cb(id, forget);
    qemu_plugin_register_vcpu_exit_cb(id, forget);
    return 0;
}
