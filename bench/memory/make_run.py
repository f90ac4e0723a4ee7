#!/usr/bin/env python3
"""The memory of `make run`'s pair, the application and the cloud stand-in, with Whisper
large-v3-turbo hearing a Spanish game (the recognizer the family table gives a computer of eight
cores and 15,360 MiB).

scripts/run-app starts the stand-in (scripts/run-devcloud: the make-run catalogue, T5 small,
FLAN-T5 large and the Piper voice) and then the application under Xvfb, as make run does, against
a PulseAudio of their own. The application is driven through its test control socket, so it is
the one a test build makes (the same program with the socket built in): it signs in with the
stand-in's test account, takes English as the player's language and Spanish as the game's, and
starts; the engine downloads large-v3-turbo for the game's lane. Optionally a resource is then
installed from Models and storage as a player would (--install mt/t5-into-english-large: the
recommended translator into English on this computer). Spanish sentences (espeak-ng) play into
the game's output, round after round, while every process's VmRSS and VmHWM are read twice a
second: the stand-in, and the application with the WebKit processes it starts.

  bench/memory/make_run.py [--build build] [--catalogue-build build-app] [--rounds 6]
                           [--install RESOURCE_ID]

--build: a test build with kavrel-client, kavrel-devcloud and its signing key pair (made by
CMake); --catalogue-build: a folder with the make-run catalogue and stand-in-models.json
(scripts/make-catalogue --recognizers tiny,base,small --afforded-recognizers large-v3-turbo ...
build-app, as make run calls it). The last line is JSON: the peaks in MiB.
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
SENTENCES = ["El equipo enemigo está en el puente.", "Necesitamos ayuda ahora mismo.",
             "La partida empieza en dos minutos.", "Cuidado, hay un francotirador en la torre."]
PULSE_SCRIPT = """load-module module-native-protocol-unix
load-module module-null-sink sink_name=game sink_properties=device.description=Game
load-module module-null-sink sink_name=kavrel_cable sink_properties=device.description=Cable
load-module module-remap-source source_name=kavrel_cable_mic master=kavrel_cable.monitor
load-module module-null-sink sink_name=kavrel_voice_out sink_properties=device.description=Voice-Out
load-module module-null-sink sink_name=headset sink_properties=device.description=Headset
load-module module-remap-source master=headset.monitor source_name=headset_mic
set-default-sink game
set-default-source headset_mic
"""


class Control:
    """The application's test control socket (platform/shell/test_control.h)."""

    def __init__(self, path, bound):
        end = time.time() + bound
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.time() > end:
                    raise SystemExit("make_run: the application's control socket never answered")
                time.sleep(0.2)
        self.pending = b""

    def eval(self, script):
        self.sock.sendall((json.dumps({"op": "eval", "window": "main", "script": script}) + "\n").encode())
        while b"\n" not in self.pending:
            got = self.sock.recv(65536)
            if not got:
                raise SystemExit("make_run: the application closed its control socket")
            self.pending += got
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def until(self, script, bound):
        end = time.time() + bound
        while time.time() < end:
            answer = self.eval(script)
            if answer.get("ok") and answer.get("result") is True:
                return True
            time.sleep(0.5)
        return False


def memory_of(pid):
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    field = lambda name: int(next(l.split()[1] for l in status.splitlines() if l.startswith(name + ":")))
    return field("VmRSS"), field("VmHWM")


