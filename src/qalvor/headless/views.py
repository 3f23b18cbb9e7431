"""The JSON views of the scene: CONTROL `scene`, and the scene part of the summary."""
from google.protobuf import json_format

from qalvor.proto import opcode_msg

from . import checks


def opcode_name(value):
    """The opcode's name, or its number when it is none of the enum's values."""
    try:
        return opcode_msg.Opcode.Name(value)
    except ValueError:
        return value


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


def payload_json(obj):
    out = message_json(obj.payload)
    if obj.images is not None:
        out["np_array"] = [checks.npy_summary(image) for image in obj.images]
    return out


def object_view(scene, obj, tree):
    parents, children = tree[0], tree[1]
    env = obj.env
    view = {
        "id": env.id,
        "type": env.type,
        "name": env.name,
        "opcode": opcode_name(env.opcode),
        "member": obj.member,
        "payload": payload_json(obj) if obj.member else None,
        "transformation": {k: [v.x, v.y, v.z, v.w] for k, v in sorted(env.transformation.items())},
        "panel_id": env.panel_id.value if env.HasField("panel_id") else None,
        "to_panel": env.to_panel,
        "parent": parents[env.id],
        "parent_name": scene.parent_name(obj, parents),
        "children": children[env.id],
        "filepath": list(env.filepath),
        "debug": obj.debug,
        "debug_record": message_json(env.debug) if obj.debug else None,
        "sends": obj.sends,
    }
    if obj.model is not None:
        view["model"] = obj.model.view()
    return view


def scene_view(scene):
    tree = scene.tree()
    return {
        "window_open": scene.window_open,
        "objects": [object_view(scene, obj, tree) for obj in scene.objects.values()],
        "roots": tree[2],
        "commands": [{"id": m.id, "type": m.type, "name": m.name, "filepath": list(m.filepath),
                      "panel_id": m.panel_id.value if m.HasField("panel_id") else None,
                      "to_panel": m.to_panel} for m in scene.commands.values()],
    }


def scene_summary(scene):
    parents, children, roots = scene.tree()[:3]
    types = {}
    for obj in scene.objects.values():
        types[obj.env.type] = types.get(obj.env.type, 0) + 1

    def node(oid):
        env = scene.objects[oid].env
        return {"id": oid, "type": env.type, "name": env.name, "children": []}

    # built without recursion, so a deeply nested scene cannot exhaust the stack
    tree = [node(r) for r in roots]
    stack = list(tree)
    while stack:
        item = stack.pop()
        item["children"] = [node(c) for c in children[item["id"]]]
        stack.extend(item["children"])
    return {
        "window_open": scene.window_open,
        "objects": len(scene.objects),
        "panels": scene.panels(),
        "types": types,
        "tree": tree,
    }
