#!/usr/bin/env python3
"""A fresh home folder under strace: `tr sync devices` and ten seconds of `tr sync listen` open no connection and
send no datagram to an address beyond this computer and look no name up; the list of devices says that they are
reached directly, and listening does not. The browser of a web test (`tr test --side` against a page on loopback, in
a network namespace of the test's own) neither connects nor looks a name up.

    outside_traffic_test.py TR [--desktop SECONDS]

With --desktop the desktop runs as well, that long, on a display of its own (scripts/with-display).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

TR = ""
DESKTOP_SECONDS = 0
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOTICE = "No own relay is set ([sync] relay_urls in config.toml): devices are reached by their direct addresses only."
RELAY_WORDS = "relay_urls"

# systemd-resolved's socket. A host lookup of the C library goes there or to port 53; nscd's socket, which the
# C library also tries for users and groups, is not one by itself.
RESOLVERS = ("/run/systemd/resolve/",)


def address_of(call):
    """The family and the address text of the first socket address in a traced call, or None."""
    m = re.search(r"\{sa_family=(AF_\w+)(.*?)\}", call)
    return (m.group(1), m.group(2)) if m else None


def loopback(ip):
    return ip.startswith("127.") or ip == "::1" or ip.startswith("::ffff:127.")


def outside(log):
    """The traced calls that reach beyond this computer or look a name up. A datagram socket's connect sends nothing
    (Chromium connects one to a public address before every host resolution, to learn whether IPv6 is routed), so
    there what counts is a datagram sent on it, which strace's -yy shows with the socket's peer."""
    found = []
    for line in log.splitlines():
        call = re.search(r"\b(connect|sendto|sendmsg|sendmmsg)\(\d+(<(?:->|[^>])*>)?", line)
        if not call:
            continue
        datagram = (call.group(2) or "").startswith("<UDP")
        addr = address_of(line)
        if addr is None:
            # A connected socket: its peer, when strace names one.
            peer = re.search(r"->\[?([0-9a-f.:]+?)\]?:(\d+)\]>", call.group(2) or "")
            if datagram and peer and (not loopback(peer.group(1)) or peer.group(2) == "53"):
                found.append(line)
            continue
        family, rest = addr
        port = re.search(r"port=htons\((\d+)\)", rest)
        if family in ("AF_INET", "AF_INET6"):
            ip = re.search(r'inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)"', rest)
            text = (ip.group(1) or ip.group(2)) if ip else ""
            lookup = port and port.group(1) == "53"
            if call.group(1) == "connect" and datagram and not lookup:
                continue
            if not loopback(text) or lookup:
                found.append(line)
        elif family == "AF_UNIX":
            if any(r in rest for r in RESOLVERS):
                found.append(line)
        elif family not in ("AF_NETLINK", "AF_UNSPEC"):
            found.append(line)
    return found


class FreshHome(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tr-traffic-")
        home = os.path.join(self.dir.name, "home")
        run = os.path.join(self.dir.name, "run")
        os.makedirs(home)
        os.makedirs(run, mode=0o700)
        self.env = {
            **os.environ,
            "HOME": home,
            "TALLOWREACH_HOME": home,
            "TR_MEMORY_HOME": os.path.join(home, "memory"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": run,
            # LeakSanitizer cannot stop a process that is traced.
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
        }
        for name in ("DO_NOT_TRACK", "TALLOWREACH_RELAY_TOKEN", "https_proxy", "HTTPS_PROXY", "http_proxy",
                     "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(name, None)

    def tearDown(self):
        self.dir.cleanup()

    def traced(self, command, timeout):
        """Runs the command under strace; its standard error and the calls that left the machine."""
        log = os.path.join(self.dir.name, "strace.log")
        result = subprocess.run(["strace", "-f", "-qq", "-yy", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", log,
                                 *command],
                                env=self.env, capture_output=True, text=True, timeout=timeout)
        with open(log, encoding="utf-8", errors="replace") as f:
            return result, outside(f.read())

    def test_sync_devices_and_listen_stay_on_this_computer(self):
        devices, left = self.traced([TR, "sync", "devices"], 60)
        self.assertEqual(devices.returncode, 0, devices.stderr)
        self.assertEqual(left, [], "\n".join(left))
        self.assertEqual(devices.stdout.count(NOTICE), 1, devices.stdout)
        self.assertNotIn(RELAY_WORDS, devices.stderr)

        listen, left = self.traced(["timeout", "-s", "INT", "10", TR, "sync", "listen"], 60)
        self.assertIn("Listening as ", listen.stdout, listen.stderr)
        self.assertEqual(left, [], "\n".join(left))
        self.assertNotIn(RELAY_WORDS, listen.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "a network namespace of its own needs root")
    def test_the_browser_of_a_web_test_stays_on_this_computer(self):
        site = os.path.join(self.dir.name, "site")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w", encoding="utf-8") as f:
            f.write('<!doctype html><title>Here</title><p id="p">here</p>\n')
        side = os.path.join(self.dir.name, "here.side")
        step = {"id": "", "comment": "", "targets": []}
        commands = [dict(step, id="1", command="open", target="/index.html", value=""),
                    # Time for what a browser does of its own soon after it starts.
                    dict(step, id="2", command="pause", target="", value="3000"),
                    dict(step, id="3", command="assertText", target="id=p", value="here")]
        with open(side, "w", encoding="utf-8") as f:
            json.dump({"id": "1", "version": "2.0", "name": "here", "url": "http://127.0.0.1",
                       "tests": [{"id": "t", "name": "stays here", "commands": commands}], "suites": [],
                       "urls": ["http://127.0.0.1"], "plugins": []}, f)
        # In the namespace: loopback up, the page served on it, then the web test against it.
        serve = (
            "import functools, http.server, subprocess, sys, threading\n"
            "subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)\n"
            "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
            "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
            "url = 'http://127.0.0.1:%d' % server.server_address[1]\n"
            "sys.exit(subprocess.run([sys.argv[2], 'test', '--side', sys.argv[3], '--no-visual', '--no-reflect',"
            " url]).returncode)\n")
        web, left = self.traced(["unshare", "--net", sys.executable, "-c", serve, site, TR, side], 120)
        self.assertEqual(web.returncode, 0, web.stdout + web.stderr)
        self.assertEqual(left, [], "\n".join(left))

    @unittest.skipUnless(DESKTOP_SECONDS or "--desktop" in sys.argv, "the desktop runs only with --desktop")
    def test_the_desktop_stays_on_this_computer(self):
        desktop, left = self.traced(
            [os.path.join(SOURCE, "scripts", "with-display"), "timeout", "-s", "TERM", str(DESKTOP_SECONDS),
             os.path.join(os.path.dirname(TR), "tallowreach")], DESKTOP_SECONDS + 60)
        self.assertEqual(left, [], "\n".join(left))


if __name__ == "__main__":
    args = sys.argv[1:]
    TR = args.pop(0)
    if args[:1] == ["--desktop"]:
        DESKTOP_SECONDS = int(args[1])
        args = args[2:]
    unittest.main(argv=[sys.argv[0], *args])
