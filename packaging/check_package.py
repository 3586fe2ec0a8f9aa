#!/usr/bin/env python3
"""Builds the Debian package with cpack, unpacks it and checks what it holds:
the programs, the unit and the system user, the dependencies that
dpkg-shlibdeps found, and what systemd makes of the unit."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

UNIT = "usr/lib/systemd/system/grenlow_daemon.service"
SYSUSERS = "usr/lib/sysusers.d/grenlow_daemon.conf"
PROGRAMS = ["usr/bin/grenlow_daemon", "usr/bin/grenlow_sim"]

args = None


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def unit_settings(path):
    """Key -> list of values; systemd allows a key more than once."""
    settings = {}
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")) and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def build_id(program):
    found = re.search(r"Build ID: (\w+)", run("readelf", "-n", program))
    assert found, f"{program} has no build id"
    return found.group(1)


def linked_libraries(program):
    """Soname -> path the loader picks, for the libraries the program names itself."""
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", run("objdump", "-p", program), re.MULTILINE)
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", program), re.MULTILINE))
    return {soname: resolved.get(soname) for soname in needed}


def owning_package(path):
    # With /usr merged, dpkg may know the file under /lib or under /usr/lib.
    real = os.path.realpath(path)
    for candidate in (path, real, real.removeprefix("/usr"), "/usr" + real):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0].split(",")[0].strip()
    return None


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "objdump", "readelf", "ldd"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed (scripts/bootstrap installs it)")
        cls.tmp = tempfile.mkdtemp(prefix="grenlow-deb-")
        out = os.path.join(cls.tmp, "out")
        build = subprocess.run([args.cpack, "--config", args.config, "-B", out],
                               capture_output=True, text=True)
        if build.returncode != 0:
            raise AssertionError(f"cpack failed:\n{build.stdout}\n{build.stderr}")
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, f"expected one package, cpack made {debs}"
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        run("dpkg-deb", "-e", cls.deb, cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_holds_the_programs_the_unit_and_the_user(self):
        files = set()
        for top, _, names in os.walk(self.root):
            files.update(os.path.relpath(os.path.join(top, n), self.root) for n in names)
        self.assertEqual(files, set(PROGRAMS + [UNIT, SYSUSERS]))
        for program in PROGRAMS:
            self.assertTrue(os.access(os.path.join(self.root, program), os.X_OK), program)
        # Stripped in the package; the build id still names the build.
        self.assertEqual(build_id(os.path.join(self.root, PROGRAMS[0])), build_id(args.daemon),
                         "the package carries another daemon build")
        self.assertNotIn(".debug_info", run("objdump", "-h", os.path.join(self.root, PROGRAMS[0])))
        self.assertEqual(self.field("Package"), "grenlow-daemon")
        self.assertRegex(self.field("Maintainer"), r"<[^>]+@[^>]+>")

    def test_depends_on_every_library_the_programs_link(self):
        depends = {re.split(r"[\s(:]", d.strip())[0] for d in self.field("Depends").split(",")}
        linked = {}
        for program in PROGRAMS:
            linked.update(linked_libraries(os.path.join(self.root, program)))
        self.assertTrue(any("xmlrpc" in soname for soname in linked), linked)
        for soname, path in sorted(linked.items()):
            self.assertIsNotNone(path, f"the loader finds no {soname}")
            package = owning_package(path)
            self.assertIsNotNone(package, f"{path} comes from no Debian package")
            self.assertIn(package, depends, f"{soname} ({package}) missing from Depends")

    def test_unit_runs_the_packaged_program_as_the_packaged_user(self):
        unit = unit_settings(os.path.join(self.root, UNIT))
        self.assertEqual(unit["ExecStart"], ["/" + PROGRAMS[0]])
        self.assertEqual(unit["Restart"], ["on-failure"])
        self.assertIn("1", " ".join(unit["SuccessExitStatus"]).split())
        self.assertEqual(unit["StandardOutput"], ["journal"])
        with open(os.path.join(self.root, SYSUSERS)) as sysusers:
            lines = [l.split() for l in sysusers if l.strip() and not l.startswith("#")]
        self.assertIn(["u", unit["User"][0]], [l[:2] for l in lines])
        self.assertIn(["m", unit["User"][0], "dialout"], [l[:3] for l in lines])
        self.assertIn("dialout", unit["SupplementaryGroups"][0].split())

    def test_sysusers_creates_the_user_in_dialout(self):
        sysusers = shutil.which("systemd-sysusers")
        if not sysusers:
            self.skipTest("systemd-sysusers is not installed")
        # A scratch copy of the account files: the machine's own stay untouched.
        etc = os.path.join(self.tmp, "sysroot", "etc")
        os.makedirs(etc)
        for name in ("passwd", "group"):
            shutil.copy(f"/etc/{name}", etc)
        run(sysusers, "--root", os.path.dirname(etc), os.path.join(self.root, SYSUSERS))
        with open(os.path.join(etc, "passwd")) as passwd:
            user = [l.split(":") for l in passwd if l.startswith("grenlow:")]
        self.assertEqual(len(user), 1)
        self.assertLess(int(user[0][2]), 1000, "not a system user")
        with open(os.path.join(etc, "group")) as group:
            dialout = [l.strip().split(":") for l in group if l.startswith("dialout:")]
        self.assertIn("grenlow", dialout[0][3].split(","))

    def test_maintainer_scripts_are_executable_shell(self):
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run("sh", "-n", path)

    def test_systemd_accepts_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed (package systemd)")
        # verify checks that ExecStart exists: point it at the unpacked program.
        unit_dir = os.path.join(self.tmp, "unit")
        os.makedirs(unit_dir)
        unit = os.path.join(unit_dir, os.path.basename(UNIT))
        with open(os.path.join(self.root, UNIT)) as packed, open(unit, "w") as copy:
            copy.write(packed.read().replace("ExecStart=/", f"ExecStart={self.root}/"))
        verify = subprocess.run([analyze, "verify", unit], capture_output=True, text=True)
        complaints = [l for l in (verify.stdout + verify.stderr).splitlines() if "grenlow_daemon" in l]
        self.assertEqual(verify.returncode, 0, verify.stderr)
        self.assertEqual(complaints, [])
        # Exposure on systemd's 0-10 scale; --threshold counts tenths.
        security = subprocess.run([analyze, "security", "--offline=yes", "--threshold=30", unit],
                                  capture_output=True, text=True)
        self.assertEqual(security.returncode, 0, security.stdout[-2000:] + security.stderr)


def main():
    global args
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="CPackConfig.cmake of the build")
    parser.add_argument("--daemon", required=True, help="the built grenlow_daemon")
    args, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
