"""Where the worker binary is looked for."""

import os
import shutil
import sys
import sysconfig
from typing import List, Optional

from .errors import ClientCodes, QorvaneError

BINARY_NAME = "qorvane-native"
ENV_PATH = "QORVANE_NATIVE_PATH"


def _shipped_candidates() -> List[str]:
    """Where an installed wheel puts the binary: the scripts directory of the
    interpreter's install scheme (a virtual environment's bin/, /usr/local/bin),
    of the user scheme (pip install --user), and bin/ next to the package's
    parent (pip install --target)."""
    dirs = [sysconfig.get_path("scripts")]
    try:
        if sys.version_info >= (3, 10):
            user_scheme = sysconfig.get_preferred_scheme("user")
        else:  # pragma: no cover
            user_scheme = f"{os.name}_user"
        dirs.append(sysconfig.get_path("scripts", user_scheme))
    except KeyError:  # pragma: no cover - a scheme this platform lacks
        pass
    dirs.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bin"))
    seen: List[str] = []
    for d in dirs:
        if d and d not in seen:
            seen.append(d)
    return [os.path.join(d, BINARY_NAME) for d in seen]


def find_binary(path: Optional[str] = None) -> str:
    """The binary to start: ``path`` when given, else ``$QORVANE_NATIVE_PATH``,
    else the one an installed wheel brought, else ``qorvane-native`` on PATH.

    Raises QorvaneError(SPAWN_FAILED) naming every place it looked."""
    if path:
        return os.fspath(path)
    from_env = os.environ.get(ENV_PATH)
    if from_env:
        return from_env
    looked = [f"${ENV_PATH} (not set)"]
    for candidate in _shipped_candidates():
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
        looked.append(candidate)
    on_path = shutil.which(BINARY_NAME)
    if on_path:
        return on_path
    looked.append(f"PATH ({os.environ.get('PATH', '')})")
    raise QorvaneError(
        ClientCodes.SPAWN_FAILED,
        f"cannot find the {BINARY_NAME} binary; looked at: " + "; ".join(looked),
    )
