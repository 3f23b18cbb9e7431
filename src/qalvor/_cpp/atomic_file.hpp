// Writing a whole file so that a reader finds either its old content or the new
// one, never a part: the bytes go to a temporary file beside the target, which
// is then renamed over it. On failure the target stays as it was, the temporary
// file is removed and OSError (FileNotFoundError, PermissionError, ...) names
// the target.
#pragma once

#include <pybind11/pybind11.h>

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
    char *buf = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw py::error_already_set();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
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
            // A file written over keeps its permissions.
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);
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
            if (!err && ::fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && !err) err = errno;
            if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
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
