#!/usr/bin/env python3
"""Slow and crowding clients of a running server, for the figures of the pace rule and of the connection caps
at full scale (minutes each, so they stay out of the test suite, which proves the same rules at a small scale).

  slow_clients.py send PORT FILE RATE [--tls] [--reference ANSWER]   the request at RATE bytes/s, then its answer
  slow_clients.py read PORT FILE RATE [--tls] [--reference ANSWER] [--receive-buffer BYTES]
                                                                     the request at once, the answer at RATE bytes/s
  slow_clients.py trickle PORT PAUSE [--tls]                         "<solve>", then one byte every PAUSE seconds
  slow_clients.py crowd PORT FILE SECONDS ADDRESSES SOCKETS --reference ANSWER [--tls]
                                        ADDRESSES addresses (127.0.2.x) hold SOCKETS silent sockets each and reopen
                                        each one the server closes; another address sends requests one after another
                                        beside them (under TLS with --tls: the crowd's handshakes never start)
  slow_clients.py burst PORT FILE CLIENTS ADDRESSES --reference ANSWER   CLIENTS requests at once, spread over
                                                                     ADDRESSES source addresses 127.0.1.x
  slow_clients.py pool PORT CALC LOOPS OTHER SECONDS --reference ANSWER   LOOPS loops from 127.0.0.2 send the
                                        request CALC one after another; 127.0.0.3 sends OTHER one after another
  slow_clients.py hold PORT FILE CLIENTS ADDRESSES PID SECONDS      CLIENTS clients over ADDRESSES addresses send
                                        FILE and never read; the server PID's resident memory, sampled SECONDS long
  slow_clients.py storm PORT SECONDS ADDRESSES OTHER LOG --reference ANSWER   connections from ADDRESSES addresses
                                        reset at once, as fast as they go; 127.0.0.3 sends OTHER one after another;
                                        the server's log file LOG is measured
  slow_clients.py loops PORT FILE LOOPS COUNT --reference ANSWER     LOOPS loops from one address, COUNT exchanges
                                        each, back to back
  slow_clients.py latency PORT FILE COUNT --reference ANSWER         COUNT exchanges one after another

RATE is in bytes a second; ANSWER is the file of the expected answer (the output of --file without its last line
feed). Each prints one line of figures.
"""

import argparse
import os
import socket
import ssl
import struct
import sys
import threading
import time


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))] if ordered else float("nan")


def classify(answer, reference):
    if answer == reference:
        return "identical"
    if b"satur" in answer:
        return "saturated"
    if b"occup" in answer:
        return "busy"
    return "no answer" if not answer else "other"


def exchange(port, data, tls=False, source="127.0.0.1"):
    """One request, its answer read to the close; the empty answer when the connection fails."""
    try:
        sock = connect(port, tls, source)
        sock.sendall(data)
        answer, _ = read_at_rate(sock, 0)
        sock.close()
        return answer
    except OSError:
        return b""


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
    sock = connect(args.port, args.tls, receive_buffer=args.receive_buffer or None)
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
    """The hostile crowd: ADDRESSES addresses that keep SOCKETS silent sockets each open, reopening each one the
    server closes, whether it cut it or refused it; beside it, one client of another address that sends its request
    one after another, as its user would, half a second apart."""
    data = open(args.file, "rb").read()
    stop = time.monotonic() + args.seconds
    counts = {"opened": 0, "told": 0, "closed bare": 0}
    tally = {}
    lock = threading.Lock()

    def hostile():
        slots = [(f"127.0.2.{1 + a}", None) for a in range(args.addresses) for _ in range(args.sockets)]
        while time.monotonic() < stop:
            for i, (source, sock) in enumerate(slots):
                if sock is not None:
                    try:
                        text = sock.recv(4096)
                    except BlockingIOError:
                        continue  # still held
                    except OSError:
                        text = b""
                    sock.close()
                    with lock:
                        counts["told" if b"satur" in text else "closed bare"] += 1
                try:
                    sock = connect(args.port, False, source)
                    sock.setblocking(False)
                    with lock:
                        counts["opened"] += 1
                except OSError:
                    sock = None
                slots[i] = (source, sock)
            time.sleep(0.01)
        for _, sock in slots:
            if sock is not None:
                sock.close()

    def legitimate():
        while time.monotonic() < stop:
            begun = time.monotonic()
            kind = classify(exchange(args.port, data, args.tls, "127.0.0.3"), reference)
            with lock:
                tally[kind] = tally.get(kind, 0) + 1
            time.sleep(max(0.0, 0.5 - (time.monotonic() - begun)))

    threads = [threading.Thread(target=hostile), threading.Thread(target=legitimate)]
    threads[0].start()
    time.sleep(2.0)  # the crowd first, as a crowd already there
    threads[1].start()
    for thread in threads:
        thread.join()
    print(f"crowd{' tls' if args.tls else ''}: {args.addresses} addresses x {args.sockets} silent sockets, "
          f"{args.seconds:g} s: crowd opened {counts['opened']} ({counts['opened'] / args.seconds:.1f}/s), told "
          f"{counts['told']}, closed bare {counts['closed bare']}; 127.0.0.3: {sum(tally.values())} requests, "
          f"{tally.get('identical', 0)} answered identical, {tally}")


