/* SPDX-License-Identifier: Apache-2.0 */
// Memory for what a wait lists while it lasts, without the host's heap on
// every wait: the nodes of the standard containers the waits are kept in
// come back to a free list when a wait ends, and the next wait takes them
// from there; the table of the waits by object is searched without a
// division (a hash table's modulo is a library call on 32-bit ARM).
// Everything here is used under the kernel lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kelsim {

// An allocator whose single objects are kept for reuse, one free list per
// type (a container's node), for the life of the process.
template <class T>
class kernel_pool_allocator {
public:
    using value_type = T;
    kernel_pool_allocator() noexcept = default;
    template <class U>
    kernel_pool_allocator(const kernel_pool_allocator<U> &) noexcept
    {
    }

    T *allocate(std::size_t n)
    {
        if (n != 1)
            return std::allocator<T>().allocate(n);
        spare *&head = free_list();
        if (head == nullptr)
            return static_cast<T *>(::operator new(sizeof(slot), std::align_val_t{alignof(slot)}));
        spare *s = head;
        head = s->next;
        return reinterpret_cast<T *>(s);
    }
    void deallocate(T *p, std::size_t n) noexcept
    {
        if (n != 1) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        auto *s = reinterpret_cast<spare *>(p);
        s->next = free_list();
        free_list() = s;
    }

    template <class U>
    bool operator==(const kernel_pool_allocator<U> &) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const kernel_pool_allocator<U> &) const noexcept
    {
        return false;
    }

private:
    struct spare {
        spare *next;
    };
    union slot {
        spare s;
        alignas(T) unsigned char object[sizeof(T)];
    };
    static spare *&free_list() noexcept
    {
        static spare *head = nullptr;  // constant-initialised: no guard
        return head;
    }
};

// A table from an address to a value of its own (made on first use, kept
// where it is until erased), by open addressing on a power-of-two number of
// slots; erased values are reset and reused.
template <class V>
class pointer_table {
public:
    pointer_table() = default;
    pointer_table(const pointer_table &) = delete;
    pointer_table &operator=(const pointer_table &) = delete;
    // The kernel's own table is never destroyed (its state is leaked, so
    // that threads still running at exit find it); a table that is
    // destroyed owns its values.
    ~pointer_table()
    {
        for (const slot &s : slots_)
            delete s.value;
        for (V *v : spare_)
            delete v;
    }

    V *find(const void *key) const
    {
        if (count_ == 0)
            return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key)
                return slots_[i].value;
            if (slots_[i].key == nullptr)
                return nullptr;
        }
    }

    V &get(const void *key)
    {
        if (V *v = find(key))
            return *v;
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        V *v;
        if (spare_.empty()) {
            v = new V();
        } else {
            v = spare_.back();
            spare_.pop_back();
        }
        place(key, v);
        ++count_;
        return *v;
    }

    std::size_t size() const { return count_; }

    // Erases every entry whose value `drop(const V &)` picks.
    template <class F>
    void erase_if(F drop)
    {
        std::vector<const void *> keys;
        for (const slot &s : slots_)
            if (s.key != nullptr && drop(*s.value))
                keys.push_back(s.key);
        for (const void *key : keys)
            erase(key);
    }

    void erase(const void *key)
    {
        if (count_ == 0)
            return;
        std::size_t i = home(key);
        while (slots_[i].key != key) {
            if (slots_[i].key == nullptr)
                return;
            i = (i + 1) & mask_;
        }
        *slots_[i].value = V();
        spare_.push_back(slots_[i].value);
        --count_;
        // Later entries of the run move back into the hole, so that a
        // search never stops short of its key.
        for (std::size_t j = (i + 1) & mask_; slots_[j].key != nullptr; j = (j + 1) & mask_) {
            const std::size_t k = home(slots_[j].key);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays)
                continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = slot{};
    }

private:
    struct slot {
        const void *key = nullptr;
        V *value = nullptr;
    };
    std::vector<slot> slots_;
    std::vector<V *> spare_;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;

    std::size_t home(const void *key) const
    {
        // Fibonacci hashing: the product's high bits mix every bit of the address.
        constexpr std::size_t golden = sizeof(std::size_t) == 8 ? static_cast<std::size_t>(0x9E3779B97F4A7C15ull)
                                                                : static_cast<std::size_t>(0x9E3779B9u);
        return (reinterpret_cast<std::uintptr_t>(key) * golden) >> shift_;
    }

    void place(const void *key, V *value)
    {
        std::size_t i = home(key);
        while (slots_[i].key != nullptr)
            i = (i + 1) & mask_;
        slots_[i] = slot{key, value};
    }

    void grow()
    {
        std::vector<slot> old;
        old.swap(slots_);
        const std::size_t size = old.empty() ? 16 : old.size() * 2;
        slots_.assign(size, slot{});
        mask_ = size - 1;
        unsigned bits = 0;
        while ((std::size_t{1} << bits) < size)
            ++bits;
        shift_ = static_cast<unsigned>(sizeof(std::size_t) * 8) - bits;
        for (const slot &s : old)
            if (s.key != nullptr)
                place(s.key, s.value);
    }
};

}  // namespace kelsim
