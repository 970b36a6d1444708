"""Runs corvsetup.exe --install and then --uninstall on a demo installation
under Wine, in a throwaway prefix, and shows what each run changed.

The installation has the product's layout: AppPath in the per-user product
key, the tool, Corvane.exe, Corvane.tlb and the installed libraries in
<AppPath>\program, the new libraries staged in <AppPath>\temp.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from installation import STAGED_FILES, registered_files  # noqa: E402
from names import HKCU, PRODUCT_KEY_MACHINE, PRODUCT_KEY_USER, REG_SZ  # noqa: E402
from wine import APP_PATH, TOOL_DIR, Case  # noqa: E402

TYPE_NAMES = {0: "REG_NONE", 1: "REG_SZ", 2: "REG_EXPAND_SZ", 3: "REG_BINARY", 4: "REG_DWORD", 7: "REG_MULTI_SZ",
              11: "REG_QWORD"}
WATCHED_KEYS = [r"HKCU\Software\Classes", r"HKLM\Software\Classes", PRODUCT_KEY_USER, PRODUCT_KEY_MACHINE,
                r"HKLM\System\CurrentControlSet\Control\Session Manager"]


def snapshot(registry):
    """{key: {name: value}} of the keys the tool may touch."""
    return {key: {name: (value.type, value.value) for name, value in registry.values(key).items()}
            for watched in WATCHED_KEYS for key in registry.keys_under(watched)}


def implied(key, keys):
    """True when the key exists as the parent of one of the keys."""
    return any(k.lower().startswith(key.lower() + "\\") for k in keys)


def show_changes(before, after):
    for key in sorted(set(before) | set(after), key=str.lower):
        old, new = before.get(key), after.get(key)
        if old == new or (old is None and not new and implied(key, before)) or (
                new is None and not old and implied(key, after)):
            continue
        print(f"  {'+' if old is None else '-' if new is None else '~'} {key}")
        for name in sorted(set(old or {}) | set(new or {}), key=str.lower):
            if (old or {}).get(name) != (new or {}).get(name):
                kind, data = (new or old)[name]
                mark = "-" if new is None or name not in new else "="
                print(f"      {name or '(default)'} {mark} {TYPE_NAMES.get(kind, kind)} {data!r}")


def show_folders(case):
    for folder in ("program", "temp"):
        names = case.listdir(rf"{APP_PATH}\{folder}")
        print(f"  {folder}\\: {' '.join(names) if names else '(empty)'}")
    core = case.read_file(rf"{APP_PATH}\program\corvcore.dll")
    if core is not None:
        print(f"  program\\corvcore.dll holds: {core.decode().strip()}")


def show_registered_files(case, registry):
    """Prints each file the shell integration names and whether it exists; true when all do."""
    registered = registered_files(registry, HKCU)
    print("  registered files:")
    for where, path in registered.items():
        print(f"    {where}: {path} ({'exists' if case.exists(path) else 'MISSING'})")
    return bool(registered) and all(case.exists(path) for path in registered.values())


def run(case, before, option):
    print(f"\n== corvsetup.exe {option}")
    result = case.run_tool(option)
    print(f"  exit code: {result.exit_code}")
    for stream, text in (("stdout", result.stdout), ("stderr", result.stderr)):
        for line in text.splitlines():
            print(f"  {stream}: {line}")
    show_folders(case)
    registry = case.registry()
    after = snapshot(registry)
    print("  registry changes:")
    show_changes(before, after)
    files_exist = option != "--install" or show_registered_files(case, registry)
    return result.exit_code, after, files_exist


def main():
    print("Preparing a throwaway Wine prefix (a few seconds)...")
    with Case() as case:
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH)
        case.write_file(TOOL_DIR + r"\Corvane.exe", "the product program\n")
        case.write_file(TOOL_DIR + r"\Corvane.tlb", "the type library\n")
        for name in STAGED_FILES:
            case.write_file(rf"{TOOL_DIR}\{name}", f"installed {name}, the previous version\n")
            case.write_file(rf"{APP_PATH}\temp\{name}", f"staged {name}, the new version\n")
        print(f"Demo installation: AppPath {APP_PATH}; the tool, Corvane.exe, Corvane.tlb and 13 installed")
        print("libraries in program\\, 13 staged libraries in temp\\")
        print(f"The tool runs as {TOOL_DIR}\\corvsetup.exe")
        show_folders(case)
        before = snapshot(case.registry())

        install, after_install, files_exist = run(case, before, "--install")
        uninstall, _, _ = run(case, after_install, "--uninstall")
    print(f"\nExit codes: --install {install}, --uninstall {uninstall}")
    if not files_exist:
        print("The install registered a file that does not exist.")
    return 0 if install in (0, 3010) and uninstall in (0, 3010) and files_exist else 1


if __name__ == "__main__":
    sys.exit(main())
