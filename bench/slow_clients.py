#!/usr/bin/env python3
"""Slow and crowding clients of a running server, for the figures of the pace rule and of the connection caps
at full scale (minutes each, so they stay out of the test suite, which proves the same rules at a small scale).

  slow_clients.py send PORT FILE RATE [--tls] [--reference ANSWER]   the request at RATE bytes/s, then its answer
  slow_clients.py read PORT FILE RATE [--tls] [--reference ANSWER]   the request at once, the answer at RATE bytes/s
  slow_clients.py trickle PORT PAUSE [--tls]                         "<solve>", then one byte every PAUSE seconds
  slow_clients.py crowd PORT FILE SECONDS --reference ANSWER         one address holds sockets open and reopens
                                                                     them, another sends requests beside it
  slow_clients.py burst PORT FILE CLIENTS ADDRESSES --reference ANSWER   CLIENTS requests at once, spread over
                                                                     ADDRESSES source addresses 127.0.1.x

RATE is in bytes a second; ANSWER is the file of the expected answer (the output of --file without its last line
feed). Each prints one line of figures.
"""

import argparse
import socket
import ssl
import sys
import threading
import time


def connect(port, tls, source="127.0.0.1", receive_buffer=None):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if source != "127.0.0.1":
        raw.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is chosen at connect
        raw.bind((source, 0))
    raw.connect(("127.0.0.1", port))
    if not tls:
        return raw
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(raw)


def send_at_rate(sock, data, rate):
    start = time.monotonic()
    done = 0
    while done < len(data):
        allowed = min(len(data), int(rate * (time.monotonic() - start)))
        if allowed <= done:
            time.sleep(0.005)
            continue
        try:
            done += sock.send(data[done:min(allowed, done + 16384)])
        except OSError as failure:
            return done, failure
    return done, None


def read_at_rate(sock, rate):
    start = time.monotonic()
    out = bytearray()
    while True:
        allowed = int(rate * (time.monotonic() - start)) if rate else 1 << 62
        if allowed <= len(out):
            time.sleep(0.005)
            continue
        try:
            chunk = sock.recv(min(allowed - len(out), 65536))
        except OSError as failure:
            return bytes(out), failure
        if not chunk:
            return bytes(out), None
        out += chunk


def verdict(answer, reference):
    if reference is None:
        return "ends with end" if answer.endswith(b"end\n") else "no end line"
    return "identical" if answer == reference else "DIFFERENT"


def run_send(args, reference):
    data = open(args.file, "rb").read()
    sock = connect(args.port, args.tls)
    start = time.monotonic()
    sent, failure = send_at_rate(sock, data, args.rate)
    answer, read_failure = read_at_rate(sock, 0)
    elapsed = time.monotonic() - start
    print(f"send {'tls' if args.tls else 'plain'}: {sent} of {len(data)} bytes at {args.rate:g} B/s, "
          f"{elapsed:.2f} s, send failure {failure}, answer {len(answer)} bytes ({verdict(answer, reference)}), "
          f"read failure {read_failure}")


def run_read(args, reference):
    data = open(args.file, "rb").read()
    sock = connect(args.port, args.tls, receive_buffer=256 * 1024)
    sock.sendall(data)
    start = time.monotonic()
    answer, failure = read_at_rate(sock, args.rate)
    elapsed = time.monotonic() - start
    print(f"read {'tls' if args.tls else 'plain'}: answer {len(answer)} bytes at {args.rate:g} B/s in {elapsed:.2f} s "
          f"({verdict(answer, reference)}), read failure {failure}")


def run_trickle(args, _reference):
    sock = connect(args.port, args.tls)
    start = time.monotonic()
    sock.send(b"<solve>")
    sent = 7
    seen = b""
    sock.settimeout(args.pause)
    while True:
        try:
            chunk = sock.recv(65536)
            if not chunk:
                break
            seen += chunk
            continue
        except socket.timeout:
            pass
        except OSError as failure:
            seen += f" [{failure}]".encode()
            break
        try:
            sock.send(b"x")
            sent += 1
        except OSError as failure:
            seen += f" [{failure}]".encode()
            break
    print(f"trickle {'tls' if args.tls else 'plain'}: a byte every {args.pause:g} s, {sent} bytes sent, closed after "
          f"{time.monotonic() - start:.2f} s; got {seen.decode(errors='replace')!r}")


