"""A check author's own base class and checks built on it."""
import core


class StudioCheck(core.Check.Base):
    """Derives from the base alone: a base for checks, never a check itself."""

    category = "Mesh"

    def check(self, path, parameters):
        pass


class Triangles(StudioCheck):
    class_id = "fx.triangles"
    long_name = "Triangulated Faces"
    short_name = "Triangles"
    sort_index = 2


class Ngons(StudioCheck):
    class_id = "fx.ngons"
    short_name = "N-gons"
    category = "mesh"
    sort_index = 1

    @staticmethod
    def parameters():
        return core.Parameters.Block(core.Parameters.IntRange(attr_name="sides", value=4))


class Mixin:
    pass


class Shared(Mixin, core.Check.Base):
    """Derives from the base and one other class: a check."""

    class_id = "fx.shared"
    category = "object"
