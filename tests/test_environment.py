"""The environment contract (`Environment`) and the standalone environment (`_LocalEnv`)."""
import inspect
import json
import os
import platform
import textwrap

import pytest

import core
from support.subproc import install_module, run_python

Env = core.Environment
VARIABLES = ("VARNO-SETTINGS", "VARNO-TARGET", "VARNO-SCOPE")
HOME = "C:\\Users\\user"


@pytest.fixture
def home(monkeypatch):
    """Sets the home that the conversions read; returns a setter for other homes."""

    def set_home(value):
        monkeypatch.setattr(Env, "user_home", value)

    set_home(HOME)
    return set_home


@pytest.fixture
def variables(monkeypatch):
    """The published variables, preset to "before" and restored afterwards."""
    for name in VARIABLES:
        monkeypatch.setenv(name, "before")
    return lambda: {name: os.environ.get(name) for name in VARIABLES}


# -- path conversions -----------------------------------------------------------


@pytest.mark.parametrize(
    "path, expected",
    [
        ("C:\\Users\\user", "~"),
        ("C:\\Users\\user\\", "~"),
        ("C:\\Users\\user\\Documents\\out", "~/Documents/out"),
        ("C:/Users/user/x/../y", "~/y"),
        ("C:\\Users\\user2\\x", "C:/Users/user2/x"),  # a sibling is no home
        ("D:\\backup\\C:\\Users\\user\\x", "D:/backup/C:/Users/user/x"),  # nor a home inside
        ("c:\\users\\user\\x", "c:/users/user/x"),  # case counts
        ("", "."),
        ("a\\.\\b\\\\c", "a/b/c"),
        ("\\\\?\\C:\\Users\\user\\x", "//?/C:/Users/user/x"),  # literal paths stay as given
    ],
)
def test_encode_user(home, path, expected):
    assert Env.encode_user(path) == expected


@pytest.mark.parametrize(
    "path, expected",
    [
        ("~", "C:/Users/user"),
        ("~/Documents", "C:/Users/user/Documents"),
        ("~\\Documents\\..\\x", "C:/Users/user/x"),
        ("~2/x", "C:/Users/user2/x"),  # paths stored by the older rule read the same
        ("C:/PROGRA~1/x", "C:/PROGRA~1/x"),  # a "~" inside a path is kept
        ("reports/report~.txt", "reports/report~.txt"),
        ("D:\\data\\x", "D:/data/x"),
        ("", "."),
    ],
)
def test_decode_user(home, path, expected):
    assert Env.decode_user(path) == expected


@pytest.mark.parametrize(
    "user_home, real, stored",
    [
        ("/home/user", "/home/user/a/b", "~/a/b"),
        ("/home/user/", "/home/user", "~"),
        ("/home/user", "/home/user2", "/home/user2"),
        ("/", "/x", "~/x"),  # a root home
        ("C:\\", "C:\\x\\y", "~/x/y"),
        ("C:/Users/user", "C:\\Users\\user\\z", "~/z"),
    ],
)
def test_conversions_round_trip(home, user_home, real, stored):
    home(user_home)
    assert Env.encode_user(real) == stored
    assert Env.decode_user(stored) == real.replace("\\", "/")
    assert "\\" not in Env.decode_user(stored)


def test_conversions_read_environments_own_home(home):
    class Host(Env):
        user_home = "D:\\other"

    assert Host.encode_user("D:\\other\\x") == "D:/other/x"
    assert Host.encode_user("C:\\Users\\user\\x") == "~/x"
    assert core._LocalEnv.decode_user is Env.decode_user


@pytest.mark.parametrize("user_home", [None, ""])
def test_conversions_without_a_home(home, user_home):
    home(user_home)
    for convert in (Env.encode_user, Env.decode_user):
        with pytest.raises(TypeError):
            convert(".")  # an empty home never stands for "."


@pytest.mark.parametrize("path", [None, 5, b"C:\\x"])
def test_conversions_refuse_values_that_are_not_text(home, path):
    for convert in (Env.encode_user, Env.decode_user):
        with pytest.raises(TypeError):
            convert(path)


# -- root -----------------------------------------------------------------------


def make_host(user_home, **members):
    cls = type("Host", (Env,), dict(user_home=user_home, **members))
    return cls.__new__(cls)


def test_root_creates_the_service_folder_once(tmp_path):
    env = make_host(str(tmp_path))
    assert env.root == os.path.join(str(tmp_path), ".varno")
    assert os.path.isdir(tmp_path / ".varno")
    (tmp_path / ".varno" / "kept").write_text("")
    assert env.root == os.path.join(str(tmp_path), ".varno")
    assert os.listdir(tmp_path / ".varno") == ["kept"]


def test_root_uses_the_instances_values_as_joined(tmp_path):
    env = make_host(str(tmp_path) + "/./", name="service")
    assert env.root == str(tmp_path) + "/./service"
    assert os.path.isdir(tmp_path / "service")


def test_root_of_a_file_returns_it(tmp_path):
    (tmp_path / ".varno").write_text("x")
    assert make_host(str(tmp_path)).root == os.path.join(str(tmp_path), ".varno")
    assert (tmp_path / ".varno").read_text() == "x"


