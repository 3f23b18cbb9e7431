"""Scene files (`.qvr`): where saves may go and loads come from, the scene as a
Snapshot (written object by object), and a loaded file's objects put into the scene."""
import os
import threading

from google.protobuf.message import DecodeError

from qalvor.proto import snapshot_msg

from . import checks
from .errors import CommandError
from .fileio import open_folder, read_regular, remove_stale_temporaries, within, write_in
from .scene import DEFAULT, REMOVE, RETURN, Qobj, command_kind
from .wire import record_head, records

Snapshot = snapshot_msg.Snapshot


def snapshot(scene):
    """The scene as a Snapshot: one envelope per object in order of creation (the
    whole scene copied into one message; a save writes it with LentScene)."""
    snap = Snapshot()
    snap.timestamp.GetCurrentTime()
    for obj in scene.objects.values():
        env = obj.envelope(snap.qobj_pack.add())
        env.opcode = DEFAULT
        env.ClearField("debug")
    return snap


QOBJ_PACK = Snapshot.DESCRIPTOR.fields_by_name["qobj_pack"].number


class LentScene:
    """The scene as a save writes it, taken under the scene lock (each object's
    header, payload and images as the scene holds them: nothing is copied) and
    written without it: `parts()` gives the bytes of the Snapshot the scene was,
    object by object. `give_back()`, under the lock again, once written."""

    def __init__(self, scene):
        self.head = Snapshot()  # the time of the save
        self.head.timestamp.GetCurrentTime()
        self.objects = [(obj, obj.lend()) for obj in scene.objects.values()]

    def __len__(self):
        return len(self.objects)

    def give_back(self):
        for obj, (env, member, payload, images) in self.objects:
            obj.give_back(payload)

    def parts(self):
        """The file as byte strings to write one after another: the Snapshot's fields
        in order (the time, then one `qobj_pack` record per object), the message that
        snapshot(scene) holds. Its bytes are snapshot(scene).SerializeToString()'s but
        for the order of a map's entries (pie labels, legacy-chart labels), which
        protocol buffers leave open: parsed, the two are equal. NPY images kept as
        views are written from them; the rest of one object at a time is serialised."""
        yield self.head.SerializeToString()
        for obj, lent in self.objects:
            parts = envelope_parts(*lent)
            yield record_head(QOBJ_PACK, sum(len(part) for part in parts))
            yield from parts


def envelope_parts(env, member, payload, images):
    """An object's envelope as a save writes it (opcode DEFAULT, no debug record), in
    parts: the header's fields before the payload member's, the payload's record
    (its NPY images first, as the field-number order puts np_array, then its other
    fields), the header's fields after it."""
    header = Qobj()
    header.CopyFrom(env)
    header.opcode = DEFAULT
    header.ClearField("debug")
    header = header.SerializeToString()
    if member is None:
        return [header]
    number = Qobj.DESCRIPTOR.fields_by_name[member].number
    body = []
    if images is not None:
        inner = payload.DESCRIPTOR.fields_by_name["np_array"].number
        for image in images:
            body.append(record_head(inner, len(image)))
            body.append(image)
    body.append(payload.SerializeToString())
    cut = next((start for field, _, start, _, _ in records(header, 0, len(header)) if field > number),
               len(header))
    return [header[:cut], record_head(number, sum(len(part) for part in body))] + body + [header[cut:]]


def _no_nul(path, what):
    if "\0" in path:
        raise CommandError("%s path %r holds a NUL byte" % (what, path))


class SaveOrder:
    """Saves of one file that overlap land in the order they began: the file holds the
    scene of the save that began last. A save takes its turn when it begins (under the
    scene lock, as it takes the scene it writes); once written, it renames its file into
    place only when no save of the same file that began later has done so, and drops it
    otherwise. A file is kept here only while a save of it is under way."""

    def __init__(self):
        self._lock = threading.Lock()  # held for the decision and the rename only
        self._turns = 0
        self._files = {}  # real path: [saves of it under way, turn of the last one put in place]

    def begin(self, full):
        with self._lock:
            self._turns += 1
            self._files.setdefault(full, [0, 0])[0] += 1
            return self._turns

    def place(self, full, turn, rename):
        """Call `rename` unless a save of `full` that began after `turn` is in place."""
        with self._lock:
            entry = self._files[full]
            if entry[1] < turn:
                rename()
                entry[1] = turn

    def end(self, full):
        with self._lock:
            entry = self._files[full]
            entry[0] -= 1
            if not entry[0]:
                del self._files[full]


