#!/usr/bin/python3
"""Writes a seeded mailbox of realistic size as a Maildir++ tree (the layout Dovecot reads
with `mail_location = maildir:~/Maildir`), for the sync benchmark's realistic corpus.

    realistic_mailbox.py OUT_DIR [--messages N] [--seed S]

Unlike the small sample mailbox, every message is multipart/alternative (a text part of a
few KB and its HTML rendering), replies quote the message they answer, words follow a
Zipf-like law over a vocabulary of several thousand words (so the full-text index grows as
with real mail), and about one message in ten carries one or two attachments of 4 to 40 KB.
Messages average about 9 KB. Threads run 1 to 20 messages; about 70 % land in INBOX, the
rest in Archive, Sent and two custom folders (one nested). The same seed gives the same
mailbox.

Only the standard library, so it runs with any Python 3 on the machine.
"""

import argparse
import base64
import itertools
import os
import random
from datetime import datetime, timedelta, timezone
from email.utils import format_datetime

# Words the benchmark's searches ask for: they stay among the frequent ones.
COMMON = (
    "budget review meeting quarterly plan design launch invoice travel report draft "
    "contract schedule agenda roadmap migration server backup release notes feedback "
    "customer support ticket onboarding hiring interview offsite workshop proposal "
    "estimate deadline milestone sprint retro kickoff summary update question answer "
    "monday friday approve shipped office fixed"
).split()
FILLER = (
    "the of and to a in is it you that he was for on are with as I his they be at one "
    "have this from or had by not word but what some we can out other were all there when "
    "up use your how said an each she which do their time if will way about many then them "
    "write would like so these her long make thing see him two has look more day could go "
    "come did number sound no most people my over know water than call first who may down "
    "side been now find any new work part take get place made live where after back little "
    "only round man year came show every good me give our under name very through just form"
).split()
SYLLABLES = "ka ri to me sa lu no vi de ra po an el is or um ta ne fi go ba li su ve ko".split()

FIRST = ("ada alan grace linus barbara ken dennis margaret edsger donald frances john radia "
         "tim vint hedy katherine guido bjarne anders sophie ravi mei lena otto kim").split()
LAST = ("lovelace turing hopper torvalds liskov thompson ritchie hamilton dijkstra knuth allen "
        "backus perlman berners cerf lamarr johnson rossum stroustrup hejlsberg").split()
DOMAINS = ["example.org", "example.com", "example.net", "corp.example", "lab.example"]

# (folder on the IMAP side, Maildir++ directory, share of threads)
FOLDERS = [
    ("INBOX", "", 0.70),
    ("Archive", ".Archive", 0.12),
    ("Sent", ".Sent", 0.08),
    ("Projects", ".Projects", 0.06),
    ("Projects/Alpha", ".Projects.Alpha", 0.04),
]
ATTACHMENT_KINDS = [
    ("application", "pdf", "pdf"),
    ("image", "png", "png"),
    ("application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"),
    ("application", "zip", "zip"),
]


