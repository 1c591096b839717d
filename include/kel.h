/*
 * kel native interface: threads and the tick, processes, typed IPC handles,
 * channels, timers, devices, memory, text and assertions.
 *
 * Every kernel service is one function around one kernel call: the kernel's
 * answer comes back unchanged. Nothing here sets errno.
 */
#ifndef KEL_KEL_H
#define KEL_KEL_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Threads, ticks and scheduling ---- */
KEL_API kel_tick_t   kel_tick_get(void);
KEL_API kel_tick_t   kel_tick_from_millisecond(kel_int32_t ms);
KEL_API kel_err_t    kel_thread_mdelay(kel_int32_t ms);
KEL_API kel_thread_t kel_thread_find(char *name);
KEL_API kel_thread_t kel_thread_create(const char *name, void (*entry)(void *parameter),
                                       void *parameter, kel_uint32_t stack_size,
                                       kel_uint8_t priority, kel_uint32_t tick);
KEL_API kel_err_t    kel_thread_startup(kel_thread_t thread);
KEL_API kel_thread_t kel_thread_self(void);
KEL_API kel_err_t    kel_thread_delete(kel_thread_t thread);
KEL_API void         kel_enter_critical(void);
KEL_API void         kel_exit_critical(void);

/* ---- Processes, signals, shared memory, cache and error number ---- */
KEL_API int       lwp_shmget(size_t key, size_t size, int create);
KEL_API int       lwp_shmrm(int id);
KEL_API void     *lwp_shmat(int id, void *shm_vaddr);
KEL_API int       lwp_shmdt(void *shm_vaddr);
KEL_API int       exec(char *filename, int argc, char **argv, char **envp);
KEL_API int       lwp_kill(pid_t pid, int sig);
KEL_API int       lwp_tkill(int tid, int sig);
KEL_API pid_t     waitpid(pid_t pid, int *status, int options);
KEL_API kel_err_t kel_get_errno(void);
KEL_API int       cacheflush(void *addr, int size, int cache);

/* ---- Typed IPC handles ---- */
KEL_API kel_sem_t kel_sem_create(const char *name, kel_uint32_t value, kel_uint8_t flag);
KEL_API kel_err_t kel_sem_init(kel_sem_t sem, const char *name, kel_uint32_t value, kel_uint8_t flag);
KEL_API kel_err_t kel_sem_delete(kel_sem_t sem);
KEL_API kel_err_t kel_sem_detach(kel_sem_t sem);
KEL_API kel_err_t kel_sem_take(kel_sem_t sem, kel_int32_t time);
KEL_API kel_err_t kel_sem_release(kel_sem_t sem);

KEL_API kel_mutex_t kel_mutex_create(const char *name, kel_uint8_t flag);
KEL_API kel_err_t   kel_mutex_init(kel_mutex_t mutex, const char *name, kel_uint8_t flag);
KEL_API kel_err_t   kel_mutex_delete(kel_mutex_t mutex);
KEL_API kel_err_t   kel_mutex_detach(kel_mutex_t mutex);
KEL_API kel_err_t   kel_mutex_take(kel_mutex_t mutex, kel_int32_t time);
KEL_API kel_err_t   kel_mutex_release(kel_mutex_t mutex);

KEL_API kel_event_t kel_event_create(const char *name, kel_uint8_t flag);
KEL_API kel_err_t   kel_event_init(kel_event_t event, const char *name, kel_uint8_t flag);
KEL_API kel_err_t   kel_event_delete(kel_event_t event);
KEL_API kel_err_t   kel_event_detach(kel_event_t event);
KEL_API kel_err_t   kel_event_send(kel_event_t event, kel_uint32_t set);
KEL_API kel_err_t   kel_event_recv(kel_event_t event, kel_uint32_t set, kel_uint8_t opt,
                                   kel_int32_t timeout, kel_uint32_t *recved);

KEL_API kel_mailbox_t kel_mb_create(const char *name, kel_size_t size, kel_uint8_t flag);
KEL_API kel_err_t     kel_mb_init(kel_mailbox_t mb, const char *name, void *msgpool,
                                  kel_size_t size, kel_uint8_t flag);
