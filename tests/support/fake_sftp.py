#!/usr/bin/python3
# A tiny SFTP version 3 server for tests, run by sshd as the "sftp" subsystem on standard input
# and output. It serves a fixed, hostile tree that no real file system can hold:
#   /fake/dir      lists ".", "..", "good" (a file), and the names "../escape", "a/b",
#                  "bad\0name" and ".." once more, each claiming to be a file;
#   /fake/broken   lists one file "x", then answers the next read of the listing with a failure;
#   /fake/climb    lists a file "f" and a folder "+AC4ALg-" (".." in UTF-7), two levels deep;
#   /fake/ebcdic   lists a file "f" and a folder "KK" (".." in EBCDIC), both in code page 037, two
#                  levels deep; every path component is read as code page 037 when it is not ASCII;
#   /fake/endless  a listing that never ends (1000 new file names for every read);
#   /fake/deep     a folder "d" inside a folder "d", for ever;
#   /fake/names    "a", an empty name, a name that is not UTF-8 ("\xff\xfe") and "z", all files;
#   /fake/short    files "data" of SHORT_SIZE bytes and "small" of 20000 bytes whose reads give at
#                  most 1000 bytes each, and "later" of SHORT_SIZE bytes whose reads do so only
#                  from byte 100000 on;
#   /fake/nosize   a file "data" whose attributes never carry a size;
#   /fake/failing  a file "data" whose every read fails;
#   /fake/huge     a file "data" that claims a size of 2^64-1.
#   /fake/late     files "a" (holding LATE) and "b"; the open of "a" is answered LATE_SECONDS late,
#                  just after the file named by the first argument, if any, is made;
#   /fake/latedir  folders "x" (a file "g") and "y" (a file "f"); the first read of the listing of
#                  "x" is answered late in the same way.
# Every other file holds GOOD. Anything else does not exist.
import re
import struct
import sys
import time

