"""The lines of a Python check that goes on after a failure ("ok: ..." or "FAILED: ..."), the
failures it saw, and the programs it runs with their output kept."""
import subprocess

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)