KEL_API kel_err_t     kel_mb_delete(kel_mailbox_t mb);
KEL_API kel_err_t     kel_mb_detach(kel_mailbox_t mb);
KEL_API kel_err_t     kel_mb_send(kel_mailbox_t mb, kel_ubase_t value);
KEL_API kel_err_t     kel_mb_send_wait(kel_mailbox_t mb, kel_ubase_t value, kel_int32_t timeout);
KEL_API kel_err_t     kel_mb_recv(kel_mailbox_t mb, kel_ubase_t *value, kel_int32_t timeout);

KEL_API kel_mq_t  kel_mq_create(const char *name, kel_size_t msg_size, kel_size_t max_msgs,
                                kel_uint8_t flag);
KEL_API kel_err_t kel_mq_init(kel_mq_t mq, const char *name, void *msgpool, kel_size_t msg_size,
                              kel_size_t pool_size, kel_uint8_t flag);
KEL_API kel_err_t kel_mq_delete(kel_mq_t mq);
KEL_API kel_err_t kel_mq_detach(kel_mq_t mq);
KEL_API kel_err_t kel_mq_send(kel_mq_t mq, const void *buffer, kel_size_t size);
KEL_API kel_err_t kel_mq_urgent(kel_mq_t mq, const void *buffer, kel_size_t size);
KEL_API kel_err_t kel_mq_recv(kel_mq_t mq, void *buffer, kel_size_t size, kel_int32_t timeout);

/* ---- Channels ---- */
struct chbuf
{
    void  *buf;
    size_t length;
};

struct kel_channel_msg
{
    void *sender;  /* opaque to the library */
    int   type;    /* agreed between the kernel and applications */
    union
    {
        struct chbuf b;
        void        *d;  /* one datum in place of a buffer; overlays b.buf */
    } u;
};
typedef struct kel_channel_msg  kel_channel_msg;
typedef struct kel_channel_msg *kel_channel_msg_t;

KEL_API int       kel_channel_open(const char *name, int flags);
KEL_API kel_err_t kel_channel_close(int fd);
KEL_API kel_err_t kel_channel_send(int fd, kel_channel_msg_t data);
KEL_API kel_err_t kel_channel_send_recv(int fd, kel_channel_msg_t data, kel_channel_msg_t data_ret);
KEL_API kel_err_t kel_channel_send_recv_timeout(int fd, kel_channel_msg_t data,
                                                kel_channel_msg_t data_ret, kel_int32_t time);
KEL_API kel_err_t kel_channel_reply(int fd, kel_channel_msg_t data);
KEL_API kel_err_t kel_channel_recv(int fd, kel_channel_msg_t data);
KEL_API kel_err_t kel_channel_recv_timeout(int fd, kel_channel_msg_t data, kel_int32_t time);
KEL_API kel_err_t kel_channel_peek(int fd, kel_channel_msg_t data);

#if UINTPTR_MAX == 0xFFFFFFFFu
KEL_STATIC_ASSERT(chbuf_size,       sizeof(struct chbuf) == 8);
KEL_STATIC_ASSERT(channel_msg_size, sizeof(struct kel_channel_msg) == 16);
KEL_STATIC_ASSERT(channel_sender,   offsetof(struct kel_channel_msg, sender) == 0);
KEL_STATIC_ASSERT(channel_type,     offsetof(struct kel_channel_msg, type) == 4);
KEL_STATIC_ASSERT(channel_u,        offsetof(struct kel_channel_msg, u) == 8);
KEL_STATIC_ASSERT(channel_buf,      offsetof(struct kel_channel_msg, u.b.buf) == 8);
KEL_STATIC_ASSERT(channel_length,   offsetof(struct kel_channel_msg, u.b.length) == 12);
KEL_STATIC_ASSERT(channel_d,        offsetof(struct kel_channel_msg, u.d) == 8);
#endif

