"""UpdateTracker: the release check against a local HTTPS server with a test certificate authority.

Every server here listens on 127.0.0.1 only; the certificates are made by `openssl` when the
tests start and trusted through SSL_CERT_FILE, which the interpreter's default TLS context reads.
"""
import http.client
import http.server
import inspect
import shutil
import socket
import ssl
import subprocess
import threading

import pytest

import core
from core import UpdateTracker

LOCAL = (0, 8, 20)
LATEST = "/validator/downloads/maya/2022.3/latest/"


class Urls:
    def __init__(self, host, path=LATEST):
        self.host = host
        self.path = type("Path", (), {"latest": path})()


class Api:
    def __init__(self, host, path=LATEST):
        self.settings = type("Settings", (), {"urls": Urls(host, path)})()


# --- versions -----------------------------------------------------------------------------------


@pytest.mark.parametrize("name, kind, signature", [
    ("__init__", "function", "(self, api, local_version)"),
    ("accepted", "property", None),
    ("_handle_version", "function", "(self, value)"),
    ("version", "property", None),
    ("exist", "function", "(self)"),
    ("_get_version_response", "function", "(self)"),
    ("_is_version", "staticmethod", "(string)"),
    ("_clean_version", "staticmethod", "(string)"),
    ("_is_above_version", "staticmethod", "(lower, upper)"),
])
def test_members(name, kind, signature):
    member = UpdateTracker.__dict__[name]
    if kind == "property":
        assert isinstance(member, property) and member.fset is None
        return
    if kind == "staticmethod":
        assert isinstance(member, staticmethod)
        member = member.__func__
    assert str(inspect.signature(member)) == signature
    assert [n for n in vars(UpdateTracker) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "accepted", "_handle_version", "version", "exist", "_get_version_response",
        "_is_version", "_clean_version", "_is_above_version"]


@pytest.mark.parametrize("value, expected", [
    ("1", True), ("0.9", True), ("0.8.20", True), ("0.08.21", True), ("٣", False),
    ("", False), (".1", False), ("1.", False), ("1..2", False), ("0.9.1.2", False),
    ("0.9-beta", False), (" 0.9", False), ("0.9 ", False), ("+1", False), ("1.a", False),
    (None, False), (b"1.2", False), (1, False),
])
def test_is_version(value, expected):
    assert UpdateTracker._is_version(value) is expected


@pytest.mark.parametrize("value, expected", [
    ("2", "2.0.0"), ("1.4", "1.4.0"), ("1.2.3", "1.2.3"), ("1.2.3.4", "1.2.3.4"),
    ("01.002", "01.002.0"), ("", ".0.0"),
])
def test_clean_version(value, expected):
    assert UpdateTracker._clean_version(value) == expected


@pytest.mark.parametrize("lower, upper, above", [
    ("0.8.20", "0.9.0", True), ("0.8.20", "0.8.20", False), ("0.8.20", "0.8.3", False),
    ("0.8.20", "0.08.21", True), ("1.0.0.5", "1.0.0", False), ("1.0.0.5", "1.0.1", True),
    ("2.0.0", "10.0.0", True), ("10.0.0", "9.9.9", False), ("1.2", "1.2.9", False),
])
def test_is_above_version(lower, upper, above):
    assert UpdateTracker._is_above_version(lower, upper) is above


@pytest.mark.parametrize("local, expected", [
    ((0, 8, 20), "0.8.20"), ((1,), "1.0.0"), ((1, 0, 0, 5), "1.0.0.5"), ("2.1", "2.1.0"),
    ("x.y", "x.y.0"),
])
def test_local_version(local, expected):
    tracker = UpdateTracker(Api("127.0.0.1:1"), local)
    assert tracker._local_version == expected
    assert (tracker.version, tracker.accepted) == (None, True)
    assert list(vars(tracker)) == ["_urls", "_local_version", "_remote_version", "_accepted"]


@pytest.mark.parametrize("local, error", [(None, AttributeError), (3, AttributeError),
                                          ([0, 8], AttributeError)])
def test_a_local_version_that_is_neither_tuple_nor_text(local, error):
    with pytest.raises(error):
        UpdateTracker(Api("127.0.0.1:1"), local)


