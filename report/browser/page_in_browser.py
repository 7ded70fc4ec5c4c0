#!/usr/bin/python3
"""Loads a conformance page in headless Chromium and checks what a reader sees.

usage: page_in_browser.py BUILD_DIR WORK_DIR [NAME=RESULTS.json ...]

Without results files, runs the suites of BUILD_DIR for them: against the bundled vesk, a tool
that writes message bodies raw into its output (hostile markup in every transcript), a tool that
breaks a history, and a correct tool that hands a backlog over one message per check. A results
file made here adds text built to run a script if anything let it. The page built from them all
must show each cell as the JSON says, open every failure, show every output as text (a marker a
script would set stays unset) and not be blank in a screenshot. Exits 77 (CTest's skip) naming
what is missing when no browser can be driven.
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77
MARKER_SCRIPT = "document.documentElement.dataset.pwned='1'"
HOSTILE = ("<script>" + MARKER_SCRIPT + "</script>"
           "<img src=x onerror=\"" + MARKER_SCRIPT + "\">"
           "<svg onload=\"" + MARKER_SCRIPT + "\"></svg>"
           "</pre></td></tr></table><!-- \u001b[31m\u0000\u202e ]]>")
WORDS = {"passed": "passed", "failed": "FAILED", "error": "ERROR", "xfail": "expected failure",
         "xpass": "unexpected pass", "not run": "not run"}
SEVERITY = ["failed", "error", "xpass", "xfail", "passed", "not run"]


def fail(message):
    print("page_in_browser: " + message, file=sys.stderr)
    sys.exit(1)


def browser_or_skip():
    missing = [p for p in ("chromium", "chromedriver") if shutil.which(p) is None]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("SKIPPED: no browser to drive: " + ", ".join(missing) +
              " missing (make test-browser installs them)")
        sys.exit(SKIP)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    profile = tempfile.mkdtemp(prefix="hook_chain_browser_")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,900",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    try:
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    except Exception as error:  # a browser that cannot start here is no verdict on the page
        shutil.rmtree(profile, ignore_errors=True)
        print("SKIPPED: chromium does not start here: " + str(error).splitlines()[0])
        sys.exit(SKIP)
    return driver, profile


def run_suite(build, work, name, suite, variant, extra=()):
    """Runs one suite for its JSON results; a faulty tool fails the run, which is expected."""
    out = os.path.join(work, "%s.%s.json" % (name, suite))
    program = {"hook_chain": "tests/hook_chain",
               "hook_chain_contract": "tests/hook_chain_contract"}[suite]
    env = dict(os.environ)
    if variant:
        program = {"hook_chain": "selftest/hook_chain_selftest",
                   "hook_chain_contract": "selftest/hook_chain_contract_selftest"}[suite]
        env["HOOK_CHAIN_VARIANT"] = variant
    command = [os.path.join(build, program), "--quiet", "--json", out, *extra]
    # On a machine whose hang guards are scaled, the suite's own limits scale alike.
    scale = int(os.environ.get("HOOK_CHAIN_TIME_SCALE", "1") or 1)
    if scale > 1:
        command += ["--timeout", str(30 * scale), "--case-timeout", str(120 * scale)]
    status = subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    if status not in (0, 1) or not os.path.exists(out):
        fail("%s exited %d without results" % (" ".join(command), status))
    return out


def hostile_results(work):
    """A run whose every text a tool shapes would run a script, were it ever markup."""
    def stream(text, raw=None):
        s = {"text": text, "size": len(raw if raw is not None else text.encode()), "cut": 0,
             "line_break_at_end": False}
        if raw is not None:
            s["base64"] = base64.b64encode(raw).decode()
        return s
    raw = HOSTILE.encode() + b"\xff\xfe"
    tool_run = {"command_line": "printf '%s' | vesk hook-check" % HOSTILE,
                "argv": ["vesk", "hook-check"], "environment": [], "unset": [],
                "stdin": stream("\n" + HOSTILE), "ended": "exited", "exit_code": 0,
                "signal": None, "result": "exit 0", "duration_seconds": 0.01,
                "stdout": stream(raw.decode(errors="replace"), raw),
                "stderr": stream(HOSTILE), "left_behind": HOSTILE}
    case = {"name": "hook_check_drains_pending_message", "suite": "hook_chain", "run": 1,
            "promise": "check-hands-over-waiting-messages",
            "contract_anchor": "CONTRACT.md#check-hands-over-waiting-messages",
            "verdict": "failed", "not_run_because": None, "duration_seconds": 0.1,
            "message": "check-hands-over-waiting-messages: got: " + HOSTILE,
            "expectation": None, "location": HOSTILE, "fixture": [HOSTILE], "notes": [HOSTILE],
            "history_commands": "   0  H=$(mktemp -d)\n   1  " + HOSTILE + "\n",
            "tool_runs": [tool_run]}
    document = {"format": "hook_chain-results", "format_version": 1,
                "suite": {"name": "hook_chain", "version": HOSTILE}, "tool": "/" + HOSTILE,
                "seed": "1", "options": {}, "host": HOSTILE, "started": "2026-01-01T00:00:00Z",
                "duration_seconds": 0.1, "status": "failed", "exit_status": 1,
                "interrupted": False, "counts": {}, "sandboxes_left_on_disk": 0,
                "cases": [case]}
    path = os.path.join(work, "hostile.json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out)
    return path


def results_from_suites(build, work):
    both = ("hook_chain", "hook_chain_contract")
    columns = []
    for name, variant, extra in (
            ("vesk", None, ()),
            ("raw-bodies", "check-raw-bodies", ("--skip", "concurrent_use_loses_and_repeats_nothing")),
            ("pages-one-message", "correct-pages-one-message", ())):
        columns += ["%s=%s" % (name, run_suite(build, work, name, suite, variant, extra))
                    for suite in both]
    history = run_suite(build, work, "clears-neighbour-markers", "hook_chain_contract",
                        "check-clears-neighbour-markers",
                        ("--exact", "histories_match_the_model", "--seed", "1"))
    columns.append("clears-neighbour-markers=" + history)
    return columns


def expected_columns(arguments):
    """The columns the report makes of NAME=FILE arguments: one per name, a suite once each."""
    columns = []
    for argument in arguments:
        name, path = argument.split("=", 1)
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        suite = document["suite"]["name"]
        target = next((c for c in columns if c["name"] == name and suite not in c["suites"]), None)
        if target is None:
            target = {"name": name, "suites": [], "cells": {}, "cases": {}}
            columns.append(target)
        target["suites"].append(suite)
        for case in document["cases"]:
            key = case["suite"] + "." + case["name"]
            now = target["cells"].get(key)
            if now is None or SEVERITY.index(case["verdict"]) < SEVERITY.index(now):
                target["cells"][key] = case["verdict"]
            target["cases"].setdefault(key, []).append(case)
    return columns


def png_is_blank(png):
    """Whether a screenshot holds (nearly) one colour: decodes the 8-bit RGB or RGBA PNG."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        return True
    at, data, width, height, channels = 8, b"", 0, 0, 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {2: 3, 6: 4}.get(colour, 0)
            if depth != 8 or channels == 0:
                fail("screenshot in an unexpected PNG format")
        elif kind == b"IDAT":
            data += body
        at += 12 + length
    raw = zlib.decompress(data)
    stride = width * channels
    previous = bytearray(stride)
    colours = set()
    for row in range(height):
        line = raw[row * (stride + 1):(row + 1) * (stride + 1)]
        kind, current = line[0], bytearray(line[1:])
        for i in range(stride):
            left = current[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                current[i] = (current[i] + left) & 0xFF
            elif kind == 2:
                current[i] = (current[i] + up) & 0xFF
            elif kind == 3:
                current[i] = (current[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                current[i] = (current[i] + guess) & 0xFF
        for x in range(0, stride, channels * 7):
            colours.add(bytes(current[x:x + 3]))
        previous = current
    return len(colours) < 8


def check_page(driver, page, columns, screenshot):
    from selenium.webdriver.common.by import By
    driver.get("file://" + page)
    pwned = "return document.documentElement.dataset.pwned === undefined"
    if not driver.execute_script(pwned):
        fail("a script from the results ran on load")
    headers = driver.find_elements(By.CSS_SELECTOR, "#grid thead th.c")
    if [h.find_element(By.CSS_SELECTOR, ".label").text for h in headers] != \
            [c["name"] for c in columns]:
        fail("the column headers are not the results' names in order")
    # Every cell says in a word what the JSON says, and every row of the JSON is in the grid.
    rows = {r.get_attribute("data-case"): r
            for r in driver.find_elements(By.CSS_SELECTOR, "#grid tr.case")}
    for index, column in enumerate(columns):
        for key in rows:
            cell = rows[key].find_elements(By.CSS_SELECTOR, "td.cell")[index]
            expected = column["cells"].get(key, "not run")
            if cell.get_attribute("data-verdict") != expected or WORDS[expected] not in cell.text:
                fail("%s in column %s shows %r (%s), the JSON says %s" % (
                    key, column["name"], cell.text, cell.get_attribute("data-verdict"), expected))
        if set(column["cells"]) - set(rows):
            fail("cases of column %s missing from the grid" % column["name"])
    # Every failure opens from its cell, shows its message, and its outputs stay text.
    opened = 0
    for link in driver.find_elements(By.CSS_SELECTOR, "#grid td.cell a"):
        target = link.get_attribute("href").split("#", 1)[1]
        failure = driver.find_element(By.ID, target)
        if failure.is_displayed():
            fail("failure %s shows before its cell is clicked" % target)
        link.click()
        if not failure.is_displayed():
            fail("clicking %r did not open failure %s" % (link.text, target))
        opened += 1
        if failure.find_elements(By.CSS_SELECTOR, "pre *, h3 *, li *, p.note *, .run-head *"):
            fail("failure %s holds markup inside its text" % target)
        if not driver.execute_script(pwned):
            fail("a script from the results ran when failure %s opened" % target)
    expected_failures = sum(v not in ("passed", "not run")
                            for c in columns for v in c["cells"].values())
    if opened != expected_failures:
        fail("%d failures opened, the JSON has %d" % (opened, expected_failures))
    # Transcripts show each output exactly, where it holds nothing the page escapes.
    texts = driver.execute_script(
        "return Array.from(document.querySelectorAll('.failure pre'), p => p.textContent)")
    for column in columns:
        for cases in column["cases"].values():
            for case in cases:
                for run in case["tool_runs"]:
                    shown = run["stdout"]["text"]
                    if shown and "base64" not in run["stdout"] and all(
                            c in "\t\n" or " " <= c < "\u007f" for c in shown) and \
                            shown not in texts:
                        fail("an output of %s is not shown as it was: %r" % (case["name"],
                                                                               shown[:200]))
    hostile_shown = driver.execute_script(
        "return document.body.textContent.includes(arguments[0])", "<script>" + MARKER_SCRIPT)
    if not hostile_shown:
        fail("the hostile text is not shown as text")
    # Columns move, and the filter keeps only the rows that differ.
    if len(columns) > 1:
        first = headers[0].find_element(By.CSS_SELECTOR, ".label").text
        headers[0].find_element(By.CSS_SELECTOR, "button[data-move='1']").click()
        now = driver.find_elements(By.CSS_SELECTOR, "#grid thead th.c .label")
        if now[1].text != first:
            fail("the first column did not move right")
        moved = driver.find_elements(By.CSS_SELECTOR, "#grid tr.case")[0]
        first_cells = moved.find_elements(By.CSS_SELECTOR, "td.cell")
        if first_cells[1].get_attribute("data-verdict") != \
                columns[0]["cells"].get(moved.get_attribute("data-case"), "not run"):
            fail("the cells did not move with their column")
    driver.find_element(By.ID, "only-differing").click()
    for key, row in rows.items():
        verdicts = {c["cells"].get(key, "not run") for c in columns} - {"not run"}
        if row.is_displayed() != (len(verdicts) > 1):
            fail("with the filter on, %s is %s" % (key, "shown" if row.is_displayed() else
                                                   "hidden"))
    driver.find_element(By.ID, "only-differing").click()
    driver.execute_script("window.scrollTo(0, 0)")
    png = driver.get_screenshot_as_png()
    with open(screenshot, "wb") as out:
        out.write(png)
    if png_is_blank(png):
        fail("the screenshot %s is blank" % screenshot)
    print("page_in_browser: %d columns, %d rows, %d failures opened, screenshot %s" % (
        len(columns), len(rows), opened, screenshot))


def main():
    if len(sys.argv) < 3:
        fail("usage: page_in_browser.py BUILD_DIR WORK_DIR [NAME=RESULTS.json ...]")
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    driver, profile = browser_or_skip()
    try:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        arguments = sys.argv[3:] or results_from_suites(build, work)
        arguments.append("hostile=" + hostile_results(work))
        page = os.path.join(work, "page.html")
        subprocess.run([os.path.join(build, "report", "hook_chain_report"), "-o", page,
                        *arguments], check=True, stdout=subprocess.DEVNULL)
        check_page(driver, page, expected_columns(arguments), os.path.join(work, "page.png"))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
