"""What the headless engine does with a model payload (`onnx`): load it (by path or
by value) with onnx and, with `execute_model`, run it with ONNX Runtime on the inputs
sent (see the README, Models in the headless engine).
"""
import io
import os
import threading

import numpy as np

from .fileio import open_regular, read_regular

SMALL = 4096  # outputs with at most this many elements are recorded with their values

# Threads ONNX Runtime may use for one run (0: its own choice, the machine's cores);
# set from the engine's --model-threads.
RUN_THREADS = {"intra_op": 1}

# ONNX Runtime log severity for the payload's verbosity (0 verbose .. 4 fatal).
SEVERITY = {"trace": 0, "debug": 0, "info": 1, "warning": 2, "error": 3, "fatal": 4}


def _describe(values):
    """(name, element type, shape) of graph inputs or outputs, as JSON values."""
    import onnx
    out = []
    for info in values:
        tensor = info.type.tensor_type
        dtype = None
        if info.type.WhichOneof("value") == "tensor_type" and tensor.elem_type:
            dtype = str(np.dtype(onnx.helper.tensor_dtype_to_np_dtype(tensor.elem_type)))
        shape = None
        if tensor.HasField("shape"):
            shape = [d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in tensor.shape.dim]
        out.append({"name": info.name, "dtype": dtype, "shape": shape})
    return out


def _decode(data, where, problems):
    try:
        return np.load(io.BytesIO(bytes(data)), allow_pickle=False)
    except Exception as exc:
        problems.append("%s: cannot read the array (%s)" % (where, exc))
        return None


def external_data_problem(model, folder):
    """Why the model's external data may not be read, or None. A model sent by value
    (`folder` None) may not refer to files at all; one read from a file only to files
    beside it, under its own folder."""
    from onnx import TensorProto
    from onnx.external_data_helper import _get_all_tensors
    for tensor in _get_all_tensors(model):
        if tensor.data_location != TensorProto.EXTERNAL:
            continue
        location = next((e.value for e in tensor.external_data if e.key == "location"), "")
        if folder is None:
            return ("tensor %r keeps its data in the external file %r; a model sent by value may not "
                    "refer to files" % (tensor.name, location))
        root = os.path.realpath(folder)
        full = os.path.realpath(os.path.join(root, location))
        if os.path.isabs(location) or os.path.commonpath([full, root]) != root:
            return ("tensor %r keeps its data in %r, outside the model's folder %s"
                    % (tensor.name, location, root))
    return None


def input_forms(onnx):
    """The forms of input an envelope carries, the one the engine uses first."""
    return [f for f, present in (("dict_inputs", len(onnx.dict_inputs.key) > 0),
                                  ("np_bytes", len(onnx.np_bytes) > 0),
                                  ("numpy_filepath", bool(onnx.numpy_filepath))) if present]


def sent_inputs(onnx, problems, remote):
    """The inputs an envelope carries: (where, [(name or None, array), ...]) or None."""
    forms = input_forms(onnx)
    if not forms:
        return None
    form = forms[0]
    if form == "dict_inputs":
        named = onnx.dict_inputs
        arrays = []
        for i, (key, entry) in enumerate(zip(named.key, named.np_array)):
            if len(entry.np_array) != 1:
                return None  # the checks name it
            array = _decode(entry.np_array[0], "onnx.dict_inputs[%r]" % key, problems)
            if array is None:
                return None
            arrays.append((key, array))
        if len(named.key) != len(named.np_array):
            return None
        return form, arrays
    if form == "np_bytes":
        array = _decode(onnx.np_bytes, "onnx.np_bytes", problems)
        return None if array is None else (form, [(None, array)])
    path = onnx.numpy_filepath
    if remote or not os.path.isfile(path):
        return None  # the checks name it
    try:
        with open_regular(path) as f:
            loaded = np.load(f, allow_pickle=False)
            if isinstance(loaded, np.lib.npyio.NpzFile):
                with loaded:
                    return form, [(name, loaded[name]) for name in loaded.files]
            return form, [(None, loaded)]
    except Exception as exc:
        problems.append("onnx.numpy_filepath: cannot read %r (%s)" % (path, exc))
        return None


