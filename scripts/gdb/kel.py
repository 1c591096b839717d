# SPDX-License-Identifier: Apache-2.0
# kel threads in gdb, for a program on the hosted kernel (libkelsim.so),
# natively or under `kel-run --gdb`:
#   source <tree>/share/kel/gdb/kel.py
#   info kel-threads         every thread the kernel knows, as its dump lists them
#   kel thread NAME|N        makes that kel thread gdb's current one
#   kel bt NAME|N [ARGS]     its backtrace (and back to where gdb was)
#   kel restore              back to the registers gdb had (fibers, see below)
# The kernel keeps a plain list for this script (sim/core/debug_table.h):
# it is read by symbol and offsets, with no debug information needed.
#
# With host threads as carriers every kel thread is a gdb thread of its own,
# and `kel thread` switches to it. With fibers (one host thread runs every
# kel thread) a parked fiber's registers are on its stack: `kel thread`
# loads them into the current gdb thread's registers, so that backtrace,
# frame and print see the fiber; `kel restore` (or `kel thread` of another)
# puts the real ones back. Going on (continue, step) with a fiber's
# registers loaded would run the fiber on the wrong host thread: the script
# puts the real registers back first wherever gdb lets it know in time
# (every command of gdb's own that resumes is hooked), and says so.
import struct

import gdb

STATES = ("created, not started", "ready", "running", "blocked", "ended")
KINDS = ("host thread", "kel thread", "kernel thread")
TABLE_VERSION = 1
STACK_PAINT = 0xA5  # KELSIM_DEBUG_STACK_PAINT


class Thread:
    pass


def word_size():
    return gdb.lookup_type("void").pointer().sizeof


def table_address():
    """The address of kelsim_debug, or a one-line error."""
    if gdb.selected_inferior().pid == 0:
        raise gdb.GdbError("kel: the program is not running")
    try:
        return int(gdb.parse_and_eval("(unsigned long)&kelsim_debug"))
    except gdb.error:
        raise gdb.GdbError("kel: this program runs on no hosted kel kernel (no libkelsim.so with kel threads)")