def test_properties_are_read_only():
    tracker = UpdateTracker(Api("127.0.0.1:1"), LOCAL)
    for name in ("version", "accepted"):
        with pytest.raises(AttributeError):
            setattr(tracker, name, "x")


# --- the exchange ---------------------------------------------------------------------------------


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_authority(folder, name):
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
            "/CN=Core test authority " + name, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def make_server_certificate(folder, name, authority, alt_name):
    (folder / (name + ".ext")).write_text(
        "subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n" % alt_name)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=core test server",
            cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey",
            authority + ".key", "-CAcreateserial", "-out", name + ".pem", "-days", "2",
            "-extfile", name + ".ext", cwd=folder)
    return folder / (name + ".pem"), folder / (name + ".key")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed, so no test certificate authority can be made")
    folder = tmp_path_factory.mktemp("pki")
    make_authority(folder, "trusted")
    make_authority(folder, "stranger")
    return {
        "authority": folder / "trusted.pem",
        "good": make_server_certificate(folder, "good", "trusted", "IP:127.0.0.1"),
        "untrusted": make_server_certificate(folder, "untrusted", "stranger", "IP:127.0.0.1"),
        "other_host": make_server_certificate(folder, "other", "trusted", "DNS:elsewhere.test"),
    }


class Server:
    """An HTTPS server on 127.0.0.1 answering every GET with `status` and `headers`."""

    def __init__(self, certificate):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((self.command, self.path, dict(self.headers)))
                self.send_response(server.status)
                for name, value in server.headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", "5")
                self.end_headers()
                self.wfile.write(b"body!")

            def log_message(self, *args):
                pass

        self.status, self.headers, self.requests = 200, [], []
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.host = "127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Quick(http.client.HTTPSConnection):
    """The module's connection class with a short time-out, and a record of its use."""

    made = []

    def __init__(self, *args, **kwargs):
        Quick.made.append((args, dict(kwargs)))
        kwargs["timeout"] = 0.5
        super().__init__(*args, **kwargs)


@pytest.fixture
def trusted(pki, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(pki["authority"]))
    monkeypatch.setattr(core, "HTTPSConnection", Quick)
    Quick.made.clear()


@pytest.fixture
def server(pki, trusted):
    s = Server(pki["good"])
    yield s
    s.close()


@pytest.mark.parametrize("headers, status, exists, version", [
    ([("Varno-Version", "0.9")], 200, True, "0.9.0"),
    ([("Varno-Version", "1")], 200, True, "1.0.0"),
    ([("Varno-Version", "0.8.20")], 200, False, "0.8.20"),
    ([("Varno-Version", "0.8.3")], 200, False, "0.8.3"),
    ([("Varno-Version", "0.08.21")], 200, True, "0.08.21"),
    ([("varno-version", "0.9")], 200, True, "0.9.0"),
    ([("Varno-Version", "0.9")], 503, True, "0.9.0"),
    ([], 200, False, None),
    ([("Varno-Version", "")], 200, False, None),
    ([("Varno-Version", "0.9.1.2")], 200, False, None),
    ([("Varno-Version", "0.9-beta")], 200, False, None),
    ([("Varno-Version", "0.9"), ("Varno-Version", "1.0")], 200, False, None),
])
def test_answers(server, headers, status, exists, version, root_records):
    server.status, server.headers = status, headers
    tracker = UpdateTracker(Api(server.host), LOCAL)
    assert tracker.exist() is exists and tracker.version == version
    assert root_records.settle() == []
    [(method, path, sent)] = server.requests
    assert (method, path) == ("GET", LATEST)
    assert sorted(sent) == ["Accept-Encoding", "Host"]


def test_a_leading_space_is_no_version(server):
    # HTTP strips the header value, so the answer's raw value is checked through a stand-in.
    class Answer:
        def getheader(self, name, default):
            return " 0.9"

        def close(self):
            pass

    class Connection:
        def __init__(self, *args, **kwargs):
            pass

        def request(self, method, path):
            pass

        def getresponse(self):
            return Answer()

        def close(self):
            pass

    core.HTTPSConnection = Connection
    tracker = UpdateTracker(Api(server.host), LOCAL)
    assert tracker.exist() is False and tracker.version is None


