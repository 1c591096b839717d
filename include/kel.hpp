// SPDX-License-Identifier: Apache-2.0
/**
 * @file kel.hpp
 * @brief The kel native interface for C++17: owning types, std::chrono
 *        timeouts and the standard library's lock conventions.
 *
 * A thin, header-only layer over the C functions of kel.h and keldevice.h;
 * it calls nothing else of kel. Every owning type is move-only: its
 * constructor makes the kernel object and its destructor releases it. A
 * failed creation leaves an object that tests false; nothing throws, so the
 * layer works with -fno-exceptions and -fno-rtti. An operation that gives
 * something back answers std::optional; every other operation that can fail
 * answers bool, true when it was done.
 *
 * Kernel objects are made with KEL_IPC_FLAG_FIFO: waiters are served in the
 * order they began to wait.
 *
 * Timeouts are std::chrono durations, rounded up to whole ticks and capped
 * at the longest finite wait; kel::forever waits without limit, and a zero
 * or negative duration does not block.
 *
 * A moved-from object is empty: it tests false and every operation on it
 * fails at once.
 *
 * Creation, moves and destruction are noexcept. The operations, most of them
 * one C call, are not marked so, though none of them throws: in a build with
 * exceptions on, a noexcept wrapper would need a terminate region around the
 * call and could no longer end in a tail call, so it would cost more than
 * the C call it stands for.
 */
#ifndef KEL_KEL_HPP
#define KEL_KEL_HPP

#include <atomic>
#include <chrono>
#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>
#endif
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <ratio>
#include <type_traits>
#include <utility>

#include "kel.h"
#include "keldevice.h"

