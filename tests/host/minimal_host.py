#!/usr/bin/python3
"""A host written from docs/host-protocol.md alone: it drives wendaris-server
through one YModem send to lrzsz's rb and checks that the file arrived.

Usage: minimal_host.py PATH/TO/wendaris-server
Exit status: 0 passed, 1 failed, 77 skipped (no rb)."""
import os, shutil, socket, struct, subprocess, sys, tempfile

def frame(kind, body=b""):
    body = bytes([kind]) + body
    return struct.pack("<H", len(body)) + body

def text(s):
    return struct.pack("<H", len(s)) + s

def read_frame(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    head = exactly(2)
    if head is None:
        return None
    return exactly(struct.unpack("<H", head)[0])

def main():
    server = sys.argv[1]
    if shutil.which("rb") is None:
        print("rb (lrzsz) is not installed"); return 77
    work = tempfile.mkdtemp(prefix="wendaris-minimal-host-")
    source = os.path.join(work, "sample.bin")
    payload = bytes((i * 7 + 3) & 0xFF for i in range(5000))
    with open(source, "wb") as f:
        f.write(payload)
    os.mkdir(os.path.join(work, "out"))

    line_ours, line_server = socket.socketpair()
    peer = subprocess.Popen(["rb", "-q"], stdin=line_ours.fileno(), stdout=line_ours.fileno(),
                            stderr=subprocess.DEVNULL, cwd=os.path.join(work, "out"))
    line_ours.close()
    host, channel = socket.socketpair()
    proc = subprocess.Popen([server, str(channel.fileno())], pass_fds=(channel.fileno(), line_server.fileno()),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    channel.close()
    line_fd = line_server.fileno()

    MESSAGE = 0xC000
    answers = {4: 3, 2: line_fd, 16: 16384, 17: 0, 1: 0, 3: 0, 12: 1}  # YModem, send
    files = [source]
    codes, completion = [], None
    while True:
        body = read_frame(host)
        if body is None:
            break
        kind = body[0]
        if kind == 1:                                   # REGISTER
            assert body[1:] == b"WendarisTransfer", body
            host.sendall(frame(3, struct.pack("<i", MESSAGE)))
        elif kind == 2:                                 # SEND
            message, code, lparam = struct.unpack("<HHI", body[1:9])
            assert message == MESSAGE
            codes.append(code)
            reply = struct.pack("<i", answers.get(code, 0))
            if code == 9:                               # HR_FILE_NAMES
                tag, magic, flags, cap_a, cap_b = struct.unpack("<HHBHH", body[9:18])
                assert (tag, magic, cap_a, cap_b) == (0x0201, 0x1234, 192, 192), (tag, magic, cap_a, cap_b)
                name = files.pop(0).encode() if files else b""
                reply += text(name) + text(name)
            host.sendall(frame(3, reply))
        elif kind == 4:                                 # POST
            message, code, lparam = struct.unpack("<HHI", body[1:9])
            if code in (5, 13):
                completion = code
    host.close()
    proc.wait(timeout=30)
    line_server.close()
    peer.wait(timeout=30)
    with open(os.path.join(work, "out", "sample.bin"), "rb") as f:
        arrived = f.read()
    shutil.rmtree(work)
    start = [4, 2, 16, 17, 1, 3, 12]
    ok = completion == 5 and arrived == payload and codes[:len(start)] == start and 10 in codes
    print("completion", completion, "codes", codes[:12], "...", "file intact" if arrived == payload else "file differs")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
