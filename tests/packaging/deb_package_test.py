#!/usr/bin/env python3
"""The Debian package, built with CPack from this build.

  inspect: builds it (cpack -G DEB) and checks it with dpkg-deb -c / -I: the files, the
           desktop entry (desktop-file-validate), the icon, the launcher, the fields and
           the dependencies found by dpkg-shlibdeps; and that no updater is inside.
  install: (root only) installs the package built by "inspect" into a scratch root with
           dpkg --root, runs the installed client offscreen against the local vendor
           service until the web UI has loaded, then removes the package: nothing may
           be left under /opt/quillon.
Exit code 77: the step cannot run here (a missing tool, not root) and tested nothing.
"""

import argparse
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

SKIP = 77
PACKAGE = "quillon"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
# The class Qt gives the client's windows: its application name.
WINDOW_CLASS = "VelmoraOrvex"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def step(text):
    print("--", text, flush=True)


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=kwargs.pop("timeout", 300), **kwargs)


def package_path(work):
    packages = sorted(Path(work, "packages").glob(PACKAGE + "_*.deb"))
    return packages[0] if len(packages) == 1 else None


def fields_of(info):
    """The control fields of `dpkg-deb -I` output."""
    fields = {}
    for line in info.splitlines():
        match = re.match(r"^ ([A-Za-z-]+): (.*)$", line)
        if match:
            fields[match.group(1)] = match.group(2)
    return fields


def inspect(args):
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate"):
        if not shutil.which(tool):
            print("SKIPPED: %s is not installed" % tool)
            return SKIP
    work = Path(args.work)
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)

    step("cpack -G DEB")
    result = run("cpack", "-G", "DEB", "--config", Path(args.build) / "CPackConfig.cmake",
                 "-B", work / "packages", timeout=600)
    deb = package_path(work)
    check(result.returncode == 0 and deb, "cpack failed:\n" + result.stdout)
    check(deb.name == "%s_%s_amd64.deb" % (PACKAGE, args.version) or deb.name.startswith(
        "%s_%s_" % (PACKAGE, args.version)), "package file %s for version %s" % (deb.name, args.version))

    step("dpkg-deb -c " + deb.name)
    listing = run("dpkg-deb", "-c", deb).stdout
    print(listing.strip())
    files = set()
    for line in listing.splitlines():
        name = line.split(None, 5)[5].split(" -> ")[0]
        if not name.endswith("/"):
            files.add(name.lstrip("."))
    icons = {"/usr/share/icons/hicolor/%dx%d/apps/quillon.png" % (size, size) for size in ICON_SIZES}
    expected = {"/opt/quillon/Orvex", "/usr/bin/quillon", "/usr/share/applications/quillon.desktop"} | icons
    check(files == expected, "files %s, expected %s" % (sorted(files), sorted(expected)))
    check(not any(Path(f).name in ("update", "update.exe") for f in files), "the package carries an updater")

    step("dpkg-deb -I " + deb.name)
    info = run("dpkg-deb", "-I", deb).stdout
    print(info.rstrip())
    fields = fields_of(info)
    check(fields.get("Package") == PACKAGE, "Package: %r" % fields.get("Package"))
    check(fields.get("Version") == args.version, "Version %r, expected %r" % (fields.get("Version"), args.version))
    check(fields.get("Architecture") == run("dpkg", "--print-architecture").stdout.strip(),
          "Architecture %r" % fields.get("Architecture"))
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
    for library in ("libc6", "libstdc++6", "libqt6core6", "libqt6widgets6", "libqt6network6",
                    "libqt6webenginecore6", "libqt6webenginewidgets6", "libqt6webchannel6"):
        check(library in depends, "Depends lacks %s: %s" % (library, fields.get("Depends")))
    check(fields.get("Recommends") == args.recommends,
          "Recommends %r, expected %r" % (fields.get("Recommends"), args.recommends))
    check(fields.get("Maintainer", "").strip() != "", "no Maintainer")

    step("desktop entry, icon and launcher")
    unpacked = work / "unpacked"
    check(run("dpkg-deb", "-x", deb, unpacked).returncode == 0, "dpkg-deb -x failed")
    desktop = unpacked / "usr/share/applications/quillon.desktop"
    result = run("desktop-file-validate", desktop)
    check(result.returncode == 0 and not result.stdout.strip(), "desktop-file-validate:\n" + result.stdout)
    entry = dict(line.split("=", 1) for line in desktop.read_text(encoding="utf-8").splitlines() if "=" in line)
    check(entry.get("Name") == "Quillon 标书检查" and entry.get("Name[zh_CN]") == "Quillon 标书检查",
          "Name: %r" % entry)
    check(re.search("[\u4e00-\u9fff]", entry.get("Comment", "")) and entry.get("Comment[zh_CN]"),
          "no Chinese comment: %r" % entry)
    check(entry.get("Exec") == "quillon" and entry.get("Icon") == "quillon", "Exec/Icon: %r" % entry)
    check("Office" in entry.get("Categories", "").split(";"), "Categories: %r" % entry.get("Categories"))
    # Docks tie the client's windows to the entry by their class.
    check(entry.get("StartupWMClass") == WINDOW_CLASS, "StartupWMClass: %r" % entry.get("StartupWMClass"))
    pictures = set()
    for size in ICON_SIZES:
        icon = (unpacked / ("usr/share/icons/hicolor/%dx%d/apps/quillon.png" % (size, size))).read_bytes()
        check(icon[:8] == b"\x89PNG\r\n\x1a\n" and int.from_bytes(icon[16:20], "big") == size
              and int.from_bytes(icon[20:24], "big") == size, "the %d px icon is not a %d x %d PNG" % (size, size, size))
        pictures.add(icon)
    check(len(pictures) == len(ICON_SIZES), "icon sizes share a picture")
    print("icons:", ", ".join("%d px" % size for size in ICON_SIZES))
    launcher = unpacked / "usr/bin/quillon"
    text = launcher.read_text()
    # Relative to itself, so that an installation under another root runs.
    check(os.access(launcher, os.X_OK) and "../../opt/quillon/Orvex" in text and "exec /opt/" not in text,
          "the launcher does not start the client beside it:\n" + text)
    print("PASS")
    return 0