class Words:
    """A seeded vocabulary drawn from with Zipf-like weights."""

    def __init__(self, rng):
        invented = set()
        while len(invented) < 6000:
            invented.add("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4))))
        self.vocab = FILLER + COMMON + sorted(invented)
        self.cum = list(itertools.accumulate(1.0 / (rank + 1) ** 1.05
                                             for rank in range(len(self.vocab))))
        self.rng = rng

    def sentence(self, n):
        words = self.rng.choices(self.vocab, cum_weights=self.cum, k=n)
        return words[0].capitalize() + " " + " ".join(words[1:]) + "."

    def paragraph(self):
        return " ".join(self.sentence(self.rng.randint(6, 22)) for _ in range(self.rng.randint(2, 6)))

    def subject(self):
        return " ".join(self.rng.choices(COMMON, k=self.rng.randint(1, 3)) +
                        self.rng.choices(self.vocab[:400], k=self.rng.randint(1, 4))).capitalize()


def person(rng):
    f, l = rng.choice(FIRST), rng.choice(LAST)
    return f"{f.title()} {l.title()}", f"{f}.{l}@{rng.choice(DOMAINS)}"


def pick_folder(rng):
    x = rng.random()
    acc = 0.0
    for name, path, share in FOLDERS:
        acc += share
        if x < acc:
            return name, path
    return FOLDERS[0][0], FOLDERS[0][1]


def wrapped(text, width=76):
    """Lines of at most about `width` characters, broken between words (7bit-safe)."""
    out = []
    for line in text.split("\n"):
        while len(line) > width:
            cut = line.rfind(" ", 0, width)
            if cut <= 0:
                cut = width
            out.append(line[:cut])
            line = line[cut:].lstrip(" ")
        out.append(line)
    return "\r\n".join(out)


def html_of(text):
    parts = []
    for block in text.split("\n\n"):
        if block.startswith(">"):
            inner = "<br>\n".join(line[2:] for line in block.splitlines())
            parts.append('<blockquote style="margin:0 0 0 .8ex;border-left:1px solid #ccc;'
                         f'padding-left:1ex">\n{inner}\n</blockquote>')
        else:
            body = block.replace("\n", "<br>\n")
            parts.append(f'<p style="font-family:Arial,sans-serif;font-size:13px">\n{body}\n</p>')
    return ('<!DOCTYPE html>\n<html><head><meta charset="utf-8"></head><body>\n'
            + "\n".join(parts) + "\n</body></html>\n")


def build_message(rng, words, sender, to, cc, subject, when, parent_ids, quoted):
    # Built by hand rather than through the email package, which takes a hundred times as
    # long: a 100,000-message corpus must not take longer to write than to sync.
    mid = f"<{rng.getrandbits(64):016x}.{when:%Y%m%d%H%M}@{sender[1].split('@')[1]}>"
    head = [f"From: {sender[0]} <{sender[1]}>",
            "To: " + ", ".join(f"{n} <{a}>" for n, a in to)]
    if cc:
        head.append("Cc: " + ", ".join(f"{n} <{a}>" for n, a in cc))
    head += [f"Subject: {subject}", f"Date: {format_datetime(when)}", f"Message-ID: {mid}"]
    if parent_ids:
        head.append(f"In-Reply-To: {parent_ids[-1]}")
        head.append("References: " + " ".join(parent_ids[-10:]))
    head.append("MIME-Version: 1.0")

    paragraphs = [words.paragraph() for _ in range(rng.randint(1, 5))]
    text = f"Hi {to[0][0].split()[0]},\n\n" + "\n\n".join(paragraphs)
    text += f"\n\nBest regards,\n{sender[0]}\n-- \n{sender[0]} | {sender[1]}\n"
    if quoted:
        # A reply quotes the start of what it answers, as mail clients do.
        lines = [line for line in quoted.splitlines() if line][:16]
        text += f"\nOn {format_datetime(when - timedelta(hours=3))}, someone wrote:\n\n"
        text += "\n".join("> " + line for line in lines) + "\n"

    tag = f"{rng.getrandbits(48):012x}"
    alt = f"=_alt_{tag}"
    body = [f"--{alt}", "Content-Type: text/plain; charset=utf-8",
            "Content-Transfer-Encoding: 7bit", "", wrapped(text),
            f"--{alt}", "Content-Type: text/html; charset=utf-8",
            "Content-Transfer-Encoding: 7bit", "", wrapped(html_of(text), 998), f"--{alt}--", ""]
    attachments = []
    if rng.random() < 0.10:
        for _ in range(1 if rng.random() < 0.8 else 2):
            main, sub, ext = rng.choice(ATTACHMENT_KINDS)
            data = rng.randbytes(rng.randint(4000, 40000))
            name = f"{rng.choice(COMMON)}-{rng.choice(['q1', 'q2', 'q3', 'q4', 'final', 'v2'])}.{ext}"
            attachments.append((f"{main}/{sub}", name, data))
    if attachments:
        mixed = f"=_mixed_{tag}"
        head.append(f'Content-Type: multipart/mixed; boundary="{mixed}"')
        parts = ["This is a multi-part message in MIME format.", f"--{mixed}",
                 f'Content-Type: multipart/alternative; boundary="{alt}"', ""] + body
        for mime, name, data in attachments:
            parts += [f"--{mixed}", f'Content-Type: {mime}; name="{name}"',
                      f'Content-Disposition: attachment; filename="{name}"',
                      "Content-Transfer-Encoding: base64", "",
                      base64.encodebytes(data).decode().replace("\n", "\r\n")]
        parts += [f"--{mixed}--", ""]
    else:
        head.append(f'Content-Type: multipart/alternative; boundary="{alt}"')
        parts = ["This is a multi-part message in MIME format."] + body
    raw = "\r\n".join(head) + "\r\n\r\n" + "\r\n".join(parts)
    return mid, text, raw.encode()


def flags_for(rng, folder):
    flags = set()
    if rng.random() < 0.08:
        flags.add("F")
    if folder != "Sent" and rng.random() < 0.05:
        flags.add("R")
    if folder != "INBOX" or rng.random() < 0.6:
        flags.add("S")
    return "".join(sorted(flags))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    words = Words(rng)
    root = args.out
    for _, path, _ in FOLDERS:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(root, path, sub), exist_ok=True)
    with open(os.path.join(root, "subscriptions"), "w") as f:
        for name, _, _ in FOLDERS[1:]:
            f.write(name + "\n")

    # Distinct people, so that every message has someone to write to.
    people = list(dict.fromkeys(person(rng) for _ in range(300)))
    start = datetime(2024, 1, 8, 8, 0, tzinfo=timezone.utc)
    written = 0
    total_bytes = 0
    seq = 0
    while written < args.messages:
        folder, path = pick_folder(rng)
        subject = words.subject()
        cast = rng.sample(people, rng.randint(2, 5))
        length = min(rng.choice([1, 1, 1, 1, 2, 2, 3, 3, 4, 5, 7, 10, 20]), args.messages - written)
        when = start + timedelta(minutes=rng.randint(0, 60 * 24 * 700))
        ids = []
        previous = ""
        for i in range(length):
            sender = cast[i % len(cast)]
            others = [p for p in cast if p != sender]
            to, cc = others[:1], others[1:]
            subj = subject if i == 0 else "Re: " + subject
            mid, previous, raw = build_message(rng, words, sender, to, cc, subj, when, ids,
                                               previous)
            ids.append(mid)
            when += timedelta(minutes=rng.randint(5, 60 * 24 * 2))
            stamp = int(when.timestamp())
            name = f"{stamp}.M{seq}P1.realistic,S={len(raw)}:2,{flags_for(rng, folder)}"
            seq += 1
            with open(os.path.join(root, path, "cur", name), "wb") as f:
                f.write(raw)
            os.utime(os.path.join(root, path, "cur", name), (stamp, stamp))
            written += 1
            total_bytes += len(raw)
    print(f"realistic mailbox: {written} messages, {total_bytes / written / 1024:.1f} KiB "
          f"mean, in {len(FOLDERS)} folders at {root}")


if __name__ == "__main__":
    main()
