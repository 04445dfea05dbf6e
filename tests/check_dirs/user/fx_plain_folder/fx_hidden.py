raise AssertionError("a folder without an initialisation module is not searched")
