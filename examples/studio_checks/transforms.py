import core
from studio_checks.studio import StudioCheck


class FrozenTransforms(StudioCheck):
    """Meshes sit at their parent's origin with no rotation and unit scale."""

    class_id = "studio_frozen_transforms"
    long_name = "Frozen Transforms"
    short_name = "Transforms"
    description = "A mesh has zero translation and rotation and a scale of 1; the fix freezes it."
    category = core.Constants.Check.Category.Object
    sort_index = 1

    IDENTITY = {"translate": [0, 0, 0], "rotate": [0, 0, 0], "scale": [1, 1, 1]}

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        scene = self.scene()
        if scene.types.get(path) != "mesh":
            return
        wrong = [name for name, value in self.IDENTITY.items()
                 if list(scene.attribute(path, name, value)) != value]
        if wrong:
            self.could_be_fixed = True
            self.fail(*wrong)

    def fix_result(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        scene = self.scene()
        for name in self.result:
            scene.set_attribute(path, name, list(self.IDENTITY[name]))
