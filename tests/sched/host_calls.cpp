// SPDX-License-Identifier: Apache-2.0
// A kel thread waiting in a host call lets the other kel threads run.
//
//   host_calls pair [advance]  a kel thread receives on libkel's socket pair
//                              from one that first delays 100 ms: the
//                              message comes after 100 ticks (exactly, in
//                              virtual time); with `advance` the program
//                              moves virtual time itself, one advance of 100
//   host_calls poll|select     the same, the receiver waiting in poll or
//                              select first
//   host_calls pipe            a kel thread reads a pipe that a host thread
//                              writes only once a second kel thread has run
//   host_calls stdin           the same with fgets from standard input, a
//                              pipe
//   host_calls errno           a kel thread's recv fails after its receive
//                              time-out (EAGAIN) while another one's errno,
//                              set before its own sleep, stays its own
//   host_calls child           a kel thread reads a pipe that a child
//                              process writes after half a second: in
//                              virtual time the read holds the clock (tick 0
//                              at the end) and keeps the verdict back
//   host_calls unsent          a kel thread receives on the socket pair and
//                              nobody sends: in virtual time a verdict
//   host_calls deleted         a kel thread deleted while it waits in recv
//                              never runs again once the message comes
//
// Prints "ok <shape>", or what went wrong and exit status 1.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kel.h"
#include "kelsim.h"

