import core


class BlenderCheck(core.Check.Base):
    """The base of the Blender test's checks (not itself a check)."""

    @staticmethod
    def object_of(path):
        import bpy

        return bpy.data.objects.get(path.replace("/", "|").split("|")[-1])
