#!/usr/bin/env python3
"""The stand-in service as `make run` starts it: its origin file, which
`make run` and the tests wait for, comes only once the settings it points at
the stand-in are written whole; a second one on a port the first still
serves says so and ends cleanly, leaving the first's files as they were (as
one on a port another program holds does, writing nothing); the first
removes its origin file when it is stopped.

  standin_program_test.py STANDIN"""

import errno
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

STANDIN = None
BOUND = 30  # seconds; only catches a hang


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition):
    until = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > until:
            return False
        time.sleep(0.05)
    return True


class StandinProgram(unittest.TestCase):
    def test_the_origin_file_comes_after_the_settings_written_whole(self):
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "standin")
            config = os.path.join(top, "config")
            settings = os.path.join(config, "settings.json")
            origin_file = os.path.join(folder, "standin-origin")
            # Settings that are slow to read: a pipe holds the stand-in in its
            # read of them for as long as this test keeps it open.
            os.makedirs(config)
            os.mkfifo(settings)
            port = free_port()
            standin = subprocess.Popen([STANDIN, folder, settings, "--http", str(port)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                pipe = None

                def reading():
                    nonlocal pipe
                    try:
                        pipe = os.open(settings, os.O_WRONLY | os.O_NONBLOCK)
                    except OSError as error:
                        if error.errno != errno.ENXIO:
                            raise
                    return pipe is not None

                self.assertTrue(wait_for(reading), "the stand-in never read its settings")
                try:
                    self.assertFalse(os.path.exists(origin_file),
                                     "the origin file came before the settings were written")
                    os.write(pipe, b'{"theme": "dark"}')
                finally:
                    os.close(pipe)
                self.assertTrue(wait_for(lambda: os.path.exists(origin_file)))
                with open(origin_file, encoding="utf-8") as f:
                    origin = f.read()
                self.assertEqual(origin, f"http://127.0.0.1:{port}")
                with open(settings, encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {"theme": "dark", "app_origin": origin})
                with open(os.path.join(folder, "standin-ca.pem"), encoding="utf-8") as f:
                    self.assertIn("BEGIN CERTIFICATE", f.read())
                left = [name for name in os.listdir(folder) + os.listdir(config)
                        if name.endswith(".part")]
                self.assertEqual(left, [])
            finally:
                standin.send_signal(signal.SIGTERM)
                try:
                    out, err = standin.communicate(timeout=BOUND)
                except subprocess.TimeoutExpired:
                    # Held in a write to the pipe, which no one reads.
                    standin.kill()
                    out, err = standin.communicate()
            self.assertEqual(standin.returncode, 0, out + err)

    def test_a_second_one_on_a_taken_port_leaves_the_first_alone(self):
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "standin")
            settings = os.path.join(top, "config", "settings.json")
            origin_file = os.path.join(folder, "standin-origin")
            port = free_port()
            first = subprocess.Popen([STANDIN, folder, settings, "--http", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertTrue(wait_for(lambda: os.path.exists(origin_file)
                                         and os.path.getsize(origin_file) > 0))
                with open(origin_file, encoding="utf-8") as f:
                    origin = f.read()
                self.assertEqual(origin, f"http://127.0.0.1:{port}")
                with open(settings, encoding="utf-8") as f:
                    settings_text = f.read()

                second = subprocess.run([STANDIN, folder, settings, "--http", str(port)],
                                        capture_output=True, text=True, timeout=BOUND)
                self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
                self.assertIn(f"a stand-in service started before already serves {origin}, "
                              "so this one leaves it to it", second.stdout)
                self.assertEqual(second.stderr, "")
                with open(origin_file, encoding="utf-8") as f:
                    self.assertEqual(f.read(), origin)
                with open(settings, encoding="utf-8") as f:
                    self.assertEqual(f.read(), settings_text)
                self.assertIsNone(first.poll())
            finally:
                first.send_signal(signal.SIGTERM)
                out, err = first.communicate(timeout=BOUND)
            self.assertEqual(first.returncode, 0, out + err)
            self.assertFalse(os.path.exists(origin_file))

    def test_a_port_another_program_holds_is_said_and_nothing_is_written(self):
        with tempfile.TemporaryDirectory() as top, socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            folder = os.path.join(top, "standin")
            settings = os.path.join(top, "config", "settings.json")
            standin = subprocess.run([STANDIN, folder, settings, "--http", str(port)],
                                     capture_output=True, text=True, timeout=BOUND)
            self.assertEqual(standin.returncode, 0, standin.stdout + standin.stderr)
            self.assertIn(f"the port {port} of 127.0.0.1 is taken by another program, so no "
                          "stand-in service starts there", standin.stdout)
            self.assertEqual(os.listdir(folder), [])
            self.assertFalse(os.path.exists(settings))


if __name__ == "__main__":
    STANDIN = sys.argv.pop(1)
    unittest.main()
