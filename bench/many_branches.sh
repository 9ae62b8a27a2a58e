#!/usr/bin/env bash
# Search patterns of tens of thousands of small branches with loops, near
# the compiled-size limit, and their neighbours (inputs:
# bench/make_many_branches.py): set-up on an empty root, the 32 MiB budget
# corpus and 32 MiB of random lower-case lines, one request per worker
# process, old binary against new: see bench/hostile_requests.sh.
#
# usage: bench/many_branches.sh <new qorvane-native> [<old qorvane-native>] [CAP]
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/hostile_requests.sh bench/make_many_branches.py /tmp/qn-many-branches "$@"
