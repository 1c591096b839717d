// SPDX-License-Identifier: Apache-2.0
// Typed IPC handles through the scripted kernel: the words each operation
// hands the kernel, the handle check, and the Empty / Live / Gone life of a
// record, for all five families from one table.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kel.h"
#include "sys/kel_syscall.h"
#include "scripted_kernel.h"

namespace {

using kt::W;
using Words = std::vector<uintptr_t>;

// Expected calls hold W(kName), the address of this array, so create and init have to hand on the
// caller's pointer itself; a copy of the name would fail the comparison.
char kName[] = "ipc";
// On a 64-bit host the kernel's handles carry upper bits, so a handle cut
// to 32 bits anywhere on the way would show.
constexpr uintptr_t kHigh = (uintptr_t{0x7F} << 16) << 16;
// Stands in for a kernel object and is only compared, never read through. On a 64-bit host it is
// 0x7F5EED0010; with 32-bit words the two shifts by 16 leave kHigh at 0, where a single shift by
// 32 would be undefined.
void *const kObject = reinterpret_cast<void *>(kHigh | 0x5EED0010u);
// The init forms never read the caller's pool; this one cannot be read.
void *const kPoison = reinterpret_cast<void *>(1);

// These targets have static storage because the table holds their addresses twice, in the
// capture-free lambdas and in the expected words, and both must agree in every test.
kel_uint32_t g_recved;
kel_ubase_t g_mbvalue;
char g_buffer[32];

struct Op {
    const char *name;
    long nr;
    // Calls the wrapper on the given handle with fixed arguments; args must list the same
    // arguments as kernel words, in the same order.
    std::function<kel_err_t(kel_user_ipc *)> run;
    Words args;  // the words after the kernel's handle
};

struct Family {
    const char *name;
    int cls;  // the class value a live record of the family holds
    // delete_nr serves both remove and detach: the kernel sees the same call, and the two differ
    // only in what becomes of the record.
    long create_nr, delete_nr;
    std::function<kel_user_ipc *()> create;
    std::function<kel_err_t(kel_user_ipc *)> init;  // asks for what create asks for
    Words create_args;
    std::function<kel_err_t(kel_user_ipc *)> remove, detach;
    std::vector<Op> ops;
};

// Flags travel as 0xFF (never sign-extended), timeouts -1 as 0xFFFFFFFF.
const std::vector<Family> &families()
{
    // Static because FamilyOp keeps pointers to the elements, so the table must outlive every
    // test. Each row has to agree with itself: the mq init passes a 100-byte pool with 12-byte
    // messages, and 100 / 12 rounds down to 8, the count its create names.
    static const std::vector<Family> table = {
        {"sem", 2, _NRSYS_sem_create, _NRSYS_sem_delete,
         [] { return kel_sem_create(kName, 0xFFFFFFFFu, 0xFF); },
         [](kel_user_ipc *h) { return kel_sem_init(h, kName, 0xFFFFFFFFu, 0xFF); },
         {W(kName), 0xFFFFFFFFu, 0xFF}, kel_sem_delete, kel_sem_detach,
         {{"take", _NRSYS_sem_take, [](kel_user_ipc *h) { return kel_sem_take(h, -1); }, {0xFFFFFFFFu}},
          {"release", _NRSYS_sem_release, kel_sem_release, {}}}},
        {"mutex", 3, _NRSYS_mutex_create, _NRSYS_mutex_delete,
         [] { return kel_mutex_create(kName, 0xFF); },
         [](kel_user_ipc *h) { return kel_mutex_init(h, kName, 0xFF); },
         {W(kName), 0xFF}, kel_mutex_delete, kel_mutex_detach,
         {{"take", _NRSYS_mutex_take, [](kel_user_ipc *h) { return kel_mutex_take(h, 0x7FFFFFFF); }, {0x7FFFFFFFu}},
          {"release", _NRSYS_mutex_release, kel_mutex_release, {}}}},
        {"event", 4, _NRSYS_event_create, _NRSYS_event_delete,
         [] { return kel_event_create(kName, 0x80); },
         [](kel_user_ipc *h) { return kel_event_init(h, kName, 0x80); },
         {W(kName), 0x80}, kel_event_delete, kel_event_detach,
         {{"send", _NRSYS_event_send, [](kel_user_ipc *h) { return kel_event_send(h, 0x80000001u); }, {0x80000001u}},
          {"recv", _NRSYS_event_recv,
           [](kel_user_ipc *h) { return kel_event_recv(h, 0xFFFFFFFFu, 0xFF, -1, &g_recved); },
           {0xFFFFFFFFu, 0xFF, 0xFFFFFFFFu, W(&g_recved)}}}},
        {"mb", 5, _NRSYS_mb_create, _NRSYS_mb_delete,
         [] { return kel_mb_create(kName, 64, 0xFF); },
         [](kel_user_ipc *h) { return kel_mb_init(h, kName, kPoison, 64, 0xFF); },
         {W(kName), 64, 0xFF}, kel_mb_delete, kel_mb_detach,
         {{"send", _NRSYS_mb_send, [](kel_user_ipc *h) { return kel_mb_send(h, 0xFFFFFFFFu); }, {0xFFFFFFFFu}},
          {"send_wait", _NRSYS_mb_send_wait, [](kel_user_ipc *h) { return kel_mb_send_wait(h, 0x12345678u, 0); },
           {0x12345678u, 0}},
          {"recv", _NRSYS_mb_recv, [](kel_user_ipc *h) { return kel_mb_recv(h, &g_mbvalue, 100); },
           {W(&g_mbvalue), 100}}}},
        {"mq", 6, _NRSYS_mq_create, _NRSYS_mq_delete,
         [] { return kel_mq_create(kName, 12, 8, 0xFF); },
         [](kel_user_ipc *h) { return kel_mq_init(h, kName, kPoison, 12, 100, 0xFF); },
         {W(kName), 12, 8, 0xFF}, kel_mq_delete, kel_mq_detach,
         {{"send", _NRSYS_mq_send, [](kel_user_ipc *h) { return kel_mq_send(h, g_buffer, 0xFFFFFFFFu); },
           {W(g_buffer), 0xFFFFFFFFu}},
          {"urgent", _NRSYS_mq_urgent, [](kel_user_ipc *h) { return kel_mq_urgent(h, g_buffer, 1); },
           {W(g_buffer), 1}},
          {"recv", _NRSYS_mq_recv, [](kel_user_ipc *h) { return kel_mq_recv(h, g_buffer, sizeof g_buffer, -1); },
           {W(g_buffer), sizeof g_buffer, 0xFFFFFFFFu}}}},
    };
    return table;
}

// Builds the call an operation should make: the kernel's object always comes first, taken from the
// record's data, and the operation's own words follow. For the semaphore's take that gives
// {kObject, 0xFFFFFFFF}.
kt::Call expect(long nr, void *object, const Words &rest)
{
    kt::Call c{nr, {W(object)}};
    c.args.insert(c.args.end(), rest.begin(), rest.end());
    return c;
}

// Every operation of a family, delete and detach included, as one list.
struct FamilyOp {
    // Points into the static table, while op is a copy, since the delete and detach entries are
    // put together on the fly and exist nowhere else.
    const Family *family;
    Op op;
};

// Flattens the table into one test parameter per operation, 22 in all: the 12 listed ones plus
// delete and detach for each of the five families. An operation added to a family's row is picked
// up by both parameterised operation suites.
std::vector<FamilyOp> every_operation()
{
    std::vector<FamilyOp> all;
    for (const Family &f : families()) {
        for (const Op &op : f.ops)
            all.push_back({&f, op});
        all.push_back({&f, {"delete", f.delete_nr, f.remove, {}}});
        all.push_back({&f, {"detach", f.delete_nr, f.detach, {}}});
    }
    return all;
}

// Gives names such as "sem_take". GoogleTest uses them as test name suffixes, so they must be
// unique and hold only letters, digits and underscores.
std::string op_name(const FamilyOp &fo) { return std::string(fo.family->name) + "_" + fo.op.name; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the type it prints.
void PrintTo(const FamilyOp &fo, std::ostream *os) { *os << op_name(fo); }
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

// ---- Operations on a live handle ----

class IpcOperation : public kt::ScriptedKernelTest, public ::testing::WithParamInterface<FamilyOp> {};

TEST_P(IpcOperation, PassesTheKernelHandleAndItsArgumentsAndReturnsTheAnswerUnchanged)
{
    const FamilyOp &fo = GetParam();
    // A kernel answer is a 32-bit status, whether the hosted kernel hands it
    // back zero-extended or sign-extended to a host word.
    const struct {
        // The last word is the sign-extended case: ~4 ends in 0xFFFFFFFB, which is -5 as a 32-bit
        // status. The positive answers 8 and 0x7FFFFFFF check that a nonzero status is not folded
        // into a single error code, and that delete and detach take it as a refusal.
        uintptr_t word;
        kel_err_t result;
    } answers[] = {{0, 0}, {8, 8}, {0x7FFFFFFF, 0x7FFFFFFF}, {W(-1), -1}, {~uintptr_t{4}, -5}};
    for (const auto &a : answers) {
        SCOPED_TRACE(a.result);
        // The comparison below expects exactly one call, so calls from the previous answer must be
        // gone first.
        kt::reset();
        const std::string name = fo.op.name;
        // An accepted delete frees the record, and this one is a local.
        if (name == "delete" && a.result == 0)
            continue;
        // Built anew for each answer, because an accepted detach empties the record and the next
        // round would then fail the handle check.
        kel_user_ipc record{fo.family->cls, kObject};
        kt::answer(a.word);
        EXPECT_EQ(fo.op.run(&record), a.result);
        EXPECT_EQ(kt::calls(), std::vector<kt::Call>{expect(fo.op.nr, kObject, fo.op.args)});
        // Only an accepted detach may change the record here. A delete or detach answered with 8
        // or -5 has to leave class and object in place, so that the caller can try again.
        if (name != "detach" || a.result != 0) {
            EXPECT_EQ(record.type, fo.family->cls);
            EXPECT_EQ(record.data, kObject);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, IpcOperation, ::testing::ValuesIn(every_operation()),
                         [](const auto &info) { return op_name(info.param); });

// ---- The handle check ----

struct BadHandle {
    std::string kind;
    // When set, the operation gets nullptr and the record below is only a placeholder.
    bool null;
    kel_user_ipc record;
};

// Every way a handle can fail the check for family class `cls`, every
// other family's live record among them.
std::vector<BadHandle> bad_handles(int cls)
{
    // A handle needs both the family's own class and a non-null object. The rows break one
    // condition at a time or both: own_class_no_object has the right class, and the rows with
    // kObject have an object under a wrong class.
    std::vector<BadHandle> all = {
        {"null", true, {}},
        {"zero_filled", false, {0, nullptr}},
        {"own_class_no_object", false, {cls, nullptr}},
        {"class_null_with_object", false, {0, kObject}},
        {"class_thread", false, {1, kObject}},
        {"class_static", false, {0x80, kObject}},
    };
    // Adds four records that are live for another family, ten bad handles in all. A semaphore's
    // record passed to a mutex operation must be refused although its object is valid.
    for (const Family &other : families())
        if (other.cls != cls)
            all.push_back({std::string("class_of_") + other.name, false, {other.cls, kObject}});
    return all;
}

class IpcHandleCheck : public kt::ScriptedKernelTest, public ::testing::WithParamInterface<FamilyOp> {};

TEST_P(IpcHandleCheck, RefusesWithoutKernelCallAndLeavesTheRecordAlone)
{
    const FamilyOp &fo = GetParam();
    for (const BadHandle &b : bad_handles(fo.family->cls)) {
        SCOPED_TRACE(b.kind);
        kt::reset();
        // The operation gets a copy, so b.record stays as the reference for the field checks
        // below.
        kel_user_ipc record = b.record;
        kt::answer(0);  // would let a wrongly admitted delete or detach go through
        kt::log_allocs(true);
        EXPECT_EQ(fo.op.run(b.null ? nullptr : &record), KEL_BAD_HANDLE);
        EXPECT_EQ(kt::call_count(), 0u);
        EXPECT_EQ(record.type, b.record.type);
        EXPECT_EQ(record.data, b.record.data);
        // A delete that skipped the check would free this local record, and the log would show it.
        EXPECT_TRUE(kt::alloc_log().freed.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, IpcHandleCheck, ::testing::ValuesIn(every_operation()),
                         [](const auto &info) { return op_name(info.param); });

// ---- Life of a record ----

class IpcLifecycle : public kt::ScriptedKernelTest, public ::testing::WithParamInterface<Family> {
protected:
    // Refers to the parameter GoogleTest holds for the running test, so the helpers and test
    // bodies can use f without copying the row.
    const Family &f = GetParam();
    // Init tests compare with this call too: apart from where the record lives, init must ask the
    // kernel for the same thing as create.
    kt::Call create_call() const { return kt::Call{f.create_nr, f.create_args}; }
    kt::Call delete_call() const { return expect(f.delete_nr, kObject, {}); }
    // The family's first operation, to show a record still reaches the kernel.
    void expect_usable(kel_user_ipc *h)
    {
        const size_t before = kt::call_count();
        kt::answer(0);
        EXPECT_EQ(f.ops[0].run(h), 0);
        // Guards the back() below, which needs a non-empty list. A failed ASSERT leaves only this
        // helper; the calling test goes on.
        ASSERT_EQ(kt::call_count(), before + 1);
        EXPECT_EQ(kt::calls().back(), expect(f.ops[0].nr, kObject, f.ops[0].args));
    }
};

TEST_P(IpcLifecycle, CreateFillsAHeapRecordThatOnlyAnAcceptedDeleteFrees)
{
    kt::log_allocs(true);
    kt::answer(W(kObject));
    kel_user_ipc *h = f.create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kt::calls(), std::vector<kt::Call>{create_call()});
    EXPECT_EQ(h->type, f.cls);
    EXPECT_EQ(h->data, kObject);
    auto log = kt::alloc_log();
    // One allocation of exactly the record's size: create takes no further memory for the name or,
    // for mb and mq, a pool.
    ASSERT_EQ(log.allocated.size(), 1u);
    EXPECT_EQ(log.allocated[0].first, h);
    EXPECT_EQ(log.allocated[0].second, sizeof(kel_user_ipc));

    // The refused delete has to come before the accepted one, since h may not be read once it has
    // been freed.
    kt::answer(W(-7));
    EXPECT_EQ(f.remove(h), -7);
    EXPECT_EQ(kt::calls().back(), delete_call());
    EXPECT_EQ(h->type, f.cls);
    EXPECT_EQ(h->data, kObject);
    EXPECT_TRUE(kt::alloc_log().freed.empty());
    expect_usable(h);

    kt::answer(0);
    EXPECT_EQ(f.remove(h), KEL_OK);
    EXPECT_EQ(kt::calls().back(), delete_call());
    // Compares the pointer value only; the record behind h is gone by now.
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{h});
}

TEST_P(IpcLifecycle, CreateWithoutMemoryReturnsNullAndNeverAsksTheKernel)
{
    // Create must get its record before it asks the kernel. In the other order, a failed
    // allocation would leave a kernel object that no record refers to.
    kt::fail_next_allocs(1);
    EXPECT_EQ(f.create(), nullptr);
    EXPECT_EQ(kt::call_count(), 0u);
    EXPECT_EQ(kt::failed_allocs(), 1);
}

TEST_P(IpcLifecycle, CreateRefusedByTheKernelFreesItsRecord)
{
    kt::log_allocs(true);
    // A zero word in answer to a create means no object, unlike the status calls, where 0 is
    // success.
    kt::answer(0);
    EXPECT_EQ(f.create(), nullptr);
    EXPECT_EQ(kt::calls(), std::vector<kt::Call>{create_call()});
    auto log = kt::alloc_log();
    ASSERT_EQ(log.allocated.size(), 1u);
    EXPECT_EQ(log.freed, std::vector<void *>{log.allocated[0].first});
}

TEST_P(IpcLifecycle, DetachOfACreatedRecordKeepsItAllocatedAndEmpty)
{
    kt::answer(W(kObject));
    kel_user_ipc *h = f.create();
    ASSERT_NE(h, nullptr);
    // Logging starts after create, so the log covers only what detach and the later delete do.
    kt::log_allocs(true);
    kt::answer(0);
    EXPECT_EQ(f.detach(h), KEL_OK);
    EXPECT_EQ(kt::calls().back(), delete_call());
    EXPECT_EQ(h->type, KEL_Object_Class_Null);
    EXPECT_EQ(h->data, nullptr);

    const size_t calls_before = kt::call_count();
    // An answer of 0 would let either call succeed if the handle check missed the emptied record,
    // so the refusals must come from the check itself.
    kt::answer(0);
    EXPECT_EQ(f.remove(h), KEL_BAD_HANDLE);
    EXPECT_EQ(f.detach(h), KEL_BAD_HANDLE);
    EXPECT_EQ(kt::call_count(), calls_before);
    EXPECT_TRUE(kt::alloc_log().freed.empty());
    // Detach gave up the kernel object but not the memory, and delete now refuses the record, so
    // the test releases it directly.
    free(h);
}

TEST_P(IpcLifecycle, InitAsksForWhatCreateAsksForAndOverwritesWhateverTheRecordHeld)
{
    // A live record of another family: init neither looks at it nor deletes
    // the object it held.
    const int other = f.cls == 2 ? 3 : 2;
    kel_user_ipc record{other, reinterpret_cast<void *>(kHigh | 0x0BADu)};
    kt::log_allocs(true);
    kt::answer(W(kObject));
    EXPECT_EQ(f.init(&record), KEL_OK);
    // The list holds the create call alone, which shows that no delete was sent for the old
    // object.
    EXPECT_EQ(kt::calls(), std::vector<kt::Call>{create_call()});
    EXPECT_EQ(record.type, f.cls);
    EXPECT_EQ(record.data, kObject);
    EXPECT_TRUE(kt::alloc_log().allocated.empty());
    expect_usable(&record);
}

TEST_P(IpcLifecycle, FailedInitEmptiesDataKeepsTypeAndCanBeRetried)
{
    // 0x55 is no family's class, so finding it again after the failure shows that init sets the
    // type only on success.
    kel_user_ipc record{0x55, reinterpret_cast<void *>(kHigh | 0x0BADu)};
    kt::answer(0);
    EXPECT_EQ(f.init(&record), KEL_FAILED);
    EXPECT_EQ(record.type, 0x55);
    // With data null the record fails the handle check whatever its type, so the stale object
    // can't be reached through it.
    EXPECT_EQ(record.data, nullptr);

    kt::answer(W(kObject));
    EXPECT_EQ(f.init(&record), KEL_OK);
    EXPECT_EQ(record.type, f.cls);
    EXPECT_EQ(kt::calls(), (std::vector<kt::Call>{create_call(), create_call()}));
}

TEST_P(IpcLifecycle, InitOfANullHandleRefusesWithoutKernelCall)
{
    EXPECT_EQ(f.init(nullptr), KEL_BAD_HANDLE);
    EXPECT_EQ(kt::call_count(), 0u);
}

TEST_P(IpcLifecycle, DetachEmptiesTheCallersRecordOnlyWhenTheKernelAccepts)
{
    // The record goes through init, a refused detach, an accepted one, a repeated one and a second
    // init; each step relies on the state the one before it left.
    kel_user_ipc record{};
    kt::answer(W(kObject));
    ASSERT_EQ(f.init(&record), KEL_OK);

    kt::answer(W(-2));
    EXPECT_EQ(f.detach(&record), -2);
    EXPECT_EQ(record.type, f.cls);
    EXPECT_EQ(record.data, kObject);
    expect_usable(&record);

    kt::answer(0);
    EXPECT_EQ(f.detach(&record), KEL_OK);
    EXPECT_EQ(kt::calls().back(), delete_call());
    EXPECT_EQ(record.type, KEL_Object_Class_Null);
    EXPECT_EQ(record.data, nullptr);

    const size_t calls_before = kt::call_count();
    EXPECT_EQ(f.detach(&record), KEL_BAD_HANDLE);
    EXPECT_EQ(kt::call_count(), calls_before);

    // An emptied record isn't used up: init can fill it again with no other preparation.
    kt::answer(W(kObject));
    EXPECT_EQ(f.init(&record), KEL_OK);
    expect_usable(&record);
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, IpcLifecycle, ::testing::ValuesIn(families()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The message queue's init: messages from the pool size ----

using MqInit = kt::ScriptedKernelTest;

TEST_F(MqInit, AsksForAsManyMessagesAsThePoolWouldHoldRoundingDown)
{
    // Each max_msgs is pool_size / msg_size rounded down: 100 / 12 gives 8 with 4 bytes left over,
    // and 0xFFFFFFFF / 3 is exactly 0x55555555. A count of 0 is no error in init; the request
    // still goes out and the kernel's answer decides.
    const struct {
        kel_size_t msg_size, pool_size, max_msgs;
    } cases[] = {
        {12, 100, 8},
        {12, 11, 0},            // a pool smaller than one message
        {12, 12, 1},
        {2, 0xFFFFFFFFu, 0x7FFFFFFFu},  // unsigned: a signed division would give 0
        {0x80000000u, 0xFFFFFFFFu, 1},
        {0x80000001u, 0xFFFFFFFFu, 1},  // a remainder that outgrows a word when doubled
        {3, 0xFFFFFFFFu, 0x55555555u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pool_size << " / " << c.msg_size);
        kt::reset();
        kel_user_ipc record{};
        kt::answer(W(kObject));
        EXPECT_EQ(kel_mq_init(&record, kName, kPoison, c.msg_size, c.pool_size, 0xFF), KEL_OK);
        // The pool's address is not among the expected words: the kernel gets the message size and
        // the count, never the caller's memory.
        EXPECT_EQ(kt::calls(), std::vector<kt::Call>{kt::call(_NRSYS_mq_create, kName, c.msg_size, c.max_msgs, 0xFF)});
    }
}

TEST_F(MqInit, MessageSizeZeroFailsBeforeTheKernelAndLeavesTheRecordUntouched)
{
    kel_user_ipc record;
    // A fill pattern makes any write to the record visible. This failure differs from a refusal by
    // the kernel, which sets data to null: a zero size is caught before the division and before
    // anything is stored.
    std::memset(&record, 0xA5, sizeof record);
    kel_user_ipc before = record;
    EXPECT_EQ(kel_mq_init(&record, kName, kPoison, 0, 100, KEL_IPC_FLAG_FIFO), KEL_FAILED);
    EXPECT_EQ(kt::call_count(), 0u);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

// As every family's init: a null record is the first thing refused, before
// the message size is looked at.
TEST_F(MqInit, NullRecordIsABadHandleWhateverTheOtherArguments)
{
    // The rows with message size 0 fix the order of the checks: with a real record they would give
    // KEL_FAILED, with a null one they must give KEL_BAD_HANDLE.
    const struct {
        kel_size_t msg_size, pool_size;
    } cases[] = {{0, 100}, {0, 0}, {12, 100}, {12, 0}, {0xFFFFFFFFu, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pool_size << " / " << c.msg_size);
        EXPECT_EQ(kel_mq_init(nullptr, kName, kPoison, c.msg_size, c.pool_size, 0xFF), KEL_BAD_HANDLE);
        EXPECT_EQ(kel_mq_init(nullptr, nullptr, nullptr, c.msg_size, c.pool_size, 0), KEL_BAD_HANDLE);
    }
    // Nothing is reset in the loop, so this one count covers all ten calls.
    EXPECT_EQ(kt::call_count(), 0u);
}

}  // namespace
