// SPDX-License-Identifier: Apache-2.0
// Devices: one kernel call each. The record's address, or the handle that
// find answered, goes to the kernel as it is; the library never reads it.
#include "kel.h"
#include "kel_gate.h"

using namespace kel;

kel_err_t kel_device_init(kel_device_t dev) { return kcall<kel_err_t>(_NRSYS_kel_device_init, dev); }
kel_err_t kel_device_register(kel_device_t dev, const char *name, kel_uint16_t flags)
{ return kcall<kel_err_t>(_NRSYS_kel_device_register, dev, name, flags); }
kel_err_t kel_device_control(kel_device_t dev, int cmd, void *arg)
{ return kcall<kel_err_t>(_NRSYS_kel_device_control, dev, cmd, arg); }
kel_device_t kel_device_find(const char *name) { return kcall<kel_device_t>(_NRSYS_kel_device_find, name); }
kel_err_t kel_device_open(kel_device_t dev, kel_uint16_t oflag) { return kcall<kel_err_t>(_NRSYS_kel_device_open, dev, oflag); }
kel_err_t kel_device_close(kel_device_t dev) { return kcall<kel_err_t>(_NRSYS_kel_device_close, dev); }
kel_size_t kel_device_read(kel_device_t dev, kel_off_t pos, void *buffer, kel_size_t size)
{ return kcall<kel_size_t>(_NRSYS_kel_device_read, dev, pos, buffer, size); }
kel_size_t kel_device_write(kel_device_t dev, kel_off_t pos, const void *buffer, kel_size_t size)
{ return kcall<kel_size_t>(_NRSYS_kel_device_write, dev, pos, buffer, size); }
