/* SPDX-License-Identifier: Apache-2.0 */
// The single-CPU scheduler's ready threads: one first-in-first-out line per
// priority and a bitmap of the lines that are not empty, so that the most
// urgent thread, and whether one is more urgent than a given priority, are
// found at the same cost at 1,000 ready threads as at 10.
//
// Within a line threads stand in the order of their queue_key: a thread
// that queues behind its equals takes a key above every other (it goes to
// the back), a preempted one a key below every other (the front).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>

#include "core/thread_record.h"

namespace kelsim {

class ready_queue {
public:
    // Priorities are a byte (0 the most urgent); a larger one waits with 255.
    static constexpr uint32_t levels = 256;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

    void push(thread_record &t, bool at_front)
    {
        std::deque<thread_record *> &line = line_of(t.priority);
        if (at_front)
            line.push_front(&t);
        else
            line.push_back(&t);
        mark(level_of(t.priority));
        ++size_;
    }

    // Takes `t` out wherever it stands; false when it is not in the queue.
    bool remove(const thread_record &t)
    {
        std::deque<thread_record *> &line = line_of(t.priority);
        auto it = std::find(line.begin(), line.end(), &t);
        if (it == line.end())
            return false;
        line.erase(it);
        if (line.empty())
            unmark(level_of(t.priority));
        --size_;
        return true;
    }

    // Puts `t` back in its place among its equals, after its priority changed.
    void insert_by_key(thread_record &t)
    {
        std::deque<thread_record *> &line = line_of(t.priority);
        auto it = std::upper_bound(line.begin(), line.end(), t.queue_key,
                                   [](int64_t key, const thread_record *other) { return key < other->queue_key; });
        line.insert(it, &t);
        mark(level_of(t.priority));
        ++size_;
    }

    // The most urgent line's priority; the queue must not be empty.
    uint32_t top_level() const
    {
        for (uint32_t word = 0; word < words; ++word)
            if (bits_[word] != 0)
                return word * word_bits + static_cast<uint32_t>(__builtin_ctz(bits_[word]));
        return levels;
    }

    // The threads of the most urgent priority, in key order.
    std::deque<thread_record *> &top_line() { return lines_[top_level()]; }

    // True when a ready thread is more urgent than `priority` (or as urgent,
    // with `or_equal`).
    bool any_more_urgent_than(uint32_t priority, bool or_equal) const
    {
        if (empty())
            return false;
        const uint32_t top = top_level();
        const uint32_t level = level_of(priority);
        // A priority past the last line stands behind every line.
        if (priority >= levels)
            return true;
        return top < level || (or_equal && top == level);
    }

    void take_out(std::deque<thread_record *> &line, std::deque<thread_record *>::iterator it)
    {
        const uint32_t level = level_of((*it)->priority);
        if (it == line.begin())
            line.pop_front();  // nearly always: the first of the most urgent
        else
            line.erase(it);
        if (line.empty())
            unmark(level);
        --size_;
    }

private:
    // Words of 32 bits: their lowest set bit is one instruction on 32-bit
    // ARM too, where one of 64 is a call into the compiler's library.
    static constexpr uint32_t word_bits = 32;
    static constexpr uint32_t words = levels / word_bits;

    static uint32_t level_of(uint32_t priority) { return priority < levels ? priority : levels - 1; }
    std::deque<thread_record *> &line_of(uint32_t priority) { return lines_[level_of(priority)]; }
    void mark(uint32_t level) { bits_[level / word_bits] |= uint32_t{1} << (level % word_bits); }
    void unmark(uint32_t level) { bits_[level / word_bits] &= ~(uint32_t{1} << (level % word_bits)); }

    std::deque<thread_record *> lines_[levels];
    uint32_t bits_[words] = {};
    size_t size_ = 0;
};

}  // namespace kelsim
