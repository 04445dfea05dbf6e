raise AssertionError("a check file named like a library must never run")
