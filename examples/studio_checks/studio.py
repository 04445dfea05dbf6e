"""The studio's own check base: checks of the example derive from it."""
from typing import NoReturn

import core
from scene_file import SceneFile


class StudioCheck(core.Check.Base):
    """Gives checks the open scene; not a check itself."""

    @staticmethod
    def scene() -> SceneFile:
        scene = SceneFile.current
        if scene is None:
            raise RuntimeError("no scene is open")
        return scene

    def fail(self, *offenders: object) -> NoReturn:
        self.result.extend(offenders)
        raise core.Error.ValidationError()

    def result_message(self) -> str:
        if not self.result:
            return ""
        return ", ".join(str(item) for item in self.result)
