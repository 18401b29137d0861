#!/usr/bin/python3
"""Writes a seeded sample mailbox as a Maildir++ tree, the layout Dovecot reads with
`mail_location = maildir:~/Maildir`.

    sample_mailbox.py OUT_DIR [--messages N] [--seed S]

Mail arrives in threads of 1 to 12 messages between a few dozen people; replies carry
In-Reply-To and References, some messages are HTML with a text alternative, some carry an
attachment, some are read, flagged or answered. About 70 % land in INBOX, the rest in
Archive, Sent and two custom folders (one nested). The same seed gives the same mailbox.

Only the standard library, so it runs with any Python 3 on the machine.
"""

import argparse
import os
import random
from email.message import EmailMessage
from email.utils import format_datetime
from datetime import datetime, timedelta, timezone

WORDS = (
    "budget review meeting quarterly plan design launch invoice travel report draft "
    "contract schedule agenda roadmap migration server backup release notes feedback "
    "customer support ticket onboarding hiring interview offsite workshop proposal "
    "estimate deadline milestone sprint retro kickoff summary update question answer "
    "picnic garden concert dinner weekend holiday photos recipe marathon bicycle "
    "lighthouse harbour glacier orchard violin telescope lantern compass meadow"
).split()

FIRST = "ada alan grace linus barbara ken dennis margaret edsger donald frances john " \
        "radia tim vint hedy katherine guido bjarne anders sophie ravi mei lena".split()
LAST = "lovelace turing hopper torvalds liskov thompson ritchie hamilton dijkstra knuth " \
       "allen backus perlman berners cerf lamarr johnson rossum stroustrup hejlsberg".split()

# (folder on the IMAP side, Maildir++ directory, share of threads)
FOLDERS = [
    ("INBOX", "", 0.70),
    ("Archive", ".Archive", 0.12),
    ("Sent", ".Sent", 0.08),
    ("Projects", ".Projects", 0.06),
    ("Projects/Alpha", ".Projects.Alpha", 0.04),
]


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def person(rng):
    f, l = rng.choice(FIRST), rng.choice(LAST)
    return f"{f.title()} {l.title()}", f"{f}.{l}@example.org"


def pick_folder(rng):
    x = rng.random()
    acc = 0.0
    for name, path, share in FOLDERS:
        acc += share
        if x < acc:
            return name, path
    return FOLDERS[0][0], FOLDERS[0][1]


def build_message(rng, sender, to, subject, when, parent_ids, body_words):
    msg = EmailMessage()
    msg["From"] = f"{sender[0]} <{sender[1]}>"
    msg["To"] = ", ".join(f"{n} <{a}>" for n, a in to)
    msg["Subject"] = subject
    msg["Date"] = format_datetime(when)
    mid = f"<{rng.getrandbits(64):016x}.{when:%Y%m%d%H%M}@example.org>"
    msg["Message-ID"] = mid
    if parent_ids:
        msg["In-Reply-To"] = parent_ids[-1]
        msg["References"] = " ".join(parent_ids[-10:])
    text = "\n\n".join(sentence(rng, rng.randint(8, 30)) for _ in range(body_words))
    msg.set_content(text + "\n")
    if rng.random() < 0.25:
        html = "".join(f"<p>{p}</p>" for p in text.split("\n\n"))
        msg.add_alternative(f"<html><body>{html}</body></html>\n", subtype="html")
    if rng.random() < 0.12:
        data = bytes(rng.getrandbits(8) for _ in range(rng.randint(200, 4000)))
        name = f"{rng.choice(WORDS)}-{rng.randint(1, 99)}.pdf"
        msg.add_attachment(data, maintype="application", subtype="pdf", filename=name)
    return mid, msg.as_bytes(policy=msg.policy.clone(linesep="\r\n"))


def flags_for(rng, folder):
    flags = ""
    if rng.random() < 0.08:
        flags += "F"
    if folder == "Sent" or rng.random() < 0.05:
        flags += "R" if folder != "Sent" else ""
    if folder != "INBOX" or rng.random() < 0.6:
        flags += "S"
    return "".join(sorted(set(flags)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--messages", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    # The MIME boundaries come from the module's own generator: seed it too.
    random.seed(args.seed)
    root = args.out
    for _, path, _ in FOLDERS:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(root, path, sub), exist_ok=True)
    with open(os.path.join(root, "subscriptions"), "w") as f:
        for name, _, _ in FOLDERS[1:]:
            f.write(name + "\n")

    people = [person(rng) for _ in range(40)]
    start = datetime(2026, 1, 5, 8, 0, tzinfo=timezone.utc)
    written = 0
    seq = 0
    host = "sample"
    while written < args.messages:
        folder, path = pick_folder(rng)
        subject = sentence(rng, rng.randint(2, 6)).capitalize()
        cast = rng.sample(people, rng.randint(2, 4))
        length = min(rng.choice([1, 1, 1, 2, 2, 3, 4, 6, 12]), args.messages - written)
        when = start + timedelta(minutes=rng.randint(0, 60 * 24 * 300))
        ids = []
        for i in range(length):
            sender = cast[i % len(cast)]
            to = [p for p in cast if p != sender]
            subj = subject if i == 0 else "Re: " + subject
            mid, raw = build_message(rng, sender, to, subj, when, ids, rng.randint(1, 5))
            ids.append(mid)
            when += timedelta(minutes=rng.randint(5, 60 * 24 * 2))
            stamp = int(when.timestamp())
            name = f"{stamp}.M{seq}P1.{host},S={len(raw)}:2,{flags_for(rng, folder)}"
            seq += 1
            with open(os.path.join(root, path, "cur", name), "wb") as f:
                f.write(raw)
            os.utime(os.path.join(root, path, "cur", name), (stamp, stamp))
            written += 1
    print(f"sample mailbox: {written} messages in {len(FOLDERS)} folders at {root}")


if __name__ == "__main__":
    main()
