"""Ports for the services the tests start, claimed as the C++ and Node tests
claim them (tests/http_client.cpp): from below the kernel's range for
outgoing connections, so that no client connection of a test running beside
can take one before the service binds it, each claimed by a file naming the
claiming process so that two tests never choose the same.

Run as a script, prints one such port (the claim ends with the script: for a
test that runs alone)."""
import os
import random
import socket
import tempfile

CLAIMS = os.path.join(tempfile.gettempdir(), "photo-intake-test-ports")


def _claimable():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return max(1024, low - 7700), low


def _claim(path):
    for _ in range(2):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            # A claim of a process that has ended is taken over.
            try:
                with open(path) as f:
                    owner = int(f.read() or "0")
            except (OSError, ValueError):
                return False
            try:
                os.kill(owner, 0)
                return False
            except ProcessLookupError:
                pass
            except OSError:
                return False
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            continue
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        return True
    return False


def _bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_port():
    low, high = _claimable()
    os.makedirs(CLAIMS, exist_ok=True)
    try:
        os.chmod(CLAIMS, 0o1777)
    except OSError:
        pass
    if high - low >= 100:
        start = random.randrange(high - low)
        for i in range(2000):
            port = low + (start + i) % (high - low)
            if _claim(os.path.join(CLAIMS, str(port))) and _bindable(port):
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    print(free_port())
