from fx_author import StudioCheck


class WrongId(StudioCheck):
    class_id = 5  # not text: refused by validation
