"""A standalone host: imports the core module and shows what it offers."""
import core


def main():
    print("core", ".".join(str(part) for part in core.version))
    names = [name for name in vars(core) if not name.startswith("__")]
    print("top-level names:", ", ".join(names))


if __name__ == "__main__":
    main()