GOOD = b"good content\n"
LATE = b"late content\n"
LATE_SECONDS = 3
SHORT_SIZE = 300000
PATTERN = bytes(range(256)) * (SHORT_SIZE // 256 + 1)
inp = sys.stdin.buffer
out = sys.stdout.buffer


def file_attrs(size):
    return struct.pack(">IQI", 1 | 4, size, 0o100644)


DIR_ATTRS = struct.pack(">IQI", 1 | 4, 0, 0o040755)
NOSIZE_ATTRS = struct.pack(">II", 4, 0o100644)
DIRS = {b"/fake", b"/fake/dir", b"/fake/broken", b"/fake/endless", b"/fake/names", b"/fake/short",
        b"/fake/nosize", b"/fake/failing", b"/fake/huge", b"/fake/late",
        b"/fake/latedir"}
LISTINGS = {
    b"/fake/dir": [b".", b"..", b"good", b"../escape", b"a/b", b"bad\0name", b".."],
    b"/fake/broken": [b"x"],
    b"/fake/names": [b"a", b"", b"\xff\xfe", b"z"],
    b"/fake/short": [b"data", b"small", b"later"],
    b"/fake/nosize": [b"data"],
    b"/fake/failing": [b"data"],
    b"/fake/huge": [b"data"],
    b"/fake/late": [b"a", b"b"],
    b"/fake/latedir/x": [b"g"],
    b"/fake/latedir/y": [b"f"],
}
CLIMBING = re.compile(rb"^/fake/(climb|ebcdic)(/\.\.){0,2}$")
DEEP = re.compile(rb"^/fake/deep(/d)*$")
KNOWN = {b"", b"fake", b"..", b"d", b"+AC4ALg-", b"x", b"y"} | {n for names in LISTINGS.values() for n in names} | \
    {p.rsplit(b"/", 1)[1] for p in DIRS} | {b"climb", b"ebcdic", b"deep"}


def canon(path):
    parts = []
    for c in path.split(b"/"):
        if c not in KNOWN:
            try:
                d = c.decode("cp037").encode("ascii")
                if d.isalnum() or d == b"..":
                    c = d
            except (UnicodeDecodeError, UnicodeEncodeError):
                pass
        parts.append(c)
    return b"/".join(parts)


def listing(path):
    if path in LISTINGS:
        return [(n, DIR_ATTRS if n in (b".", b"..") else file_attrs(len(GOOD))) for n in LISTINGS[path]]
    m = CLIMBING.match(path)
    if m:
        if m.group(1) == b"climb":
            return [(b"f", file_attrs(len(GOOD))), (b"+AC4ALg-", DIR_ATTRS)]
        return [("f".encode("cp037"), file_attrs(len(GOOD))), (b"KK", DIR_ATTRS)]
    if DEEP.match(path):
        return [(b"d", DIR_ATTRS)]
    if path == b"/fake/latedir":
        return [(b"x", DIR_ATTRS), (b"y", DIR_ATTRS)]
    return None


def is_dir(path):
    return path in DIRS or listing(path) is not None


def file_content(path):
    """The bytes of a file, or None."""
    parent, _, name = path.rpartition(b"/")
    names = [canon(n) for n, _ in listing(parent) or []]
    if parent == b"/fake/endless" or (name in names and name not in (b".", b"..") and not is_dir(path)):
        if parent == b"/fake/short":
            return PATTERN[:20000 if name == b"small" else SHORT_SIZE]
        if path == b"/fake/late/a":
            return LATE
        return GOOD
    return None


def attrs_of(path):
    if path.startswith(b"/fake/nosize/"):
        return NOSIZE_ATTRS
    if path.startswith(b"/fake/huge/"):
        return file_attrs(2**64 - 1)
    return file_attrs(len(file_content(path)))


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def string(data, pos):
    (n,) = struct.unpack_from(">I", data, pos)
    return data[pos + 4:pos + 4 + n], pos + 4 + n


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def pstr(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code):
    send(101, struct.pack(">II", rid, code) + pstr(b"") + pstr(b""))


def names(rid, entries):
    body = b"".join(pstr(n) + pstr(n) + a for n, a in entries)
    send(104, struct.pack(">II", rid, len(entries)) + body)


def answer_late():
    time.sleep(LATE_SECONDS)
    if len(sys.argv) > 1:
        open(sys.argv[1], "w").close()


handles = {}
next_handle = 0
while True:
    (length,) = struct.unpack(">I", read_exact(4))
    packet = read_exact(length)
    kind = packet[0]
    if kind == 1:  # INIT
        send(2, struct.pack(">I", 3))
        continue
    (rid,) = struct.unpack_from(">I", packet, 1)
    body = packet[5:]
    if kind == 16:  # REALPATH
        send(104, struct.pack(">II", rid, 1) + pstr(b"/fake") + pstr(b"/fake") + struct.pack(">I", 0))
    elif kind in (17, 7):  # STAT, LSTAT
        path = canon(string(body, 0)[0])
        if is_dir(path):
            send(105, struct.pack(">I", rid) + DIR_ATTRS)
        elif file_content(path) is not None:
            send(105, struct.pack(">I", rid) + attrs_of(path))
        else:
            status(rid, 2)
    elif kind == 11:  # OPENDIR
        path = canon(string(body, 0)[0])
        if not is_dir(path) or (listing(path) is None and path != b"/fake/endless"):
            status(rid, 2)
            continue
        next_handle += 1
        h = b"d%d" % next_handle
        handles[h] = [path, 0]
        send(102, struct.pack(">I", rid) + pstr(h))
    elif kind == 12:  # READDIR
        h, _ = string(body, 0)
        path, calls = handles[h]
        handles[h][1] += 1
        if path == b"/fake/endless":
            names(rid, [(b"n%09d" % (calls * 1000 + i), file_attrs(len(GOOD))) for i in range(1000)])
        elif calls == 0:
            if path == b"/fake/latedir/x":
                answer_late()
            names(rid, listing(path))
        elif path == b"/fake/broken":
            status(rid, 4)
        else:
            status(rid, 1)
    elif kind == 3:  # OPEN
        path = canon(string(body, 0)[0])
        if file_content(path) is None:
            status(rid, 2)
            continue
        if path == b"/fake/late/a":
            answer_late()
        next_handle += 1
        h = b"f%d" % next_handle
        handles[h] = [path, 0]
        send(102, struct.pack(">I", rid) + pstr(h))
    elif kind == 8:  # FSTAT
        h, _ = string(body, 0)
        send(105, struct.pack(">I", rid) + attrs_of(handles[h][0]))
    elif kind == 5:  # READ
        h, pos = string(body, 0)
        offset, count = struct.unpack_from(">QI", body, pos)
        path = handles[h][0]
        content = file_content(path)
        if path.startswith(b"/fake/failing/"):
            status(rid, 4)
        elif offset >= len(content):
            status(rid, 1)
        else:
            if path.startswith(b"/fake/short/") and (offset >= 100000 or path != b"/fake/short/later"):
                count = min(count, 1000)
            send(103, struct.pack(">I", rid) + pstr(content[offset:offset + count]))
    elif kind == 4:  # CLOSE
        h, _ = string(body, 0)
        handles.pop(h, None)
        status(rid, 0)
    else:
        status(rid, 8)  # unsupported
