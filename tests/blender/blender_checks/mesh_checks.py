import re

import core
from blender_checks.base import BlenderCheck


class MeshHasFaces(BlenderCheck):
    class_id = "blender_mesh_has_faces"
    long_name = "Mesh Has Faces"
    short_name = "Faces"
    description = "A mesh object holds at least one face."
    category = core.Constants.Check.Category.Mesh

    def check(self, path, parameters):
        obj = self.object_of(path)
        if obj is None or obj.type != "MESH":
            return
        if len(obj.data.polygons) == 0:
            self.result.append(path)
            raise core.Error.ValidationError()


class LodSuffix(BlenderCheck):
    class_id = "blender_lod_suffix"
    long_name = "LOD Suffix"
    short_name = "LOD"
    description = "A mesh name ends in _LOD and a digit."
    category = core.Constants.Check.Category.Object

    def check(self, path, parameters):
        name = path.split("|")[-1]
        if not re.search(r"_LOD\d$", name):
            self.result.append(path)
            raise core.Error.ValidationError()


class UnitScale(BlenderCheck):
    class_id = "blender_unit_scale"
    long_name = "Unit Scale"
    short_name = "Scale"
    description = "The object's scale is 1 on every axis; the fix resets it."
    category = core.Constants.Check.Category.Object

    def check(self, path, parameters):
        obj = self.object_of(path)
        if obj is not None and any(abs(v - 1.0) > 1e-6 for v in obj.scale):
            self.could_be_fixed = True
            self.result.append(path)
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        obj = self.object_of(path)
        obj.scale = (1.0, 1.0, 1.0)
