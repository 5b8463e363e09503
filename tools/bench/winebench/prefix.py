"""The Wine prefix, made once per build folder, and what drive A: is."""
import os
import shutil
import subprocess

from .paths import PREFIX, WINE_DIR

MARLETT = "/usr/share/wine/fonts/marlett.ttf"  # from Debian's fonts-wine


def wine_environment(display):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": PREFIX,
        "WINEARCH": "win32",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "WINEDEBUG": env.get("QUORVEL_WINEDEBUG", "-all"),
        "DISPLAY": display,
    })
    return env


def wine_quietly(env, *args):
    """Runs a Wine command whose output and failure do not matter."""
    subprocess.run(list(args), env=env, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ensure_prefix(display):
    """Makes the Wine prefix once per build folder: a virtual desktop, so that
    title bars are drawn, and no drive A: until a run maps one."""
    marker = os.path.join(PREFIX, ".quorvel-ready-marlett")
    if os.path.exists(marker):
        return
    print("making the Wine prefix in %s (once; about 15 s)" % PREFIX, flush=True)
    shutil.rmtree(PREFIX, ignore_errors=True)
    os.makedirs(WINE_DIR, exist_ok=True)
    env = wine_environment(display)
    subprocess.run(["wine", "wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for key, name, value in [("HKCU\\Software\\Wine\\Explorer", "Desktop", "Default"),
                             ("HKCU\\Software\\Wine\\Explorer\\Desktops", "Default", "640x400")]:
        subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"], env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Debian's Wine does not load the fonts of its own fonts-wine folder: without
    # Marlett the caption buttons come out as the letters 0, 1 and r.
    fonts = os.path.join(PREFIX, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    shutil.copy(MARLETT, fonts)
    subprocess.run(["wineserver", "-w"], env=env, check=False)
    open(marker, "w").close()


def stop_wineserver(env):
    """Ends every Wine process of the prefix, and waits until they are gone."""
    wine_quietly(env, "wineserver", "-k")
    wine_quietly(env, "wineserver", "-w")


def set_wine_version(env, version):
    """The Windows version Wine reports ("win98", ...), or its default."""
    if version:
        wine_quietly(env, "wine", "reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", version, "/f")
    else:
        wine_quietly(env, "wine", "reg", "delete", "HKCU\\Software\\Wine", "/v", "Version", "/f")


def set_native_dll(env, program, dll=None, version=None):
    """Makes Wine load dll, a PE DLL copied into the prefix's system32 under
    its own file name, in place of its own module of that name, for program
    (an .exe's file name) alone, and report version ("win98", ...) to it.
    Wine's own file of that name is kept aside and put back when a later
    call, without dll, takes back what this one did for program."""
    key = "HKCU\\Software\\Wine\\AppDefaults\\" + program
    marker = os.path.join(PREFIX, ".native-dll-" + program)
    system32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
    if os.path.exists(marker):
        with open(marker) as f:
            installed = f.read().strip()
        wine_quietly(env, "wine", "reg", "delete", key, "/f")
        kept = os.path.join(PREFIX, ".wine-own-" + installed)
        if os.path.exists(kept):
            os.replace(kept, os.path.join(system32, installed))
        elif os.path.exists(os.path.join(system32, installed)):
            os.remove(os.path.join(system32, installed))
        os.remove(marker)
    if not dll:
        return
    name = os.path.basename(dll)
    target = os.path.join(system32, name)
    if os.path.exists(target):
        os.replace(target, os.path.join(PREFIX, ".wine-own-" + name))
    shutil.copy(dll, target)
    with open(marker, "w") as f:
        f.write(name)
    subprocess.run(["wine", "reg", "add", key + "\\DllOverrides", "/v", name, "/d", "native", "/f"], env=env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if version:
        subprocess.run(["wine", "reg", "add", key, "/v", "Version", "/d", version, "/f"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def drive_a_link():
    return os.path.join(PREFIX, "dosdevices", "a::")


def map_drive_a(target):
    """Drive A: becomes the raw device target: a file, a device node or a
    path to nothing."""
    for name in ("a::", "a:"):
        link = os.path.join(PREFIX, "dosdevices", name)
        if os.path.lexists(link):
            os.remove(link)
    os.symlink(target, os.path.join(PREFIX, "dosdevices", "a::"))
