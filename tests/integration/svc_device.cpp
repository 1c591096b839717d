// SPDX-License-Identifier: Apache-2.0
// Devices through libkel on the hosted kernel: the registry, a registered
// record's operations with their arguments and its open count, and the
// built-in devices. A registered record stays known for the rest of the
// process, so every test registers records and names of its own.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

// What the recording driver was called with, one line per call.
std::vector<std::string> calls;
// What rec_open returns. SetUp puts it back to KEL_OK, so a refusal set by one test does not reach
// the next.
kel_err_t open_answer = KEL_OK;

// Logs only whether a pointer was null, since real addresses differ between runs and could not
// stand in an expected line.
std::string show(const void *p) { return p ? "buf" : "null"; }

// The odd 5 lets a test see that the driver's own answer reaches the caller unchanged.
kel_err_t rec_init(kel_device_t) { calls.push_back("init"); return 5; }
// Logs the count as it stands during the operation, which shows whether the kernel updates it
// before or after calling the driver. The flags are logged in decimal: 0x0103 appears as 259.
kel_err_t rec_open(kel_device_t d, kel_uint16_t oflag)
{
    calls.push_back("open " + std::to_string(oflag) + " ref " + std::to_string(d->ref_count));
    return open_answer;
}
kel_err_t rec_close(kel_device_t d)
{
    calls.push_back("close ref " + std::to_string(d->ref_count));
    return KEL_OK;
}
kel_size_t rec_read(kel_device_t, kel_off_t pos, void *buffer, kel_size_t size)
{
    calls.push_back("read " + std::to_string(pos) + " " + show(buffer) + " " + std::to_string(size));
    if (buffer != nullptr && size > 0)
        std::memset(buffer, 'r', size);
    // Half the size although the whole buffer was filled, so a request for 6 must return 3: the
    // caller gets the driver's count, not its own.
    return size / 2;
}
// Builds the logged text from exactly `size` bytes, so the buffer needs no terminating zero.
// Returning one more than asked (5 gives 6) shows that the kernel does not clip the count.
kel_size_t rec_write(kel_device_t, kel_off_t pos, const void *buffer, kel_size_t size)
{
    calls.push_back("write " + std::to_string(pos) + " " + std::string(static_cast<const char *>(buffer), size));
    return size + 1;
}
// Calls back into the kernel: a driver may use other devices from inside its operations.
kel_err_t rec_control(kel_device_t, int cmd, void *arg)
{
    kel_device_t zero = kel_device_find("zero");
    // Starts as 1 so that the zero device's write is visible. The log joins count and byte without
    // a space: one byte read, value 0, gives "nested 10".
    char byte = 1;
    kel_size_t n = kel_device_read(zero, 0, &byte, 1);
    calls.push_back("control " + std::to_string(cmd) + " " + show(arg) + " nested " + std::to_string(n) +
                    std::to_string(byte));
    return -cmd;
}

// Filled by position, so the order must follow the members of kel_device_ops.
const kel_device_ops recording_ops{rec_init, rec_open, rec_close, rec_read, rec_write, rec_control};

// The driver functions are free functions that log into one global list, so each test has to start
// with that list empty.
class Device : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        open_answer = KEL_OK;
    }
    // Returns a fresh record by value. Tests store it in a static, because the kernel goes on
    // knowing its address after the test function has returned.
    static kel_device recording()
    {
        kel_device d{};
        d.type = KEL_Device_Class_Char;
        d.ops = &recording_ops;
        return d;
    }
};

