"""The scene the headless engine keeps: objects by id, commands, form queries,
save and load of `.qvr` scene files.

Nothing here knows about sockets or threads; the server holds one lock around a
Scene and hands it parsed envelopes.
"""
import os
import secrets

from google.protobuf import json_format
from google.protobuf.message import DecodeError

from qalvor.proto import opcode_msg, qobj_msg, snapshot_msg

from . import checks, models

Qobj = qobj_msg.Qobj
Snapshot = snapshot_msg.Snapshot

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

# Payloads that carry the object's whole state in every send (the chart: its
# settings and every series with all its points) replace the stored one instead
# of being merged, so a series, a tag or a title that is gone is gone here too.
WHOLE_PAYLOADS = {"chart"}

CLOSED = ("the engine's window is closed (shutwindow): scene change ignored "
          "until a wipescene or a reset")


class CommandError(Exception):
    """A command the engine refuses or cannot carry out; the text goes back in an ERROR frame."""


def command_kind(qobj):
    member = qobj.WhichOneof("data")
    if member in COMMAND_MEMBERS:
        return COMMAND_MEMBERS[member]
    if qobj.type in COMMAND_TYPES:
        return qobj.type
    return None


# ---------------------------------------------------------------------------
# merging a later, partial payload into the stored one

_leaf_cache = {}


def _is_leaf(descriptor):
    """A message made of scalars only (Vec3, Vec4, the wrappers, Min_Max_Pair): a
    new one replaces the stored one whole, zeros included."""
    leaf = _leaf_cache.get(descriptor.full_name)
    if leaf is None:
        leaf = all(f.message_type is None for f in descriptor.fields)
        _leaf_cache[descriptor.full_name] = leaf
    return leaf


