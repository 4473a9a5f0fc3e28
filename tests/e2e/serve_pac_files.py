# Serves a folder of PAC scripts over HTTP on 127.0.0.1 for the tests that
# run under Wine (which reach the Linux loopback). Prints "PORT n" once
# listening; every GET path is appended to fetches.log in the folder.
import http.server
import os
import sys

root = sys.argv[1]
log = os.path.join(root, "fetches.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        super().do_GET()

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.handle_error = lambda request, address: None
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
