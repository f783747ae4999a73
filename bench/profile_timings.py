#!/usr/bin/python3
"""Times a profile's start and stop through the running service against the bare process spawns
they are made of. Started by bench/profile_timings.sh, which sets up the service; run it under
/usr/bin/python3 (Debian's python3-websockets).

Usage: profile_timings.py --port P --key-file F --openvpn PATH --work DIR --service-pid PID
                          [--runs N] [--warmup N]

Each round, in alternating order:
  service: POST /profile (a fake OpenVPN that prints one line, then hangs), timing the answer, the
           "update" event with status "connecting" and the first "output" event on /events; then
           DELETE /profile (kill + the eight reset commands) until its answer; then waits until the
           record has left GET /profile (not timed). Also one GET /ping, the transport's floor.
  bare:    the same processes spawned directly with posix_spawn: `ipconfig /all` with its output
           read through a pipe until it ends and reaped; then the fake OpenVPN with the same
           arguments, until its first line arrives on the pipe; then SIGKILL to it and the eight
           reset stand-ins, one after another, each reaped before the next.
The service's own CPU time (all its threads, from /proc/PID/task/*/schedstat) is read around the
start (POST to the first "output" event) and the stop (DELETE until the record has gone): unlike
wall-clock times it hardly moves with the machine's load.
Processes are spawned the way the service spawns them: standard input on /dev/null, outputs on
pipes or /dev/null, a new session, default signal dispositions, an empty signal mask.
"""
import argparse
import asyncio
import json
import os
import signal
import statistics
import sys
import time

import websockets

RESET_STEPS = [
    ["netsh", "interface", "ip", "delete", "destinationcache"],
    ["ipconfig", "/release"],
    ["ipconfig", "/renew"],
    ["arp", "-d", "*"],
    ["nbtstat", "-R"],
    ["nbtstat", "-RR"],
    ["ipconfig", "/flushdns"],
    ["ipconfig", "/registerdns"],
]
CONFIG = "client\n#fake stdout bench line\n#fake hang\n"
LIMIT = 20.0  # seconds any single wait may take before the run is given up


def now():
    return time.perf_counter_ns()


def ms(ns):
    return ns / 1e6


