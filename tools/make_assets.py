"""Write the headless engine's asset scene files (run from the repository root):

    PYTHONPATH=src python3 tools/make_assets.py

Each `.qvr` file is one serialised qalvor.Snapshot (see the README, "Save and
load"). Ids inside a file are local to it; loading gives the objects new ids. No
time stamp is written, so the files come out byte for byte the same every run.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "src"))

from qalvor.proto import qobj_msg, snapshot_msg  # noqa: E402

ASSETS = os.path.join(ROOT, "src", "qalvor", "headless", "assets")


def text(oid, name, words, position=None, color=(1.0, 1.0, 1.0), panel=None):
    q = qobj_msg.Qobj(id=oid, type="Text", name=name)
    q.text.str_text = words
    q.text.color.x, q.text.color.y, q.text.color.z = color
    if position is not None:
        vec = q.transformation["position"]
        vec.x, vec.y, vec.z = position
    if panel is not None:
        q.panel_id.value = panel.id
        q.to_panel = panel.name
    return q


def panel(oid, name, title, width, height):
    q = qobj_msg.Qobj(id=oid, type="Panel", name=name)
    q.panel.name = title
    q.panel.width.value = width
    q.panel.height.value = height
    q.panel.bg_removed.value = True
    return q


def scenes():
    radio = panel(1, "xai_radio_buttons", "XAI", 1.0, 0.2)
    return {
        "forms/components/panel/animate_border.qvr": [
            text(1, "animate_border", "animate_border", color=(0.2, 0.6, 1.0)),
        ],
        "forms/components/panel/stop_animate_border.qvr": [
            text(1, "stop_animate_border", "stop_animate_border", color=(0.5, 0.5, 0.5)),
        ],
        "forms/components/xai_radio_buttons.qvr": [
            radio,
            text(2, "gradcam", "gradcam", position=(-0.5, 0.0, 0.0), panel=radio),
            text(3, "guided_gradcam", "guided_gradcam", position=(0.5, 0.0, 0.0), panel=radio),
        ],
    }


def main():
    for rel, objects in scenes().items():
        snap = snapshot_msg.Snapshot()
        for q in objects:
            snap.qobj_pack.add().CopyFrom(q)
        path = os.path.join(ASSETS, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(snap.SerializeToString(deterministic=True))
        print("wrote %s (%d objects)" % (os.path.relpath(path, ROOT), len(objects)))


if __name__ == "__main__":
    main()
