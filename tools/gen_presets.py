#!/usr/bin/env python3
"""Writes the preset gestures and dances under config/presets/.

Poses are described once, model-independently, as finger flexion (0 straight,
1 fully bent, at the root and at the tip), finger spread (-1 closed up, 0
neutral, 1 fanned out), thumb abduction (0 against the palm, 1 spread away)
and thumb opposition (0 in the plane of the palm, 1 turned towards the
fingers), plus the wrist (-1..1). Each model's joints are then filled from
that description, normalised 0..1 of the joint's range:

* byte-range hands (R2, R3, R4, R5, T2, T3, T4, T8): 1 is the extended, open
  position the descriptors use as default, 0 the flexed one;
* R7 and T6, whose ranges are angles from the straight finger: 0 is straight,
  1 fully flexed; signed side swings and the wrist are neutral at 0.5.

T8 takes full position vectors, so every step carries all of its 20 joints.

Run from the repository root: python3 tools/gen_presets.py
"""
import json
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
FINGERS = ["index", "middle", "ring", "pinky"]


def clamp(v):
    return max(0.0, min(1.0, v))


def r(v):
    v = round(clamp(v), 3)
    return int(v) if v == int(v) else v


# ---------------------------------------------------------------- poses

def finger(root, tip, spread=0.0):
    return {"root": root, "tip": tip, "spread": spread}


STRAIGHT = finger(0.0, 0.0)
BENT = finger(1.0, 1.0)

THUMB_OPEN = {"root": 0.0, "tip": 0.0, "abd": 1.0, "rot": 0.0}
THUMB_TUCKED = {"root": 0.6, "tip": 0.6, "abd": 0.2, "rot": 0.8}   # folded over bent fingers
THUMB_FIST = {"root": 0.75, "tip": 0.7, "abd": 0.3, "rot": 0.7}    # wrapped over the fist
THUMB_IN = {"root": 0.5, "tip": 0.4, "abd": 0.0, "rot": 0.9}       # laid into the palm ("4")


def pose(thumb, index=BENT, middle=BENT, ring=BENT, pinky=BENT, wrist=0.0):
    return {"thumb": thumb, "index": index, "middle": middle, "ring": ring, "pinky": pinky,
            "wrist": wrist}


def pinch(target, depth=1.0):
    """Thumb tip meets the tip of one finger; the others stay extended."""
    reach = {"index": (0.45, 0.4, 0.6, 0.85), "middle": (0.5, 0.45, 0.5, 0.95),
             "ring": (0.6, 0.5, 0.35, 1.0), "pinky": (0.7, 0.55, 0.2, 1.0)}[target]
    troot, ttip, tabd, trot = reach
    thumb = {"root": troot * depth, "tip": ttip * depth, "abd": 1 - (1 - tabd) * depth, "rot": trot * depth}
    fingers = {f: STRAIGHT for f in FINGERS}
    fingers[target] = finger(0.55 * depth, 0.45 * depth)
    return pose(thumb, **fingers)


