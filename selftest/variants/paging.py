#!/usr/bin/env python3
"""A correct tool whose output budget is a few messages: hook-check hands over at most PAGE of
the waiting messages, oldest first, and keeps .has-messages raised while any still waits.

    paging.py PAGE ARGS...        runs vesk, with hook-check paging by PAGE messages

Everything but the hand-over is the real vesk's: deliver, hook-idle, the agent lookup and its
session cache (a hook-check first runs the real one on a "Stop" payload for the same session,
which looks the agent up, removes .idle-ready and consumes nothing), and every event that hands
nothing over. The hand-over itself follows the real tool's locking, so that two checks running
at once and deliveries meanwhile neither lose nor repeat a message: the perch's flock for the
whole hand-over, each spool step in a BEGIN IMMEDIATE transaction, an inbox file claimed by a
rename before it is read, printed before it is marked, and .has-messages cleared only inside a
transaction that then finds nothing waiting.
"""

import codecs
import errno
import fcntl
import json
import os
import sqlite3
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from history_base import HANDING, REAL, render  # noqa: E402

CLAIMED = ".claimed"
MARKER = ".has-messages"
LOCK_TIMEOUT = 5.0  # seconds, as the real tool waits for the perch and the spool


def warn(text):
    sys.stderr.write("paging: %s\n" % text)


def one_byte_each(error):
    """Every byte that is not part of a UTF-8 character reads as one U+FFFD, as the real tool."""
    return "\ufffd", error.start + 1


codecs.register_error("one_byte_each", one_byte_each)


def text_of(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "one_byte_each")
    return str(value)


def request_of(payload, env_session):
    """(hands over, event, session) as the real tool reads the payload."""
    try:
        data = json.loads(payload.decode("utf-8"))
    except ValueError:
        data = None
    if not isinstance(data, dict):
        return True, "UserPromptSubmit", env_session
    session = data.get("session_id")
    if not isinstance(session, str) or not session:
        session = env_session
    if "hook_event_name" not in data:
        return True, "UserPromptSubmit", session
    event = data["hook_event_name"]
    return event in HANDING, event, session


def perch_of(session):
    """The first perch in name order whose info.json carries the session."""
    agents = os.path.join(os.environ.get("ZOP_HOME") or os.path.join(os.environ["HOME"], ".zop"),
                          "veskery")
    try:
        names = sorted(os.listdir(agents))
    except OSError:
        return None
    for name in names:
        perch = os.path.join(agents, name)
        if name.startswith(".") or os.path.islink(perch) or not os.path.isdir(perch):
            continue
        info = os.path.join(perch, "info.json")
        try:
            fd = os.open(info, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            with os.fdopen(fd, "rb") as f:
                if not os.path.isfile(info):
                    continue
                data = json.loads(f.read().decode("utf-8", "replace"))
        except (OSError, ValueError):
            continue
        if isinstance(data, dict) and data.get("session_id") == session:
            return perch
    return None


def is_message_name(name):
    if name.endswith(CLAIMED):
        name = name[: -len(CLAIMED)]
    stem, dot, ext = name.rpartition(".")
    return dot == "." and ext == "msg" and stem != ""


def arrival_key(name):
    own = name[: -len(CLAIMED)] if name.endswith(CLAIMED) else name
    head = own.split("-", 1)[0]
    if head.isdigit() and head.isascii():
        return (0, int(head), own)
    return (1, 0, own)


def inbox_entries(inbox):
    """The message files of the inbox (claimed ones included), oldest first."""
    try:
        names = os.listdir(inbox)
    except OSError:
        return []
    names = [n for n in names if is_message_name(n) and os.path.isfile(os.path.join(inbox, n))]
    return sorted(names, key=arrival_key)


def parse_inbox(content):
    prefix = b"__REPLY_TO__:"
    if not content.startswith(prefix):
        return "unknown", text_of(content)
    sender, _, body = content[len(prefix):].partition(b"\n")
    if sender.endswith(b"\r"):
        sender = sender[:-1]
    return text_of(sender) or "unknown", text_of(body)


def lock(perch):
    fd = os.open(perch, os.O_RDONLY | os.O_DIRECTORY)
    deadline = time.monotonic() + LOCK_TIMEOUT
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN) or time.monotonic() > deadline:
                os.close(fd)
                return None
        time.sleep(0.005)


