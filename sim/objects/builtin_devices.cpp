// SPDX-License-Identifier: Apache-2.0
// Devices every hosted application finds without registering anything:
//   "null"    reads nothing, swallows every write;
//   "zero"    reads zeros, swallows every write;
//   "console" writes to the host's standard output, reads nothing.
#include <unistd.h>

#include <cstring>

#include "objects/device.h"

namespace {

kel_size_t read_nothing(kel_device_t, kel_off_t, void *, kel_size_t) { return 0; }

kel_size_t swallow(kel_device_t, kel_off_t, const void *, kel_size_t size) { return size; }

kel_size_t read_zeros(kel_device_t, kel_off_t, void *buffer, kel_size_t size)
{
    if (buffer == nullptr)
        return 0;
    std::memset(buffer, 0, size);
    return size;
}

// Short writes are retried so that a line never comes out torn; the answer
// is what reached the host, which is less than asked only if it failed.
kel_size_t write_stdout(kel_device_t, kel_off_t, const void *buffer, kel_size_t size)
{
    if (buffer == nullptr)
        return 0;
    const char *p = static_cast<const char *>(buffer);
    kel_size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(STDOUT_FILENO, p + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<kel_size_t>(n);
    }
    return done;
}

const kel_device_ops null_ops{nullptr, nullptr, nullptr, read_nothing, swallow, nullptr};
const kel_device_ops zero_ops{nullptr, nullptr, nullptr, read_zeros, swallow, nullptr};
const kel_device_ops console_ops{nullptr, nullptr, nullptr, read_nothing, write_stdout, nullptr};

constexpr kel_device make(const kel_device_ops *ops)
{
    kel_device d{};
    d.type = KEL_Device_Class_Char;
    d.ops = ops;
    return d;
}

kel_device null_dev = make(&null_ops);
kel_device zero_dev = make(&zero_ops);
kel_device console_dev = make(&console_ops);

struct builtins {
    builtins()
    {
        kelsim::devices::add(&null_dev, "null", 0);
        kelsim::devices::add(&zero_dev, "zero", 0);
        kelsim::devices::add(&console_dev, "console", 0);
    }
} const at_load;

}  // namespace
