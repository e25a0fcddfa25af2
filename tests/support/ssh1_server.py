#!/usr/bin/python3
"""A small SSH protocol 1.5 server for the SSH-1 engine's tests (loopback only).

It listens on a free port of 127.0.0.1 and writes the port number to --port-file when ready.
It announces "SSH-1.5-TalikoTest", sends a 1024-bit host key and a 768-bit server key, takes the
3DES session key, checks the password read from --password-file (the user may be anything), and
runs /bin/sh on a pty, whether or not the client asked for one. Each connection is served by a
process of its own.

Switches that make it misbehave the way old devices and hostile peers do, all applying to the
packets it sends once the shell runs:
  --ignore           an IGNORE and a DEBUG packet before every data packet
  --split N          each output chunk in data packets of at most N bytes, all in one write
  --bytewise         every packet written one byte at a time
  --bad-crc          the first data packet carries a wrong CRC
  --huge-length      the first data packet announces a length of 300 KiB (and never comes)
  --disconnect TEXT  the first output is followed by DISCONNECT with TEXT, then the socket closes
  --new-host-key     a fresh host key for every connection (a "changed" host key)
The moduli and exponents of the host keys used are appended to --key-log as "N-hex E-hex" lines.

Needs python3-cryptography (Debian) for key generation and DES.
"""

import argparse
import hashlib
import os
import pty
import select
import signal
import socket
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MSG_DISCONNECT = 1
SMSG_PUBLIC_KEY = 2
CMSG_SESSION_KEY = 3
CMSG_USER = 4
CMSG_AUTH_PASSWORD = 9
CMSG_REQUEST_PTY = 10
CMSG_WINDOW_SIZE = 11
CMSG_EXEC_SHELL = 12
SMSG_SUCCESS = 14
SMSG_FAILURE = 15
CMSG_STDIN_DATA = 16
SMSG_STDOUT_DATA = 17
CMSG_EOF = 19
SMSG_EXITSTATUS = 20
MSG_IGNORE = 32
CMSG_EXIT_CONFIRMATION = 33
MSG_DEBUG = 36
CIPHER_3DES = 3
AUTH_PASSWORD = 3


def log(*args):
    print("ssh1_server[%d]:" % os.getpid(), *args, file=sys.stderr, flush=True)


def crc32(data):
    # Protocol 1's CRC: zlib's with its initial and final inversion undone.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def int_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def mpint(n):
    return struct.pack(">H", n.bit_length()) + int_bytes(n)


def string(b):
    return struct.pack(">I", len(b)) + b


class Key:
    def __init__(self, bits):
        private = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        numbers = private.private_numbers()
        self.n = numbers.public_numbers.n
        self.e = numbers.public_numbers.e
        self.d = numbers.d

    def decrypt(self, data):
        """RSA with PKCS#1 v1.5 type-2 padding; the data as an integer's bytes."""
        k = (self.n.bit_length() + 7) // 8
        m = pow(int.from_bytes(data, "big"), self.d, self.n).to_bytes(k, "big")
        if m[0] != 0 or m[1] != 2:
            raise ValueError("bad padding")
        end = m.index(0, 2)
        if end < 10:
            raise ValueError("short padding")
        return m[end + 1:]


class TripleDes:
    """Protocol 1's 3DES: three DES-CBC layers, each chaining across packets."""

    def __init__(self, key, encrypt):
        def des(k, enc):
            c = Cipher(algorithms.TripleDES(k * 3), modes.CBC(bytes(8)))
            return c.encryptor() if enc else c.decryptor()

        k1, k2, k3 = key[0:8], key[8:16], key[16:24]
        if encrypt:
            self.layers = [des(k1, True), des(k2, False), des(k3, True)]
        else:
            self.layers = [des(k3, False), des(k2, True), des(k1, False)]

    def apply(self, data):
        for layer in self.layers:
            data = layer.update(data)
        return data