namespace kel {

// ===========================================================================
// Time
// ===========================================================================

/** @brief The type of kel::forever. */
struct forever_t {
    explicit constexpr forever_t() = default;
};

/** @brief Stands for a wait without limit wherever a timeout is taken. */
inline constexpr forever_t forever{};

/** @brief The length of one kernel tick (KEL_TICK_PER_SECOND ticks a second). */
using tick_period = std::ratio<1, KEL_TICK_PER_SECOND>;

/** @brief A duration counted in kernel ticks. */
using ticks = std::chrono::duration<std::int64_t, tick_period>;

/** @cond KEL_INTERNAL */
namespace detail {

/* The longest finite wait or timer period in ticks. The kernel's deadline
 * arithmetic works within half the 32-bit tick range, and -1 already means
 * "forever", so a long duration is held just below that range. */
inline constexpr std::int64_t longest_wait = 0x7FFFFFFE;

/* Products and quotients one step wider than 64 bits, in 64-bit halves:
 * the 32-bit target has no wider integer type. */
struct wide {
    std::uint64_t hi, lo;
};

constexpr wide multiply(std::uint64_t a, std::uint64_t b) noexcept
{
    const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32, b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const std::uint64_t low = a_lo * b_lo, cross1 = a_lo * b_hi, cross2 = a_hi * b_lo;
    const std::uint64_t middle = (low >> 32) + (cross1 & 0xFFFFFFFFu) + (cross2 & 0xFFFFFFFFu);
    return {a_hi * b_hi + (cross1 >> 32) + (cross2 >> 32) + (middle >> 32), (middle << 32) | (low & 0xFFFFFFFFu)};
}

/* x / d, and x % d in `rest`, for d below 2^63 and x.hi below d: then the
 * quotient fits 64 bits and a doubled remainder still fits too. */
constexpr std::uint64_t divide(wide x, std::uint64_t d, std::uint64_t &rest) noexcept
{
    std::uint64_t r = x.hi, q = 0;
    for (int bit = 63; bit >= 0; --bit) {
        r = (r << 1) | ((x.lo >> bit) & 1u);
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1u;
        }
    }
    rest = r;
    return q;
}

constexpr std::uint64_t common_factor(std::uint64_t a, std::uint64_t b) noexcept
{
    while (b != 0) {
        const std::uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

/* A positive duration as a whole count of Unit (a fraction of a second),
 * rounded up and capped at longest_wait; 0 for a duration that is zero,
 * negative or not a number. Exact for every representation and every ratio
 * a duration may have: the factor from the duration's unit to Unit is never
 * formed as one ratio (its terms may not fit 64 bits), and a product that
 * could overflow is taken in wide arithmetic. */
template <class Unit, class Rep, class Period>
constexpr std::int64_t ceil_count(const std::chrono::duration<Rep, Period> &d) noexcept
{
    static_assert(Unit::num == 1, "a count of a fraction of a second");
    static_assert(sizeof(std::uintmax_t) == sizeof(std::uint64_t), "ratio terms fit 64 bits");
    // One unit of d is num * scale / den Units, with no factor common to
    // the terms left.
    constexpr auto shared = common_factor(static_cast<std::uint64_t>(Period::den), static_cast<std::uint64_t>(Unit::den));
    constexpr auto num = static_cast<std::uint64_t>(Period::num);
    constexpr std::uint64_t den = static_cast<std::uint64_t>(Period::den) / shared;
    constexpr std::uint64_t scale = static_cast<std::uint64_t>(Unit::den) / shared;
    constexpr auto longest = static_cast<std::uint64_t>(longest_wait);
    if constexpr (std::chrono::treat_as_floating_point<Rep>::value) {
        const long double units = static_cast<long double>(d.count()) * num * scale / den;
        if (!(units > 0))
            return 0;
        if (units >= static_cast<long double>(longest_wait))
            return longest_wait;
        const auto whole = static_cast<std::int64_t>(units);
        return static_cast<long double>(whole) < units ? whole + 1 : whole;
    } else {
        if (!(d.count() > 0))
            return 0;
        const auto count = static_cast<std::uint64_t>(d.count());
        constexpr std::uint64_t all_ones = ~std::uint64_t{0};
        constexpr bool narrow = num <= all_ones / scale &&
                                (den == 1 || (num * scale < all_ones && den - 1 <= all_ones / (num * scale + 1)));
        if constexpr (narrow) {
            // The ratios in use: (count / den) * factor plus the rounded-up
            // share of the remainder, and no product here can overflow.
            constexpr std::uint64_t factor = num * scale;
            const std::uint64_t whole = count / den;
            if (whole > longest / factor)
                return longest_wait;
            const std::uint64_t units = whole * factor + ((count % den) * factor + den - 1) / den;
            return units > longest ? longest_wait : static_cast<std::int64_t>(units);
        } else {
            // count * num = q * den + r, so the Units are q * scale plus
            // r * scale / den rounded up, and r * scale / den < scale.
            const wide product = multiply(count, num);
            if (product.hi >= den)
                return longest_wait;  // q does not even fit 64 bits
            std::uint64_t r = 0, rest = 0;
            const std::uint64_t q = divide(product, den, r);
            if (q > longest / scale)
                return longest_wait;
            const std::uint64_t share = divide(multiply(r, scale), den, rest) + (rest != 0 ? 1u : 0u);
            const std::uint64_t units = q * scale + share;
            return units > longest ? longest_wait : static_cast<std::int64_t>(units);
        }
    }
}

}  // namespace detail
/** @endcond */

/**
 * @brief A wait limit in kernel ticks, made from a std::chrono duration or
 *        from kel::forever.
 *
 * Every operation that waits takes one, so a duration of any unit, or
 * kel::forever, can be passed where a timeout is expected. A duration is
 * rounded up to whole ticks (1 ns waits one tick) and capped below
 * KEL_WAIT_FOREVER, at 0x7FFFFFFE ticks (about 24.8 days); zero and negative
 * durations do not block.
 */
class timeout {
public:
    /** @brief No limit: KEL_WAIT_FOREVER. */
    constexpr timeout(forever_t) noexcept : ticks_(KEL_WAIT_FOREVER) {}

    /** @brief At most @p d, in whole ticks rounded up. */
    template <class Rep, class Period>
    constexpr timeout(const std::chrono::duration<Rep, Period> &d) noexcept
        : ticks_(static_cast<kel_int32_t>(detail::ceil_count<tick_period>(d)))
    {
    }

    /** @brief The tick count handed to the kernel: -1, 0 or a positive count. */
    constexpr kel_int32_t count() const noexcept { return ticks_; }

private:
    kel_int32_t ticks_;
};

/**
 * @brief The kernel's tick as a std::chrono clock, for deadlines that follow
 *        the kernel's time (the hosted kernel's virtual time included).
 *
 * The tick wraps every 2^32 ticks (about 49.7 days), so the clock is not
 * steady; deadlines taken from it are compared modulo 2^32, and one that lies
 * up to half the range behind the current tick counts as passed.
 */
struct clock {
    using rep = std::int64_t;                              ///< tick count
    using period = tick_period;                            ///< one tick
    using duration = std::chrono::duration<rep, period>;   ///< ticks
    using time_point = std::chrono::time_point<clock>;     ///< a tick reading
    static constexpr bool is_steady = false;               ///< the tick wraps

    /** @brief The current tick, from kel_tick_get(). */
    static time_point now() noexcept { return time_point(duration(kel_tick_get())); }
};

/** @cond KEL_INTERNAL */
namespace detail {

/* The wait left until `deadline`: 0 once it has passed. */
template <class Clock, class Duration>
timeout until(const std::chrono::time_point<Clock, Duration> &deadline) noexcept
{
    if constexpr (std::is_same_v<Clock, kel::clock>) {
        const auto tick = std::chrono::ceil<clock::duration>(deadline.time_since_epoch()).count();
        const auto left = static_cast<kel_int32_t>(static_cast<kel_tick_t>(tick) - kel_tick_get());
        return ticks(left > 0 ? left : 0);
    } else {
        return deadline - Clock::now();
    }
}

}  // namespace detail
/** @endcond */

/** @brief The building blocks the classes of this layer share. */
namespace detail {

/** @brief What every IPC class here is: the owner of one kernel IPC object,
 *         through a typed handle kept in place, so the object costs no
 *         allocation of its own and the handle's address is what the C calls
 *         take. Moving copies the handle word pair and empties the source;
 *         destruction detaches the kernel object.
 *  @tparam Detach the family's detach call. */
template <kel_err_t (*Detach)(kel_user_ipc *)>
class ipc_object {
public:
    /** @brief Not copyable: one object owns one kernel object. */
    ipc_object(const ipc_object &) = delete;
    /** @brief Not copyable: one object owns one kernel object. */
    ipc_object &operator=(const ipc_object &) = delete;

    /** @brief True when the object holds a kernel object. */
    explicit operator bool() const noexcept { return handle_.data != nullptr; }

    /** @brief The C handle, for the kel_* calls of this family; valid while
     *         this object lives and is not moved from. */
    kel_user_ipc *native_handle() noexcept { return &handle_; }

protected:
    /** @brief Empty: holds no kernel object. */
    ipc_object() noexcept = default;
    /** @brief Takes @p other's kernel object; @p other is left empty. */
    ipc_object(ipc_object &&other) noexcept : handle_(other.handle_) { other.handle_ = kel_user_ipc{}; }
    /** @brief Detaches the object held, then takes @p other's; @p other is
     *         left empty. */
    ipc_object &operator=(ipc_object &&other) noexcept
    {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = kel_user_ipc{};
        }
        return *this;
    }
    /** @brief Detaches the kernel object held, if any. */
    ~ipc_object() { reset(); }

    /** @brief Detaches the kernel object held, if any, and leaves this
     *         empty. A detach that the kernel refuses leaves its object
     *         behind: a destructor has no one to tell. */
    void reset() noexcept
    {
        if (handle_.data != nullptr)
            Detach(&handle_);
        handle_ = kel_user_ipc{};
    }

    /** @brief The typed handle, in place. */
    kel_user_ipc handle_{};
};

}  // namespace detail

/** @cond KEL_INTERNAL */
namespace detail {

/* One block from kel's allocator for an object of type T, aligned for it;
 * null when there is no memory. */
template <class T>
void *allocate_for() noexcept
{
    static_assert(sizeof(T) <= 0xFFFFFFFFu, "a block size must fit kel_size_t");
    if constexpr (alignof(T) > alignof(std::max_align_t))
        return kel_malloc_align(static_cast<kel_size_t>(sizeof(T)), alignof(T));
    else
        return kel_malloc(static_cast<kel_size_t>(sizeof(T)));
}

template <class T>
void deallocate_for(void *block) noexcept
{
    if constexpr (alignof(T) > alignof(std::max_align_t))
        kel_free_align(block);
    else
        kel_free(block);
}

#ifndef NDEBUG
/* A misuse that the call cannot report: one line, then the process ends,
 * so that it is seen where it happened rather than as damage later. */
[[noreturn]] inline void misuse(const char *line) noexcept
{
    std::fputs(line, stderr);
    std::abort();
}
#endif

/* Holds the kernel's critical section for a scope. */
class critical_section {
public:
    critical_section() noexcept { kel_enter_critical(); }
    ~critical_section() { kel_exit_critical(); }
    critical_section(const critical_section &) = delete;
    critical_section &operator=(const critical_section &) = delete;
};

}  // namespace detail
/** @endcond */

// ===========================================================================
// IPC objects
// ===========================================================================

/**
 * @brief A kernel mutex: Lockable and TimedLockable, so std::lock_guard,
 *        std::unique_lock and std::scoped_lock work with it.
 *
 * The kernel's mutex lets its owner take it again; it stays held until every
 * take has been matched by an unlock. lock() and unlock() are exactly the C
 * calls kel_mutex_take(handle, KEL_WAIT_FOREVER) and kel_mutex_release(handle)
 * and report nothing, like their std counterparts; try_lock_for(kel::forever)
 * waits as lock() does and tells whether the mutex was taken.
 *
 * A lock() that the kernel refuses, as when the mutex is destroyed while the
 * caller waits for it or the object holds no mutex, cannot say so: the
 * caller would go on as if it held the mutex. In builds without NDEBUG
 * (where assert() checks) it prints one line on stderr, starting
 * "kel::mutex::lock:", and aborts; with NDEBUG it stays the bare C call.
 * Destroying a mutex that another thread may be waiting for is a misuse
 * either way.
 */
class mutex : public detail::ipc_object<kel_mutex_detach> {
public:
    /** @brief A mutex named "mutex". */
    mutex() noexcept : mutex("mutex") {}
    /** @brief A mutex with the given kernel object name. */
    explicit mutex(const char *name) noexcept { kel_mutex_init(&handle_, name, KEL_IPC_FLAG_FIFO); }
    mutex(mutex &&) noexcept = default;             ///< Takes over the mutex; the source is left empty.
    mutex &operator=(mutex &&) noexcept = default;  ///< Releases the own mutex, then takes over the other's.
    ~mutex() = default;                             ///< Deletes the kernel mutex.

