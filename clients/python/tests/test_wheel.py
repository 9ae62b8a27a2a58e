"""The wheel, built offline with the system's setuptools, carries the worker
binary; installed into a fresh virtual environment it finds that binary with
no help. The wheel is $QORVANE_NATIVE_WHEEL (the release wheel of
scripts/build-wheel.sh, with the self-contained binary, as .ci/run checks
it); without it one is built here around the worker under test."""

import os
import shutil
import subprocess
import sys
import unittest
import zipfile

from helpers import HERE, WORKER_PATH, TestCase

CLIENT = os.path.dirname(HERE)

CHECK = """
import os, sys, qorvane_native
from qorvane_native import Worker
w = Worker()
print(w.binary)
print(qorvane_native.__file__)
print(w.ping().data.pong, w.close().exit_code)
"""


class WheelTest(TestCase):
    def test_an_installed_wheel_finds_its_own_binary(self) -> None:
        d = self.temp_dir("qn-py-wheel-")
        wheel_path = os.environ.get("QORVANE_NATIVE_WHEEL")
        binary = None
        if not wheel_path:
            binary = WORKER_PATH
            # Built from a copy: an in-tree build leaves build/ and egg-info behind.
            src = os.path.join(d, "src")
            shutil.copytree(CLIENT, src, ignore=shutil.ignore_patterns("__pycache__", "build", "dist", "*.egg-info"))
            out = os.path.join(d, "out")
            subprocess.run(
                [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index", "-q", "-w", out, src],
                env={**os.environ, "QORVANE_NATIVE_WHEEL_BINARY": binary},
                check=True,
            )
            (name,) = os.listdir(out)
            wheel_path = os.path.join(out, name)
        wheel = os.path.basename(wheel_path)
        self.assertRegex(wheel, r"^qorvane_native-0\.1\.0-py3-none-manylinux_2_\d+_x86_64\.whl$")
        with zipfile.ZipFile(wheel_path) as z:
            names = z.namelist()
            info = z.getinfo("qorvane_native-0.1.0.data/scripts/qorvane-native")
        self.assertIn("qorvane_native-0.1.0.data/purelib/qorvane_native/py.typed", names)
        if binary is not None:
            self.assertEqual(info.file_size, os.path.getsize(binary))
        print(f"\nwheel {wheel}: {os.path.getsize(wheel_path)} bytes, binary {info.file_size} bytes", file=sys.stderr)

        venv = os.path.join(d, "venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        py = os.path.join(venv, "bin", "python")
        subprocess.run([py, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel_path], check=True)
        env = {k: v for k, v in os.environ.items() if k not in ("QORVANE_NATIVE_PATH", "PYTHONPATH")}
        env["PATH"] = "/usr/bin:/bin"
        run = subprocess.run([py, "-c", CHECK], env=env, cwd=d, stdout=subprocess.PIPE, text=True, check=True)
        found, module, answer = run.stdout.splitlines()
        self.assertEqual(found, os.path.join(venv, "bin", "qorvane-native"))
        self.assertTrue(module.startswith(os.path.join(venv, "lib")), module)
        self.assertEqual(answer, "True 0")
        self.assertTrue(os.access(found, os.X_OK))


if __name__ == "__main__":
    unittest.main()
