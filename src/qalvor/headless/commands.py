"""What the engine does with an envelope: a scene object goes into the scene; a
command (form query, save, load, wipe, window close) goes to its entry in COMMANDS.

The scene lock is held only while the scene is read or changed: files are read and
written, and models loaded and run, without it.
"""
from . import forms, scenefiles
from .errors import CommandError
from .scene import REMOVE, Qobj, command_kind

CLOSED = ("the engine's window is closed (shutwindow): scene change ignored "
          "until a wipescene or a reset")


class Commands:
    def __init__(self, scene, scene_files, lock):
        self.scene = scene
        self.files = scene_files
        self.lock = lock

    def handle(self, qobj, problems, remote=False, request=False, command="", images=None):
        """Apply one envelope (`command`: its command kind, when known; `images`: the NPY
        images of an array payload kept out of the message). Returns (what happened,
        reply envelopes); raises CommandError for a command that is refused or fails."""
        if command == "":
            command = command_kind(qobj)
        if command is not None:
            return self._command(command, qobj, problems, remote, request)
        with self.lock:
            if qobj.id == 0:
                return "ignored: no id", []
            if not self.scene.window_open:
                problems.append(CLOSED)
                return "ignored: window closed", []
            if qobj.opcode == REMOVE:
                return self.scene.remove(qobj.id), []
            too_deep = self.scene.depth_error(qobj)
            if too_deep:
                raise CommandError(too_deep)
            created, job = self.scene.update(qobj, problems, remote, images)
        if job is not None:
            job()
        return ("created" if created else "updated"), []

    # -- commands -----------------------------------------------------------

    def _remember(self, qobj, command):
        """Commands keep what they sent: a later send without a path or a panel acts
        on the remembered ones."""
        mem = self.scene.commands.get(qobj.id) if qobj.id else None
        if mem is None:
            mem = Qobj(id=qobj.id)
            if qobj.id:
                self.scene.commands[qobj.id] = mem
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
        with self.lock:
            if qobj.opcode == REMOVE:
                self.scene.commands.pop(qobj.id, None)
                return "command forgotten", []
            mem = self._remember(qobj, command)
        return COMMANDS[command](self, qobj, mem, problems, remote, request)

    def form(self, qobj, mem, problems, remote, request):
        if not request:
            problems.append("form query sent as ENVELOPE: the engine answers form queries only "
                            "when they come as REQUEST")
            return "form query not answered", []
        with self.lock:
            return "form query answered", [forms.form_reply(self.scene, qobj)]

    def wipe(self, qobj, mem, problems, remote, request):
        if not qobj.wipescene.clear:
            return "nothing to do: wipescene.clear is false", []
        with self.lock:
            count = self.scene.clear()
            was_closed = not self.scene.window_open
            self.scene.window_open = True
        return "scene wiped (%d objects)%s" % (count, ", window reopened" if was_closed else ""), []

    def shut(self, qobj, mem, problems, remote, request):
        if not qobj.shutwindow.close:
            return "nothing to do: shutwindow.close is false", []
        with self.lock:
            self.scene.window_open = False
        return "window closed", []

    def save(self, qobj, mem, problems, remote, request):
        path = _path(mem, "Save", problems)
        with self.files.save_to(path) as save:  # the path checked and resolved without the lock
            with self.lock:  # the save begins: the scene as it is now, written from its own memory
                lent = scenefiles.LentScene(self.scene)
                save.begin()
            try:
                placed = save.write(lent.parts())
            finally:
                with self.lock:
                    lent.give_back()
        note = "saved %d objects to %s" % (len(lent), save.full)
        if not placed:
            note += ", superseded: a save of that file that began later is in place, this one's file dropped"
        return note, []

    def load(self, qobj, mem, problems, remote, request):
        path = _path(mem, "Load", problems)
        with self.lock:
            if not self.scene.window_open:
                raise CommandError("load of %r refused: %s" % (path, CLOSED))
        snap = self.files.read(path, remote)
        tags = list(qobj.load.load_tag) if qobj.WhichOneof("data") == "load" else []
        with self.lock:
            target = self._target_panel(mem, problems)
            replies, jobs = scenefiles.load_into(self.scene, snap, path, tags, target, problems, remote)
        for job in jobs:
            job()
        return "loaded %d objects from %s" % (len(replies), path), replies

    def _target_panel(self, mem, problems):
        """(panel id or None, panel name) the loaded objects attach to."""
        if not mem.HasField("panel_id") and not mem.to_panel:
            return None, ""
        panel = None
        if mem.HasField("panel_id"):
            panel = self.scene.objects.get(mem.panel_id.value)
        if panel is None and mem.to_panel:
            panel = self.scene.panel_by_name(mem.to_panel)
        if panel is None:
            problems.append("load target panel %s is not in the scene; the loaded objects are attached to it anyway"
                            % (repr(mem.to_panel) if mem.to_panel else "id %d" % mem.panel_id.value))
            return (mem.panel_id.value if mem.HasField("panel_id") else None), mem.to_panel
        return panel.id, panel.env.name


def _path(mem, command, problems):
    if not mem.filepath:
        raise CommandError("%s command without a file path (none sent, none remembered)" % command.lower())
    if len(mem.filepath) > 1:
        problems.append("filepath: %d paths for one %s; only the first is used"
                        % (len(mem.filepath), command.lower()))
    return mem.filepath[0]


COMMANDS = {
    "Form": Commands.form,
    "WipeScene": Commands.wipe,
    "ShutWindow": Commands.shut,
    "Save": Commands.save,
    "Load": Commands.load,
}
