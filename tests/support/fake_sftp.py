#!/usr/bin/python3
# A tiny SFTP version 3 server for tests, run by sshd as the "sftp" subsystem on standard input
# and output. It serves a fixed, hostile tree that no real file system can hold:
#   /fake/dir      lists ".", "..", "good" (a file), and the names "../escape", "a/b",
#                  "bad\0name" and ".." once more, each claiming to be a file;
#   /fake/broken   lists one file "x", then answers the next read of the listing with a failure.
# Every file holds GOOD. Anything else does not exist.
import struct
import sys

GOOD = b"good content\n"
inp = sys.stdin.buffer
out = sys.stdout.buffer

FILE_ATTRS = struct.pack(">IQI", 1 | 4, len(GOOD), 0o100644)
DIR_ATTRS = struct.pack(">IQI", 1 | 4, 0, 0o040755)
DIRS = {b"/fake", b"/fake/dir", b"/fake/broken"}
LISTINGS = {
    b"/fake/dir": [b".", b"..", b"good", b"../escape", b"a/b", b"bad\0name", b".."],
    b"/fake/broken": [b"x"],
}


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


def is_file(path):
    parent, _, name = path.rpartition(b"/")
    return parent in LISTINGS and name in LISTINGS[parent] and name not in (b".", b"..")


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
        path, _ = string(body, 0)
        if path in DIRS:
            send(105, struct.pack(">I", rid) + DIR_ATTRS)
        elif is_file(path):
            send(105, struct.pack(">I", rid) + FILE_ATTRS)
        else:
            status(rid, 2)
    elif kind == 11:  # OPENDIR
        path, _ = string(body, 0)
        if path not in LISTINGS:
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
        if calls == 0:
            names = LISTINGS[path]
            entries = b"".join(pstr(n) + pstr(n) + (DIR_ATTRS if n in (b".", b"..") else FILE_ATTRS) for n in names)
            send(104, struct.pack(">II", rid, len(names)) + entries)
        elif path == b"/fake/broken":
            status(rid, 4)
        else:
            status(rid, 1)
    elif kind == 3:  # OPEN
        path, _ = string(body, 0)
        if not is_file(path):
            status(rid, 2)
            continue
        next_handle += 1
        h = b"f%d" % next_handle
        handles[h] = [path, 0]
        send(102, struct.pack(">I", rid) + pstr(h))
    elif kind == 8:  # FSTAT
        send(105, struct.pack(">I", rid) + FILE_ATTRS)
    elif kind == 5:  # READ
        h, pos = string(body, 0)
        offset, count = struct.unpack_from(">QI", body, pos)
        if offset >= len(GOOD):
            status(rid, 1)
        else:
            send(103, struct.pack(">I", rid) + pstr(GOOD[offset:offset + count]))
    elif kind == 4:  # CLOSE
        h, _ = string(body, 0)
        handles.pop(h, None)
        status(rid, 0)
    else:
        status(rid, 8)  # unsupported
