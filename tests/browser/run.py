#!/usr/bin/python3
"""End-to-end tests with a real browser: headless Chromium loads a test
extension (Manifest V3, fixed key) that talks to tarvix-host installed per
user by install/linux/install.sh into a temporary root, through sendNativeMessage
and connectNative ports. The harness hands the extension one step at a time
over HTTP on 127.0.0.1 and checks each outcome. Every process it starts is
stopped by its pid at the end.

usage: run.py --source DIR --build DIR [--bench]
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import socketserver
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHROMIUM = "/usr/lib/chromium/chromium"
STATUS_MESSAGE = ("Native host connected. Probe and file settings come from managed "
                  "extension policy.")
HOST_EXITED = "Native host has exited."
# When the host has already exited before the browser writes the request, the
# write fails and the browser reports this instead (seen under load).
COMMUNICATION_ERROR = "Error when communicating with the native messaging host."


def request_id(n):
    return "7c9e6679-7425-40de-944b-%012d" % n


def extension_id(manifest_path):
    key = json.load(open(manifest_path))["key"]
    digest = hashlib.sha256(base64.b64decode(key)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def der_of(pem_path):
    out = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return base64.b64encode(out).decode()


def pids_of(exe):
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == exe:
                    found.add(int(entry))
            except OSError:
                pass
    return found


class TlsServer(socketserver.ThreadingTCPServer):
    """A TLS server on 127.0.0.1 that serves several clients at once."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["h2", "http/1.1"])
        super().__init__(("127.0.0.1", 0), TlsServer.Handler)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                with self.server.context.wrap_socket(self.request, server_side=True) as s:
                    s.settimeout(5)
                    s.recv(1)
            except (OSError, ssl.SSLError):
                pass


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for s in self.held:
            s.close()


