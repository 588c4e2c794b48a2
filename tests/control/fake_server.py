#!/usr/bin/python3
"""A stand-in for wendaris-server that plays one scripted conversation with
the host control, so that the host's answers can be checked request by
request without any protocol running.

argv[1] is the channel descriptor; WENDARIS_FAKE_SCENARIO names the script;
every answer is written, one per line, to the file WENDARIS_FAKE_LOG."""
import os
import socket
import struct
import sys

chan = socket.socket(fileno=int(sys.argv[1]))
log = open(os.environ["WENDARIS_FAKE_LOG"], "w")


def frame(kind, body=b""):
    body = bytes([kind]) + body
    chan.sendall(struct.pack("<H", len(body)) + body)


def read_exactly(n):
    data = b""
    while len(data) < n:
        chunk = chan.recv(n - len(data))
        if not chunk:
            raise SystemExit(3)
        data += chunk
    return data


def result():
    # Frames of other kinds (a CLOSE, anything newer) are skipped.
    while True:
        body = read_exactly(struct.unpack("<H", read_exactly(2))[0])
        if body and body[0] == 3:
            return body


message = 0


def register():
    global message
    frame(1, b"WendarisTransfer")
    message = struct.unpack("<I", result()[1:5])[0]


def send(code, lparam=0, payload=b""):
    frame(2, struct.pack("<HHI", message, code, lparam & 0xFFFFFFFF) + payload)
    body = result()
    value = struct.unpack("<i", body[1:5])[0]
    log.write(f"{code} {value}\n")
    return value, body[5:]


def text(b):
    return struct.pack("<H", len(b)) + b


def names(name_a, name_b, cap_a, cap_b, shared=False):
    payload = struct.pack("<HHBHH", 0x0201, 0x1234, 1 if shared else 0, cap_a, cap_b) + text(name_a) + text(name_b)
    _, rest = send(9, 0, payload)
    la = struct.unpack("<H", rest[:2])[0]
    a = rest[2:2 + la]
    lb = struct.unpack("<H", rest[2 + la:4 + la])[0]
    b = rest[4 + la:4 + la + lb]
    log.write(f"names {a.decode(errors='replace')!r} {b.decode(errors='replace')!r}\n")
    return a, b


def post(code):
    frame(4, struct.pack("<HHI", message, code, 0))


def start():
    register()
    for code in (4, 2, 16, 17, 1, 3, 12):
        send(code)


scenario = os.environ["WENDARIS_FAKE_SCENARIO"]
start()
if scenario == "receive-names":
    # A skipped file (the ZModem receiver then reports it failed), a name
    # that climbs out, one with an escape character, one that fits only cut.
    for offered in [b"exists.txt", b"../../etc/passwd", b"evil\x1b[2J", b"x" * 200 + b".dat"]:
        send(6, 100)
        send(21, 1700000000)
        names(offered, offered, 128, 128)
        skip, _ = send(19)
        if skip:
            send(14)
            continue
        send(22)
        send(7, 100)
        send(10)
    post(5)
elif scenario == "send-repeats":
    # Kermit asks again for the same file at a retry of its header; the
    # ZModem sender asks for the next one after a file the receiver declined.
    protocol = int(os.environ.get("WENDARIS_FAKE_PROTOCOL", "6"))
    first, _ = names(b"", b"", 192, 192)
    again, _ = names(b"", b"", 192, 192)
    send(10)
    after, _ = names(b"", b"", 192, 192)
    send(10)
    last, _ = names(b"", b"", 192, 192)
    post(5)
elif scenario == "carrier":
    post(15)
    post(13)
elif scenario == "comm-error":
    send(20, -32768)
    send(18)
    send(8, 0, b"Transfered: 1")
    send(11)
    post(13)
log.close()
