"""Stopping a service started under strace, shared by the fault tests."""
import os
import signal
import subprocess


def stop_traced(proc, timeout):
    """SIGTERM to the service itself (strace would pass on a signal of its
    own as a kill); killed when it has not stopped within `timeout` s."""
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        children = []
    for child in children:
        os.kill(child, signal.SIGTERM)
    if not children:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