def merge_message(dst, src, append=False):
    """Merge what `src` carries into `dst`.

    Unlike protobuf's MergeFrom: a repeated or map field that `src` carries replaces
    the stored one (an array, a series list, a label map is sent whole each time),
    unless `append` is set; a message of scalars only (a colour, a wrapper) that `src`
    carries replaces the stored one, so a present zero (a black colour, an alpha of
    0.0) is kept. Singular scalars that proto3 does not write (zero, false, "") cannot
    be told from absent ones and leave the stored value.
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


def merge_payload(dst, src):
    """A chart or plot payload with `append` true adds its points to the stored ones."""
    append = ("append" in src.DESCRIPTOR.fields_by_name and src.HasField("append")
              and bool(src.append.value))
    merge_message(dst, src, append=append)


# ---------------------------------------------------------------------------
# JSON views

def message_json(message):
    """The message as JSON (json_format, proto field names), bytes fields shown by
    their length and, for NPY images, shape and dtype."""
    out = json_format.MessageToDict(message, preserving_proto_field_name=True)
    _patch_bytes(message, out)
    return out


def _patch_bytes(message, out):
    for field, value in message.ListFields():
        key = field.name
        if key not in out:
            continue
        if field.type == field.TYPE_BYTES:
            out[key] = [checks.npy_summary(v) for v in value] if field.is_repeated else checks.npy_summary(value)
        elif field.message_type is not None and not field.message_type.full_name.startswith("google.protobuf."):
            if field.message_type.GetOptions().map_entry:
                value_field = field.message_type.fields_by_name["value"]
                if value_field.message_type is not None:
                    for k in value:
                        _patch_bytes(value[k], out[key][str(k)])
            elif field.is_repeated:
                for item, item_out in zip(value, out[key]):
                    _patch_bytes(item, item_out)
            else:
                _patch_bytes(value, out[key])


def _within(path, root):
    try:
        return os.path.commonpath([path, root]) == root
    except ValueError:
        return False


class SceneObject:
    """One object of the scene: its stored envelope (header, kept placement and
    attachment, remembered paths, merged payload) and a little bookkeeping."""

    __slots__ = ("env", "debug", "sends", "model")

    def __init__(self, oid):
        self.env = Qobj(id=oid)
        self.debug = False
        self.sends = 0
        self.model = None  # models.ModelState of a model object


class Scene:
    def __init__(self, assets, save_roots):
        self.assets = os.path.abspath(assets)
        self.save_roots = [os.path.abspath(r) for r in save_roots]
        self.reset()

    def reset(self):
        self.objects = {}      # id -> SceneObject, in creation order
        self.commands = {}     # id -> Qobj: what a command object sent (type, name, paths, panel)
        self.window_open = True
        self._next_engine_id = 1

    # -- envelopes ----------------------------------------------------------

    def handle(self, qobj, problems, remote=False, request=False):
        """Apply one envelope. Returns (what happened, reply envelopes).

        Raises CommandError for a command that is refused or fails."""
        command = command_kind(qobj)
        if command is not None:
            return self._command(command, qobj, problems, remote, request)
        if qobj.id == 0:
            return "ignored: no id", []
        if not self.window_open:
            problems.append(CLOSED)
            return "ignored: window closed", []
        if qobj.opcode == REMOVE:
            return self._remove(qobj.id), []
        created = self._update(qobj, problems, remote)
        return ("created" if created else "updated"), []

    def _update(self, qobj, problems, remote=False):
        obj = self.objects.get(qobj.id)
        created = obj is None
        if created:
            obj = self.objects[qobj.id] = SceneObject(qobj.id)
        env = obj.env
        if qobj.type:
            env.type = qobj.type
        if qobj.name:
            env.name = qobj.name
        env.opcode = qobj.opcode
        for key, vec in qobj.transformation.items():
            env.transformation[key].CopyFrom(vec)
        if qobj.HasField("panel_id") or qobj.to_panel:
            if qobj.HasField("panel_id"):
                env.panel_id.CopyFrom(qobj.panel_id)
                if qobj.panel_id.value == qobj.id:
                    problems.append("panel_id: the object is attached to itself")
            else:
                env.ClearField("panel_id")
            env.to_panel = qobj.to_panel
        if qobj.filepath:
            del env.filepath[:]
            env.filepath.extend(qobj.filepath)
        obj.debug = qobj.HasField("debug")
        if obj.debug:
            env.debug.CopyFrom(qobj.debug)
        member = qobj.WhichOneof("data")
        if member is not None:
            if env.WhichOneof("data") == member and member not in WHOLE_PAYLOADS:
                merge_payload(getattr(env, member), getattr(qobj, member))
            else:
                getattr(env, member).CopyFrom(getattr(qobj, member))
        if member == "onnx":
            if obj.model is None:
                obj.model = models.ModelState()
            obj.model.receive(qobj.onnx, problems, remote)
        obj.sends += 1
        return created

    def _remove(self, oid):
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
        return "removed %d object%s" % (len(doomed), "" if len(doomed) == 1 else "s")

    # -- commands -----------------------------------------------------------

    def _remember(self, qobj, command):
        """Commands keep what they sent: a later send without a path or a panel acts
        on the remembered ones."""
        mem = self.commands.get(qobj.id) if qobj.id else None
        if mem is None:
            mem = Qobj(id=qobj.id)
            if qobj.id:
                self.commands[qobj.id] = mem
        mem.type = qobj.type or command
        if qobj.name:
            mem.name = qobj.name
        if qobj.filepath:
            del mem.filepath[:]
            mem.filepath.extend(qobj.filepath)
        if qobj.HasField("panel_id") or qobj.to_panel:
            if qobj.HasField("panel_id"):
                mem.panel_id.CopyFrom(qobj.panel_id)
            else:
                mem.ClearField("panel_id")
            mem.to_panel = qobj.to_panel
        return mem

    def _command(self, command, qobj, problems, remote, request):
        if qobj.opcode == REMOVE:
            self.commands.pop(qobj.id, None)
            return "command forgotten", []
        mem = self._remember(qobj, command)
        if command == "Form":
            if not request:
                problems.append("form query sent as ENVELOPE: the engine answers form queries only "
                                "when they come as REQUEST")
                return "form query not answered", []
            return "form query answered", [self.form_reply(qobj)]
        if command == "WipeScene":
            if not qobj.wipescene.clear:
                return "nothing to do: wipescene.clear is false", []
            count = len(self.objects)
            self.objects.clear()
            was_closed = not self.window_open
            self.window_open = True
            return "scene wiped (%d objects)%s" % (count, ", window reopened" if was_closed else ""), []
        if command == "ShutWindow":
            if not qobj.shutwindow.close:
                return "nothing to do: shutwindow.close is false", []
            self.window_open = False
            return "window closed", []
        path = self._path(mem, command, problems)
        if command == "Save":
            count, full = self.save(path)
            return "saved %d objects to %s" % (count, full), []
        # Load
        if not self.window_open:
            raise CommandError("load of %r refused: %s" % (path, CLOSED))
        tags = list(qobj.load.load_tag) if qobj.WhichOneof("data") == "load" else []
        target = self._target_panel(mem, problems)
        replies = self.load(path, tags, target, problems, remote)
        return "loaded %d objects from %s" % (len(replies), path), replies

    def _path(self, mem, command, problems):
        if not mem.filepath:
            raise CommandError("%s command without a file path (none sent, none remembered)" % command.lower())
        if len(mem.filepath) > 1:
            problems.append("filepath: %d paths for one %s; only the first is used"
                            % (len(mem.filepath), command.lower()))
        return mem.filepath[0]

    def _target_panel(self, mem, problems):
        """(panel id or None, panel name) the loaded objects attach to."""
        if not mem.HasField("panel_id") and not mem.to_panel:
            return None, ""
        panel = None
        if mem.HasField("panel_id"):
            panel = self.objects.get(mem.panel_id.value)
        if panel is None and mem.to_panel:
            panel = self._panel_by_name(mem.to_panel)
        if panel is None:
            problems.append("load target panel %s is not in the scene; the loaded objects are attached to it anyway"
                            % (repr(mem.to_panel) if mem.to_panel else "id %d" % mem.panel_id.value))
            return (mem.panel_id.value if mem.HasField("panel_id") else None), mem.to_panel
        return panel.env.id, panel.env.name

    # -- save ---------------------------------------------------------------

    def check_save_path(self, path):
        if not os.path.isabs(path):
            raise CommandError("save path %r is not absolute" % path)
        full = os.path.realpath(path)
        roots = [os.path.realpath(r) for r in self.save_roots]
        if not any(_within(full, root) for root in roots):
            raise CommandError("save path %r lies outside the folders the engine may write (%s)"
                               % (path, ", ".join(roots)))
        if os.path.isdir(full):
            raise CommandError("save path %r is a folder" % path)
        return full

    def snapshot(self):
        snap = Snapshot()
        snap.timestamp.GetCurrentTime()
        for obj in self.objects.values():
            env = snap.qobj_pack.add()
            env.CopyFrom(obj.env)
            env.opcode = DEFAULT
            env.ClearField("debug")
        return snap

    def save(self, path):
        """Write the scene to `path` (temp file + rename); returns (object count, real path)."""
        full = self.check_save_path(path)
        data = self.snapshot().SerializeToString()
        folder, base = os.path.split(full)
        tmp = os.path.join(folder, ".%s.%s.tmp" % (base, secrets.token_hex(4)))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, full)
        except OSError as exc:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise CommandError("cannot write scene file %r: %s" % (path, exc.strerror or exc)) from None
        return len(self.objects), full

    # -- load ---------------------------------------------------------------

    def resolve_load_path(self, path, remote=False):
        """An absolute path, or one relative to the asset folder that stays inside it."""
        if os.path.isabs(path):
            if remote:
                raise CommandError("cannot load %r: the engine runs on another machine and cannot read "
                                   "the client's files" % path)
            return path
        root = os.path.realpath(self.assets)
        full = os.path.realpath(os.path.join(root, path))
        if not _within(full, root):
            raise CommandError("load path %r leads out of the engine's asset folder %s" % (path, root))
        return full

    @staticmethod
    def read_scene_file(full, shown):
        try:
            with open(full, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            where = "" if full == shown else " (looked for %s)" % full
            raise CommandError("no such scene file %r%s" % (shown, where)) from None
        except OSError as exc:
            raise CommandError("cannot read scene file %r: %s" % (shown, exc.strerror or exc)) from None
        snap = Snapshot()
        try:
            snap.ParseFromString(data)
        except DecodeError as exc:
            raise CommandError("%r is not a scene file: it does not parse as qalvor.Snapshot (%s)"
                               % (shown, exc)) from None
        try:
            from google.protobuf import unknown_fields
            unknown = len(unknown_fields.UnknownFieldSet(snap))
        except ImportError:  # pragma: no cover
            unknown = 0
        if unknown:
            raise CommandError("%r is not a scene file: it holds fields unknown to qalvor.Snapshot" % shown)
        return snap

    def _fresh_id(self):
        while True:
            oid = ENGINE_ID_BIT | self._next_engine_id
            self._next_engine_id += 1
            if oid not in self.objects and oid not in self.commands:
                return oid

    def load(self, path, tags, target, problems, remote=False):
        """Load the scene file at `path` into the scene; returns one reply envelope per
        object made or updated. See the README (Save and load) for the rules."""
        full = self.resolve_load_path(path, remote)
        snap = self.read_scene_file(full, path)

        entries = []
        for i, env in enumerate(snap.qobj_pack):
            if command_kind(env) is not None or env.opcode == REMOVE:
                problems.append("%s: entry %d (%s) is a command, not a scene object; skipped"
                                % (path, i, env.type or "no type"))
                continue
            entries.append(env)
        index_of_old = {}
        for i, env in enumerate(entries):
            if env.id:
                index_of_old.setdefault(env.id, i)

        def parent_index(i):
            env = entries[i]
            if env.HasField("panel_id"):
                return index_of_old.get(env.panel_id.value)
            return None

        # Tags select the objects to load (with what is attached to them) and may
        # give each its id in the scene.
        chosen_ids = {}
        if tags:
            selected = set()
            for tag in tags:
                matches = [i for i, env in enumerate(entries) if env.name == tag.tag]
                if not matches:
                    names = ", ".join(repr(env.name) for env in entries) or "none"
                    raise CommandError("load tag %r names no object of %r (its objects: %s)"
                                       % (tag.tag, path, names))
                selected.add(matches[0])
                if tag.id:
                    if tag.id in chosen_ids.values() and chosen_ids.get(matches[0]) != tag.id:
                        raise CommandError("load tags give the id %d to two objects" % tag.id)
                    if tag.id in self.commands:
                        raise CommandError("load tag %r: id %d belongs to a command, not a scene object"
                                           % (tag.tag, tag.id))
                    chosen_ids[matches[0]] = tag.id
            grown = True
            while grown:
                grown = False
                for i in range(len(entries)):
                    if i not in selected and parent_index(i) in selected:
                        selected.add(i)
                        grown = True
            order = [i for i in range(len(entries)) if i in selected]
        else:
            order = list(range(len(entries)))

        new_ids = {i: chosen_ids.get(i) or self._fresh_id() for i in order}
        taken = {obj.env.name for oid, obj in self.objects.items() if oid not in new_ids.values()}
        new_names = {}
        for i in order:
            existing = self.objects.get(new_ids[i])
            if existing is not None and existing.env.name:
                name = existing.env.name
            else:
                base = entries[i].name or (entries[i].type or "object").lower()
                name, k = base, 2
                while name in taken:
                    name, k = "%s~%d" % (base, k), k + 1
            taken.add(name)
            new_names[i] = name

        replies = []
        target_id, target_name = target
        for i in order:
            qobj = Qobj()
            qobj.CopyFrom(entries[i])
            qobj.id = new_ids[i]
            qobj.name = new_names[i]
            qobj.opcode = DEFAULT
            qobj.ClearField("debug")
            parent = parent_index(i)
            if parent in new_ids:
                qobj.panel_id.value = new_ids[parent]
                qobj.to_panel = new_names[parent]
            elif target_id is not None or target_name:
                if target_id is not None:
                    qobj.panel_id.value = target_id
                else:
                    qobj.ClearField("panel_id")
                qobj.to_panel = target_name
            else:
                qobj.ClearField("panel_id")
                qobj.to_panel = ""
            found = []
            checks.check_payload(qobj, found)
            checks.check_filepaths(qobj, found)
            problems.extend("%s: %s: %s" % (path, qobj.name, p) for p in found)
            self._update(qobj, problems, remote)
            env = self.objects[qobj.id].env
            reply = Qobj(id=env.id, type=env.type, name=env.name, opcode=RETURN, to_panel=env.to_panel)
            if env.HasField("panel_id"):
                reply.panel_id.CopyFrom(env.panel_id)
            replies.append(reply)
        return replies

    # -- the scene tree -----------------------------------------------------

    @staticmethod
    def is_panel(obj):
        return obj.env.WhichOneof("data") == "panel" or obj.env.type == "Panel"

    def _panel_by_name(self, name, exclude=None):
        for oid, obj in self.objects.items():
            if oid != exclude and obj.env.name == name and self.is_panel(obj):
                return obj
        return None

    def tree(self):
        """(parent id of each object or None, children ids of each object, root ids):
        root -> objects without a known panel; a panel -> the objects attached to it."""
        panels_by_name = {}
        for oid, obj in self.objects.items():
            if self.is_panel(obj):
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
        return parents, children, roots

    def parent_name(self, obj, parents):
        parent = parents.get(obj.env.id)
        if parent is not None:
            return self.objects[parent].env.name
        return obj.env.to_panel or "scene"

    # -- form queries -------------------------------------------------------

    def find(self, form_type):
        for obj in self.objects.values():
            if obj.env.name == form_type:
                return obj
        for obj in self.objects.values():
            if obj.env.type == form_type:
                return obj
        if form_type == "panel":
            for obj in self.objects.values():
                if self.is_panel(obj):
                    return obj
        return None

    @staticmethod
    def label(env):
        member = env.WhichOneof("data")
        if member == "panel":
            return env.panel.name
        if member == "text":
            which = env.text.WhichOneof("text_types")
            if which == "str_text":
                return env.text.str_text
            if which == "num_text":
                return "%g" % env.text.num_text
        if member == "chart":
            return env.chart.title
        return ""

    def _describe(self, form, obj, tree, deep, seen):
        parents, children, _ = tree
        env = obj.env
        form.type = env.type
        form.parent_name = self.parent_name(obj, parents)
        defaults = {"position": 0.0, "scale": 1.0, "rotation": 0.0}
        for key, default in defaults.items():
            if key in env.transformation:
                vec = env.transformation[key]
                form.values.extend([vec.x, vec.y, vec.z])
            else:
                form.values.extend([default] * 3)
        form.values.append(len(children[env.id]))
        form.words.extend([env.name, env.type, env.WhichOneof("data") or "", self.label(env)])
        if deep:
            for child in children[env.id]:
                if child not in seen:
                    seen.add(child)
                    self._describe(form.subforms.add(), self.objects[child], tree, True, seen)

    def form_reply(self, qobj):
        """The one reply to a form query; see the README (Form queries)."""
        query = qobj.form
        reply = Qobj(id=qobj.id, type=qobj.type, name=qobj.name, opcode=RETURN)
        form = reply.form
        form.SetInParent()
        tree = self.tree()
        deep = query.has_subform_data
        if query.type in ("", "scene"):
            _, _, roots = tree
            form.type = "scene"
            form.values.extend([len(self.objects), sum(1 for o in self.objects.values() if self.is_panel(o)),
                                len(roots), 1.0 if self.window_open else 0.0])
            form.words.extend(self.objects[r].env.name for r in roots)
            if deep:
                seen = set(roots)
                for root in roots:
                    self._describe(form.subforms.add(), self.objects[root], tree, True, seen)
        else:
            obj = self.find(query.type)
            if obj is None:
                form.type = query.type
            else:
                self._describe(form, obj, tree, deep, {obj.env.id})
        form.has_subform_data = deep
        return reply

    # -- inspection ---------------------------------------------------------

    def object_view(self, obj, tree):
        parents, children, _ = tree
        env = obj.env
        member = env.WhichOneof("data")
        view = {
            "id": env.id,
            "type": env.type,
            "name": env.name,
            "opcode": opcode_msg.Opcode.Name(env.opcode),
            "member": member,
            "payload": message_json(getattr(env, member)) if member else None,
            "transformation": {k: [v.x, v.y, v.z, v.w] for k, v in sorted(env.transformation.items())},
            "panel_id": env.panel_id.value if env.HasField("panel_id") else None,
            "to_panel": env.to_panel,
            "parent": parents[env.id],
            "parent_name": self.parent_name(obj, parents),
            "children": children[env.id],
            "filepath": list(env.filepath),
            "debug": obj.debug,
            "debug_record": message_json(env.debug) if obj.debug else None,
            "sends": obj.sends,
        }
        if obj.model is not None:
            view["model"] = obj.model.view()
        return view

    def view(self):
        tree = self.tree()
        return {
            "window_open": self.window_open,
            "objects": [self.object_view(obj, tree) for obj in self.objects.values()],
            "roots": tree[2],
            "commands": [{"id": m.id, "type": m.type, "name": m.name, "filepath": list(m.filepath),
                          "panel_id": m.panel_id.value if m.HasField("panel_id") else None,
                          "to_panel": m.to_panel} for m in self.commands.values()],
        }

    def summary(self):
        parents, children, roots = self.tree()
        types = {}
        for obj in self.objects.values():
            types[obj.env.type] = types.get(obj.env.type, 0) + 1

        def node(oid):
            env = self.objects[oid].env
            return {"id": oid, "type": env.type, "name": env.name,
                    "children": [node(c) for c in children[oid]]}

        return {
            "window_open": self.window_open,
            "objects": len(self.objects),
            "panels": sum(1 for o in self.objects.values() if self.is_panel(o)),
            "types": types,
            "tree": [node(r) for r in roots],
        }