class Sampler:
    """The stand-in's and the application's memory (KiB), twice a second, with their peaks."""

    def __init__(self, folder):
        self.cloud_exe = str(folder / "devcloud" / "kavrel-devcloud")
        self.app_exe = str(folder / "client" / "kavrel-client")
        self.peak = {"stand_in_hwm": 0, "application_hwm": 0, "application_with_webkit_rss": 0, "together_rss": 0}
        self.now = (0, 0, 0)
        self.stopped = False
        threading.Thread(target=self.run, daemon=True).start()

    def processes(self):
        rows = []
        for line in subprocess.run(["ps", "-eo", "pid=,ppid=,args="], capture_output=True, text=True).stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3:
                rows.append((int(parts[0]), int(parts[1]), parts[2]))
        children = {}
        for pid, ppid, _ in rows:
            children.setdefault(ppid, []).append(pid)

        def tree(pid):
            yield pid
            for child in children.get(pid, []):
                yield from tree(child)
        cloud = [pid for pid, _, args in rows if args.startswith(self.cloud_exe)]
        app = [pid for pid, _, args in rows if args.startswith(self.app_exe)]
        return cloud, app, [p for a in app for p in tree(a)]

    def sample(self):
        cloud, app, app_tree = self.processes()
        c = [m for m in map(memory_of, cloud) if m]
        a = [m for m in map(memory_of, app) if m]
        t = [m for m in map(memory_of, app_tree) if m]
        cloud_rss, app_rss = sum(m[0] for m in c), sum(m[0] for m in t)
        p = self.peak
        p["stand_in_hwm"] = max([p["stand_in_hwm"]] + [m[1] for m in c])
        p["application_hwm"] = max([p["application_hwm"]] + [m[1] for m in a])
        p["application_with_webkit_rss"] = max(p["application_with_webkit_rss"], app_rss)
        p["together_rss"] = max(p["together_rss"], cloud_rss + app_rss)
        self.now = (cloud_rss, sum(m[0] for m in a), app_rss)

    def run(self):
        while not self.stopped:
            self.sample()
            time.sleep(0.5)

    def say(self, started, what):
        self.sample()
        cloud, app, tree = (v // 1024 for v in self.now)
        print(f"[{time.time() - started:5.0f} s] {what}: stand-in {cloud} MiB, application {app} MiB "
              f"({tree} MiB with WebKit), together {cloud + tree} MiB", flush=True)


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--build", default="build")
    options.add_argument("--catalogue-build", default="build-app")
    options.add_argument("--rounds", type=int, default=6)
    options.add_argument("--install", default=None)
    args = options.parse_args()
    build, made = pathlib.Path(args.build).resolve(), pathlib.Path(args.catalogue_build).resolve()
    for needed in [build / "client" / "kavrel-client", build / "devcloud" / "kavrel-devcloud",
                   build / "signing" / "resource-signing.secret", made / "catalogue" / "catalogue.json",
                   made / "stand-in-models.json"]:
        if not needed.exists():
            raise SystemExit(f"make_run: {needed} is missing (see the head of this file)")

    work = pathlib.Path(tempfile.mkdtemp(prefix="kavrel-make-run-memory-"))
    # A build folder as scripts/run-app reads it: the test build's programs and key, make run's catalogue.
    folder = work / "build"
    (folder / "client").mkdir(parents=True)
    (folder / "devcloud").mkdir()
    (folder / "client" / "kavrel-client").symlink_to(build / "client" / "kavrel-client")
    (folder / "devcloud" / "kavrel-devcloud").symlink_to(build / "devcloud" / "kavrel-devcloud")
    (folder / "signing").symlink_to(build / "signing")
    (folder / "catalogue").symlink_to(made / "catalogue")
    shutil.copy(made / "stand-in-models.json", folder)

    runtime, home = work / "runtime", work / "home"
    runtime.mkdir(mode=0o700)
    home.mkdir()
    (work / "start.pa").write_text(PULSE_SCRIPT)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVREL_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(XDG_RUNTIME_DIR=str(runtime), HOME=str(home), XDG_DATA_HOME=str(home / "data"),
               XDG_STATE_HOME=str(home / "state"), KAVREL_LOG="info",
               KAVREL_TEST_CONTROL_SOCKET=str(work / "control.sock"))
    pulse = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--realtime=no",
                              "--high-priority=no", "--use-pid-file=no", "-F", str(work / "start.pa"),
                              "--log-target=file:" + str(work / "pulse.log")], env=env)
    env["PULSE_SERVER"] = "unix:" + str(runtime / "pulse" / "native")
    for _ in range(100):
        if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    log_path = work / "run.log"
    chain = None
    sampler = Sampler(folder)
    started = time.time()
    log = lambda: log_path.read_text(errors="replace")

    def wait_log(line, bound):
        end = time.time() + bound
        while time.time() < end and line not in log():
            time.sleep(0.5)
        return line in log()
    try:
        with open(log_path, "w") as out:
            chain = subprocess.Popen([str(ROOT / "scripts" / "run-app"), str(folder)], env=env, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        control = Control(str(work / "control.sock"), 300)
        if not control.until("return !!window.__KAVREL_IPC__ && !!document.querySelector('.kv-onboarding')", 120):
            raise SystemExit("make_run: the onboarding never showed")
        sampler.say(started, "the window is up")
        control.eval("""const ipc = window.__KAVREL_IPC__;
          await ipc.invoke('cloud_login', {email: 'demo@kavrel.test', password: 'kavrel-demo-2026', remember: false});
          await ipc.invoke('set_languages', {native: 'en', micLang: 'en', desktopLang: 'es'});
          const stored = JSON.parse(localStorage.getItem('kavrel-config') || 'null') || {state: {}, version: 29};
          stored.state.languages = {...(stored.state.languages || {}), native: 'en', micLanguage: 'en', desktopLanguage: 'es'};
          localStorage.setItem('kavrel-config', JSON.stringify(stored));
          await ipc.invoke('mark_onboarding_completed', {});
          location.reload();
          return true""")
        time.sleep(1)
        if not control.until("return !!document.querySelector('.main-app .start-btn')", 120):
            raise SystemExit("make_run: the main page never showed")
        wait_log("Background model initialization complete in ", 240)
        control.eval("document.querySelector('.start-btn').click(); return true")
        if not control.until("return document.querySelector('.start-btn').classList.contains('is-running') && "
                             "document.querySelector('.status-pill').textContent.includes('Translating')", 600):
            raise SystemExit("make_run: the session never started translating")
        sampler.say(started, "translating")
        if not wait_log("Resource asr/whisper-large-v3-turbo extracted", 1200):
            raise SystemExit("make_run: large-v3-turbo was never installed (is it in the catalogue?)")
        sampler.say(started, "large-v3-turbo installed")
        if args.install:
            control.eval("return await window.__KAVREL_IPC__.invoke('rm_queue_download', {resourceId: %s})"
                         % json.dumps(args.install))
            if not wait_log(f"Resource {args.install} extracted", 900):
                raise SystemExit(f"make_run: {args.install} was never installed")
            sampler.say(started, f"{args.install} installed")
        wavs = []
        for i, text in enumerate(SENTENCES):
            raw, wav = work / f"s{i}-raw.wav", work / f"s{i}.wav"
            subprocess.run(["espeak-ng", "-v", "es", "-s", "150", "-w", str(raw), text], check=True)
            subprocess.run(["sox", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(wav), "pad", "0.5", "0.5"], check=True)
            wavs.append(wav)
        # The lane takes large-v3-turbo up at its next sentence, when base served it until then.
        turbo = "Successfully loaded Sherpa recognizer for model: whisper_large_v3_turbo_es"
        for _ in range(20):
            if turbo in log():
                break
            subprocess.run(["paplay", "--device=game", str(wavs[0])], env=env, check=True)
        if not wait_log(turbo, 60):
            raise SystemExit("make_run: large-v3-turbo never heard the Spanish lane")
        sampler.say(started, "large-v3-turbo hears the Spanish lane")
        for round_ in range(args.rounds):
            for wav in wavs:
                subprocess.run(["paplay", "--device=game", str(wav)], env=env, check=True)
            sampler.say(started, f"round {round_ + 1} of {args.rounds} heard ({len(SENTENCES)} sentences)")
        page = control.eval("return document.querySelector('.main-app .conversation, .main-app')?.innerText ?? ''")
        print("the page:", json.dumps(page.get("result", ""))[:600], flush=True)
    except BaseException:
        if log_path.exists():
            print("--- the log's end\n" + log()[-4000:], file=sys.stderr)
        raise
    finally:
        sampler.stopped = True
        if chain:
            try:
                os.killpg(chain.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                chain.wait(60)
            except subprocess.TimeoutExpired:
                pass
        pulse.terminate()
        pulse.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({k + "_mib": v // 1024 for k, v in sampler.peak.items()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
