"""The examples of the README and of docs/ run, taken from the Markdown itself.

A page's ```python blocks run in order, in one namespace, in a child interpreter with a
time-out, whose working folder is a temporary folder of the page. A python block whose first
line is "# file: PATH", and a ```json block right after a line "File `PATH`:", is a file:
it is written to PATH in the folder of every page before any block runs (the README imports
the small host of docs/plugin-api.md). Each runnable block is a test of its own, named by its
page and line; a block after a failed one of its page is skipped. The python file blocks pass
the type check that the pages recommend. CONTRIBUTING.md describes the same conventions.
"""
import json
import re
import subprocess
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import ROOT
from support.subproc import PYTHON, install_module, python_env
from support.typecheck import reported, run_mypy, write_mistakes

PAGES = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted((ROOT / "docs").glob("*.md"))]
TIMEOUT = 120  # seconds for a whole page; a hang fails its block instead of the CI run

FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)
FILE_LINE = re.compile(r"# file: (\S+)")
FILE_CAPTION = re.compile(r"File `(\S+)`:")


@dataclass
class Block:
    page: str  # relative to the repository
    line: int  # of the opening fence
    lang: str
    code: str
    path: str = ""  # set for a file block

    @property
    def name(self):
        return f"{self.page}:{self.line}"


def page_blocks(path, root=ROOT):
    text = path.read_text(encoding="utf-8")
    page = str(path.relative_to(root))
    found = []
    for match in FENCE.finditer(text):
        lang, code = match.group(1), match.group(2)
        block = Block(page, text.count("\n", 0, match.start()) + 1, lang, code)
        if lang == "python":
            named = FILE_LINE.fullmatch(code.split("\n", 1)[0].strip())
        else:
            before = text[: match.start()].rstrip("\n").rpartition("\n")[2]
            named = FILE_CAPTION.fullmatch(before.strip())
        block.path = named.group(1) if named else ""
        found.append(block)
    return found


def files_of(pages, root=ROOT):
    return [b for page in pages for b in page_blocks(page, root) if b.path]


def runnable(page, root=ROOT):
    return [b for b in page_blocks(page, root) if b.lang == "python" and not b.path]


# Runs in the child: writes the files, then the blocks in order; after each block the report
# (a JSON list of [name, traceback or None]) is written again, so a hang leaves what ran.
RUNNER = textwrap.dedent("""
    import json, linecache, os, sys, traceback
    plan = json.load(open(sys.argv[1], encoding="utf-8"))
    for path, code in plan["files"].items():
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(code)
    namespace = {"__name__": "__main__"}
    report = []
    for name, line, code in plan["blocks"]:
        # Leading newlines make a traceback's line numbers those of the Markdown, and the
        # cache lets it show the lines.
        source = "\\n" * line + code
        linecache.cache[name] = (len(source), None, source.splitlines(True), name)
        try:
            exec(compile(source, name, "exec"), namespace)
            report.append([name, None])
        except BaseException:
            report.append([name, traceback.format_exc()])
        with open(plan["report"], "w", encoding="utf-8") as file:
            json.dump(report, file)
        if report[-1][1]:
            break
""")


def run_page(blocks, files, folder, timeout=TIMEOUT):
    """Runs `blocks` after writing `files` in `folder`; {name: None, a traceback, or a reason}."""
    folder.mkdir(parents=True)
    module = install_module(folder.parent / (folder.name + "-module"))
    plan = folder.parent / (folder.name + "-plan.json")
    report = folder.parent / (folder.name + "-report.json")
    plan.write_text(json.dumps({
        "files": {b.path: b.code for b in files},
        "blocks": [[b.name, b.line, b.code] for b in blocks],
        "report": str(report),
    }), encoding="utf-8")
    env = python_env({"PYTHONPATH": str(module)})
    try:
        proc = subprocess.run([PYTHON, "-c", RUNNER, str(plan)], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=timeout)
        ended = f"the page's interpreter ended ({proc.returncode}):\n{proc.stderr[-3000:]}"
    except subprocess.TimeoutExpired:
        ended = f"did not end within {timeout} s"
    outcome = dict(json.loads(report.read_text())) if report.exists() else {}
    left = [b for b in blocks if b.name not in outcome]
    if left and not any(outcome.values()):
        outcome[left[0].name] = ended  # the block that hung or ended the interpreter
    return outcome