def cpu_ns(pid):
    """CPU time the process's threads have run so far, in ns."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


# ---------------------------------------------------------------- bare spawns

SIGDEF = [s for s in signal.valid_signals() if s not in (signal.SIGKILL, signal.SIGSTOP)]


def spawn(program, args, stdout_fd=None, stderr_fd=None, search=True):
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
    for fd, target in ((stdout_fd, 1), (stderr_fd, 2)):
        if fd is None:
            actions.append((os.POSIX_SPAWN_OPEN, target, "/dev/null", os.O_WRONLY, 0))
        else:
            actions.append((os.POSIX_SPAWN_DUP2, fd, target))
    call = os.posix_spawnp if search else os.posix_spawn
    return call(program, [program] + args, os.environ, file_actions=actions, setsid=True,
                setsigdef=SIGDEF, setsigmask=())


def reap(pid):
    os.waitpid(pid, 0)


def bare_round(openvpn, config_path):
    """Returns (ipconfig, python spawn returned, first line, stop, start CPU, stop CPU) in ns;
    the CPU times are this driver's own, with Python's interpreting in them."""
    c0 = time.process_time_ns()
    t0 = now()
    r, w = os.pipe()
    pid = spawn("ipconfig", ["/all"], w, w)
    os.close(w)
    while os.read(r, 65536):
        pass
    os.close(r)
    reap(pid)
    t_ipconfig = now() - t0

    t1 = now()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    args = ["--config", config_path, "--verb", "2", "--script-security", "1"]
    vpn = spawn(openvpn, args, out_w, err_w, search=False)
    t_spawned = now() - t1
    os.close(out_w)
    os.close(err_w)
    try:
        data = b""
        while b"\n" not in data:
            piece = os.read(out_r, 4096)
            if not piece:
                raise RuntimeError("the fake OpenVPN ended before its first line")
            data += piece
        t_line = now() - t1
        c_start = time.process_time_ns() - c0

        c1 = time.process_time_ns()
        t2 = now()
        os.kill(vpn, signal.SIGKILL)
        for step in RESET_STEPS:
            reap(spawn(step[0], step[1:]))
        t_stop = now() - t2
        c_stop = time.process_time_ns() - c1
    finally:
        os.kill(vpn, signal.SIGKILL)  # still a zombie at worst, so the id is still this child's
        reap(vpn)
        os.close(out_r)
        os.close(err_r)
    return t_ipconfig, t_spawned, t_line, t_stop, c_start, c_stop


# ---------------------------------------------------------------- the service

class Http:
    """One keep-alive HTTP/1.1 connection; enough for the service's answers."""

    def __init__(self, port, key):
        self.port, self.key = port, key
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)

    async def call(self, method, target, body=None):
        payload = b"" if body is None else json.dumps(body).encode()
        head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Auth-Key: {self.key}\r\nContent-Length: {len(payload)}\r\n")
        if body is not None:
            head += "Content-Type: application/json\r\n"
        self.writer.write(head.encode() + b"\r\n" + payload)
        status_line = await self.reader.readline()
        status = int(status_line.split()[1])
        length, chunked = 0, False
        while True:
            line = await self.reader.readline()
            if line in (b"\r\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
            elif name.strip().lower() == "transfer-encoding" and "chunked" in value.lower():
                chunked = True
        if chunked:
            data = b""
            while True:
                size = int((await self.reader.readline()).split(b";")[0], 16)
                chunk = await self.reader.readexactly(size + 2)
                if size == 0:
                    break
                data += chunk[:-2]
        else:
            data = await self.reader.readexactly(length)
        return status, data


class Events:
    """The /events connection; records when each message for the watched id arrived."""

    def __init__(self, ws):
        self.ws = ws
        self.watch = None
        self.seen = {}
        self.changed = asyncio.Event()

    async def run(self):
        async for message in self.ws:
            t = now()
            event = json.loads(message)
            data = event.get("data")
            if not isinstance(data, dict) or data.get("id") != self.watch:
                continue
            kind = event["type"]
            if kind == "update":
                kind += ":" + data.get("status", "")
            self.seen.setdefault(kind, t)
            self.changed.set()

    def start(self, profile_id):
        self.watch, self.seen = profile_id, {}

    async def wait(self, *kinds):
        async with asyncio.timeout(LIMIT):
            while not all(k in self.seen for k in kinds):
                self.changed.clear()
                await self.changed.wait()


async def service_round(http, events, profile_id, pid):
    """Returns (connecting, answer, first output, stop, ping, start CPU, stop CPU) in ns."""
    events.start(profile_id)
    body = {"id": profile_id, "data": CONFIG, "username": "", "password": ""}
    c0 = cpu_ns(pid)
    t0 = now()
    status, text = await http.call("POST", "/profile", body)
    t_answer = now() - t0
    if status != 200:
        raise RuntimeError(f"POST /profile answered {status} {text!r}")
    await events.wait("update:connecting", "output")
    t_connecting = events.seen["update:connecting"] - t0
    t_output = events.seen["output"] - t0
    c_start = cpu_ns(pid) - c0

    c1 = cpu_ns(pid)
    t1 = now()
    status, text = await http.call("DELETE", "/profile", {"id": profile_id})
    t_stop = now() - t1
    if status != 200:
        raise RuntimeError(f"DELETE /profile answered {status} {text!r}")
    # The exit watcher takes the record out once the process has gone.
    async with asyncio.timeout(LIMIT):
        while True:
            _, listing = await http.call("GET", "/profile")
            if profile_id not in json.loads(listing):
                break
            await asyncio.sleep(0.002)
    c_stop = cpu_ns(pid) - c1

    t2 = now()
    status, _ = await http.call("GET", "/ping")
    t_ping = now() - t2
    if status != 200:
        raise RuntimeError(f"GET /ping answered {status}")
    return t_connecting, t_answer, t_output, t_stop, t_ping, c_start, c_stop


# ---------------------------------------------------------------- report

def summary(name, values_ns):
    v = [ms(x) for x in values_ns]
    q = statistics.quantiles(v, n=10) if len(v) >= 2 else [v[0]] * 9
    return (f"  {name:<44} median {statistics.median(v):8.3f} ms   p10 {q[0]:8.3f}   "
            f"p90 {q[8]:8.3f}   min {min(v):8.3f}")


def compare(name, service_ns, bare_ns):
    s, b = statistics.median(service_ns), statistics.median(bare_ns)
    paired = statistics.median(x - y for x, y in zip(service_ns, bare_ns))
    return (f"  {name:<22} service/bare {s / b:5.3f}   service - bare {ms(s - b):+7.3f} ms "
            f"(median of paired differences {ms(paired):+7.3f} ms)")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=9770)
    parser.add_argument("--key-file", required=True)
    parser.add_argument("--openvpn", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--service-pid", type=int, required=True)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--warmup", type=int, default=5)
    opts = parser.parse_args()

    with open(opts.key_file) as f:
        key = f.read().strip()
    config_path = os.path.join(opts.work, "bare.ovpn")
    with open(config_path, "w") as f:
        f.write(CONFIG)

    http = Http(opts.port, key)
    await http.open()
    ws = await websockets.connect(f"ws://127.0.0.1:{opts.port}/events",
                                  extra_headers={"Auth-Key": key})
    events = Events(ws)
    reader = asyncio.create_task(events.run())

    service_keys = ("connecting", "answer", "output", "stop", "ping", "cpu_start", "cpu_stop")
    bare_keys = ("ipconfig", "spawned", "line", "bare_stop", "bare_cpu_start", "bare_cpu_stop")
    rows = {k: [] for k in service_keys + bare_keys}
    total = opts.warmup + opts.runs
    started = time.monotonic()
    for i in range(total):
        def do_bare():
            return bare_round(opts.openvpn, config_path)

        if i % 2 == 0:
            s = await service_round(http, events, f"bench-{i}", opts.service_pid)
            b = do_bare()
        else:
            b = do_bare()
            s = await service_round(http, events, f"bench-{i}", opts.service_pid)
        if reader.done():
            raise RuntimeError("the events connection ended")
        if i < opts.warmup:
            continue
        for k, v in zip(service_keys, s):
            rows[k].append(v)
        for k, v in zip(bare_keys, b):
            rows[k].append(v)
    elapsed = time.monotonic() - started

    bare_answer = [a + b for a, b in zip(rows["ipconfig"], rows["spawned"])]
    bare_output = [a + b for a, b in zip(rows["ipconfig"], rows["line"])]
    print(f"{opts.runs} runs after {opts.warmup} warm-up runs, {elapsed:.1f} s, "
          "service and bare rounds interleaved")
    print("service (client-side times, from sending the request):")
    print(summary("POST /profile -> update \"connecting\"", rows["connecting"]))
    print(summary("POST /profile -> its answer", rows["answer"]))
    print(summary("POST /profile -> first \"output\" event", rows["output"]))
    print(summary("DELETE /profile -> its answer", rows["stop"]))
    print(summary("GET /ping -> its answer (transport floor)", rows["ping"]))
    print("the service's own CPU time (all threads; includes the parent's side of each spawn):")
    print(summary("start: POST -> first output (2 spawns)", rows["cpu_start"]))
    print(summary("stop: DELETE -> record gone (8 spawns)", rows["cpu_stop"]))
    print("bare spawns (posix_spawn + wait, same programs, arguments and environment):")
    print(summary("ipconfig /all, output read, reaped", rows["ipconfig"]))
    print(summary("fake OpenVPN: posix_spawn returned", rows["spawned"]))
    print(summary("fake OpenVPN: first line on the pipe", rows["line"]))
    print(summary("start: ipconfig + spawn returned", bare_answer))
    print(summary("start: ipconfig + first line", bare_output))
    print(summary("stop: SIGKILL + 8 reset stand-ins", rows["bare_stop"]))
    print(summary("driver CPU, start (2 spawns, Python)", rows["bare_cpu_start"]))
    print(summary("driver CPU, stop (8 spawns, Python)", rows["bare_cpu_stop"]))
    print("service against bare (ratio of medians; difference = the service's own overhead):")
    print(compare("start, answer", rows["answer"], bare_answer))
    print(compare("start, first output", rows["output"], bare_output))
    print(compare("stop, answer", rows["stop"], rows["bare_stop"]))
    print(compare("start, CPU", rows["cpu_start"], rows["bare_cpu_start"]))
    print(compare("stop, CPU", rows["cpu_stop"], rows["bare_cpu_stop"]))

    await ws.close()
    reader.cancel()
    http.writer.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (RuntimeError, TimeoutError, OSError, websockets.WebSocketException) as e:
        print(f"profile_timings: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