def test_root_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        make_host(str(tmp_path / "missing" / "home")).root
    for user_home in (None, ""):
        with pytest.raises(TypeError):
            make_host(user_home).root
    assert os.listdir(tmp_path) == []


# -- the constructor and the abstract members ---------------------------------------


class Complete(Env):
    def __init__(self, log):
        self.log = log
        super().__init__()

    @property
    def target(self):
        self.log.append("target")
        return core._Str("maya")

    @property
    def scope(self):
        self.log.append("scope")
        return "2024.1"

    def get_settings_directory(self):
        self.log.append("get_settings_directory")
        return "C:/settings"


def test_constructor_publishes_three_variables_in_order(variables):
    log = []
    Complete(log)
    assert log == ["get_settings_directory", "target", "scope"]
    assert variables() == {"VARNO-SETTINGS": "C:/settings", "VARNO-TARGET": "maya",
                           "VARNO-SCOPE": "2024.1"}


def test_environment_itself_cannot_be_constructed(variables):
    with pytest.raises(NotImplementedError) as caught:
        Env()
    assert caught.value.args == ()
    assert variables() == dict.fromkeys(VARIABLES, "before")


def test_constructor_stops_at_the_first_failure(variables):
    class NoTarget(Complete):
        @property
        def target(self):
            raise RuntimeError("no target")

    with pytest.raises(RuntimeError):
        NoTarget([])
    assert variables() == {"VARNO-SETTINGS": "C:/settings", "VARNO-TARGET": "before",
                           "VARNO-SCOPE": "before"}

    class NoDirectory(Complete):
        def get_settings_directory(self):
            return None

    with pytest.raises(TypeError):
        NoDirectory([])
    assert variables()["VARNO-TARGET"] == "before"


@pytest.mark.parametrize(
    "member",
    ["target", "scope", "get_settings_file()", "get_settings_directory()",
     "get_projects_directory()", "get_statistics_file()"],
)
def test_abstract_members_raise_not_implemented(member):
    env = Env.__new__(Env)
    with pytest.raises(NotImplementedError) as caught:
        eval("env." + member)
    assert caught.value.args == ()


def test_declarations():
    assert Env.__doc__ == ("An abstract class to describe service directory, files\n"
                           "    and variables for a specific dcc implementation.\n    ")
    assert Env.name == ".varno" and type(Env.name) is str
    assert [k for k in vars(Env) if not k.startswith("__") or k == "__init__"] == [
        "user_home", "name", "__init__", "target", "scope", "root", "get_settings_file",
        "get_settings_directory", "get_projects_directory", "get_statistics_file",
        "decode_user", "encode_user"]
    local = core._LocalEnv
    assert local.__bases__ == (Env,) and local.__doc__ is None
    assert [k for k in vars(local) if not k.startswith("__") or k == "__init__"] == [
        "root", "__init__", "target", "scope", "get_settings_file", "get_settings_directory",
        "get_projects_directory", "get_statistics_file"]
    assert local.user_home is Env.user_home and local.name is Env.name
    for cls in (Env, local):
        for prop in ("target", "scope", "root"):
            assert isinstance(vars(cls)[prop], property) and vars(cls)[prop].fset is None
    for name in ("decode_user", "encode_user"):
        assert isinstance(vars(Env)[name], staticmethod)
        assert str(inspect.signature(getattr(Env, name))) == "(path)"
    assert str(inspect.signature(local.__init__)) == "(self)"


# -- the home as the module reads it when it loads ---------------------------------

PROBE = """
    import json, os
    import core
    env = core.Environment
    out = {"home": env.user_home, "local": core._LocalEnv.user_home}
    os.environ["USERPROFILE"] = "changed later"
    out["after"] = env.user_home
    for name in ("encode_user", "decode_user"):
        try:
            out[name] = getattr(env, name)(PATH)
        except TypeError:
            out[name] = "TypeError"
    print(json.dumps(out))
"""


@pytest.mark.parametrize(
    "environ, path, expected",
    [
        ({"USERPROFILE": HOME, "HOME": "/root"}, HOME + "\\x", [HOME, "~/x", "C:/Users/user/x"]),
        ({"USERPROFILE": " C:\\x ", "HOME": None}, "~", [" C:\\x ", "~", " C:/x "]),
        # On Linux hosts HOME stands in for an unset or empty USERPROFILE.
        ({"USERPROFILE": None, "HOME": "/home/u"}, "/home/u/x", ["/home/u", "~/x", "/home/u/x"]),
        ({"USERPROFILE": "", "HOME": "/home/u"}, "/home/u", ["/home/u", "~", "/home/u"]),
        ({"USERPROFILE": None, "HOME": None}, ".", [None, "TypeError", "TypeError"]),
        ({"USERPROFILE": "", "HOME": None}, ".", ["", "TypeError", "TypeError"]),
    ],
)
def test_user_home_is_read_once_at_import(environ, path, expected):
    out = json.loads(run_python(PROBE.replace("PATH", repr(path)), env=environ).stdout)
    assert [out["home"], out["encode_user"], out["decode_user"]] == expected
    assert out["local"] == out["after"] == out["home"]


