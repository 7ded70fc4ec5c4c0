#!/usr/bin/env python3
"""Every promise a case of either suite names is a heading of CONTRACT.md, so that the name a
failure starts with leads somewhere. The names come from the built suites' own listing, never
from their sources.

    promises_documented.py CONTRACT.md SUITE...
"""

import re
import subprocess
import sys
from pathlib import Path

contract, suites = Path(sys.argv[1]), sys.argv[2:]
headings = set(re.findall(r"^### ([a-z0-9-]+)$", contract.read_text(), re.M))
problems, cases = [], 0
for suite in suites:
    listing = subprocess.run([suite, "--list", "--verbose"], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    for line in listing.splitlines():
        cases += 1
        match = re.fullmatch(r"(\w+)\s+promise: ([a-z0-9-]+)", line)
        if not match:
            problems.append(f"{Path(suite).name}: {line!r} names no promise")
        elif match[2] not in headings:
            problems.append(f"{Path(suite).name}: {match[1]}: promise {match[2]!r} is no heading "
                            "of CONTRACT.md")
print("\n".join(problems) or f"{cases} cases, each promise a heading of CONTRACT.md")
sys.exit(1 if problems or cases == 0 else 0)
