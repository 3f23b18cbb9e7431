"""What the headless engine checks in an arriving envelope.

Every check appends a problem (a line naming the field and what is wrong) to a
list; nothing here raises for bad input. The engine logs the problems and goes on.
"""
import io
import os

import numpy as np

from .fileio import open_regular

NPY_MAGIC = b"\x93NUMPY"

# What the engine keeps of a name, type or path in its records (and shows of a path
# in a problem), and of a problem or error text.
KEEP_CHARS = 200
KEEP_TEXT = 2000


def clip(text, keep=KEEP_CHARS):
    """`text` as the engine keeps it: at most `keep` characters, and its length when
    it was cut."""
    if text is None or len(text) <= keep:
        return text
    return "%s... (%d characters)" % (text[:keep], len(text))


def shown(path):
    """A path (or key) as a problem shows it: quoted, cut when long."""
    if len(path) <= KEEP_CHARS:
        return repr(path)
    return "%r... (%d characters)" % (path[:KEEP_CHARS], len(path))


VERBOSITIES = ("default", "trace", "debug", "info", "warning", "error", "fatal")
TRANSFORMATION_KEYS = ("position", "scale", "rotation")


def npy_info(data):
    """Decode one NPY image as numpy does with allow_pickle=False.

    Returns {"shape": [...], "dtype": "..."}; raises ValueError naming what is wrong.
    """
    data = bytes(data)
    if not data:
        raise ValueError("empty, not an NPY image")
    if not data.startswith(NPY_MAGIC):
        raise ValueError("not an NPY image (%d bytes without the NPY magic)" % len(data))
    buf = io.BytesIO(data)
    try:
        array = np.load(buf, allow_pickle=False)
    except Exception as exc:  # numpy raises ValueError, EOFError, OSError...
        raise ValueError("unreadable NPY image (%s)" % (exc,)) from None
    if not isinstance(array, np.ndarray):
        raise ValueError("not an NPY image (numpy read a %s)" % type(array).__name__)
    extra = len(data) - buf.tell()
    if extra > 0:
        raise ValueError("%d bytes follow the NPY image" % extra)
    return {"shape": list(array.shape), "dtype": str(array.dtype)}


def npy_summary(data):
    """A short JSON description of a bytes field: its length and, for an NPY image,
    its shape and dtype read from the header."""
    out = {"bytes": len(data)}
    if data.startswith(NPY_MAGIC):
        try:
            buf = io.BytesIO(bytes(data[:65536 + 16]))
            version = np.lib.format.read_magic(buf)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(buf)
            else:
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(buf)
            out["npy"] = {"shape": list(shape), "dtype": str(dtype)}
        except Exception as exc:
            out["npy_error"] = str(exc)
    return out


def check_npy(data, where, problems):
    try:
        return npy_info(data)
    except ValueError as exc:
        problems.append("%s: %s" % (where, exc))
        return None


def check_read_path(path, where, problems, remote=False):
    """A file the engine is to read: absolute, readable here, and for an array file
    a readable NPY/NPZ header."""
    if not path:
        problems.append("%s: empty path" % where)
        return
    if not os.path.isabs(path):
        problems.append("%s: path %s is not absolute" % (where, shown(path)))
        return
    if remote:
        problems.append("%s: path %s sent to an engine on another machine, which cannot read "
                        "this machine's files" % (where, shown(path)))
        return
    if not os.path.exists(path):
        problems.append("%s: no such file %s" % (where, shown(path)))
        return
    lower = path.lower()
    if lower.endswith(".npy"):
        try:
            with open_regular(path) as f:
                version = np.lib.format.read_magic(f)
                if version == (1, 0):
                    np.lib.format.read_array_header_1_0(f)
                else:
                    np.lib.format.read_array_header_2_0(f)
        except Exception as exc:
            problems.append("%s: %s is not a readable NPY file (%s)" % (where, shown(path), exc))
    elif lower.endswith(".npz"):
        try:
            with open_regular(path) as f, np.load(f, allow_pickle=False) as archive:
                archive.files
        except Exception as exc:
            problems.append("%s: %s is not a readable NPZ file (%s)" % (where, shown(path), exc))


