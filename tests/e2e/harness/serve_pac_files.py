# Serves a folder of PAC scripts over HTTP (or HTTPS) on 127.0.0.1, port 0,
# for the tests: started per test by the Linux tests' PacServer, and once for
# the whole run by scripts/test_wine.sh for the tests under Wine (which reach
# the Linux loopback). Prints "PORT n" once listening; every GET path is
# appended to the log (fetches.log in the folder unless --log names another
# file). Files under /slow/ are answered after --slow-seconds.
import argparse
import http.server
import os
import ssl
import time

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--log")
parser.add_argument("--slow-seconds", type=float, default=0)
parser.add_argument("--cert", help="certificate chain for HTTPS")
parser.add_argument("--key", help="the certificate's key")
args = parser.parse_args()
log = args.log or os.path.join(args.root, "fetches.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=args.root, **k)

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        if self.path.startswith("/slow/"):
            time.sleep(args.slow_seconds)
        super().do_GET()

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.handle_error = lambda request, address: None  # clients that hang up early
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
