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
        self.started = time.monotonic()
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

    def say(self, command):
        self.process.stdin.write(command + "\n")

    def ask(self, command, timeout=10):
        self.say(command)
        return self.line(timeout)

    def ask_have(self, seconds, moving, fixed, *names):
        """Asks whether every link of `names` is answerable (moving ones with a fresh stamp)
        within `seconds`; `answer_have` reads the answer."""
        self.say(f"have {max(int(seconds * 1000), 0)} {moving} {fixed} {' '.join(names)}")

    def answer_have(self, seconds):
        """The time the links took to become answerable, in seconds; fails when they did not."""
        line = self.line(seconds + 5)
        if not line.startswith("have ok "):
            raise AssertionError(f"{self.name}: {line}")
        return int(line.split(" ")[2]) / 1000

    def have(self, seconds, moving, fixed, *names):
        self.ask_have(seconds, moving, fixed, *names)
        return self.answer_have(seconds)

    def seen(self, name):
        return fields(self.ask(f"seen {name}"))

    def sends(self):
        return fields(self.ask("sends"))

    def close(self):
        """Asks the node to quit; fails unless it exits with status 0 (a sanitizer's report
        makes it exit with another)."""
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
        if self.process.returncode != 0:
            raise AssertionError(f"{self.name} exited with status {self.process.returncode}")