class spool:
    def __init__(self, path):
        self.db = sqlite3.connect(path, timeout=LOCK_TIMEOUT, isolation_level=None)
        self.db.text_factory = bytes

    def run(self, step):
        """Runs step(cursor) inside one BEGIN IMMEDIATE transaction; returns its result."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            result = step(self.db)
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        self.db.execute("COMMIT")
        return result


def drain(perch, event, page):
    held = lock(perch)
    if held is None:
        warn("another hook-check holds %s; messages left waiting" % perch)
        return
    try:
        drain_locked(perch, event, page)
    finally:
        fcntl.flock(held, fcntl.LOCK_UN)
        os.close(held)


def drain_locked(perch, event, page):
    spool_path = os.path.join(perch, "spool.db")
    inbox = os.path.join(perch, "inbox")
    marker = os.path.join(perch, MARKER)
    db = None
    rows, pending = [], 0
    spool_ok = True
    if os.path.exists(spool_path):
        try:
            db = spool(spool_path)

            def read(c):
                got = c.execute("SELECT id, from_id, body FROM messages WHERE delivered = 0 "
                                "ORDER BY id LIMIT ?", (page,)).fetchall()
                count = c.execute("SELECT COUNT(*) FROM messages WHERE delivered = 0").fetchone()
                return got, count[0]

            rows, pending = db.run(read)
        except sqlite3.Error as e:
            warn("cannot read %s: %s" % (spool_path, e))
            db, rows, pending, spool_ok = None, [], 0, False

    messages = [(text_of(r[1]), text_of(r[2])) for r in rows]
    waiting = pending - len(rows)
    claimed = []  # (claimed name, own name)
    entries = inbox_entries(inbox)
    for name in entries:
        if len(messages) >= page:
            waiting += 1
            continue
        own = name[: -len(CLAIMED)] if name.endswith(CLAIMED) else name
        taken = own + CLAIMED
        try:
            if name != taken:
                os.rename(os.path.join(inbox, name), os.path.join(inbox, taken))
            with open(os.path.join(inbox, taken), "rb") as f:
                content = f.read()
        except OSError as e:
            warn("cannot take %s: %s" % (name, e))
            continue
        claimed.append((taken, own))
        messages.append(parse_inbox(content))

    if messages:
        try:
            sys.stdout.buffer.write(render(event, messages, waiting).encode("utf-8"))
            sys.stdout.buffer.flush()
        except OSError:
            for taken, own in claimed:  # nothing was handed over
                os.rename(os.path.join(inbox, taken), os.path.join(inbox, own))
            raise

    recorded = True
    if rows:
        try:
            db.run(lambda c: c.executemany("UPDATE messages SET delivered = 1 WHERE id = ?",
                                           [(r[0],) for r in rows]))
        except sqlite3.Error as e:
            warn("cannot record the hand-over in %s: %s" % (spool_path, e))
            recorded = False
    for taken, _ in claimed:
        try:
            os.remove(os.path.join(inbox, taken))
        except OSError as e:
            warn("cannot remove %s: %s" % (taken, e))

    if not recorded or waiting > 0:
        open(marker, "a").close()
        return
    if not spool_ok:
        return  # what could not be read may still wait

    def clear(c=None):
        # Deliveries raise the marker before they commit, inbox writers after their rename: a
        # message that comes after the look below raises it again itself.
        try:
            os.remove(marker)
        except FileNotFoundError:
            pass
        waits = bool(inbox_entries(inbox))
        if c is not None:
            waits = waits or c.execute(
                "SELECT 1 FROM messages WHERE delivered = 0 LIMIT 1").fetchone() is not None
        elif os.path.exists(spool_path):
            waits = True  # a spool that appeared meanwhile holds rows this check never saw
        if waits:
            open(marker, "a").close()

    if not os.path.exists(marker):
        return
    if db is not None:
        db.run(clear)
    else:
        clear()


def main():
    page = int(sys.argv[1])
    args = sys.argv[2:]
    if args[:1] != ["hook-check"]:
        os.execv(REAL, [REAL] + args)
    payload = sys.stdin.buffer.read()
    hands, event, session = request_of(payload, os.environ.get("VESK_SESSION_ID"))
    if not hands or not session:
        done = subprocess_run(args, payload)
        sys.stdout.buffer.write(done.stdout)
        return 0
    # The real tool looks the agent up (and keeps its cache) and marks it busy.
    subprocess_run(args, json.dumps({"session_id": session, "hook_event_name": "Stop"}).encode(),
                   quiet=b"vesk: hook event 'Stop' does not show its context")
    perch = perch_of(session)
    if perch is None:
        return 0
    try:
        drain(perch, event, page)
    except (OSError, sqlite3.Error) as e:
        warn(str(e))
    return 0


def subprocess_run(args, payload, quiet=b""):
    """Runs the real tool; its standard error passes on, but for the line `quiet`."""
    done = subprocess.run([REAL] + args, input=payload, capture_output=True)
    sys.stderr.buffer.write(b"".join(line for line in done.stderr.splitlines(True)
                                     if not line.startswith(quiet) or not quiet))
    return done


if __name__ == "__main__":
    sys.exit(main())
