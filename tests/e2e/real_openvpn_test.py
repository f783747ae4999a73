#!/usr/bin/python3
"""The service with the system's real OpenVPN, end to end, in a network namespace of its own.

Usage: real_openvpn_test.py --service BINARY --standins DIR

As root, with /dev/net/tun and `ip netns`, the test makes a namespace, a throw-away PKI and an
OpenVPN server on 127.0.0.1:1194 inside it that checks user names and passwords, and runs the
service there the way an installed service runs: its binary (a symlink to BINARY) with the system
OpenVPN at openvpn/32/openvpn.exe beside it, and the Linux stand-ins of DIR first on PATH. Through
the HTTP API and a WebSocket client of its own it then goes through these phases:

  connect     a profile with the right password: "connecting", the real OpenVPN lines as "output"
              events, then "connected" with the server's address and the address that the
              client's tun device really has
  reset       SIGHUP to the profile's OpenVPN (as the service does after a resume from sleep):
              OpenVPN restarts in the same process and connects again
  server gone the server is killed: after the client's ping-restart, "reconnecting"; the server
              comes back and the profile is "connected" again
  stop        DELETE /profile: "disconnected", OpenVPN and its tun device gone, the files gone
  auth error  a profile with a wrong password: one "auth_error", then "disconnected"

The namespace and every process in it are removed at the end, also on failure. Exit status 0:
passed; 1: failed; 77: skipped (no tun device or no network namespaces here).
"""
import argparse
import asyncio
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77
NS_PREFIX = "skerrivane-e2e-"
SERVICE_PORT = 9770
OPENVPN = "/usr/sbin/openvpn"
INNER_DEADLINE = 150  # seconds for everything inside the namespace
STAMP = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} "  # OpenVPN's prefix of every line


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def run(args, timeout=30, check=True, **kwargs):
    return subprocess.run(args, timeout=timeout, check=check, **kwargs)


# --- Outside the namespace: set up, run the phases inside, clean up. ---


def netns_pids(name):
    done = run(["ip", "netns", "pids", name], check=False, capture_output=True, text=True)
    return [int(p) for p in done.stdout.split()]


def remove_netns(name):
    """Ends every process left in the namespace (all started by this test), then removes it."""
    for _ in range(50):
        pids = netns_pids(name)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    run(["ip", "netns", "del", name], check=False)


