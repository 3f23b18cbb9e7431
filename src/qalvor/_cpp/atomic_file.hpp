// Writing a whole file so that a reader finds either its old content or the new
// one, never a part: the bytes go to a temporary file beside the target, which
// is then renamed over it. On failure the target stays as it was, the temporary
// file is removed and OSError (FileNotFoundError, PermissionError, ...) names
// the target. A target that is a symbolic link is written through: the file it
// leads to gets the new content and the link stays. A path holding a NUL
// byte is refused (ValueError) before anything is written.
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

namespace qalvor {
namespace py = pybind11;

inline void write_file_atomically(const std::string &path, const py::bytes &data) {
    arg::c_string(path, "the file path");
    char *buf = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw py::error_already_set();
    struct stat lst;
    const std::string real = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)
                                 ? py::module_::import("os.path").attr("realpath")(path).cast<std::string>()
                                 : path;
    const size_t slash = real.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
    // The temporary name must fit where the target's name fits.
    const std::string base = (slash == std::string::npos ? real : real.substr(slash + 1)).substr(0, 200);
    int err = 0;
    {
        py::gil_scoped_release release;  // `data` keeps the buffer alive
        std::random_device rd;
        std::string tmp;
        int fd = -1;
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof(suffix), ".%08x.tmp", static_cast<unsigned>(rd()));
            tmp = dir + "." + base + suffix;
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            err = errno;
        } else {
            // A file written over keeps its permissions, and its new content
            // reaches the disk before the rename, so that a crash cannot
            // leave the name without either content. A new file is not
            // synced: at worst a crash loses it, never older data.
            struct stat st;
            const bool replacing = ::stat(real.c_str(), &st) == 0;
            if (replacing && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);
            const char *p = buf;
            size_t left = static_cast<size_t>(len);
            while (left > 0 && !err) {
                ssize_t n = ::write(fd, p, left);
                if (n < 0) {
                    if (errno != EINTR) err = errno;
                } else {
                    p += n;
                    left -= static_cast<size_t>(n);
                }
            }
            if (!err && replacing && ::fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && !err) err = errno;
            if (!err && ::rename(tmp.c_str(), real.c_str()) != 0) err = errno;
            if (err) ::unlink(tmp.c_str());
        }
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

}  // namespace qalvor