class ModelState:
    """The model an object holds, its last inputs and what its last run gave.

    `job()` is called under the scene lock and returns the load and run as a callable
    the engine calls without it; the object's own lock keeps its jobs in order."""

    __slots__ = ("source", "size", "info", "error", "model_path", "model_bytes", "session", "inputs",
                 "input_form", "unused_forms", "run", "loads", "runs", "lock", "running")

    def __init__(self):
        self.source = None      # "path" or "bytes"
        self.size = 0           # bytes of the model file or the serialised model
        self.info = None        # graph inputs and outputs, node count, opsets
        self.error = None       # why the last model could not be loaded
        self.model_path = None  # the file the session is made from (a model sent by path)
        self.model_bytes = None  # the model sent by value
        self.session = None     # ONNX Runtime session, made at the first run
        self.inputs = None      # [(name or None, array)] last sent
        self.input_form = None
        self.unused_forms = []  # other forms of input that came with the last ones
        self.run = None         # what the last run gave
        self.loads = 0
        self.runs = 0
        self.lock = threading.Lock()
        self.running = False    # a load or run is under way (shown in the scene view)

    # -- receiving ------------------------------------------------------------

    def job(self, onnx, problems, remote=False):
        return lambda: self.receive(onnx, problems, remote)

    def receive(self, onnx, problems, remote=False):
        with self.lock:
            self.running = True
            try:
                self._receive(onnx, problems, remote)
            finally:
                self.running = False

    def _receive(self, onnx, problems, remote):
        new_model = self._load(onnx, problems, remote)
        sent = sent_inputs(onnx, problems, remote)
        if sent is not None:
            self.input_form, self.inputs = sent
            self.unused_forms = input_forms(onnx)[1:]
        if not onnx.execute_model or self.info is None:
            return
        if not new_model and sent is None:
            return
        if self.inputs is None:
            self.run = {"error": None, "skipped": "no inputs sent", "outputs": []}
            return
        self._run(onnx, problems)

    def _load(self, onnx, problems, remote):
        import onnx as onnx_lib
        if onnx.onnx_filepath:
            path = onnx.onnx_filepath
            if remote or not os.path.isfile(path):
                return False  # the checks name it
            source, where, folder = "path", "onnx.onnx_filepath", os.path.dirname(os.path.abspath(path))

            loader = lambda: onnx_lib.load_model_from_string(read_regular(path))
        elif onnx.onnx_bytes:
            source, where, folder = "bytes", "onnx.onnx_bytes", None
            loader = lambda: onnx_lib.load_from_string(onnx.onnx_bytes)
        else:
            return False
        self.loads += 1
        self.session, self.run, self.source = None, None, source
        self.model_path = self.model_bytes = None
        try:
            model = loader()
            refused = external_data_problem(model, folder)
            if refused:
                raise ValueError(refused)
        except Exception as exc:
            self.info, self.size = None, 0
            self.error = "%s: cannot load the model (%s: %s)" % (where, type(exc).__name__, exc)
            problems.append(self.error)
            return False
        self.error = None
        if folder is None:
            self.model_bytes = bytes(onnx.onnx_bytes)
            self.size = len(self.model_bytes)
        else:
            self.model_path = os.path.abspath(onnx.onnx_filepath)
            self.size = os.path.getsize(self.model_path)
        initializers = {t.name for t in model.graph.initializer}
        self.info = {
            "graph": model.graph.name,
            "ir_version": model.ir_version,
            "opsets": {(o.domain or "ai.onnx"): o.version for o in model.opset_import},
            "nodes": len(model.graph.node),
            "inputs": _describe([i for i in model.graph.input if i.name not in initializers]),
            "outputs": _describe(model.graph.output),
        }
        return True

    # -- running --------------------------------------------------------------

    def _feeds(self, problems):
        wanted = self.info["inputs"]
        names = [w["name"] for w in wanted]
        given = self.inputs
        if len(given) == 1 and given[0][0] is None:
            if len(wanted) != 1:
                problems.append("onnx: one input array for a model with %d inputs (%s)"
                                % (len(wanted), ", ".join(names)))
                return None
            pairs = [(wanted[0], given[0][1])]
        elif all(name in names for name, _ in given):
            by_name = {w["name"]: w for w in wanted}
            pairs = [(by_name[name], array) for name, array in given]
            missing = [n for n in names if n not in dict(given)]
            if missing:
                problems.append("onnx: no input array for %s" % ", ".join(missing))
                return None
        elif len(given) == len(wanted):
            pairs = list(zip(wanted, (array for _, array in given)))
        else:
            problems.append("onnx: %d named input arrays (%s) for a model with %d inputs (%s)"
                            % (len(given), ", ".join(str(n) for n, _ in given), len(wanted), ", ".join(names)))
            return None
        feeds = {}
        for wanted_input, array in pairs:
            array = np.asarray(array)
            if wanted_input["dtype"] is not None and array.dtype != np.dtype(wanted_input["dtype"]):
                problems.append("onnx: input %r sent as %s, the model takes %s: cast"
                                % (wanted_input["name"], array.dtype, wanted_input["dtype"]))
                array = array.astype(wanted_input["dtype"])
            feeds[wanted_input["name"]] = array
        return feeds

    def _run(self, onnx, problems):
        self.runs += 1
        if self.unused_forms:
            problems.append("onnx: inputs sent as %s at once; the engine uses %s"
                            % (" and ".join([self.input_form] + self.unused_forms), self.input_form))
        feeds = self._feeds(problems)
        if feeds is None:
            self.run = {"error": "inputs do not fit the model", "outputs": []}
            return
        try:
            import onnxruntime as ort
            if self.session is None:
                options = ort.SessionOptions()
                options.intra_op_num_threads = RUN_THREADS["intra_op"]
                options.inter_op_num_threads = 1
                options.log_severity_level = SEVERITY.get(onnx.verbosity, 3)
                self.session = ort.InferenceSession(self.model_path or self.model_bytes, options,
                                                    providers=["CPUExecutionProvider"])
            names = [o.name for o in self.session.get_outputs()]
            values = self.session.run(names, feeds)
        except Exception as exc:
            text = "onnx: inference failed (%s: %s)" % (type(exc).__name__, str(exc).strip())
            problems.append(text)
            self.run = {"error": text, "outputs": []}
            return
        outputs = []
        for name, value in zip(names, values):
            value = np.asarray(value)
            record = {"name": name, "shape": list(value.shape), "dtype": str(value.dtype)}
            if value.size <= SMALL and value.dtype.kind in "biufc":
                record["values"] = value.real.tolist() if value.dtype.kind == "c" else value.tolist()
            outputs.append(record)
        self.run = {"error": None, "input_form": self.input_form,
                    "inputs": {name: {"shape": list(a.shape), "dtype": str(a.dtype)} for name, a in feeds.items()},
                    "outputs": outputs}

    def view(self):
        return {"source": self.source, "bytes": self.size, "error": self.error, "loads": self.loads,
                "runs": self.runs, "info": self.info, "run": self.run, "running": self.running}
