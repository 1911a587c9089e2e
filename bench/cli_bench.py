#!/usr/bin/env python3
"""Whole-process figures of quindle-cli, each paired with its reference in the same run.

  cli_bench.py CLI DEVPLATFORM stream [CHUNKS] [RUNS]
      A streamed reply of CHUNKS small chunks from a loopback server, relayed by the
      console to a file, against `curl -N` fetching the same stream into a file.
  cli_bench.py CLI DEVPLATFORM history [MB ...] [RUNS]
      Start-up to the first prompt and exit with MB megabytes of transcripts in the
      topic (0 = none), plus the request size of one turn against the same server.

Wall and CPU time are medians over the runs, peak RSS the highest (GNU time reports both).
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


class StreamServer:
    """Answers every POST with one fixed chunked event stream; records request sizes."""

    def __init__(self, chunks):
        event = ('data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,'
                 '"delta":{"content":"tok "},"finish_reason":null}]}\n\n').encode()
        chunk = b"%x\r\n" % len(event) + event + b"\r\n"
        done = b"data: [DONE]\n\n"
        self.body_bytes = len(event) * chunks + len(done)
        self.response = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                         + chunk * chunks + b"%x\r\n" % len(done) + done + b"\r\n0\r\n\r\n")
        self.request_sizes = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    part = conn.recv(65536)
                    if not part:
                        break
                    data += part
                head, _, body = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                while len(body) < length:
                    part = conn.recv(1 << 20)
                    if not part:
                        break
                    body += part
                self.request_sizes.append(len(body))
                conn.sendall(self.response)
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass


class Platform:
    """The stand-in platform, for the saved sign-in every console start resumes."""

    def __init__(self, exe, work):
        self.out = open(os.path.join(work, "platform.out"), "w+")
        self.proc = subprocess.Popen([exe, "--port", "0", "--delay-ms", "0"], stdout=self.out, stderr=subprocess.STDOUT)
        for _ in range(100):
            self.out.seek(0)
            line = self.out.readline().strip()
            if line:
                self.url = line
                break
            time.sleep(0.1)
        request = urllib.request.Request(self.url + "/api/auth/login",
                                         data=json.dumps({"username": "demo", "password": "demo"}).encode())
        self.token = json.load(urllib.request.urlopen(request))["token"]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run(argv, stdin=b"", stdout=subprocess.DEVNULL, env=None):
    """(wall s, cpu s, peak RSS KiB, exit status) of one child. GNU time starts it, so
    its peak is its own and not this interpreter's, which a fork would pass on."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M %x", "-o", report.name] + argv, input=stdin,
                              stdout=stdout, stderr=subprocess.DEVNULL, env=env)
        wall = time.perf_counter() - start
        user, system, peak, status = report.read().split()[-4:]
    return wall, float(user) + float(system), int(peak), int(status)


def summary(samples):
    return (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples),
            max(s[2] for s in samples))


def row(label, mine, ref):
    print("%-34s wall %8.1f ms  cpu %8.1f ms  peak %8.1f MiB" % (label, mine[0] * 1e3, mine[1] * 1e3, mine[2] / 1024))
    if ref:
        print("%-34s wall %8.1f ms  cpu %8.1f ms  peak %8.1f MiB" % ("  reference", ref[0] * 1e3, ref[1] * 1e3, ref[2] / 1024))
        print("%-34s wall %8.2fx    cpu %8.2fx" % ("  ratio", mine[0] / ref[0], mine[1] / max(ref[1], 1e-9)))


class Console:
    """A base folder with a saved sign-in and the bench model, and the console in it."""

    def __init__(self, cli, platform, work, model_url):
        self.dir = work
        self.exe = os.path.join(work, "quindle-cli")
        shutil.copy(cli, self.exe)
        config = {"language": "en",
                  "session": {"user": "demo", "token": platform.token, "email": "", "email_bound": True},
                  "cloud_models": [{"id": "cloud:bench", "name": "bench", "base_url": model_url + "/v1",
                                    "api_key": "", "model": "bench"}]}
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump(config, f, indent=2)
        self.env = dict(os.environ, QUINDLE_AUTH_BASE=platform.url, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")

    def topic(self, name):
        return os.path.join(self.dir, "history", "demo", name)

    def run(self, model, stdin, stdout=subprocess.DEVNULL):
        return run([self.exe, "--model=" + model], stdin, stdout, self.env)


def stream(cli, devplatform, work, chunks=200000, runs=5):
    server = StreamServer(chunks)
    platform = Platform(devplatform, work)
    console = Console(cli, platform, work, server.url)
    out = os.path.join(work, "out.txt")
    mine, ref = [], []
    try:
        for _ in range(runs):
            shutil.rmtree(console.topic("bench"), ignore_errors=True)
            with open(out, "wb") as f:
                mine.append(console.run("cloud:bench", b"go\n/exit\n", f))
            assert os.path.getsize(out) >= 4 * chunks, "the console lost data"
            ref.append(run(["curl", "-sSN", "-o", out, "-H", "Content-Type: application/json",
                            "-H", "Accept: text/event-stream", "--data-binary", '{"model":"bench","stream":true}',
                            server.url + "/v1/chat/completions"]))
    finally:
        platform.stop()
    row("console, %d chunks" % chunks, summary(mine), summary(ref))


def history(cli, devplatform, work, sizes=(0, 1, 10, 50), runs=10):
    server = StreamServer(1)
    platform = Platform(devplatform, work)
    console = Console(cli, platform, work, server.url)
    try:
        for mb in sizes:
            topic = console.topic("bench")
            shutil.rmtree(topic, ignore_errors=True)
            os.makedirs(topic)
            fill_topic(topic, mb * 1000 * 1000)
            samples = [console.run("cloud:bench", b"/exit\n") for _ in range(runs)]
            del server.request_sizes[:]
            console.run("cloud:bench", b"go\n/exit\n")
            row("start-up, %d MB of transcripts" % mb, summary(samples), None)
            print("%-34s %d bytes" % ("  request of one turn", server.request_sizes[-1]))
    finally:
        platform.stop()


def fill_topic(topic, size):
    """Transcripts of 20 turns each, dated one minute apart, up to `size` bytes."""
    turn = "<user>\nPlease summarise the quarterly report and list three risks.\n</user>\n\n" \
           "<assistant>\n" + "The report shows steady growth. " * 20 + "\n</assistant>\n\n"
    transcript = "<system>\nYou are the assistant.\n</system>\n\n" + turn * 20
    written, n = 0, 0
    while written < size:
        name = "20260101_%06d_%08x.txt" % (n, n)
        with open(os.path.join(topic, name), "w") as f:
            f.write(transcript)
        written += len(transcript)
        n += 1


def main():
    cli, devplatform, what = sys.argv[1:4]
    args = [int(a) for a in sys.argv[4:]]
    work = tempfile.mkdtemp(prefix="quindle-cli-bench-")
    try:
        if what == "stream":
            stream(cli, devplatform, work, *args)
        elif what == "history":
            sizes = tuple(args) or (0, 1, 10, 50)
            history(cli, devplatform, work, sizes)
        else:
            sys.exit(__doc__)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
