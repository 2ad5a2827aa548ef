#!/usr/bin/env python3
"""The house rules that the compiler does not check. Exits 1 and names each breach:

- an include that runs from a lower layer to a higher one (the order is written once, below);
- a test of devtunnel/ that reaches the engine;
- a file that branches on the system outside the places that may (the list below is what still
  has to move into a platform library, and only shrinks);
- a source file of the programs that no CMakeLists.txt names: a library's sources are listed by
  name, and no glob decides membership.

Run by `make tidy` and by the tidy lane of `make test`; it reads the tree only and takes a second.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OURS = ["base", "net", "devtunnel", "engine", "shell", "tests", "bench", "fuzz", "common"]

# The layers, lowest first. A file may include its own layer and those listed for it; `config`
# (the generated pexora/config.hpp and pexora/wording.hpp) is open to all.
ALLOWED = {
    "base": {"base"},
    "net": {"base", "net"},
    "devtunnel": {"base", "devtunnel"},
    "engine.core": {"base", "net", "engine.core"},
    "engine.device": {"base", "net", "engine.core", "engine.device"},
    "engine.simulated": {"base", "net", "engine.core", "engine.device", "engine.simulated"},
    "engine.real": {"base", "net", "devtunnel", "engine.core", "engine.device", "engine.real"},
    "engine.server": {"base", "net", "engine.core", "engine.device", "engine.simulated",
                      "engine.real", "engine.server"},
    "shell": {"base", "net", "shell"},
    "devtunnel.tests": {"base", "devtunnel", "tests"},
    "tests": None,  # tests, benchmarks and fuzz targets may include any layer
}

# Files that still branch on the system themselves; each moves behind a platform header in time.
# A file not listed here must not branch; a listed file that no longer branches must leave the list.
BRANCHING_STILL = {
    "base/log.cpp",
    "common/pexora/wording.hpp",
    "devtunnel/ipv6.cpp",
    "devtunnel/link_stream.cpp",
    "engine/companion/auth.cpp",
    "engine/companion/migrate.cpp",
    "engine/companion/open_files.cpp",
    "engine/companion/paths.cpp",
    "engine/companion/process.cpp",
    "engine/companion/system.cpp",
    "engine/companion/usbmux_address.cpp",
    "engine/companion/device/real/phone_services.cpp",
    "engine/companion/device/real/stream_socket.hpp",
    "engine/companion/device/simulated/simulated_watch.cpp",
    "engine/companion/net_probe.hpp",
    "net/http_client.cpp",
    "net/http_client_tls.cpp",
    "net/http_exchange.hpp",
}
SYSTEM_BRANCH = re.compile(
    r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\b(?:_WIN32|_WIN64|__APPLE__|__linux__|__MINGW32__|"
    r"__MINGW64__|_MSC_VER|__GLIBC__|__unix__)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of_file(rel):
    parts = rel.split("/")
    if rel.startswith("devtunnel/tests/"):
        return "devtunnel.tests"
    if parts[0] in ("tests", "bench", "fuzz"):
        return "tests"
    if parts[0] in ("base", "net", "devtunnel", "shell"):
        return parts[0]
    if parts[0] == "common":
        return "config"
    if parts[0] == "engine":
        if rel == "engine/engine_entry.cpp" or parts[-1].startswith("server"):
            return "engine.server"
        if rel.startswith("engine/companion/device/real/"):
            return "engine.real"
        if rel.startswith("engine/companion/device/simulated/"):
            return "engine.simulated"
        if rel.startswith("engine/companion/device/"):
            return "engine.device"
        return "engine.core"
    return None


def layer_of_include(path):
    if path.startswith("pexora/"):
        return "config"
    if path.startswith("devtunnel/tests/"):
        return "tests"
    for top in ("base", "net", "devtunnel"):
        if path.startswith(top + "/"):
            return top
    if path.startswith("companion/"):
        return layer_of_file("engine/" + path)
    if path.startswith(("core/", "linux/")):
        return "shell"
    return "tests"


def sources():
    for top in OURS:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".c") or not path.is_file():
                continue
            rel = path.relative_to(ROOT).as_posix()
            if "/node_modules/" in rel or "/corpus/" in rel:
                continue
            yield rel, path


def main():
    problems = []
    branching = set()
    for rel, path in sources():
        text = path.read_text(errors="replace")
        mine = layer_of_file(rel)
        allowed = ALLOWED.get(mine)
        for number, line in enumerate(text.splitlines(), 1):
            if SYSTEM_BRANCH.match(line):
                branching.add(rel)
            m = INCLUDE.match(line)
            if not m or allowed is None:
                continue
            theirs = layer_of_include(m.group(1))
            if theirs == "config" or theirs in allowed:
                continue
            problems.append(f"{rel}:{number}: {mine} includes {m.group(1)} ({theirs})")

    for rel in sorted(branching - BRANCHING_STILL):
        if rel.startswith(("tests/", "bench/", "fuzz/", "devtunnel/tests/")):
            continue
        problems.append(f"{rel}: branches on the system outside the platform seams")
    for rel in sorted(BRANCHING_STILL - branching):
        problems.append(f"{rel}: no longer branches on the system; take it off the list in "
                        "scripts/check-house.py")

    # Every source file is named by the CMakeLists.txt of its folder or of a folder above it.
    lists = {}
    for cmake in ROOT.glob("**/CMakeLists.txt"):
        rel = cmake.relative_to(ROOT).as_posix()
        if rel.startswith(("build", "third_party/")) or "/node_modules/" in rel:
            continue
        text = cmake.read_text()
        if re.search(r"file\s*\(\s*GLOB[^)]*\*\.c(pp)?\b", text):
            problems.append(f"{rel}: a glob decides which sources a target has")
        lists[cmake.parent.relative_to(ROOT).as_posix()] = text
    for rel, _ in sources():
        if not rel.endswith((".cpp", ".c")) or layer_of_file(rel) in ("tests", "devtunnel.tests"):
            continue
        folder = pathlib.PurePosixPath(rel).parent
        named = False
        while True:
            text = lists.get(folder.as_posix() if str(folder) != "." else ".")
            if text is not None:
                inner = pathlib.PurePosixPath(rel).relative_to(folder).as_posix()
                if re.search(r"(^|[\s(/])" + re.escape(inner) + r"($|[\s)])", text, re.M):
                    named = True
                    break
            if str(folder) == ".":
                break
            folder = folder.parent
        if not named:
            problems.append(f"{rel}: no CMakeLists.txt names it")

    for p in problems:
        print(p)
    print(f"house: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
