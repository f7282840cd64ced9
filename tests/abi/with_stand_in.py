#!/usr/bin/env python3
"""Runs one test command beside native stand-in runtimes.

    with_stand_in.py [--runtime-sim SIM_PROGRAM] STAND_IN_PROGRAM COMMAND [ARGUMENT...]

The Windows test program runs under Wine and cannot host the stand-in runtime
itself, so this launcher starts the native stand-in runtime program twice (one
that accepts the authorization, one that refuses it) and, when given, the
native tools/runtime_sim, hands their ports to the command through the
environment (see tests/abi/test_runtime.h) and stops them when the command
ends, whatever way it ends.

Lines sent to the control port go to the accepting runtime's standard input;
the connection is closed once the runtime has carried the line out (what it
was told to send may still be on its way), so that a test can rely on a
script being in force when its answer comes back. The answer of a command
that has one (its "reply" lines, each without the word) comes back before the
close. Two lines are the launcher's own, and their answer comes back too:

    sim restart   stops the simulator (every connection to it ends) and
                  starts a fresh one; answers its port
    sim frames    answers the current simulator's frame log

Listing the tests (--gtest_list_tests) needs no runtime and starts none.
"""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

PR_SET_PDEATHSIG = 1


def die_with_parent():
    # A launcher killed by a timeout must not leave its runtimes behind.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def start_reporting_port(argv, what):
    """Starts a program that prints its port as its first line."""
    process = subprocess.Popen(
        argv,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        preexec_fn=die_with_parent,
    )
    first = process.stdout.readline().decode(errors="replace").strip()
    if not first.isdigit():
        end(process)
        raise RuntimeError(f"{what} did not report its port: {first!r}")
    return process, int(first)


def end(process, last_words=b""):
    """Closes the program's input (after `last_words`) and waits for it."""
    try:
        process.stdin.write(last_words)
        process.stdin.close()
    except OSError:
        pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class StandIn:
    # A stand-in that has not carried a line out by then is taken to be stuck;
    # the command returns anyway and the test finds out.
    SYNC_PATIENCE = 30

    def __init__(self, program, arguments):
        self.process, self.port = start_reporting_port([program, "--quiet", *arguments], "stand-in runtime")
        self.lock = threading.Lock()
        self.synced = threading.Condition()
        self.last_sync = 0
        self.last_synced = 0
        # Replies printed since the last "synced", and those of each sync.
        self.replies = []
        self.replies_by_sync = {}
        # Whatever else it prints (complaints about commands) goes to stderr.
        threading.Thread(target=self._relay_output, daemon=True).start()

    def _relay_output(self):
        for line in self.process.stdout:
            text = line.decode(errors="replace")
            words = text.split()
            if len(words) == 2 and words[0] == "synced" and words[1].isdigit():
                with self.synced:
                    self.last_synced = int(words[1])
                    self.replies_by_sync[self.last_synced] = b"".join(self.replies)
                    self.replies = []
                    self.synced.notify_all()
                continue
            if text.startswith("reply "):
                with self.synced:
                    self.replies.append(line[len(b"reply "):])
                continue
            sys.stderr.write("stand-in runtime: " + text)
        with self.synced:
            self.last_synced = float("inf")
            self.synced.notify_all()

    def command(self, line):
        """Carries the line out; returns its reply lines."""
        with self.lock:
            if self.process.poll() is not None:
                return b""
            # Commands are carried out in order, so the answer to the sync
            # that follows the line means the line is done.
            self.last_sync += 1
            sync = self.last_sync
            self.process.stdin.write(line.rstrip(b"\r\n") + b"\n" + f"sync {sync}\n".encode())
            self.process.stdin.flush()
        with self.synced:
            if not self.synced.wait_for(lambda: self.last_synced >= sync, timeout=self.SYNC_PATIENCE):
                sys.stderr.write(f"with_stand_in.py: the stand-in runtime did not carry out {line!r}\n")
            return self.replies_by_sync.pop(sync, b"")

    def stop(self):
        if self.process.poll() is None:
            end(self.process, b"quit\n")


