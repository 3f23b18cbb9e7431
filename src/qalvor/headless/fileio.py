"""Reading and writing files: only regular files are read, and every file the
engine writes goes through one temporary file, fsync and a rename."""
import os
import re
import secrets
import stat

TMP_SUFFIX = ".qalvor-tmp"
# ".<target>.<pid>-<random>.qalvor-tmp": the pid tells a live writer from a killed one
_TMP_NAME = re.compile(r"^\.(?P<base>.+)\.(?P<pid>\d+)-[0-9a-f]{8}" + re.escape(TMP_SUFFIX) + "$")
_FOLDER = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


def _temp_name(base):
    return ".%s.%d-%s%s" % (base, os.getpid(), secrets.token_hex(4), TMP_SUFFIX)


def _alive(pid):
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return pid < 1 << 22
    return True


def remove_stale_temporaries(folder_fd, base=None):
    """Remove the temporary files a killed writer left in the folder (of target
    `base` only, when given); returns how many."""
    removed = 0
    try:
        names = os.listdir(folder_fd)
    except OSError:
        return 0
    for name in names:
        match = _TMP_NAME.match(name)
        if match is None or (base is not None and match.group("base") != base):
            continue
        if _alive(int(match.group("pid"))):
            continue
        try:
            os.unlink(name, dir_fd=folder_fd)
            removed += 1
        except OSError:
            pass
    return removed


def open_folder(root, parts=()):
    """A descriptor of folder `root`/`parts`..., each step opened relative to the
    last without following a link, so the folder cannot be swapped for a link
    between a check and the write."""
    fd = os.open(root, _FOLDER)
    try:
        for part in parts:
            step = os.open(part, _FOLDER, dir_fd=fd)
            os.close(fd)
            fd = step
    except BaseException:
        os.close(fd)
        raise
    return fd


# Small parts of a file are gathered into writes of about this size; larger ones
# are written straight from their own memory.
WRITE_BUFFER = 1 << 20


def write_in(folder_fd, base, data, place=None):
    """Write `data` to `base` in the open folder: temporary file, fsync, rename.

    `data` is bytes or str, or an iterable of bytes-like parts written one after
    another (taken one at a time, so the whole file need never be in memory).

    `place`, when given, decides whether the written file replaces the target: it is
    called with a function that does the rename, and the file is dropped (its
    temporary removed) unless it calls it. Returns whether the file was put in place."""
    parts = (data,) if isinstance(data, (str, bytes, bytearray, memoryview)) else data
    remove_stale_temporaries(folder_fd, base)
    tmp = _temp_name(base)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o666,
                 dir_fd=folder_fd)
    renamed = False

    def rename():
        nonlocal renamed
        os.replace(tmp, base, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        renamed = True

    try:
        with os.fdopen(fd, "wb", buffering=WRITE_BUFFER) as f:
            for part in parts:
                f.write(part.encode("utf-8") if isinstance(part, str) else part)
            f.flush()
            os.fsync(f.fileno())
        if place is None:
            rename()
        else:
            place(rename)
    finally:
        if not renamed:
            try:
                os.unlink(tmp, dir_fd=folder_fd)
            except OSError:
                pass
    return renamed


def write_atomic(path, data):
    """Write `data` (bytes or str) to `path`, so the target is either the old file or
    the whole new one."""
    folder, base = os.path.split(os.path.abspath(path))
    fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        write_in(fd, base, data)
    finally:
        os.close(fd)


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
