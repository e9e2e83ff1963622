#!/usr/bin/env python3
"""The one nginx configuration of the tests, the benchmarks and the demo, and
its runner.

nginx runs in the foreground (no daemon, no master process) with a private
prefix directory that holds its configuration, logs and temporary files. The
release server directory is served as docs/hosting.md describes: bytes as
they are, one range per request (elsewhere, as for the benchmark's peers,
any number), the cache headers of objects and catalogues, and no dot file
(a release being written) ever. The launcher's own files are served below
"/download/". Every request goes to
PREFIX/access.log in the timed, tab-separated format LOG_FIELDS names, which
read_log() parses.

As a program it writes the configuration and then becomes nginx (exec), so
the caller's process id is nginx's and a SIGTERM to it stops nginx:

    serve.py --prefix DIR --root DIR --port N [--updates /updates]
             [--rate BYTES] [--tls CERT KEY] [--site DIR] [--location TEXT]...
             [--connections N] [--workers N] [--access-log PATH|off] [--http TEXT]...
"""

import argparse
import contextlib
import os
import socket
import subprocess
import sys
import time

NGINX = "/usr/sbin/nginx"

# The access log's fields, in order. "start" is not logged but derived:
# nginx logs a request when its response ends ($msec) and how long it took.
# "tls" is the TLS version and "reused" "r" on a connection that resumed a
# TLS session (both empty over plain HTTP).
LOG_FIELDS = ("end", "duration", "method", "uri", "status", "sent", "range", "content_range", "protocol",
              "connection", "bytes_sent", "tls", "reused")
LOG_FORMAT = ("$msec\\t$request_time\\t$request_method\\t$uri\\t$status\\t$body_bytes_sent\\t$http_range\\t"
              "$sent_http_content_range\\t$server_protocol\\t$connection\\t$bytes_sent\\t$ssl_protocol\\t"
              "$ssl_session_reused")


def configuration(prefix, root, port, updates="/updates", rate=None, tls=None, site=None, locations=(),
                  connections=256, access_log=None, workers=1, http=()):
    """The text of nginx.conf. `root` is the document root; the release
    server directory is ROOT/UPDATES, served as UPDATES ("" serves it at
    the root). `rate` throttles objects (bytes per second), so that a
    download can be caught halfway. `tls` is (certificate, key): HTTPS with
    HTTP/2. `site` is served at "/" instead of a 404. `locations` are extra
    location blocks of the server, such as a proxy to the usage collector;
    `http` extra blocks of the http context (upstreams, other servers).
    `access_log` "off" logs nothing, for a benchmark of nginx's own rate;
    more than one worker needs nginx's master process."""
    prefix = os.path.abspath(prefix)
    root = os.path.abspath(root)
    if access_log != "off":
        access_log = (os.path.abspath(access_log) if access_log else os.path.join(prefix, "access.log")) + " timed"
    master = "off" if workers == 1 else "on"
    extra_http = "".join("\n    " + block for block in http)
    listen = f"listen 127.0.0.1:{port}" + (" ssl http2;" if tls else ";")
    if tls:
        # TLS 1.3 saves a round trip on every new connection, and a session
        # resumed from a ticket skips the certificate: the launcher's
        # connections after the first resume the catalogue's session.
        listen += (f"\n        ssl_certificate {os.path.abspath(tls[0])};"
                   f"\n        ssl_certificate_key {os.path.abspath(tls[1])};"
                   "\n        ssl_protocols TLSv1.2 TLSv1.3;"
                   "\n        ssl_session_tickets on;"
                   "\n        ssl_session_timeout 1h;")
    limit = f"\n                limit_rate {rate};" if rate else ""
    rest = "".join("\n        " + location for location in locations)
    if site:
        rest += f"""
        location / {{
            root {os.path.abspath(site)};
            types {{ text/html html; }}
            index index.html;
        }}"""
    elif updates:
        rest += "\n        location / { return 404; }"
    return f"""daemon off;
master_process {master};
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
    log_format timed '{LOG_FORMAT}';
    access_log {access_log};
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    sendfile on;
    tcp_nopush on;{extra_http}
    server {{
        {listen}
        root {root};
        default_type application/octet-stream;
        types {{ }}
        gzip off;
        autoindex off;
        # Temporary files of a release being written are never served.
        location ~ /\\. {{ return 404; }}
        location {updates}/ {{
            max_ranges 1;  # the launcher asks for one range at a time
            location ~ "^{updates}/objects/[0-9a-f]{{64}}$" {{
                add_header Cache-Control "public, max-age=31536000, immutable" always;{limit}
            }}
            location ~ ^{updates}/[a-z]+-[a-z]+\\.signed$ {{
                add_header Cache-Control "no-cache" always;
            }}
        }}
        location /download/ {{
            max_ranges 1;
            add_header Cache-Control "no-cache" always;
        }}{rest}
    }}
}}
"""


