#!/usr/bin/python3
"""SMTP submission peer for the client tests: aiosmtpd on 127.0.0.1 (run with /usr/bin/python3,
which sees Debian's python3-aiosmtpd).

  smtp_peer.py --port P --cert C --key K --outdir D [--implicit-tls] [--user U --password W]
               [--after-data answer|drop|close] [--login-only] [--refused-domain X]

STARTTLS (required before AUTH and MAIL) or TLS from the first byte; AUTH PLAIN and LOGIN against
one user. In D it writes:
  ready            once the server listens (the test waits for this file, never on a timer)
  connections      one line per TCP connection accepted after ready
  NNNNNN.msg       one per message received in full: "mail-from: ..", "rcpt-to: a,b", "tls: 0|1",
                   a blank line, then the message data exactly as received (dot-stuffing undone)
--after-data drop resets the connection once the data is recorded, without answering it;
--after-data close ends it in an orderly way, without answering it.
Stops on SIGTERM.
"""
import argparse
import asyncio
import os
import signal
import ssl
import threading
import warnings

warnings.filterwarnings("ignore", message="Session.login_data")
from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--outdir", required=True)
ap.add_argument("--implicit-tls", action="store_true")
ap.add_argument("--user", default="alice@mail.test")
ap.add_argument("--password", default="alice-pw")
ap.add_argument("--after-data", choices=["answer", "drop", "close"], default="answer")
ap.add_argument("--login-only", action="store_true")
ap.add_argument("--refused-domain", default="refused.test")
args = ap.parse_args()

ready = threading.Event()
lock = threading.Lock()
sequence = [0]


def write_atomically(name, data):
    path = os.path.join(args.outdir, name)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().endswith("@" + args.refused_domain):
            return "550 5.1.1 <%s>: recipient refused" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        with lock:
            sequence[0] += 1
            n = sequence[0]
        tls = server.transport.get_extra_info("ssl_object") is not None
        head = "mail-from: %s\nrcpt-to: %s\ntls: %d\n\n" % (
            envelope.mail_from, ",".join(envelope.rcpt_tos), 1 if tls else 0)
        write_atomically("%06d.msg" % n, head.encode() + envelope.original_content)
        if args.after_data == "drop":
            server.transport.abort()
        elif args.after_data == "close":
            server.transport.close()
        return "250 2.0.0 queued as %06d" % n


class CountingSMTP(SMTP):
    def connection_made(self, transport):
        # After STARTTLS aiosmtpd calls this again for the encrypted transport of the same
        # TCP connection: count only the first call.
        first = args.implicit_tls or transport.get_extra_info("ssl_object") is None
        if ready.is_set() and first:
            with lock:
                with open(os.path.join(args.outdir, "connections"), "a") as f:
                    f.write("1\n")
        super().connection_made(transport)


class PeerController(Controller):
    def factory(self):
        return CountingSMTP(self.handler, **self.SMTP_kwargs)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login == args.user.encode()
          and auth_data.password == args.password.encode())
    return AuthResult(success=ok, handled=False)


tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(args.cert, args.key)
kwargs = dict(hostname="127.0.0.1", port=args.port, authenticator=authenticator,
              server_hostname="smtp-peer.test",
              auth_exclude_mechanism=["PLAIN"] if args.login_only else None)
if args.implicit_tls:
    # aiosmtpd hides AUTH on an implicit-TLS port unless auth_require_tls is off; the link is
    # encrypted from the first byte there anyway.
    controller = PeerController(Handler(), ssl_context=tls, auth_require_tls=False, **kwargs)
else:
    controller = PeerController(Handler(), tls_context=tls, require_starttls=True,
                                auth_require_tls=True, **kwargs)
controller.start()
ready.set()
write_atomically("ready", b"1\n")

stop = threading.Event()
for s in (signal.SIGTERM, signal.SIGINT):
    signal.signal(s, lambda *_: stop.set())
stop.wait()
controller.stop()
