raise AssertionError("a package's initialisation module never runs")
