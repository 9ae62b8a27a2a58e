#!/usr/bin/env bash
# Search patterns whose counts or loops run side by side in many branches,
# over the 32 MiB budget of text that keeps every branch alive (inputs:
# bench/make_hostile_branches.py), one request per worker process, old
# binary against new: see bench/hostile_requests.sh.
#
# usage: bench/hostile_branches.sh <new qorvane-native> [<old qorvane-native>] [CAP]
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/hostile_requests.sh bench/make_hostile_branches.py /tmp/qn-hostile-branches "$@"