class Scenarios(unittest.TestCase):
    def start(self, index, name, *options):
        host = Host(index, name, *options)
        self.addCleanup(host.close)
        return host

    def robot(self):
        return self.start(ROBOT, "robot", "--moving", MOVING, "--rate", RATE, "--static", STATIC)

    def robot_and_receivers(self, *laptop_options):
        """The base station and the laptop receiving, then the robot sending; once both
        receivers have every link."""
        base = self.start(BASE, "base", "--receive")
        laptop = self.start(LAPTOP, "laptop", "--receive", *laptop_options)
        robot = self.robot()
        for receiver in (base, laptop):
            receiver.have(10, MOVING, STATIC, "robot")
        return robot, base, laptop

    def assertAllArrived(self, receiver, name="robot"):
        seen = receiver.seen(name)
        self.assertGreater(seen["batches"], 0, seen)
        self.assertEqual(seen["missing"], 0, f"{receiver.name}: {seen}")
        self.assertEqual(seen["wrong"], 0, f"{receiver.name}: {seen}")
        self.assertEqual(seen["gaps"], 0, f"{receiver.name}: {seen}")
        return seen

    def test_late_joiners(self):
        """Receivers that start after the robot get every static and every moving link."""
        self.robot()
        time.sleep(1.0)
        receivers = [self.start(BASE, "base", "--receive"),
                     self.start(LAPTOP, "laptop", "--receive")]
        for receiver in receivers:
            receiver.have(10, MOVING, STATIC, "robot")
            print(f"late joiners: {receiver.name} answers every link "
                  f"{time.monotonic() - receiver.started:.3f} s after its start")
        time.sleep(2.0)
        for receiver in receivers:
            self.assertGreater(self.assertAllArrived(receiver)["batches"], RATE, receiver.name)


    def assertGapsCounted(self, receiver, sent, reliable=True, name="robot"):
        """Once `name` stopped after `sent` batches: the receiver's gap count is what it really
        missed of the batches sent from its first to its last, nothing it accepted is wrong, and
        a reliable receiver has the very last batch (a best-effort one may lose any, the last
        ones too, which no one can count). Returns what the receiver saw."""
        seen = receiver.seen(name)
        missed = seen["last"] - seen["first"] + 1 - seen["batches"]
        print(f"{receiver.name}: {seen}, really missed {missed} of {sent} sent")
        self.assertEqual(seen["wrong"], 0, f"{receiver.name}: {seen}")
        if reliable:
            self.assertEqual(seen["last"], sent - 1, f"{receiver.name}: {seen}")
        else:
            self.assertGreater(seen["last"], sent - 1 - RATE, f"{receiver.name}: {seen}")
        self.assertEqual(seen["missing"], missed, f"{receiver.name}: {seen}")
        self.assertEqual(seen["gaps"], missed, f"{receiver.name}: {seen}")
        return seen

    def assertLaptopRecovered(self, robot, base, laptop, outage):
        """After the laptop's outage: it answers new data within 2 s with the static links still
        there, no send of the robot took 5 ms, the base station lost nothing, and the laptop
        counted what it missed."""
        taken = laptop.have(2, MOVING, STATIC, "robot")
        sent = fields(robot.ask("stop"))
        print(f"{outage}: robot {sent}, laptop answers new data {taken:.3f} s after it")
        self.assertLess(sent["max_us"], 5000, sent)
        time.sleep(1.0)
        self.assertEqual(self.assertGapsCounted(base, sent["batches"])["gaps"], 0)
        self.assertGreater(self.assertGapsCounted(laptop, sent["batches"])["gaps"], 0)

    def test_loss(self):
        """5 % of the frames to and from the robot lost for 10 s: each receiver's gap count is
        what it really missed (the reliable one's none, the best-effort one's some), nothing
        accepted is wrong, and the newest transform of every link is there within 1 s of the
        loss ending."""
        robot, base, laptop = self.robot_and_receivers("--best-effort")
        bed("loss", ROBOT, 5)
        time.sleep(10.0)
        bed("heal", ROBOT)
        for receiver in (base, laptop):
            receiver.have(1, MOVING, 0, "robot")
        sent = fields(robot.ask("stop"))
        time.sleep(1.0)
        print(f"loss: robot {sent}")
        self.assertEqual(self.assertGapsCounted(base, sent["batches"])["gaps"], 0)
        self.assertGreater(self.assertGapsCounted(laptop, sent["batches"], False)["gaps"], 0)

    def test_partition(self):
        """The laptop cut off for 5 s: the robot's sends never wait, the laptop answers new data
        within 2 s of the heal, keeps the static links and counts what it missed, the base
        station loses nothing."""
        robot, base, laptop = self.robot_and_receivers()
        robot.ask("reset-sends")
        bed("partition", LAPTOP)
        time.sleep(5.0)
        bed("heal", LAPTOP)
        self.assertLaptopRecovered(robot, base, laptop, "partition")

    def test_stopped_receiver(self):
        """The laptop's receiver stopped (SIGSTOP) for 5 s: the robot's sends never wait, the
        base station loses nothing, and the resumed laptop counts the batches it missed."""
        robot, base, laptop = self.robot_and_receivers()
        robot.ask("reset-sends")
        os.kill(laptop.process.pid, signal.SIGSTOP)
        try:
            time.sleep(5.0)
        finally:
            os.kill(laptop.process.pid, signal.SIGCONT)
        self.assertLaptopRecovered(robot, base, laptop, "stopped receiver")

    def test_delay(self):
        """50 +- 10 ms between robot and base station: everything arrives, and vorn monitor
        shows the delay within 10 ms."""
        if not VORN:
            self.skipTest("the vorn command is not built")
        quiet = round_trip_ms(BASE, ROBOT)
        bed("delay", ROBOT, 50, 10)
        delayed = round_trip_ms(BASE, ROBOT)
        print(f"delay: round trip {quiet[0]:.3f} ms before, {delayed[0]:.1f} ms "
              f"(max {delayed[1]:.1f}) with 50 +- 10 ms each way")
        base = self.start(BASE, "base", "--receive")
        # Batches of 10 links fit one frame: a larger sample is delayed by its slowest fragment,
        # more than the injected delay whenever there is jitter.
        robot = self.start(ROBOT, "robot", "--moving", 10, "--rate", RATE, "--static", STATIC)
        base.have(10, 10, STATIC, "robot")
        base.seen("robot")
        monitor = subprocess.run([BED, "exec", str(BASE), VORN, "monitor", "--prefix", "bed/",
                                  "--duration", "3.5"],
                                 capture_output=True, text=True, timeout=20, check=True).stdout
        # The last full table: one row per moving link, its first "N ms" the average delay.
        table = monitor.split("parent ")[-2]
        delays = [float(m.group(1)) for m in
                  re.finditer(r"^\S+\s+robot_m\d+\s.*?([\d.]+) ms", table, re.MULTILINE)]
        self.assertEqual(len(delays), 10, table)
        delays.sort()
        median = delays[len(delays) // 2]
        print(f"delay: vorn monitor shows {median:.1f} ms (links from {delays[0]:.1f} to "
              f"{delays[-1]:.1f} ms), the base station's receiver {base.seen('robot')}")
        self.assertLess(abs(median - 50.0), 10.0, table)
        robot.ask("stop")
        time.sleep(1.0)
        self.assertAllArrived(base)

    def test_twenty_hosts(self):
        """20 hosts each sending 10 links at 50 Hz and receiving all others: every host answers
        every other host's links within 10 s of the start."""
        count = 20
        names = [f"h{i:02d}" for i in range(1, count + 1)]
        start = time.monotonic()
        hosts = [self.start(i, names[i - 1], "--moving", 10, "--rate", 50, "--receive")
                 for i in range(1, count + 1)]
        for host in hosts:
            host.ask_have(10 - (time.monotonic() - start), 10, 0,
                          *[name for name in names if name != host.name])
        for host in hosts:
            host.answer_have(10)
        taken = time.monotonic() - start
        load = round_trip_ms(1, count)
        print(f"twenty hosts: all answer all after {taken:.2f} s; round trip under load "
              f"{load[0]:.3f} ms, max {load[1]:.3f} ms")
        for host in hosts[:3]:
            seen = host.seen(names[-1])
            self.assertEqual(seen["wrong"], 0, f"{host.name}: {seen}")


if __name__ == "__main__":
    unittest.main()
