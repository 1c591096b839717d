// SPDX-License-Identifier: Apache-2.0
// Stacks of their requested size, with a guard below each.
//
// What a thread may use, its budget:
// - under kel-run (an ARM build of this kernel) the size asked for, plus
//   the kernel's own allowance: the frames of a kernel call that the board
//   takes on its own stack, not the thread's;
// - on this host, twice the size asked for (a 64-bit frame holds twice the
//   words of an ARM one), plus the kernel's allowance, plus one for the
//   host C library's larger frames (formatted output above all);
// - built with a sanitizer, a further allowance for its instrumented frames
//   and its runtime's calls on the thread's stack.
// A stack is whole pages, so up to a page less one byte comes on top. It
// also carries, at its top, the reserve a host thread's C library takes for
// its thread descriptor and static TLS: measured once, on a first thread,
// and added, so that it never eats into the budget (a fiber leaves it).
//
// Below the stack lies a guard that nothing may touch: 64 KiB, and for a
// host thread as much again as the C library's least stack (see
// host_thread_extent). A frame larger than 64 KiB could leap over it, and
// the fault then is not ours.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/stack.h"
#include "core/host_threads.h"
#include "kelsim.h"
#include "core/debug_table.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELSIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELSIM_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KELSIM_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELSIM_STACK_ASAN 1
#endif
#endif
#ifdef KELSIM_STACK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kelsim {

// What the fault handler knows of a guard. Entries are never freed, only
// reused, so that the handler may walk the list at any moment.
struct guard_entry {
    std::atomic<uintptr_t> low{0};   // the guard: [low, high); 0 when unused
    std::atomic<uintptr_t> high{0};
    std::atomic<uintptr_t> start{0}; // where the thread's own frames begin
    size_t asked = 0;
    size_t budget = 0;
    char name[32] = {};
    guard_entry *next = nullptr;     // set before the entry is published
};

namespace {

constexpr size_t least_guard = 64 * 1024;
constexpr size_t fault_stack_size = 64 * 1024;
// The smallest stack a board's kernel starts a thread on: its first
// register frame and a call or two.
constexpr size_t smallest_stack = 256;
constexpr unsigned char paint = KELSIM_DEBUG_STACK_PAINT;  // a debugger reads it too
// Painting costs a write of every byte at each creation: beyond this much
// below its start, a stack's use is counted in whole pages instead.
constexpr size_t painted_part = 1024 * 1024;

#if defined(__arm__)
constexpr size_t frame_scale = 1;
constexpr size_t kernel_allowance = 4 * 1024;
constexpr size_t library_allowance = 0;
#else
constexpr size_t frame_scale = 2;
constexpr size_t kernel_allowance = 8 * 1024;
constexpr size_t library_allowance = 16 * 1024;
#endif
#if defined(KELSIM_SANITIZED)
constexpr size_t sanitizer_allowance = 24 * 1024;
#else
constexpr size_t sanitizer_allowance = 0;
#endif
// The thread sanitizer wants a host thread's stack larger than its static
// TLS by this much, else it warns at every start: the part the thread's
// budget does not need comes out of the guard.
#if defined(__SANITIZE_THREAD__)
constexpr size_t sanitizer_reserve = 128 * 1024;
#else
constexpr size_t sanitizer_reserve = 0;
#endif

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The address sanitizer keeps the poison of an ended stack's frames when
// the memory is unmapped: a new mapping in the same place starts clean.
void unpoison(void *base, size_t size)
{
#ifdef KELSIM_STACK_ASAN
    __asan_unpoison_memory_region(base, size);
#else
    (void)base;
    (void)size;
#endif
}
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }
size_t host_thread_reserve();

// The least stack the C library (and a sanitizer) lets a host thread start
// on; a smaller one is given to it reaching down into the guard.
size_t least_host_stack()
{
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    const size_t library = least > 0 ? static_cast<size_t>(least) : 0;
    const size_t sanitizer = sanitizer_reserve != 0 ? host_thread_reserve() + sanitizer_reserve : 0;
    return round_up(library > sanitizer ? library : sanitizer, page());
}

