"""Runs a command under a sanitizer's runtime and shows the runtime's reports.

    run_sanitized.py REPORTS_DIR PRELOAD -- COMMAND [ARGUMENT...]

The extension carries the sanitizer's runtime but the interpreter does not, and the runtime must
be the first library of the process: PRELOAD (a colon-separated list) reaches COMMAND, and the
processes it starts, as LD_PRELOAD, never this script.

pytest captures file descriptor 2 around every test, so a report the runtime writes there is
lost when the runtime ends the process in the middle of a test. The runtimes write their reports
to files in REPORTS_DIR instead (log_path, added to each of ASAN_OPTIONS, UBSAN_OPTIONS and
TSAN_OPTIONS), which this script prints once COMMAND has ended. Any report fails the run, even
one from a process whose exit status nobody checked.
"""

import glob
import os
import shutil
import subprocess
import sys

SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def main() -> int:
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.stderr.write(__doc__)
        return 2
    reports_dir, preload, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    shutil.rmtree(reports_dir, ignore_errors=True)
    os.makedirs(reports_dir)
    prefix = os.path.join(reports_dir, "report")
    environment = dict(os.environ, LD_PRELOAD=preload)
    for name in SANITIZER_OPTIONS:
        environment[name] = ":".join(filter(None, [environment.get(name), f"log_path={prefix}"]))

    status = subprocess.call(command, env=environment)

    reports = sorted(glob.glob(prefix + ".*"))
    for report in reports:
        with open(report, errors="replace") as text:
            sys.stderr.write(f"--- {os.path.basename(report)} ---\n{text.read()}")
    if reports and status == 0:
        sys.stderr.write(f"run_sanitized: {len(reports)} sanitizer report(s), see above\n")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
