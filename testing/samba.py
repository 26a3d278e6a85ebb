#!/usr/bin/python3
"""A Samba server on loopback for the SMB tests.

  samba.py start STATE   set up a server in a fresh directory under the
                         temporary directory, start it and write STATE (JSON:
                         port, root, pid, user, password); prints the port
  samba.py stop STATE    stop the server of STATE and remove its directory

Debian's smbd runs as root in the foreground with its own smb.conf: every
directory it keeps (private, lock, state, cache, pid, ncalrpc, logs) lies in
the server's directory, it listens on 127.0.0.1 only, on a free port ("smb
ports"), speaks SMB 3 only and requires encryption. The one user, "monitor",
is added with smbpasswd -a into the server's own passdb; a username map makes
it the Unix user root, so nothing is added to the system's accounts.
(The directory is short and under /tmp on purpose: smbd puts Unix sockets
below its lock and ncalrpc directories, and socket paths are limited to 108
bytes.)

Clients reach a share as smb://127.0.0.1:<port>/<share>/...: libsmbclient
takes the port from the URL, no client configuration is needed.

Shares, all of the same directory <root>/share, read-only:
  data     for the user
  forced   files are opened as the Unix user nobody (locked.txt is not
           readable for it)
  closed   for nobody else but the Unix user nobody (so "monitor" is refused)

Content, with fixed modification times (epoch seconds):
  hello.txt                "Hello from Samba\n"                1700000000
  bytes.bin                BYTES_SIZE bytes, byte i = (i * 7 + i // 256) % 256
  locked.txt               "no\n", mode 0600                   1700000000
  100% done.txt            "done\n"                            1700000000
  status.json              a JSON object: message, state 1, perfdata   1700000000
  reports/                                                     1700000900
  reports/january.csv      "month,total\njanuary,1\n"          1700000100
  reports/February.CSV     "month,total\nfebruary,2\n"         1700000200
  reports/notes.log        "a note\n"                          1700000300
  reports/archive/                                             1700000400
  empty/                                                       1700000500
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from daemons import free_port, listening, main, stop_group

USER = "monitor"
# With the characters that user information in a path must carry encoded.
PASSWORD = "Test/Secret@42%;x"
BYTES_SIZE = 200000

CONF = """[global]
  workgroup = WORKGROUP
  netbios name = QMPTEST
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = {port}
  disable netbios = yes
  server min protocol = SMB3
  server smb encrypt = required
  map to guest = never
  username map = {root}/users.map
  passdb backend = tdbsam:{root}/private/passdb.tdb
  private dir = {root}/private
  lock directory = {root}/lock
  state directory = {root}/state
  cache directory = {root}/cache
  pid directory = {root}/pid
  ncalrpc dir = {root}/ncalrpc
  log file = {root}/log/log.%m
  usershare path =
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  store dos attributes = no
  ea support = no

[data]
  path = {root}/share
  read only = yes

[forced]
  path = {root}/share
  read only = yes
  force user = nobody

[closed]
  path = {root}/share
  read only = yes
  valid users = nobody
"""

FILES = [
    ("hello.txt", b"Hello from Samba\n", 1700000000),
    ("bytes.bin", bytes((i * 7 + i // 256) % 256 for i in range(BYTES_SIZE)), 1700000000),
    ("locked.txt", b"no\n", 1700000000),
    ("100% done.txt", b"done\n", 1700000000),
    ("status.json", b'{"message": "Share is fine", "state": 1, "perfdata": "files=3"}\n', 1700000000),
    ("reports/january.csv", b"month,total\njanuary,1\n", 1700000100),
    ("reports/February.CSV", b"month,total\nfebruary,2\n", 1700000200),
    ("reports/notes.log", b"a note\n", 1700000300),
]
DIRS = [("reports/archive", 1700000400), ("empty", 1700000500), ("reports", 1700000900)]


def make_share(root):
    share = os.path.join(root, "share")
    for name, content, mtime in FILES:
        path = os.path.join(share, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.utime(path, (mtime, mtime))
    os.chmod(os.path.join(share, "locked.txt"), 0o600)
    for name, mtime in DIRS:
        path = os.path.join(share, name)
        os.makedirs(path, exist_ok=True)
        os.utime(path, (mtime, mtime))
    os.chmod(share, 0o755)


def write_conf(root, port):
    conf = os.path.join(root, "smb.conf")
    with open(conf, "w") as f:
        f.write(CONF.format(port=port, root=root))
    return conf


def start_once(root, port):
    conf = write_conf(root, port)
    log = open(os.path.join(root, "log", "smbd.out"), "ab")
    proc = subprocess.Popen(
        ["/usr/sbin/smbd", "-F", "--no-process-group", "-s", conf, "--debug-stdout", "-d", "1"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None, None
        if listening(port):
            return port, proc.pid
        time.sleep(0.05)
    stop_group(proc.pid)
    return None, None


def start(state):
    root = tempfile.mkdtemp(prefix="qmp-smb-", dir="/tmp")
    os.chmod(root, 0o755)
    for d in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log"):
        os.makedirs(os.path.join(root, d))
    os.chmod(os.path.join(root, "private"), 0o700)
    with open(os.path.join(root, "users.map"), "w") as f:
        f.write("root = %s\n" % USER)
    make_share(root)
    port = free_port()
    added = subprocess.run(
        ["/usr/bin/smbpasswd", "-c", write_conf(root, port), "-s", "-a", "root"],
        input="%s\n%s\n" % (PASSWORD, PASSWORD), capture_output=True, text=True)
    if added.returncode != 0:
        sys.exit("smbpasswd failed: " + added.stdout + added.stderr)
    for _ in range(3):  # another program may take the free port first
        started, pid = start_once(root, port)
        if started:
            break
        port = free_port()
    else:
        with open(os.path.join(root, "log", "smbd.out"), errors="replace") as f:
            sys.exit("smbd did not start:\n" + f.read())
    with open(state, "w") as f:
        json.dump({"port": port, "root": root, "pid": pid, "user": USER, "password": PASSWORD}, f)
    print(port, flush=True)


if __name__ == "__main__":
    main("samba.py", start)
