"""The engine's answer to a form query: the scene, or one object, described in a Form."""
from .scene import RETURN, Qobj

DEFAULTS = (("position", 0.0), ("scale", 1.0), ("rotation", 0.0))


def find(scene, form_type):
    """The object a form query names: by name, else by type, else ("panel") any panel."""
    obj = scene.by_name(form_type)
    if obj is not None:
        return obj
    for obj in scene.objects.values():
        if obj.env.type == form_type:
            return obj
    if form_type == "panel":
        for obj in scene.objects.values():
            if obj.is_panel():
                return obj
    return None


def _describe(scene, form, obj, tree, deep, seen):
    parents, children = tree[0], tree[1]
    # iterative, so a deeply nested scene cannot exhaust the interpreter's stack
    stack = [(form, obj)]
    while stack:
        form, obj = stack.pop()
        env = obj.env
        form.type = env.type
        form.parent_name = scene.parent_name(obj, parents)
        for key, default in DEFAULTS:
            if key in env.transformation:
                vec = env.transformation[key]
                form.values.extend([vec.x, vec.y, vec.z])
            else:
                form.values.extend([default] * 3)
        form.values.append(len(children[obj.id]))
        form.words.extend([env.name, env.type, obj.member or "", obj.label()])
        if deep:
            pending = []
            for child in children[obj.id]:
                if child not in seen:
                    seen.add(child)
                    pending.append((form.subforms.add(), scene.objects[child]))
            stack.extend(reversed(pending))


def form_reply(scene, qobj):
    """The one reply to a form query; see the README (Form queries)."""
    query = qobj.form
    reply = Qobj(id=qobj.id, type=qobj.type, name=qobj.name, opcode=RETURN)
    form = reply.form
    form.SetInParent()
    tree = scene.tree()
    deep = query.has_subform_data
    if query.type in ("", "scene"):
        roots = tree[2]
        form.type = "scene"
        form.values.extend([len(scene.objects), scene.panels(), len(roots), 1.0 if scene.window_open else 0.0])
        form.words.extend(scene.objects[r].env.name for r in roots)
        if deep:
            seen = set(roots)
            for root in roots:
                _describe(scene, form.subforms.add(), scene.objects[root], tree, True, seen)
    else:
        obj = find(scene, query.type)
        if obj is None:
            form.type = query.type
        else:
            _describe(scene, form, obj, tree, deep, {obj.id})
    form.has_subform_data = deep
    return reply
