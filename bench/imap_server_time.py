#!/usr/bin/env python3
"""How long the server itself takes to answer a resumed account's no-change cycle.

A bare client connects afresh and sends what the daemon's restarted cycle sends before it
reports idle: log in, ENABLE QRESYNC, LIST, GETQUOTAROOT of the inbox and STATUS of every
mailbox. The server opens each mailbox's index anew for a new session, so on a large
mailbox its own answers are most of the cycle, whoever asks.

usage: imap_server_time.py HOST PORT USER PASSWORD CAFILE
prints one line of seconds: connect_and_login list quota status mailboxes
"""
import imaplib
import re
import ssl
import sys
import time


def main():
    host, port, user, password, cafile = sys.argv[1:6]
    ctx = ssl.create_default_context(cafile=cafile)
    t0 = time.monotonic()
    conn = imaplib.IMAP4_SSL(host, int(port), ssl_context=ctx)
    conn.login(user, password)
    conn.enable("QRESYNC")
    t1 = time.monotonic()
    typ, listed = conn.list('""', "*")
    if typ != "OK":
        raise SystemExit("LIST failed")
    t2 = time.monotonic()
    typ, _ = conn.getquotaroot("INBOX")
    if typ != "OK":
        raise SystemExit("GETQUOTAROOT failed")
    t3 = time.monotonic()
    names = []
    for line in listed:
        text = line.decode() if isinstance(line, bytes) else str(line)
        if "\\Noselect" in text or "\\NonExistent" in text:
            continue
        m = re.match(r'\(.*?\) (?:"[^"]*"|NIL) (.*)$', text)
        if m:
            names.append(m.group(1))
    for name in names:
        typ, _ = conn.status(name, "(MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)")
        if typ != "OK":
            raise SystemExit("STATUS failed for " + name)
    t4 = time.monotonic()
    conn.logout()
    print(f"{t1 - t0:.6f} {t2 - t1:.6f} {t3 - t2:.6f} {t4 - t3:.6f} {len(names)}")


if __name__ == "__main__":
    main()
