"""A real SMTP server for the tests of the SMTP check, built on aiosmtpd.

Serves one mode on 127.0.0.1 and a free port, prints "port=<n>" on stdout once
it listens, and runs until it is killed:

  plain     no TLS; AUTH is offered on the clear connection
  starttls  STARTTLS offered and required before AUTH
  tls       TLS from the first byte (SMTPS)

AUTH PLAIN and LOGIN succeed for exactly the one configured user name and
password; --mechanisms restricts what is advertised (e.g. "LOGIN").
Run with Debian's /usr/bin/python3, which sees python3-aiosmtpd.
"""

import argparse
import asyncio
import ctypes
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

MECHANISMS = ("PLAIN", "LOGIN")


def die_with_parent(parent_pid):
    # A test binary that crashes must not leave servers behind.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass
    if os.getppid() != parent_pid:
        sys.exit(1)


class Handler:
    """No mail is ever sent by the check; the defaults answer everything else."""


def make_authenticator(username, password):
    expected = (username.encode(), password.encode())

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login, auth_data.password) == expected
        return AuthResult(success=ok, handled=False)

    return authenticate


async def serve(args):
    tls_context = None
    if args.mode != "plain":
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.cert, args.key)
    offered = [m.strip().upper() for m in args.mechanisms.split(",") if m.strip()] or list(MECHANISMS)

    def factory():
        options = dict(
            hostname="smtp.test",
            authenticator=make_authenticator(args.user, args.password),
            auth_exclude_mechanism=[m for m in MECHANISMS if m not in offered],
        )
        if args.mode != "starttls":
            # aiosmtpd only recognises TLS it started itself; SMTPS is TLS from
            # the first byte all the same.
            options["auth_require_tls"] = False
        if args.mode == "starttls":
            options["tls_context"] = tls_context
            options["require_starttls"] = True
        return SMTP(Handler(), **options)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, host="127.0.0.1", port=0,
                                      ssl=tls_context if args.mode == "tls" else None)
    print(f"port={server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("plain", "starttls", "tls"), required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--mechanisms", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--parent-pid", type=int, default=os.getppid())
    args = parser.parse_args()
    if args.mode != "plain" and not (args.cert and args.key):
        parser.error("--cert and --key are required for the TLS modes")
    die_with_parent(args.parent_pid)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
