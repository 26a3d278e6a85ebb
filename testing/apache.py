#!/usr/bin/python3
"""An Apache httpd on loopback for the tests of plugins that read its pages.

  apache.py start STATE   set up a server in a fresh directory under the
                          temporary directory, start it and write STATE
                          (JSON: port, root, pid, url); prints the port
  apache.py stop STATE    stop the server of STATE and remove its directory

Debian's apache2 runs in the foreground with a configuration of its own:
ServerRoot, pid file, runtime files and logs all lie in the server's
directory, it listens on 127.0.0.1 at a free high port and, run as root, its
workers are www-data. The event MPM has a fixed scoreboard of 20 slots
(2 processes of 10 threads), so pages that count workers are predictable.

Features come from the files testing/apache/*.conf, included in name order;
add one for what a new test needs. They may use these variables:
  ${QMP_ROOT}      the server's directory (world-readable; logs/ and htdocs/)
  ${QMP_PORT}      the port
  ${QMP_MODULES}   the directory of Apache's modules
  ${QMP_TESTING}   this directory (testing/)
  QMP_PCRE         defined (the path of libpcre.so.3) when modules built
                   against the old PCRE library need it loaded first

A test that needs a server of its own with more (a TLS port with its own
certificate, a forward proxy) names a further configuration file in
QMP_APACHE_CONF; it is included after those files and may use the same
variables. QMP_APACHE_WITHOUT names feature files (without ".conf",
separated by spaces) such a server leaves out: mod_qos, for one, refuses
CONNECT requests, so a forward proxy goes without qos.conf.

The server's error log is ${QMP_ROOT}/logs/error.log; a start that fails
prints it.
"""

import glob
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

from daemons import free_port, listening, main, stop_group

TESTING = os.path.dirname(os.path.abspath(__file__))
MODULES = "/usr/lib/apache2/modules"
APACHE = shutil.which("apache2") or "/usr/sbin/apache2"

CONF = """# Written by testing/apache.py for one test run.
Define QMP_ROOT "{root}"
Define QMP_PORT {port}
Define QMP_MODULES "{modules}"
Define QMP_TESTING "{testing}"
{pcre}
ServerRoot "{root}"
PidFile "{root}/run/httpd.pid"
DefaultRuntimeDir "{root}/run"
Mutex file:{root}/run default
Listen 127.0.0.1:{port}
ServerName localhost
ErrorLog "{root}/logs/error.log"
LogLevel warn
DocumentRoot "{root}/htdocs"
{user}
LoadModule mpm_event_module "{modules}/mod_mpm_event.so"
LoadModule authz_core_module "{modules}/mod_authz_core.so"
StartServers 2
ServerLimit 2
ThreadLimit 10
ThreadsPerChild 10
MaxRequestWorkers 20
MinSpareThreads 10
MaxSpareThreads 20
{features}
{extra}
"""


def pcre_library():
    """libpcre.so.3 when a module needs its symbols and Apache no longer brings it."""
    found = glob.glob("/usr/lib/*/libpcre.so.3") + glob.glob("/lib/*/libpcre.so.3")
    return found[0] if found else None


def user_lines():
    if os.geteuid() != 0:
        return ""
    for user, group in (("www-data", "www-data"), ("nobody", "nogroup")):
        try:
            pwd.getpwnam(user)
            return "User %s\nGroup %s" % (user, group)
        except KeyError:
            continue
    return ""


def write_conf(root, port):
    pcre = pcre_library()
    conf = os.path.join(root, "httpd.conf")
    with open(conf, "w") as f:
        extra = os.environ.get("QMP_APACHE_CONF", "")
        without = set(os.environ.get("QMP_APACHE_WITHOUT", "").split())
        features = "\n".join('Include "%s"' % path for path in sorted(glob.glob(os.path.join(TESTING, "apache", "*.conf")))
                              if os.path.basename(path)[:-len(".conf")] not in without)
        f.write(CONF.format(root=root, port=port, modules=MODULES, testing=TESTING, user=user_lines(),
                            pcre='Define QMP_PCRE "%s"' % pcre if pcre else "",
                            features=features, extra='Include "%s"' % extra if extra else ""))
    return conf


def start_once(root, port):
    conf = write_conf(root, port)
    with open(os.path.join(root, "logs", "apache2.out"), "ab") as out:
        proc = subprocess.Popen([APACHE, "-f", conf, "-DFOREGROUND"], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=dict(os.environ, LANG="C", LC_ALL="C"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        if listening(port):
            return proc.pid
        time.sleep(0.02)
    stop_group(proc.pid)
    return None


def failure_text(root):
    text = ""
    for name in ("apache2.out", "error.log"):
        try:
            with open(os.path.join(root, "logs", name), errors="replace") as f:
                text += f.read()
        except OSError:
            pass
    return text


def start(state):
    # /tmp rather than TMPDIR: the workers (www-data) must reach files below it.
    root = tempfile.mkdtemp(prefix="qmp-apache-", dir="/tmp")
    os.chmod(root, 0o755)
    for d in ("logs", "run", "htdocs"):
        os.makedirs(os.path.join(root, d), mode=0o755)
    for _ in range(3):  # another program may take the free port first
        port = free_port()
        pid = start_once(root, port)
        if pid:
            break
    else:
        text = failure_text(root)
        shutil.rmtree(root, ignore_errors=True)
        sys.exit("apache2 did not start:\n" + text)
    with open(state, "w") as f:
        json.dump({"port": port, "root": root, "pid": pid, "url": "http://127.0.0.1:%d" % port}, f)
    print(port, flush=True)


if __name__ == "__main__":
    main("apache.py", start)