    /** @brief Waits until the mutex is taken; see the class description
     *         for a take the kernel refuses. */
    void lock()
    {
#ifdef NDEBUG
        kel_mutex_take(&handle_, KEL_WAIT_FOREVER);
#else
        if (kel_mutex_take(&handle_, KEL_WAIT_FOREVER) != KEL_OK)
            detail::misuse("kel::mutex::lock: the mutex was not taken (destroyed while waited for, or never made)\n");
#endif
    }
    /** @brief Undoes one take. */
    void unlock() { kel_mutex_release(&handle_); }
    /** @brief Takes the mutex if that needs no wait. */
    [[nodiscard]] bool try_lock() { return kel_mutex_take(&handle_, 0) == KEL_OK; }
    /** @brief Takes the mutex, waiting at most @p t. */
    [[nodiscard]] bool try_lock_for(timeout t) { return kel_mutex_take(&handle_, t.count()) == KEL_OK; }
    /** @brief Takes the mutex, waiting at most until @p deadline. */
    template <class Clock, class Duration>
    [[nodiscard]] bool try_lock_until(const std::chrono::time_point<Clock, Duration> &deadline)
    {
        return try_lock_for(detail::until(deadline));
    }
};

static_assert(std::is_standard_layout_v<mutex> && sizeof(mutex) == sizeof(kel_user_ipc),
              "a kel::mutex is its C handle and nothing else, so a reference to it is the handle's address");

/**
 * @brief A counting kernel semaphore, used like std::counting_semaphore.
 */
class semaphore : public detail::ipc_object<kel_sem_detach> {
public:
    /** @brief A semaphore with @p initial counts. */
    explicit semaphore(kel_uint32_t initial, const char *name = "sem") noexcept
    {
        kel_sem_init(&handle_, name, initial, KEL_IPC_FLAG_FIFO);
    }
    semaphore(semaphore &&) noexcept = default;             ///< Takes over; the source is left empty.
    semaphore &operator=(semaphore &&) noexcept = default;  ///< Releases the own semaphore first.
    ~semaphore() = default;                                 ///< Deletes the kernel semaphore.