def sweep_stale_namespaces():
    """Removes namespaces of earlier runs whose driver was killed before it could clean up."""
    listing = run(["ip", "netns", "list"], check=False, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        m = re.match(re.escape(NS_PREFIX) + r"(\d+)\b", line)
        if not m:
            continue
        try:
            os.kill(int(m.group(1)), 0)
            continue  # its driver still runs
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        log(f"removing the namespace {line.split()[0]} left by an earlier run")
        remove_netns(line.split()[0])


def outer(args):
    if not os.path.exists("/dev/net/tun"):
        log("SKIPPED: /dev/net/tun does not exist on this machine")
        return SKIP
    if shutil.which("ip") is None:
        log("SKIPPED: no `ip` program (iproute2), so no network namespaces")
        return SKIP
    for program in (OPENVPN, shutil.which("openssl")):
        if not program or not os.access(program, os.X_OK):
            raise Failure(f"missing {program or 'openssl'}: run scripts/install-deps.sh")

    sweep_stale_namespaces()
    name = f"{NS_PREFIX}{os.getpid()}"
    made = run(["ip", "netns", "add", name], check=False, capture_output=True, text=True)
    if made.returncode != 0:
        log(f"SKIPPED: cannot create a network namespace here: {made.stderr.strip()}")
        return SKIP

    work = tempfile.mkdtemp(prefix="skerrivane-e2e-")
    os.chmod(work, 0o755)
    try:
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        inner_cmd = ["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__),
                     "--inner", "--work", work, "--service", args.service,
                     "--standins", args.standins]
        try:
            return run(inner_cmd, timeout=INNER_DEADLINE + 15, check=False).returncode
        except subprocess.TimeoutExpired:
            raise Failure(f"the phases did not end within {INNER_DEADLINE + 15} s")
    finally:
        remove_netns(name)
        shutil.rmtree(work, ignore_errors=True)
        if name in run(["ip", "netns", "list"], check=False, capture_output=True,
                       text=True).stdout:
            log(f"FAILED to remove the namespace {name}")


# --- Inside the namespace. ---


def make_pki(d):
    """A CA, a server and a client certificate (EC keys: quick to make)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt",
         "-days", "2", "-subj", "/CN=skerrivane-e2e-ca"], capture_output=True)
    for name, usage in (("server", "serverAuth"), ("client", "clientAuth")):
        with open(f"{d}/{name}.ext", "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                    f"extendedKeyUsage={usage}\n")
        run(["openssl", "req", *ec, "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr",
             "-subj", f"/CN={name}"], capture_output=True)
        run(["openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.crt",
             "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-out",
             f"{d}/{name}.crt", "-extfile", f"{d}/{name}.ext"], capture_output=True)


def read(path):
    with open(path) as f:
        return f.read()


def write_server_config(d):
    # The password check runs on the server only; the service gives its clients
    # --script-security 1.
    with open(f"{d}/verify.sh", "w") as f:
        f.write('#!/bin/sh\n{ read -r user; read -r pass; } < "$1"\n'
                '[ "$user" = "alice" ] && [ "$pass" = "right" ]\n')
    os.chmod(f"{d}/verify.sh", 0o755)
    # keepalive: the server pings its clients every second, so a live server never trips the
    # client's short ping-restart.
    with open(f"{d}/server.conf", "w") as f:
        f.write(f"""dev tun
proto udp
local 127.0.0.1
port 1194
topology subnet
server 10.8.0.0 255.255.255.0
ca {d}/ca.crt
cert {d}/server.crt
key {d}/server.key
dh none
keepalive 1 30
script-security 2
auth-user-pass-verify {d}/verify.sh via-file
verb 3
""")


def client_config(d):
    """What a UI would send: everything inline, credentials asked for, a short ping-restart."""
    return f"""client
dev tun
proto udp
remote 127.0.0.1 1194
nobind
remote-cert-tls server
auth-user-pass
ping 1
ping-restart 3
pull-filter ignore "ping"
<ca>
{read(f"{d}/ca.crt").strip()}
</ca>
<cert>
{read(f"{d}/client.crt").strip()}
</cert>
<key>
{read(f"{d}/client.key").strip()}
</key>
"""


class Server:
    """The test's own OpenVPN server, ended by its id."""

    def __init__(self, d):
        self.d = d
        self.proc = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.log_path = f"{self.d}/server-{self.runs}.log"
        self.proc = subprocess.Popen([OPENVPN, "--config", f"{self.d}/server.conf"],
                                     stdin=subprocess.DEVNULL, stdout=open(self.log_path, "w"),
                                     stderr=subprocess.STDOUT)
        wait_until(lambda: "Initialization Sequence Completed" in read(self.log_path), 15,
                   "the OpenVPN server to start", lambda: read(self.log_path))

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def wait_until(predicate, seconds, what, details=lambda: ""):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise Failure(f"timed out after {seconds} s waiting for {what}\n{details()}")


class Service:
    """The service binary, started the way the installed unit starts it."""

    def __init__(self, d, binary, standins):
        self.d = d
        root = f"{d}/root"
        os.makedirs(f"{root}/openvpn/32")
        os.symlink(os.path.abspath(binary), f"{root}/skerrivane-service")
        os.symlink(OPENVPN, f"{root}/openvpn/32/openvpn.exe")
        self.state = f"{d}/state"
        self.stderr_path = f"{d}/service.stderr"
        env = dict(os.environ)
        env["PATH"] = f"{os.path.abspath(standins)}:{env.get('PATH', '/usr/bin:/bin')}"
        env["STATE_DIRECTORY"] = self.state
        self.proc = subprocess.Popen([f"{root}/skerrivane-service"], env=env, cwd=d,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.stderr_path, "w"))
        wait_until(self.answers_ping, 20, "the service to answer GET /ping", self.stderr)

    def stderr(self):
        return read(self.stderr_path)

    def key(self):
        return read(f"{self.state}/auth")

    def answers_ping(self):
        if self.proc.poll() is not None:
            raise Failure(f"the service ended with {self.proc.returncode}\n{self.stderr()}")
        try:
            return self.call("GET", "/ping")[0] == 200
        except (OSError, http.client.HTTPException):
            return False

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=30)
        try:
            headers = {"Auth-Key": self.key()}
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=data, headers=headers)
            answer = conn.getresponse()
            return answer.status, answer.read().decode()
        finally:
            conn.close()

    def children(self):
        """Process ids whose parent is the service (its OpenVPN runs)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = read(f"/proc/{entry}/stat")
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                found.append(int(entry))
        return found

    def openvpn_pid(self):
        pids = [p for p in self.children() if exe_of(p) == OPENVPN]
        if len(pids) != 1:
            raise Failure(f"expected one OpenVPN child of the service, found {pids}")
        return pids[0]

    def end(self):
        if self.proc.poll() is None:
            try:
                self.call("POST", "/stop")
            except (OSError, http.client.HTTPException):
                pass
            for pid in self.children():  # started by the service, which this test started
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.kill()
        self.proc.wait(10)


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return exe_of(pid) is not None  # a zombie has no exe


def tun_addresses():
    """{device: IPv4 address} for every tun device in this namespace, read from the kernel."""
    out = run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\d+: (\S+)\s+inet (\d+\.\d+\.\d+\.\d+)/", line)
        if m and m.group(1).startswith("tun"):
            found[m.group(1)] = m.group(2)
    return found


class Events:
    """Every event of the service's event stream, in arrival order."""

    def __init__(self, key):
        self.key = key
        self.items = []
        self.changed = asyncio.Event()
        self.task = None

    async def open(self):
        import websockets  # Debian's python3-websockets, run under /usr/bin/python3

        self.ws = await asyncio.wait_for(
            websockets.connect(f"ws://127.0.0.1:{SERVICE_PORT}/events",
                               extra_headers={"Auth-Key": self.key}), 10)
        self.task = asyncio.create_task(self._read())

    async def _read(self):
        async for message in self.ws:
            if not message.endswith("\n"):
                raise Failure(f"event message without its line feed: {message!r}")
            self.items.append(json.loads(message))
            self.changed.set()

    async def close(self):
        if self.task:
            self.task.cancel()
            await asyncio.gather(self.task, return_exceptions=True)
        if getattr(self, "ws", None):
            await self.ws.close()

    def find(self, predicate, start=0):
        for i in range(start, len(self.items)):
            if predicate(self.items[i]):
                return i
        return None

    async def wait(self, predicate, seconds, what, start=0):
        """Index of the first event from `start` on that meets `predicate`."""
        deadline = time.monotonic() + seconds
        while True:
            i = self.find(predicate, start)
            if i is not None:
                return i
            if self.task.done():
                raise Failure(f"the event stream ended while waiting for {what}: "
                              f"{self.task.exception()!r}")
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"timed out after {seconds} s waiting for {what}")
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    def of(self, profile_id, start=0, end=None):
        """The events about one profile: "output", "update" and "auth_error"."""
        return [e for e in self.items[start:end]
                if isinstance(e.get("data"), dict) and e["data"].get("id") == profile_id]

    def dump(self, last=60):
        return "\n".join(json.dumps(e) for e in self.items[-last:])