class SceneSave:
    """One save to one file: the path checked and symlinks resolved when it is made;
    `begin()` when the save begins (under the scene lock), `write(data)` without it; a
    `with` block ends the save's turn however it ends."""

    def __init__(self, files, path):
        self.path = path
        self.full, self.root = files.check_save_path(path)
        self._order = files.order
        self._turn = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._turn is not None:
            self._order.end(self.full)
            self._turn = None

    def begin(self):
        self._turn = self._order.begin(self.full)

    def write(self, data):
        """Write scene `data` (bytes, or parts as fileio.write_in takes them); returns
        whether the file was put in place (False: a save of the same file that began
        later was, and this one's file was dropped).

        The folder is opened step by step from the save folder without following
        links, and the file written relative to it: a folder swapped for a link after
        the check cannot carry the file elsewhere."""
        folder, base = os.path.split(self.full)
        parts = [] if folder == self.root else os.path.relpath(folder, self.root).split(os.sep)
        try:
            fd = open_folder(self.root, parts)
        except OSError as exc:
            raise CommandError("cannot write scene file %r: its folder changed or cannot be opened (%s)"
                               % (self.path, exc.strerror or exc)) from None
        try:
            return write_in(fd, base, data, lambda rename: self._order.place(self.full, self._turn, rename))
        except OSError as exc:
            raise CommandError("cannot write scene file %r: %s" % (self.path, exc.strerror or exc)) from None
        finally:
            os.close(fd)


class SceneFiles:
    """Where scene files may be written (`save_roots`) and read from by relative
    path (`assets`)."""

    def __init__(self, assets, save_roots):
        self.assets = os.path.abspath(assets)
        self.save_roots = [os.path.abspath(r) for r in save_roots]
        self.order = SaveOrder()

    # -- save ---------------------------------------------------------------

    def clean(self):
        """Remove the temporary files killed saves left at the top of the save folders."""
        for root in self.save_roots:
            try:
                fd = open_folder(os.path.realpath(root))
            except OSError:
                continue
            try:
                remove_stale_temporaries(fd)
            finally:
                os.close(fd)

    def check_save_path(self, path):
        """(real path, real save folder it lies in)."""
        _no_nul(path, "save")
        if not os.path.isabs(path):
            raise CommandError("save path %r is not absolute" % path)
        try:
            full = os.path.realpath(path)
            roots = [os.path.realpath(r) for r in self.save_roots]
        except OSError as exc:  # a link on the way vanished while it was being resolved
            raise CommandError("cannot write scene file %r: its folder changed or cannot be opened (%s)"
                               % (path, exc.strerror or exc)) from None
        inside = [root for root in roots if within(full, root)]
        if not inside:
            raise CommandError("save path %r lies outside the folders the engine may write (%s)"
                               % (path, ", ".join(roots)))
        if os.path.isdir(full):
            raise CommandError("save path %r is a folder" % path)
        return full, inside[0]

    def save_to(self, path):
        """A save to `path` (a SceneSave), the path checked and resolved now."""
        return SceneSave(self, path)

    # -- load ---------------------------------------------------------------

    def resolve_load_path(self, path, remote=False):
        """An absolute path, or one relative to the asset folder that stays inside it."""
        _no_nul(path, "load")
        if os.path.isabs(path):
            if remote:
                raise CommandError("cannot load %r: the engine runs on another machine and cannot read "
                                   "the client's files" % path)
            return path
        root = os.path.realpath(self.assets)
        full = os.path.realpath(os.path.join(root, path))
        if not within(full, root):
            raise CommandError("load path %r leads out of the engine's asset folder %s" % (path, root))
        return full

    def read(self, path, remote=False):
        """The scene file at `path` as a Snapshot; raises CommandError naming what is wrong."""
        full = self.resolve_load_path(path, remote)
        try:
            data = read_regular(full)
        except FileNotFoundError:
            where = "" if full == path else " (looked for %s)" % full
            raise CommandError("no such scene file %r%s" % (path, where)) from None
        except OSError as exc:
            raise CommandError("cannot read scene file %r: %s" % (path, exc.strerror or exc)) from None
        snap = Snapshot()
        try:
            snap.ParseFromString(data)
        except DecodeError as exc:
            raise CommandError("%r is not a scene file: it does not parse as qalvor.Snapshot (%s)"
                               % (path, exc)) from None
        try:
            from google.protobuf import unknown_fields
            unknown = len(unknown_fields.UnknownFieldSet(snap))
        except ImportError:  # pragma: no cover
            unknown = 0
        if unknown:
            raise CommandError("%r is not a scene file: it holds fields unknown to qalvor.Snapshot" % path)
        return snap