size_t guard_size() { return least_host_stack() + least_guard; }

// ---- The guards the fault handler knows ----
std::atomic<guard_entry *> guards{nullptr};
std::mutex guards_lock;  // taken to add or reuse an entry, never by the handler

guard_entry *take_guard_entry()
{
    std::lock_guard<std::mutex> hold(guards_lock);
    for (guard_entry *g = guards.load(std::memory_order_acquire); g != nullptr; g = g->next)
        if (g->high.load(std::memory_order_relaxed) == 0)
            return g;
    auto *g = new guard_entry;
    g->next = guards.load(std::memory_order_relaxed);
    guards.store(g, std::memory_order_release);
    return g;
}

// ---- Writing from the fault handler: no allocation, no locks, no stdio ----
struct line {
    char text[256];
    size_t length = 0;

    void add(const char *s)
    {
        while (*s != '\0' && length < sizeof text)
            text[length++] = *s++;
    }
    // 1,412: digits in groups of three, as the reports write sizes.
    void add_size(size_t n)
    {
        char digits[32];
        int count = 0;
        do {
            if (count % 4 == 3)
                digits[count++] = ',';
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (count > 0 && length < sizeof text)
            text[length++] = digits[--count];
    }
    void send() const { (void)syscall(SYS_write, 2, text, length); }
};

struct sigaction earlier_segv;

void on_segv(int sig, siginfo_t *info, void *context)
{
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (guard_entry *g = guards.load(std::memory_order_acquire); g != nullptr; g = g->next) {
        const uintptr_t low = g->low.load(std::memory_order_acquire);
        if (low == 0 || address < low || address >= g->high.load(std::memory_order_relaxed))
            continue;
        const uintptr_t start = g->start.load(std::memory_order_relaxed);
        line l;
        l.add("kelsim: stack overflow: kel thread \"");
        l.add(g->name);
        l.add("\" has a stack of ");
        l.add_size(g->asked);
        l.add(" bytes and went ");
        l.add_size(start > address ? start - address : 0);
        l.add(" bytes deep (this host allows it ");
        l.add_size(g->budget);
        l.add("); the run ends\n");
        l.send();
        (void)syscall(SYS_exit_group, KELSIM_EXIT_STACK);
    }
    // Not a guard of ours: what would have happened without us.
    if (earlier_segv.sa_flags & SA_SIGINFO) {
        earlier_segv.sa_sigaction(sig, info, context);
    } else if (earlier_segv.sa_handler != SIG_DFL && earlier_segv.sa_handler != SIG_IGN) {
        earlier_segv.sa_handler(sig);
    } else {
        // Returning re-runs the faulting access, which now takes the
        // default action.
        signal(sig, SIG_DFL);
    }
}

void install_segv_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_sigaction = on_segv;
        act.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&act.sa_mask);
        sigaction(SIGSEGV, &act, &earlier_segv);
    });
}

// ---- The host thread's reserve at the top of its stack ----
// Where the calling function's frame is: the address of a local, which,
// unlike the frame address, means the same with and without frame pointers.
__attribute__((noinline)) unsigned char *frame_here()
{
    volatile unsigned char here = 0;
    auto address = reinterpret_cast<uintptr_t>(&here);
    // Laundered, since a local's address may not leave its function.
    asm volatile("" : "+r"(address));
    return reinterpret_cast<unsigned char *>(address);
}

void *measure_reserve(void *top)
{
    unsigned char *frame = frame_here();
    *static_cast<size_t *>(top) = static_cast<size_t>(static_cast<unsigned char *>(top) - frame);
    return nullptr;
}

