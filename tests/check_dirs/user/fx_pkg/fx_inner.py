from fx_author import StudioCheck


class SceneUnits(StudioCheck):
    class_id = "fx.units"
    category = "Scene"
    scene_oriented = True
