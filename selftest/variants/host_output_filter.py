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
    """Body text: a parser turns a raw CR (and CR LF) into LF, so CR goes as a reference."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\r", "&#13;"))


def attribute(text):
    """An attribute value: a parser turns raw tabs and line breaks into spaces."""
    return (entities(text).replace('"', "&quot;").replace("\t", "&#9;")
            .replace("\n", "&#10;"))


def numeric(text):
    return "".join(f"&#{ord(c)};" if c in "&<>\"'\t\n\r" else c for c in text)


def cdata(text):
    # "]]>" cannot appear inside a CDATA section: end the section between "]]" and ">". A CR
    # goes between sections as a reference, as a parser would read a raw one as LF.
    return ("<![CDATA[" + text.replace("]]>", "]]]]><![CDATA[>").replace("\r", "]]>&#13;<![CDATA[")
            + "]]>")


def unmapped(text):
    """Undoes the mapping of control characters to Control Pictures: raw C0 controls again."""
    return "".join(chr(ord(c) - 0x2400) if 0x2400 <= ord(c) <= 0x241F
                   and ord(c) - 0x2400 not in (9, 10, 13) else c for c in text)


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


def wrap(items, waiting=None):
    notice = f' waiting="{waiting}"' if waiting is not None else ""
    return f"<vesk_messages{notice}>" + "".join(items) + "</vesk_messages>"


def main():
    mode = sys.argv[1]
    text = sys.stdin.buffer.read().decode("utf-8")
    if not text.strip():
        sys.stdout.write(text)
        return
    spec = json.loads(text)["hookSpecificOutput"]
    event = spec["hookEventName"]
    root = ET.fromstring(spec["additionalContext"])
    waiting = root.get("waiting")
    messages = [(m.get("from", ""), m.text or "") for m in root if m.tag == "message"]

    def standard(pairs, notice=waiting):
        return wrap((f'<message from="{attribute(s)}">{entities(b)}</message>' for s, b in pairs),
                    notice)

    if mode == "pretty":  # correct: indented JSON, non-ASCII as \u escapes
        out = json.dumps({"hookSpecificOutput": spec}, indent=2, ensure_ascii=True)
    elif mode == "cdata":  # correct: bodies in CDATA, senders as numeric references
        out = compact(event, wrap((f'<message from="{numeric(s)}">{cdata(b)}</message>'
                                   for s, b in messages), waiting))
    elif mode == "renamed":  # each message a <msg> element
        out = compact(event, wrap(f'<msg from="{attribute(s)}">{entities(b)}</msg>'
                                  for s, b in messages))
    elif mode == "notice-as-element":  # the backlog notice as a child element
        notice = (f'<waiting count="{waiting}">{waiting} more wait</waiting>'
                  if waiting is not None else "")
        out = compact(event, standard(messages, None)[:-len("</vesk_messages>")] + notice
                      + "</vesk_messages>")
    elif mode == "raw-controls":  # control characters written as they are, as JSON escapes
        out = compact(event, unmapped(standard(messages)))
    elif mode == "raw-attribute-whitespace":  # tabs and line breaks raw inside from="..."
        out = compact(event, wrap((f'<message from="{entities(s).replace(chr(34), "&quot;")}">'
                                   f'{entities(b)}</message>' for s, b in messages), waiting))
    elif mode == "other-names":  # other element names, sender as a child, indented
        out = compact(event, "<vesk_messages>\n" + "".join(
            f'  <entry kind="message">\n    <sender>{entities(s)}</sender>\n'
            f"    <text>{entities(b)}</text>\n  </entry>\n" for s, b in messages)
            + "</vesk_messages>")
    elif mode == "raw-line-breaks":
        out = raw_line_breaks(event, standard(messages))
    elif mode == "raw-bodies":
        out = compact(event, wrap(f'<message from="{attribute(s)}">{b}</message>'
                                  for s, b in messages))
    elif mode == "wrong-event":
        out = compact("UserPromptSubmit", standard(messages))
    elif mode == "newest-first":
        out = compact(event, standard(reversed(messages)))
    elif mode == "drops-sender":
        out = compact(event, wrap(f"<message>{entities(b)}</message>" for _, b in messages))
    elif mode == "keep":  # as it came, read and written again
        out = compact(event, standard(messages))
    else:
        sys.exit(f"host_output_filter.py: unknown mode {mode}")
    sys.stdout.write(out + "\n")


if __name__ == "__main__":
    main()
