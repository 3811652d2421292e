"""The files of deploy/ that a package or `make install` ships: both systemd units load cleanly and
stay alike, the maintainer scripts parse, postinst sets up /etc/vantorel as the README says (and
says what to do next) on a first install and an upgrade, postrm purges it, and a setgid folder
keeps a known_hosts file's group through `ssh-keygen -R`. Then the package `make package` builds:
it names the libssh linked into it in its control fields, carries a machine-readable copyright
file and a man page, and passes lintian where lintian is installed.

postinst and postrm run for real, as root, in a private mount namespace whose /etc and /usr/share
are copy-on-write overlays in the test's temporary folder: the real /etc is never written."""

import grp
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEPLOY = ROOT / "deploy"
UNITS = {"vantorel.service": DEPLOY / "vantorel.service",
         "vantorel@test.service": DEPLOY / "vantorel@.service"}
# A real host key line's key, so that ssh-keygen parses the lines it keeps and drops.
HOST_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIN9wq/TZweSBa5VL4oM3vsWt5Zd9n9ezgCR0lgSFz9WL"


def directives(path):
    """A unit file's settings in order, comments and blank lines left out."""
    return [line for line in path.read_text().splitlines() if line.strip() and not line.startswith("#")]


@pytest.mark.parametrize("name", UNITS)
def test_unit_verifies(tmp_path, name):
    """systemd loads the unit without a complaint; the template as an instance, so that its %i
    specifiers are expanded and checked. ExecStart points at a binary that exists here."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed")
    source = UNITS[name]
    text = source.read_text()
    assert "ExecStart=/usr/bin/vantorel\n" in text  # what the install rewrites
    (tmp_path / source.name).write_text(text.replace("ExecStart=/usr/bin/vantorel", "ExecStart=/bin/true"))
    if source.name != name:
        (tmp_path / name).symlink_to(source.name)
    result = subprocess.run([analyze, "verify", str(tmp_path / name)], capture_output=True, text=True)
    # Unknown or malformed settings are only warned about ("..., ignoring"), with exit code 0.
    complaints = [line for line in result.stderr.splitlines()
                  if str(tmp_path) in line or name.split("@")[0] in line]
    assert result.returncode == 0 and not complaints, result.stderr


def test_template_matches_unit():
    """The template differs from the plain unit only where an instance must: its settings file and
    its runtime and working folder, each named after the instance. Hardening, limits and the
    known_hosts default are the same."""
    plain = directives(UNITS["vantorel.service"])
    template = directives(UNITS["vantorel@test.service"])
    assert "EnvironmentFile=/etc/vantorel/%i.env" in template
    assert {"RuntimeDirectory=vantorel-%i", "WorkingDirectory=/run/vantorel-%i"} <= set(template)
    assert "Environment=SFTP_KNOWN_HOSTS=/etc/vantorel/known_hosts" in template
    as_plain = [line.replace("/etc/vantorel/%i.env", "/etc/vantorel/vantorel.env")
                .replace("vantorel-%i", "vantorel") for line in template]
    drop_description = lambda lines: [line for line in lines if not line.startswith("Description=")]
    assert drop_description(as_plain) == drop_description(plain)


@pytest.mark.parametrize("script", ["postinst", "prerm", "postrm"])
def test_maintainer_script_parses(script):
    result = subprocess.run(["sh", "-n", str(DEPLOY / "debian" / script)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# Runs inside the namespace with $1 = the test's folder, $2 = deploy/debian. Each step leaves its
# output and the resulting owners and modes in $1.
SCENARIO = r"""
set -eu
T=$1
SCRIPTS=$2
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/etc/up,workdir=$T/etc/work" /etc
mount -t overlay overlay -o "lowerdir=/usr/share,upperdir=$T/share/up,workdir=$T/share/work" /usr/share
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$T/varlib/up,workdir=$T/varlib/work" /var/lib
# The marker is only in the overlay's upper layer: without it, /etc is the real one; stop here.
[ -e /etc/vantorel-test-marker ] || exit 97
# No systemd to reload or restart from here.
[ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd
rm -rf /etc/vantorel
getent group vantorel >/dev/null || echo 'vantorel:x:64990:' >>/etc/group
getent passwd vantorel >/dev/null ||
  echo 'vantorel:x:64990:64990::/nonexistent:/usr/sbin/nologin' >>/etc/passwd

layout() { stat -c '%n %a %U:%G' /etc/vantorel /etc/vantorel/known_hosts /etc/vantorel/vantorel.env; }

sh "$SCRIPTS/postinst" configure >"$T/install.out"
layout >"$T/install.layout"
cp /etc/vantorel/known_hosts "$T/known_hosts"

# An upgrade from a version that made the folder without the setgid bit, after the administrator
# set a port.
chmod g-s /etc/vantorel
echo PORT=8100 >>/etc/vantorel/vantorel.env
sh "$SCRIPTS/postinst" configure 0.9.0 >"$T/upgrade.out"
layout >"$T/upgrade.layout"
tail -n 1 /etc/vantorel/vantorel.env >"$T/upgrade.env"

wants=/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -sf /lib/systemd/system/vantorel.service "$wants/vantorel.service"
ln -sf /lib/systemd/system/vantorel@.service "$wants/vantorel@eu.service"
# What the units' StateDirectory holds: the WebDAV properties.
mkdir -p /var/lib/vantorel
touch /var/lib/vantorel/dav-properties.sqlite
sh "$SCRIPTS/postrm" purge
{ ls -A "$wants"; ls -d /etc/vantorel /var/lib/vantorel 2>/dev/null || true; } >"$T/purge.left"
"""


def run_in_namespace(tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a private mount namespace")
    for layer in ("etc", "share", "varlib"):
        (tmp_path / layer / "up").mkdir(parents=True)
        (tmp_path / layer / "work").mkdir()
    probe = tmp_path / "probe"
    probe.mkdir()
    tried = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "mount", "-t", "overlay", "overlay", "-o",
         f"lowerdir=/etc,upperdir={tmp_path}/etc/up,workdir={tmp_path}/etc/work", str(probe)],
        capture_output=True, text=True)
    if tried.returncode != 0:
        pytest.skip("no overlay mount in a private namespace here: " + tried.stderr.strip())
    (tmp_path / "etc" / "up" / "vantorel-test-marker").touch()
    example = tmp_path / "share" / "up" / "vantorel" / "vantorel.env.example"
    example.parent.mkdir()
    shutil.copy(DEPLOY / "vantorel.env.example", example)
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", SCENARIO, "sh",
                             str(tmp_path), str(DEPLOY / "debian")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def layout(path):
    return dict(line.split(" ", 1) for line in path.read_text().splitlines())


EXPECTED_LAYOUT = {"/etc/vantorel": "2750 root:vantorel",
                   "/etc/vantorel/known_hosts": "640 root:vantorel",
                   "/etc/vantorel/vantorel.env": "600 root:root"}
NEXT_STEPS = [
    "API_KEY", "SFTP_HOST", "SFTP_USERNAME", "SFTP_PASSWORD", "SFTP_PRIVATE_KEY",
    r"sudoedit /etc/vantorel/vantorel\.env",
    r"ssh-keyscan -p PORT HOST \| tee -a /etc/vantorel/known_hosts",
    r"ssh-keygen -lf /etc/vantorel/known_hosts",
    r"systemctl enable --now vantorel$",
    r"journalctl -u vantorel -f",
    r"/etc/vantorel/NAME\.env",
    r"systemctl enable --now vantorel@NAME",
]


def test_postinst_and_purge(tmp_path):
    """A first install creates the setgid settings folder, the host keys file the service's group
    reads and the root-only settings, and prints the next steps; an upgrade adds the setgid bit to
    a folder made without it, keeps the administrator's settings and prints nothing; a purge
    removes the folder, the state folder and the enablement links of the unit and of the template's
    instances."""
    run_in_namespace(tmp_path)

    assert layout(tmp_path / "install.layout") == EXPECTED_LAYOUT
    printed = (tmp_path / "install.out").read_text()
    missing = [step for step in NEXT_STEPS if not re.search(step, printed, re.M)]
    assert not missing, printed
    seed = (tmp_path / "known_hosts").read_text()
    assert seed.startswith("#") and "| tee -a /etc/vantorel/known_hosts" in seed and ">>" not in seed

    assert layout(tmp_path / "upgrade.layout") == EXPECTED_LAYOUT
    assert (tmp_path / "upgrade.out").read_text() == ""
    assert (tmp_path / "upgrade.env").read_text() == "PORT=8100\n"

    assert [name for name in (tmp_path / "purge.left").read_text().split() if "vantorel" in name] == []


def other_group():
    """A group this process may give a folder that is not its own primary group (the group a file
    it creates gets without the setgid bit), or None."""
    if os.geteuid() == 0:
        return next((g.gr_gid for g in grp.getgrall() if g.gr_gid != os.getegid()), None)
    return next((gid for gid in os.getgroups() if gid != os.getegid()), None)


def test_setgid_folder_keeps_known_hosts_group(tmp_path):
    """`ssh-keygen -R` writes a new known_hosts and renames it over the old one; in a folder like
    /etc/vantorel (2750, the service's group) the new file keeps that group, so the service can
    still read it."""
    keygen = shutil.which("ssh-keygen")
    if not keygen:
        pytest.skip("ssh-keygen is not installed")
    gid = other_group()
    if gid is None:
        pytest.skip("no group other than this process's own to give the folder")
    folder = tmp_path / "etc"
    folder.mkdir()
    os.chown(folder, -1, gid)
    os.chmod(folder, 0o2750)
    known_hosts = folder / "known_hosts"
    known_hosts.write_text(f"[somehost]:2223 {HOST_KEY}\notherhost {HOST_KEY}\n")
    os.chmod(known_hosts, 0o640)
    assert known_hosts.stat().st_gid == gid
    before = known_hosts.stat().st_ino

    result = subprocess.run([keygen, "-R", "[somehost]:2223", "-f", str(known_hosts)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    after = known_hosts.stat()
    assert after.st_ino != before  # a new file, not the old one rewritten in place
    assert known_hosts.read_text() == f"otherhost {HOST_KEY}\n"
    assert (after.st_gid, after.st_mode & 0o7777) == (gid, 0o640)


@pytest.fixture(scope="module")
def package():
    """The .deb that `make package` builds from this tree, in the Makefile's own package folder
    (so that a second run only rebuilds what changed)."""
    if not shutil.which("dpkg-deb") or not shutil.which("make"):
        pytest.skip("needs make and dpkg-deb")
    folder = ROOT / "build-package"
    result = subprocess.run(["make", "--no-print-directory", "-C", str(ROOT), "package",
                             f"PACKAGE_DIR={folder}"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return max(folder.glob("vantorel_*.deb"), key=lambda deb: deb.stat().st_mtime)


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    tree = tmp_path_factory.mktemp("package")
    subprocess.run(["dpkg-deb", "--extract", str(package), str(tree)], check=True)
    return tree


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def paragraphs(text):
    """Deb822 text as one dict per paragraph; a field's continuation lines are kept, joined by
    newlines, after its first line."""
    result = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        result.append(fields)
    return result


def test_package_names_its_libssh(package):
    """libssh is linked in statically, so Static-Built-Using (and Built-Using, for the LGPL's
    source) name the source package and version of the libssh-dev it was built with. Adding the
    fields rebuilds the package: CPack's own fields, its maintainer scripts (executable) and its
    files (root's) come through unchanged."""
    source = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", "libssh-dev"],
                            capture_output=True, text=True, check=True).stdout
    assert re.fullmatch(r"libssh \(= \S+\)", source), source
    assert control_field(package, "Static-Built-Using") == source
    assert control_field(package, "Built-Using") == source

    assert control_field(package, "Package") == "vantorel"
    assert control_field(package, "Depends").startswith("adduser")
    assert control_field(package, "Description").startswith("Quenlar Vantorel Service: ")
    control = subprocess.run(f"dpkg-deb --ctrl-tarfile '{package}' | tar -tvf -", shell=True,
                             capture_output=True, text=True, check=True).stdout
    for script in ("postinst", "prerm", "postrm"):
        assert re.search(rf"^-rwxr-xr-x root/root .* \./{script}$", control, re.M), control
    files = subprocess.run(["dpkg-deb", "--contents", str(package)], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    assert files and all(line.split()[1] == "root/root" for line in files), files
    assert any(line.endswith("./usr/bin/vantorel") and line.startswith("-rwxr-xr-x") for line in files)


def test_copyright_file(unpacked):
    """/usr/share/doc/vantorel/copyright is in the machine-readable format: a header, Files
    paragraphs each with its copyright and license, and the text of every license they name. The
    service's own license is not chosen yet and says so; libssh, linked in, comes with the LGPL
    2.1."""
    text = (unpacked / "usr/share/doc/vantorel/copyright").read_text()
    header, *rest = paragraphs(text)
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    files = [p for p in rest if "Files" in p]
    licenses = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
    assert files and all({"Copyright", "License"} <= p.keys() for p in files), files
    for p in files:
        name, _, own_text = p["License"].partition("\n")
        assert own_text or "\n" in licenses.get(name, ""), f"no text for license {name}"

    own = next(p for p in files if p["Files"] == "*")
    assert own["License"].split("\n")[0] == "other"
    assert "not chosen a license" in own["License"]
    libssh = [p for p in files if p["Files"].split()[0].startswith("libssh/")]
    assert any(p["License"].startswith("LGPL-2.1") for p in libssh), libssh
    assert "/usr/share/common-licenses/LGPL-2.1" in licenses["LGPL-2.1"]


def test_man_page(unpacked):
    """The man page, made from --help, is installed gzipped where man finds it: its NAME names the
    command and its text lists the settings."""
    page = unpacked / "usr/share/man/man1/vantorel.1.gz"
    assert page.is_file()
    if shutil.which("man"):
        shown = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True,
                               env={**os.environ, "MANWIDTH": "100", "MANPAGER": "cat"}, check=True).stdout
    else:
        shown = subprocess.run(["zcat", str(page)], capture_output=True, text=True, check=True).stdout
        shown = re.sub(r"^\.SH ", "", shown, flags=re.M).replace("\\-", "-")
    name = re.search(r"^NAME\n\s*(.+)", shown, re.M)
    assert name and name.group(1).startswith("vantorel - "), shown[:500]
    assert re.search(r"^\s*PORT\b", shown, re.M), shown


# What lintian says of this package that is known and accepted: a native package's changelog,
# which this one does not keep; systemctl in the maintainer scripts (called only where systemd
# runs, and named in the next steps postinst prints); and Static-Built-Using, newer than Debian
# 12's lintian.
LINTIAN_ACCEPTED = [r"no-changelog\b.*", r"maintainer-script-calls-systemctl\b.*",
                    r"unknown-field Static-Built-Using"]


def test_lintian(package):
    lintian = shutil.which("lintian")
    if not lintian:
        pytest.skip("lintian is not installed")
    result = subprocess.run([lintian, "--no-cfg", str(package)], capture_output=True, text=True)
    tags = [line.split(": ", 2)[2] for line in result.stdout.splitlines() if re.match(r"[EWX]: ", line)]
    unexpected = [tag for tag in tags if not any(re.fullmatch(ok, tag) for ok in LINTIAN_ACCEPTED)]
    assert not unexpected, result.stdout
