"""A small scene: a panel holding a title, a picture and an array, laid out on a grid.

    python examples/demo.py

Finds the engine through QALVOR_ENGINE (host:port) or at 127.0.0.1:7391; when none
answers there, starts the headless engine (and stops it again at the end). Prints
what the engine holds once the scene is built.
"""
import json

import numpy as np

import qalvor
from qalvor.array_codec import grid
from qalvor.headless.client import control
from qalvor.utils import remap


def build_scene(qcontext):
    qpanel = qcontext.panel("demo_panel", 0.5, 0.6, 0.05, 0.2, navigation="", has_border=True)
    qpanel.set_background_color((0.02, 0.02, 0.05)).set_background_alpha(1).update()

    qtxt = qcontext.text("qalvor demo").font("roboto-mono-bold").font_size(0.3).color((0.9, 0.9, 0.9))
    qtxt.align("center").send_to(qpanel)

    # a 32 x 32 colour ramp as the picture
    ramp = np.linspace(0, 1, 32, dtype=np.float32)
    picture = np.stack([np.tile(ramp, (32, 1)), np.tile(ramp[:, None], (1, 32)), np.full((32, 32), 0.5, np.float32)],
                       axis=-1)
    qimg = qcontext.image(remap(picture)).send_to(qpanel)

    qarr = qcontext.numpy(np.arange(12, dtype=np.float32).reshape(3, 4)).send_to(qpanel)

    # one row of three cells, 1.5 units apart; grid() places and sends each object
    grid([qtxt, qimg, qarr], cell_width=1.5, num_columns=3, origin=(-1.5, 0, 0))
    return qpanel, [qtxt, qimg, qarr]


def describe(obj):
    """One line for an object the engine holds."""
    payload = obj["payload"] or {}
    if obj["member"] == "text":
        what = repr(payload.get("str_text", payload.get("num_text", "")))
    elif obj["member"] in ("image", "numpy"):
        arrays = payload.get("np_array", [])
        what = ", ".join("array %s %s" % (tuple(a["npy"]["shape"]), a["npy"]["dtype"]) for a in arrays)
    elif obj["member"] == "panel":
        what = "title %r, %.2f x %.2f of the screen" % (payload.get("name"), payload.get("width", 0),
                                                        payload.get("height", 0))
    else:
        what = json.dumps(payload)[:60]
    position = obj["transformation"].get("position")
    where = " at (%g, %g, %g)" % tuple(position[:3]) if position else ""
    return "%s %s%s: %s" % (obj["type"], obj["name"], where, what)


def print_scene(scene):
    by_id = {o["id"]: o for o in scene["objects"]}

    def show(oid, depth):
        print("  " * depth + "- " + describe(by_id[oid]))
        for child in by_id[oid]["children"]:
            show(child, depth + 1)

    print("The engine holds %d objects (window %s):" % (len(by_id), "open" if scene["window_open"] else "closed"))
    for root in scene["roots"]:
        show(root, 1)


def main():
    qcontext = qalvor.Context().launch()
    started = qcontext.engine_process is not None
    host, port = str(qcontext.host), int(qcontext.port)
    print("qalvor %s, engine at %s:%d%s" % (qalvor.__version__, host, port, " (started here)" if started else ""))
    try:
        build_scene(qcontext)
        qcontext.socket.control('{"cmd": "ping"}')  # everything sent on the link has been applied
        print_scene(control(host, port, "scene")["scene"])
        problems = control(host, port, "problems")["problems"]
        print("problems: %s" % ("none" if not problems else "; ".join(p["problem"] for p in problems)))
    finally:
        qcontext.disconnect()
        if started:
            control(host, port, "shutdown")
            qcontext.engine_process.wait(10)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main())
