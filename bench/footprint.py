#!/usr/bin/env python3
"""Prints the failure handler's footprint for each build tree given (default:
build/host and build/armv7a, where they exist): the bytes of the unit's
sections, the stack frame of every routine on the failure path, and the
deepest stack path from each entry point to the kill, for the unit alone and
with the runtime's own log path below it (the host C library's frames are
not counted: they are leaves here).

Frames and call edges come from GCC's -fcallgraph-info=su output (.ci files)
written beside the objects; sizes from readelf."""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

ENTRY_POINTS = ("__stack_chk_fail", "__stack_smash_handler")


def section_sizes(readelf, obj):
    out = subprocess.run([readelf, "-SW", str(obj)], capture_output=True,
                         text=True, check=True).stdout
    sizes = {".text": 0, ".rodata": 0, ".data": 0, ".bss": 0,
             ".eh_frame": 0, ".eh_frame_hdr": 0}
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+(\S+)", line)
        if not m:
            continue
        name, size = m.group(1), int(m.group(2), 16)
        for kind in sizes:
            if name == kind or (name.startswith(kind + ".") and
                                not kind.startswith(".eh_frame")):
                sizes[kind] += size
    return sizes


def read_callgraph(paths):
    """Frames by function and call edges, merged over .ci files."""
    frames, edges, where = {}, {}, {}
    key = lambda title: title.rsplit(":", 1)[-1]
    for path in paths:
        text = path.read_text()
        for m in re.finditer(r'node: \{ title: "([^"]*)" label: "([^"]*)"', text):
            size = re.search(r"(\d+) bytes \((\w+)\)", m.group(2))
            if size:
                frames[key(m.group(1))] = (int(size.group(1)), size.group(2))
                where[key(m.group(1))] = path.name
        for m in re.finditer(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"', text):
            edges.setdefault(key(m.group(1)), set()).add(key(m.group(2)))
    return frames, edges, where


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def deepest(function, frames, edges, seen=()):
    """(bytes, path) of the deepest chain of known frames from function."""
    if function not in frames or function in seen:
        return 0, []
    best = (0, [])
    for callee in sorted(edges.get(function, ())):
        below = deepest(callee, frames, edges, seen + (function,))
        if below[0] > best[0]:
            best = below
    return frames[function][0] + best[0], [function] + best[1]


def report(build):
    objects = build / "src" / "CMakeFiles"
    unit = objects / "ssp_unit.dir" / "ssp.cpp.o"
    if not unit.exists():
        print(f"{build}: not built (no {unit})")
        return
    cache = (build / "CMakeCache.txt").read_text()
    m = re.search(r"^CMAKE_READELF:FILEPATH=(.*)$", cache, re.M)
    readelf = m.group(1) if m and m.group(1) else "readelf"
    arch = "armv7-a" if "TAVRIN_ARM_TRIPLE" in cache else "x86-64"
    print(f"== {arch} ({build})")
    sizes = section_sizes(readelf, unit)
    print("unit sections: " + ", ".join(f"{k} {v}" for k, v in sizes.items()) +
          f"; .text + .rodata = {sizes['.text'] + sizes['.rodata']} bytes")
    # What the unwind tables (x86-64 only) add, apart from code and data.
    archive = build / "src" / "libtavrin-ssp_pic.a"
    library = next(iter(sorted((build / "src").glob("libtavrin-ssp.so.*.*"))), None)
    for label, path in (("archive", archive), ("shared library", library)):
        if path and path.exists():
            s = section_sizes(readelf, path)
            print(f"{label} unwind tables: .eh_frame {s['.eh_frame']}, "
                  f".eh_frame_hdr {s['.eh_frame_hdr']}")

    unit_ci = [unit.with_suffix(".ci")]
    libc_ci = sorted((objects / "tavrin_libc.dir" / "libc").glob("*.ci"))
    whole_cost(build, cache)

    if not unit_ci[0].exists():
        print("stack frames: none recorded (GCC's -fcallgraph-info alone records them)")
        return
    frames, edges, where = read_callgraph(unit_ci + libc_ci)
    names = demangle(sorted(frames))
    print("stack frames:")
    for function in sorted(frames, key=lambda f: (where[f], names[f])):
        size, kind = frames[function]
        print(f"  {size:5d} {kind:8s} {where[function]:12s} {names[function]}")
    unit_frames, unit_edges, _ = read_callgraph(unit_ci)
    for entry in ENTRY_POINTS:
        own, own_path = deepest(entry, unit_frames, unit_edges)
        total, path = deepest(entry, frames, edges)
        print(f"deepest path from {entry}: unit alone {own} bytes "
              f"({' > '.join(names.get(f, f) for f in own_path)}); "
              f"with the runtime's log path {total} bytes "
              f"({' > '.join(names.get(f, f) for f in path)})")


def size_of(size_tool, path):
    """(text, data, bss) as Berkeley size counts them: text includes .rodata."""
    out = subprocess.run([size_tool, str(path)], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    total = [0, 0, 0]
    for line in out[1:]:
        fields = line.split()
        for i in range(3):
            total[i] += int(fields[i])
    return tuple(total)


# A program as small as a protected one gets: one array, one guard check.
MINIMAL_PROGRAM = r"""
#include <string.h>
int main(int argc, char **argv) {
  char buffer[8];
  strcpy(buffer, argc > 1 ? argv[1] : "");
  return buffer[0];
}
"""


def whole_cost(build, cache):
    """What the archive, the stripped shared library and a static program
    linked with the archive cost, against the toolchain's default handler."""
    def tool(name, fallback):
        m = re.search(rf"^{name}:FILEPATH=(.*)$", cache, re.M)
        return m.group(1) if m and m.group(1) else fallback
    # A cross build names its compiler in the toolchain file, not the cache:
    # GCC by the target's name, clang with the target as an option.
    cc = [tool("CMAKE_C_COMPILER", tool("TAVRIN_ARM_CC", "cc"))]
    triple = re.search(r"^TAVRIN_ARM_TRIPLE:\w+=(.*)$", cache, re.M)
    if cc == ["cc"] and tool("TAVRIN_CLANG_CC", "") and triple:
        cc = [tool("TAVRIN_CLANG_CC", ""), f"--target={triple.group(1)}"]
    strip = tool("CMAKE_STRIP", "strip")
    size = strip[:-len("strip")] + "size" if strip.endswith("strip") else "size"
    flags = re.search(r"^CMAKE_C_FLAGS:STRING=(.*)$", cache, re.M)
    flags = flags.group(1).split() if flags else []
    archive = build / "src" / "libtavrin-ssp_pic.a"
    library = next(iter(sorted((build / "src").glob("libtavrin-ssp.so.*.*"))), None)
    text, data, bss = size_of(size, archive)
    print(f"whole archive: text and rodata {text}, data {data}, bss {bss}")
    if library:
        with tempfile.TemporaryDirectory() as tmp:
            stripped = Path(tmp) / "lib.so"
            subprocess.run([strip, "--strip-unneeded", "-o", str(stripped), str(library)],
                           check=True)
            text, data, bss = size_of(size, stripped)
            print(f"stripped shared library: {stripped.stat().st_size} bytes of file; "
                  f"text and rodata {text}, data {data}, bss {bss}")
    with tempfile.TemporaryDirectory() as tmp:
        source = Path(tmp) / "minimal.c"
        source.write_text(MINIMAL_PROGRAM)
        built = {}
        for label, extra in (("default", []), ("ours", [str(archive)])):
            program = Path(tmp) / label
            subprocess.run([*cc, *flags, "-Os", "-fstack-protector-strong", "-static",
                            str(source), *extra, "-o", str(program)], check=True)
            subprocess.run([strip, str(program)], check=True)
            built[label] = (size_of(size, program), program.stat().st_size)
        (t0, d0, b0), f0 = built["default"]
        (t1, d1, b1), f1 = built["ours"]
        print(f"a static program gains, over the toolchain's default handler: "
              f"text and rodata {t1 - t0}, data {d1 - d0}, bss {b1 - b0}, "
              f"stripped file {f1 - f0} bytes")


def main():
    root = Path(__file__).resolve().parent.parent
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__)
        print("usage: bench/footprint.py [BUILD_DIR...]   "
              "(default: build/host and build/armv7a, where they exist)")
        return 0
    builds = [Path(b) for b in sys.argv[1:]] or [
        b for b in (root / "build" / "host", root / "build" / "armv7a") if b.exists()]
    missing = [b for b in builds if not (b / "CMakeCache.txt").exists()]
    if not builds or missing:
        where = ", ".join(str(b) for b in missing) or "build/host or build/armv7a"
        print(f"footprint.py: no build tree at {where}; build one first "
              "(cmake --preset host && cmake --build --preset host)", file=sys.stderr)
        return 1
    for build in builds:
        report(build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
