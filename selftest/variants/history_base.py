#!/usr/bin/env python3
"""The real vesk held to the contract's hook-check output and deliver arguments, with hooks for
the history faults that wrap it.

    history_base.py ARGS...        runs vesk as the contract has it

Senders reach deliver after "--", events that hand nothing over reach vesk as "Stop", and the
output is written again in the contract's representation: characters XML cannot carry as their
Control Pictures, CR and (in the sender) TAB and LF as character references, and a backlog
announced on the root. Faulty variants import it and change one step.
"""

import glob
import json
import os
import re
import subprocess
import sys

HANDING = ("UserPromptSubmit", "SessionStart", "PostToolUse")
REAL = os.environ.get("VESK_REAL", "vesk")


def host_reads(text):
    out = []
    for c in text:
        o = ord(c)
        if o < 0x20 and c not in "\t\n\r":
            out.append(chr(0x2400 + o))
        elif o in (0xFFFE, 0xFFFF):
            out.append("\ufffd")
        else:
            out.append(c)
    return "".join(out)


def body_xml(text):
    text = host_reads(text)
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\r", "&#13;"))


def sender_xml(text):
    return (body_xml(text).replace('"', "&quot;").replace("\t", "&#9;")
            .replace("\n", "&#10;"))


def unescape(text):
    def ref(m):
        name = m.group(1)
        if name.startswith("#x"):
            return chr(int(name[2:], 16))
        if name.startswith("#"):
            return chr(int(name[1:]))
        return {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'"}[name]
    return re.sub(r"&(#x?[0-9a-fA-F]+|[a-z]+);", ref, text)


MESSAGE = re.compile(r'<message from="([^"]*)">(.*?)</message>', re.S)
WAITING = re.compile(r'<waiting count="(\d+)">|<vesk_messages waiting="(\d+)">')


def parse(stdout):
    """(event, [(sender, body)], waiting) from vesk's output; None when it printed nothing."""
    if not stdout.strip():
        return None
    inner = json.loads(stdout)["hookSpecificOutput"]
    context = inner["additionalContext"]
    messages = [(unescape(s), unescape(b)) for s, b in MESSAGE.findall(context)]
    found = WAITING.search(context)
    waiting = int(found.group(1) or found.group(2)) if found else 0
    return inner["hookEventName"], messages, waiting


def render(event, messages, waiting):
    root = '<vesk_messages waiting="%d">' % waiting if waiting else "<vesk_messages>"
    xml = root + "".join('<message from="%s">%s</message>' % (sender_xml(s), body_xml(b))
                         for s, b in messages) + "</vesk_messages>"
    inner = {"hookEventName": event, "additionalContext": xml}
    return json.dumps({"hookSpecificOutput": inner}, ensure_ascii=False,
                      separators=(",", ":")) + "\n"


def session_of(payload):
    try:
        value = json.loads(payload).get("session_id")
    except (ValueError, AttributeError):
        value = None
    return value if isinstance(value, str) else os.environ.get("VESK_SESSION_ID", "")


def perch_of(session):
    for info in glob.glob(os.path.join(os.environ["ZOP_HOME"], "veskery", "*", "info.json")):
        try:
            with open(info, encoding="utf-8") as f:
                if json.load(f).get("session_id") == session:
                    return os.path.dirname(info)
        except (OSError, ValueError, AttributeError):
            pass
    return None


def handing_payload(payload):
    """The payload as vesk should see it: an event that hands nothing over becomes "Stop"."""
    try:
        data = json.loads(payload)
    except ValueError:
        return payload, True
    if not isinstance(data, dict) or "hook_event_name" not in data:
        return payload, True
    if data["hook_event_name"] in HANDING:
        return payload, True
    data["hook_event_name"] = "Stop"
    return json.dumps(data), False


def hook_check(payload, args):
    """Runs vesk's hook-check; returns (stdout text in the contract's form, exit status)."""
    payload, hands = handing_payload(payload)
    done = subprocess.run([REAL] + args, input=payload.encode("utf-8"), capture_output=True)
    sys.stderr.buffer.write(done.stderr)
    if not hands:
        # Every hook-check marks the agent busy, whatever the event.
        perch = perch_of(session_of(payload))
        if perch and os.path.exists(os.path.join(perch, ".idle-ready")):
            os.remove(os.path.join(perch, ".idle-ready"))
    parsed = parse(done.stdout.decode("utf-8")) if hands else None
    return ("" if parsed is None else render(*parsed)), done.returncode


def main(check=hook_check):
    args = sys.argv[1:]
    if args[:1] == ["deliver"] and len(args) == 3:
        os.execv(REAL, [REAL, "deliver", args[1], "--", args[2]])
    if args[:1] != ["hook-check"]:
        os.execv(REAL, [REAL] + args)
    payload = sys.stdin.buffer.read().decode("utf-8", "replace")
    out, status = check(payload, args)
    sys.stdout.write(out)
    return status


if __name__ == "__main__":
    sys.exit(main())