def read(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


def read_word(address):
    w = word_size()
    return struct.unpack("<Q" if w == 8 else "<I", read(address, w))[0]


def read_text(address, limit=256):
    if address == 0:
        return ""
    try:
        raw = read(address, limit)
    except gdb.MemoryError:
        return "?"
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def threads(with_kernels_own=False):
    """The kernel's records, in the order they were listed (the kernel's own threads left out)."""
    base = table_address()
    w = word_size()
    try:
        version, _ = struct.unpack("<II", read(base, 8))
        node = read_word(base + 8)
    except gdb.MemoryError:
        raise gdb.GdbError("kel: the kernel's thread list cannot be read")
    if version != TABLE_VERSION:
        raise gdb.GdbError("kel: this script reads list version %d; the library has %d" % (TABLE_VERSION, version))
    wf = "Q" if w == 8 else "I"
    found = []
    seen = set()
    while node != 0 and node not in seen and len(found) < 100000:
        seen.add(node)
        try:
            raw = read(node, 13 * w + 32 + 96 + 48)
        except gdb.MemoryError:
            break
        t = Thread()
        t.address = node
        nxt, _, name = struct.unpack_from("<3" + wf, raw, 0)
        (t.kind, t.state, t.settling, t.base_priority, t.priority, t.fiber, t.host_tid,
         _) = struct.unpack_from("<6I2i", raw, 3 * w)
        (t.handle, t.call_nr, t.call_word, t.saved_sp, t.stack_painted, t.stack_start, t.stack_asked,
         t.stack_high_water, call, t.owner) = struct.unpack_from("<10" + wf, raw, 3 * w + 32)
        t.name = read_text(name)
        t.call = read_text(call, 64)
        t.object = raw[13 * w + 32:13 * w + 32 + 96].split(b"\0", 1)[0].decode("utf-8", "replace")
        t.until = raw[13 * w + 32 + 96:].split(b"\0", 1)[0].decode("utf-8", "replace")
        if t.kind != 2 or with_kernels_own:
            found.append(t)
        node = nxt
    return found


def gdb_thread_of(t):
    """The gdb thread that runs `t` now, or None."""
    if t.fiber == 1:
        return None  # parked: its registers are on its stack
    for th in gdb.selected_inferior().threads():
        if th.ptid[1] == t.host_tid or (th.ptid[1] == 0 and th.ptid[0] == t.host_tid):
            return th
    return None


def who(t):
    return '%s "%s"' % (KINDS[t.kind] if t.kind < len(KINDS) else "thread", t.name)


def describe(t, everyone):
    text = who(t)
    if t.kind == 1:
        text += " priority %d" % t.base_priority
        if t.priority != t.base_priority:
            text += " (%d inherited)" % t.priority
    state = STATES[t.state] if t.state < len(STATES) else "?"
    if t.state == 2 and t.kind != 1:
        state = "running, in no kernel wait"
    if t.state == 3 and t.settling:
        state = "settling"
    text += ": " + state
    if t.state == 3 and not t.settling:
        text += " in " + (t.call or "call %d" % t.call_nr)
        if t.object:
            text += " on " + t.object
        if t.owner:
            owners = [o for o in everyone if o.handle == t.owner]
            text += ", owned by " + (who(owners[0]) if owners else "thread 0x%x" % t.owner)
        text += t.until
    if t.stack_asked:
        used = stack_high_water(t)
        if used is not None:
            text += "; stack {:,} of {:,} bytes".format(used, t.stack_asked)
    return text


def stack_high_water(t):
    """Bytes of the thread's own frames at their deepest, read from the paint as the dump does."""
    if not t.stack_start or not t.stack_painted or t.stack_painted >= t.stack_start:
        return t.stack_high_water or None
    try:
        painted = read(t.stack_painted, t.stack_start - t.stack_painted)
    except gdb.MemoryError:
        return t.stack_high_water or None
    untouched = len(painted) - len(painted.lstrip(bytes([STACK_PAINT])))
    return max(len(painted) - untouched, t.stack_high_water)


def carried(t):
    if t.kind != 1:
        return ""
    if t.fiber == 1:
        return "parked fiber"
    th = gdb_thread_of(t)
    if th is None:
        return ""
    return ("running fiber, " if t.fiber == 2 else "") + "gdb thread %d" % th.num


def find(wanted, everyone):
    wanted = wanted.strip()
    if not wanted:
        raise gdb.GdbError("kel: which kel thread? Give its name or its number in info kel-threads")
    if wanted.isdigit() and 1 <= int(wanted) <= len(everyone):
        return everyone[int(wanted) - 1]
    named = [t for t in everyone if t.name == wanted]
    if not named:
        raise gdb.GdbError('kel: no thread "%s" (info kel-threads lists them)' % wanted)
    return named[0]


# ---- A parked fiber's registers, loaded into a host thread's ----
loaded = None  # (gdb thread, {register: value}, fiber name) while loaded


def register_names_of_frame():
    try:
        frame = read_text(int(gdb.parse_and_eval("(unsigned long)&kelsim_debug_fiber_frame")), 512)
    except gdb.error:
        raise gdb.GdbError("kel: this library does not say how its fibers save registers")
    return frame.split()


def restore(quiet=False):
    global loaded
    if loaded is None:
        return False
    th, saved, name = loaded
    loaded = None
    if th.is_valid():
        here = gdb.selected_thread()
        th.switch()
        gdb.newest_frame().select()
        for reg, value in saved.items():
            gdb.execute("set $%s = %d" % (reg, value), to_string=True)
        if here is not None and here.is_valid() and here != th:
            here.switch()
    if not quiet:
        print('kel: gdb thread %d has its own registers again (not kel thread "%s"\'s)' % (th.num, name))
    return True


def load_fiber(t):
    global loaded
    names = register_names_of_frame()
    w = word_size()
    try:
        sp = read_word(t.saved_sp)
        words = [read_word(sp + i * w) for i in range(len(names))]
    except gdb.MemoryError:
        raise gdb.GdbError('kel: the saved registers of kel thread "%s" cannot be read' % t.name)
    th = gdb.selected_thread()
    if th is None:
        raise gdb.GdbError("kel: no thread to load the fiber's registers into")
    restore(quiet=True)
    gdb.newest_frame().select()
    wanted = [n for n in names if n != "-"] + ["sp", "pc"]
    frame = gdb.newest_frame()
    saved = {}
    for reg in dict.fromkeys(wanted):
        saved[reg] = int(frame.read_register(reg)) & ((1 << (8 * w)) - 1)
    loaded = (th, saved, t.name)
    for reg, value in zip(names, words):
        if reg != "-":
            gdb.execute("set $%s = %d" % (reg, value), to_string=True)
    gdb.execute("set $sp = %d" % (sp + len(names) * w), to_string=True)


def select(t, for_a_look=False):
    if t.kind != 1 and gdb_thread_of(t) is None:
        raise gdb.GdbError('kel: %s has no gdb thread' % who(t))
    if t.fiber == 1:
        if not t.saved_sp:
            raise gdb.GdbError('kel: kel thread "%s" has not run yet: it has no stack to show' % t.name)
        load_fiber(t)
        if not for_a_look:
            print('[kel thread "%s", a parked fiber: its registers are loaded into gdb thread %d until kel restore]'
                  % (t.name, loaded[0].num))
    else:
        restore(quiet=True)
        th = gdb_thread_of(t)
        if th is None:
            raise gdb.GdbError('kel: kel thread "%s" has no host thread now (%s)' % (t.name, STATES[t.state]))
        th.switch()
        if not for_a_look:
            print('[kel thread "%s" is gdb thread %d]' % (t.name, th.num))
    if not for_a_look:
        gdb.execute("frame", to_string=False)


class KelPrefix(gdb.Command):
    """kel threads on the hosted kernel: kel thread, kel bt, kel restore; info kel-threads lists them."""

    def __init__(self):
        super().__init__("kel", gdb.COMMAND_STACK, gdb.COMPLETE_NONE, True)


class InfoKelThreads(gdb.Command):
    """Lists the threads of the hosted kel kernel as its dump does, with the gdb thread of each."""

    def __init__(self):
        super().__init__("info kel-threads", gdb.COMMAND_STATUS)

    def invoke(self, arg, from_tty):
        everyone = threads()
        if not any(t.kind == 1 for t in everyone):
            print("kel: no kel thread yet")
            return
        for i, t in enumerate(everyone, 1):
            if t.state == 4:
                continue  # ended, as the dump leaves them out
            where = carried(t)
            print("%3d  %s%s" % (i, describe(t, everyone), "  [%s]" % where if where else ""))


class KelThread(gdb.Command):
    """kel thread NAME|N: makes a kel thread gdb's current one (a parked fiber's registers are loaded)."""

    def __init__(self):
        super().__init__("kel thread", gdb.COMMAND_STACK)

    def invoke(self, arg, from_tty):
        everyone = threads()
        select(find(arg, everyone))


class KelBacktrace(gdb.Command):
    """kel bt NAME|N [BACKTRACE ARGS]: a kel thread's backtrace, and back to where gdb was."""

    def __init__(self):
        super().__init__("kel bt", gdb.COMMAND_STACK)

    def invoke(self, arg, from_tty):
        wanted, _, rest = arg.strip().partition(" ")
        everyone = threads()
        t = find(wanted, everyone)
        here = gdb.selected_thread()
        select(t, for_a_look=True)
        try:
            gdb.execute("backtrace " + rest)
        finally:
            if not restore(quiet=True) and here is not None and here.is_valid():
                here.switch()


class KelRestore(gdb.Command):
    """kel restore: puts back the registers gdb had before a fiber's were loaded."""

    def __init__(self):
        super().__init__("kel restore", gdb.COMMAND_STACK)

    def invoke(self, arg, from_tty):
        if not restore():
            print("kel: no fiber's registers are loaded")


def on_new_objfile(event):
    """Asks the kernel to describe what threads wait on, once it is loaded."""
    if not event.new_objfile.filename.endswith("libkelsim.so"):
        return
    mark_attached()


def mark_attached():
    try:
        base = int(gdb.parse_and_eval("(unsigned long)&kelsim_debug"))
        gdb.selected_inferior().write_memory(base + 4, struct.pack("<I", 1))
    except (gdb.error, gdb.MemoryError):
        pass


def name_threads(event):
    """Gives gdb's threads the names of the kel threads they carry, where the target does not."""
    try:
        everyone = threads(with_kernels_own=True)
    except (gdb.error, gdb.GdbError):
        return
    for t in everyone:
        if t.fiber == 0 and t.name:
            th = gdb_thread_of(t)
            if th is not None and th.name != t.name:
                th.name = t.name


def kel_before_resume():
    if loaded is not None:
        restore()


# Every gdb command that lets the program go on, so that a fiber's registers
# never run on the host thread they were loaded into.
RESUMING = ("continue", "next", "step", "nexti", "stepi", "finish", "until", "advance", "jump",
            "signal", "queue-signal", "kill", "detach", "run", "start", "starti", "call", "return")


def hook_resuming_commands():
    for command in RESUMING:
        try:
            if gdb.execute("show user hook-%s" % command, to_string=True).strip():
                continue  # the user's own hook stays
        except gdb.error:
            pass
        try:
            gdb.execute("define hook-%s\npython kel_before_resume()\nend" % command, to_string=True)
        except gdb.error:
            pass  # no such command in this gdb


hook_resuming_commands()
KelPrefix()
InfoKelThreads()
KelThread()
KelBacktrace()
KelRestore()
gdb.events.new_objfile.connect(on_new_objfile)
gdb.events.stop.connect(name_threads)
if gdb.selected_inferior().pid != 0:
    mark_attached()
