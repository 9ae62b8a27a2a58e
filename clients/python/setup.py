"""Builds the wheel. With QORVANE_NATIVE_WHEEL_BINARY naming a worker binary
(the self-contained one from scripts/build-static.sh), the wheel carries it
as a script, so installing the wheel puts ``qorvane-native`` in the
environment's bin/ next to the module, and the wheel is tagged for the
platform the binary runs on. Without it the wheel is pure Python and finds
the binary elsewhere.

    QORVANE_NATIVE_WHEEL_BINARY=../../build-static/dist/qorvane-native \\
        pip wheel --no-deps --no-build-isolation --no-index -w dist .
"""

import os
import re
import shutil

from setuptools import setup

# The distutils setuptools runs on (the standard library's on Debian's
# Python 3.11, setuptools' own copy where that is gone).
from distutils.command.build_scripts import build_scripts  # noqa: E402

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70 has it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

BINARY = os.environ.get("QORVANE_NATIVE_WHEEL_BINARY", "")
if BINARY and not os.path.isfile(BINARY):
    raise SystemExit(f"QORVANE_NATIVE_WHEEL_BINARY={BINARY}: no such file")


def _platform_tag(binary: str) -> str:
    """manylinux_2_N_x86_64, N the newest C library version the binary asks for."""
    with open(binary, "rb") as f:
        head = f.read(20)
        f.seek(0)
        body = f.read()
    if head[:4] != b"\x7fELF" or head[18:20] != b"\x3e\x00":  # ELF, x86-64
        raise SystemExit(f"{binary} is not an x86-64 ELF binary")
    minor = max((int(m) for m in re.findall(rb"GLIBC_2\.(\d+)", body)), default=17)
    return f"manylinux_2_{max(minor, 17)}_x86_64"


class CopyBinary(build_scripts):
    """The binary is copied as it is: the stock command reads a script's
    first line as text to rewrite a Python interpreter line."""

    def run(self) -> None:
        self.mkpath(self.build_dir)
        for script in self.scripts or []:
            out = os.path.join(self.build_dir, "qorvane-native")
            shutil.copyfile(script, out)
            os.chmod(out, 0o755)


class PlatformWheel(bdist_wheel):
    def finalize_options(self) -> None:
        super().finalize_options()
        self.root_is_pure = not BINARY

    def get_tag(self):  # type: ignore[no-untyped-def]
        if not BINARY:
            return super().get_tag()
        return "py3", "none", _platform_tag(BINARY)


setup(
    scripts=[BINARY] if BINARY else [],
    cmdclass={"build_scripts": CopyBinary, "bdist_wheel": PlatformWheel},
)
