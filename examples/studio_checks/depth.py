import core
from studio_checks.studio import StudioCheck


class HierarchyDepth(StudioCheck):
    """Runs once on the whole scene file."""

    class_id = "studio_hierarchy_depth"
    long_name = "Hierarchy Depth"
    short_name = "Depth"
    description = "No object of the scene lies deeper than the allowed number of levels."
    category = core.Constants.Check.Category.Scene
    scene_oriented = True

    @staticmethod
    def parameters() -> core.Parameters.Block:
        return core.Parameters.Block(
            core.Parameters.IntRange("max_depth", minimum=1, maximum=32, value=4,
                                     label="Deepest level"))

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        scene = self.scene()
        limit = parameters.max_depth.value
        deep = [p for p in scene.types if scene.depth(p) > limit]
        if deep:
            self.could_be_selected = True
            self.fail(*deep)

    def result_message(self) -> str:
        if not self.result:
            return ""
        return "%d objects lie too deep, the first %s" % (len(self.result), self.result[0])

    def select_result(self) -> None:
        self.scene().selection = list(self.result)
