#!/usr/bin/python3
"""A real SMTP server for tests (Debian's aiosmtpd) on a loopback port.

Modes: "plain" (no TLS at all), "starttls" (plain, upgrades on STARTTLS) and
"implicit" (TLS from the first byte). With --user, AUTH PLAIN and LOGIN are
offered and the password is read from the environment variable
SMTP_TEST_PASSWORD (never from the command line). In plain mode AUTH is
offered over the plain connection on purpose, so a test can prove that the
client never sends credentials there.

Prints "listening <port>" on standard output once bound. Every AUTH attempt
is appended to the events file as one tab-separated line:
auth, mechanism, tls (1 or 0), user name, ok (1 or 0).
"""

import argparse
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    async def handle_DATA(self, server, session, envelope):
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "implicit"], required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--events", required=True)
    args = parser.parse_args()

    password = os.environ.get("SMTP_TEST_PASSWORD", "")
    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def record(*fields):
        line = "\t".join(str(f).replace("\t", " ").replace("\n", " ") for f in fields)
        with open(args.events, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and args.user is not None
            and auth_data.login.decode() == args.user
            and auth_data.password.decode() == password
        )
        tls = args.mode == "implicit" or session.ssl is not None
        login = auth_data.login.decode(errors="replace") if isinstance(auth_data, LoginPassword) else ""
        record("auth", mechanism, int(tls), login, int(ok))
        return AuthResult(success=ok, handled=False)

    def factory():
        return SMTP(
            Handler(),
            hostname="smtp.test",
            tls_context=context if args.mode == "starttls" else None,
            # Implicit TLS is invisible to aiosmtpd, and plain mode offers
            # AUTH without TLS on purpose (see above).
            auth_require_tls=args.mode == "starttls",
            authenticator=authenticator if args.user is not None else None,
            auth_exclude_mechanism=[] if args.user is not None else ["PLAIN", "LOGIN"],
        )

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, host=args.address, port=0,
                           ssl=context if args.mode == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