def test_the_connection_verifies(server):
    UpdateTracker(Api(server.host), LOCAL).exist()
    [(args, kwargs)] = Quick.made
    assert args == (server.host,) and set(kwargs) == {"timeout", "context"}
    context = kwargs["context"]
    assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname


def test_a_redirect_is_not_followed(server):
    server.status, server.headers = 302, [("Location", "https://%s/elsewhere/" % server.host)]
    tracker = UpdateTracker(Api(server.host), LOCAL)
    assert tracker.exist() is False and tracker.version is None
    assert [p for _, p, _ in server.requests] == [LATEST]


def test_each_check_asks_again(server):
    tracker = UpdateTracker(Api(server.host), LOCAL)
    server.headers = [("Varno-Version", "0.9")]
    assert tracker.exist() is True
    server.headers = [("Varno-Version", "0.7")]
    assert tracker.exist() is False and tracker.version == "0.7.0"
    assert len(server.requests) == 2


def refused_host():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return "127.0.0.1:%d" % port


@pytest.fixture
def silent(trusted):
    """A server that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    yield "127.0.0.1:%d" % listener.getsockname()[1]
    listener.close()


@pytest.fixture(params=["untrusted", "other_host"])
def failing_server(request, pki, trusted):
    s = Server(pki[request.param])
    s.headers = [("Varno-Version", "9.9")]
    yield s
    s.close()


def test_an_unverified_server_counts_as_unreachable(failing_server, root_records):
    tracker = UpdateTracker(Api(failing_server.host), LOCAL)
    assert tracker.exist() is False and tracker.version is None
    assert failing_server.requests == []
    assert root_records.settle() == [
        "Could not check version for update from %s" % failing_server.host]


@pytest.mark.parametrize("where", ["refused", "silent"])
def test_an_unreachable_host(where, silent, root_records):
    host = refused_host() if where == "refused" else silent
    tracker = UpdateTracker(Api(host), LOCAL)
    tracker._remote_version = "1.0.0"  # the last check's result is dropped
    assert tracker.exist() is False and tracker.version is None
    assert root_records.settle() == ["Could not check version for update from %s" % host]


def test_a_failing_check_after_a_found_version(server, root_records):
    server.headers = [("Varno-Version", "0.9")]
    tracker = UpdateTracker(Api(server.host), LOCAL)
    assert tracker.exist() is True
    server.close()
    assert tracker.exist() is False and tracker.version is None
    assert len(root_records.settle()) == 1


def test_a_local_part_that_is_no_number_fails_the_comparison(server):
    server.headers = [("Varno-Version", "0.9")]
    with pytest.raises(ValueError):
        UpdateTracker(Api(server.host), "0.x.1").exist()
    server.headers = [("Varno-Version", "1.0")]
    assert UpdateTracker(Api(server.host), "0.x.1").exist() is True  # the walk ends first


def test_verification_holds_when_the_interpreters_https_default_was_loosened(pki, trusted,
                                                                               monkeypatch,
                                                                               root_records):
    # Some plug-ins switch the interpreter's HTTPS default to an unverified context.
    monkeypatch.setattr(ssl, "_create_default_https_context", ssl._create_unverified_context)
    s = Server(pki["untrusted"])
    try:
        s.headers = [("Varno-Version", "9.9")]
        assert UpdateTracker(Api(s.host), LOCAL).exist() is False and s.requests == []
    finally:
        s.close()
    assert len(root_records.settle()) == 1


def test_the_settings_urls_give_host_and_path(monkeypatch):
    # A stand-in connection: nothing leaves the machine.
    asked = []

    class Answer:
        def getheader(self, name, default):
            return "0.9"

        def close(self):
            pass

    class Connection:
        def __init__(self, host, **kwargs):
            asked.append(host)

        def request(self, method, path):
            asked.append((method, path))

        def getresponse(self):
            return Answer()

        def close(self):
            asked.append("closed")

    monkeypatch.setattr(core, "HTTPSConnection", Connection)
    urls = core._Settings.URLs("maya", "2022.3.1")
    api = type("Api", (), {"settings": type("Settings", (), {"urls": urls})()})()
    tracker = UpdateTracker(api, LOCAL)
    assert tracker._urls is urls
    assert tracker.exist() is True
    assert asked == [urls.host, ("GET", "/validator/downloads/maya/2022.3/latest/"), "closed"]
