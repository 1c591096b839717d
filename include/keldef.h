/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file keldef.h
 * @brief Base definitions: scalar types, statuses, ticks, the list link, the
 * kernel object header, the typed IPC handle, and the timer and device records.
 *
 * Records shared with the kernel or laid out by applications have fixed
 * layouts; where pointers are 32 bits wide every offset is pinned at compile
 * time at the end of this header.
 */
#ifndef KEL_KELDEF_H
#define KEL_KELDEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup kel_base Types, statuses and time
 * @brief The version, the scalar types, the statuses the library produces,
 *        and the tick.
 *
 * A status (kel_err_t) of #KEL_OK is success. The library itself produces
 * only #KEL_FAILED, #KEL_BAD_HANDLE and the -1 of kel_timer_stop(); every
 * other value is the kernel's status, passed through unchanged (on the
 * hosted kernel the negative `KELSIM_*` codes of docs/hosted-kernel.md).
 * No function of the native interface sets `errno`.
 *
 * Timeouts are signed tick counts: #KEL_WAIT_FOREVER (-1) waits without
 * limit, 0 does not wait, n > 0 waits at most n ticks.
 * @{
 */

/** @name Version
 * The version of these headers and of the library they describe, for
 * compile-time tests such as `#if KEL_VERSION_MAJOR > 0`. The build refuses
 * to configure when these differ from the project's version.
 * @{ */
/** Major version. */
#define KEL_VERSION_MAJOR  0
/** Minor version. */
#define KEL_VERSION_MINOR  2
/** Patch version. */
#define KEL_VERSION_PATCH  0
/** The whole version as a string, "MAJOR.MINOR.PATCH". */
#define KEL_VERSION_STRING "0.2.0"
/** @} */

/**
 * @def KEL_API
 * Marks a function of the native interface, exported from libkel.so;
 * everything else in the library is hidden.
 * @def KEL_NORETURN
 * The function never returns.
 * @def KEL_PRINTF
 * printf-style argument checking: parameter @p fmt is the format, the values
 * start at parameter @p args.
 */
#if defined(__GNUC__)
#define KEL_API __attribute__((visibility("default")))
#define KEL_NORETURN __attribute__((noreturn))
#define KEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KEL_API
#define KEL_NORETURN
#define KEL_PRINTF(fmt, args)
#endif

typedef int32_t  kel_int32_t;   /**< signed 32-bit integer */
typedef uint8_t  kel_uint8_t;   /**< unsigned 8-bit integer */
typedef uint16_t kel_uint16_t;  /**< unsigned 16-bit integer */
typedef uint32_t kel_uint32_t;  /**< unsigned 32-bit integer */
typedef int32_t  kel_base_t;    /**< signed machine word (32 bits) */
typedef uint32_t kel_ubase_t;   /**< unsigned machine word (32 bits) */
typedef uint32_t kel_size_t;    /**< unsigned 32-bit size */
typedef int32_t  kel_off_t;     /**< signed 32-bit device position */
typedef int32_t  kel_err_t;     /**< status: 0 is success, see @ref kel_base */
typedef uint32_t kel_tick_t;    /**< tick count; 1000 per second, wraps modulo 2^32 */

#define KEL_OK          0  /**< success */
/** An IPC `_init` call whose object the kernel did not create, or
 *  kel_mq_init() with a message size of 0. */
#define KEL_FAILED      1
/** A typed handle that is null, empty or of another family (no kernel call
 *  was made); also kel_timer_start() before the timer service is up. */
#define KEL_BAD_HANDLE  8

#define KEL_TICK_PER_SECOND 1000         /**< ticks per second */
#define KEL_TICK_MAX        0xFFFFFFFFu  /**< no deadline; waiting forever in tick form */
#define KEL_WAIT_FOREVER    (-1)         /**< timeout that waits without limit */

/** @} */

/**
 * @defgroup kel_list Lists
 * @brief The circular doubly linked list link and its operations (kelservice.h).
 * @{
 */

/**
 * @brief Link of a circular doubly linked list (8 bytes on the target).
 *
 * An empty list head, or a link in no list, points to itself in both fields.
 * The caller owns the storage; while a link is in a list the list points into it.
 */
struct kel_list_node
{
    struct kel_list_node *next;  /**< following link (offset 0) */
    struct kel_list_node *prev;  /**< preceding link (offset 4) */
};
typedef struct kel_list_node kel_list_t;  /**< a list link or list head */

/** @} */

/**
 * @defgroup kel_object Kernel objects
 * @brief The kernel object header and the kernel's object classes.
 *
 * The header stands first in the timer and device records. The library
 * never reads or writes a device's header; of a timer's it uses only the
 * `flag` byte, which holds the timer flags.
 * @{
 */

#define KEL_NAME_MAX 8  /**< size of an object name, terminating NUL included */

/** @brief Kernel object header (20 bytes), first in the timer and device records. */
struct kel_object
{
    char        name[KEL_NAME_MAX];  /**< object name (offset 0) */
    kel_uint8_t type;                /**< object class (offset 8) */
    kel_uint8_t flag;                /**< object flags (offset 9); timer flags in a timer */
    kel_list_t  list;                /**< the kernel's link (offset 12) */
};
typedef struct kel_object *kel_object_t;  /**< pointer to an object header */

/** @brief The kernel's object classes; a typed IPC handle holds 0 or 2 to 6. */
enum kel_object_class_type
{
    KEL_Object_Class_Null         = 0x00,  /**< no object: an empty typed handle */
    KEL_Object_Class_Thread       = 0x01,  /**< thread */
    KEL_Object_Class_Semaphore    = 0x02,  /**< semaphore handle */
    KEL_Object_Class_Mutex        = 0x03,  /**< mutex handle */
    KEL_Object_Class_Event        = 0x04,  /**< event handle */
    KEL_Object_Class_MailBox      = 0x05,  /**< mailbox handle */
    KEL_Object_Class_MessageQueue = 0x06,  /**< message queue handle */
    KEL_Object_Class_MemHeap      = 0x07,  /**< memory heap */
    KEL_Object_Class_MemPool      = 0x08,  /**< memory pool */
    KEL_Object_Class_Device       = 0x09,  /**< device */
    KEL_Object_Class_Timer        = 0x0a,  /**< kernel timer */
    KEL_Object_Class_Module       = 0x0b,  /**< module */
    KEL_Object_Class_Channel      = 0x0c,  /**< channel */
    KEL_Object_Class_Custom       = 0x0d,  /**< custom object */
    KEL_Object_Class_Unknown      = 0x0e,  /**< unknown class */
    KEL_Object_Class_Static       = 0x80   /**< flag bit: statically allocated object */
};
typedef enum kel_object_class_type kel_object_class_type;  /**< see enum kel_object_class_type */

/** @} */

/**
 * @addtogroup kel_ipc
 * @{
 */

/**
 * @brief Typed IPC handle (8 bytes): the kernel's handle and its family.
 *
 * Null, empty and mismatched handles are refused in user space with
 * #KEL_BAD_HANDLE. A handle from an `_create` call is a heap record owned by
 * the caller until the matching `_delete` succeeds; one filled by `_init`
 * lives in the caller's storage. Only `_create`, `_init` and `_detach`
 * write it. A zero-filled record is a valid empty handle.
 */
struct kel_user_ipc
{
    int   type;  /**< a kel_object_class_type value; 0 when empty (offset 0) */
    void *data;  /**< the kernel's opaque handle; null when empty (offset 4) */
};
typedef struct kel_user_ipc kel_user_ipc;  /**< see struct kel_user_ipc */

typedef kel_user_ipc *kel_sem_t;      /**< semaphore handle */
typedef kel_user_ipc *kel_mutex_t;    /**< mutex handle */
typedef kel_user_ipc *kel_event_t;    /**< event handle */
typedef kel_user_ipc *kel_mailbox_t;  /**< mailbox handle */
typedef kel_user_ipc *kel_mq_t;       /**< message queue handle */

/** @name Creation flag of the IPC objects
 * The `flag` of every `_create` and `_init` call: the order in which the
 * kernel serves the threads that wait on the object.
 * @{ */
#define KEL_IPC_FLAG_FIFO 0x00  /**< in the order they began to wait */
#define KEL_IPC_FLAG_PRIO 0x01  /**< the most urgent thread first */
/** @} */

/** @name kel_event_recv() options
 * Exactly one of #KEL_EVENT_FLAG_AND and #KEL_EVENT_FLAG_OR, with
 * #KEL_EVENT_FLAG_CLEAR or without; a completion waits with OR | CLEAR (6).
 * @{ */
#define KEL_EVENT_FLAG_AND   0x01  /**< wait for every bit of the set */
#define KEL_EVENT_FLAG_OR    0x02  /**< wait for any bit of the set */
#define KEL_EVENT_FLAG_CLEAR 0x04  /**< the received bits are cleared on return */
/** @} */

/** @} */

/**
 * @addtogroup kel_channel
 * @{
 */

/** kel_channel_open() flag: make the channel when none of that name exists. */
#define KEL_CHANNEL_FLAG_CREATE 0x01

/** @} */

/**
 * @addtogroup kel_thread
 * @{
 */

/** The kernel's thread record: opaque, the library only passes its address. */
struct kel_thread;
/** Thread handle: opaque, null means no thread. Owned by the kernel. */
typedef struct kel_thread *kel_thread_t;

/** @} */

/**
 * @addtogroup kel_timer
 * @{
 */

/** @name Timer flags, kept in kel_timer::parent.flag
 * @{ */
#define KEL_TIMER_ACTIVE   0x01  /**< linked by start; stays set while the function runs */
#define KEL_TIMER_PERIODIC 0x02  /**< restarted by the sweep after the function returns */
#define KEL_TIMER_ONE_SHOT 0x00  /**< no #KEL_TIMER_PERIODIC: fires once per start */
/** @} */

/** @name kel_timer_control() commands
 * The first four are also the commands of the kernel timer's control call
 * (#_NRSYS_timer_control), which the timer service issues with
 * #KEL_TIMER_SET_TIME.
 * @{ */
#define KEL_TIMER_SET_TIME      0x0  /**< `arg` points to the new time (kel_tick_t), used from the next start */
#define KEL_TIMER_GET_TIME      0x1  /**< `arg` points to a kel_tick_t that receives the time */
#define KEL_TIMER_SET_ONESHOT   0x2  /**< clears #KEL_TIMER_PERIODIC; `arg` unused */
#define KEL_TIMER_SET_PERIODIC  0x3  /**< sets #KEL_TIMER_PERIODIC; `arg` unused */
#define KEL_TIMER_GET_FUNC      0x5  /**< `arg` points to a function pointer that receives the function */
#define KEL_TIMER_SET_FUNC      0x6  /**< `arg` is the new function */
#define KEL_TIMER_GET_PARAMETER 0x7  /**< `arg` points to a `void *` that receives the parameter */
#define KEL_TIMER_SET_PARAMETER 0x8  /**< `arg` is the new parameter */
/** @} */

/**
 * @brief Software timer record (44 bytes).
 *
 * Lives in the caller's storage (kel_timer_init()) or on the heap
 * (kel_timer_create()). While the timer is started the process-wide timer
 * list points into the record, so it must stay valid until the timer is
 * stopped, detached, deleted or has fired. Change it only through the timer
 * calls.
 */
struct kel_timer
{
    struct kel_object parent;            /**< header; only its `flag` byte is used: the timer flags */
    kel_list_t        row[1];            /**< link in the timer list; points to itself when not listed */
    void (*timeout_func)(void *parameter);  /**< called with #parameter when the timer fires */
    void             *parameter;         /**< argument of #timeout_func */
    kel_tick_t        init_tick;         /**< ticks from each start to the deadline; below 0x7FFFFFFF */
    kel_tick_t        timeout_tick;      /**< absolute deadline, written by each start; 0 after set-up */
};
typedef struct kel_timer *kel_timer_t;  /**< timer handle: pointer to the record */

/** @} */

/**
 * @addtogroup kel_device
 * @{
 */

/** @brief Device classes (32-bit enumeration); their meaning is the kernel's. */
enum kel_device_class_type
{
    KEL_Device_Class_Char = 0,       /**< character device */
    KEL_Device_Class_Block,          /**< block device */
    KEL_Device_Class_NetIf,          /**< network interface */
    KEL_Device_Class_MTD,            /**< memory technology device */
    KEL_Device_Class_CAN,            /**< CAN bus */
    KEL_Device_Class_RTC,            /**< real-time clock */
    KEL_Device_Class_Sound,          /**< sound device */
    KEL_Device_Class_Graphic,        /**< graphic device */
    KEL_Device_Class_I2CBUS,         /**< I2C bus */
    KEL_Device_Class_USBDevice,      /**< USB device */
    KEL_Device_Class_USBHost,        /**< USB host */
    KEL_Device_Class_SPIBUS,         /**< SPI bus */
    KEL_Device_Class_SPIDevice,      /**< SPI device */
    KEL_Device_Class_SDIO,           /**< SDIO device */
    KEL_Device_Class_PM,             /**< power management */
    KEL_Device_Class_Pipe,           /**< pipe */
    KEL_Device_Class_Portal,         /**< portal */
    KEL_Device_Class_Timer,          /**< timer device */
    KEL_Device_Class_Miscellaneous,  /**< miscellaneous device */
    KEL_Device_Class_Sensor,         /**< sensor */
    KEL_Device_Class_Touch,          /**< touch device */
    KEL_Device_Class_PHY,            /**< PHY */
    KEL_Device_Class_Unknown         /**< unknown class */
};
typedef enum kel_device_class_type kel_device_class_type;  /**< see enum kel_device_class_type */

/** @brief A device's wait queue (12 bytes); its contents are the kernel's. */
struct kel_wqueue
{
    kel_uint32_t flag;          /**< queue flags (offset 0) */
    kel_list_t   waiting_list;  /**< waiting threads (offset 4) */
};
typedef struct kel_wqueue kel_wqueue_t;  /**< see struct kel_wqueue */

struct kel_device;
/** Device handle: a record's address, never read by the library. */
typedef struct kel_device *kel_device_t;

/**
 * @brief A device's operation table (24 bytes), filled by the device's owner.
 *
 * The kernel calls these for the device calls; on the hosted kernel they
 * run on the calling thread, and a missing entry behaves as success (0
 * bytes for read and write) except `control`, which answers `KELSIM_ENOSYS`.
 */
struct kel_device_ops
{
    kel_err_t  (*init)   (kel_device_t dev);  /**< for kel_device_init() */
    kel_err_t  (*open)   (kel_device_t dev, kel_uint16_t oflag);  /**< for kel_device_open() */
    kel_err_t  (*close)  (kel_device_t dev);  /**< for kel_device_close() */
    kel_size_t (*read)   (kel_device_t dev, kel_off_t pos, void *buffer, kel_size_t size);  /**< for kel_device_read(): bytes read */
    kel_size_t (*write)  (kel_device_t dev, kel_off_t pos, const void *buffer, kel_size_t size);  /**< for kel_device_write(): bytes written */
    kel_err_t  (*control)(kel_device_t dev, int cmd, void *args);  /**< for kel_device_control() */
};
typedef struct kel_device_ops kel_device_ops;  /**< see struct kel_device_ops */

/** File-operation table of a device; its contents are the kernel's. */
struct kel_file_ops;

/**
 * @brief Device record (64 bytes), laid out as the kernel reads it.
 *
 * A record that an application registers is its own storage and must stay
 * valid for as long as the kernel knows it (on the hosted kernel, the rest of
 * the process: there is no unregister). The library never reads or writes a
 * device record.
 */
struct kel_device
{
    struct kel_object     parent;      /**< header: name, object class, object flag (offset 0) */
    kel_device_class_type type;        /**< device class (offset 20) */
    kel_uint16_t          flag;        /**< device flags (offset 24) */
    kel_uint16_t          open_flag;   /**< flags of the current opening (offset 26) */
    kel_uint8_t           ref_count;   /**< open count (offset 28) */
    kel_uint8_t           device_id;   /**< device identifier (offset 29) */
    kel_err_t (*rx_indicate)(kel_device_t dev, kel_size_t size);  /**< receive indication (offset 32) */
    kel_err_t (*tx_complete)(kel_device_t dev, void *buffer);     /**< transmit complete (offset 36) */
    const struct kel_device_ops *ops;  /**< operation table (offset 40) */
    const struct kel_file_ops   *fops; /**< file-operation table (offset 44) */
    struct kel_wqueue     wait_queue;  /**< wait queue (offset 48) */
    void                 *user_data;   /**< the owner's data (offset 60) */
};

/** @} */

/// @cond KEL_LAYOUT_CHECKS

/* Compile-time layout checks. C99 has no static assertion, so the C form is a
 * file-scope array whose size turns negative when the condition fails. */
#ifdef __cplusplus
#define KEL_STATIC_ASSERT(name, cond) static_assert(cond, #name)
#else
#define KEL_STATIC_ASSERT(name, cond) typedef char kel_static_assert_##name[(cond) ? 1 : -1]
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
KEL_STATIC_ASSERT(list_size,        sizeof(kel_list_t) == 8);
KEL_STATIC_ASSERT(list_next,        offsetof(kel_list_t, next) == 0);
KEL_STATIC_ASSERT(list_prev,        offsetof(kel_list_t, prev) == 4);
KEL_STATIC_ASSERT(object_size,      sizeof(struct kel_object) == 20);
KEL_STATIC_ASSERT(object_name,      offsetof(struct kel_object, name) == 0);
KEL_STATIC_ASSERT(object_type,      offsetof(struct kel_object, type) == 8);
KEL_STATIC_ASSERT(object_flag,      offsetof(struct kel_object, flag) == 9);
KEL_STATIC_ASSERT(object_list,      offsetof(struct kel_object, list) == 12);
KEL_STATIC_ASSERT(ipc_size,         sizeof(kel_user_ipc) == 8);
KEL_STATIC_ASSERT(ipc_type,         offsetof(kel_user_ipc, type) == 0);
KEL_STATIC_ASSERT(ipc_data,         offsetof(kel_user_ipc, data) == 4);
KEL_STATIC_ASSERT(class_size,       sizeof(kel_object_class_type) == 4);
KEL_STATIC_ASSERT(timer_size,       sizeof(struct kel_timer) == 44);
KEL_STATIC_ASSERT(timer_parent,     offsetof(struct kel_timer, parent) == 0);
KEL_STATIC_ASSERT(timer_flag,       offsetof(struct kel_timer, parent.flag) == 9);
KEL_STATIC_ASSERT(timer_row,        offsetof(struct kel_timer, row) == 20);
KEL_STATIC_ASSERT(timer_func,       offsetof(struct kel_timer, timeout_func) == 28);
KEL_STATIC_ASSERT(timer_parameter,  offsetof(struct kel_timer, parameter) == 32);
KEL_STATIC_ASSERT(timer_init_tick,  offsetof(struct kel_timer, init_tick) == 36);
KEL_STATIC_ASSERT(timer_timeout,    offsetof(struct kel_timer, timeout_tick) == 40);
KEL_STATIC_ASSERT(wqueue_size,      sizeof(struct kel_wqueue) == 12);
KEL_STATIC_ASSERT(wqueue_flag,      offsetof(struct kel_wqueue, flag) == 0);
KEL_STATIC_ASSERT(wqueue_list,      offsetof(struct kel_wqueue, waiting_list) == 4);
KEL_STATIC_ASSERT(dev_ops_size,     sizeof(struct kel_device_ops) == 24);
KEL_STATIC_ASSERT(dev_ops_init,     offsetof(struct kel_device_ops, init) == 0);
KEL_STATIC_ASSERT(dev_ops_open,     offsetof(struct kel_device_ops, open) == 4);
KEL_STATIC_ASSERT(dev_ops_close,    offsetof(struct kel_device_ops, close) == 8);
KEL_STATIC_ASSERT(dev_ops_read,     offsetof(struct kel_device_ops, read) == 12);
KEL_STATIC_ASSERT(dev_ops_write,    offsetof(struct kel_device_ops, write) == 16);
KEL_STATIC_ASSERT(dev_ops_control,  offsetof(struct kel_device_ops, control) == 20);
KEL_STATIC_ASSERT(dev_class_size,   sizeof(kel_device_class_type) == 4);
KEL_STATIC_ASSERT(dev_size,         sizeof(struct kel_device) == 64);
KEL_STATIC_ASSERT(dev_parent,       offsetof(struct kel_device, parent) == 0);
KEL_STATIC_ASSERT(dev_type,         offsetof(struct kel_device, type) == 20);
KEL_STATIC_ASSERT(dev_flag,         offsetof(struct kel_device, flag) == 24);
KEL_STATIC_ASSERT(dev_open_flag,    offsetof(struct kel_device, open_flag) == 26);
KEL_STATIC_ASSERT(dev_ref_count,    offsetof(struct kel_device, ref_count) == 28);
KEL_STATIC_ASSERT(dev_device_id,    offsetof(struct kel_device, device_id) == 29);
KEL_STATIC_ASSERT(dev_rx_indicate,  offsetof(struct kel_device, rx_indicate) == 32);
KEL_STATIC_ASSERT(dev_tx_complete,  offsetof(struct kel_device, tx_complete) == 36);
KEL_STATIC_ASSERT(dev_ops,          offsetof(struct kel_device, ops) == 40);
KEL_STATIC_ASSERT(dev_fops,         offsetof(struct kel_device, fops) == 44);
KEL_STATIC_ASSERT(dev_wait_queue,   offsetof(struct kel_device, wait_queue) == 48);
KEL_STATIC_ASSERT(dev_user_data,    offsetof(struct kel_device, user_data) == 60);
#endif
/// @endcond

#ifdef __cplusplus
}
#endif

#endif /* KEL_KELDEF_H */
