"""The named values of core that check modules and the plug-in compare with.

Every text value is of the module's text type `_Str`, which compares, hashes and sorts as
plain text.
"""


class Constants:
    """The named values of core."""

    class Check:
        """Values about checks."""

        class Mode:
            """How a validation picks what it checks."""

            Selection: int = 0
            """Checks the objects selected in the host scene."""

            Project: int = 1
            """Checks the hierarchies of the current project."""

        class Category:
            """(see constants.pyi stub file)

            Category names for a check's `category`; listed first, in this order."""

            Scene: str = "scene"
            """Checks of the scene file as a whole."""

            Object: str = "object"
            """Checks of an object's own properties."""

            Mesh: str = "mesh"
            """Checks of mesh geometry."""

            MeshNonManifold: str = "mesh non-manifold"
            """Checks of non-manifold mesh geometry."""

            Mapping: str = "mapping"
            """Checks of texture mapping."""

            Material: str = "material"
            """Checks of materials."""

            Lod: str = "lod"
            """Checks of levels of detail."""

            Project: str = "project"
            """Checks of the project's rules."""

        class Result:
            """(see constants.pyi stub file)

            The status of a check run, from best to worst."""

            Pass: str = "pass"
            """The check found nothing."""

            Info: str = "info"
            """The check reported issues with a parameter set marked as information."""

            Fail: str = "fail"
            """The check reported an issue."""

            Error: str = "error"
            """The check or its parameter set failed."""

    class Export:
        """Values about exporting."""

        class Format:
            """(see constants.pyi stub file)

            The exported file formats."""

            FBX: str = "fbx"
            """The FBX format."""

        class Mode:
            """Where exported files go."""

            Choose: int = 0
            """Ask for the place of every export."""

            Project: int = 1
            """The project's export folder."""

            Local: int = 2
            """A local folder."""

    class Scene:
        """Values about scene objects."""

        class Type:
            """(see constants.pyi stub file)

            The unified types of scene objects."""

            Ghost: str = "ghost"
            """A stand-in for an object that is missing from the scene."""

            SceneRoot: str = "sceneRoot"
            """The root of the scene."""

            Transform: str = "transform"
            """A group or transform node."""

            Mesh: str = "mesh"
            """A mesh object."""

            Locator: str = "locator"
            """A locator."""

            LodGroup: str = "lodGroup"
            """A level-of-detail group."""

    class Plugin:
        """Values about the plug-in."""

        class Status:
            """Aliases of the truth values."""

            Success: bool = True
            """Success."""

            Failure: bool = False
            """Failure."""

        class Target:
            """(see constants.pyi stub file)

            The host applications."""

            DCC_Maya: str = "maya"
            """Maya."""

            DCC_3dsMax: str = "3dsmax"
            """3ds Max."""

            DCC_Blender: str = "blender"
            """Blender."""

            Standalone: str = "standalone"
            """No host application."""

    class Name:
        """Values about object names."""

        class Filter:
            """(see constants.pyi stub file)

            The names of the name filters."""

            LATIN: str = "LATIN"
            """Keeps printable ASCII characters."""

            EN_RU: str = "EN_RU"
            """Keeps printable ASCII and Cyrillic characters."""

            EMPTY: str = "EMPTY"
            """Approves every name that is not empty."""

            SPACE: str = "SPACE"
            """Removes spaces at both ends."""

            GHOST: str = "GHOST"
            """Removes the ghost marker."""