class Harness(http.server.BaseHTTPRequestHandler):
    steps = None  # queue of (step, before) from the test
    pac_script = ""  # served at /proxy.pac
    results = None  # queue of results for the test

    def log_message(self, *args):
        pass

    def _send(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/proxy.pac":  # the PAC script of the probe in mode "pac"
            body = Harness.pac_script.encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        step = Harness.steps.get()
        self._send(step)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Harness.results.put((time.time(), json.loads(body)))
        self._send({})


class Suite:
    def __init__(self, args):
        self.args = args
        self.failures = []
        self.notes = []
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="tarvix-browser-")
        self.host_exes = []

    # ---- set-up ----
    def setup(self):
        t = self.tmp
        for d in ("pki", "data", "registry", "home", "config/chromium/NativeMessagingHosts",
                  "empty-certs", "unlisted", "floor", "proxy"):
            os.makedirs(os.path.join(t, d), exist_ok=True)
        shutil.copytree(os.path.join(self.args.source, "tests/browser/extension"),
                        os.path.join(t, "ext"))
        self.ext_id = extension_id(os.path.join(t, "ext/manifest.json"))
        self.origin = "chrome-extension://%s/" % self.ext_id

        pki = os.path.join(t, "pki")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-subj",
             "/CN=Browser Test CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=keyCertSign,cRLSign"], cwd=pki)
        run(["openssl", "req", "-x509", *ec, "-keyout", "leaf.key", "-out", "leaf.crt", "-subj",
             "/CN=localhost", "-days", "1", "-CA", "ca.crt", "-CAkey", "ca.key", "-addext",
             "basicConstraints=CA:FALSE", "-addext", "extendedKeyUsage=serverAuth", "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1"], cwd=pki)
        self.leaf_der = der_of(os.path.join(pki, "leaf.crt"))
        self.ca_der = der_of(os.path.join(pki, "ca.crt"))

        self.tls = TlsServer(os.path.join(pki, "leaf.crt"), os.path.join(pki, "leaf.key"))
        threading.Thread(target=self.tls.serve_forever, daemon=True).start()
        self.tls_origin = "https://localhost:%d" % self.tls.server_address[1]
        self.silent = SilentServer()
        self.proxy_port = self.start_tinyproxy()

        # The host, installed per user the way an administrator installs it
        # (from this build, sanitizer builds too); the profile's
        # NativeMessagingHosts folder is the user's one.
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("https_proxy", "http_proxy", "all_proxy", "no_proxy",
                                         "auto_proxy")}
        self.env.update({
            "HOME": os.path.join(t, "home"),
            "XDG_CONFIG_HOME": os.path.join(t, "config"),
            "LOCALAPPDATA": os.path.join(t, "data"),
            "TARVIX_MACHINE_REGISTRY": os.path.join(t, "registry"),
            "SSL_CERT_FILE": os.path.join(pki, "ca.crt"),
            "SSL_CERT_DIR": os.path.join(t, "empty-certs"),
        })
        prefix = os.path.join(t, "prefix")
        subprocess.run(["bash", os.path.join(self.args.source, "install/linux/install.sh"), "--user",
                        "--prefix", prefix, "--build", self.args.build, "--any-build",
                        "--extension-id",
                        self.ext_id], check=True, env=self.env, stdout=subprocess.DEVNULL)
        self.host = os.path.join(prefix, "lib/tarvix/tarvix-host")
        self.host_exes.append(self.host)
        self.user_data = os.path.join(t, "config/chromium")
        if not os.path.exists(os.path.join(self.user_data,
                                           "NativeMessagingHosts/com.tarvix.host.json")):
            raise RuntimeError("install.sh --user left no registration in the profile")
        self.identity_file = os.path.join(t, "registry/SOFTWARE/Tarvix/InstallationId")
        raw = open(self.identity_file, "rb").read()
        self.device_id = raw[4:].decode("utf-16-le").rstrip("\0")

        # A second copy whose own manifest lists another extension.
        unlisted = os.path.join(t, "unlisted/tarvix-host")
        shutil.copy(self.host, unlisted)
        with open(os.path.join(t, "unlisted/native-host.json"), "w") as f:
            json.dump({"allowed_origins": ["chrome-extension://%s/" % ("a" * 32)]}, f)
        self.register("com.tarvix.unlisted", unlisted)
        self.host_exes.append(unlisted)

        floor = os.path.join(t, "floor/floor-host")
        run(["cc", "-O2", "-o", floor, os.path.join(self.args.source,
                                                     "bench/floor_host.c")])
        self.register("com.tarvix.floor", floor)
        self.host_exes.append(floor)

        self.port = self.start_harness()
        with open(os.path.join(t, "ext/config.json"), "w") as f:
            json.dump({"port": self.port}, f)

    def register(self, name, path):
        with open(os.path.join(self.user_data, "NativeMessagingHosts", name + ".json"), "w") as f:
            json.dump({"name": name, "description": "test", "path": path, "type": "stdio",
                       "allowed_origins": [self.origin]}, f)

    def start_tinyproxy(self):
        conf = os.path.join(self.tmp, "proxy/tinyproxy.conf")
        for _ in range(5):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
            with open(conf, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n" % port)
                if os.geteuid() == 0:
                    f.write("User nobody\nGroup nogroup\n")
            p = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    self.procs.append(p)
                    return port
                except OSError:
                    if p.poll() is not None:
                        break
                    time.sleep(0.02)
            p.terminate()
            p.wait()
        raise RuntimeError("tinyproxy did not start")

    def start_harness(self):
        Harness.steps = queue.Queue()
        Harness.results = queue.Queue()
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Harness)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        return self.http.server_address[1]

    def start_browser(self):
        cmd = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--no-default-browser-check", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
               "--v=0", "--user-data-dir=" + self.user_data,
               "--load-extension=" + os.path.join(self.tmp, "ext"), "about:blank"]
        self.browser_log = open(os.path.join(self.tmp, "browser.log"), "w")
        self.browser = subprocess.Popen(cmd, env=self.env, stdout=self.browser_log,
                                        stderr=self.browser_log, stdin=subprocess.DEVNULL,
                                        start_new_session=True)

    # ---- steps ----
    def step(self, name, step, timeout=30):
        step = dict(step, name=name)
        Harness.steps.put(step)
        try:
            at, result = Harness.results.get(timeout=timeout)
        except queue.Empty:
            self.fail(name, "no result within %ds (browser log: %s)" % (timeout, self.log_tail()))
            return None
        if result["name"] != name:
            self.fail(name, "result of another step: %r" % result)
            return None
        return result["result"]

    def fail(self, name, text):
        self.failures.append("%s: %s" % (name, text))
        print("FAIL %s: %s" % (name, text), flush=True)

    def expect(self, name, got, want):
        if got != want:
            self.fail(name, "got %s, want %s" % (json.dumps(got), json.dumps(want)))
        else:
            print("ok   %s" % name, flush=True)

    def log_tail(self):
        try:
            return open(os.path.join(self.tmp, "browser.log")).read()[-1500:]
        except OSError:
            return ""

    def probe(self, n, origin, mode="direct", scopes=None, timeout_ms=5000, proxy=None,
              pac=None):
        route = {"mode": mode, "allowDirect": mode == "direct"}
        if proxy:
            route["proxyUrl"] = proxy
        if pac:
            route["pacUrl"] = pac
        return {"version": 2, "id": request_id(n), "op": "probe", "origin": origin,
                "allowOrigins": scopes or ["https://localhost:*"], "timeoutMs": timeout_ms,
                "route": route}

    def probe_ok(self, n):
        return {"version": 2, "id": request_id(n), "ok": True, "peer": [self.leaf_der],
                "verifiedPaths": [[self.leaf_der, self.ca_der]], "protocol": "TLS 1.3"}

    def run_steps(self):
        host = "com.tarvix.host"
        status = lambda n: {"version": 2, "id": request_id(n), "op": "status"}
        status_reply = lambda n, dev=None: dict(
            ({"deviceId": dev} if dev else {}), version=2, id=request_id(n), ok=True,
            message=STATUS_MESSAGE)

        # status, without and then with an installed identity
        saved = open(self.identity_file, "rb").read()
        os.remove(self.identity_file)
        r = self.step("status without identity (sendNativeMessage)",
                      {"via": "send", "host": host, "message": status(1)})
        if r is not None:
            self.expect("status without identity (sendNativeMessage)", r,
                        {"reply": status_reply(1), "error": None, "ms": r["ms"]})
        r = self.step("status without identity (port)",
                      {"via": "port", "host": host, "messages": [status(2)]})
        if r is not None:
            self.expect("status without identity (port)", r,
                        {"replies": [status_reply(2)], "busy": 0, "error": None})
        with open(self.identity_file, "wb") as f:
            f.write(saved)
        r = self.step("status with identity (sendNativeMessage)",
                      {"via": "send", "host": host, "message": status(3)})
        if r is not None:
            self.expect("status with identity (sendNativeMessage)", r["reply"],
                        status_reply(3, self.device_id))
        r = self.step("status with identity (port)",
                      {"via": "port", "host": host, "messages": [status(4)]})
        if r is not None:
            self.expect("status with identity (port)", r["replies"],
                        [status_reply(4, self.device_id)])

        # append, then the same batch again over a port
        batch = {"schemaVersion": 1, "batchId": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                 "reporterId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                 "events": [{"eventId": "16fd2706-8baf-433b-82eb-8c7fada847da",
                             "type": "observation", "origin": "https://intranet.example"}]}
        append = lambda n: {"version": 2, "id": request_id(n), "op": "append",
                            "filename": "browser.jsonl", "retentionDays": 7, "batch": batch}
        report = os.path.join(self.tmp, "data/Tarvix/Reports/browser.jsonl")
        line = json.dumps(batch, separators=(",", ":")) + "\n"
        r = self.step("append (sendNativeMessage)", {"via": "send", "host": host,
                                                     "message": append(5)})
        if r is not None:
            self.expect("append (sendNativeMessage)", r["reply"],
                        {"version": 2, "id": request_id(5), "ok": True})
            self.expect("append: the line in the report file",
                        open(report).read() if os.path.exists(report) else None, line)
        r = self.step("append duplicate (port)", {"via": "port", "host": host,
                                                  "messages": [append(6)]})
        if r is not None:
            self.expect("append duplicate (port)", r["replies"],
                        [{"version": 2, "id": request_id(6), "ok": True}])
            self.expect("append duplicate: still one line", open(report).read(), line)

        # probes
        r = self.step("probe direct (sendNativeMessage)",
                      {"via": "send", "host": host, "message": self.probe(7, self.tls_origin)})
        if r is not None:
            self.expect("probe direct (sendNativeMessage)", r["reply"], self.probe_ok(7))
        r = self.step("probe direct (port)",
                      {"via": "port", "host": host, "messages": [self.probe(8, self.tls_origin)]})
        if r is not None:
            self.expect("probe direct (port)", r["replies"], [self.probe_ok(8)])
        proxy = "http://127.0.0.1:%d" % self.proxy_port
        r = self.step("probe fixed through tinyproxy",
                      {"via": "send", "host": host,
                       "message": self.probe(9, self.tls_origin, "fixed", proxy=proxy)})
        if r is not None:
            self.expect("probe fixed through tinyproxy", r["reply"], self.probe_ok(9))
        r = self.step("probe denied by its scopes",
                      {"via": "send", "host": host,
                       "message": self.probe(10, self.tls_origin,
                                             scopes=["https://other.example"])})
        if r is not None:
            self.expect("probe denied by its scopes", r["reply"],
                        {"version": 2, "id": request_id(10), "ok": False,
                         "gap": "native_target_denied"})
        # mode "pac": the script names tinyproxy; direct is not allowed, so
        # only the proxy can carry the probe
        Harness.pac_script = ('function FindProxyForURL(url, host) '
                              '{ return "PROXY 127.0.0.1:%d"; }' % self.proxy_port)
        pac = "http://127.0.0.1:%d/proxy.pac" % self.http.server_address[1]
        r = self.step("probe pac through tinyproxy",
                      {"via": "send", "host": host,
                       "message": self.probe(90, self.tls_origin, "pac", pac=pac)})
        if r is not None:
            self.expect("probe pac through tinyproxy", r["reply"], self.probe_ok(90))

        # the host's own manifest does not list the extension
        r = self.step("host manifest without the extension",
                      {"via": "send", "host": "com.tarvix.unlisted", "message": status(11)})
        if r is not None:
            error = r["error"]
            if error == COMMUNICATION_ERROR:
                self.notes.append("unlisted extension: the host exited before the request was "
                                  "written (%r)" % error)
                error = HOST_EXITED
            self.expect("host manifest without the extension", [r["reply"], error],
                        [None, HOST_EXITED])

        # a port disconnected while a probe waits on a silent server
        before = pids_of(self.host)
        watch = {}

        def watcher():
            deadline = time.time() + 20
            pid = None
            while time.time() < deadline and pid is None:
                new = pids_of(self.host) - before
                pid = min(new) if new else None
                time.sleep(0.005)
            watch["pid"] = pid
            while pid is not None and time.time() < deadline:
                # The process may be reaped between any two reads of /proc:
                # a read that finds it gone means it has ended.
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        ended = f.read().split(") ")[1][0] in "ZX"
                except OSError:
                    ended = True
                if ended:
                    watch["gone"] = time.time()
                    return
                time.sleep(0.002)
        w = threading.Thread(target=watcher)
        w.start()
        silent = "https://127.0.0.1:%d" % self.silent.port
        r = self.step("port disconnected during a probe of a silent server",
                      {"via": "port-disconnect", "host": host, "afterMs": 500,
                       "message": self.probe(12, silent, scopes=["https://127.0.0.1:*"],
                                             timeout_ms=15000)})
        w.join()
        if r is not None:
            if "gone" not in watch:
                self.fail("disconnect", "the host did not end (pid %s)" % watch.get("pid"))
            else:
                ms = (watch["gone"] - r["disconnectedAt"] / 1000.0) * 1000
                self.notes.append("host gone %.1f ms after port.disconnect()" % ms)
                self.expect("host gone well before the 2 s kill (%.1f ms)" % ms,
                            [ms < 1000, r["replyBeforeDisconnect"]], [True, None])

        # a burst of 30 probes over one port; busy replies are sent again
        burst = [self.probe(100 + i, self.tls_origin) for i in range(30)]
        r = self.step("burst of 30 over one port",
                      {"via": "port", "host": host, "messages": burst, "resendBusy": True}, 60)
        if r is not None:
            self.notes.append("burst: %d busy replies resent" % r["busy"])
            self.expect("burst of 30 over one port (%d busy resent)" % r["busy"],
                        [r["replies"], r["error"]],
                        [[self.probe_ok(100 + i) for i in range(30)], None])

        if self.args.bench:
            self.bench(status)
        Harness.steps.put({"done": True})

    def bench(self, status):
        for name in ("com.tarvix.host", "com.tarvix.floor"):
            r = self.step("bench send " + name, {"via": "send-repeat", "host": name,
                                                  "message": status(1), "count": 40}, 120)
            if r and not r["error"]:
                self.notes.append("sendNativeMessage status, %s: median %.2f ms (n=%d)" % (
                    name, statistics.median(r["times"]), len(r["times"])))
            r = self.step("bench port " + name, {"via": "port-sequential", "host": name,
                                                  "message": status(1), "count": 100}, 120)
            if r and not r["error"]:
                self.notes.append("port, 100 sequential, %s: total %.1f ms, median %.3f ms" % (
                    name, sum(r["times"]), statistics.median(r["times"])))

    # ---- tear-down ----
    def teardown(self):
        b = getattr(self, "browser", None)
        if b is not None:
            b.terminate()
            try:
                b.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(b.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                b.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        # Hosts this browser started and left running (none expected).
        for exe in self.host_exes:
            for pid in pids_of(exe):
                self.fail("tear-down", "host %d still running after the browser" % pid)
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in self.procs:
            p.terminate()
            p.wait()
        for server in ("http", "tls"):
            s = getattr(self, server, None)
            if s is not None:
                s.shutdown()
                s.server_close()
        if getattr(self, "silent", None):
            self.silent.close()
        if self.failures and os.environ.get("TARVIX_KEEP_BROWSER_LOG"):
            print(self.log_tail())
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--bench", action="store_true")
    args = parser.parse_args()
    if not os.access(CHROMIUM, os.X_OK):
        print("chromium is not installed (scripts/deps.sh installs it)")
        return 1
    suite = Suite(args)
    start = time.time()
    try:
        suite.setup()
        suite.start_browser()
        suite.run_steps()
    except Exception as e:  # noqa: BLE001 - reported as a failure
        suite.fail("harness", repr(e))
    finally:
        suite.teardown()
    for note in suite.notes:
        print("note: " + note)
    print("browser suite: %d failures, %.1f s" % (len(suite.failures), time.time() - start))
    return 1 if suite.failures else 0


if __name__ == "__main__":
    sys.exit(main())
