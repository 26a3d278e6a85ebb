"""What the scripts that start servers for a ctest run share (samba.py,
apache.py): a free port, waiting for a listener, stopping a process group,
and the start|stop command line around a state file (JSON with at least
"pid", the process group, and "root", the server's directory)."""

import json
import os
import shutil
import signal
import socket
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def stop_group(pid):
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                os.killpg(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.02)


def stop(state):
    """Stops the server of a state file and removes its directory and the file."""
    try:
        with open(state) as f:
            info = json.load(f)
    except (OSError, ValueError):
        return
    stop_group(info["pid"])
    shutil.rmtree(info["root"], ignore_errors=True)
    os.remove(state)


def main(name, start):
    """NAME start|stop STATE: start(state) after stopping what an earlier run left."""
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: %s start|stop STATE" % name)
    state = os.path.abspath(sys.argv[2])
    stop(state)
    if sys.argv[1] == "start":
        start(state)
