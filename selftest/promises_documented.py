#!/usr/bin/env python3
"""Every promise a case of either suite names is a heading of CONTRACT.md, so that the name a
failure starts with leads somewhere.

    promises_documented.py SOURCE_DIR
"""

import re
import sys
from pathlib import Path

root = Path(sys.argv[1])
headings = set(re.findall(r"^### ([a-z0-9-]+)$", (root / "CONTRACT.md").read_text(), re.M))
named = {}
suite = (root / "tests/hook_chain.cpp").read_text()
for case, promise in re.findall(r'test_case\{\s*"(\w+)",\s*\w+,\s*\{\},\s*"([^"]*)"\s*\}', suite):
    named[case] = promise
contract = (root / "tests/contract.cpp").read_text()
constants = dict(re.findall(r'constexpr std::string_view (\w+) = "([^"]*)";', contract))
for case, constant in re.findall(r'test_case\{\s*"(\w+)",\s*\w+,\s*\{\},\s*promises::(\w+)\s*\}',
                                 contract):
    named[case] = constants.get(constant, "")
problems = [f"{case}: promise {promise!r} is no heading of CONTRACT.md"
            for case, promise in sorted(named.items()) if promise not in headings]
listed = suite.count("test_case{") + contract.count("test_case{")
if len(named) != listed:
    problems.append(f"{listed} registry lines, {len(named)} read: a case names no promise, or the "
                    "pattern no longer matches the sources")
print("\n".join(problems) or f"{len(named)} cases, each promise a heading of CONTRACT.md")
sys.exit(1 if problems else 0)