POSES = {
    "open": pose(THUMB_OPEN, STRAIGHT, STRAIGHT, STRAIGHT, STRAIGHT),
    "5": pose(THUMB_OPEN, finger(0, 0, 0.6), finger(0, 0, 0.2), finger(0, 0, 0.4), finger(0, 0, 0.7)),
    "1": pose(THUMB_TUCKED, index=STRAIGHT),
    "2": pose(THUMB_TUCKED, index=finger(0, 0, 0.2), middle=finger(0, 0, 0.1)),
    "3": pose(THUMB_TUCKED, index=finger(0, 0, 0.2), middle=STRAIGHT, ring=finger(0, 0, 0.2)),
    "4": pose(THUMB_IN, finger(0, 0, 0.2), STRAIGHT, finger(0, 0, 0.1), finger(0, 0, 0.2)),
    # Six: thumb and little finger out, the rest folded.
    "6": pose(THUMB_OPEN, pinky=finger(0, 0, 0.5)),
    # Seven: thumb, index and middle tips pinched together.
    "7": pose({"root": 0.45, "tip": 0.35, "abd": 0.6, "rot": 0.9},
              index=finger(0.5, 0.4, -0.2), middle=finger(0.5, 0.4, -0.3)),
    # Eight: thumb and index spread apart like an L.
    "8": pose(THUMB_OPEN, index=finger(0, 0, 0.3)),
    # Nine: index raised and hooked at the tip.
    "9": pose(THUMB_TUCKED, index=finger(0.15, 0.9)),
    "ok": pose({"root": 0.45, "tip": 0.4, "abd": 0.6, "rot": 0.9},
               index=finger(0.55, 0.5), middle=finger(0, 0, 0.1), ring=finger(0, 0, 0.3),
               pinky=finger(0, 0, 0.5)),
    # Yes: a wide V.
    "Yes": pose({"root": 0.5, "tip": 0.5, "abd": 0.3, "rot": 0.6},
                index=finger(0, 0, 0.9), middle=finger(0, 0, 0.8), wrist=-0.2),
    # Yo: thumb, index and little finger out.
    "Yo": pose(THUMB_OPEN, index=finger(0, 0, 0.3), pinky=finger(0, 0, 0.6), wrist=0.2),
    "fist": pose(THUMB_FIST),
    "half": pose({"root": 0.3, "tip": 0.3, "abd": 0.6, "rot": 0.4},
                 finger(0.5, 0.5), finger(0.5, 0.5), finger(0.5, 0.5), finger(0.5, 0.5)),
    # Holding a pipette: fingers wrapped round the barrel, thumb up on the plunger.
    "grip": pose({"root": 0.1, "tip": 0.1, "abd": 0.5, "rot": 0.3},
                 finger(0.7, 0.6), finger(0.75, 0.65), finger(0.8, 0.7), finger(0.85, 0.75)),
    "press": pose({"root": 0.7, "tip": 0.5, "abd": 0.5, "rot": 0.35},
                  finger(0.7, 0.6), finger(0.75, 0.65), finger(0.8, 0.7), finger(0.85, 0.75)),
    "pinch_index": pinch("index"),
    "pinch_middle": pinch("middle"),
    "pinch_ring": pinch("ring"),
    "pinch_pinky": pinch("pinky"),
}


def with_wrist(name, wrist):
    p = dict(POSES[name])
    p["wrist"] = wrist
    return p


def fold_from_pinky(n):
    """The little finger first, then ring, middle, index, then the thumb."""
    order = ["pinky", "ring", "middle", "index"]
    fingers = {f: (BENT if i < n else STRAIGHT) for i, f in enumerate(order)}
    thumb = THUMB_FIST if n > 4 else THUMB_OPEN
    return pose(thumb, **fingers)


# ---------------------------------------------------------------- models

def load_descriptors():
    out = {}
    d = os.path.join(ROOT, "config", "descriptors")
    for name in sorted(os.listdir(d)):
        if name.endswith(".json"):
            with open(os.path.join(d, name), encoding="utf-8") as f:
                desc = json.load(f)
            out[desc["model"]] = desc
    return out


def bend1(f):
    return (f["root"] + f["tip"]) / 2


def byte6(p):
    th = p["thumb"]
    v = {"thumb": 1 - bend1(th), "thumb_rot": 1 - th["rot"]}
    for f in FINGERS:
        v[f] = 1 - bend1(p[f])
    return v


def byte10(p):
    v = byte6(p)
    for f in ["index", "ring", "pinky"]:
        v[f + "_swing"] = max(0.0, p[f]["spread"])
    v["thumb_swing"] = 1 - p["thumb"]["abd"]
    return v


def t4(p):
    v = byte6(p)
    v["thumbswing"] = p["thumb"]["abd"]
    return v


def r5(p):
    th = p["thumb"]
    v = {"thumb_roll": 1 - th["rot"], "thumb_yaw": th["abd"],
         "thumb_root1": 1 - th["root"], "thumb_tip": 1 - th["tip"]}
    for f in FINGERS:
        v[f + "_yaw"] = 0.5 + 0.3 * p[f]["spread"]
        v[f + "_root1"] = 1 - p[f]["root"]
        v[f + "_tip"] = 1 - p[f]["tip"]
    return v


