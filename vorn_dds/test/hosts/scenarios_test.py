"""Scenarios across the hosts of the test bed (bed.sh): each test runs inside a bed that
`bed.sh run` built for it (VORN_BED), starts vorn_dds_host_node on some of its hosts and sets
faults on the bed's switch. Host 1 is the robot, host 2 the base station, host 3 the laptop.

Run one as ctest does:
    bed.sh run 3 -- python3 -m unittest scenarios_test.Scenarios.test_late_joiners
"""

import os
import queue
import re
import signal
import subprocess
import threading
import time
import unittest

BED = os.environ.get("VORN_BED_SCRIPT", os.path.join(os.path.dirname(__file__), "bed.sh"))
NODE = os.environ.get("VORN_HOST_NODE", "vorn_dds_host_node")
VORN = os.environ.get("VORN_COMMAND", "")
ROBOT, BASE, LAPTOP = 1, 2, 3
MOVING, STATIC, RATE = 50, 10, 100


def bed(*args):
    """One bed.sh command on the bed of this test; its output."""
    return subprocess.run([BED, *map(str, args)], check=True, capture_output=True, text=True,
                          timeout=30).stdout


def fields(line):
    """The key=value words of a line, values as numbers where they are."""
    out = {}
    for key, value in re.findall(r"(\w+)=(\S+)", line):
        try:
            out[key] = float(value) if "." in value else int(value)
        except ValueError:
            out[key] = value
    return out


def round_trip_ms(source, target):
    """Ping round trip from host `source` to host `target`: (average, maximum) in ms."""
    output = bed("exec", source, "ping", "-q", "-c", "20", "-i", "0.05", "-W", "1",
                 bed("address", target).strip())
    numbers = re.search(r"= [\d.]+/([\d.]+)/([\d.]+)/", output)
    return float(numbers.group(1)), float(numbers.group(2))


class Host:
    """vorn_dds_host_node on one host of the bed, talked to by lines."""

    def __init__(self, index, name, *options):
        self.name = name
        self.process = subprocess.Popen([BED, "exec", str(index), NODE, name, *map(str, options)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("up", 10)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"{self.name}: no answer within {timeout} s") from None
        if line is None:
            raise AssertionError(f"{self.name} ended (status {self.process.wait()})")
        if line.startswith("send failed"):
            raise AssertionError(f"{self.name}: {line}")
        return line

    def expect(self, word, timeout):
        line = self.line(timeout)
        if line.split(" ")[0] != word:
            raise AssertionError(f"{self.name}: expected '{word}', got '{line}'")
        return line

    def ask(self, command, timeout=10):
        self.process.stdin.write(command + "\n")
        return self.line(timeout)

    def have(self, seconds, moving, fixed, *names):
        """Whether every link of `names` is answerable (moving ones fresh) within `seconds`."""
        return self.ask(f"have {int(seconds * 1000)} {moving} {fixed} {' '.join(names)}",
                        seconds + 5)

    def seen(self, name):
        return fields(self.ask(f"seen {name}"))

    def sends(self):
        return fields(self.ask("sends"))

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class Scenarios(unittest.TestCase):
    def start(self, index, name, *options):
        host = Host(index, name, *options)
        self.addCleanup(host.close)
        return host

    def robot(self):
        return self.start(ROBOT, "robot", "--moving", MOVING, "--rate", RATE, "--static", STATIC)

    def assertAllArrived(self, receiver, name="robot"):
        seen = receiver.seen(name)
        self.assertGreater(seen["batches"], 0, seen)
        self.assertEqual(seen["missing"], 0, f"{receiver.name}: {seen}")
        self.assertEqual(seen["wrong"], 0, f"{receiver.name}: {seen}")
        return seen

    def test_late_joiners(self):
        """Receivers that start after the robot get every static and every moving link."""
        self.robot()
        time.sleep(1.0)
        receivers = [self.start(BASE, "base", "--receive"),
                     self.start(LAPTOP, "laptop", "--receive")]
        for receiver in receivers:
            self.assertEqual(receiver.have(10, MOVING, STATIC, "robot").split(" ")[:2],
                             ["have", "ok"], receiver.name)
        time.sleep(2.0)
        for receiver in receivers:
            self.assertGreater(self.assertAllArrived(receiver)["batches"], RATE, receiver.name)


if __name__ == "__main__":
    unittest.main()
