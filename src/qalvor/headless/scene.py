"""The scene the headless engine keeps: objects by id, their merged payloads and the
scene tree (indexed by id, name and parent).

Nothing here knows about sockets, threads, files or commands.
"""
from qalvor.proto import opcode_msg, qobj_msg

from . import models

Qobj = qobj_msg.Qobj

DEFAULT = opcode_msg.DEFAULT
REMOVE = opcode_msg.REMOVE
RETURN = opcode_msg.RETURN

# Ids the engine gives to the objects it makes (a load) have the top bit set.
ENGINE_ID_BIT = 1 << 63

# Envelopes that are commands to the engine rather than scene objects: by the
# payload member they carry, else by their type string (a command whose payload
# was cleared after a send still carries its type).
COMMAND_MEMBERS = {"form": "Form", "load": "Load", "wipescene": "WipeScene", "shutwindow": "ShutWindow"}
COMMAND_TYPES = {"Form", "Load", "Save", "WipeScene", "ShutWindow"}


def command_kind(qobj):
    member = qobj.WhichOneof("data")
    if member in COMMAND_MEMBERS:
        return COMMAND_MEMBERS[member]
    if qobj.type in COMMAND_TYPES:
        return qobj.type
    return None


# How deep panels may nest: deeper attachments are refused, so form answers and the
# summary stay within what a reader (and the interpreter's stack) can take.
MAX_DEPTH = 64

# A payload merged into in place keeps what each merge replaced (protobuf never gives
# that memory back), so it is rebuilt once the bytes merged into it pass its own size
# (or this floor): memory stays within about twice the current state.
REBUILD_FLOOR = 64 << 10

# Payloads that carry the object's whole state in every send (the chart: its
# settings and every series with all its points) replace the stored one.
WHOLE_PAYLOADS = {"chart"}

# The forms a model's inputs may come in: a send that carries one of them replaces
# the inputs stored in any other form, so the object (and a saved scene) holds the
# latest inputs only.
INPUT_FORMS = ("dict_inputs", "np_bytes", "numpy_filepath")


# ---------------------------------------------------------------------------
# merging a later, partial payload into the stored one

_leaf_cache = {}


def _is_leaf(descriptor):
    """A message made of scalars only (Vec3, Vec4, the wrappers, Min_Max_Pair)."""
    leaf = _leaf_cache.get(descriptor.full_name)
    if leaf is None:
        leaf = all(f.message_type is None for f in descriptor.fields)
        _leaf_cache[descriptor.full_name] = leaf
    return leaf


def merge_message(dst, src, append=False):
    """Merge what `src` carries into `dst`.

    Unlike protobuf's MergeFrom: a repeated or map field that `src` carries replaces
    the stored one unless `append` is set, and a message of scalars only replaces the
    stored one whole (a present zero is kept). Singular scalars proto3 does not write
    (zero, false, "") leave the stored value.
    """
    for field, value in src.ListFields():
        name = field.name
        if field.is_repeated:
            if not append:
                dst.ClearField(name)
            getattr(dst, name).MergeFrom(value)
        elif field.message_type is not None:
            if not dst.HasField(name) or _is_leaf(field.message_type):
                getattr(dst, name).CopyFrom(value)
            else:
                merge_message(getattr(dst, name), value)
        else:
            setattr(dst, name, value)


def appends(src):
    """A chart or plot payload with `append` true adds its points to the stored ones."""
    return "append" in src.DESCRIPTOR.fields_by_name and src.HasField("append") and bool(src.append.value)


def merge_payload(dst, src):
    merge_message(dst, src, append=appends(src))


def adopt(sent, stored):
    """Give `sent` what `stored` holds and `sent` does not carry, when that is what
    merging `sent` into `stored` comes to (no message field both carry is merged
    field by field, nothing is appended); returns whether it did. The payload sent
    is then kept as it came: its arrays are not copied again."""
    if appends(sent):
        return False
    carried = {field.name for field, _ in sent.ListFields()}
    missing = []
    for field, value in stored.ListFields():
        if field.name in carried:
            if not field.is_repeated and field.message_type is not None and not _is_leaf(field.message_type):
                return False
            continue
        oneof = field.containing_oneof
        if oneof is not None and sent.WhichOneof(oneof.name) is not None:
            continue  # the member sent replaces its sibling
        missing.append((field, value))
    for field, value in missing:
        if field.is_repeated:
            getattr(sent, field.name).MergeFrom(value)
        elif field.message_type is not None:
            getattr(sent, field.name).CopyFrom(value)
        else:
            setattr(sent, field.name, value)
    return True


def drop_replaced_inputs(stored, carried):
    """After a model payload that carried the input forms `carried` was merged into
    `stored`: the other forms are cleared when it carried any."""
    if carried:
        for form in INPUT_FORMS:
            if form not in carried:
                stored.ClearField(form)