def output_is(profile_id, pattern):
    rx = re.compile(pattern)
    return lambda e: (e["type"] == "output" and e["data"]["id"] == profile_id
                      and rx.fullmatch(e["data"]["output"]) is not None)


def update_is(profile_id, status):
    return lambda e: (e["type"] == "update" and e["data"]["id"] == profile_id
                      and e["data"]["status"] == status)


def expect(condition, message):
    if not condition:
        raise Failure(message)


async def api(service, method, path, body=None):
    return await asyncio.to_thread(service.call, method, path, body)


class Phases:
    def __init__(self, d, service, server, events):
        self.d, self.service, self.server, self.events = d, service, server, events
        self.config = client_config(d)
        self.timings = []

    async def timed(self, name, phase):
        t0 = time.monotonic()
        log(f"== {name}")
        await phase()
        self.timings.append((name, time.monotonic() - t0))
        log(f"   {name}: {self.timings[-1][1]:.2f} s")

    def profile_file(self, profile_id, ending):
        return f"{self.service.state}/{profile_id}.{ending}"

    async def connect(self):
        ev, pid = self.events, "e2e-good"
        mark = len(ev.items)
        started = time.time()
        status, body = await api(self.service, "POST", "/profile",
                                 {"id": pid, "data": self.config, "username": "alice",
                                  "password": "right", "timeout": False})
        expect((status, body) == (200, "null\n"), f"POST /profile answered {status} {body!r}")

        # The files OpenVPN reads, private to the service's account.
        for ending, content in (("ovpn", self.config), ("auth", "alice\nright\n")):
            path = self.profile_file(pid, ending)
            expect(read(path) == content, f"{path} does not hold what was sent")
            expect(os.stat(path).st_mode & 0o777 == 0o600, f"{path} is not mode 0600")

        first = await ev.wait(lambda e: e["type"] == "update" and e["data"]["id"] == pid, 10,
                              "the first update", mark)
        expect(ev.items[first]["data"]["status"] == "connecting",
               f"first update is not 'connecting': {ev.items[first]}")
        # Events carry the live record, so an update published before this line may already
        # show "connected"; the one this line publishes comes after it.
        isc = await ev.wait(output_is(pid, STAMP + "Initialization Sequence Completed"), 20,
                            "'Initialization Sequence Completed'", first)
        done = await ev.wait(update_is(pid, "connected"), 5, "'connected'", isc)

        # The real lines, as OpenVPN 2.6 on Linux prints them.
        link = ev.find(output_is(pid, STAMP + r"UDPv4 link remote: \[AF_INET\]127\.0\.0\.1:1194"),
                       mark)
        expect(link is not None, "no 'UDPv4 link remote: [AF_INET]127.0.0.1:1194' output line")
        addr_rx = re.compile(STAMP + r"net_addr_v4_add: (\d+\.\d+\.\d+\.\d+)/24 dev (tun\d+)")
        addr_lines = [e for e in ev.of(pid, mark, done + 1) if e["type"] == "output"
                      and addr_rx.fullmatch(e["data"]["output"])]
        expect(len(addr_lines) == 1, f"expected one net_addr_v4_add line, got {addr_lines}")
        line_addr, line_dev = addr_rx.fullmatch(addr_lines[0]["data"]["output"]).groups()
        for e in ev.of(pid, mark):
            if e["type"] == "output":
                expect(not e["data"]["output"].endswith(("\r", "\n")),
                       f"output line with its line ending: {e}")

        # What the record says must be what the kernel has: the client's tun device and address.
        tuns = tun_addresses()
        expect(tuns.get(line_dev) == line_addr,
               f"{line_dev} does not hold {line_addr} in the kernel: {tuns}")
        record = ev.items[done]["data"]
        expect(record["server_addr"] == "127.0.0.1", f"server_addr: {record}")
        expect(record["client_addr"] == line_addr, f"client_addr: {record}")
        expect(started - 2 <= record["timestamp"] <= time.time(), f"timestamp: {record}")
        overall = await ev.wait(lambda e: e["type"] in ("connected", "disconnected"), 5,
                                "the overall state after 'connected'", done + 1)
        expect(ev.items[overall] == {"id": ev.items[overall]["id"], "type": "connected",
                                     "data": None}, f"overall event: {ev.items[overall]}")

        status, body = await api(self.service, "GET", "/status")
        expect((status, body) == (200, '{"status":true}\n'), f"GET /status: {status} {body!r}")
        status, body = await api(self.service, "GET", "/profile")
        listed = json.loads(body)
        expect(status == 200 and list(listed) == [pid]
               and listed[pid]["status"] == "connected"
               and listed[pid]["client_addr"] == line_addr
               and listed[pid]["server_addr"] == "127.0.0.1", f"GET /profile: {body!r}")
        self.client_dev, self.client_addr = line_dev, line_addr
        log(f"   connected: server 127.0.0.1, client {line_addr} on {line_dev}")

    async def reset(self):
        ev, pid = self.events, "e2e-good"
        openvpn = self.service.openvpn_pid()
        mark = len(ev.items)
        os.kill(openvpn, signal.SIGHUP)
        hup = await ev.wait(output_is(pid, STAMP + r"SIGHUP\[hard,\] received, process restarting"),
                            10, "OpenVPN's SIGHUP line", mark)
        isc = await ev.wait(output_is(pid, STAMP + "Initialization Sequence Completed"), 20,
                            "a second 'Initialization Sequence Completed'", hup)
        again = await ev.wait(update_is(pid, "connected"), 5, "'connected' after the reset", isc)
        expect(ev.items[again]["data"]["client_addr"] == self.client_addr,
               f"client_addr after the reset: {ev.items[again]}")
        expect(self.service.openvpn_pid() == openvpn, "OpenVPN did not restart in place")
        expect(not [e for e in ev.of(pid, mark) if e["type"] == "update"
                    and e["data"]["status"] != "connected"],
               "the status left 'connected' during a reset")

    async def server_gone(self):
        ev, pid = self.events, "e2e-good"
        mark = len(ev.items)
        self.server.kill()
        line = await ev.wait(output_is(pid, STAMP + r"\[server\] Inactivity timeout "
                                       r"\(--ping-restart\), restarting"),
                             20, "OpenVPN's ping-restart line", mark)
        down = await ev.wait(update_is(pid, "reconnecting"), 5, "'reconnecting'", line)
        overall = await ev.wait(lambda e: e["type"] in ("connected", "disconnected"), 5,
                                "the overall state after 'reconnecting'", down + 1)
        expect(ev.items[overall]["type"] == "disconnected",
               f"overall state while reconnecting: {ev.items[overall]}")
        status, body = await api(self.service, "GET", "/status")
        expect(body == '{"status":false}\n', f"GET /status while reconnecting: {body!r}")

        self.server.start()
        isc = await ev.wait(output_is(pid, STAMP + "Initialization Sequence Completed"), 30,
                            "'Initialization Sequence Completed' once the server is back", down)
        await ev.wait(update_is(pid, "connected"), 5, "'connected' once the server is back", isc)

    async def stop(self):
        ev, pid = self.events, "e2e-good"
        openvpn = self.service.openvpn_pid()
        mark = len(ev.items)
        status, body = await api(self.service, "DELETE", "/profile", {"id": pid})
        expect((status, body) == (200, "null\n"), f"DELETE /profile: {status} {body!r}")
        gone = await ev.wait(update_is(pid, "disconnected"), 10, "'disconnected'", mark)
        record = ev.items[gone]["data"]
        expect(record == {"id": pid, "status": "disconnected", "timestamp": 0,
                          "server_addr": "", "client_addr": ""}, f"after the stop: {record}")
        wait_until(lambda: not alive(openvpn), 5, "OpenVPN to end")
        wait_until(lambda: not any(os.path.exists(self.profile_file(pid, x))
                                   for x in ("ovpn", "auth")), 5, "the profile's files to go")
        wait_until(lambda: self.client_dev not in tun_addresses(), 5,
                   f"{self.client_dev} to go", lambda: str(tun_addresses()))
        status, body = await api(self.service, "GET", "/profile")
        expect((status, body) == (200, "{}\n"), f"GET /profile after the stop: {body!r}")
        status, body = await api(self.service, "GET", "/status")
        expect(body == '{"status":false}\n', f"GET /status after the stop: {body!r}")

    async def auth_error(self):
        ev, pid = self.events, "e2e-badpass"
        mark = len(ev.items)
        status, body = await api(self.service, "POST", "/profile",
                                 {"id": pid, "data": self.config, "username": "alice",
                                  "password": "wrong"})
        expect((status, body) == (200, "null\n"), f"POST /profile: {status} {body!r}")
        failed = await ev.wait(output_is(pid, STAMP + "AUTH: Received control message: "
                                         "AUTH_FAILED"), 20, "OpenVPN's AUTH_FAILED line", mark)
        await ev.wait(lambda e: e["type"] == "auth_error" and e["data"]["id"] == pid, 5,
                      "'auth_error'", failed)
        await ev.wait(output_is(pid, STAMP + r"SIGTERM\[soft,auth-failure\] received, "
                                r"process exiting"), 5, "OpenVPN's auth-failure exit line", mark)
        # A short run is reported "disconnected" 5 s after its start.
        gone = await ev.wait(update_is(pid, "disconnected"), 15, "'disconnected'", failed)
        mine = ev.of(pid, mark, gone + 1)
        expect(sum(e["type"] == "auth_error" for e in mine) == 1,
               f"expected one auth_error: {[e for e in mine if e['type'] == 'auth_error']}")
        expect(not [e for e in mine if e["type"] == "update" and e["data"]["status"] not in
                    ("connecting", "disconnected")], "a wrong password got further than connecting")
        wait_until(lambda: not any(os.path.exists(self.profile_file(pid, x))
                                   for x in ("ovpn", "auth")), 5, "the profile's files to go")
        expect(not self.service.children(), "OpenVPN still runs after the auth failure")