namespace {

kel_sem_t first_done, second_done;
int ends[2];

kel_thread_t start(const char *name, void (*entry)(void *), uint8_t priority)
{
    kel_thread_t t = kel_thread_create(name, entry, nullptr, 65536, priority, 10);
    if (t == nullptr || kel_thread_startup(t) != KEL_OK) {
        std::printf("cannot start %s\n", name);
        std::_Exit(1);
    }
    return t;
}

int failed(const char *what)
{
    std::printf("%s\n", what);
    return 1;
}

// ---- pair ----
char received[8];
ssize_t received_size = -1;
kel_tick_t received_at;

enum class waits_in { recv, poll, select } receiver_waits = waits_in::recv;

void receiver(void *)
{
    if (receiver_waits == waits_in::poll) {
        pollfd ready{ends[1], POLLIN, 0};
        if (poll(&ready, 1, -1) != 1)
            std::printf("poll failed\n");
    } else if (receiver_waits == waits_in::select) {
        fd_set reads;
        FD_ZERO(&reads);
        FD_SET(ends[1], &reads);
        if (select(ends[1] + 1, &reads, nullptr, nullptr, nullptr) != 1 || !FD_ISSET(ends[1], &reads))
            std::printf("select failed\n");
    }
    // After a poll or select it is there already.
    received_size = recv(ends[1], received, sizeof received, receiver_waits == waits_in::recv ? 0 : MSG_DONTWAIT);
    received_at = kel_tick_get();
    kel_sem_release(first_done);
}

void sender(void *)
{
    kel_thread_mdelay(100);
    if (send(ends[0], "ping", 4, 0) != 4)
        std::printf("send failed: %s\n", std::strerror(errno));
}

int pair(bool advance)
{
    if (advance)
        kelsim_use_virtual_time(1);
    if (socketpair(AF_INET, SOCK_STREAM, 0, ends) != 0)
        return failed("no socket pair");
    first_done = kel_sem_create("received", 0, KEL_IPC_FLAG_FIFO);
    const kel_tick_t began = kel_tick_get();
    start("receiver", receiver, 10);
    start("sender", sender, 10);
    if (advance) {
        if (kelsim_advance(100) != KELSIM_OK)
            return failed("the advance did not settle");
        if (kel_sem_take(first_done, 0) != KEL_OK)
            return failed("nothing received by the end of the advance");
    } else {
        kel_sem_take(first_done, KEL_WAIT_FOREVER);
    }
    const kel_tick_t after = received_at - began;
    if (received_size != 4 || std::memcmp(received, "ping", 4) != 0)
        return failed("the message did not come whole");
    if (after < 100 || (kelsim_virtual_time() && after != 100)) {
        std::printf("received after %u ticks\n", static_cast<unsigned>(after));
        return 1;
    }
    std::printf("ok %s\n", receiver_waits == waits_in::poll ? "poll" : receiver_waits == waits_in::select ? "select" : "pair");
    return 0;
}

// ---- pipe ----
std::atomic<int> order{0};
int read_at = 0, other_ran_at = 0;

bool through_stdin = false;

void pipe_reader(void *)
{
    char line[8] = "";
    const bool got = through_stdin ? std::fgets(line, sizeof line, stdin) != nullptr : read(ends[0], line, 1) == 1;
    if (!got || line[0] != 'x')
        std::printf("the pipe gave nothing\n");
    read_at = ++order;
    kel_sem_release(first_done);
}

void other(void *)
{
    other_ran_at = ++order;
    kel_sem_release(second_done);
}

int pipe_shape(bool stdin_end)
{
    through_stdin = stdin_end;
    if (pipe(ends) != 0 || (stdin_end && dup2(ends[0], 0) != 0))
        return failed("no pipe");
    first_done = kel_sem_create("read", 0, KEL_IPC_FLAG_FIFO);
    second_done = kel_sem_create("other ran", 0, KEL_IPC_FLAG_FIFO);
    // The reader is the more urgent: only its wait in the host lets the
    // other one run.
    start("reader", pipe_reader, 5);
    start("other", other, 10);
    std::thread writer([] {
        kel_sem_take(second_done, KEL_WAIT_FOREVER);
        usleep(20000);
        if (write(ends[1], "x\n", 2) != 2)
            std::printf("cannot write the pipe\n");
    });
    kel_sem_take(first_done, KEL_WAIT_FOREVER);
    writer.join();
    if (other_ran_at != 1 || read_at != 2)
        return failed("the other thread did not run while the reader waited");
    std::printf("ok %s\n", stdin_end ? "stdin" : "pipe");
    return 0;
}

// ---- errno ----
ssize_t failed_size = 0;
int failed_errno = 0, kept_errno = 0;

void times_out(void *)
{
    char byte;
    errno = 0;
    failed_size = recv(ends[0], &byte, 1, 0);
    failed_errno = errno;
    kel_sem_release(first_done);
}

void keeps_its_errno(void *)
{
    close(-1);  // EBADF
    usleep(1000);
    kept_errno = errno;
    kel_sem_release(second_done);
}

int errno_shape()
{
    ends[0] = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{0, 50000};
    if (ends[0] < 0 || bind(ends[0], reinterpret_cast<sockaddr *>(&here), sizeof here) != 0 ||
        setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return failed("no socket");
    first_done = kel_sem_create("timed out", 0, KEL_IPC_FLAG_FIFO);
    second_done = kel_sem_create("slept", 0, KEL_IPC_FLAG_FIFO);
    start("times out", times_out, 10);
    start("keeps errno", keeps_its_errno, 10);
    kel_sem_take(first_done, KEL_WAIT_FOREVER);
    kel_sem_take(second_done, KEL_WAIT_FOREVER);
    if (failed_size != -1 || (failed_errno != EAGAIN && failed_errno != EWOULDBLOCK)) {
        std::printf("recv answered %zd, errno %d\n", failed_size, failed_errno);
        return 1;
    }
    if (kept_errno != EBADF) {
        std::printf("errno after the sleep: %d\n", kept_errno);
        return 1;
    }
    std::printf("ok errno\n");
    return 0;
}

// ---- child ----
void child_reader(void *)
{
    char byte = 0;
    if (read(ends[0], &byte, 1) != 1 || byte != 'x')
        std::printf("the pipe gave nothing\n");
    kel_sem_release(first_done);
}

int child_shape()
{
    if (pipe(ends) != 0)
        return failed("no pipe");
    const pid_t child = fork();
    if (child == 0) {
        usleep(500000);
        _exit(write(ends[1], "x", 1) == 1 ? 0 : 1);
    }
    close(ends[1]);
    first_done = kel_sem_create("read", 0, KEL_IPC_FLAG_FIFO);
    start("reader", child_reader, 10);
    kel_sem_take(first_done, KEL_WAIT_FOREVER);
    if (kel_tick_get() != 0)
        return failed("the clock moved while the reader waited for the child");
    std::printf("ok child\n");
    return 0;
}

// ---- unsent ----
int unsent_shape()
{
    if (socketpair(AF_INET, SOCK_STREAM, 0, ends) != 0)
        return failed("no socket pair");
    first_done = kel_sem_create("received", 0, KEL_IPC_FLAG_FIFO);
    start("receiver", receiver, 10);
    kel_sem_take(first_done, KEL_WAIT_FOREVER);
    return failed("received what nobody sent");
}

// ---- deleted ----
std::atomic<int> ran_after_recv{0};

void deleted_receiver(void *)
{
    char byte;
    kel_sem_release(second_done);
    if (recv(ends[1], &byte, 1, 0) >= 0)
        ++ran_after_recv;
    kel_sem_release(first_done);
}

int deleted_shape()
{
    if (socketpair(AF_INET, SOCK_STREAM, 0, ends) != 0)
        return failed("no socket pair");
    first_done = kel_sem_create("received", 0, KEL_IPC_FLAG_FIFO);
    second_done = kel_sem_create("receiving", 0, KEL_IPC_FLAG_FIFO);
    kel_thread_t victim = start("victim", deleted_receiver, 10);
    // Under the parallel scheduler it runs on its own: in virtual time the
    // delay ends only once it waits in recv (in real time, most likely so).
    kel_sem_take(second_done, KEL_WAIT_FOREVER);
    kel_thread_mdelay(10);
    if (kel_thread_delete(victim) != KEL_OK)
        return failed("cannot delete the receiver");
    if (send(ends[0], "x", 1, 0) != 1)
        return failed("cannot send");
    if (kel_sem_take(first_done, 50) == KEL_OK || ran_after_recv != 0)
        return failed("the deleted thread ran on after its recv");
    std::printf("ok deleted\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *shape = argc > 1 ? argv[1] : "";
    const bool advance = argc > 2 && std::strcmp(argv[2], "advance") == 0;
    if (std::strcmp(shape, "pair") == 0)
        return pair(advance);
    if (std::strcmp(shape, "poll") == 0 || std::strcmp(shape, "select") == 0) {
        receiver_waits = std::strcmp(shape, "poll") == 0 ? waits_in::poll : waits_in::select;
        return pair(advance);
    }
    if (std::strcmp(shape, "pipe") == 0 || std::strcmp(shape, "stdin") == 0)
        return pipe_shape(std::strcmp(shape, "stdin") == 0);
    if (std::strcmp(shape, "errno") == 0)
        return errno_shape();
    if (std::strcmp(shape, "child") == 0)
        return child_shape();
    if (std::strcmp(shape, "unsent") == 0)
        return unsent_shape();
    if (std::strcmp(shape, "deleted") == 0)
        return deleted_shape();
    std::fprintf(stderr, "usage: host_calls pair|poll|select [advance] | pipe | stdin | errno | child | unsent | deleted\n");
    return 2;
}