def _copy_placement(env, qobj, problems):
    """Header fields a send carries onto the stored envelope."""
    if qobj.type:
        env.type = qobj.type
    if qobj.name:
        env.name = qobj.name
    env.opcode = qobj.opcode
    if len(qobj.transformation):
        for key, vec in qobj.transformation.items():
            env.transformation[key].CopyFrom(vec)
    if qobj.HasField("panel_id") or qobj.to_panel:
        if qobj.HasField("panel_id"):
            env.panel_id.CopyFrom(qobj.panel_id)
            if qobj.panel_id.value == qobj.id and problems is not None:
                problems.append("panel_id: the object is attached to itself")
        else:
            env.ClearField("panel_id")
        env.to_panel = qobj.to_panel
    if qobj.filepath:
        del env.filepath[:]
        env.filepath.extend(qobj.filepath)


class SceneObject:
    """One object of the scene: its header envelope (no payload), its payload kept
    apart, and a little bookkeeping.

    The header envelope and the images are replaced by a send, never changed; the
    payload may be merged into in place, except while a save that holds it is
    writing it (`lent`): a send then works on a copy."""

    __slots__ = ("env", "member", "payload", "images", "kept", "merged", "lent", "debug", "sends", "model")

    def __init__(self, oid):
        self.env = Qobj(id=oid)  # header, kept placement and attachment, paths, debug record
        self.member = None       # name of the payload member
        self.payload = None      # the payload message
        self.images = None       # an array payload's NPY images kept out of it (views of the frame), or None
        self.kept = None         # its size when it was last rebuilt (None: not measured)
        self.merged = 0          # bytes merged into it since
        self.lent = 0            # saves writing this payload now
        self.debug = False
        self.sends = 0
        self.model = None        # models.ModelState of a model object

    def store(self, member, sent, images=None):
        """Take the payload `sent`: kept as it came when it replaces the stored one (or
        takes in the rest of it, see adopt), else merged into the stored one, rebuilt as
        a new message now and then. `images`: the NPY images of an array payload, kept
        out of `sent` (whose np_array is then empty)."""
        if self.member != member or self.payload is None or member in WHOLE_PAYLOADS:
            self.member = member
            self._take(sent)
            self.images = images
            return
        if images is not None:  # the images sent replace the stored ones
            if len(self.payload.np_array):
                self._own().ClearField("np_array")
            self.images = images
        elif self.images is not None and len(sent.np_array):
            self.images = None
        if member == "onnx":  # the model's job reads what was sent: merged into the stored one
            self._merge(sent)
            drop_replaced_inputs(self.payload, models.input_forms(sent))
        elif adopt(sent, self.payload):
            self._take(sent)
        else:
            self._merge(sent)

    def _take(self, payload, size=None):
        self.payload, self.kept, self.merged, self.lent = payload, size, 0, 0

    def _own(self):
        """The stored payload, to be changed in place: a copy while a save writes it."""
        if self.lent:
            fresh = type(self.payload)()
            fresh.CopyFrom(self.payload)
            self._take(fresh)
        return self.payload

    def _merge(self, sent):
        self.merged += sent.ByteSize()
        if self.kept is None:
            self.kept = self.payload.ByteSize()
        if self.merged <= max(self.kept, REBUILD_FLOOR) and not self.lent:
            merge_payload(self.payload, sent)
        else:
            fresh = type(sent)()
            fresh.CopyFrom(self.payload)
            merge_payload(fresh, sent)
            self._take(fresh, fresh.ByteSize())

    def lend(self):
        """What a save writes of the object: (header envelope, payload member, payload,
        images). The payload is not changed in place until it is given back."""
        if self.payload is not None:
            self.lent += 1
        return self.env, self.member, self.payload, self.images

    def give_back(self, payload):
        """The save that was lent `payload` is done with it."""
        if payload is not None and payload is self.payload and self.lent:
            self.lent -= 1

    @property
    def id(self):
        return self.env.id

    def envelope(self, env):
        """The whole stored envelope (header and payload) written into `env`."""
        env.CopyFrom(self.env)
        if self.member is not None:
            payload = getattr(env, self.member)
            payload.CopyFrom(self.payload)
            if self.images is not None:
                payload.SetInParent()
                for image in self.images:
                    payload.np_array.append(bytes(image))
        return env

    def label(self):
        member, payload = self.member, self.payload
        if member == "panel":
            return payload.name
        if member == "text":
            which = payload.WhichOneof("text_types")
            if which == "str_text":
                return payload.str_text
            if which == "num_text":
                return "%g" % payload.num_text
        if member == "chart":
            return payload.title
        return ""

    def is_panel(self):
        return self.member == "panel" or self.env.type == "Panel"