def write_config(prefix, *args, **kwargs):
    """Writes PREFIX/nginx.conf, empties the access log and returns nginx's
    command line."""
    prefix = os.path.abspath(prefix)
    os.makedirs(prefix, exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(configuration(prefix, *args, **kwargs))
    if kwargs.get("access_log") != "off":
        open(kwargs.get("access_log") or os.path.join(prefix, "access.log"), "w").close()
    # One left by an nginx that was killed would pass for the next one's.
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(prefix, "nginx.pid"))
    return [NGINX, "-p", prefix + "/", "-c", conf, "-e", os.path.join(prefix, "error.log")]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def bound(prefix, port):
    """Whether the nginx of `prefix` has bound `port` and accepts on it. It
    writes its pid file once it has bound: until then what accepts may be
    another program that took the port in between, which nginx's retries of
    the bind would wait on."""
    return os.path.exists(os.path.join(os.path.abspath(prefix), "nginx.pid")) and accepts(port)


def wait_listening(proc, prefix, port, patience=30):
    """Waits until nginx accepts on `port`; raises RuntimeError with its
    error log when it ends first or does not listen in time."""
    deadline = time.monotonic() + patience
    while not bound(prefix, port):
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(os.path.join(prefix, "error.log")) as f:
                raise RuntimeError(f"nginx did not start on 127.0.0.1:{port}: " + f.read())
        time.sleep(0.01)


def start(prefix, *args, **kwargs):
    """nginx started and listening, as a Popen."""
    proc = subprocess.Popen(write_config(prefix, *args, **kwargs))
    wait_listening(proc, prefix, args[1] if len(args) > 1 else kwargs["port"])
    return proc


def read_log(path):
    """The requests of an access log, oldest first, as dicts of LOG_FIELDS
    (numbers as numbers, "-" as "") with "start" added."""
    out = []
    with open(path) as f:
        for line in f:
            values = line.rstrip("\n").split("\t")
            if len(values) != len(LOG_FIELDS):
                continue  # a line being written
            entry = {key: "" if value == "-" else value for key, value in zip(LOG_FIELDS, values)}
            for key in ("end", "duration"):
                entry[key] = float(entry[key])
            for key in ("status", "sent", "connection", "bytes_sent"):
                entry[key] = int(entry[key])
            entry["start"] = entry["end"] - entry["duration"]
            out.append(entry)
    return out


def main():
    parser = argparse.ArgumentParser(description="Writes the nginx configuration and runs nginx in the foreground.")
    parser.add_argument("--prefix", required=True, help="nginx's private directory: configuration, logs")
    parser.add_argument("--root", required=True, help="the document root")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--updates", default="/updates",
                        help='where the release server directory ROOT/UPDATES is served; "" for the root')
    parser.add_argument("--rate", help="limit_rate of objects, for example 512k")
    parser.add_argument("--tls", nargs=2, metavar=("CERTIFICATE", "KEY"), help="HTTPS with HTTP/2")
    parser.add_argument("--site", help="a directory served at / instead of a 404")
    parser.add_argument("--location", action="append", default=[], help="an extra location block")
    parser.add_argument("--connections", type=int, default=256, help="worker_connections")
    parser.add_argument("--workers", type=int, default=1, help="worker processes")
    parser.add_argument("--access-log", help='instead of PREFIX/access.log; "off" for none')
    parser.add_argument("--http", action="append", default=[], help="an extra block of the http context")
    parser.add_argument("--write-only", action="store_true", help="write the configuration, print the command")
    a = parser.parse_args()
    command = write_config(a.prefix, a.root, a.port, updates=a.updates.rstrip("/"), rate=a.rate, tls=a.tls,
                           site=a.site, locations=a.location, connections=a.connections, access_log=a.access_log,
                           workers=a.workers, http=a.http)
    if a.write_only:
        print(" ".join(command))
        return
    sys.stdout.flush()
    os.execv(command[0], command)


if __name__ == "__main__":
    main()
