import core
from studio_checks.studio import StudioCheck


class TriangleBudget(StudioCheck):
    """Configured twice in the project: a hard limit, and a lower one reported as info."""

    class_id = "studio_triangle_budget"
    long_name = "Triangle Budget"
    short_name = "Triangles"
    description = "A mesh stays within the triangle limit."
    category = core.Constants.Check.Category.Mesh

    @staticmethod
    def parameters() -> core.Parameters.Block:
        return core.Parameters.Block(
            core.Parameters.IntRange("limit", minimum=0, maximum=1000000, step=100, value=5000,
                                     label="Triangle limit"))

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        triangles = self.scene().attribute(path, "triangles", 0)
        if triangles > parameters.limit.value:   # a mesh whose data is damaged errs here
            self.fail("%d triangles over %d" % (triangles, parameters.limit.value))
