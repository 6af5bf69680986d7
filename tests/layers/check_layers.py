#!/usr/bin/env python3
"""Checks the module graph of src/: every module is a layer, and a file includes only headers of
its own layer or of the layers below it. Also checks that the build description declares no
target twice (the Windows and Linux builds share one list of targets).

    check_layers.py [SOURCE_ROOT]

Prints one line per finding and exits with 1 when there is any."""

import pathlib
import re
import sys

# From the bottom up. A module may include its own headers and those of the modules before it.
LAYERS = ["core", "platform", "printing", "bridge", "updater", "shell", "app"]

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TARGET = re.compile(r"^\s*add_(?:library|executable)\s*\(\s*([A-Za-z0-9_.:+-]+)", re.MULTILINE)


def layer_findings(src: pathlib.Path) -> list[str]:
    findings = []
    rank = {name: i for i, name in enumerate(LAYERS)}
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rank:
            findings.append(f"src/{folder.name}/: a module without a layer; add it to LAYERS")
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        module = path.relative_to(src).parts[0]
        if module not in rank:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            target = included.split("/", 1)[0]
            # Includes without a module folder name a header beside the file (or a shim).
            if "/" not in included or target not in rank:
                continue
            if rank[target] > rank[module]:
                where = path.relative_to(src.parent)
                findings.append(f"{where}:{number}: {module} includes {included}, "
                                f"a header of {target}, a higher layer")
    return findings


def target_findings(root: pathlib.Path) -> list[str]:
    files = [root / "CMakeLists.txt"]
    files += sorted((root / "src").rglob("CMakeLists.txt"))
    files += sorted((root / "cmake").glob("*.cmake"))
    declared: dict[str, str] = {}
    findings = []
    for path in files:
        if not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in TARGET.finditer(text):
            name = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            where = f"{path.relative_to(root)}:{line}"
            if name in declared:
                findings.append(f"{where}: target {name} is declared again (first at "
                                f"{declared[name]})")
            else:
                declared[name] = where
    return findings


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).parents[2])
    findings = layer_findings(root / "src") + target_findings(root)
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} finding(s); layers from the bottom: {', '.join(LAYERS)}")
        return 1
    print(f"module graph holds: {', '.join(LAYERS)}; no target declared twice")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
