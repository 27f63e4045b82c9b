"""Runs every benchmark under bench/ and prints its report.

A benchmark is a Python file bench/<folder>/bench_*.py (run with the project's interpreter and
the built modules on the path) or a C++ binary built into build/bench/ whose name starts with
bench_. Each prints its own table of our time against the reference of the same run.
"""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> int:
    only = sys.argv[1:]
    scripts = sorted(ROOT.glob("bench/*/bench_*.py"))
    binaries = sorted(p for p in (ROOT / "build" / "bench").rglob("bench_*")
                      if p.is_file() and os.access(p, os.X_OK))
    failed = 0
    for item in [*binaries, *scripts]:
        if only and not any(word in str(item) for word in only):
            continue
        print(f"== {item.relative_to(ROOT)}", flush=True)
        cmd = [sys.executable, str(item)] if item.suffix == ".py" else [str(item)]
        failed += subprocess.call(cmd, cwd=ROOT) != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