// What the C library and the thread start take at the top of a host
// thread's stack before its first function's frame: measured on a
// throw-away thread, since the static TLS (a sanitizer's above all) is
// known only at run time.
size_t host_thread_reserve()
{
    static size_t reserve = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        const size_t size = 16 * 1024 * 1024;
        void *scratch = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        size_t measured = 1024 * 1024;  // if the measure fails: more than any C library takes
        if (scratch != MAP_FAILED) {
            // The measure is written over the stack's last word, which the
            // C library's descriptor has by then left behind it.
            void *top = static_cast<unsigned char *>(scratch) + size - 64;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstack(&attr, scratch, size - 64);
            pthread_t probe;
            size_t got = 0;
            if (create_kernel_thread(&probe, &attr, measure_reserve, top, true) == 0) {
                pthread_join(probe, nullptr);
                got = *static_cast<size_t *>(top);
            }
            pthread_attr_destroy(&attr);
            munmap(scratch, size);
            if (got != 0)
                measured = got + 64;
        }
        reserve = round_up(measured + 512, 64);
    });
    return reserve;
}

// ---- The high-water mark ----
// The paint is read while the thread may run, and a sanitizer's redzones
// lie in it: the scan is the kernel's own look, not the program's.
// Below the painted part, a page the thread never touched is not even in
// memory yet: whole pages are counted there.
const unsigned char *first_touched_page(const unsigned char *low, const unsigned char *painted)
{
    const size_t size = page();
    unsigned char resident = 0;
    for (const unsigned char *p = low; p < painted; p += size)
        if (mincore(const_cast<unsigned char *>(p), size, &resident) == 0 && (resident & 1) != 0)
            return p;
    return painted;
}

__attribute__((no_sanitize("address", "thread"))) size_t painted_below(const unsigned char *low,
                                                                        const unsigned char *painted,
                                                                        const unsigned char *start)
{
    const unsigned char *deepest = first_touched_page(low, painted);
    if (deepest < painted)
        return static_cast<size_t>(start - deepest);
    const volatile unsigned char *p = painted;
    while (p < start && *p == paint)
        ++p;
    return static_cast<size_t>(start - const_cast<const unsigned char *>(p));
}

thread_local struct fault_stack {
    void *mapping = nullptr;
    stack_t earlier{};
    ~fault_stack()
    {
        if (mapping == nullptr)
            return;
        stack_t now;
        if (sigaltstack(nullptr, &now) == 0 && now.ss_sp == mapping) {
            if (sigaltstack(&earlier, nullptr) != 0) {
                stack_t off{};
                off.ss_flags = SS_DISABLE;
                sigaltstack(&off, nullptr);
            }
            munmap(mapping, fault_stack_size);
        }
        // Otherwise a sanitizer's thread end has taken it down already.
    }
} this_threads_fault_stack;

}  // namespace