async def phases(d, service, server):
    events = Events(service.key())
    await events.open()
    p = Phases(d, service, server, events)
    try:
        await p.timed("connect", p.connect)
        await p.timed("reset (SIGHUP)", p.reset)
        await p.timed("server gone, reconnecting, back", p.server_gone)
        await p.timed("stop", p.stop)
        await p.timed("auth error", p.auth_error)
        lines = sorted({re.sub("^" + STAMP, "", e["data"]["output"])
                        for e in events.items if e["type"] == "output"})
        log(f"   {len(events.items)} events, {len(lines)} distinct output lines")
    except BaseException:
        log("-- last events:\n" + events.dump())
        raise
    finally:
        await events.close()


def inner(args):
    d = args.work
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    server = service = None
    t0 = time.monotonic()
    try:
        make_pki(d)
        write_server_config(d)
        server = Server(d)
        server.start()
        service = Service(d, args.service, args.standins)
        log(f"   set-up: {time.monotonic() - t0:.2f} s")
        asyncio.run(asyncio.wait_for(phases(d, service, server), INNER_DEADLINE - 20))
        log(f"PASSED in {time.monotonic() - t0:.2f} s")
        return 0
    except Exception as failure:
        if isinstance(failure, Failure):
            log(f"FAILED: {failure}")
        else:
            log("FAILED:\n" + traceback.format_exc())
        if service:
            log("-- service stderr:\n" + service.stderr())
        if server and server.proc:
            log("-- server log:\n" + read(server.log_path)[-3000:])
        return 1
    finally:
        if service:
            service.end()
        if server:
            server.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--standins", required=True)
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--work")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    try:
        return outer(args)
    except Failure as failure:
        log(f"FAILED: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