def test_without_a_home_inherited_conversions_fail_the_check():
    code = """
        import logging, sys
        import core
        logging.basicConfig(stream=sys.stderr, format="%(message)s")

        class Host(core.Environment):
            def get_settings_file(self): return "s"
            get_settings_directory = get_projects_directory = get_statistics_file = (
                get_settings_file)

        print(core._Assert.Environment.is_valid(Host.__new__(Host)))
        try:
            Host.__new__(Host).root
        except TypeError:
            print("root: TypeError")
    """
    proc = run_python(code, env={"USERPROFILE": None, "HOME": None})
    assert proc.stdout.splitlines() == ["False", "root: TypeError"]
    # The refusal is logged (the log drains at exit).
    assert [line for line in proc.stderr.splitlines() if line.startswith("TypeError: ")]


# -- the standalone environment -----------------------------------------------------


@pytest.fixture
def install(tmp_path):
    """The built module in a folder of its own, as an installation."""
    return install_module(tmp_path / "install")


def run_installed(install, body, env=None):
    """Runs `body` in a new interpreter that imports the module from `install`;
    the body's last printed line is JSON and is returned decoded."""
    code = (
        f"import sys\nsys.path.insert(0, {str(install)!r})\nimport core\n"
        f"assert core.__file__.startswith({str(install)!r}), core.__file__\n"
        + textwrap.dedent(body)
    )
    proc = run_python(code, env=env)
    return json.loads(proc.stdout.splitlines()[-1])


STANDALONE = """
    import json, os
    made = []
    real_mkdir = os.mkdir
    def mkdir(path, *args, **kwargs):
        made.append(path)
        return real_mkdir(path, *args, **kwargs)
    os.mkdir = mkdir
    os.umask(0o022)
    env = core._LocalEnv()
    print(json.dumps({
        "made": made,
        "root": env.root,
        "target": env.target,
        "target_is_str": type(env.target) is core._Str,
        "scope": env.scope,
        "files": [env.get_settings_file(), env.get_statistics_file()],
        "settings": env.get_settings_directory(),
        "projects": env.get_projects_directory(),
        "fields": [env._settings, env._projects],
        "valid": core._Assert.Environment.is_valid(env),
        "published": [os.environ.get(k) for k in ("VARNO-SETTINGS", "VARNO-TARGET",
                                                  "VARNO-SCOPE")],
        "modes": [oct(os.stat(p).st_mode & 0o777) for p in made],
    }))
"""


def test_standalone_creates_its_folders_beside_the_module(install, tmp_path):
    out = run_installed(install, STANDALONE,
                        env={"USERPROFILE": str(tmp_path / "elsewhere"), "VARNO-TARGET": "maya"})
    root = str(install / ".varno")
    settings = os.path.join(root, "standalone")
    projects = os.path.join(settings, "projects")
    assert out["made"] == [root, settings, projects]  # outermost first
    assert out["modes"] == ["0o755"] * 3
    assert out["root"] == root
    assert out["settings"] == settings and out["projects"] == projects
    assert out["fields"] == [settings, projects]
    assert out["files"] == [os.path.join(settings, "settings.json"),
                            os.path.join(settings, "statistics.json")]
    assert out["target"] == "standalone" and out["target_is_str"]
    assert out["scope"] == platform.system() + platform.release()
    assert out["valid"] is True
    assert out["published"] == [settings, "standalone", out["scope"]]
    assert sorted(os.listdir(tmp_path)) == ["install"]  # the home plays no part
    assert [files for _, _, files in os.walk(install / ".varno")] == [[], [], []]


def test_standalone_uses_existing_folders(install):
    projects = install / ".varno" / "standalone" / "projects"
    projects.mkdir(parents=True)
    (projects / "a.json").write_text("{}")
    out = run_installed(install, STANDALONE)
    assert out["made"] == []
    assert out["projects"] == str(projects)
    assert os.listdir(projects) == ["a.json"]


def test_standalone_takes_a_file_where_a_folder_is_expected(install):
    (install / ".varno" / "standalone").mkdir(parents=True)
    (install / ".varno" / "standalone" / "projects").write_text("x")
    out = run_installed(install, STANDALONE)
    assert out["made"] == []
    assert (install / ".varno" / "standalone" / "projects").read_text() == "x"


def test_standalone_tolerates_a_folder_made_meanwhile(install):
    (install / ".varno" / "standalone" / "projects").mkdir(parents=True)
    body = """
        import json, os.path
        os.path.exists = lambda path: False  # another process wins every race
        env = core._LocalEnv()
        print(json.dumps(env.get_projects_directory()))
    """
    assert run_installed(install, body) == str(install / ".varno" / "standalone" / "projects")


def test_standalone_fails_with_the_systems_error(install):
    (install / ".varno").write_text("not a folder")
    body = """
        import json
        try:
            core._LocalEnv()
        except OSError as e:
            print(json.dumps(type(e).__name__))
    """
    assert run_installed(install, body) == "NotADirectoryError"
