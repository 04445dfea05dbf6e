"""Scanning a generated selection into the buffer, against the snapshot upload of the same scene.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_scan.py [objects]

The scene holds assets of about 10,000 objects each (a geometry group of part groups
with meshes, a rig group with a joint and controls); the pattern has 20 rules. The
scan (`Scene._Scanner.upload_buffer`) uploads the selection's hierarchies into the
snapshot, claims and validates each asset against the pattern and builds its joints;
it is timed with the pattern's expressions written plainly and with anchors (the asset
name captured at the top and demanded by every mesh and control name). Figures are
medians of several runs: "scan" starts from an empty buffer (its list is emptied between
runs, untimed), "rescan" replaces the buffer the previous scan stored (every stored joint
leaves through the host's hook first). The ratio is to one upload of the same hierarchies
into an emptied snapshot, which is the upload a scan pays (the scan empties the snapshot
with the buffer before it uploads); an upload over the snapshot's previous content of the
same scene ("refill") is faster still, and printed for reference.
The scan is run at a tenth of the size too, to show how it grows with the object count, and
over a deep scene of that size: one asset with a chain of joints (see `generate_deep`).
"""
import gc
import os
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402
from support import patterns  # noqa: E402
from support.fake_operator import FakeOperator, FakeScene  # noqa: E402
from figures import clock, figure  # noqa: E402

TYPE = core.Constants.Scene.Type
PARTS = ["body", "head", "arm", "leg", "hand", "foot", "tail"]
ASSET_SIZE = 10_000
RUNS = 5


def generate(total):
    """Assets of ASSET_SIZE objects (the last one smaller) until `total` objects."""
    scene = FakeScene()
    index = 0
    while len(scene) < total:
        size = min(ASSET_SIZE, total - len(scene))
        if size < 20:
            break
        asset = "asset%d" % index
        root = scene.add(asset, TYPE.Transform)
        rig = scene.add("rig", TYPE.Transform, root)
        scene.add("root_jnt", TYPE.Locator, rig)
        for c in range(16):
            scene.add("%s_ctrl_%d" % (asset, c), TYPE.Locator, rig)
        geo = scene.add("geo", TYPE.Transform, root)
        left = size - 20
        g = 0
        while left > 1:
            part = PARTS[g % len(PARTS)]
            group = scene.add("%s%d" % (part, g), TYPE.Transform, geo)
            meshes = min(99, left - 1)
            for m in range(meshes):
                scene.add("%s_%s_%d" % (asset, part, m), TYPE.Mesh, group)
            left -= meshes + 1
            g += 1
        index += 1
    return scene


def generate_deep(total):
    """One asset of `total` objects whose joint has a chain of joints below it, each the
    only child of the one above (a skeleton's spine). The pattern has no rule for them, so
    the scan walks and matches the whole chain and claims nothing."""
    scene = FakeScene()
    root = scene.add("asset0", TYPE.Transform)
    rig = scene.add("rig", TYPE.Transform, root)
    parent = scene.add("root_jnt", TYPE.Locator, rig)
    geo = scene.add("geo", TYPE.Transform, root)
    group = scene.add("body0", TYPE.Transform, geo)
    scene.add("asset0_body_0", TYPE.Mesh, group)
    g = 0
    while len(scene) < total:
        parent = scene.add("jnt%d" % g, TYPE.Locator, parent)
        g += 1
    return scene