@pytest.fixture(scope="session")
def page_outcomes(tmp_path_factory):
    """Each page runs once; its outcome is kept for the tests of its blocks."""
    files = files_of(PAGES)
    outcomes = {}

    def outcome(page):
        if page not in outcomes:
            folder = tmp_path_factory.mktemp("docs") / page.stem
            outcomes[page] = run_page(runnable(page), files, folder)
        return outcomes[page]

    return outcome


CASES = [pytest.param(page, block, id=block.name) for page in PAGES for block in runnable(page)]


@pytest.mark.parametrize("page, block", CASES)
def test_example_runs(page_outcomes, page, block):
    outcome = page_outcomes(page)
    if block.name not in outcome:
        failed = next(name for name, error in outcome.items() if error)
        pytest.skip(f"an earlier block of the page failed: {failed}")
    assert outcome[block.name] is None, f"the example at {block.name} failed:\n{outcome[block.name]}"


def test_no_page_hides_a_step_in_an_html_comment():
    """A rendered page does not show an HTML comment: a reader who runs the examples as the
    page shows them meets every step, a file to save too (its line ``File `PATH`:``)."""
    for page in PAGES:
        text = re.sub(r"^```.*?^```", "", page.read_text(encoding="utf-8"), flags=re.M | re.S)
        assert "<!--" not in text, f"{page.name} holds an HTML comment"
    assert "props_5f3a9c21.json" in [b.path for b in files_of(PAGES) if b.lang == "json"]


def test_every_python_block_is_found():
    """A fence the extraction missed would be an example that never runs."""
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        python = [b for b in page_blocks(page) if b.lang == "python"]
        assert len(python) == len(re.findall(r"^```python\b", text, re.M)), page
    assert runnable(ROOT / "README.md"), "the README's quick start runs"
    paths = [b.path for b in files_of(PAGES)]
    assert len(paths) == len(set(paths)), f"file blocks share a path: {paths}"
    assert {"my_host.py", "my_checks/studio.py"} <= set(paths)


# The type checks that the pages recommend, as they write them: docs/checks.md's for check
# modules, docs/plugin-api.md's strict one for a host.
MYPY_COMMAND = re.compile(r"`MYPYPATH=build/default/python /usr/bin/python3 -m mypy ([^`]*)`")


def mypy_commands():
    """{the options of a command the pages show: the page that shows it first}."""
    found = {}
    for page in PAGES:
        for command in MYPY_COMMAND.finditer(page.read_text(encoding="utf-8")):
            options = tuple(word for word in command.group(1).split() if word.startswith("-"))
            found.setdefault(options, str(page.relative_to(ROOT)))
    return found


MYPY_OPTIONS = mypy_commands()

# Copies of the shown host with one mistake each, which every recommended command reports:
# (name, text of my_host.py, its replacement, what the type checker says about it).
HOST_MISTAKES = [
    ("host_children_not_a_list", "def get_children(self, path: str) -> list[str]:",
     "def get_children(self, path: str) -> int:",
     'Return type "int" of "get_children" incompatible with return type'),
    ("host_getter_with_an_argument", "def get_settings_file(self) -> str:",
     "def get_settings_file(self, name: str) -> str:",
     'Signature of "get_settings_file" incompatible with supertype "Environment"'),
]


def test_the_pages_recommend_a_type_check_for_checks_and_a_strict_one_for_hosts():
    assert MYPY_OPTIONS.get(()) == "docs/checks.md"
    assert MYPY_OPTIONS.get(("--strict",)) == "docs/plugin-api.md"