class Scene:
    """Objects by id in creation order, the commands' remembered sends, the window
    state, and the scene tree rebuilt only when an attachment, name or type changes."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.objects = {}      # id -> SceneObject, in creation order
        self.commands = {}     # id -> Qobj: what a command object sent (type, name, paths, panel)
        self.window_open = True
        self._next_engine_id = 1
        self._tree = None

    def clear(self):
        count = len(self.objects)
        self.objects.clear()
        self._tree = None
        return count

    # -- objects ------------------------------------------------------------

    def update(self, qobj, problems, remote=False, images=None):
        """Apply one scene-object envelope (`images`: the NPY images of its array
        payload, when kept out of the message). Returns (created, model job or None):
        the job loads or runs the object's model and is called without the scene lock."""
        obj = self.objects.get(qobj.id)
        created = obj is None
        if created:
            obj = self.objects[qobj.id] = SceneObject(qobj.id)
        # a new header each send: a message written into forever only grows
        env = Qobj()
        env.CopyFrom(obj.env)
        obj.env = env
        before = (env.type, env.name, env.panel_id.value if env.HasField("panel_id") else None,
                  env.to_panel, obj.member == "panel")
        _copy_placement(env, qobj, problems)
        obj.debug = qobj.HasField("debug")
        if obj.debug:
            env.debug.CopyFrom(qobj.debug)
        member = qobj.WhichOneof("data")
        if member is not None:
            obj.store(member, getattr(qobj, member), images)
        after = (env.type, env.name, env.panel_id.value if env.HasField("panel_id") else None,
                 env.to_panel, obj.member == "panel")
        if created or before != after:
            self._tree = None
        obj.sends += 1
        job = None
        if member == "onnx":
            if obj.model is None:
                obj.model = models.ModelState()
            job = obj.model.job(qobj.onnx, problems, remote)
        return created, job

    def depth_error(self, qobj):
        """Why the attachment `qobj` carries would nest the scene too deep, or None."""
        if not qobj.HasField("panel_id") and not qobj.to_panel:
            return None
        parent = self._parent_of(qobj)
        depth = 1
        while parent is not None and parent != qobj.id:
            depth += 1
            if depth > MAX_DEPTH:
                return ("attaching %r to %r would nest it more than %d panels deep, the engine's limit"
                        % (qobj.name, qobj.to_panel or qobj.panel_id.value, MAX_DEPTH))
            parent = self._parent_of(self.objects[parent].env)
        return None

    def _parent_of(self, env):
        if env.HasField("panel_id") and env.panel_id.value in self.objects:
            return env.panel_id.value
        if env.to_panel:
            panel = self.panel_by_name(env.to_panel)
            return None if panel is None else panel.id
        return None

    def remove(self, oid):
        if oid not in self.objects:
            return "nothing to remove: unknown id"
        children = self.tree()[1]
        doomed, stack = set(), [oid]
        while stack:
            cur = stack.pop()
            if cur in doomed:
                continue
            doomed.add(cur)
            stack.extend(children.get(cur, ()))
        for cur in doomed:
            del self.objects[cur]
        self._tree = None
        return "removed %d object%s" % (len(doomed), "" if len(doomed) == 1 else "s")

    def fresh_id(self):
        while True:
            oid = ENGINE_ID_BIT | self._next_engine_id
            self._next_engine_id += 1
            if oid not in self.objects and oid not in self.commands:
                return oid

    # -- the scene tree -----------------------------------------------------

    def tree(self):
        """(parent id of each object or None, children ids of each object, root ids,
        first object of each name): root -> objects without a known panel; a panel
        -> the objects attached to it. Kept until the tree changes."""
        if self._tree is None:
            self._tree = self._build_tree()
        return self._tree

    def _build_tree(self):
        panels_by_name, by_name = {}, {}
        for oid, obj in self.objects.items():
            by_name.setdefault(obj.env.name, oid)
            if obj.is_panel():
                panels_by_name.setdefault(obj.env.name, oid)
        parents, children, roots = {}, {oid: [] for oid in self.objects}, []
        for oid, obj in self.objects.items():
            env = obj.env
            parent = None
            if env.HasField("panel_id") and env.panel_id.value in self.objects and env.panel_id.value != oid:
                parent = env.panel_id.value
            elif env.to_panel and panels_by_name.get(env.to_panel, oid) != oid:
                parent = panels_by_name[env.to_panel]
            parents[oid] = parent
        # An attachment cycle (a panel attached into its own child) hangs off the root.
        for oid in self.objects:
            seen, cur = set(), oid
            while parents[cur] is not None and cur not in seen:
                seen.add(cur)
                cur = parents[cur]
            if parents[cur] is not None:
                parents[oid] = None
        for oid, parent in parents.items():
            (children[parent] if parent is not None else roots).append(oid)
        return parents, children, roots, {"names": by_name, "panels": panels_by_name}

    def panel_by_name(self, name):
        oid = self.tree()[3]["panels"].get(name)
        return None if oid is None else self.objects[oid]

    def by_name(self, name):
        oid = self.tree()[3]["names"].get(name)
        return None if oid is None else self.objects[oid]

    def parent_name(self, obj, parents):
        parent = parents.get(obj.id)
        if parent is not None:
            return self.objects[parent].env.name
        return obj.env.to_panel or "scene"

    def panels(self):
        return sum(1 for o in self.objects.values() if o.is_panel())