void install_fault_stack()
{
    fault_stack &f = this_threads_fault_stack;
    if (f.mapping != nullptr)
        return;
    void *m = mmap(nullptr, fault_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return;  // an overflow would then end as a bare SIGSEGV: nothing better to do
    stack_t ss{};
    ss.ss_sp = m;
    ss.ss_size = fault_stack_size;
    if (sigaltstack(&ss, &f.earlier) != 0) {
        munmap(m, fault_stack_size);
        return;
    }
    if (f.earlier.ss_flags & SS_DISABLE)
        f.earlier = stack_t{};
    if (f.earlier.ss_sp == nullptr)
        f.earlier.ss_flags = SS_DISABLE;
    f.mapping = m;
}

bool stack_map(thread_stack &s, size_t asked, const char *name)
{
    s = thread_stack{};
    const char *shown = name != nullptr ? name : "";
    if (asked == 0)
        asked = default_stack_size;
    if (asked < smallest_stack) {
        std::fprintf(stderr,
                     "kelsim: kel thread \"%s\": a stack of %zu bytes is too small to start a thread on"
                     " (at least %zu); the creation is refused\n",
                     shown, asked, smallest_stack);
        return false;
    }
    install_segv_handler();
    // More than the machine's memory is refused before it is asked for: an
    // overcommitting host would map it and fail only when it is touched.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const size_t memory = pages > 0 ? static_cast<size_t>(pages) * page() : SIZE_MAX / 4;
    const bool beyond = asked > memory / frame_scale;
    const size_t budget = beyond ? 0 : asked * frame_scale + kernel_allowance + library_allowance + sanitizer_allowance;
    const size_t reserve = host_thread_reserve();
    const size_t own = round_up(budget, page());
    const size_t usable = own + round_up(reserve, page());
    const size_t guard = guard_size();
    void *m = beyond ? MAP_FAILED
                     : mmap(nullptr, usable + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                            -1, 0);
    if (m == MAP_FAILED) {
        std::fprintf(stderr,
                     "kelsim: kel thread \"%s\": a stack of %zu bytes is beyond this machine's memory;"
                     " the creation is refused\n",
                     shown, asked);
        return false;
    }
    auto *base = static_cast<unsigned char *>(m);
    unpoison(base, usable + guard);
    if (mprotect(base, guard, PROT_NONE) != 0) {
        munmap(m, usable + guard);
        std::fprintf(stderr, "kelsim: kel thread \"%s\": cannot guard its stack (%s); the creation is refused\n",
                     shown, std::strerror(errno));
        return false;
    }
    s.mapping = base;
    s.mapping_size = usable + guard;
    s.low = base + guard;
    s.high = base + s.mapping_size;
    s.asked = asked;
    s.budget = budget;
    // The reserve is painted too: a host thread's frames begin inside it,
    // below what the C library takes.
    s.top = s.low + own;
    s.start = s.top;
    const size_t paint_size = own < painted_part ? own : painted_part;
    s.painted = s.top - paint_size;
    std::memset(s.painted, paint, static_cast<size_t>(s.high - s.painted));

    guard_entry *g = take_guard_entry();
    std::strncpy(g->name, shown, sizeof g->name - 1);
    g->name[sizeof g->name - 1] = '\0';
    g->asked = asked;
    g->budget = budget;
    g->start.store(reinterpret_cast<uintptr_t>(s.start), std::memory_order_relaxed);
    g->high.store(reinterpret_cast<uintptr_t>(s.low), std::memory_order_relaxed);
    g->low.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    s.guard = g;
    return true;
}

void stack_enter(thread_stack &s)
{
    s.start = frame_here();
    if (s.guard != nullptr)
        s.guard->start.store(reinterpret_cast<uintptr_t>(s.start), std::memory_order_relaxed);
    install_fault_stack();
}

void stack_leave(thread_stack &s) { s.high_water = stack_high_water(s); }

void host_thread_extent(const thread_stack &s, void *&base, size_t &size)
{
    const size_t own = static_cast<size_t>(s.high - s.low);
    const size_t least = least_host_stack();
    size = own >= least ? own : least;
    base = s.high - size;
}

void fiber_extent(const thread_stack &s, void *&base, size_t &size)
{
    base = s.low;
    size = static_cast<size_t>(s.top - s.low);
}

size_t stack_high_water(const thread_stack &s)
{
    if (s.mapping == nullptr || s.start == nullptr)
        return s.high_water;
    const size_t seen = painted_below(s.low, s.painted, s.start);
    return seen > s.high_water ? seen : s.high_water;
}

std::string stack_use_text(const thread_stack &s)
{
    line l;
    const size_t used = stack_high_water(s);
    l.add_size(used);
    l.add(" of ");
    l.add_size(s.asked);
    l.add(" bytes");
    // Only where frames are the board's does the size asked for bound them.
    if (frame_scale == 1 && sanitizer_allowance == 0 && used > s.asked)
        l.add(", over its size");
    return std::string(l.text, l.length);
}

void stack_unmap(thread_stack &s)
{
    if (s.mapping == nullptr)
        return;
    if (s.guard != nullptr) {
        std::lock_guard<std::mutex> hold(guards_lock);
        s.guard->low.store(0, std::memory_order_release);
        s.guard->high.store(0, std::memory_order_relaxed);
        s.guard = nullptr;
    }
    unpoison(s.mapping, s.mapping_size);
    munmap(s.mapping, s.mapping_size);
    s.mapping = nullptr;
    s.low = s.high = s.top = s.painted = s.start = nullptr;
}

}  // namespace kelsim
