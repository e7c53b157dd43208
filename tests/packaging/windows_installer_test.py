#!/usr/bin/env python3
"""The Windows installer, built with makensis and run under Wine in a prefix of its own.

Builds QuillonSetup for two versions from a stand-in payload (a Win32 Orvex.exe of ours
that prints its folder, the cross-compiled update.exe, a few files in the shape of what
windeployqt gathers), installs the first silently into the default folder, checks every
file, installer.json, every value of the uninstall entry (through Wine's `reg query`)
and the shortcuts; installs the second over it while the client runs; uninstalls
silently; then installs into a folder given with /D= and uninstalls with /PURGE.
Exit code 77: a tool is missing and nothing was tested.
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

SKIP = 77
PRODUCT = "Quillon 标书检查"
SHORTCUT = PRODUCT + ".lnk"
UNINSTALL_PARENT = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
USER_DATA = ("Halvenor", "VelmoraOrvex")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def step(text):
    print("--", text, flush=True)


def tree(folder):
    """Relative path -> content of every file below folder."""
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


# Started as the Windows tier's runners start Wine (scripts/lib/wine.sh): without
# address randomisation, which makes Wine 8 lose a process start now and then.
FIXED_LAYOUT = ["setarch", platform.machine(), "-R"] if shutil.which("setarch") else []


class Wine:
    def __init__(self, work):
        self.exe = shutil.which("wine64") or shutil.which("wine")
        self.prefix = work / "prefix"
        self.home = work / "home"  # Wine links the prefix's Desktop to $HOME
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), HOME=str(self.home), WINEDEBUG="-all",
                        # No Gecko or Mono prompts, and no menu entries in the real home.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.server = shutil.which("wineserver") or str(Path(self.exe).with_name("wineserver"))

    def run(self, *args, timeout=180, env=None):
        result = subprocess.run([*FIXED_LAYOUT, self.exe, *map(str, args)], env=env or self.env, timeout=timeout,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return result.returncode, result.stdout

    def start(self, *args):
        return subprocess.Popen([*FIXED_LAYOUT, self.exe, *map(str, args)], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_idle(self):
        # The uninstaller runs on from a copy of itself; wait for every process of the prefix.
        subprocess.run([self.server, "-w"], env=self.env, timeout=180)

    def reg_query(self, key):
        """{name: (type, value)} of the registry key, or None when it does not exist."""
        # Under a Chinese locale Wine writes the console text as GBK, Chinese included.
        env = dict(self.env, LC_ALL="zh_CN.UTF-8")
        code, out = self.run("reg", "query", key, env=env)
        text = out.decode("gbk", errors="replace")
        if code != 0:
            return None, text
        values = {}
        for line in text.splitlines():
            if not line.startswith("    "):
                continue
            parts = line.strip().split("    ", 2)
            check(len(parts) >= 2, "unexpected reg query line: %r" % line)
            values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
        return values, text


class Scenario:
    def __init__(self, args):
        self.args = args
        self.work = Path(args.work)
        self.wine = Wine(self.work)
        # The names the installer shares with the client and the updater, as the build
        # passes them to makensis.
        self.names = dict(define.split("=", 1) for define in args.define)
        self.uninstall_key = UNINSTALL_PARENT + self.names["UNINSTALL_KEY_NAME"]
        self.work_suffix = self.names["UPDATE_WORK_SUFFIX"]
        self.staging_name = self.names["UPDATE_STAGING_FOLDER"]

    # -- set-up ---------------------------------------------------------------------------

    def payload(self, version, extra):
        folder = self.work / ("payload-" + version)
        files = {
            "Orvex.exe": Path(self.args.client).read_bytes(),
            "update.exe": Path(self.args.updater or self.args.client).read_bytes(),
            "Qt6Core.dll": ("Qt6Core stand-in of %s\n" % version).encode(),
            "platforms/qwindows.dll": b"qwindows stand-in\n",
            "translations/qtwebengine_zh_CN.qm": b"translation stand-in\n",
        }
        files.update(extra)
        for name, content in files.items():
            path = folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        return folder

    def build_installer(self, version, payload):
        out = self.work / ("QuillonSetup-%s.exe" % version)
        result = subprocess.run([self.args.makensis, "-V2", "-DVERSION=" + version, "-DPAYLOAD=" + str(payload),
                                 "-DOUTFILE=" + str(out), *("-D" + define for define in self.args.define),
                                 self.args.script],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        check(result.returncode == 0 and out.is_file(), "makensis failed:\n" + result.stdout)
        return out

    # -- paths of the prefix ----------------------------------------------------------------

    def user_dir(self):
        users = [p for p in (self.wine.prefix / "drive_c/users").iterdir() if p.name != "Public"]
        check(len(users) == 1, "one user folder expected in the prefix, found %s" % users)
        return users[0]

    def win_path(self, unix_path):
        relative = unix_path.relative_to(self.wine.prefix / "drive_c")
        return "C:\\" + str(relative).replace("/", "\\")

    def default_folder(self):
        return self.user_dir() / "AppData/Local/Programs/Quillon"

    def start_menu_link(self):
        return self.user_dir() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs" / SHORTCUT

    def desktop_link(self):
        return self.user_dir() / "Desktop" / SHORTCUT

    def user_data(self):
        return [self.user_dir() / "AppData/Roaming" / Path(*USER_DATA),
                self.user_dir() / "AppData/Local" / Path(*USER_DATA)]

    # -- checks ------------------------------------------------------------------------------

    def check_installation(self, folder, version, payload, extra=()):
        expected = tree(payload)
        found = tree(folder)
        names = set(expected) | {"installer.json", "uninstall.exe"} | set(extra)
        check(set(found) == names, "files in %s: %s, expected %s" % (folder, sorted(found), sorted(names)))
        for name, content in expected.items():
            check(found[name] == content, "%s differs from the payload" % name)
        check(json.loads(found["installer.json"]) == {"version": version},
              "installer.json: %r" % found["installer.json"])
        for left in (".setup-new", ".setup-old", self.work_suffix):
            check(not folder.with_name(folder.name + left).exists(), "%s%s was left behind" % (folder, left))

        win = self.win_path(folder)
        values, text = self.wine.reg_query(self.uninstall_key)
        check(values is not None, "no uninstall entry:\n" + text)
        size_kb = sum(len(c) for c in found.values()) // 1024
        expected_values = {
            "DisplayName": ("REG_SZ", PRODUCT),
            "DisplayVersion": ("REG_SZ", version),
            "Publisher": ("REG_SZ", "Halvenor"),
            "InstallLocation": ("REG_SZ", win),
            "UninstallString": ("REG_SZ", '"%s\\uninstall.exe"' % win),
            "QuietUninstallString": ("REG_SZ", '"%s\\uninstall.exe" /S' % win),
            "DisplayIcon": ("REG_SZ", win + "\\Orvex.exe,0"),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        }
        estimated = values.pop("EstimatedSize", ("missing", "0"))
        check(values == expected_values, "uninstall entry:\n%s\nexpected %s" % (text, expected_values))
        check(estimated[0] == "REG_DWORD" and abs(int(estimated[1], 16) - size_kb) <= len(found),
              "EstimatedSize %s for %d KiB of files" % (estimated, size_kb))

        target = (win + "\\Orvex.exe").encode("utf-16-le")
        for link in (self.start_menu_link(), self.desktop_link()):
            check(link.is_file(), "no shortcut %s" % link)
            check(target in link.read_bytes(), "%s does not point at %s\\Orvex.exe" % (link, win))

        code, out = self.wine.run(win + "\\Orvex.exe")
        check(code == 0 and out.decode("utf-8").strip() == win,
              "the installed Orvex.exe printed %r (exit %d), expected %r" % (out, code, win))
        if self.args.updater:
            # The real updater in its place: nothing is unfinished, so the installation is whole.
            code, _ = self.wine.run(win + "\\update.exe", "--recover", win, "Orvex.exe")
            check(code == 0, "update.exe --recover in the new installation exited %d" % code)
        return text

    def check_removed(self, folder):
        check(not folder.exists(), "%s is still there: %s" % (folder, sorted(tree(folder)) if folder.exists() else ""))
        check(not folder.with_name(folder.name + self.work_suffix).exists(), "the updater's work folder is still there")
        check(not (folder.parent / self.staging_name).exists(), "the update staging folder is still there")
        for link in (self.start_menu_link(), self.desktop_link()):
            check(not link.exists(), "%s is still there" % link)
        values, text = self.wine.reg_query(self.uninstall_key)
        check(values is None, "the uninstall entry is still there:\n" + text)

    def plant_user_data(self):
        """A log, a web profile and a web cache as the client leaves them: {path: content}."""
        roaming, local = self.user_data()
        planted = {roaming / "shell.log": "[12-18 10:00:00.000] [app] started\n",
                   roaming / "webstore/Local Storage/leveldb/000003.log": "session",
                   local / "cache/webcache/index": "cache"}
        for path, content in planted.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(content)
        return planted

    def check_user_data(self, planted, when):
        # Only what was planted: the updater run by the checks writes its own log there.
        for path, content in planted.items():
            check(path.is_file() and path.read_text() == content, "%s lost %s" % (when, path))

    # -- the runs -----------------------------------------------------------------------------

    def run(self):
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        self.wine.home.mkdir()
        if not self.args.updater:
            print("NOTE: no cross-compiled update.exe in this build; the stand-in client takes its place")

        step("building the installers of 2.31 and 2.32")
        first = self.payload("2.31", {"Qt6Gui.dll": b"dropped in 2.32\n"})
        second = self.payload("2.32", {"resources/qtwebengine_resources.pak": b"new in 2.32\n"})
        setup_first = self.build_installer("2.31", first)
        setup_second = self.build_installer("2.32", second)

        step("silent install of 2.31 into the default folder")
        code, _ = self.wine.run(setup_first, "/S")
        check(code == 0, "the installer exited %d" % code)
        folder = self.default_folder()
        reg_text = self.check_installation(folder, "2.31", first)
        print(reg_text.strip())

        step("installing into a folder that holds other files is refused")
        foreign = self.user_dir() / "Documents-of-someone"
        foreign.mkdir()
        (foreign / "report.docx").write_bytes(b"not ours")
        code, _ = self.wine.run(setup_first, "/S", "/D=" + self.win_path(foreign))
        check(code != 0, "the installer accepted a folder of someone else's files")
        check(tree(foreign) == {"report.docx": b"not ours"}, "the foreign folder was changed")
        shutil.rmtree(foreign)

        step("2.32 over 2.31 while the client runs: closed, upgraded in place, data kept")
        kept = self.plant_user_data()
        (folder / "files").mkdir()
        (folder / "files/web-ui-url.txt").write_text("https://web.quillon.example/client/\n")
        work_folder = folder.with_name(folder.name + self.work_suffix)
        (work_folder / "backup").mkdir(parents=True)
        (work_folder / "journal").write_text("stale\n")
        marker = self.work / "client-state.txt"
        client = self.wine.start(self.win_path(folder) + "\\Orvex.exe", "--stay", "Z:" + str(marker).replace("/", "\\"))
        deadline = time.monotonic() + 60
        while not (marker.exists() and marker.read_text() == "running"):
            check(time.monotonic() < deadline and client.poll() is None, "the stand-in client did not start")
            time.sleep(0.2)
        code, _ = self.wine.run(setup_second, "/S")
        check(code == 0, "the upgrade exited %d" % code)
        check(marker.read_text() == "closed", "the running client was not asked to close: %r" % marker.read_text())
        try:
            client.wait(timeout=30)
        except subprocess.TimeoutExpired:
            client.kill()
            raise Failure("the client still runs after the upgrade")
        self.check_installation(folder, "2.32", second, extra=["files/web-ui-url.txt"])
        check((folder / "files/web-ui-url.txt").read_text() == "https://web.quillon.example/client/\n",
              "the deployment's web-ui-url.txt was not kept")
        self.check_user_data(kept, "the upgrade")

        step("silent uninstall: everything gone but the user data")
        staging = folder.parent / self.staging_name
        staging.mkdir()
        (staging / "Qt6Core.dll").write_bytes(b"fetched by an update that did not finish\n")
        code, _ = self.wine.run(self.win_path(folder) + "\\uninstall.exe", "/S")
        self.wine.wait_idle()
        check(code == 0, "the uninstaller exited %d" % code)
        self.check_removed(folder)
        self.check_user_data(kept, "the uninstaller")

        step("silent install with /D= into a folder with a space and Chinese, then uninstall /PURGE")
        chosen = self.user_dir() / "应用 程序" / "Quillon 客户端"
        # /D= takes the rest of the command line as it stands, spaces included, never
        # quoted: hand it to Wine in pieces so that it joins them without quotes.
        code, _ = self.wine.run(setup_second, "/S", *("/D=" + self.win_path(chosen)).split(" "))
        check(code == 0, "the installer exited %d" % code)
        self.check_installation(chosen, "2.32", second)
        code, _ = self.wine.run(self.win_path(chosen) + "\\uninstall.exe", "/S", "/PURGE")
        self.wine.wait_idle()
        check(code == 0, "the uninstaller exited %d" % code)
        self.check_removed(chosen)
        for path in self.user_data():
            check(not path.exists(), "/PURGE left %s" % path)
        check(not (self.user_dir() / "AppData/Roaming/Halvenor").exists(), "/PURGE left the organisation folder")
        print("PASS")
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--makensis", default="")
    parser.add_argument("--script", required=True)
    parser.add_argument("--client", default="", help="the stand-in Orvex.exe")
    parser.add_argument("--updater", default="", help="the cross-compiled update.exe")
    parser.add_argument("--work", required=True)
    parser.add_argument("--define", action="append", default=[], help="NAME=value, passed to makensis as -D")
    args = parser.parse_args()

    if not args.makensis or not shutil.which(args.makensis):
        print("SKIPPED: makensis (Debian package nsis) is not installed")
        return SKIP
    if not (shutil.which("wine64") or shutil.which("wine")):
        print("SKIPPED: wine is not installed")
        return SKIP
    if not args.client or not Path(args.client).is_file():
        print("SKIPPED: no stand-in Orvex.exe (the mingw-w64 cross compiler is not installed)")
        return SKIP
    # Wine needs an X display for the client's window; give it a private one when there is none.
    if not os.environ.get("DISPLAY"):
        xvfb_run = shutil.which("xvfb-run")
        if not xvfb_run:
            print("SKIPPED: no X display and no xvfb-run")
            return SKIP
        return subprocess.call([xvfb_run, "-a", "-s", "-screen 0 1280x800x24", sys.executable, *sys.argv])
    scenario = Scenario(args)
    try:
        return scenario.run()
    except (Failure, subprocess.TimeoutExpired) as error:
        print("FAIL:", error)
        return 1
    finally:
        # Nothing of this prefix outlives the test (a failed step may leave processes).
        subprocess.run([scenario.wine.server, "-k"], env=scenario.wine.env, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(main())
