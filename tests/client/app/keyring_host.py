#!/usr/bin/python3
# A desktop keyring for one test: gnome-keyring's Secret Service on the test's
# session bus, its login collection made and unlocked in a throw-away home
# folder (the user's own keyring is never touched). Prints {"ready": true} once
# the service answers on the bus; "quit" on stdin (or its end) stops it.
import json, os, subprocess, sys, tempfile, time

home = tempfile.mkdtemp(prefix="kavrel-keyring-")
run = os.path.join(home, "run")
os.makedirs(os.path.join(home, ".local", "share"))
os.makedirs(run, mode=0o700)
env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_RUNTIME_DIR=run)
daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
daemon.stdin.write(b"test-keyring-password")
daemon.stdin.close()

def owned():
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                       capture_output=True, text=True)
    return "boolean true" in r.stdout

def has_default():
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"],
                       capture_output=True, text=True)
    return "/org/freedesktop/secrets/collection/" in r.stdout

# The service answers on the bus a moment before its unlocked login collection is the default one.
# Bounded only against a daemon that never comes up.
for _ in range(600):
    if (owned() and has_default()) or daemon.poll() is not None:
        break
    time.sleep(0.05)
print(json.dumps({"ready": owned() and has_default()}), flush=True)
for line in sys.stdin:
    if line.strip() == "quit":
        break
daemon.terminate()
try:
    daemon.wait(5)
except subprocess.TimeoutExpired:
    daemon.kill()
subprocess.run(["rm", "-rf", home])
