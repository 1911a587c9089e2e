#!/usr/bin/env python3
"""Whole-process figures of quindle-cli, each paired with its reference in the same run.

  cli_bench.py CLI DEVPLATFORM stream [CHUNKS] [RUNS]
      A streamed reply of CHUNKS small chunks from a loopback server, relayed by the
      console to a file, against `curl -N` fetching the same stream into a file.
  cli_bench.py CLI DEVPLATFORM history [MB ...] [RUNS]
      Start-up to the first prompt and exit with MB megabytes of transcripts in the
      topic (0 = none), plus the request size of one turn against the same server.

  cli_bench.py CLI DEVPLATFORM shapes [RUNS] [OTHER-CLI ...]
      Replies of hostile shape streamed in 32-byte pieces to the console on a terminal
      (a pty of 120 x 40): the turn's wall time (typed line to the next prompt), CPU and
      peak RSS, bytes written to the terminal, against 1 MB of ordinary Markdown and
      curl -N of the same stream; then Ctrl+C typed at 10, 30, 50, 70 and 90 % of the
      turn: the longest wait for the prompt to come back. Other builds run each shape
      right after CLI, for before/after pairs.

Wall and CPU time are medians over the runs, peak RSS the highest (GNU time reports both).
"""
import fcntl
import json
import os
import pty
import select
import signal
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import termios
import tempfile
import threading
import time
import urllib.request


def event_chunk(content):
    event = ('data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,'
             '"delta":{"content":%s},"finish_reason":null}]}\n\n' % json.dumps(content)).encode()
    return b"%x\r\n" % len(event) + event + b"\r\n"


class StreamServer:
    """Answers every POST with one fixed chunked event stream; records request sizes.
    The stream is CHUNKS pieces "tok ", or the pieces of `text` cut every `piece` bytes."""

    def __init__(self, chunks, text=None, piece=32):
        if text is None:
            stream = event_chunk("tok ") * chunks
        else:
            stream = b"".join(event_chunk(text[i:i + piece]) for i in range(0, len(text), piece))
        done = b"data: [DONE]\n\n"
        self.response = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                         + stream + b"%x\r\n" % len(done) + done + b"\r\n0\r\n\r\n")
        self.request_sizes = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            try:
                self.answer(conn)
            except OSError:
                pass  # the console hung up: Ctrl+C

    def answer(self, conn):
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


