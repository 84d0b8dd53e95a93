#!/usr/bin/env python3
"""A small QMP client for the QEMU checks.

  qmp.py SOCKET LOG READY SCREEN.ppm DEVICE

Waits (up to 120 s) for the socket and for READY in the guest's serial log, takes a
screendump of the display DEVICE as PPM, then presses and releases the key "a" on the
keyboard bound to DEVICE's console.
"""
import json
import os
import socket
import sys
import time


def wait_for(pred, what, limit=120):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return
        time.sleep(0.2)
    sys.exit(f"qmp: no {what} within {limit} s")


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.read()  # greeting
        self.cmd("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                sys.exit("qmp: connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cmd(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self.read()
            if "event" in reply:
                continue
            if "error" in reply:
                sys.exit(f"qmp: {name}: {reply['error']}")
            return reply["return"]


def key(down):
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": "a"}}}


def main():
    sock, log, ready, screen, device = sys.argv[1:6]
    wait_for(lambda: os.path.exists(sock), "QMP socket")
    wait_for(lambda: os.path.exists(log) and ready.encode() in open(log, "rb").read(),
             f"'{ready}' on the console")
    qmp = Qmp(sock)
    qmp.cmd("screendump", filename=screen, device=device, format="ppm")
    qmp.cmd("input-send-event", device=device, events=[key(True)])
    time.sleep(0.5)
    qmp.cmd("input-send-event", device=device, events=[key(False)])


if __name__ == "__main__":
    main()
