"""The names every Windows-side test shares: the registry's value types and
roots, the product's keys and libraries, the restart-time list, and folders
made long on purpose."""

REG_NONE = 0
REG_SZ = 1
REG_EXPAND_SZ = 2
REG_BINARY = 3
REG_DWORD = 4
REG_MULTI_SZ = 7
REG_QWORD = 11

HKLM = "HKEY_LOCAL_MACHINE"
HKCU = "HKEY_CURRENT_USER"
PRODUCT_KEY_MACHINE = HKLM + r"\Software\Halvorn Software\Corvane"
PRODUCT_KEY_USER = HKCU + r"\Software\Halvorn Software\Corvane"
SESSION_MANAGER_KEY = HKLM + r"\System\CurrentControlSet\Control\Session Manager"
PENDING = "PendingFileRenameOperations"

# In the order the tool replaces and deletes them.
STAGED_FILES = ("corvcore.dll", "concrt140.dll", "xlat040c.dll", "xlat0407.dll", "xlat0409.dll", "xlat0414.dll",
                "xlat0416.dll", "xlat0419.dll", "xlat0804.dll", "xlat0816.dll", "msvcp140.dll", "vcruntime140.dll",
                "vcruntime140_1.dll")


def whole_set_at_restart(app_path):
    """The restart-time entries of an install that puts the whole set off to the restart: each library's move."""
    entries = []
    for name in STAGED_FILES:
        entries += [rf"\??\{app_path}\temp\{name}", rf"!\??\{app_path}\program\{name}"]
    return entries


def long_folder(length):
    r"""A folder path of exactly `length` characters under C:\hostile."""
    path = r"C:\hostile"
    while len(path) < length:
        room = length - len(path) - 1
        path += "\\" + "d" * (room if room <= 120 else 100)
    return path