class Connection:
    def __init__(self, sock, args, host_key, server_key):
        self.sock = sock
        self.args = args
        self.host_key = host_key
        self.server_key = server_key
        self.inbuf = b""
        self.send_cipher = None
        self.receive_cipher = None
        self.data_packets = 0

    # ---- packets

    def packet(self, ptype, data, bad_crc=False, length_override=None):
        length = len(data) + 5
        padding = os.urandom(8 - length % 8)
        body = padding + bytes([ptype]) + data
        crc = crc32(body)
        if bad_crc:
            crc ^= 0x1
        body += struct.pack(">I", crc)
        if self.send_cipher:
            body = self.send_cipher.apply(body)
        return struct.pack(">I", length if length_override is None else length_override) + body

    def write(self, wire):
        if self.args.bytewise and self.send_cipher:
            for i in range(len(wire)):
                self.sock.sendall(wire[i:i + 1])
                time.sleep(0.0005)
        else:
            self.sock.sendall(wire)

    def send(self, ptype, data=b""):
        self.write(self.packet(ptype, data))

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("client closed")
        self.inbuf += chunk

    def take_packet(self):
        """A whole packet from inbuf, or None."""
        if len(self.inbuf) < 4:
            return None
        length = struct.unpack(">I", self.inbuf[:4])[0]
        if length > 262144 or length < 5:
            raise ValueError("bad length %d" % length)
        padded = length + (8 - length % 8)
        if len(self.inbuf) < 4 + padded:
            return None
        body = self.inbuf[4:4 + padded]
        self.inbuf = self.inbuf[4 + padded:]
        if self.receive_cipher:
            body = self.receive_cipher.apply(body)
        if struct.unpack(">I", body[-4:])[0] != crc32(body[:-4]):
            raise ValueError("bad crc")
        pad = padded - length
        ptype = body[pad]
        return ptype, body[pad + 1:-4]

    def receive(self):
        while True:
            p = self.take_packet()
            if p is not None:
                if p[0] in (MSG_IGNORE, MSG_DEBUG):
                    continue
                return p
            self.fill()

    # ---- protocol

    def handshake(self):
        self.sock.sendall(b"SSH-1.5-TalikoTest\n")
        line = b""
        while not line.endswith(b"\n"):
            c = self.sock.recv(1)
            if not c:
                raise EOFError("no client line")
            line += c
            if len(line) > 255:
                raise ValueError("client line too long")
        log("client line", line)
        if not line.startswith(b"SSH-1."):
            raise ValueError("not a protocol 1 client")
        cookie = os.urandom(8)
        s, h = self.server_key, self.host_key
        self.send(SMSG_PUBLIC_KEY, cookie + struct.pack(">I", s.n.bit_length()) + mpint(s.e) + mpint(s.n) +
                  struct.pack(">I", h.n.bit_length()) + mpint(h.e) + mpint(h.n) +
                  struct.pack(">III", 0, 1 << CIPHER_3DES, 1 << AUTH_PASSWORD))
        ptype, data = self.receive()
        if ptype != CMSG_SESSION_KEY:
            raise ValueError("expected the session key, got %d" % ptype)
        if data[0] != CIPHER_3DES or data[1:9] != cookie:
            raise ValueError("bad cipher or cookie")
        bits = struct.unpack(">H", data[9:11])[0]
        encrypted = data[11:11 + (bits + 7) // 8]
        larger, smaller = (h, s) if h.n > s.n else (s, h)
        key = int.from_bytes(smaller.decrypt(larger.decrypt(encrypted)), "big").to_bytes(32, "big")
        session_id = hashlib.md5(int_bytes(h.n) + int_bytes(s.n) + cookie).digest()
        key = bytes(a ^ b for a, b in zip(key[:16], session_id)) + key[16:]
        self.send_cipher = TripleDes(key, True)
        self.receive_cipher = TripleDes(key, False)
        self.send(SMSG_SUCCESS)

    def authenticate(self, password):
        ptype, data = self.receive()
        if ptype != CMSG_USER:
            raise ValueError("expected the user")
        log("user", data[4:])
        self.send(SMSG_FAILURE)
        for _ in range(3):
            ptype, data = self.receive()
            if ptype == CMSG_AUTH_PASSWORD and password_given(data) == password:
                self.send(SMSG_SUCCESS)
                return True
            log("password refused")
            self.send(SMSG_FAILURE)
        return False

    def wait_for_shell(self):
        while True:
            ptype, _ = self.receive()
            if ptype == CMSG_EXEC_SHELL:
                return
            if ptype == CMSG_REQUEST_PTY:
                self.send(SMSG_SUCCESS)
            elif ptype == CMSG_WINDOW_SIZE:
                pass
            else:
                self.send(SMSG_FAILURE)

    def send_output(self, chunk):
        a = self.args
        if a.huge_length and self.data_packets == 0:
            self.data_packets += 1
            self.write(self.packet(SMSG_STDOUT_DATA, string(chunk), length_override=300 * 1024))
            return
        size = a.split if a.split > 0 else len(chunk)
        wire = b""
        for i in range(0, len(chunk), size):
            if a.ignore:
                wire += self.packet(MSG_IGNORE, string(b"nothing to see"))
                wire += self.packet(MSG_DEBUG, string(b"debug note"))
            wire += self.packet(SMSG_STDOUT_DATA, string(chunk[i:i + size]), bad_crc=a.bad_crc and self.data_packets == 0)
            self.data_packets += 1
        self.write(wire)
        if a.disconnect is not None:
            self.send(MSG_DISCONNECT, string(a.disconnect.encode()))
            raise EOFError("disconnected on purpose")

    def run_shell(self):
        pid, master = pty.fork()
        if pid == 0:
            env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/"), "TERM": "dumb", "PS1": "$ "}
            os.execve("/bin/sh", ["/bin/sh"], env)
        os.set_blocking(master, False)
        to_shell = b""
        shell_open = True
        while True:
            readers = [master] if shell_open else []
            if len(to_shell) < 65536:
                readers.append(self.sock)
            writers = [master] if to_shell and shell_open else []
            if self.take_packet_ready():
                ready_r, ready_w = [self.sock], []
            else:
                ready_r, ready_w, _ = select.select(readers, writers, [], 1.0)
            if master in ready_r:
                try:
                    chunk = os.read(master, 16384)
                except OSError:
                    chunk = b""
                if chunk:
                    self.send_output(chunk)
                else:
                    shell_open = False
                    break
            if master in ready_w:
                try:
                    n = os.write(master, to_shell[:4096])
                    to_shell = to_shell[n:]
                except BlockingIOError:
                    pass
            if self.sock in ready_r:
                if not self.take_packet_ready():
                    self.fill()
                while True:
                    p = self.take_packet()
                    if p is None:
                        break
                    ptype, data = p
                    if ptype == CMSG_STDIN_DATA:
                        to_shell += data[4:]
                    elif ptype == CMSG_EOF:
                        to_shell += b"\x04"
        _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        self.send(SMSG_EXITSTATUS, struct.pack(">I", code & 0xFFFFFFFF))
        while True:
            ptype, _ = self.receive()
            if ptype == CMSG_EXIT_CONFIRMATION:
                log("exit confirmed")
                return

    def take_packet_ready(self):
        if len(self.inbuf) < 4:
            return False
        length = struct.unpack(">I", self.inbuf[:4])[0]
        return len(self.inbuf) >= 4 + length + (8 - length % 8)


def password_given(data):
    """The password of an AUTH_PASSWORD message: a string that ends at its first zero byte, as an
    SSH-1 server reads it (OpenSSH's client pads the password with zeros to a multiple of 32)."""
    if len(data) < 4:
        return None
    length = struct.unpack(">I", data[:4])[0]
    if len(data) < 4 + length:
        return None
    return data[4:4 + length].split(b"\0", 1)[0]


def serve(sock, args, host_key, server_key, password):
    c = Connection(sock, args, host_key, server_key)
    try:
        c.handshake()
        if not c.authenticate(password):
            c.send(MSG_DISCONNECT, string(b"Too many authentication failures"))
            return
        c.wait_for_shell()
        c.run_shell()
    except (EOFError, ConnectionError, ValueError, OSError) as e:
        log("connection ends:", e)
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--key-log")
    parser.add_argument("--ignore", action="store_true")
    parser.add_argument("--split", type=int, default=0)
    parser.add_argument("--bytewise", action="store_true")
    parser.add_argument("--bad-crc", action="store_true")
    parser.add_argument("--huge-length", action="store_true")
    parser.add_argument("--disconnect")
    parser.add_argument("--new-host-key", action="store_true")
    args = parser.parse_args()
    with open(args.password_file, "rb") as f:
        password = f.read().rstrip(b"\r\n")

    server_key = Key(768)
    host_key = Key(1024)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    port = listener.getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(args.port_file + ".tmp", args.port_file)
    log("listening on", port)
    while True:
        sock, _ = listener.accept()
        if args.new_host_key:
            host_key = Key(1024)
        if args.key_log:
            with open(args.key_log, "a") as f:
                f.write("%x %x\n" % (host_key.n, host_key.e))
        if os.fork() == 0:
            listener.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            serve(sock, args, host_key, server_key, password)
            os._exit(0)
        sock.close()


if __name__ == "__main__":
    main()