def hostile_shapes():
    """The replies of hostile shape, as the window's bench streams them."""
    mb = 1 << 20

    def repeated(part, size):
        return part * -(-size // len(part))

    def markdown(size):
        pieces = ["## Section\n\n", "Some ", "**bold** ", "and ", "`code` ", "words ", "in a ",
                  "[link](https://x.example) ", "line.\n\n", "- item ", "one\n", "- item ", "*two*\n\n",
                  "| a | b |\n", "|---|--:|\n", "| 1 | 22 |\n\n", "```cpp\n", "int x = 1;\n", "```\n\n",
                  "> a quote\n\n"]
        text, length = [], 0
        while length < size:
            text.append(pieces[len(text) % len(pieces)])
            length += len(text[-1])
        return "".join(text)

    row = repeated("| cell ", 7 * 5000) + "|\n"
    table = row + repeated("|---", 4 * 5000) + "|\n" + repeated(row, 19 * len(row))
    fence = lambda size: "```py\n" + repeated("print('a line of code')\n", size)
    return [("list nested 8,000 levels", repeated("- ", 2 * 8000) + "x\n"),
            ("list nested 100,000 levels", repeated("- ", 2 * 100000) + "x\n"),
            ("unclosed code fence, 1 MB", fence(mb)),
            ("unclosed code fence, 2 MB", fence(2 * mb)),
            ("unclosed code fence, 4 MB", fence(4 * mb)),
            ("table of 5,000 columns x 20 rows", table),
            ("1 MB of *a_b", repeated("*a_b", mb)),
            ("1 MB of **_", repeated("**_", mb)),
            ("8 MB of **_", repeated("**_", 8 * mb)),
            ("reference: 1 MB of ordinary Markdown", markdown(mb))]


class OnTerminal:
    """The console on a pty of 120 x 40 under GNU time, driven as a person would: "go"
    at the first prompt, optionally Ctrl+C `interrupt_after` seconds later, /exit at the
    prompt after the turn. Times are taken when the terminal shows the markers."""

    PROMPT = b"you> "

    def __init__(self, console, model, interrupt_after=None):
        report = tempfile.NamedTemporaryFile("r")
        pid, fd = pty.fork()
        if pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
            os.execve("/usr/bin/time", ["/usr/bin/time", "-f", "%U %S %M %x", "-o", report.name, console.exe,
                                        "--model=" + model], dict(console.env, TERM="xterm-256color"))
        tail, written, prompts = b"", 0, 0
        sent = interrupted = back = None
        start = time.perf_counter()
        while True:
            now = time.perf_counter()
            due = interrupt_after is not None and interrupted is None and sent and now - sent >= interrupt_after
            if due and not back:
                os.write(fd, b"\x03")
                interrupted = time.perf_counter()
            try:
                ready, _, _ = select.select([fd], [], [], 0.005)
                data = os.read(fd, 1 << 16) if ready else b""
            except OSError:
                break
            if ready and not data:
                break
            now = time.perf_counter()
            if sent and back is None:
                written += len(data)
            window = tail + data
            tail = window[-32:]
            seen = len(window) - len(data)  # a marker wholly in there was counted before
            at = window.find(self.PROMPT, max(seen - len(self.PROMPT) + 1, 0))
            while data and at >= 0:
                prompts += 1
                if prompts == 1:
                    os.write(fd, b"go\r")
                    sent = time.perf_counter()
                elif back is None:
                    back = now
                    os.write(fd, b"/exit\r")
                at = window.find(self.PROMPT, at + 1)
            if now - start > 600:
                os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)
        user, system, peak, _ = report.read().split()[-4:]
        self.turn = back - sent if back and sent else float("nan")
        self.cpu = float(user) + float(system)
        self.peak = int(peak)
        self.written = written
        self.prompt_back = back - interrupted if back and interrupted else 0.0  # 0: the turn was over


def shapes(clis, devplatform, work, runs=3):
    """Each shape on each console build in turn, so the builds share the machine's moments."""
    platform = Platform(devplatform, work)
    try:
        for name, text in hostile_shapes():
            server = StreamServer(0, text)
            curl = [run(["curl", "-sSN", "-o", "/dev/null", "-H", "Content-Type: application/json",
                         "--data-binary", '{"model":"bench","stream":true}', server.url + "/v1/chat/completions"])
                    for _ in range(runs)]
            print("%s (curl -N: %.2f s)" % (name, statistics.median(r[0] for r in curl)))
            for n, cli in enumerate(clis):
                folder = os.path.join(work, str(n))
                os.makedirs(folder, exist_ok=True)
                console = Console(cli, platform, folder, server.url)

                def on_terminal(interrupt_after=None):
                    shutil.rmtree(console.topic("bench"), ignore_errors=True)
                    return OnTerminal(console, "cloud:bench", interrupt_after)

                whole = [on_terminal() for _ in range(runs)]
                turn = statistics.median(r.turn for r in whole)
                # Ctrl+C at points through the whole turn: while it streams and while it draws.
                stopped = [on_terminal(turn * part) for part in (0.1, 0.3, 0.5, 0.7, 0.9)]
                print("  %-14s turn %6.2f s  cpu %6.2f s  peak %6.1f MiB  %7.2f MB written;"
                      "  Ctrl+C: prompt back in %.3f s at worst"
                      % (os.path.basename(cli)[:14], turn, statistics.median(r.cpu for r in whole),
                         max(r.peak for r in whole) / 1024, statistics.median(r.written for r in whole) / 1e6,
                         max(r.prompt_back for r in stopped)))
            sys.stdout.flush()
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
    others = [a for a in sys.argv[4:] if not a.isdigit()]  # builds to pair with, for shapes
    args = [int(a) for a in sys.argv[4:] if a.isdigit()]
    work = tempfile.mkdtemp(prefix="quindle-cli-bench-")
    try:
        if what == "stream":
            stream(cli, devplatform, work, *args)
        elif what == "shapes":
            shapes([cli] + others, devplatform, work, *args)
        elif what == "history":
            sizes = tuple(args) or (0, 1, 10, 50)
            history(cli, devplatform, work, sizes)
        else:
            sys.exit(__doc__)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
