#!/usr/bin/env python3
"""Rewrites the hook-check output of the real vesk (stdin) into one variant's form (stdout).

    host_output_filter.py MODE

Blank output passes unchanged. Otherwise the JSON object is parsed, its vesk_messages document
read into (sender, body) pairs, and both written again as MODE says: correct modes spell the
same messages another way, faulty modes break one promise a host relies on.
"""

import json
import sys
import xml.etree.ElementTree as ET


def entities(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def numeric(text):
    return "".join(f"&#{ord(c)};" if c in "&<>\"'" else c for c in text)


def cdata(text):
    # "]]>" cannot appear inside a CDATA section: end the section between "]]" and ">".
    return "<![CDATA[" + text.replace("]]>", "]]]]><![CDATA[>") + "]]>"


def compact(event, context):
    inner = {"hookEventName": event, "additionalContext": context}
    return json.dumps({"hookSpecificOutput": inner}, ensure_ascii=False, separators=(",", ":"))


def raw_line_breaks(event, context):
    """JSON whose strings carry line breaks unescaped, as a hand-made writer might."""
    def string(text):
        return '"' + "".join(c if c == "\n" else json.dumps(c, ensure_ascii=False)[1:-1]
                             for c in text) + '"'
    return ('{"hookSpecificOutput":{"hookEventName":' + string(event) +
            ',"additionalContext":' + string(context) + "}}")


def wrap(items):
    return "<vesk_messages>" + "".join(items) + "</vesk_messages>"


def main():
    mode = sys.argv[1]
    text = sys.stdin.buffer.read().decode("utf-8")
    if not text.strip():
        sys.stdout.write(text)
        return
    spec = json.loads(text)["hookSpecificOutput"]
    event = spec["hookEventName"]
    messages = [(m.get("from", ""), m.text or "") for m in ET.fromstring(spec["additionalContext"])]

    def standard(pairs):
        return wrap(f'<message from="{entities(s)}">{entities(b)}</message>' for s, b in pairs)

    if mode == "pretty":  # correct: indented JSON, non-ASCII as \u escapes
        out = json.dumps({"hookSpecificOutput": spec}, indent=2, ensure_ascii=True)
    elif mode == "cdata":  # correct: bodies in CDATA, senders as numeric references
        out = compact(event, wrap(f'<message from="{numeric(s)}">{cdata(b)}</message>'
                                  for s, b in messages))
    elif mode == "other-names":  # correct: other element names, sender as a child, indented
        out = compact(event, "<vesk_messages>\n" + "".join(
            f'  <entry kind="message">\n    <sender>{entities(s)}</sender>\n'
            f"    <text>{entities(b)}</text>\n  </entry>\n" for s, b in messages)
            + "</vesk_messages>")
    elif mode == "raw-line-breaks":
        out = raw_line_breaks(event, standard(messages))
    elif mode == "raw-bodies":
        out = compact(event, wrap(f'<message from="{entities(s)}">{b}</message>'
                                  for s, b in messages))
    elif mode == "wrong-event":
        out = compact("UserPromptSubmit", standard(messages))
    elif mode == "newest-first":
        out = compact(event, standard(reversed(messages)))
    elif mode == "drops-sender":
        out = compact(event, wrap(f"<message>{entities(b)}</message>" for _, b in messages))
    else:
        sys.exit(f"host_output_filter.py: unknown mode {mode}")
    sys.stdout.write(out + "\n")


if __name__ == "__main__":
    main()