@pytest.mark.parametrize("options", MYPY_OPTIONS, ids=lambda options: " ".join(options) or "plain")
def test_the_modules_shown_pass_the_recommended_type_check(tmp_path, options):
    """Every module the pages show (`# file: ...`), the README's checks and the host they
    import among them, passes each mypy command the pages recommend, run as a reader runs
    it: in the folder that holds the shown files, the built module's folder as MYPYPATH, the
    command's options kept and its target replaced by them all. A copy of the host with a
    wrong override is reported."""
    modules = [b for b in files_of(PAGES) if b.lang == "python"]
    for block in modules:
        (tmp_path / block.path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / block.path).write_text(block.code, encoding="utf-8")
    host = (tmp_path / "my_host.py").read_text(encoding="utf-8")
    files = write_mistakes(tmp_path, "my_host.py", host, HOST_MISTAKES)
    errors = run_mypy([b.path for b in modules] + files[1:], tmp_path, tmp_path / ".cache",
                      *options)
    for name, _, _, said in HOST_MISTAKES:
        assert reported(errors, f"{name}.py", said), (name, errors.get(f"{name}.py"))
        del errors[f"{name}.py"]
    assert errors == {}, errors


def stamps(entries):
    for entry in entries:
        yield entry["stamp"]
        yield from stamps(entry["children"])


def project_files():
    return [b for b in files_of(PAGES) if b.lang == "json" and '"pattern"' in b.code]


def test_the_project_file_stands_alone(tmp_path):
    """The complete project file of docs/ names only stamps it shows, is listed as this host
    kind's project, and a scan of a small scene matches its pattern."""
    blocks = project_files()
    assert blocks, "docs/ holds a complete project file"
    for block in blocks:
        project = json.loads(block.code)
        for record in project["records"].values():
            rules = {rule["stamp"] for rule in record["rules"]}
            assert set(stamps(record["pattern"])) <= rules, block.name
        assert project["filename"] == Path(block.path).name, block.name
    folder = tmp_path / "run"
    names = [Path(b.path).name for b in blocks]
    check = Block("test", 1, "python", textwrap.dedent(f"""
        import os, shutil, sys
        import core
        sys.path.insert(0, {str(ROOT / "tests")!r})
        from support.api_env import TempEnvironment
        from support.fake_operator import FakeOperator, scene_from_dict

        scene = {{"Prop_Chair": {{"Chair_LOD0": "mesh", "Chair_LOD1": "mesh",
                                 "Chair_Collision": "mesh"}}}}
        env = TempEnvironment(os.getcwd())
        for name in {names!r}:
            shutil.copy(name, env.get_projects_directory())
            operator = FakeOperator(scene_from_dict(scene), selection=["|Prop_Chair"])
            api = core.Api(operator, env)
            api.project.load(name)
            assert api.project.get_current().filename == name
            assert api.scene.scanner.upload_buffer(), name
            assert [b.joint.path for b in api.scene.buffer.get()] == ["|Prop_Chair"]
    """))
    outcome = run_page([check], blocks, folder)
    assert outcome[check.name] is None, outcome[check.name]


@pytest.mark.parametrize("code, reason", [
    ("raise AssertionError('the example drifted')", "AssertionError: the example drifted"),
    ("import os; os._exit(3)", "the page's interpreter ended (3)"),
    ("import time; time.sleep(60)", "did not end within 5 s"),
], ids=["fails", "crashes", "hangs"])
def test_a_broken_example_is_named(tmp_path, code, reason):
    """The harness names the block that broke, and runs nothing after it."""
    page = tmp_path / "page.md"
    page.write_text(f"# A page\n\n```python\nx = 1\n```\n\n```python\n{code}\n```\n\n"
                    "```python\nraise SystemExit('not reached')\n```\n", encoding="utf-8")
    blocks = runnable(page, tmp_path)
    outcome = run_page(blocks, [], tmp_path / "run", timeout=5)
    first, broken, last = (b.name for b in blocks)
    assert broken == "page.md:7" and outcome[first] is None
    assert reason in outcome[broken] and last not in outcome


def anchor(heading):
    """The anchor a heading gets when the page is shown."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_lead_somewhere():
    """Every relative link of the pages names a file that exists, and a heading of it."""
    for page in PAGES:
        text = re.sub(r"^```.*?^```", "", page.read_text(encoding="utf-8"), flags=re.M | re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"\w+:", target):
                continue
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            assert linked.exists(), f"{page.name}: {target}"
            if fragment:
                headings = re.findall(r"^#+ (.*)$", linked.read_text(encoding="utf-8"), re.M)
                assert fragment in {anchor(h) for h in headings}, f"{page.name}: {target}"
