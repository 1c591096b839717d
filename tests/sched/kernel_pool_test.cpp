// SPDX-License-Identifier: Apache-2.0
// The table of waits by object: whatever the order of additions and
// removals, and however the addresses collide in it, it finds what a plain
// map finds, keeps each value where it is while it lives, and gives a
// value made again a fresh state.
#include <cstdint>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/kernel_pool.h"

namespace {

struct value {
    int mark = 0;
};

TEST(PointerTable, FindsWhatAMapFindsThroughAnyAdditionsAndRemovals)
{
    // Keys a few slots apart from each other, and many alike in their low
    // bits, so that runs form, wrap round the end and close up on removal.
    std::mt19937 draw(7);
    kelsim::pointer_table<value> table;
    std::map<const void *, value *> model;
    const auto key = [](unsigned n) { return reinterpret_cast<const void *>(uintptr_t{0x1000} + n * 64u); };
    for (int step = 0; step < 200000; ++step) {
        const unsigned n = draw() % 300;
        const void *k = key(n);
        if (draw() % 3 != 0) {
            value &v = table.get(k);
            auto it = model.find(k);
            if (it == model.end()) {
                EXPECT_EQ(v.mark, 0) << "a value made again starts afresh";
                v.mark = static_cast<int>(n) + 1;
                model[k] = &v;
            } else {
                ASSERT_EQ(&v, it->second) << "a value stays where it is while it lives";
            }
        } else {
            table.erase(k);
            model.erase(k);
        }
        if (step % 97 == 0)
            for (unsigned m = 0; m < 300; ++m) {
                auto it = model.find(key(m));
                value *found = table.find(key(m));
                ASSERT_EQ(found, it == model.end() ? nullptr : it->second) << "key " << m << " at step " << step;
                if (found != nullptr) {
                    ASSERT_EQ(found->mark, static_cast<int>(m) + 1);
                }
            }
    }
}

TEST(KernelPoolAllocator, ReusesNodesAcrossContainersOfOneKind)
{
    using pooled_set = std::set<int, std::less<int>, kelsim::kernel_pool_allocator<int>>;
    pooled_set a;
    for (int i = 0; i < 100; ++i)
        a.insert(i);
    std::set<const void *> first_nodes;
    for (auto it = a.begin(); it != a.end(); ++it)
        first_nodes.insert(&*it);
    a.clear();
    pooled_set b;
    for (int i = 0; i < 100; ++i)
        b.insert(100 - i);
    int reused = 0;
    for (auto it = b.begin(); it != b.end(); ++it)
        reused += first_nodes.count(&*it) != 0 ? 1 : 0;
    EXPECT_EQ(reused, 100);
    EXPECT_EQ(*b.begin(), 1);
    EXPECT_EQ(*b.rbegin(), 100);
}

}  // namespace