def t8(p):
    th = p["thumb"]
    v = {"roll_0": 0.25 + 0.5 * th["abd"], "yaw_0": 0.2 + 0.7 * th["rot"],
         "root1_0": 1 - th["root"], "tip_0": 1 - th["tip"]}
    for i, f in enumerate(FINGERS, start=1):
        s = p[f]["spread"]
        v["yaw_%d" % i] = 0.2 + (0.6 * s if s > 0 else 0.2 * s)
        v["root1_%d" % i] = 1 - p[f]["root"]
        v["root2_%d" % i] = 1 - p[f]["tip"]
        v["tip_%d" % i] = 1 - 0.8 * p[f]["tip"]
    return v


def r7(p):
    th = p["thumb"]
    return {
        "j1": th["root"], "j2": th["tip"], "j3": 1 - th["abd"], "j4": th["rot"],
        "j5": 0.5 + 0.3 * p["ring"]["spread"], "j6": p["ring"]["tip"], "j7": p["ring"]["root"],
        "j8": p["middle"]["root"], "j9": p["middle"]["tip"],
        "j10": p["pinky"]["root"], "j11": p["pinky"]["tip"], "j12": 0.5 + 0.3 * p["pinky"]["spread"],
        "j13": 0.5 + 0.3 * p["middle"]["spread"], "j14": 0.5 + 0.3 * p["index"]["spread"],
        "j15": p["index"]["root"], "j16": p["index"]["tip"], "j17": 0.5 + 0.4 * p["wrist"],
    }


def t6(p):
    th = p["thumb"]
    v = {"m1": th["root"], "m2": th["tip"], "m3": 1 - th["abd"], "m4": th["rot"]}
    n = 5
    for f in FINGERS:
        v["m%d" % n] = 0.5 + 0.3 * p[f]["spread"]
        v["m%d" % (n + 1)] = p[f]["root"]
        v["m%d" % (n + 2)] = p[f]["tip"]
        n += 3
    return v


MAPPERS = {"R2": byte6, "T2": byte6, "T3": byte6, "R3": byte10, "R4": byte10, "T4": t4,
           "R5": r5, "T8": t8, "R7": r7, "T6": t6}


def values(model, p, descs):
    raw = MAPPERS[model](p)
    ids = [j["id"] for j in descs[model]["joints"]]
    assert set(raw) == set(ids), (model, sorted(set(raw) ^ set(ids)))
    return {k: r(raw[k]) for k in sorted(raw)}


# ---------------------------------------------------------------- writing

def write(path, obj):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=2)
        f.write("\n")


GESTURES = [("1", "1"), ("2", "2"), ("3", "3"), ("4", "4"), ("5", "5"), ("6", "6"), ("7", "7"),
            ("8", "8"), ("9", "9"), ("Yes", "Yes"), ("Yo", "Yo"), ("ok", "ok"), ("握拳_Fist", "fist")]

ALL = ["R2", "R3", "R4", "R5", "R7", "T2", "T3", "T4", "T6", "T8"]


def gestures(descs):
    d = os.path.join(ROOT, "config", "presets", "gestures")
    os.makedirs(d, exist_ok=True)
    for name, key in GESTURES:
        models = {m: {"steps": [{"values": values(m, POSES[key], descs), "holdMs": 500}]} for m in ALL}
        write(os.path.join(d, name + ".json"), {"name": name, "models": models})


def steps(model, seq, descs):
    """seq: list of (pose or pose name, duration in ms)."""
    out = []
    for p, ms in seq:
        if isinstance(p, str):
            p = POSES[p]
        out.append({"values": values(model, p, descs), "durationMs": ms})
    return out


def shared(seq, after=None):
    def build(model, descs):
        m = {"steps": steps(model, seq, descs)}
        if after:
            m["afterRound"] = after
        return m
    return build


