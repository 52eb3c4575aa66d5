"""brief on many threads while another one rewrites the globals it reads: every call returns a
well-formed brief of objects that were bound at some moment, or the NameError of a global that
was missing at that moment."""

import json

from harness import report, run

CALLERS, CALLS = 8, 20000

CHILD = f"""
import json, sys, threading, time
import tarninfra.doctrine as doctrine
from tarninfra.doctrine import brief

sys.setswitchinterval(1e-6)
g = vars(doctrine)
fixed = brief("")["instructions"][1:]
bound = [g["QUALITY_BAR"], g["SOURCE_TIERS"], 42, None]   # everything ever bound, kept alive
seen = {{id(o) for o in bound}}
stop = threading.Event()
rebinds = 0

def bind(name, value):
    seen.add(id(value))
    bound.append(value)
    g[name] = value

def mutate():
    global rebinds
    bar, tiers = g["QUALITY_BAR"], g["SOURCE_TIERS"]
    while not stop.is_set():
        rebinds += 1
        step = rebinds % 32   # a global is missing in two states of the 32
        if step > 7:
            bind("QUALITY_BAR", bar if step % 2 else {{"rule": str(rebinds)}})
        elif step == 0:
            bind("QUALITY_BAR", {{"rule": str(rebinds)}})
        elif step == 1:
            tiers["E"] = str(rebinds)
        elif step == 2:
            tiers.pop("E", None)
        elif step == 3:
            g.pop("QUALITY_BAR", None)
        elif step == 4:
            bind("QUALITY_BAR", bar)
            bind("SOURCE_TIERS", 42)
        elif step == 5:
            g.pop("SOURCE_TIERS", None)
        elif step == 6:
            bind("SOURCE_TIERS", None)
        else:
            bind("SOURCE_TIERS", tiers)

class Slow:
    def __format__(self, spec):
        time.sleep(0)
        return "slow"

streams = ["Leadership & Board", 42, "naïve — 东京", Slow()]
texts = ["Leadership & Board", "42", "naïve — 东京", "slow"]
problems, errors = [], [0]
names = {{"name 'QUALITY_BAR' is not defined", "name 'SOURCE_TIERS' is not defined"}}

def call():
    for i in range({CALLS}):
        k = i % len(streams)
        try:
            r = brief(streams[k])
        except NameError as e:
            errors[0] += 1
            if str(e) not in names:
                problems.append(str(e))
            continue
        if (list(r) != ["stream", "doctrine", "tiers", "instructions"] or r["stream"] is not streams[k]
                or id(r["doctrine"]) not in seen or id(r["tiers"]) not in seen
                or r["instructions"] != [f"Research ONLY the '{{texts[k]}}' topic for the target company.", *fixed]):
            problems.append(repr(r)[:200])

mutator = threading.Thread(target=mutate)
callers = [threading.Thread(target=call) for _ in range({CALLERS})]
mutator.start()
for t in callers:
    t.start()
for t in callers:
    t.join()
stop.set()
mutator.join()
print(json.dumps([problems[:10], errors[0], rebinds]))
"""


def test_briefs_while_the_globals_change():
    problems, name_errors, rebinds = json.loads(run(CHILD).stdout.splitlines()[-1])
    report(
        f"threads: {CALLERS * CALLS} briefs on {CALLERS} threads while the globals changed {rebinds} times "
        f"({name_errors} NameErrors of missing globals)"
    )
    assert problems == []
    assert rebinds > 100 and name_errors > 0  # the calls really did meet the changes
