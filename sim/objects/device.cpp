// SPDX-License-Identifier: Apache-2.0
// Devices: a registry of device records by name. The records are the
// registering caller's storage; the kernel keeps their addresses for the rest
// of the process (there is no unregister) and runs their operation tables.
//
// Operations run with no kernel lock held: a driver may block in them (wait
// for data on a semaphore, say) or call other devices without stalling the
// rest of the kernel.
#include "objects/device.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/calls.h"
#include "core/kernel.h"

namespace kelsim::devices {
namespace {

struct entry {
    std::string name;
    kel_device_t dev;
};

struct device_registry {
    std::mutex lock;  // guards the entries and every ref_count/open_flag update
    std::vector<entry> entries;

    bool known(kel_device_t dev) const
    {
        for (const entry &e : entries)
            if (e.dev == dev)
                return true;
        return false;
    }
};

// Built on first use, so that devices registered by other files' static
// initialisers find it ready.
device_registry &reg() { return leaked<device_registry>(); }

bool known(kel_device_t dev)
{
    device_registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    return dev != nullptr && r.known(dev);
}

// Drivers answer their own statuses; negative ones count as failures.
uintptr_t status(kel_err_t s) { return s < 0 ? fail(s) : answer(s); }

uintptr_t device_register(const uintptr_t *args)
{
    return status(add(arg<kel_device_t>(args, 0), arg<const char *>(args, 1), arg<kel_uint16_t>(args, 2)));
}

uintptr_t device_find(const uintptr_t *args)
{
    const char *name = arg<const char *>(args, 0);
    if (name == nullptr)
        return answer(0);
    device_registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    for (const entry &e : r.entries)
        if (e.name == name)
            return answer(e.dev);
    return answer(0);
}

uintptr_t device_init(const uintptr_t *args)
{
    kel_device_t dev = arg<kel_device_t>(args, 0);
    if (!known(dev))
        return fail(KELSIM_ERROR);
    if (dev->ops == nullptr || dev->ops->init == nullptr)
        return answer(0);
    return status(dev->ops->init(dev));
}

// The count goes up before the driver's open runs and back down if it
// refuses, so two racing opens can never push it past its 8 bits.
uintptr_t device_open(const uintptr_t *args)
{
    kel_device_t dev = arg<kel_device_t>(args, 0);
    kel_uint16_t oflag = arg<kel_uint16_t>(args, 1);
    device_registry &r = reg();
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (dev == nullptr || !r.known(dev))
            return fail(KELSIM_ERROR);
        if (dev->ref_count == UINT8_MAX)
            return fail(KELSIM_EBUSY);
        ++dev->ref_count;
    }
    kel_err_t result = (dev->ops && dev->ops->open) ? dev->ops->open(dev, oflag) : KEL_OK;
    std::lock_guard<std::mutex> g(r.lock);
    if (result == KEL_OK)
        dev->open_flag = oflag;
    else
        --dev->ref_count;
    return status(result);
}

uintptr_t device_close(const uintptr_t *args)
{
    kel_device_t dev = arg<kel_device_t>(args, 0);
    device_registry &r = reg();
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (dev == nullptr || !r.known(dev) || dev->ref_count == 0)
            return fail(KELSIM_ERROR);
        --dev->ref_count;
    }
    kel_err_t result = (dev->ops && dev->ops->close) ? dev->ops->close(dev) : KEL_OK;
    std::lock_guard<std::mutex> g(r.lock);
    if (result != KEL_OK)
        ++dev->ref_count;
    else if (dev->ref_count == 0)
        dev->open_flag = 0;
    return status(result);
}

// Sizes have no room for a status: an unknown device moves 0 bytes and the
// reason is left in the error number.
uintptr_t device_read(const uintptr_t *args)
{
    kel_device_t dev = arg<kel_device_t>(args, 0);
    if (!known(dev)) {
        set_errno(KELSIM_ERROR);
        return answer(0);
    }
    if (dev->ops == nullptr || dev->ops->read == nullptr)
        return answer(0);
    return answer(dev->ops->read(dev, arg<kel_off_t>(args, 1), arg<void *>(args, 2), arg<kel_size_t>(args, 3)));
}

uintptr_t device_write(const uintptr_t *args)
{
    kel_device_t dev = arg<kel_device_t>(args, 0);
    if (!known(dev)) {
        set_errno(KELSIM_ERROR);
        return answer(0);
    }
    if (dev->ops == nullptr || dev->ops->write == nullptr)
        return answer(0);
    return answer(dev->ops->write(dev, arg<kel_off_t>(args, 1), arg<const void *>(args, 2), arg<kel_size_t>(args, 3)));
}

uintptr_t device_control(const uintptr_t *args)
{
    kel_device_t dev = arg<kel_device_t>(args, 0);
    if (!known(dev))
        return fail(KELSIM_ERROR);
    if (dev->ops == nullptr || dev->ops->control == nullptr)
        return fail(KELSIM_ENOSYS);
    return status(dev->ops->control(dev, arg<int>(args, 1), arg<void *>(args, 2)));
}

registrar device_calls{
    {_NRSYS_kel_device_init, device_init},
    {_NRSYS_kel_device_register, device_register},
    {_NRSYS_kel_device_control, device_control},
    {_NRSYS_kel_device_find, device_find},
    {_NRSYS_kel_device_open, device_open},
    {_NRSYS_kel_device_close, device_close},
    {_NRSYS_kel_device_read, device_read},
    {_NRSYS_kel_device_write, device_write},
};

}  // namespace

kel_err_t add(kel_device_t dev, const char *name, kel_uint16_t flags)
{
    if (dev == nullptr || name == nullptr || name[0] == '\0')
        return KELSIM_EINVAL;
    device_registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    for (const entry &e : r.entries)
        if (e.dev == dev || e.name == name)
            return KELSIM_EBUSY;
    r.entries.push_back(entry{name, dev});
    // The header carries the name as far as it fits; find matches the whole name.
    std::memset(dev->parent.name, 0, sizeof dev->parent.name);
    std::strncpy(dev->parent.name, name, sizeof dev->parent.name - 1);
    dev->parent.type = KEL_Object_Class_Device;
    dev->flag = flags;
    dev->open_flag = 0;
    dev->ref_count = 0;
    return KEL_OK;
}

}  // namespace kelsim::devices