    /** @brief Takes one count, waiting as long as it takes. */
    bool acquire() { return kel_sem_take(&handle_, KEL_WAIT_FOREVER) == KEL_OK; }
    /** @brief Takes one count if one is there. */
    [[nodiscard]] bool try_acquire() { return kel_sem_take(&handle_, 0) == KEL_OK; }
    /** @brief Takes one count, waiting at most @p t. */
    [[nodiscard]] bool try_acquire_for(timeout t) { return kel_sem_take(&handle_, t.count()) == KEL_OK; }
    /** @brief Takes one count, waiting at most until @p deadline. */
    template <class Clock, class Duration>
    [[nodiscard]] bool try_acquire_until(const std::chrono::time_point<Clock, Duration> &deadline)
    {
        return try_acquire_for(detail::until(deadline));
    }
    /** @brief Adds @p update counts, one release each; false at the first
     *         that the kernel refuses. */
    bool release(kel_uint32_t update = 1)
    {
        for (; update > 0; --update)
            if (kel_sem_release(&handle_) != KEL_OK)
                return false;
        return true;
    }
};

/**
 * @brief A kernel event set of 32 bits.
 *
 * The waits clear the bits they receive and answer them.
 */
class event : public detail::ipc_object<kel_event_detach> {
public:
    /** @brief An event set named "event", all bits clear. */
    event() noexcept : event("event") {}
    /** @brief An event set with the given name, all bits clear. */
    explicit event(const char *name) noexcept { kel_event_init(&handle_, name, KEL_IPC_FLAG_FIFO); }
    event(event &&) noexcept = default;             ///< Takes over; the source is left empty.
    event &operator=(event &&) noexcept = default;  ///< Releases the own event set first.
    ~event() = default;                             ///< Deletes the kernel event set.

    /** @brief Sets @p bits and wakes the waiters. */
    bool send(kel_uint32_t bits) { return kel_event_send(&handle_, bits) == KEL_OK; }
    /** @brief Waits until any of @p bits is set; answers those of them that
     *         were, and clears them. */
    [[nodiscard]] std::optional<kel_uint32_t> wait_any(kel_uint32_t bits, timeout t = forever)
    {
        return receive(bits, KEL_EVENT_FLAG_OR | KEL_EVENT_FLAG_CLEAR, t);
    }
    /** @brief Waits until all of @p bits are set; answers them, and clears them. */
    [[nodiscard]] std::optional<kel_uint32_t> wait_all(kel_uint32_t bits, timeout t = forever)
    {
        return receive(bits, KEL_EVENT_FLAG_AND | KEL_EVENT_FLAG_CLEAR, t);
    }

private:
    std::optional<kel_uint32_t> receive(kel_uint32_t bits, kel_uint8_t option, timeout t)
    {
        kel_uint32_t received = 0;
        if (kel_event_recv(&handle_, bits, option, t.count(), &received) != KEL_OK)
            return std::nullopt;
        return received;
    }
};

/**
 * @brief A kernel mailbox of one-word messages.
 */
class mailbox : public detail::ipc_object<kel_mb_detach> {
public:
    /** @brief A mailbox with room for @p size words. */
    explicit mailbox(kel_size_t size, const char *name = "mailbox") noexcept
    {
        kel_mb_init(&handle_, name, nullptr, size, KEL_IPC_FLAG_FIFO);
    }
    mailbox(mailbox &&) noexcept = default;             ///< Takes over; the source is left empty.
    mailbox &operator=(mailbox &&) noexcept = default;  ///< Releases the own mailbox first.
    ~mailbox() = default;                               ///< Deletes the kernel mailbox and what it holds.