TEST_F(Device, RegisterMakesTheRecordFindableByItsWholeName)
{
    static kel_device dev = recording();
    static kel_device other = recording();
    ASSERT_EQ(kel_device_register(&dev, "recorder-long-name", 0x0203), KEL_OK);
    EXPECT_EQ(kel_device_find("recorder-long-name"), &dev);
    // "recorde" is what the header keeps of the name, so this miss proves that lookup compares the
    // full name and not the shortened one.
    EXPECT_EQ(kel_device_find("recorde"), nullptr);
    EXPECT_EQ(kel_device_find("no-such-device"), nullptr);
    EXPECT_EQ(kel_device_find(nullptr), nullptr);
    // The kernel fills the header: as much of the name as fits, its class, the flags.
    EXPECT_STREQ(dev.parent.name, "recorde");
    EXPECT_EQ(dev.parent.type, KEL_Object_Class_Device);
    EXPECT_EQ(dev.flag, 0x0203);

    EXPECT_EQ(kel_device_register(&other, "recorder-long-name", 0), KELSIM_EBUSY);
    // Busy for a different reason than the line above: there the name was taken, here the record
    // itself is already registered, though the name is new.
    EXPECT_EQ(kel_device_register(&dev, "second-name", 0), KELSIM_EBUSY);
    EXPECT_EQ(kel_device_register(&other, "", 0), KELSIM_EINVAL);
    EXPECT_EQ(kel_device_register(&other, nullptr, 0), KELSIM_EINVAL);
    EXPECT_EQ(kel_device_register(nullptr, "nothing", 0), KELSIM_EINVAL);
    EXPECT_TRUE(calls.empty()) << "registering runs no operation";
}

TEST_F(Device, OperationsRunWithTheCallersArgumentsAndKeepTheOpenCount)
{
    static kel_device dev = recording();
    ASSERT_EQ(kel_device_register(&dev, "rec-ops", 0), KEL_OK);
    kel_device_t d = kel_device_find("rec-ops");
    ASSERT_EQ(d, &dev);

    EXPECT_EQ(kel_device_init(d), 5);
    EXPECT_EQ(kel_device_open(d, 0x0103), KEL_OK);
    EXPECT_EQ(dev.ref_count, 1);
    EXPECT_EQ(dev.open_flag, 0x0103);
    EXPECT_EQ(kel_device_open(d, 0x0001), KEL_OK);
    EXPECT_EQ(dev.ref_count, 2);
    // The latest open replaces the flags; they are not combined with the 0x0103 of the first.
    EXPECT_EQ(dev.open_flag, 0x0001);

    char buf[8] = {};
    // A negative offset must arrive as it is. Six of the eight zeroed bytes are filled, so the
    // string built from `buf` below still ends at a zero.
    EXPECT_EQ(kel_device_read(d, -3, buf, 6), 3u);
    EXPECT_EQ(std::string(buf), "rrrrrr");
    // 70000 does not fit in 16 bits, so an offset cut short on the way would show up in the log.
    EXPECT_EQ(kel_device_write(d, 70000, "hello", 5), 6u);
    int arg = 0;
    EXPECT_EQ(kel_device_control(d, 9, &arg), -9);

    EXPECT_EQ(kel_device_close(d), KEL_OK);
    EXPECT_EQ(dev.ref_count, 1);
    EXPECT_EQ(dev.open_flag, 0x0001) << "still open once";
    EXPECT_EQ(kel_device_close(d), KEL_OK);
    EXPECT_EQ(dev.ref_count, 0);
    EXPECT_EQ(dev.open_flag, 0);
    EXPECT_EQ(kel_device_close(d), KELSIM_ERROR) << "closing an unopened device";

    // The count a driver sees is the one that includes its own opening.
    const std::vector<std::string> expected{
        "init",           "open 259 ref 1",       "open 1 ref 2",
        "read -3 buf 6",  "write 70000 hello",    "control 9 buf nested 10",
        "close ref 1",    "close ref 0",
    };
    // Comparing the whole list also proves that the refused third close did not reach the driver,
    // since it has no entry there.
    EXPECT_EQ(calls, expected);
}

// The driver sees a count of 1 while it is deciding, so the kernel raises the count first and has
// to take it back after a refusal. The close that follows fails without reaching the driver.
TEST_F(Device, RefusedOpenLeavesTheDeviceClosed)
{
    static kel_device dev = recording();
    ASSERT_EQ(kel_device_register(&dev, "rec-refuse", 0), KEL_OK);
    open_answer = KELSIM_EBUSY;
    EXPECT_EQ(kel_device_open(&dev, 0x10), KELSIM_EBUSY);
    EXPECT_EQ(dev.ref_count, 0);
    EXPECT_EQ(dev.open_flag, 0);
    EXPECT_EQ(kel_device_close(&dev), KELSIM_ERROR);
    EXPECT_EQ(calls, std::vector<std::string>{"open 16 ref 1"});
}

