/*
 * kel base definitions: scalar types, status values, the list link, the
 * kernel object header, the typed IPC handle and the timer and device
 * records. Records shared with the kernel or laid out by applications have
 * fixed layouts; where pointers are 32 bits wide every offset is pinned at
 * compile time below.
 */
#ifndef KEL_KELDEF_H
#define KEL_KELDEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of these headers and of the library they describe. The build
 * refuses to configure when these differ from the project's version. */
#define KEL_VERSION_MAJOR  0
#define KEL_VERSION_MINOR  1
#define KEL_VERSION_PATCH  0
#define KEL_VERSION_STRING "0.1.0"

/* Marks the native interface; everything else in libkel is hidden. */
#if defined(__GNUC__)
#define KEL_API __attribute__((visibility("default")))
#define KEL_NORETURN __attribute__((noreturn))
#define KEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KEL_API
#define KEL_NORETURN
#define KEL_PRINTF(fmt, args)
#endif

/* Scalar types */
typedef int32_t  kel_int32_t;
typedef uint8_t  kel_uint8_t;
typedef uint16_t kel_uint16_t;
typedef uint32_t kel_uint32_t;
typedef int32_t  kel_base_t;   /* signed machine word */
typedef uint32_t kel_ubase_t;  /* unsigned machine word */
typedef uint32_t kel_size_t;
typedef int32_t  kel_off_t;    /* device position */
typedef int32_t  kel_err_t;
typedef uint32_t kel_tick_t;

/* Status values the library itself produces; every other status is the kernel's. */
#define KEL_OK          0
#define KEL_FAILED      1
#define KEL_BAD_HANDLE  8

#define KEL_TICK_PER_SECOND 1000
#define KEL_TICK_MAX        0xFFFFFFFFu  /* no deadline; waiting forever in tick form */
#define KEL_WAIT_FOREVER    (-1)

/* Circular doubly linked list link. An empty head, or a link in no list,
 * points to itself in both fields. */
struct kel_list_node
{
    struct kel_list_node *next;
    struct kel_list_node *prev;
};
typedef struct kel_list_node kel_list_t;

#define KEL_NAME_MAX 8

/* Kernel object header, first in the timer and device records. */
struct kel_object
{
    char        name[KEL_NAME_MAX];
    kel_uint8_t type;
    kel_uint8_t flag;
    kel_list_t  list;
};
typedef struct kel_object *kel_object_t;

enum kel_object_class_type
{
    KEL_Object_Class_Null         = 0x00,
    KEL_Object_Class_Thread       = 0x01,
    KEL_Object_Class_Semaphore    = 0x02,
    KEL_Object_Class_Mutex        = 0x03,
    KEL_Object_Class_Event        = 0x04,
    KEL_Object_Class_MailBox      = 0x05,
    KEL_Object_Class_MessageQueue = 0x06,
    KEL_Object_Class_MemHeap      = 0x07,
    KEL_Object_Class_MemPool      = 0x08,
    KEL_Object_Class_Device       = 0x09,
    KEL_Object_Class_Timer        = 0x0a,
    KEL_Object_Class_Module       = 0x0b,
    KEL_Object_Class_Channel      = 0x0c,
    KEL_Object_Class_Custom       = 0x0d,
    KEL_Object_Class_Unknown      = 0x0e,
    KEL_Object_Class_Static       = 0x80
};
typedef enum kel_object_class_type kel_object_class_type;

/* Typed IPC handle: the kernel's opaque object handle plus the class it
 * belongs to, so that null, emptied and mismatched handles are refused in
 * user space. */
struct kel_user_ipc
{
    int   type;  /* a kel_object_class_type value; 0 when empty */
    void *data;  /* the kernel's handle; null when empty */
};
typedef struct kel_user_ipc kel_user_ipc;

typedef kel_user_ipc *kel_sem_t;
typedef kel_user_ipc *kel_mutex_t;
typedef kel_user_ipc *kel_event_t;
typedef kel_user_ipc *kel_mailbox_t;
typedef kel_user_ipc *kel_mq_t;

/* Creation flag of the IPC objects: the order in which waiters are served. */
#define KEL_IPC_FLAG_FIFO 0x00  /* in the order they began to wait */
#define KEL_IPC_FLAG_PRIO 0x01  /* the most urgent thread first */

