"""Writes assets_scene.json, the example's scene of a few hundred objects.

Sixty props, each a transform "Prop_<Name>" over its LOD meshes and, for most, a
collision mesh, plus a set-dressing hierarchy that nests deeper than the studio
allows and a few stray objects. A handful of objects carry the faults that the
example's checks find: unfrozen transforms (fixable), names with spaces or dots,
meshes over the triangle budget, one mesh with damaged data. Run it again to regenerate the file; it is
deterministic.
"""
import json
import os

NAMES = """Chair Table Lamp Barrel Crate Shelf Stool Bench Bottle Vase Sofa Desk Bed Door
Window Fence Gate Cart Wagon Anvil Bucket Basket Candle Clock Mirror Rug Chest Wardrobe
Cabinet Drawer Pillow Blanket Kettle Teapot Plate Bowl Cup Jug Pan Pot Stove Oven Sink
Bathtub Toilet Towel Broom Mop Ladder Hammer Saw Axe Shovel Rake Hoe Sickle Scythe Plow
Trough Well""".split()

FAULTY_NAME = {17: (1, "_LOD1 copy"), 41: (0, "_LOD0.001")}  # prop index: (lod, suffix)


def mesh(triangles, translate=(0, 0, 0), scale=(1, 1, 1)):
    return {"type": "mesh", "attributes": {
        "translate": list(translate), "rotate": [0, 0, 0], "scale": list(scale),
        "triangles": triangles}}


def prop(index, name):
    children = {}
    lods = 3 if index % 4 else 2
    for lod in range(lods):
        triangles = 1600 >> lod
        if lod == 0 and index % 13 == 6:
            triangles = 6400          # over both budgets: fail, and info
        elif lod == 0 and index % 5 == 2:
            triangles = 3200          # over the soft budget only: info
        translate = (0.5, 0, 0) if lod == 0 and index % 11 == 5 else (0, 0, 0)
        scale = (1.5, 1.5, 1.5) if lod == 1 and index % 7 == 3 else (1, 1, 1)
        if lod == 2 and index == 47:
            triangles = None          # damaged mesh data: the budget check errs on it
        faulty_lod, faulty_suffix = FAULTY_NAME.get(index, (None, None))
        suffix = faulty_suffix if lod == faulty_lod else f"_LOD{lod}"
        children[name + suffix] = mesh(triangles, translate, scale)
    if index % 6:
        children[f"{name}_Collision"] = mesh(24)
    if index == 29:
        children["Cube"] = mesh(12)     # a stray object: this prop does not match the pattern
    return {"type": "transform", "attributes": {"translate": [index * 2.0, 0, 0]},
            "children": children}


def set_dressing():
    def shelf(row):
        return {"type": "transform", "children": {
            f"Books_{row}_{i}": {"type": "transform", "children": {
                f"Book_{row}_{i}_{j}": mesh(8) for j in range(3)}} for i in range(2)}}

    rows = {f"Row_{r}": {"type": "transform", "children": {f"Shelf_{r}": shelf(r)}}
            for r in range(3)}
    return {"type": "transform", "children": {
        "Block_A": {"type": "transform", "children": rows}}}


def scene():
    objects = {f"Prop_{name}": prop(i, name) for i, name in enumerate(NAMES)}
    objects["Set_Dressing"] = set_dressing()
    objects["Camera_Main"] = {"type": "locator"}
    return {"objects": objects,
            "selection": [f"|Prop_{name}" for name in NAMES],
            "data": []}


def count(objects):
    return sum(1 + count(entry.get("children", {})) for entry in objects.values())


if __name__ == "__main__":
    content = scene()
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets_scene.json")
    with open(path, "w", encoding="utf-8") as file:
        json.dump(content, file, indent=1)
        file.write("\n")
    print(f"{path}: {count(content['objects'])} objects")