TEST_F(Device, MissingOperationsHaveQuietDefaults)
{
    // Static and zeroed, so its `ops` pointer is null: the whole table is missing, not just single
    // entries.
    static kel_device bare{};
    ASSERT_EQ(kel_device_register(&bare, "bare", 0), KEL_OK);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(kel_device_init(&bare), KEL_OK);
    EXPECT_EQ(kel_device_open(&bare, 3), KEL_OK);
    EXPECT_EQ(bare.ref_count, 1);
    EXPECT_EQ(kel_device_read(&bare, 0, buf, 4), 0u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(kel_device_write(&bare, 0, buf, 4), 0u);
    // Control is the one call here that reports the missing operation; init, open and close
    // succeed, and read and write return 0.
    EXPECT_EQ(kel_device_control(&bare, 1, nullptr), KELSIM_ENOSYS);
    EXPECT_EQ(kel_device_close(&bare), KEL_OK);
    EXPECT_EQ(bare.ref_count, 0);
}

TEST_F(Device, UnregisteredRecordsAreRefusedWithoutBeingRun)
{
    // Has a working operations table, so the empty log at the end shows that the kernel checks
    // registration before it calls through the record.
    static kel_device stranger = recording();
    char buf[4] = {};
    // The cast is needed: a bare nullptr beside &stranger would leave the list without a single
    // element type to deduce.
    for (kel_device_t d : {&stranger, static_cast<kel_device_t>(nullptr)}) {
        EXPECT_EQ(kel_device_init(d), KELSIM_ERROR);
        EXPECT_EQ(kel_device_open(d, 0), KELSIM_ERROR);
        EXPECT_EQ(kel_device_close(d), KELSIM_ERROR);
        EXPECT_EQ(kel_device_control(d, 1, nullptr), KELSIM_ERROR);
        EXPECT_EQ(kel_device_read(d, 0, buf, 4), 0u);
        // Read and write return a size, where 0 can also be a normal answer, so the error has to
        // be looked up in errno.
        EXPECT_EQ(kel_get_errno(), KELSIM_ERROR);
        EXPECT_EQ(kel_device_write(d, 0, buf, 4), 0u);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(stranger.ref_count, 0);
}

TEST_F(Device, BuiltInNullAndZero)
{
    kel_device_t null_dev = kel_device_find("null");
    kel_device_t zero_dev = kel_device_find("zero");
    ASSERT_NE(null_dev, nullptr);
    ASSERT_NE(zero_dev, nullptr);
    EXPECT_EQ(null_dev->type, KEL_Device_Class_Char);

    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(kel_device_read(null_dev, 0, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(kel_device_write(null_dev, 0, buf, sizeof buf), sizeof buf);

    EXPECT_EQ(kel_device_read(zero_dev, 0, buf, 10), 10u);
    // Compares 11 bytes: ten zeros from the read and the 'x' left behind them, which catches a
    // read that runs one byte over.
    EXPECT_EQ(std::string(buf, 11), std::string(10, '\0') + "x") << "exactly the bytes asked for";
    EXPECT_EQ(kel_device_write(zero_dev, 0, buf, 3), 3u);

    EXPECT_EQ(kel_device_register(null_dev, "null", 0), KELSIM_EBUSY);
}

TEST_F(Device, ConsoleWritesToStandardOutput)
{
    kel_device_t console = kel_device_find("console");
    ASSERT_NE(console, nullptr);
    ASSERT_EQ(kel_device_open(console, 0), KEL_OK);
    char buf[4];
    EXPECT_EQ(kel_device_read(console, 0, buf, sizeof buf), 0u);
    ::testing::internal::CaptureStdout();
    const char line[] = "console says hi\n";
    // Leaves out the array's terminating zero, which would otherwise go to standard output and be
    // counted in `n`.
    kel_size_t n = kel_device_write(console, 0, line, sizeof line - 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, sizeof line - 1);
    EXPECT_EQ(out, line);
    EXPECT_EQ(kel_device_close(console), KEL_OK);
}

}  // namespace
