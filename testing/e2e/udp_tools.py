#!/usr/bin/env python3
"""UDP helpers for the end-to-end runs.

  udp_tools.py echo HOST PORT
      A UDP echo server: every datagram goes back to its sender unchanged.
  udp_tools.py socks SOCKS_HOST SOCKS_PORT TARGET_HOST TARGET_PORT COUNT [SIZE]
      Opens a SOCKS5 UDP association (UDP ASSOCIATE) and sends COUNT numbered datagrams of SIZE
      bytes to the target through it, a few at a time; each must come back unchanged from the
      target (two resends allowed per datagram, since UDP may drop; the answers are waited for
      WAIT seconds, default 1). Prints "ok COUNT" and exits 0 when all came back, else prints
      what went missing and exits 1.
"""
import os
import socket
import struct
import sys
import time


def echo(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    while True:
        data, peer = s.recvfrom(65536)
        s.sendto(data, peer)


def associate(socks_host, socks_port):
    t = socket.create_connection((socks_host, socks_port), timeout=20)
    t.sendall(b"\x05\x01\x00")
    if t.recv(2) != b"\x05\x00":
        raise SystemExit("socks: no method accepted")
    t.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + struct.pack(">H", 0))
    reply = b""
    while len(reply) < 10:
        chunk = t.recv(10 - len(reply))
        if not chunk:
            raise SystemExit("socks: association refused")
        reply += chunk
    if reply[1] != 0 or reply[3] != 1:
        raise SystemExit("socks: association answered %r" % reply)
    relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
    return t, relay


def socks(socks_host, socks_port, target_host, target_port, count, size):
    ctrl, relay = associate(socks_host, socks_port)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(float(os.environ.get("WAIT", "1")))
    header = b"\x00\x00\x00\x01" + socket.inet_aton(target_host) + struct.pack(">H", target_port)
    pad = os.urandom(max(size - 8, 0))

    def payload(i):
        return struct.pack(">Q", i) + pad

    missing = set(range(count))
    window = 8
    for attempt in range(3):
        pending = sorted(missing)
        for start in range(0, len(pending), window):
            batch = pending[start:start + window]
            for i in batch:
                u.sendto(header + payload(i), relay)
            want = set(batch)
            deadline = time.time() + 5
            while want and time.time() < deadline:
                try:
                    data, _ = u.recvfrom(65536)
                except socket.timeout:
                    break
                # The reply carries the target's SOCKS5 address, then the payload.
                if data[:3] != b"\x00\x00\x00" or data[3:10] != header[3:]:
                    raise SystemExit("reply with a wrong header: %r" % data[:10])
                body = data[10:]
                if len(body) < 8:
                    continue
                (i,) = struct.unpack(">Q", body[:8])
                if body != payload(i):
                    raise SystemExit("datagram %d came back changed" % i)
                want.discard(i)
                missing.discard(i)
        if not missing:
            break
    ctrl.close()
    if missing:
        print("missing %d of %d datagrams" % (len(missing), count))
        sys.exit(1)
    print("ok %d" % count)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "echo":
        echo(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) >= 7 and sys.argv[1] == "socks":
        size = int(sys.argv[7]) if len(sys.argv) > 7 else 512
        socks(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), size)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
