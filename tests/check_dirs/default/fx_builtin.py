import core


class Base(core.Check.Base):
    pass


class Triangles(Base):
    """Same class id as the user's check: the user's directory comes first and wins."""

    class_id = "fx.triangles"
    long_name = "Built-in Triangles"
    category = "mesh"


class Lods(Base):
    class_id = "fx.lods"
    category = "LOD"
