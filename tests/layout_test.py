#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header of a higher layer."""
import pathlib, re, sys

# Lowest first. A folder may include its own headers and those of any layer below it.
LAYERS = [
    ["support"],
    ["model"],
    ["storage"],
    ["platform"],
    ["service"],
    ["profiles"],
    ["config"],
    ["update"],
    ["telemetry"],
    ["engine"],
    ["app_state"],
    ["app"],
    ["commands"],
    ["shell"],
    ["main", "supervisor_main"],
]
RANK = {name: i for i, group in enumerate(LAYERS) for name in group}

def layer_of(rel):
    parts = rel.split("/")
    if len(parts) == 1:
        return pathlib.Path(parts[0]).stem
    return parts[0]

root = pathlib.Path(sys.argv[1]) / "src"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
bad = []
for path in sorted(root.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".inc"):
        continue
    rel = path.relative_to(root).as_posix()
    own = layer_of(rel)
    if own not in RANK:
        bad.append(f"{rel}: folder '{own}' has no layer")
        continue
    for target in include.findall(path.read_text(encoding="utf-8")):
        if not (root / target).exists():
            continue  # generated or relative
        other = layer_of(target)
        if other not in RANK:
            bad.append(f"{rel}: includes {target} of unknown layer")
        elif RANK[other] > RANK[own]:
            bad.append(f"{rel}: includes {target}, a higher layer ({other} over {own})")
for line in bad:
    print(line)
sys.exit(1 if bad else 0)