def pattern(anchors):
    """20 rules: asset, rig, root joint, controls, geo, lod, 7 part groups and their meshes."""
    asset_name = "<asset:asset\\d+>" if anchors else "asset\\d+"
    prefix = "<asset>" if anchors else "asset\\d+"
    rule = patterns.rule
    rig = (rule("rig", "rig$", [TYPE.Transform]), [
        rule("root_jnt", "root_jnt$", [TYPE.Locator]),
        rule("ctrl", prefix + "_ctrl_\\d+$", [TYPE.Locator], 0, 999),
    ])
    parts = [(rule(p, p + "\\d+$", [TYPE.Transform], 0, 999),
              [rule(p + "_mesh", "%s_%s_\\d+$" % (prefix, p), [TYPE.Mesh], 1, 999)])
             for p in PARTS]
    geo = (rule("geo", "geo$", [TYPE.Transform]), parts)
    lod = rule("lod", "lod\\d*$", [TYPE.LodGroup], 0, 1)
    top = (rule("asset", asset_name, [TYPE.Transform], 1, 1), [rig, geo, lod])
    rec = patterns.record(top)
    assert len(rec.rules) == 20
    return rec


def median(fn, runs=RUNS, setup=None):
    times = []
    for _ in range(runs):
        if setup:
            setup()
        gc.collect()
        start = clock()
        fn()
        times.append(clock() - start)
    return statistics.median(times)


class Quiet(FakeOperator):
    """The fake host without its call log; the scan hooks do nothing, and the stored buffer
    is kept as it is handed over (a host's own file writing is not the scan's cost)."""

    def embed_filedata(self, data):
        self.kept = data

    def erase_filedata(self):
        self.kept = None

    def postscript_scan_append(self, joint):
        pass

    def postscript_scan_remove(self, joint):
        pass


def measure(scene, anchors, loads=True):
    op = Quiet(scene, log=False)
    roots = list(scene.top)
    op.selection = list(roots)
    virtual = core.Scene._Virtual(op)
    hierarchy = core._Hierarchy(virtual, [])
    hierarchy.pattern.set(pattern(anchors))
    buffer = core.Scene._Buffer(op, virtual, hierarchy)
    scanner = core.Scene._Scanner(None, op, virtual, hierarchy, buffer, core._CallBacks())

    def scan():
        assert scanner.upload_buffer() is loads

    scan()
    assert len(buffer.get()) == (len(roots) if loads else 0), (len(buffer.get()), len(roots))
    t_refill = median(lambda: virtual.upload(roots))
    t_upload = median(lambda: virtual.upload(roots), setup=virtual.offload)
    t_rescan = median(scan)
    t_scan = median(scan, setup=buffer._data.clear)
    return len(scene), t_upload, t_refill, t_scan, t_rescan


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    sys.setrecursionlimit(max(10_000, sys.getrecursionlimit()))
    row = ("%-8s %7d objects  upload %6.1f ms (refill %6.1f)  scan %6.1f ms (x%.2f)"
           "  rescan %6.1f ms (x%.2f)")
    results = {}
    for anchors in (False, True):
        label = "anchors" if anchors else "plain"
        for n in (total // 10, total):
            count, t_upload, t_refill, t_scan, t_rescan = measure(generate(n), anchors)
            results[(anchors, n)] = (t_scan, t_upload)
            print(row % (label, count, t_upload * 1e3, t_refill * 1e3, t_scan * 1e3,
                         t_scan / t_upload, t_rescan * 1e3, t_rescan / t_upload))
            figure("%s %d scan" % (label, n), t_scan)
            figure("%s %d rescan" % (label, n), t_rescan)
            figure("%s %d upload" % (label, n), t_upload)
        (big, big_upload), (small, small_upload) = results[(anchors, total)], results[
            (anchors, total // 10)]
        print("%-8s 10x objects: scan %.1fx time, upload %.1fx time"
              % (label, big / small, big_upload / small_upload))
    count, t_upload, t_refill, t_scan, t_rescan = measure(generate_deep(total // 10), False, False)
    print(row % ("deep", count, t_upload * 1e3, t_refill * 1e3, t_scan * 1e3,
                 t_scan / t_upload, t_rescan * 1e3, t_rescan / t_upload))
    figure("deep %d scan" % (total // 10), t_scan)
    figure("deep %d rescan" % (total // 10), t_rescan)


if __name__ == "__main__":
    main()
