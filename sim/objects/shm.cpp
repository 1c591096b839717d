// SPDX-License-Identifier: Apache-2.0
// Shared memory: segments by key within the process. Every segment is an
// anonymous host memory file, and every attach maps it afresh, so two
// attaches of one segment are two addresses onto the same bytes, and a
// detach names exactly one of them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <mutex>

#include "core/calls.h"
#include "core/kernel.h"

namespace kelsim {
namespace {

struct segment {
    size_t key;
    size_t size;
    int fd;
    int attaches = 0;
    bool removed = false;  // shmrm came while attached: freed by the last detach
};

struct shm_state {
    std::mutex lock;
    int next_id = 1;
    std::map<int, segment> segments;  // by id
    std::map<void *, int> mappings;   // attach address -> segment id
};

shm_state &shm() { return leaked<shm_state>(); }

void release(shm_state &s, std::map<int, segment>::iterator it)
{
    ::close(it->second.fd);
    s.segments.erase(it);
}

uintptr_t shmget_call(const uintptr_t *args)
{
    size_t key = arg<kel_size_t>(args, 0);
    size_t size = arg<kel_size_t>(args, 1);
    bool create = arg<int>(args, 2) != 0;
    shm_state &s = shm();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto &[id, seg] : s.segments)
        if (seg.key == key && !seg.removed)
            return size <= seg.size ? answer(id) : fail(KELSIM_EINVAL);
    if (!create)
        return fail(KELSIM_ERROR);
    if (size == 0)
        return fail(KELSIM_EINVAL);
    // A fresh memory file reads as zeros, which is the promise to the caller.
    int fd = ::memfd_create("kelsim-shm", MFD_CLOEXEC);
    if (fd < 0)
        return fail(KELSIM_ENOMEM);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return fail(KELSIM_ENOMEM);
    }
    int id = s.next_id++;
    s.segments.emplace(id, segment{key, size, fd});
    return answer(id);
}

uintptr_t shmrm_call(const uintptr_t *args)
{
    shm_state &s = shm();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.segments.find(arg<int>(args, 0));
    if (it == s.segments.end() || it->second.removed)
        return fail(KELSIM_ERROR);
    if (it->second.attaches == 0)
        release(s, it);
    else
        it->second.removed = true;
    return answer(0);
}

// The wanted address is only a hint: the host puts the mapping where it
// has room, and the answer says where that is.
uintptr_t shmat_call(const uintptr_t *args)
{
    shm_state &s = shm();
    std::lock_guard<std::mutex> g(s.lock);
    int id = arg<int>(args, 0);
    auto it = s.segments.find(id);
    if (it == s.segments.end() || it->second.removed)
        return refuse(KELSIM_ERROR);
    void *p = ::mmap(arg<void *>(args, 1), it->second.size, PROT_READ | PROT_WRITE, MAP_SHARED, it->second.fd, 0);
    if (p == MAP_FAILED)
        return refuse(KELSIM_ENOMEM);
    ++it->second.attaches;
    s.mappings.emplace(p, id);
    return answer(p);
}

uintptr_t shmdt_call(const uintptr_t *args)
{
    shm_state &s = shm();
    std::lock_guard<std::mutex> g(s.lock);
    auto m = s.mappings.find(arg<void *>(args, 0));
    if (m == s.mappings.end())
        return fail(KELSIM_ERROR);
    auto it = s.segments.find(m->second);
    ::munmap(m->first, it->second.size);
    s.mappings.erase(m);
    if (--it->second.attaches == 0 && it->second.removed)
        release(s, it);
    return answer(0);
}

registrar shm_calls{
    {_NRSYS_shmget, shmget_call},
    {_NRSYS_shmrm, shmrm_call},
    {_NRSYS_shmat, shmat_call},
    {_NRSYS_shmdt, shmdt_call},
};

}  // namespace
}  // namespace kelsim
