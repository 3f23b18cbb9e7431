"""What the headless engine does with a model payload (`onnx`).

A model arrives by path (`onnx_filepath`, which the engine reads itself) or by
value (`onnx_bytes`); either way it is loaded with onnx. When `execute_model` is
set, the engine runs it with ONNX Runtime on CPU on the inputs sent with it:
`dict_inputs` (named arrays), else `np_bytes` (one array), else the array file
at `numpy_filepath` (`.npy`: one array, `.npz`: named arrays). An object keeps
its model and last inputs, so a later send with new inputs only runs the model
again, and a new model runs on the inputs it came with or the last ones.

Named arrays feed the inputs of the same names; when their names are not the
model's input names (a torch model's inputs sent as "0", "1", ...), they feed
the inputs in order. An array whose element type is not the input's is cast to
it, with a problem noted; so is a run on inputs that came in more than one form
at once (the engine uses one of them). Inputs that no run uses are only held. What happened is kept per object (`ModelState.view()`):
the model's inputs and outputs, and for the last run the outputs with their
names, shapes, element types and, for outputs of at most SMALL elements, values.
"""
import io
import os

import numpy as np

SMALL = 4096  # outputs with at most this many elements are recorded with their values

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
        with open(path, "rb") as f:
            loaded = np.load(f, allow_pickle=False)
            if isinstance(loaded, np.lib.npyio.NpzFile):
                with loaded:
                    return form, [(name, loaded[name]) for name in loaded.files]
            return form, [(None, loaded)]
    except Exception as exc:
        problems.append("onnx.numpy_filepath: cannot read %r (%s)" % (path, exc))
        return None


class ModelState:
    """The model an object holds, its last inputs and what its last run gave."""

    __slots__ = ("source", "size", "info", "error", "model_bytes", "session", "inputs", "input_form",
                 "unused_forms", "run", "loads", "runs")

    def __init__(self):
        self.source = None      # "path" or "bytes"
        self.size = 0           # bytes of the serialised model
        self.info = None        # graph inputs and outputs, node count, opsets
        self.error = None       # why the last model could not be loaded
        self.model_bytes = None  # the model serialised, with any external data inlined
        self.session = None     # ONNX Runtime session, made at the first run
        self.inputs = None      # [(name or None, array)] last sent
        self.input_form = None
        self.unused_forms = []  # other forms of input that came with the last ones
        self.run = None         # what the last run gave
        self.loads = 0
        self.runs = 0

    # -- receiving ------------------------------------------------------------

    def receive(self, onnx, problems, remote=False):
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
            if remote or not os.path.isfile(onnx.onnx_filepath):
                return False  # the checks name it
            source, where = "path", "onnx.onnx_filepath"
            loader = lambda: onnx_lib.load(onnx.onnx_filepath)
        elif onnx.onnx_bytes:
            source, where = "bytes", "onnx.onnx_bytes"
            loader = lambda: onnx_lib.load_from_string(onnx.onnx_bytes)
        else:
            return False
        self.loads += 1
        self.session, self.run, self.source = None, None, source
        try:
            model = loader()
        except Exception as exc:
            self.info, self.size, self.model_bytes = None, 0, None
            self.error = "%s: cannot load the model (%s: %s)" % (where, type(exc).__name__, exc)
            problems.append(self.error)
            return False
        self.error = None
        data = model.SerializeToString()
        self.size = len(data)
        initializers = {t.name for t in model.graph.initializer}
        self.info = {
            "graph": model.graph.name,
            "ir_version": model.ir_version,
            "opsets": {(o.domain or "ai.onnx"): o.version for o in model.opset_import},
            "nodes": len(model.graph.node),
            "inputs": _describe([i for i in model.graph.input if i.name not in initializers]),
            "outputs": _describe(model.graph.output),
        }
        self.model_bytes = data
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
        for spec, array in pairs:
            array = np.asarray(array)
            if spec["dtype"] is not None and array.dtype != np.dtype(spec["dtype"]):
                problems.append("onnx: input %r sent as %s, the model takes %s: cast"
                                % (spec["name"], array.dtype, spec["dtype"]))
                array = array.astype(spec["dtype"])
            feeds[spec["name"]] = array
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
                options.intra_op_num_threads = 1
                options.inter_op_num_threads = 1
                options.log_severity_level = SEVERITY.get(onnx.verbosity, 3)
                self.session = ort.InferenceSession(self.model_bytes, options, providers=["CPUExecutionProvider"])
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
                "runs": self.runs, "info": self.info, "run": self.run}