/* ---- Timers ---- */
KEL_API void        kel_timer_init(kel_timer_t timer, const char *name,
                                   void (*timeout)(void *parameter), void *parameter,
                                   kel_tick_t time, kel_uint8_t flag);
KEL_API kel_timer_t kel_timer_create(const char *name, void (*timeout)(void *parameter),
                                     void *parameter, kel_tick_t time, kel_uint8_t flag);
KEL_API kel_err_t   kel_timer_detach(kel_timer_t timer);
KEL_API kel_err_t   kel_timer_delete(kel_timer_t timer);
KEL_API kel_err_t   kel_timer_start(kel_timer_t timer);
KEL_API kel_err_t   kel_timer_stop(kel_timer_t timer);
KEL_API kel_err_t   kel_timer_control(kel_timer_t timer, int cmd, void *arg);
KEL_API void        kel_system_timer_init(kel_uint32_t timer_stack_size);
KEL_API void        kel_soft_timer_check(void);

/* ---- Devices ---- */
KEL_API kel_err_t    kel_device_init(kel_device_t dev);
KEL_API kel_err_t    kel_device_register(kel_device_t dev, const char *name, kel_uint16_t flags);
KEL_API kel_err_t    kel_device_control(kel_device_t dev, int cmd, void *arg);
KEL_API kel_device_t kel_device_find(const char *name);
KEL_API kel_err_t    kel_device_open(kel_device_t dev, kel_uint16_t oflag);
KEL_API kel_err_t    kel_device_close(kel_device_t dev);
KEL_API kel_size_t   kel_device_read(kel_device_t dev, kel_off_t pos, void *buffer, kel_size_t size);
KEL_API kel_size_t   kel_device_write(kel_device_t dev, kel_off_t pos, const void *buffer,
                                      kel_size_t size);

/* ---- Memory ---- */
KEL_API void *kel_malloc(kel_size_t nbytes);
KEL_API void  kel_free(void *ptr);
KEL_API void *kel_realloc(void *ptr, kel_size_t nbytes);
KEL_API void *kel_calloc(kel_size_t count, kel_size_t size);
KEL_API void *kel_malloc_align(kel_size_t size, kel_size_t align);
KEL_API void  kel_free_align(void *ptr);

/* ---- Text, formatted output and assertions ---- */
KEL_API char        *kel_strdup(const char *s);
KEL_API char        *kel_strstr(const char *s1, const char *s2);
KEL_API kel_int32_t  kel_strcmp(const char *cs, const char *ct);
KEL_API kel_size_t   kel_strlen(const char *src);
KEL_API kel_int32_t  kel_strncmp(const char *cs, const char *ct, kel_ubase_t count);
KEL_API char        *kel_strncpy(char *dest, const char *src, kel_ubase_t n);
KEL_API kel_uint32_t kel_strcasecmp(const char *a, const char *b);
KEL_API void        *kel_memset(void *src, int c, kel_ubase_t n);
KEL_API void        *kel_memcpy(void *dest, const void *src, kel_ubase_t n);
KEL_API kel_int32_t  kel_memcmp(const void *cs, const void *ct, kel_ubase_t count);
KEL_API void        *kel_memmove(void *dest, const void *src, kel_ubase_t n);

KEL_API kel_int32_t kel_snprintf(char *buf, kel_size_t size, const char *format, ...) KEL_PRINTF(3, 4);
KEL_API kel_int32_t kel_sprintf(char *buf, const char *format, ...) KEL_PRINTF(2, 3);
KEL_API kel_int32_t kel_vsnprintf(char *buf, kel_size_t size, const char *fmt, va_list args);
KEL_API void        kel_kprintf(const char *fmt, ...) KEL_PRINTF(1, 2);
KEL_API void        kel_assert_handler(const char *ex_string, const char *func,
                                       kel_size_t line) KEL_NORETURN;

/* Reports a failed expression with its text, the enclosing function and the
 * line, then ends the process. */
#define KEL_ASSERT(EX)                                              \
    do {                                                            \
        if (!(EX))                                                  \
            kel_assert_handler(#EX, __func__, (kel_size_t)__LINE__); \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* KEL_KEL_H */
