// SPDX-License-Identifier: Apache-2.0
// The describers the services register, by call number.
#include "core/describe.h"

#include <map>

#include "core/kernel.h"

namespace kelsim {

namespace {

std::map<long, describe_fn> &describers() { return leaked<std::map<long, describe_fn>>(); }

}  // namespace

describer::describer(std::initializer_list<long> calls, describe_fn describe)
{
    for (long nr : calls)
        describers()[nr] = describe;
}

describe_fn describer_of(long nr)
{
    auto it = describers().find(nr);
    return it != describers().end() ? it->second : nullptr;
}

}  // namespace kelsim