/* kel_event_recv options: exactly one of AND and OR, with CLEAR or without. */
#define KEL_EVENT_FLAG_AND   0x01  /* every bit of the set */
#define KEL_EVENT_FLAG_OR    0x02  /* any bit of the set */
#define KEL_EVENT_FLAG_CLEAR 0x04  /* the received bits are cleared on return */

/* kel_channel_open flag: make the channel when none of that name exists. */
#define KEL_CHANNEL_FLAG_CREATE 0x01

/* The kernel's thread record; the library only passes its address around. */
struct kel_thread;
typedef struct kel_thread *kel_thread_t;

/* Timer flags, kept in parent.flag */
#define KEL_TIMER_ACTIVE   0x01  /* linked by start; stays set while the function runs */
#define KEL_TIMER_PERIODIC 0x02  /* restarted by the sweep after the function returns */
#define KEL_TIMER_ONE_SHOT 0x00

/* kel_timer_control commands */
#define KEL_TIMER_SET_TIME      0x0
#define KEL_TIMER_GET_TIME      0x1
#define KEL_TIMER_SET_ONESHOT   0x2
#define KEL_TIMER_SET_PERIODIC  0x3
#define KEL_TIMER_GET_FUNC      0x5
#define KEL_TIMER_SET_FUNC      0x6
#define KEL_TIMER_GET_PARAMETER 0x7
#define KEL_TIMER_SET_PARAMETER 0x8

struct kel_timer
{
    struct kel_object parent;
    kel_list_t        row[1];            /* link in the timer list */
    void (*timeout_func)(void *parameter);
    void             *parameter;
    kel_tick_t        init_tick;         /* distance of the deadline from each start */
    kel_tick_t        timeout_tick;      /* absolute deadline */
};
typedef struct kel_timer *kel_timer_t;

enum kel_device_class_type
{
    KEL_Device_Class_Char = 0,
    KEL_Device_Class_Block,
    KEL_Device_Class_NetIf,
    KEL_Device_Class_MTD,
    KEL_Device_Class_CAN,
    KEL_Device_Class_RTC,
    KEL_Device_Class_Sound,
    KEL_Device_Class_Graphic,
    KEL_Device_Class_I2CBUS,
    KEL_Device_Class_USBDevice,
    KEL_Device_Class_USBHost,
    KEL_Device_Class_SPIBUS,
    KEL_Device_Class_SPIDevice,
    KEL_Device_Class_SDIO,
    KEL_Device_Class_PM,
    KEL_Device_Class_Pipe,
    KEL_Device_Class_Portal,
    KEL_Device_Class_Timer,
    KEL_Device_Class_Miscellaneous,
    KEL_Device_Class_Sensor,
    KEL_Device_Class_Touch,
    KEL_Device_Class_PHY,
    KEL_Device_Class_Unknown
};
typedef enum kel_device_class_type kel_device_class_type;

struct kel_wqueue
{
    kel_uint32_t flag;
    kel_list_t   waiting_list;
};
typedef struct kel_wqueue kel_wqueue_t;

struct kel_device;
typedef struct kel_device *kel_device_t;

struct kel_device_ops
{
    kel_err_t  (*init)   (kel_device_t dev);
    kel_err_t  (*open)   (kel_device_t dev, kel_uint16_t oflag);
    kel_err_t  (*close)  (kel_device_t dev);
    kel_size_t (*read)   (kel_device_t dev, kel_off_t pos, void *buffer, kel_size_t size);
    kel_size_t (*write)  (kel_device_t dev, kel_off_t pos, const void *buffer, kel_size_t size);
    kel_err_t  (*control)(kel_device_t dev, int cmd, void *args);
};
typedef struct kel_device_ops kel_device_ops;

/* File-operation table of a device; its contents are the kernel's. */
struct kel_file_ops;

struct kel_device
{
    struct kel_object     parent;
    kel_device_class_type type;
    kel_uint16_t          flag;
    kel_uint16_t          open_flag;
    kel_uint8_t           ref_count;
    kel_uint8_t           device_id;
    kel_err_t (*rx_indicate)(kel_device_t dev, kel_size_t size);
    kel_err_t (*tx_complete)(kel_device_t dev, void *buffer);
    const struct kel_device_ops *ops;
    const struct kel_file_ops   *fops;
    struct kel_wqueue     wait_queue;
    void                 *user_data;
};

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

#ifdef __cplusplus
}
#endif

#endif /* KEL_KELDEF_H */