    /** @brief Posts @p word if there is room now. */
    bool send(kel_uint32_t word) { return kel_mb_send(&handle_, word) == KEL_OK; }
    /** @brief Posts @p word, waiting at most @p t for room. */
    bool send_for(kel_uint32_t word, timeout t) { return kel_mb_send_wait(&handle_, word, t.count()) == KEL_OK; }
    /** @brief Takes the oldest word, waiting at most @p t for one. */
    [[nodiscard]] std::optional<kel_uint32_t> receive_for(timeout t)
    {
        kel_ubase_t word = 0;
        if (kel_mb_recv(&handle_, &word, t.count()) != KEL_OK)
            return std::nullopt;
        return word;
    }
};

/**
 * @brief A kernel message queue of values of type @p T, copied in and out
 *        byte for byte.
 * @tparam T a trivially copyable, default-constructible type.
 */
template <class T>
class message_queue : public detail::ipc_object<kel_mq_detach> {
    static_assert(std::is_trivially_copyable_v<T>, "a message is copied byte for byte: T must be trivially copyable");
    static_assert(std::is_default_constructible_v<T>, "a received message is copied into a T made beforehand");
    static_assert(sizeof(T) <= 0xFFFFFFFFu, "a message size must fit kel_size_t");

public:
    /** @brief A queue of at most @p capacity messages. A capacity whose bytes
     *         do not fit kel_size_t makes nothing. */
    explicit message_queue(kel_size_t capacity, const char *name = "queue") noexcept
    {
        constexpr auto size = static_cast<kel_size_t>(sizeof(T));
        if (capacity <= 0xFFFFFFFFu / size)
            kel_mq_init(&handle_, name, nullptr, size, capacity * size, KEL_IPC_FLAG_FIFO);
    }
    message_queue(message_queue &&) noexcept = default;             ///< Takes over; the source is left empty.
    message_queue &operator=(message_queue &&) noexcept = default;  ///< Releases the own queue first.
    ~message_queue() = default;                                     ///< Deletes the kernel queue and its messages.

    /** @brief Appends a copy of @p message if there is room now. */
    bool send(const T &message) { return kel_mq_send(&handle_, &message, sizeof(T)) == KEL_OK; }
    /** @brief Puts a copy of @p message first in line, if there is room now. */
    bool send_urgent(const T &message) { return kel_mq_urgent(&handle_, &message, sizeof(T)) == KEL_OK; }
    /** @brief Takes the first message, waiting at most @p t for one. */
    [[nodiscard]] std::optional<T> receive_for(timeout t)
    {
        T message{};  // a shorter message sent from C leaves the rest as made here
        if (kel_mq_recv(&handle_, &message, sizeof(T), t.count()) != KEL_OK)
            return std::nullopt;
        return message;
    }
};

/**
 * @brief A completion: one thread waits until another says that something
 *        is done.
 */
class completion {
public:
    /** @brief Sets up the completion and its kernel event. */
    completion() noexcept { kel_completion_init(&record_); }
    completion(const completion &) = delete;
    completion &operator=(const completion &) = delete;
    /** @brief Takes over; the source is left empty. */
    completion(completion &&other) noexcept : record_(other.record_) { other.record_ = kel_completion{}; }
    /** @brief Releases the own event first, then takes over. */
    completion &operator=(completion &&other) noexcept
    {
        if (this != &other) {
            reset();
            record_ = other.record_;
            other.record_ = kel_completion{};
        }
        return *this;
    }
    /** @brief Deletes the completion's event. */
    ~completion() { reset(); }

    /** @brief True when the completion has its event. */
    explicit operator bool() const noexcept { return record_.wait_event != nullptr; }

    /** @brief Waits at most @p t for done(); true when it came. */
    [[nodiscard]] bool wait_for(timeout t) { return kel_completion_wait(&record_, t.count()) == KEL_OK; }
    /** @brief Waits for done() as long as it takes; false only for an empty
     *         completion or a kernel failure. */
    bool wait() { return wait_for(forever); }
    /** @brief Says that it is done: releases a waiter, or the next wait. */
    void done() { kel_completion_done(&record_); }

    /** @brief The C record, for the kel_completion_* calls. */
    kel_completion *native_handle() noexcept { return &record_; }

private:
    void reset() noexcept
    {
        if (record_.wait_event != nullptr)
            kel_event_delete(record_.wait_event);
        record_ = kel_completion{};
    }

    kel_completion record_{};  // zero-filled, as kel_completion_init expects
};

// ===========================================================================
// Threads
// ===========================================================================

/** @brief How a kel::thread is made: stack size in bytes, priority and
 *         time slice in ticks, as the kernel reads them. */
struct thread_options {
    kel_uint32_t stack_size = 16 * 1024;  ///< bytes
    kel_uint8_t priority = 10;            ///< the kernel's priority scale
    kel_uint32_t time_slice = 10;         ///< ticks
};

/** @cond KEL_INTERNAL */
namespace detail {

/* What a running thread and its kel::thread object share. Two owners: the
 * object (until it is joined or detached) and the running thread (until its
 * callable has returned); the last one to let go frees the block. */
struct thread_state {
    std::atomic<int> owners{2};
    kel_user_ipc finished{};  // semaphore released once the callable has returned
    void (*free_block)(thread_state *) noexcept = nullptr;

    void let_go() noexcept
    {
        if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            kel_sem_detach(&finished);
            free_block(this);
        }
    }
};

/* The callable lives in the same block as the state: one allocation per
 * thread, whatever the callable's size. */
template <class F>
struct thread_block final : thread_state {
    union {
        F fn;  // made by the constructor, destroyed by the thread that ran it
    };
    template <class G>
    explicit thread_block(G &&g) noexcept : fn(std::forward<G>(g))
    {
    }
    ~thread_block() {}

    static void free(thread_state *s) noexcept
    {
        auto *const block = static_cast<thread_block *>(s);
        block->~thread_block();
        deallocate_for<thread_block>(block);
    }

    static void run(void *self) noexcept
    {
        auto *const block = static_cast<thread_block *>(self);
        block->fn();
        block->fn.~F();
        kel_sem_release(&block->finished);
        block->let_go();
    }
};

}  // namespace detail
/** @endcond */

