# What CPython's own process and socket modules need of the kernel: multiprocessing's
# forkserver (a server on an abstract Unix name, sockets rebuilt from bare descriptors),
# concurrent.futures over it, subprocess's close_fds (a listing of /proc/self/fd while
# closing), Unix-socket clients bound to a path, automatic names, and the processor count.
# Every line is a fact that Debian's Linux 6.1 prints alike (tests/qemu/78-python-procs.sh).
import concurrent.futures
import multiprocessing as mp
import os
import socket
import subprocess
import sys
import tempfile


def square(x):
    return x * x


def main():
    print("cpu_count", os.cpu_count(), len(os.sched_getaffinity(0)))
    ctx = mp.get_context("forkserver")
    with ctx.Pool(2) as pool:
        print("forkserver pool", pool.map(square, range(6)))
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as ex:
        print("process pool", list(ex.map(square, range(4))))
    q = ctx.Queue()
    p = ctx.Process(target=q.put, args=("through a queue",))
    p.start()
    print("forkserver process", q.get(timeout=60))
    p.join()
    print("forkserver exit code", p.exitcode)

    # Descriptors the child must not see.
    fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(40)]
    for fd in fds:
        os.set_inheritable(fd, True)
    child = "import os; print(sorted(int(n) for n in os.listdir('/proc/self/fd')))"
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                         close_fds=True).stdout
    print("close_fds: the child's descriptors", out.strip())
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                         close_fds=True, pass_fds=(fds[7],)).stdout
    print("close_fds with one passed: the child keeps it",
          str(fds[7]) in out.strip("[]\n").split(", "))
    for fd in fds:
        os.close(fd)

    d = tempfile.mkdtemp()
    srv, cli = os.path.join(d, "server"), os.path.join(d, "client")
    s = socket.socket(socket.AF_UNIX)
    s.bind(srv)
    s.listen()
    c = socket.socket(socket.AF_UNIX)
    c.bind(cli)
    c.connect(srv)
    a, peer = s.accept()
    print("unix: bound client connected, peer", os.path.basename(peer))
    c.sendall(b"ping")
    print("unix: received", a.recv(4))
    f = socket.socket(fileno=os.dup(a.fileno()))
    print("unix: rebuilt from a descriptor", f.family.name, f.type.name, f.proto)
    f.close()
    u = socket.socket(socket.AF_UNIX)
    u.bind("")
    name = u.getsockname()
    print("unix: automatic name", len(name), name[:1] == b"\0")
    t = socket.socket()
    t.listen()
    print("tcp: listen without bind takes a port", t.getsockname()[1] != 0)
    for x in (a, c, s, u, t):
        x.close()
    os.unlink(srv)
    os.unlink(cli)
    os.rmdir(d)


if __name__ == "__main__":
    main()
