#!/usr/bin/env bash
# Hostile glob patterns and ignore files (inputs:
# bench/make_hostile_glob_inputs.py), one request per worker process, old
# binary against new: see bench/hostile_requests.sh.
#
# usage: bench/glob_hostile.sh <new qorvane-native> [<old qorvane-native>] [CAP]
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/hostile_requests.sh bench/make_hostile_glob_inputs.py /tmp/qn-glob-hostile "$@"
