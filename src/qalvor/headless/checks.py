"""What the headless engine checks in an arriving envelope.

Every check appends a problem (a line naming the field and what is wrong) to a
list; nothing here raises for bad input. The engine logs the problems and goes on.
"""
import io
import os

import numpy as np

from .wire import records as wire_records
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
    """Decode one NPY image (bytes-like) as numpy does with allow_pickle=False.

    Returns {"shape": [...], "dtype": "..."}; raises ValueError naming what is wrong.
    An image of a plain dtype whose length fits its header is answered from the
    header alone; anything else is read whole by numpy, which names what is wrong.
    """
    if not len(data):
        raise ValueError("empty, not an NPY image")
    if bytes(data[:len(NPY_MAGIC)]) != NPY_MAGIC:
        raise ValueError("not an NPY image (%d bytes without the NPY magic)" % len(data))
    info = _npy_from_header(data)
    if info is not None:
        return info
    data = bytes(data)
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


# numpy refuses longer headers (its max_header_size) when it loads without pickles
_HEADER_PEEK = 16 + 10000


def _npy_from_header(data):
    """npy_info from the header alone, or None when numpy must read the image: a
    header numpy refuses, an object or subarray dtype, or fewer bytes than the
    header announces (numpy's messages name those). Trailing bytes are named here."""
    head = io.BytesIO(bytes(data[:_HEADER_PEEK]))
    try:
        version = np.lib.format.read_magic(head)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(head)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(head)
        else:
            return None
    except Exception:
        return None
    if dtype.hasobject or dtype.subdtype is not None or any(d < 0 for d in shape):
        return None
    count = 1
    for d in shape:
        count *= d
    end = head.tell() + count * dtype.itemsize
    if len(data) < end:
        return None
    if len(data) > end:
        raise ValueError("%d bytes follow the NPY image" % (len(data) - end))
    return {"shape": list(shape), "dtype": str(dtype)}


# From this size on, an envelope whose payload is an array object (`numpy`, `image`)
# keeps its NPY images in the frame's own bytes: they are checked and stored as views
# of it, and only the rest of the envelope is parsed (an image is not copied).
SPLIT_FROM = 1 << 20
SPLIT_FIELDS = 10000  # at most this many fields walked, else the envelope is parsed whole
ARRAY_MEMBERS = ("numpy", "image")


def split_images(wire, descriptor):
    """A large envelope (`descriptor`: qalvor.Qobj's) whose payload is an array object,
    taken apart: (the envelope's bytes without the payload's records, the payload
    member, the payload's other fields as bytes, its NPY images as views into `wire`
    in order); None when the envelope is not one or cannot be taken apart so (it is
    then parsed whole).

    Protocol buffers merge a message field that occurs more than once and append
    repeated entries; another member of the `data` oneof clears the payload."""
    if len(wire) < SPLIT_FROM:
        return None
    members = {f.number: f for f in descriptor.oneofs_by_name["data"].fields}
    try:
        records = []
        for record in wire_records(wire, 0, len(wire)):
            records.append(record)
            if len(records) > SPLIT_FIELDS:
                return None
        last = [r[0] for r in records if r[0] in members]
        if not last or members[last[-1]].name not in ARRAY_MEMBERS:
            return None
        field = members[last[-1]]
        inner = field.message_type.fields_by_name["np_array"].number
        spans = []
        for number, kind, _, start, end in records:
            if number == field.number:
                if kind != 2:
                    return None
                spans.append((start, end))
            elif number in members:
                spans = []
        view, images, rest, walked = memoryview(wire), [], [], len(records)
        for start, end in spans:
            for number, kind, record, a, b in wire_records(wire, start, end):
                walked += 1
                if walked > SPLIT_FIELDS:
                    return None
                if number == inner:
                    if kind != 2:
                        return None
                    images.append(view[a:b])
                else:
                    rest.append(view[record:b])
        if not images:  # nothing to keep out: a send without arrays leaves the stored ones
            return None
        envelope = b"".join(view[record:end] for number, _, record, _, end in records if number != field.number)
    except (ValueError, IndexError):
        return None
    return envelope, field.name, b"".join(rest), images


def npy_summary(data):
    """A short JSON description of a bytes field: its length and, for an NPY image,
    its shape and dtype read from the header."""
    out = {"bytes": len(data)}
    if bytes(data[:len(NPY_MAGIC)]) == NPY_MAGIC:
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


def check_payload(qobj, problems, remote=False, images=None):
    """The arrays and file paths inside the envelope's payload (`images`: the NPY
    images of an array payload, when they were kept out of the message)."""
    member = qobj.WhichOneof("data")
    if member in ARRAY_MEMBERS:
        if images is None:
            images = getattr(qobj, member).np_array
        for i, data in enumerate(images):
            check_npy(data, "%s.np_array[%d]" % (member, i), problems)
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


def check_envelope(qobj, command, problems, remote=False, images=None):
    """Every check that applies to an arriving envelope (`command`: its command kind or
    None; `images`: as for check_payload)."""
    check_header(qobj, problems)
    if command not in OWN_PATHS:
        check_filepaths(qobj, problems, remote)
    check_payload(qobj, problems, remote, images)


def check_loaded(qobj, problems):
    """The checks for an object read from a scene file."""
    check_payload(qobj, problems)
    check_filepaths(qobj, problems)
