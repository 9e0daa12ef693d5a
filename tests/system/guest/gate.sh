#!/bin/sh
# Runs a guest test only where TASKDROP_GUEST=1 (the guest test preset sets
# it); elsewhere the test is reported as skipped at once, so that the linux
# preset's runs boot no guest, whatever labels they take or leave.
if [ "${TASKDROP_GUEST:-}" != 1 ]; then
  echo "skipped: guests boot under ctest --preset guest (scripts/test.sh guest)"
  exit 77
fi
exec "$@"
