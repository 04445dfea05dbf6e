from fx_author import StudioCheck


class Studio(StudioCheck):
    class_id = "fx.studio"
    category = "Pipeline"