/**
 * @brief A kel thread that runs a callable, started at once.
 *
 * Any callable that takes no arguments will do, a lambda with captures
 * included; it is moved (or copied) into one block from kel's allocator
 * together with the thread's bookkeeping, and destroyed on the new thread
 * once it has returned. Creation fails (the object tests false, and the
 * callable is destroyed unrun) when there is no memory for that block, or
 * the kernel makes no semaphore or no thread.
 *
 * Like std::jthread, a thread still joinable when its object is destroyed
 * or assigned to is joined first; one that destroys its own object from
 * its callable is detached instead.
 */
class thread {
public:
    using id = kel_thread_t;  ///< the kernel's thread handle

    /** @brief No thread. */
    thread() noexcept = default;

    /** @brief Starts a thread named @p name running @p fn(). */
    template <class F>
    thread(const char *name, F &&fn, thread_options options = {}) noexcept
    {
        using callable = std::decay_t<F>;
        static_assert(std::is_invocable_v<callable &>, "a kel::thread runs a callable that takes no arguments");
        using block_type = detail::thread_block<callable>;
        void *const memory = detail::allocate_for<block_type>();
        if (memory == nullptr)
            return;
        auto *const block = ::new (memory) block_type(std::forward<F>(fn));
        block->free_block = &block_type::free;
        auto undo = [block](bool made_semaphore) {
            block->fn.~callable();
            if (made_semaphore)
                kel_sem_detach(&block->finished);
            block_type::free(block);
        };
        if (kel_sem_init(&block->finished, "joined", 0, KEL_IPC_FLAG_FIFO) != KEL_OK) {
            undo(false);
            return;
        }
        const kel_thread_t handle = kel_thread_create(name, &block_type::run, block, options.stack_size,
                                                      options.priority, options.time_slice);
        if (handle == nullptr) {
            undo(true);
            return;
        }
        if (kel_thread_startup(handle) != KEL_OK) {
            kel_thread_delete(handle);
            undo(true);
            return;
        }
        state_ = block;
        handle_ = handle;
    }