def wait_for(done, timeout, what):
    deadline = time.monotonic() + timeout
    while not done():
        check(time.monotonic() < deadline, "timed out waiting for " + what)
        time.sleep(0.2)


def install(args):
    if os.geteuid() != 0:
        print("SKIPPED: dpkg --root needs root; run the tests as root to install the package")
        return SKIP
    deb = package_path(args.work)
    check(deb, "no package in %s (the deb_package test builds it)" % args.work)
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)", args.base_url)
    if not match:
        print("SKIPPED: the build talks to %s; the installed client runs against a local vendor service only"
              % args.base_url)
        return SKIP
    port = int(match.group(1))

    root = Path(args.work) / "root"
    if root.exists():
        shutil.rmtree(root)
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
        (root / folder).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    dpkg = ["dpkg", "--root=%s" % root, "--log=%s" % (root / "var/log/dpkg.log")]

    step("dpkg --root install")
    # The scratch root has no Qt of its own: the client runs on the libraries of this machine.
    result = run(*dpkg, "--force-depends", "-i", deb)
    check(result.returncode == 0, "dpkg -i failed:\n" + result.stdout)
    client = root / "opt/quillon/Orvex"
    check(client.is_file() and os.access(client, os.X_OK), "no %s after installing" % client)
    status = run(*dpkg, "-s", PACKAGE).stdout
    check("Status: install ok installed" in status, "dpkg -s:\n" + status)

    step("the installed client against the local vendor service")
    home = Path(tempfile.mkdtemp(prefix="quillon-deb-home-"))
    service = None
    orvex = None
    # The installed client talks to the address it was built with, so the port is the
    # development port: the machine's other test runs wait for it through this lock.
    port_lock = open("/tmp/orvex-%d.lock" % port, "w")
    fcntl.flock(port_lock, fcntl.LOCK_EX)
    try:
        service = subprocess.Popen([sys.executable, args.vendor_service, "--port", str(port),
                                    "--stop-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        first = service.stdout.readline()
        check(first.startswith("LISTENING "), "the vendor service did not take port %d: %r" % (port, first))
        data = home / ".local/share/Halvenor/VelmoraOrvex"
        data.mkdir(parents=True)  # an earlier run's folder: the update journal writes only into one
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}
        env.update(HOME=str(home), QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1",
                   XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"))
        # Through the installed launcher, as the desktop entry starts it.
        orvex = subprocess.Popen([str(root / "usr/bin/quillon")], env=env, cwd=str(home), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        shell_log = data / "shell.log"
        wait_for(lambda: shell_log.exists() and "[loadFinished] ok=1" in shell_log.read_text(errors="replace"),
                 60, "the web UI to load (shell.log: %s)" % shell_log)
        with urllib.request.urlopen(args.base_url + "/__control/requests?path=/client/", timeout=5) as answer:
            check(b'"/client/"' in answer.read(), "the vendor service saw no request for the web UI")
        update_log = (data / "update.log").read_text(errors="replace")
        check("[ota] no update.exe beside app, skip (portable?)" in update_log,
              "the update journal lacks the no-updater line:\n" + update_log)
        print("web UI loaded; update journal:", update_log.strip().splitlines()[-1])
        check(orvex.poll() is None, "the client ended by itself")
    finally:
        if orvex and orvex.poll() is None:
            orvex.send_signal(signal.SIGTERM)
            try:
                orvex.wait(timeout=15)
            except subprocess.TimeoutExpired:
                orvex.kill()
                orvex.wait()
        if service:
            service.stdin.close()
            service.wait(timeout=15)
        port_lock.close()
        shutil.rmtree(home, ignore_errors=True)

    step("dpkg --root purge")
    result = run(*dpkg, "--purge", PACKAGE)
    check(result.returncode == 0, "dpkg --purge failed:\n" + result.stdout)
    left = sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.relative_to(root).parts[:2] != ("var", "lib") and p.relative_to(root).parts[:2] != ("var", "log")
                  and not p.is_dir())
    check(not (root / "opt/quillon").exists(), "/opt/quillon is still there")
    check(not left, "files left after the purge: %s" % left)
    print("PASS")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=("inspect", "install"))
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--recommends", default="")
    parser.add_argument("--base-url", default="")
    parser.add_argument("--vendor-service", default="")
    args = parser.parse_args()
    try:
        return inspect(args) if args.action == "inspect" else install(args)
    except (Failure, subprocess.TimeoutExpired) as error:
        print("FAIL:", error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