def run_pool(args, reference):
    """LOOPS loops of one address on a long calculation; another address's requests one after another."""
    calc = open(args.file, "rb").read()
    other = open(args.other, "rb").read()
    stop = time.monotonic() + args.seconds
    crowd_tally = {}
    tally = {}
    waits = []
    lock = threading.Lock()

    def loop():
        while time.monotonic() < stop:
            answer = exchange(args.port, calc, False, "127.0.0.2")
            kind = "answered" if answer.startswith(b"<status>ok") else classify(answer, None)
            with lock:
                crowd_tally[kind] = crowd_tally.get(kind, 0) + 1

    def another():
        while time.monotonic() < stop:
            begun = time.monotonic()
            kind = classify(exchange(args.port, other, False, "127.0.0.3"), reference)
            with lock:
                tally[kind] = tally.get(kind, 0) + 1
                if kind == "identical":
                    waits.append(time.monotonic() - begun)

    threads = [threading.Thread(target=loop) for _ in range(args.loops)]
    for thread in threads:
        thread.start()
    time.sleep(1.0)
    other_thread = threading.Thread(target=another)
    other_thread.start()
    for thread in threads + [other_thread]:
        thread.join()
    print(f"pool: {args.loops} loops of 127.0.0.2 for {args.seconds:g} s: {crowd_tally}; 127.0.0.3: {tally}, "
          f"answered in {min(waits, default=float('nan')):.2f} to {max(waits, default=float('nan')):.2f} s "
          f"(median {percentile(waits, 0.5):.2f} s)")


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def run_hold(args, _reference):
    """CLIENTS clients that send their request and never read the answer; the server's memory meanwhile."""
    data = open(args.file, "rb").read()
    socks = []
    before = resident_mb(args.pid)
    for k in range(args.clients):
        source = f"127.0.3.{1 + k % args.addresses}"
        try:
            sock = connect(args.port, False, source, receive_buffer=65536)
            sock.sendall(data)
            socks.append(sock)
        except OSError:
            pass
    peak = before
    stop = time.monotonic() + args.seconds
    while time.monotonic() < stop:
        peak = max(peak, resident_mb(args.pid))
        time.sleep(0.1)
    for sock in socks:
        sock.close()
    print(f"hold: {len(socks)} clients over {args.addresses} addresses send {len(data)} bytes and never read: "
          f"server resident {before:.0f} MB before, {peak:.0f} MB at most within {args.seconds:g} s")


