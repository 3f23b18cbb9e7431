"""Reading and writing files: only regular files are read, and every file the
engine writes goes through one temporary file and a rename."""
import os
import secrets
import stat

TMP_SUFFIX = ".qalvor-tmp"


def _temp_name(base):
    return ".%s.%s%s" % (base, secrets.token_hex(4), TMP_SUFFIX)


def write_atomic(path, data):
    """Write `data` (bytes or str) to `path` through a temporary file beside it and a
    rename, so the target is either the old file or the whole new one."""
    folder, base = os.path.split(os.path.abspath(path))
    tmp = os.path.join(folder, _temp_name(base))
    raw = data.encode("utf-8") if isinstance(data, str) else data
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(raw)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def open_regular(path):
    """Open `path` for reading only when it is a regular file (a FIFO or a device
    would block the engine or never end)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError("%r is not a regular file" % path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(path):
    """The bytes of the regular file at `path`, read up to the size it had when opened."""
    with open_regular(path) as f:
        size = os.fstat(f.fileno()).st_size
        return f.read(size)


def within(path, root):
    try:
        return os.path.commonpath([path, root]) == root
    except ValueError:
        return False
