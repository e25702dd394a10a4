"""The installer behind ./test.sh: what it installs, through whom, and when it stops.

Each case runs the real scripts in a copy of their corner of the tree, with
stand-ins for dpkg-query, id, sudo, apt-get and npm that record their calls,
and no other programs on PATH than a few basic tools.
"""
import os
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("TARN_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
TOOLS = ["bash", "env", "dirname", "sed", "tr", "sort", "cat", "sha256sum", "cut", "mkdir"]

FAKES = {
    # Answers for the packages named in $FAKE_INSTALLED only.
    "dpkg-query": """for last; do :; done
case " $FAKE_INSTALLED " in
  *" $last "*) printf 'install ok installed' ;;
  *) echo "dpkg-query: no packages found matching $last" >&2; exit 1 ;;
esac""",
    "id": '[ "$1" = -u ] && echo "$FAKE_UID"',
    # "sudo -n true" tells whether sudo would run without asking for a password.
    "sudo": 'echo "sudo $*" >>"$FAKE_LOG"\nif [ "$1" = -n ]; then exit "$FAKE_SUDO_N"; fi\nexec "$@"',
    "apt-get": 'echo "apt-get $*" >>"$FAKE_LOG"',
    "npm": 'echo "npm $*" >>"$FAKE_LOG"\n/bin/mkdir -p node_modules',
}


class Machine:
    """A scratch copy of the installer, its package list and the e2e folder."""

    def __init__(self, root, installed=(), uid=1000, sudo=None):
        self.root = root
        for sub in (".ci/packages.d", "tests/e2e", "bin", "tools"):
            os.makedirs(os.path.join(root, sub))
        shutil.copy(os.path.join(SOURCE, ".ci", "install-deps"), os.path.join(root, ".ci"))
        with open(os.path.join(root, ".ci", "packages.d", "base"), "w") as f:
            f.write("alpha  beta # the comment is no package\n\ngamma\nalpha\n")
        for name in ("ensure-modules.sh", "package.json", "package-lock.json"):
            shutil.copy(os.path.join(SOURCE, "tests", "e2e", name), os.path.join(root, "tests", "e2e"))
        for name, body in FAKES.items():
            if name == "sudo" and sudo is None:
                continue
            path = os.path.join(root, "bin", name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(root, "tools", tool))
        self.log = os.path.join(root, "calls.log")
        self.env = {
            "PATH": "%s/bin:%s/tools" % (root, root),
            "FAKE_LOG": self.log,
            "FAKE_INSTALLED": " ".join(installed),
            "FAKE_UID": str(uid),
            "FAKE_SUDO_N": "0" if sudo == "no password" else "1",
        }

    def run(self):
        """Runs the installer without a terminal; returns (exit code, calls, stderr)."""
        if os.path.exists(self.log):
            os.remove(self.log)
        done = subprocess.run([os.path.join(self.root, "tools", "bash"), os.path.join(self.root, ".ci", "install-deps")],
                              env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = f.read().splitlines()
        return done.returncode, calls, done.stderr

    def modules_ready(self):
        """node_modules as a finished npm ci leaves them, so that a case sees only the packages."""
        code, calls, err = self.run_modules()
        assert code == 0 and calls == ["npm ci --no-audit --no-fund --loglevel=error"], (calls, err)

    def run_modules(self):
        if os.path.exists(self.log):
            os.remove(self.log)
        done = subprocess.run([os.path.join(self.root, "tests", "e2e", "ensure-modules.sh")], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        calls = open(self.log).read().splitlines() if os.path.exists(self.log) else []
        return done.returncode, calls, done.stderr


APT = ["env DEBIAN_FRONTEND=noninteractive apt-get update -qq",
       "env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends beta gamma"]


@pytest.mark.parametrize("name, uid, sudo, code, expected_calls", [
    ("root installs with apt-get", 0, None, 0, ["apt-get update -qq",
                                                "apt-get install -y -qq --no-install-recommends beta gamma"]),
    ("a user with sudo installs through it", 1000, "no password", 0,
     ["sudo -n true"] + ["sudo " + c for c in APT] + ["apt-get update -qq",
                                                      "apt-get install -y -qq --no-install-recommends beta gamma"]),
    ("a user without sudo is told what is missing", 1000, None, 1, []),
    ("sudo that wants a password and no terminal to type it", 1000, "password", 1, ["sudo -n true"]),
])
def test_missing_packages(tmp_path, name, uid, sudo, code, expected_calls):
    m = Machine(str(tmp_path), installed=["alpha"], uid=uid, sudo=sudo)
    m.modules_ready()
    got_code, calls, err = m.run()
    assert got_code == code, err
    # The stand-in sudo runs its command, so the apt-get lines follow its own.
    assert sorted(calls) == sorted(expected_calls), calls
    if code:
        assert "missing Debian packages: beta gamma" in err
        assert "apt-get install beta gamma" in err


def test_a_prepared_machine_installs_nothing_the_second_time(tmp_path):
    m = Machine(str(tmp_path), installed=[], uid=0)
    code, calls, err = m.run()
    assert code == 0, err
    assert calls == ["apt-get update -qq", "apt-get install -y -qq --no-install-recommends alpha beta gamma",
                     "npm ci --no-audit --no-fund --loglevel=error"]
    m.env["FAKE_INSTALLED"] = "alpha beta gamma"
    code, calls, err = m.run()
    assert (code, calls) == (0, []), err
    # A changed lock file makes the modules stale again; the packages stay.
    with open(os.path.join(m.root, "tests", "e2e", "package-lock.json"), "a") as f:
        f.write("\n")
    code, calls, err = m.run()
    assert (code, calls) == (0, ["npm ci --no-audit --no-fund --loglevel=error"]), err


def test_a_failed_npm_ci_is_tried_again_next_time(tmp_path):
    m = Machine(str(tmp_path), installed=["alpha", "beta", "gamma"], uid=1000)
    with open(os.path.join(m.root, "bin", "npm"), "a") as f:
        f.write("exit 1\n")
    code, calls, _ = m.run_modules()
    assert code != 0 and len(calls) == 1
    code, calls, _ = m.run_modules()
    assert code != 0 and len(calls) == 1, "no stamp may be left by a failed install"
