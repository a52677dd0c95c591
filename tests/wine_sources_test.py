#!/usr/bin/env python3
"""Fails when a source under src/ with a Windows branch is neither built nor compiled by the Windows
test program (cmake/wine): such a branch could rot unseen. A header counts as built when the
source of the same name is."""
import pathlib, re, sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1])
WINDOWS_BRANCH = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b_WIN32\b", re.M)
LISTED = re.compile(r"(?:\$\{ZILVO_ROOT\}/)?(src/[\w./-]+\.cpp)\b")

listed = set()
for cmake in sorted((root / "cmake" / "wine").glob("*")):
    if cmake.name == "CMakeLists.txt" or cmake.suffix == ".cmake":
        text = "\n".join(line.split("#", 1)[0] for line in cmake.read_text().splitlines())
        listed.update(LISTED.findall(text))

missing = []
for path in sorted((root / "src").rglob("*")):
    if path.suffix not in (".cpp", ".hpp") or not path.is_file():
        continue
    is_windows_only = path.name.endswith("_win32.cpp")
    if not is_windows_only and not WINDOWS_BRANCH.search(path.read_text(errors="replace")):
        continue
    source = path.with_suffix(".cpp").relative_to(root).as_posix()
    if source not in listed:
        missing.append(path.relative_to(root).as_posix())
for name in sorted(listed):
    if not (root / name).is_file():
        missing.append(f"{name} (listed, but there is no such file)")

if missing:
    print("Windows branches outside the Windows build (cmake/wine):", file=sys.stderr)
    for name in missing:
        print(f"  {name}", file=sys.stderr)
    sys.exit(1)
