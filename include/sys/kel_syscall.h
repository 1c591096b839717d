/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file kel_syscall.h
 * @brief Kernel call numbers: the wire values shared with the kernel.
 */
#ifndef KEL_SYS_KEL_SYSCALL_H
#define KEL_SYS_KEL_SYSCALL_H

/**
 * @defgroup kel_syscall Kernel call numbers
 * @brief The first word of every kernel call.
 *
 * Every number keeps its place, reserved and unused ones included, so that
 * later values never move. What the kernel does for a number the library
 * does not issue is the kernel's (the hosted kernel answers `KELSIM_ENOSYS`).
 * @{
 */

/** @brief The kernel call numbers, 0 to 143 without gaps. */
enum
{
    _NRSYS_NONE = 0,                             /**< names no call */
    _NRSYS_exit = 1,                             /**< not issued by the library */
    _NRSYS_read = 2,                             /**< not issued by the library */
    _NRSYS_write = 3,                            /**< not issued by the library */
    _NRSYS_lseek = 4,                            /**< not issued by the library */
    _NRSYS_open = 5,                             /**< not issued by the library */
    _NRSYS_close = 6,                            /**< not issued by the library */
    _NRSYS_ioctl = 7,                            /**< not issued by the library */
    _NRSYS_fstat = 8,                            /**< not issued by the library */
    _NRSYS_poll = 9,                             /**< not issued by the library */
    _NRSYS_nanosleep = 10,                       /**< not issued by the library */
    _NRSYS_gettimeofday = 11,                    /**< not issued by the library */
    _NRSYS_settimeofday = 12,                    /**< not issued by the library */
    _NRSYS_exec = 13,                            /**< issued by exec() */
    _NRSYS_kill = 14,                            /**< issued by lwp_kill() */
    _NRSYS_getpid = 15,                          /**< not issued by the library */
    _NRSYS_getpriority = 16,                     /**< not issued by the library */
    _NRSYS_setpriority = 17,                     /**< not issued by the library */
    _NRSYS_sem_create = 18,                      /**< issued by kel_sem_create(), kel_sem_init() */
    _NRSYS_sem_delete = 19,                      /**< issued by kel_sem_delete(), kel_sem_detach() */
    _NRSYS_sem_take = 20,                        /**< issued by kel_sem_take() */
    _NRSYS_sem_release = 21,                     /**< issued by kel_sem_release() */
    _NRSYS_mutex_create = 22,                    /**< issued by kel_mutex_create(), kel_mutex_init() */
    _NRSYS_mutex_delete = 23,                    /**< issued by kel_mutex_delete(), kel_mutex_detach() */
    _NRSYS_mutex_take = 24,                      /**< issued by kel_mutex_take() */
    _NRSYS_mutex_release = 25,                   /**< issued by kel_mutex_release() */
    _NRSYS_event_create = 26,                    /**< issued by kel_event_create(), kel_event_init() */
    _NRSYS_event_delete = 27,                    /**< issued by kel_event_delete(), kel_event_detach() */
    _NRSYS_event_send = 28,                      /**< issued by kel_event_send() */
    _NRSYS_event_recv = 29,                      /**< issued by kel_event_recv() */
    _NRSYS_mb_create = 30,                       /**< issued by kel_mb_create(), kel_mb_init() */
    _NRSYS_mb_delete = 31,                       /**< issued by kel_mb_delete(), kel_mb_detach() */
    _NRSYS_mb_send = 32,                         /**< issued by kel_mb_send() */
    _NRSYS_mb_send_wait = 33,                    /**< issued by kel_mb_send_wait() */
    _NRSYS_mb_recv = 34,                         /**< issued by kel_mb_recv() */
    _NRSYS_mq_create = 35,                       /**< issued by kel_mq_create(), kel_mq_init() */
    _NRSYS_mq_delete = 36,                       /**< issued by kel_mq_delete(), kel_mq_detach() */
    _NRSYS_mq_send = 37,                         /**< issued by kel_mq_send() */
    _NRSYS_mq_urgent = 38,                       /**< issued by kel_mq_urgent() */
    _NRSYS_mq_recv = 39,                         /**< issued by kel_mq_recv() */
    _NRSYS_thread_create = 40,                   /**< issued by kel_thread_create() */
    _NRSYS_thread_delete = 41,                   /**< issued by kel_thread_delete() */
    _NRSYS_thread_startup = 42,                  /**< issued by kel_thread_startup() */
    _NRSYS_thread_self = 43,                     /**< issued by kel_thread_self() */
    _NRSYS_channel_open = 44,                    /**< issued by kel_channel_open() */
    _NRSYS_channel_close = 45,                   /**< issued by kel_channel_close() */
    _NRSYS_channel_send = 46,                    /**< issued by kel_channel_send() */
    /** issued by kel_channel_send_recv(), kel_channel_send_recv_timeout() */
    _NRSYS_channel_send_recv_timeout = 47,
    _NRSYS_channel_reply = 48,                   /**< issued by kel_channel_reply() */
    /** issued by kel_channel_peek(), kel_channel_recv(), kel_channel_recv_timeout() */
    _NRSYS_channel_recv_timeout = 49,
    _NRSYS_enter_critical = 50,                  /**< issued by kel_enter_critical() */
    _NRSYS_exit_critical = 51,                   /**< issued by kel_exit_critical() */
    _NRSYS_brk = 52,                             /**< not issued by the library */
    _NRSYS_mmap2 = 53,                           /**< not issued by the library */
    _NRSYS_munmap = 54,                          /**< not issued by the library */
    _NRSYS_shmget = 55,                          /**< issued by lwp_shmget() */
    _NRSYS_shmrm = 56,                           /**< issued by lwp_shmrm() */
    _NRSYS_shmat = 57,                           /**< issued by lwp_shmat() */
    _NRSYS_shmdt = 58,                           /**< issued by lwp_shmdt() */
    _NRSYS_kel_device_init = 59,                 /**< issued by kel_device_init() */
    _NRSYS_kel_device_register = 60,             /**< issued by kel_device_register() */
    _NRSYS_kel_device_control = 61,              /**< issued by kel_device_control() */
    _NRSYS_kel_device_find = 62,                 /**< issued by kel_device_find() */
    _NRSYS_kel_device_open = 63,                 /**< issued by kel_device_open() */
    _NRSYS_kel_device_close = 64,                /**< issued by kel_device_close() */
    _NRSYS_kel_device_read = 65,                 /**< issued by kel_device_read() */
    _NRSYS_kel_device_write = 66,                /**< issued by kel_device_write() */
    _NRSYS_stat = 67,                            /**< not issued by the library */
    _NRSYS_kel_thread_find = 68,                 /**< issued by kel_thread_find() */
    _NRSYS_accept = 69,                          /**< not issued by the library */
    _NRSYS_bind = 70,                            /**< not issued by the library */
    _NRSYS_shutdown = 71,                        /**< not issued by the library */
    _NRSYS_getpeername = 72,                     /**< not issued by the library */
    _NRSYS_getsockname = 73,                     /**< not issued by the library */
    _NRSYS_getsockopt = 74,                      /**< not issued by the library */
    _NRSYS_setsockopt = 75,                      /**< not issued by the library */
    _NRSYS_connect = 76,                         /**< not issued by the library */
    _NRSYS_listen = 77,                          /**< not issued by the library */
    _NRSYS_recv = 78,                            /**< not issued by the library */
    _NRSYS_recvfrom = 79,                        /**< not issued by the library */
    _NRSYS_send = 80,                            /**< not issued by the library */
    _NRSYS_sendto = 81,                          /**< not issued by the library */
    _NRSYS_socket = 82,                          /**< not issued by the library */
    _NRSYS_closesocket = 83,                     /**< issued by closesocket() */
    _NRSYS_getaddrinfo = 84,                     /**< issued by getaddrinfo() */
    _NRSYS_gethostbyname2_r = 85,                /**< issued by gethostbyname2_r() */
    _NRSYS_network_resv0 = 86,                   /**< reserved, not issued by the library */
    _NRSYS_network_resv1 = 87,                   /**< reserved, not issued by the library */
    _NRSYS_network_resv2 = 88,                   /**< reserved, not issued by the library */
    _NRSYS_network_resv3 = 89,                   /**< reserved, not issued by the library */
    _NRSYS_network_resv4 = 90,                   /**< reserved, not issued by the library */
    _NRSYS_network_resv5 = 91,                   /**< reserved, not issued by the library */
    _NRSYS_network_resv6 = 92,                   /**< reserved, not issued by the library */
    _NRSYS_network_resv7 = 93,                   /**< reserved, not issued by the library */
    _NRSYS_select = 94,                          /**< not issued by the library */
    _NRSYS__lock = 95,                           /**< not issued by the library */
    _NRSYS__unlock = 96,                         /**< not issued by the library */
    _NRSYS_kel_tick_get = 97,                    /**< issued by kel_tick_get() */
    _NRSYS_exit_group = 98,                      /**< not issued by the library */
    _NRSYS_kel_delayed_work_init = 99,           /**< not issued by the library */
    _NRSYS_kel_work_submit = 100,                /**< not issued by the library */
    _NRSYS_kel_wqueue_wakeup = 101,              /**< not issued by the library */
    _NRSYS_kel_thread_mdelay = 102,              /**< issued by kel_thread_mdelay() */
    _NRSYS_sigaction = 103,                      /**< not issued by the library */
    _NRSYS_sigprocmask = 104,                    /**< not issued by the library */
    _NRSYS_tkill = 105,                          /**< issued by lwp_tkill() */
    _NRSYS_thread_sigprocmask = 106,             /**< not issued by the library */
    _NRSYS_cacheflush = 107,                     /**< issued by cacheflush() */
    _NRSYS_kel_setaffinity = 108,                /**< not issued by the library */
    _NRSYS_kel_thread_resv1 = 109,               /**< reserved, not issued by the library */
    _NRSYS_waitpid = 110,                        /**< issued by waitpid() */
    _NRSYS_timer_create = 111,                   /**< issued by kel_system_timer_init() */
    _NRSYS_timer_delete = 112,                   /**< not issued by the library */
    _NRSYS_timer_start = 113,                    /**< issued by the timer service (re-arm) */
    _NRSYS_timer_stop = 114,                     /**< issued by the timer service (re-arm) */
    _NRSYS_timer_control = 115,                  /**< issued by the timer service (re-arm) */
    _NRSYS_getcwd = 116,                         /**< not issued by the library */
    _NRSYS_chdir = 117,                          /**< not issued by the library */
    _NRSYS_unlink = 118,                         /**< not issued by the library */
    _NRSYS_mkdir = 119,                          /**< not issued by the library */
    _NRSYS_rmdir = 120,                          /**< not issued by the library */
    _NRSYS_getdents = 121,                       /**< not issued by the library */
    _NRSYS_kel_get_errno = 122,                  /**< issued by kel_get_errno() */
    _NRSYS_set_thread_area = 123,                /**< not issued by the library */
    _NRSYS_set_tid_address = 124,                /**< not issued by the library */
    _NRSYS_access = 125,                         /**< not issued by the library */
    _NRSYS_pipe = 126,                           /**< not issued by the library */
    _NRSYS_clock_settime = 127,                  /**< not issued by the library */
    _NRSYS_clock_gettime = 128,                  /**< not issued by the library */
    _NRSYS_clock_getres = 129,                   /**< not issued by the library */
    _NRSYS_clone = 130,                          /**< not issued by the library */
    _NRSYS_futex = 131,                          /**< not issued by the library */
    _NRSYS_pmutex = 132,                         /**< not issued by the library */
    _NRSYS_dup = 133,                            /**< not issued by the library */
    _NRSYS_dup2 = 134,                           /**< not issued by the library */
    _NRSYS_rename = 135,                         /**< not issued by the library */
    _NRSYS_fork = 136,                           /**< not issued by the library */
    _NRSYS_execve = 137,                         /**< not issued by the library */
    _NRSYS_vfork = 138,                          /**< not issued by the library */
    _NRSYS_gettid = 139,                         /**< not issued by the library */
    _NRSYS_prlimit64 = 140,                      /**< not issued by the library */
    _NRSYS_getrlimit = 141,                      /**< not issued by the library */
    _NRSYS_setrlimit = 142,                      /**< not issued by the library */
    _NRSYS_SYSCALL_NR = 143,                     /**< the count of numbers; names no call */
};

/** @} */

#endif /* KEL_SYS_KEL_SYSCALL_H */
