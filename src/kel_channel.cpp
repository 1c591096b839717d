// SPDX-License-Identifier: Apache-2.0
// Channels: one kernel call each. The kernel has one send-and-wait and one
// receive call, both with a timeout; the forms without one pass -1 (block)
// or 0 (peek).
#include "kel.h"
#include "kel_gate.h"

using namespace kel;

int kel_channel_open(const char *name, int flags) { return kcall<int>(_NRSYS_channel_open, name, flags); }
kel_err_t kel_channel_close(int fd) { return kcall<kel_err_t>(_NRSYS_channel_close, fd); }
kel_err_t kel_channel_send(int fd, kel_channel_msg_t data) { return kcall<kel_err_t>(_NRSYS_channel_send, fd, data); }

kel_err_t kel_channel_send_recv(int fd, kel_channel_msg_t data, kel_channel_msg_t data_ret)
{ return kcall<kel_err_t>(_NRSYS_channel_send_recv_timeout, fd, data, data_ret, kel_int32_t{KEL_WAIT_FOREVER}); }
kel_err_t kel_channel_send_recv_timeout(int fd, kel_channel_msg_t data, kel_channel_msg_t data_ret, kel_int32_t time)
{ return kcall<kel_err_t>(_NRSYS_channel_send_recv_timeout, fd, data, data_ret, time); }

kel_err_t kel_channel_reply(int fd, kel_channel_msg_t data) { return kcall<kel_err_t>(_NRSYS_channel_reply, fd, data); }

kel_err_t kel_channel_recv(int fd, kel_channel_msg_t data)
{ return kcall<kel_err_t>(_NRSYS_channel_recv_timeout, fd, data, kel_int32_t{KEL_WAIT_FOREVER}); }
kel_err_t kel_channel_recv_timeout(int fd, kel_channel_msg_t data, kel_int32_t time)
{ return kcall<kel_err_t>(_NRSYS_channel_recv_timeout, fd, data, time); }
kel_err_t kel_channel_peek(int fd, kel_channel_msg_t data)
{ return kcall<kel_err_t>(_NRSYS_channel_recv_timeout, fd, data, kel_int32_t{0}); }
