import re

import core
from studio_checks.studio import StudioCheck

ALLOWED = re.compile(r"[A-Za-z0-9_]+\Z")


class NameCharacters(StudioCheck):
    class_id = "studio_name_characters"
    long_name = "Name Characters"
    short_name = "Names"
    description = "Object names hold only Latin letters, digits and underscores."
    category = core.Constants.Check.Category.Object
    sort_index = 0

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        name = core.Scene.Operator.name_from_path(path)
        if not ALLOWED.match(name):
            wrong = sorted({ch for ch in name if not ALLOWED.match(ch)})
            self.fail(*("%r not allowed" % ch for ch in wrong))