def _chosen(entries, tags, scene, path):
    """Which entries a load with `tags` takes (with what is attached to them), in
    file order, and the ids the tags give them."""
    index_of_old = {}
    for i, env in enumerate(entries):
        if env.id:
            index_of_old.setdefault(env.id, i)
    parent = [index_of_old.get(env.panel_id.value) if env.HasField("panel_id") else None for env in entries]
    if not tags:
        return list(range(len(entries))), {}, parent
    chosen_ids, selected = {}, set()
    first_of_name = {}
    for i, env in enumerate(entries):
        first_of_name.setdefault(env.name, i)
    for tag in tags:
        match = first_of_name.get(tag.tag)
        if match is None:
            names = ", ".join(repr(env.name) for env in entries) or "none"
            raise CommandError("load tag %r names no object of %r (its objects: %s)" % (tag.tag, path, names))
        selected.add(match)
        if tag.id:
            if tag.id in chosen_ids.values() and chosen_ids.get(match) != tag.id:
                raise CommandError("load tags give the id %d to two objects" % tag.id)
            if tag.id in scene.commands:
                raise CommandError("load tag %r: id %d belongs to a command, not a scene object"
                                   % (tag.tag, tag.id))
            chosen_ids[match] = tag.id
    children = {}
    for i, p in enumerate(parent):
        if p is not None:
            children.setdefault(p, []).append(i)
    stack = list(selected)
    while stack:
        for child in children.get(stack.pop(), ()):
            if child not in selected:
                selected.add(child)
                stack.append(child)
    return sorted(selected), chosen_ids, parent


def load_into(scene, snap, path, tags, target, problems, remote=False):
    """Put the objects of scene file `snap` (read from `path`) into the scene; returns
    (one reply envelope per object made or updated, model jobs). See the README
    (Save and load) for the rules."""
    entries = []
    for i, env in enumerate(snap.qobj_pack):
        if command_kind(env) is not None or env.opcode == REMOVE:
            problems.append("%s: entry %d (%s) is a command, not a scene object; skipped"
                            % (path, i, env.type or "no type"))
            continue
        entries.append(env)
    order, chosen_ids, parent_of = _chosen(entries, tags, scene, path)

    new_ids = {i: chosen_ids.get(i) or scene.fresh_id() for i in order}
    reused = set(new_ids.values())
    taken = {obj.env.name for oid, obj in scene.objects.items() if oid not in reused}
    new_names = {}
    for i in order:
        existing = scene.objects.get(new_ids[i])
        if existing is not None and existing.env.name:
            name = existing.env.name
        else:
            base = entries[i].name or (entries[i].type or "object").lower()
            name, k = base, 2
            while name in taken:
                name, k = "%s~%d" % (base, k), k + 1
        taken.add(name)
        new_names[i] = name

    replies, jobs = [], []
    target_id, target_name = target
    for i in order:
        qobj = Qobj()
        qobj.CopyFrom(entries[i])
        qobj.id = new_ids[i]
        qobj.name = new_names[i]
        qobj.opcode = DEFAULT
        qobj.ClearField("debug")
        parent = parent_of[i]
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
        too_deep = scene.depth_error(qobj)
        if too_deep:
            problems.append("%s: %s; not loaded" % (path, too_deep))
            continue
        found = []
        checks.check_loaded(qobj, found)
        problems.extend("%s: %s: %s" % (path, qobj.name, p) for p in found)
        job = scene.update(qobj, problems, remote)[1]
        if job is not None:
            jobs.append(job)
        env = scene.objects[qobj.id].env
        reply = Qobj(id=env.id, type=env.type, name=env.name, opcode=RETURN, to_panel=env.to_panel)
        if env.HasField("panel_id"):
            reply.panel_id.CopyFrom(env.panel_id)
        replies.append(reply)
    return replies, jobs