    thread(const thread &) = delete;
    thread &operator=(const thread &) = delete;
    /** @brief Takes over the thread; the source is left without one. */
    thread(thread &&other) noexcept : state_(std::exchange(other.state_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}
    /** @brief Joins the own thread first, then takes over the other's. */
    thread &operator=(thread &&other) noexcept
    {
        if (this != &other) {
            finish();
            state_ = std::exchange(other.state_, nullptr);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    /** @brief Joins a joinable thread (detaches it when called on that thread). */
    ~thread() { finish(); }

    /** @brief True when a thread was started and has not been joined or detached. */
    explicit operator bool() const noexcept { return joinable(); }
    /** @brief True when a thread was started and has not been joined or detached. */
    bool joinable() const noexcept { return state_ != nullptr; }

    /** @brief Waits until the callable has returned. False when there is
     *         nothing to join, or when called on the thread itself. */
    bool join() noexcept
    {
        if (state_ == nullptr || handle_ == kel_thread_self())
            return false;
        // Should the wait fail, letting go is still safe: the running
        // thread then frees the block itself.
        const bool joined = kel_sem_take(&state_->finished, KEL_WAIT_FOREVER) == KEL_OK;
        std::exchange(state_, nullptr)->let_go();
        handle_ = nullptr;
        return joined;
    }

    /** @brief Lets the thread run on its own; it frees what it holds when
     *         its callable returns. */
    bool detach() noexcept
    {
        if (state_ == nullptr)
            return false;
        std::exchange(state_, nullptr)->let_go();
        handle_ = nullptr;
        return true;
    }

    /** @brief The kernel's handle of the thread; null when there is none. */
    id get_id() const noexcept { return handle_; }
    /** @brief The kernel's handle of the thread, for the kel_thread_* calls. */
    kel_thread_t native_handle() const noexcept { return handle_; }

private:
    void finish() noexcept
    {
        if (state_ != nullptr && !join())
            detach();
    }

    detail::thread_state *state_ = nullptr;
    kel_thread_t handle_ = nullptr;
};

/** @brief The calling thread. */
namespace this_thread {

/** @brief The calling thread's kernel handle. */
inline thread::id get_id() { return kel_thread_self(); }

/** @brief Sleeps for @p d, rounded up to whole milliseconds; a zero or
 *         negative duration returns at once without a kernel call. */
template <class Rep, class Period>
bool sleep_for(const std::chrono::duration<Rep, Period> &d)
{
    const std::int64_t ms = detail::ceil_count<std::milli>(d);
    return ms == 0 || kel_thread_mdelay(static_cast<kel_int32_t>(ms)) == KEL_OK;
}

}  // namespace this_thread

// ===========================================================================
// Timers
// ===========================================================================

/** @cond KEL_INTERNAL */
namespace detail {

struct timer_state;

/* One call of a timer's callable under way, kept on the stack of the
 * thread that makes it. */
struct timer_call {
    kel_thread_t thread;
    timer_call *next;
};

/* A destruction waiting for the calls of a timer to end, kept on the stack
 * of the waiting thread. */
struct destruction_wait {
    kel_thread_t thread;
    const timer_state *awaited;
    destruction_wait *next;
};

/* Every live timer, found by the key that its C timer carries as its
 * parameter. The timer service may be about to call a timer whose object
 * is being destroyed on another thread; looking the key up, rather than
 * following a pointer, makes such a late call harmless. Guarded by the
 * kernel's critical section. */
struct timer_registry {
    // Keys are consecutive, so their low bits spread timers over the
    // buckets evenly and each lookup walks a short list.
    static constexpr std::size_t buckets = 32;
    timer_state *live[buckets] = {};
    std::uintptr_t last_key = 0;
    destruction_wait *waiting = nullptr;  // the destructions under way that wait

    timer_state *&bucket(std::uintptr_t key) noexcept { return live[key % buckets]; }
};
inline timer_registry timers;

struct timer_state {
    timer_registry *home = nullptr;  // the registry it is listed in
    timer_state *next_live = nullptr;
    std::uintptr_t key = 0;
    kel_timer_t record = nullptr;
    kel_user_ipc idle{};          // semaphore: the last call ends while the owner waits
    timer_call *calls = nullptr;  // calls under way
    bool taken_down = false;      // the owner is gone; the last call frees the block
    bool owner_waits = false;
    void (*invoke)(timer_state *) noexcept = nullptr;
    void (*destroy)(timer_state *) noexcept = nullptr;  // the callable and the block
};

inline void list_timer(timer_state *s) noexcept
{
    critical_section hold;
    timer_registry &r = *s->home;
    if (++r.last_key == 0)
        ++r.last_key;
    s->key = r.last_key;
    s->next_live = r.bucket(s->key);
    r.bucket(s->key) = s;
}

// Critical section held.
inline void unlist_timer(timer_state *s) noexcept
{
    for (timer_state **link = &s->home->bucket(s->key); *link != nullptr; link = &(*link)->next_live)
        if (*link == s) {
            *link = s->next_live;
            return;
        }
}

/* True when a wait by `self` for the calls of `s` would never end: one of
 * them runs on `self`, or on a thread that waits in a destruction, directly
 * or through further ones, for a call running on `self`. Such waits are
 * never entered, so the waits form no cycle and the search ends. Critical
 * section held. */
inline bool wait_would_close_a_cycle(const timer_registry &r, const timer_state *s, kel_thread_t self) noexcept
{
    for (const timer_call *c = s->calls; c != nullptr; c = c->next) {
        if (c->thread == self)
            return true;
        for (const destruction_wait *w = r.waiting; w != nullptr; w = w->next)
            if (w->thread == c->thread && wait_would_close_a_cycle(r, w->awaited, self))
                return true;
    }
    return false;
}

/* The C timer function of every kel::timer. */
inline void timer_fired(void *parameter) noexcept
{
    const auto key = reinterpret_cast<std::uintptr_t>(parameter);
    timer_call call{kel_thread_self(), nullptr};
    timer_state *s = nullptr;
    {
        critical_section hold;
        for (s = timers.bucket(key); s != nullptr && s->key != key; s = s->next_live) {
        }
        if (s == nullptr)
            return;  // its object was destroyed while this call was on its way
        call.next = s->calls;
        s->calls = &call;
    }
    s->invoke(s);
    bool last = false, wake_owner = false;
    {
        critical_section hold;
        for (timer_call **link = &s->calls; *link != nullptr; link = &(*link)->next)
            if (*link == &call) {
                *link = call.next;
                break;
            }
        last = s->taken_down && s->calls == nullptr;
        wake_owner = last && s->owner_waits;
    }
    if (wake_owner) {
        kel_user_ipc idle = s->idle;  // the owner frees the block once woken
        kel_sem_release(&idle);
    } else if (last) {
        s->destroy(s);  // the callable took its own timer down
    }
}

template <class F>
struct timer_block final : timer_state {
    union {
        F fn;
    };
    template <class G>
    explicit timer_block(G &&g) noexcept : fn(std::forward<G>(g))
    {
    }
    ~timer_block() {}

    static void call(timer_state *s) noexcept { static_cast<timer_block *>(s)->fn(); }
    static void free(timer_state *s) noexcept
    {
        auto *const block = static_cast<timer_block *>(s);
        block->fn.~F();
        if (block->idle.data != nullptr)
            kel_sem_detach(&block->idle);
        block->~timer_block();
        deallocate_for<timer_block>(block);
    }
};

}  // namespace detail
/** @endcond */

/**
 * @brief A software timer that runs a callable on the timer service thread.
 *
 * The timer service must be up (kel::timer::start_service(), or
 * kel_system_timer_init) before a timer is started. A new timer is stopped;
 * start() arms it to fire one period from now, and a periodic timer fires
 * again one period after each restart. Any callable that takes no arguments
 * will do; it lives in one block from kel's allocator with the timer's
 * bookkeeping, beside the C timer record.
 *
 * The destructor stops the timer and never returns while its callable runs
 * on another thread: it waits for that call to end. The callable may stop,
 * restart or destroy its own timer; when it destroys it, the callable is
 * destroyed only after it has returned.
 *
 * One wait is never entered: a destruction, from a timer's callable, of a
 * timer whose callable is itself waiting, directly or through further
 * destructions, for the destroying callable to return (two callables on two
 * service threads that destroy each other's timer). It would never end, so
 * the destructor returns at once, as for a callable that destroys its own
 * timer: the other callable may still be running, and is destroyed once it
 * has returned. The destruction that came first still waits as usual.
 */
class timer {
public:
    /** @brief How a timer repeats. */
    enum mode : kel_uint8_t {
        one_shot = KEL_TIMER_ONE_SHOT,  ///< fires once per start
        periodic = KEL_TIMER_PERIODIC,  ///< fires every period until stopped
    };

    /** @brief Brings up the timer service (kel_system_timer_init): once per
     *         process, before the first start. Each call adds a service thread. */
    static void start_service(kel_uint32_t stack_size = 4096) noexcept { kel_system_timer_init(stack_size); }

    /** @brief No timer. */
    timer() noexcept = default;

    /**
     * @brief A stopped timer named @p name that calls @p fn() @p period after
     *        each start.
     * @param period rounded up to whole ticks, at most 0x7FFFFFFE; a periodic
     *        timer with a period of 0 fires at every sweep of the service.
     */
    template <class Rep, class Period, class F>
    timer(const char *name, const std::chrono::duration<Rep, Period> &period, F &&fn, mode how) noexcept
    {
        using callable = std::decay_t<F>;
        static_assert(std::is_invocable_v<callable &>, "a kel::timer runs a callable that takes no arguments");
        using block_type = detail::timer_block<callable>;
        void *const memory = detail::allocate_for<block_type>();
        if (memory == nullptr)
            return;
        auto *const block = ::new (memory) block_type(std::forward<F>(fn));
        block->home = &detail::timers;
        block->invoke = &block_type::call;
        block->destroy = &block_type::free;
        if (kel_sem_init(&block->idle, "tm-idle", 0, KEL_IPC_FLAG_FIFO) != KEL_OK) {
            block_type::free(block);
            return;
        }
        detail::list_timer(block);
        block->record = kel_timer_create(name, &detail::timer_fired, reinterpret_cast<void *>(block->key),
                                         static_cast<kel_tick_t>(detail::ceil_count<tick_period>(period)),
                                         static_cast<kel_uint8_t>(how));
        if (block->record == nullptr) {
            {
                detail::critical_section hold;
                detail::unlist_timer(block);
            }
            block_type::free(block);
            return;
        }
        state_ = block;
    }

    timer(const timer &) = delete;
    timer &operator=(const timer &) = delete;
    /** @brief Takes over the timer; the source is left without one. */
    timer(timer &&other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    /** @brief Takes the own timer down first, then takes over the other's. */
    timer &operator=(timer &&other) noexcept
    {
        if (this != &other) {
            reset();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    /** @brief Stops and deletes the timer; see the class description. */
    ~timer() { reset(); }

    /** @brief True when the timer was made. */
    explicit operator bool() const noexcept { return state_ != nullptr; }

    /** @brief Arms the timer to fire one period from now (again, if it was
     *         armed). False when the timer service is not up. */
    bool start() { return state_ != nullptr && kel_timer_start(state_->record) == KEL_OK; }
    /** @brief Disarms the timer; a periodic timer stopped from its own
     *         callable is not started again. False when it was not active. */
    bool stop() { return state_ != nullptr && kel_timer_stop(state_->record) == KEL_OK; }
    /** @brief Sets the period, counted from the next start. */
    template <class Rep, class Period>
    bool set_period(const std::chrono::duration<Rep, Period> &period)
    {
        if (state_ == nullptr)
            return false;
        kel_tick_t count = static_cast<kel_tick_t>(detail::ceil_count<tick_period>(period));
        return kel_timer_control(state_->record, KEL_TIMER_SET_TIME, &count) == KEL_OK;
    }
    /** @brief True from a start until the timer is stopped or, for a one-shot
     *         timer, its callable has returned. */
    bool active() const noexcept
    {
        return state_ != nullptr &&
               (__atomic_load_n(&state_->record->parent.flag, __ATOMIC_RELAXED) & KEL_TIMER_ACTIVE) != 0;
    }

    /** @brief The C timer record; null when there is none. Its function and
     *         parameter belong to this object. */
    kel_timer_t native_handle() const noexcept { return state_ != nullptr ? state_->record : nullptr; }

private:
    void reset() noexcept
    {
        detail::timer_state *const s = std::exchange(state_, nullptr);
        if (s == nullptr)
            return;
        // After the delete no call starts; one already on its way finds
        // the key gone once the timer is unlisted below.
        kel_timer_delete(s->record);
        const kel_thread_t self = kel_thread_self();
        detail::timer_registry &r = *s->home;
        detail::destruction_wait wait{self, s, nullptr};
        bool busy = false, endless = false;
        {
            detail::critical_section hold;
            detail::unlist_timer(s);
            s->taken_down = true;
            busy = s->calls != nullptr;
            endless = busy && detail::wait_would_close_a_cycle(r, s, self);
            s->owner_waits = busy && !endless;
            if (s->owner_waits) {
                wait.next = r.waiting;
                r.waiting = &wait;
            }
        }
        if (!busy) {
            s->destroy(s);
        } else if (!endless) {
            const bool ended = kel_sem_take(&s->idle, KEL_WAIT_FOREVER) == KEL_OK;
            {
                detail::critical_section hold;
                for (detail::destruction_wait **link = &r.waiting; *link != nullptr; link = &(*link)->next)
                    if (*link == &wait) {
                        *link = wait.next;
                        break;
                    }
            }
            if (ended)
                s->destroy(s);
        }
        // Otherwise the last call ends the block: this runs inside the
        // callable or would wait for ever, or the wait failed and freeing
        // now would be unsafe.
    }

    detail::timer_state *state_ = nullptr;
};

}  // namespace kel

#endif /* KEL_KEL_HPP */
