"""The studio's own check base: checks of the example derive from it."""
import core
from scene_file import SceneFile


class StudioCheck(core.Check.Base):
    """Gives checks the open scene; not a check itself."""

    @staticmethod
    def scene():
        return SceneFile.current

    def fail(self, *offenders):
        self.result.extend(offenders)
        raise core.Error.ValidationError()

    def result_message(self):
        if not self.result:
            return ""
        return ", ".join(str(item) for item in self.result)