def run_storm(args, reference):
    """Connections that reset at once, from addresses below their cap, as fast as they go; beside them one client
    that sends its request one after another; the server's log meanwhile."""
    other = open(args.other, "rb").read()
    log_start = os.path.getsize(args.log)

    def lines_of_log():
        """The log's lines, and those of them that record a request of the served client."""
        lines = open(args.log, "rb").read().splitlines()
        return len(lines), sum(1 for line in lines if line.startswith("requête de 127.0.0.3:".encode()))

    lines_start, served_start = lines_of_log()
    stop = time.monotonic() + args.seconds
    resets = [0]
    latencies = []
    tally = {}
    lock = threading.Lock()

    def storm(k):
        source = f"127.0.4.{1 + k % args.addresses}"
        while time.monotonic() < stop:
            try:
                raw = connect(args.port, False, source)
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
                with lock:
                    resets[0] += 1
            except OSError:
                time.sleep(0.001)

    def served():
        while time.monotonic() < stop:
            begun = time.monotonic()
            kind = classify(exchange(args.port, other, False, "127.0.0.3"), reference)
            with lock:
                tally[kind] = tally.get(kind, 0) + 1
                latencies.append((time.monotonic() - begun) * 1000.0)

    threads = [threading.Thread(target=storm, args=(k,)) for k in range(8)] + [threading.Thread(target=served)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    time.sleep(1.5)  # the counts of the last second
    grown = os.path.getsize(args.log) - log_start
    lines, served_lines = lines_of_log()
    lines, served_lines = lines - lines_start, served_lines - served_start
    print(f"storm: {resets[0]} connections reset in {args.seconds:g} s from {args.addresses} addresses: the log "
          f"grew by {lines} lines ({grown / 1e6:.2f} MB), {lines - served_lines} of them not the served client's "
          f"request lines; 127.0.0.3: {tally}, p50 {percentile(latencies, 0.5):.1f} ms, "
          f"p99 {percentile(latencies, 0.99):.1f} ms")


def run_loops(args, reference):
    data = open(args.file, "rb").read()
    tally = {}
    lock = threading.Lock()

    def loop():
        for _ in range(args.count):
            kind = classify(exchange(args.port, data, False, "127.0.0.2"), reference)
            with lock:
                tally[kind] = tally.get(kind, 0) + 1

    threads = [threading.Thread(target=loop) for _ in range(args.loops)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"loops: {args.loops} loops of {args.count} exchanges from 127.0.0.2: {tally}")


def run_latency(args, reference):
    data = open(args.file, "rb").read()
    latencies = []
    tally = {}
    for _ in range(args.count):
        begun = time.monotonic()
        kind = classify(exchange(args.port, data), reference)
        latencies.append((time.monotonic() - begun) * 1000.0)
        tally[kind] = tally.get(kind, 0) + 1
    print(f"latency: {args.count} exchanges one after another: {tally}, p50 {percentile(latencies, 0.5):.2f} ms, "
          f"p99 {percentile(latencies, 0.99):.2f} ms")


def run_burst(args, reference):
    data = open(args.file, "rb").read()
    results = []
    lock = threading.Lock()
    barrier = threading.Barrier(args.clients)

    def client(k):
        source = f"127.0.1.{1 + k % args.addresses}"
        barrier.wait()
        kind = classify(exchange(args.port, data, False, source), reference)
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
    parser.add_argument("kind", choices=["send", "read", "trickle", "crowd", "burst", "pool", "hold", "storm",
                                         "loops", "latency"])
    parser.add_argument("port", type=int)
    parser.add_argument("rest", nargs="*")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--reference")
    parser.add_argument("--receive-buffer", type=int, default=256 * 1024,
                        help="the reader's receive buffer in bytes; 0 leaves it to the kernel's own tuning")
    args = parser.parse_args()
    reference = open(args.reference, "rb").read() if args.reference else None
    rest = args.rest
    if args.kind in ("send", "read"):
        args.file, args.rate = rest[0], float(rest[1])
    elif args.kind == "trickle":
        args.pause = float(rest[0])
    elif args.kind == "crowd":
        args.file, args.seconds, args.addresses, args.sockets = rest[0], float(rest[1]), int(rest[2]), int(rest[3])
    elif args.kind == "burst":
        args.file, args.clients, args.addresses = rest[0], int(rest[1]), int(rest[2])
    elif args.kind == "pool":
        args.file, args.loops, args.other, args.seconds = rest[0], int(rest[1]), rest[2], float(rest[3])
    elif args.kind == "hold":
        args.file, args.clients, args.addresses, args.pid, args.seconds = (rest[0], int(rest[1]), int(rest[2]),
                                                                           int(rest[3]), float(rest[4]))
    elif args.kind == "storm":
        args.seconds, args.addresses, args.other, args.log = float(rest[0]), int(rest[1]), rest[2], rest[3]
    elif args.kind == "loops":
        args.file, args.loops, args.count = rest[0], int(rest[1]), int(rest[2])
    else:
        args.file, args.count = rest[0], int(rest[1])
    runs = {"send": run_send, "read": run_read, "trickle": run_trickle, "crowd": run_crowd, "burst": run_burst,
            "pool": run_pool, "hold": run_hold, "storm": run_storm, "loops": run_loops, "latency": run_latency}
    runs[args.kind](args, reference)


if __name__ == "__main__":
    sys.exit(main())