def check_onnx(onnx, problems, remote=False):
    """The model payload: input arrays and previews are NPY images, paths absolute and
    readable (loading and running the model is models.ModelState's)."""
    if onnx.onnx_filepath:
        check_read_path(onnx.onnx_filepath, "onnx.onnx_filepath", problems, remote)
    if onnx.numpy_filepath:
        check_read_path(onnx.numpy_filepath, "onnx.numpy_filepath", problems, remote)
    for i, path in enumerate(onnx.numpy_filepaths):
        check_read_path(path, "onnx.numpy_filepaths[%d]" % i, problems, remote)
    if onnx.np_bytes:
        check_npy(onnx.np_bytes, "onnx.np_bytes", problems)
    inputs = onnx.dict_inputs
    if len(inputs.key) != len(inputs.np_array):
        problems.append("onnx.dict_inputs: %d keys for %d arrays" % (len(inputs.key), len(inputs.np_array)))
    for i, entry in enumerate(inputs.np_array):
        name = inputs.key[i] if i < len(inputs.key) else i
        if len(entry.np_array) != 1:
            problems.append("onnx.dict_inputs[%r]: holds %d NPY images, not one" % (name, len(entry.np_array)))
        for j, data in enumerate(entry.np_array):
            check_npy(data, "onnx.dict_inputs[%r].np_array[%d]" % (name, j), problems)
    for i, preview in enumerate(onnx.xai_dict):
        check_npy(preview.preview_data, "onnx.xai_dict[%d] (%s, node %r).preview_data"
                  % (i, preview.type, preview.node_name), problems)
    if onnx.verbosity and onnx.verbosity not in VERBOSITIES:
        problems.append("onnx.verbosity: %r is none of %s" % (onnx.verbosity, ", ".join(VERBOSITIES)))


def check_payload(qobj, problems, remote=False):
    """The arrays and file paths inside the envelope's payload."""
    member = qobj.WhichOneof("data")
    if member == "numpy":
        for i, data in enumerate(qobj.numpy.np_array):
            check_npy(data, "numpy.np_array[%d]" % i, problems)
    elif member == "image":
        for i, data in enumerate(qobj.image.np_array):
            check_npy(data, "image.np_array[%d]" % i, problems)
    elif member == "onnx":
        check_onnx(qobj.onnx, problems, remote)
    elif member == "particles":
        for field in ("elevation_texture", "particle_texture"):
            if qobj.particles.HasField(field):
                check_read_path(getattr(qobj.particles, field).value, "particles." + field, problems, remote)


def check_header(qobj, problems):
    if qobj.id == 0:
        problems.append("id: the envelope has no id (0)")
    for key in qobj.transformation:
        if key not in TRANSFORMATION_KEYS:
            problems.append("transformation: unknown key %s (expected %s)"
                            % (shown(key), ", ".join(TRANSFORMATION_KEYS)))


def check_filepaths(qobj, problems, remote=False):
    for i, path in enumerate(qobj.filepath):
        check_read_path(path, "filepath[%d]" % i, problems, remote)


# Commands name files the engine itself resolves (a save target, a scene file);
# their paths are not files to read.
OWN_PATHS = ("Save", "Load")


def check_envelope(qobj, command, problems, remote=False):
    """Every check that applies to an arriving envelope (`command`: its command kind or None)."""
    check_header(qobj, problems)
    if command not in OWN_PATHS:
        check_filepaths(qobj, problems, remote)
    check_payload(qobj, problems, remote)


def check_loaded(qobj, problems):
    """The checks for an object read from a scene file."""
    check_payload(qobj, problems)
    check_filepaths(qobj, problems)