class Simulator:
    """The runtime simulator, restartable; its frames are logged to a file."""

    def __init__(self, program, folder):
        self.program = program
        self.log = os.path.join(folder, "runtime-sim-frames.log")
        self.lock = threading.Lock()
        self.process = None
        self.port = None
        self._start()

    def _start(self):
        self.process, self.port = start_reporting_port(
            [self.program, "--port", "0", "--exit-on-stdin-eof", "--log-frames", self.log], "runtime simulator"
        )

    def _stop(self):
        if self.process is None:
            return
        end(self.process)
        self.process.stdout.close()
        self.process = None

    def command(self, line):
        with self.lock:
            if line == b"sim restart":
                self._stop()
                for attempt in range(3):
                    try:
                        self._start()
                        break
                    except (OSError, RuntimeError) as error:
                        sys.stderr.write(f"with_stand_in.py: restart attempt {attempt + 1}: {error}\n")
                else:
                    return b""
                return f"{self.port}\n".encode()
            if line == b"sim frames":
                try:
                    with open(self.log, "rb") as log:
                        return log.read()
                except OSError:
                    return b""
            sys.stderr.write(f"with_stand_in.py: unknown command {line!r}\n")
            return b""

    def stop(self):
        with self.lock:
            self._stop()


class ControlPort:
    def __init__(self, target, simulator):
        self.target = target
        self.simulator = simulator
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                data = b""
                while b"\n" not in data:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                for line in data.splitlines():
                    line = line.strip()
                    if line.startswith(b"sim ") and self.simulator is not None:
                        try:
                            connection.sendall(self.simulator.command(line))
                        except OSError as error:
                            sys.stderr.write(f"with_stand_in.py: {line!r}: {error}\n")
                    elif line:
                        try:
                            connection.sendall(self.target.command(line))
                        except OSError as error:
                            sys.stderr.write(f"with_stand_in.py: {line!r}: {error}\n")

    def close(self):
        self.listener.close()


def unused_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    arguments = sys.argv[1:]
    simulator_program = None
    if arguments[:1] == ["--runtime-sim"] and len(arguments) >= 2:
        simulator_program, arguments = arguments[1], arguments[2:]
    if len(arguments) < 2:
        sys.stderr.write(__doc__)
        return 2
    program, command = arguments[0], arguments[1:]
    if any(argument.startswith("--gtest_list_tests") for argument in command):
        return subprocess.call(command)
    if not os.access(program, os.X_OK):
        sys.stderr.write(
            f"with_stand_in.py: no native stand-in runtime at {program}; build it first:\n"
            "  cmake --preset linux && cmake --build --preset linux --target stand_in_runtime\n"
        )
        return 1
    if simulator_program is not None and not os.access(simulator_program, os.X_OK):
        sys.stderr.write(
            f"with_stand_in.py: no native runtime simulator at {simulator_program}; build it first:\n"
            "  cmake --preset linux && cmake --build --preset linux --target tarvelo_runtime_sim\n"
        )
        return 1

    started = []
    control = None
    with tempfile.TemporaryDirectory(prefix="tarvelo-stand-in-") as folder:
        try:
            accepting = StandIn(program, ["--token-file", os.path.join(folder, "token-accepting")])
            started.append(accepting)
            refusing = StandIn(program, ["--auth", "refuse", "--token-file", os.path.join(folder, "token-refusing")])
            started.append(refusing)
            simulator = None
            if simulator_program is not None:
                simulator = Simulator(simulator_program, folder)
                started.append(simulator)
            control = ControlPort(accepting, simulator)
            environment = dict(
                os.environ,
                TARVELO_STAND_IN_PORT=str(accepting.port),
                TARVELO_STAND_IN_REFUSING_PORT=str(refusing.port),
                TARVELO_STAND_IN_UNUSED_PORT=str(unused_port()),
                TARVELO_STAND_IN_CONTROL_PORT=str(control.port),
            )
            if simulator is not None:
                environment["TARVELO_RUNTIME_SIM_PORT"] = str(simulator.port)
            status = subprocess.call(command, env=environment)
            return status if status >= 0 else 128 - status
        finally:
            if control is not None:
                control.close()
            for stand_in in started:
                stand_in.stop()


if __name__ == "__main__":
    sys.exit(main())