def run_crowd(args, reference):
    """The hostile client of one address: 256 sockets that it keeps open, reopening each the server closes,
    at most 4.3 new connections a second; beside it, one request every half second from another address."""
    data = open(args.file, "rb").read()
    stop = time.monotonic() + args.seconds
    counts = {"opened": 0, "refused": 0, "cut": 0, "held": 0, "answered": 0, "identical": 0, "other": 0}
    lock = threading.Lock()

    def hostile():
        held = []
        last_open = 0.0
        while time.monotonic() < stop:
            for sock in list(held):
                sock.settimeout(0)
                try:
                    text = sock.recv(4096)
                except BlockingIOError:
                    continue  # still held
                except OSError:
                    text = b""
                held.remove(sock)
                sock.close()
                with lock:
                    counts["refused" if b"satur" in text else "cut"] += 1
            if len(held) < 256 and time.monotonic() - last_open >= 1 / 4.3:
                last_open = time.monotonic()
                try:
                    held.append(connect(args.port, False, "127.0.0.2"))
                    with lock:
                        counts["opened"] += 1
                except OSError:
                    pass
            time.sleep(0.01)
        with lock:
            counts["held"] = len(held)

    def legitimate():
        while time.monotonic() < stop:
            begun = time.monotonic()
            try:
                sock = connect(args.port, False, "127.0.0.3")
                sock.sendall(data)
                answer, _ = read_at_rate(sock, 0)
                sock.close()
            except OSError:
                answer = b""
            with lock:
                counts["answered" if answer else "other"] += 1
                counts["identical"] += answer == reference
            time.sleep(max(0.0, 0.5 - (time.monotonic() - begun)))

    threads = [threading.Thread(target=hostile), threading.Thread(target=legitimate)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"crowd: {args.seconds:g} s; hostile 127.0.0.2 opened {counts['opened']}, refused {counts['refused']}, "
          f"cut {counts['cut']}, "
          f"holding {counts['held']} at the end; 127.0.0.3 answered {counts['answered']} "
          f"({counts['identical']} identical), without answer {counts['other']}")


def run_burst(args, reference):
    data = open(args.file, "rb").read()
    results = []
    lock = threading.Lock()
    barrier = threading.Barrier(args.clients)

    def client(k):
        source = f"127.0.1.{1 + k % args.addresses}"
        barrier.wait()
        try:
            sock = connect(args.port, False, source)
            sock.sendall(data)
            answer, failure = read_at_rate(sock, 0)
            sock.close()
        except OSError as error:
            answer, failure = b"", error
        if answer == reference:
            kind = "identical"
        elif b"satur" in answer:
            kind = "saturated"
        elif b"occup" in answer:
            kind = "busy"
        elif not answer:
            kind = f"no answer ({failure})"
        else:
            kind = "other"
        with lock:
            results.append(kind)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(args.clients)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    tally = {kind: results.count(kind) for kind in sorted(set(results))}
    print(f"burst: {args.clients} clients over {args.addresses} addresses in {time.monotonic() - start:.1f} s: {tally}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["send", "read", "trickle", "crowd", "burst"])
    parser.add_argument("port", type=int)
    parser.add_argument("rest", nargs="*")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--reference")
    args = parser.parse_args()
    reference = open(args.reference, "rb").read() if args.reference else None
    if args.kind in ("send", "read"):
        args.file, args.rate = args.rest[0], float(args.rest[1])
    elif args.kind == "trickle":
        args.pause = float(args.rest[0])
    elif args.kind == "crowd":
        args.file, args.seconds = args.rest[0], float(args.rest[1])
    else:
        args.file, args.clients, args.addresses = args.rest[0], int(args.rest[1]), int(args.rest[2])
    {"send": run_send, "read": run_read, "trickle": run_trickle, "crowd": run_crowd, "burst": run_burst}[args.kind](
        args, reference)


if __name__ == "__main__":
    sys.exit(main())
