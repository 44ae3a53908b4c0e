#!/usr/bin/env bash
# check.sh BUILD_DIR: the downward probe builds, the upward one fails for want of its header.
set -u
build=${1:?usage: check.sh BUILD_DIR}
if ! out=$(cmake --build "$build" --target layering_probe_down 2>&1); then
  echo "the probe that includes a lower layer's header did not build:"
  echo "$out"
  exit 1
fi
if out=$(cmake --build "$build" --target layering_probe_up 2>&1); then
  echo "a module that links only the parser could include ui/local_api.h"
  exit 1
fi
if ! grep -q 'ui/local_api.h' <<<"$out"; then
  echo "the upward probe failed, but not on its include:"
  echo "$out"
  exit 1
fi
echo "ok: ui/local_api.h is out of the parser's reach"
