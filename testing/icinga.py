#!/usr/bin/python3
"""An Icinga 2 daemon on loopback for the tests of plugins that ask its REST API.

  icinga.py start STATE   set up a node in a fresh directory under the
                          temporary directory, start its daemon and write
                          STATE (JSON: port, root, pid, url, user, password);
                          prints the port
  icinga.py stop STATE    stop the daemon of STATE and remove its directory

Debian's icinga2 runs in the foreground with every path of its own (the
configuration, data, logs, caches and runtime files) in the node's
directory: `icinga2 api setup` makes the node's CA and certificate there,
and the configuration below adds the API listener on 127.0.0.1 at a free
port, an API user, and passive objects that only the tests change (through
the API's process-check-result and acknowledge-problem actions):

  host "web1" with the services "feed", "feed-other" and "feed-spare"
"""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from daemons import free_port, listening, main, stop_group

ICINGA = shutil.which("icinga2") or "/usr/sbin/icinga2"
USER = "monitoring"
SERVICES = ("feed", "feed-other", "feed-spare")

CONF = """// Written by testing/icinga.py for one test run.
const NodeName = "localhost"
const ZoneName = "localhost"
object Endpoint NodeName {{ }}
object Zone ZoneName {{ endpoints = [ NodeName ] }}
object ApiListener "api" {{
  bind_host = "127.0.0.1"
  bind_port = {port}
  accept_config = false
  accept_commands = false
}}
object ApiUser "{user}" {{
  password = "{password}"
  permissions = [ "objects/query/Service", "objects/query/Host", "actions/*" ]
}}
object CheckCommand "passive" {{ command = [ "/bin/true" ] }}
object Host "web1" {{
  check_command = "passive"
  enable_active_checks = false
}}
{services}
"""

SERVICE = """object Service "{name}" {{
  host_name = "web1"
  check_command = "passive"
  enable_active_checks = false
  max_check_attempts = 1
}}
"""


def defines(root):
    dirs = {"ConfigDir": "etc", "DataDir": "data", "LogDir": "log", "CacheDir": "cache", "SpoolDir": "spool",
            "InitRunDir": "run"}
    args = []
    for name, sub in dirs.items():
        path = os.path.join(root, sub)
        os.makedirs(path, exist_ok=True)
        args += ["-D", "%s=%s" % (name, path)]
    args += ["-D", "RunAsUser=root", "-D", "RunAsGroup=root"]
    return args


def start_once(root, port, password):
    defs = defines(root)
    conf = os.path.join(root, "etc", "icinga2.conf")
    with open(conf, "w") as f:
        f.write(CONF.format(port=port, user=USER, password=password,
                            services="".join(SERVICE.format(name=s) for s in SERVICES)))
    with open(os.path.join(root, "log", "icinga2.out"), "ab") as out:
        proc = subprocess.Popen([ICINGA, "daemon", "-c", conf] + defs, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=dict(os.environ, LANG="C", LC_ALL="C"))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        if listening(port):
            return proc.pid
        time.sleep(0.05)
    stop_group(proc.pid)
    return None


def failure_text(root):
    try:
        with open(os.path.join(root, "log", "icinga2.out"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start(state):
    root = tempfile.mkdtemp(prefix="qmp-icinga-")
    setup = subprocess.run([ICINGA, "api", "setup", "--cn", "localhost"] + defines(root), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(os.environ, LANG="C", LC_ALL="C"))
    if not os.path.exists(os.path.join(root, "data", "certs", "localhost.crt")):
        shutil.rmtree(root, ignore_errors=True)
        sys.exit("icinga2 api setup failed:\n" + setup.stdout.decode(errors="replace"))
    password = secrets.token_hex(12)
    for _ in range(3):  # another program may take the free port first
        port = free_port()
        pid = start_once(root, port, password)
        if pid:
            break
    else:
        text = failure_text(root)
        shutil.rmtree(root, ignore_errors=True)
        sys.exit("icinga2 did not start:\n" + text)
    with open(state, "w") as f:
        json.dump({"port": port, "root": root, "pid": pid, "url": "https://127.0.0.1:%d" % port,
                   "user": USER, "password": password}, f)
    print(port, flush=True)


if __name__ == "__main__":
    main("icinga.py", start)
