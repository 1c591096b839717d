/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A qemu TCG plugin that counts the guest instructions executed inside the
 * code ranges a program names, between its begin and end marks, per
 * thread. Conditional instructions count whether or not their condition
 * holds: the count is of instructions issued, which is what the code's
 * length on a path decides, and it does not depend on the host.
 *
 * Output, one line per thread and range with a count, the kernel calls the
 * program counted (it answers them itself), then a closing line:
 *   <scenario> <thread> <range> <count>
 *   <scenario> calls <kernel calls>
 *   <scenario> end
 * to the file given as out=PATH (default: standard error). With
 * profile=PATH, every counted instruction's address and count, "<pc> <count>"
 * in hex and decimal, go to PATH at exit, for a look at where the counts go
 * (profile_id=N: of measure N only).
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "count_marks.h"
#include "qemu_plugin_abi.h"

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { max_threads = 64 };

static struct {
    uint64_t first, end;
    int known;
} ranges[KEL_COUNT_RANGES];
static volatile int counting;
static uint64_t counts[max_threads][KEL_COUNT_RANGES];
static FILE *out;
static const char *profile_path;
static long profile_only = -1;  // profile_id=N: only measure N is profiled
static volatile long current;   // the measure being counted

// Counts per address for the profile: open addressing, never full in
// practice (a library of some thousand instructions).
enum { profile_slots = 1 << 16 };
static struct {
    uint64_t pc, count;
} profile[profile_slots];

static void profile_add(uint64_t pc)
{
    for (size_t i = (pc >> 1) & (profile_slots - 1);; i = (i + 1) & (profile_slots - 1)) {
        if (profile[i].pc == pc || profile[i].pc == 0) {
            profile[i].pc = pc;
            __atomic_fetch_add(&profile[i].count, 1, __ATOMIC_RELAXED);
            return;
        }
    }
}

static int range_of(uint64_t pc)
{
    for (int r = 0; r < KEL_COUNT_RANGES; ++r)
        if (ranges[r].known && pc >= ranges[r].first && pc < ranges[r].end)
            return r;
    return -1;
}

static int all_known(void)
{
    for (int r = 0; r < KEL_COUNT_RANGES; ++r)
        if (!ranges[r].known)
            return 0;
    return 1;
}

static void on_insn(unsigned int vcpu, void *udata)
{
    if (!counting || vcpu >= max_threads)
        return;
    const int r = range_of((uint64_t)(uintptr_t)udata);
    if (r < 0)
        return;
    ++counts[vcpu][r];  // each thread is one vcpu: no two writers share a slot
    if (profile_path != NULL && (profile_only < 0 || current == profile_only))
        profile_add((uint64_t)(uintptr_t)udata);
}

// Code translated before every range is known gets a callback on every
// instruction and is sorted out when it runs; afterwards only the
// instructions in range get one.
static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const int filter = all_known();
    const size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        const uint64_t pc = qemu_plugin_insn_vaddr(insn);
        if (filter && range_of(pc) < 0)
            continue;
        qemu_plugin_register_vcpu_insn_exec_cb(insn, on_insn, QEMU_PLUGIN_CB_NO_REGS, (void *)(uintptr_t)pc);
    }
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    (void)id, (void)vcpu, (void)a5, (void)a6, (void)a7, (void)a8;
    if (num != KEL_COUNT_MARK_NR)
        return;
    switch (a1) {
    case KEL_COUNT_RANGE:
        if (a2 < KEL_COUNT_RANGES) {
            ranges[a2].first = a3;
            ranges[a2].end = a4;
            ranges[a2].known = 1;
            fprintf(out, "range %" PRIu64 " 0x%" PRIx64 " 0x%" PRIx64 "\n", a2, a3, a4);
        }
        break;
    case KEL_COUNT_BEGIN:
        memset(counts, 0, sizeof counts);
        current = (long)a2;
        counting = 1;
        break;
    case KEL_COUNT_END:
        counting = 0;
        for (int t = 0; t < max_threads; ++t)
            for (int r = 0; r < KEL_COUNT_RANGES; ++r)
                if (counts[t][r] != 0)
                    fprintf(out, "%" PRIu64 " %d %d %" PRIu64 "\n", a2, t, r, counts[t][r]);
        fprintf(out, "%" PRIu64 " calls %" PRIu64 "\n", a2, a3);
        fprintf(out, "%" PRIu64 " end\n", a2);
        fflush(out);
        break;
    default:
        break;
    }
}

static void on_exit_(qemu_plugin_id_t id, void *udata)
{
    (void)id, (void)udata;
    fflush(out);
    FILE *f = profile_path != NULL ? fopen(profile_path, "w") : NULL;
    if (f == NULL)
        return;
    for (size_t i = 0; i < profile_slots; ++i)
        if (profile[i].count != 0)
            fprintf(f, "%" PRIx64 " %" PRIu64 "\n", profile[i].pc, profile[i].count);
    fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *info,
                                                               int argc, char **argv)
{
    (void)info;
    out = stderr;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0 && (out = fopen(argv[i] + 4, "w")) == NULL) {
            fprintf(stderr, "count plugin: cannot write %s\n", argv[i] + 4);
            return -1;
        }
        if (strncmp(argv[i], "profile=", 8) == 0)
            profile_path = argv[i] + 8;
        if (strncmp(argv[i], "profile_id=", 11) == 0)
            profile_only = strtol(argv[i] + 11, NULL, 10);
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_atexit_cb(id, on_exit_, NULL);
    return 0;
}