def by_side(sides, after=None):
    def build(model, descs):
        m = {"stepsBySide": {side: steps(model, seq, descs) for side, seq in sides.items()}}
        if after:
            m["afterRound"] = after
        return m
    return build


def empty(model, descs):
    return {}


COUNTDOWN = [("5", 1000), ("4", 1000), ("3", 1000), ("2", 1000), ("1", 1000), ("fist", 1200)]
COUNTUP = [("1", 800), ("2", 800), ("3", 800), ("4", 800), ("5", 800), ("6", 800), ("7", 800),
           ("8", 800), ("9", 800), ("fist", 1000)]
LOOP = [("1", 600), ("2", 600), ("3", 600), ("4", 600), ("5", 600)]
TOUCH = [("open", 600), ("pinch_index", 700), ("open", 400), ("pinch_middle", 700), ("open", 400),
         ("pinch_ring", 700), ("open", 400), ("pinch_pinky", 700), ("open", 600)]
# The same beats for every model, so hands of different models stay in step.
WRC = [("open", 800), ("fist", 800), ("1", 600), ("2", 600), ("3", 600), ("ok", 800), ("Yo", 800),
       ("Yes", 800), ("5", 1000)]
WAIC_RIGHT = [("5", 800), ("fist", 800), ("Yes", 1000), ("ok", 1000), ("Yo", 1000), ("half", 600),
              ("5", 1000)]
# The left hand answers the right: the same beats, the signs swapped.
WAIC_LEFT = [("5", 800), ("fist", 800), ("ok", 1000), ("Yes", 1000), ("Yo", 1000), ("half", 600),
             ("5", 1000)]
R7_ONLY = [(with_wrist("open", 0.0), 800), (with_wrist("5", -0.8), 900), (with_wrist("5", 0.8), 900),
           (with_wrist("5", 0.0), 600), (pinch("index"), 700), (pinch("middle"), 700),
           (pinch("ring"), 700), (pinch("pinky"), 700), (with_wrist("Yo", 0.5), 1000),
           (with_wrist("fist", -0.5), 900), (with_wrist("open", 0.0), 800)]
BIONIC = [(fold_from_pinky(n), 500) for n in range(0, 6)] + \
         [(fold_from_pinky(n), 500) for n in range(4, -1, -1)] + [("ok", 1000), ("5", 800)]
PIPETTE = [("open", 1000), ("grip", 1200), ("press", 800), ("grip", 800), ("press", 800),
           ("grip", 1000), ("open", 1000)]

DANCES = [
    ("R7专属组合舞_R7Exclusive", {"R7": shared(R7_ONLY)}),
    ("WRC", dict({m: shared(WRC) for m in ALL if m not in ("R2", "T4", "R4", "T8")},
                 R2=empty, T4=empty, R4=empty, T8=by_side({"right": WRC}))),
    ("waic", dict({m: shared(WAIC_RIGHT) for m in ALL if m not in ("T4", "T8")},
                  T8=by_side({"left": WAIC_LEFT, "right": WAIC_RIGHT}))),
    ("仿生手_BionicHand", {"T3": shared(BIONIC)}),
    ("倒计时_Countdown", {m: shared(COUNTDOWN) for m in ALL}),
    ("对指", dict({m: shared(TOUCH) for m in ALL if m not in ("T4", "T8")},
                T8=by_side({"left": TOUCH}))),
    ("循环1-5_Loop1-5", {m: shared(LOOP, "hold") for m in ALL}),
    ("正计时_CountUp", {m: shared(COUNTUP) for m in ALL}),
    ("移液枪_Pipette", {"T2": shared(PIPETTE, "hold")}),
]


def dances(descs):
    d = os.path.join(ROOT, "config", "presets", "dances")
    os.makedirs(d, exist_ok=True)
    for name, models in DANCES:
        out = {name_m: build(name_m, descs) for name_m, build in sorted(models.items())}
        write(os.path.join(d, name + ".json"), {"name": name, "models": out})


if __name__ == "__main__":
    descs = load_descriptors()
    gestures(descs)
    dances(descs)
