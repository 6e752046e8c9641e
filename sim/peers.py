#!/usr/bin/python3
"""Loopback stand-ins for the outside services the install run checks live.

    sim/peers.py --http PORT --smtp PORT [--host 127.0.0.1]

One HTTP server answers, under these paths, what the real services answer
to the requests the setup service makes:

  /v1/models                  OpenAI-style model list (also Ollama's and any
                              OpenAI-compatible server's), holding demo-model
  /v1beta/models              Google's model list
  /openai/deployments         Azure OpenAI's deployment list
  /telegram/bot<token>/...    Telegram Bot API: getMe, getChat
  /discord/api/v10/...        Discord API: users/@me, channels/<id>, guilds/<id>

and one SMTP server offers AUTH PLAIN and LOGIN without TLS. They accept
exactly the demo values below and refuse anything else with the status and
body the real service uses. Nothing is relayed anywhere; mail is discarded.

Prints "peers ready http=<port> smtp=<port>" once both listen (port 0 picks
free ports), then one line per request, never a token or password. Stops on
SIGTERM or SIGINT.
"""

import argparse
import ipaddress
import json
import logging
import re
import signal
import socket
import sys
import threading
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

PROVIDER_API_KEY = "demo-provider-key"
MODELS = ["demo-model", "demo-model-mini"]
TELEGRAM_BOT_TOKEN = "123456:demo-telegram-token"
TELEGRAM_CHAT_ID = "4242"
DISCORD_BOT_TOKEN = "demo-discord-token"
DISCORD_GUILD_ID = "424242424242424242"
DISCORD_CHANNEL_ID = "434343434343434343"
DISCORD_BOT_USER_ID = "444444444444444444"
SMTP_USER = "demo@tovi.local"
SMTP_PASSWORD = "demo-smtp-password"

DISCORD_PREFIX = "/discord/api/v10"
TELEGRAM_PREFIX = "/telegram"

# A bot token travels in the path; query values whose name says "key" or
# "token" might hold one too.
_BOT_SEGMENT = re.compile(r"/bot[^/?#]*")
_SECRET_QUERY = re.compile(r"((?:^|[?&;])[^=&;]*(?:key|token|secret|password)[^=&;]*=)[^&;]*", re.IGNORECASE)
_UNPRINTABLE = re.compile(r"[^\x20-\x7e]")

_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


def redact_target(target):
    path, sep, query = target.partition("?")
    text = _BOT_SEGMENT.sub("/bot<redacted>", path)
    if sep:
        text += "?" + _SECRET_QUERY.sub(r"\1<redacted>", query)
    text = _UNPRINTABLE.sub("?", text)
    return text if len(text) <= 200 else text[:200] + "..."


def model_entry(model_id):
    return {"id": model_id, "object": "model", "created": 1735689600, "owned_by": "tovi-demo"}


class PeerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tovi-sim-peers/1"
    sys_version = ""

    def log_request(self, code="-", size="-"):
        if self.command is None or not hasattr(self, "path"):
            return  # a request line that did not parse; log_message said so
        say(f"peers: http {self.command} {redact_target(self.path)} -> {code}")

    def log_message(self, format, *args):
        # The standard messages can quote the raw request line, token included.
        say("peers: http request refused before it could be read")

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        try:
            self.route()
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_HEAD = do_GET

    def do_POST(self):
        # The body means nothing here; read it so the connection stays usable.
        length = self.headers.get("Content-Length", "0")
        if not length.isdigit() or int(length) > 1 << 20:
            self.close_connection = True
            return self.send_json(413, {"error": "body refused"})
        self.rfile.read(int(length))
        self.do_GET()

    def route(self):
        target = urllib.parse.urlsplit(self.path)
        path = target.path
        query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        if path.startswith(TELEGRAM_PREFIX + "/"):
            return self.telegram(path[len(TELEGRAM_PREFIX):], query)
        if path == DISCORD_PREFIX or path.startswith(DISCORD_PREFIX + "/"):
            return self.discord(path[len(DISCORD_PREFIX):])
        if self.command == "POST":
            return self.send_json(405, {"error": "method not allowed"})
        if path.rstrip("/") in ("/v1/models", "/models"):
            return self.openai_models(None)
        if path.startswith("/v1/models/"):
            return self.openai_models(path[len("/v1/models/"):])
        if path.rstrip("/") == "/v1beta/models":
            return self.google_models()
        if path.rstrip("/") == "/openai/deployments":
            return self.azure_deployments(query)
        if path == "/":
            return self.send_json(200, {
                "service": "tovi simulated peers",
                "openai": "/v1/models", "google": "/v1beta/models", "azure": "/openai/deployments",
                "telegram": TELEGRAM_PREFIX + "/bot<token>/getChat?chat_id=<id>",
                "discord": DISCORD_PREFIX + "/channels/<id>",
            })
        return self.send_json(404, {"error": "not found"})

    # LLM providers

    def openai_models(self, model_id):
        # The setup service sends no key for an OpenAI-compatible provider (it
        # keeps none for that kind), so a request without one is served, as a
        # local model server would; a key that is sent must be the demo key.
        authorization = self.headers.get("Authorization")
        if authorization is not None and authorization != f"Bearer {PROVIDER_API_KEY}":
            return self.send_json(401, {"error": {
                "message": "Incorrect API key provided.",
                "type": "invalid_request_error", "param": None, "code": "invalid_api_key"}})
        if model_id is None:
            return self.send_json(200, {"object": "list", "data": [model_entry(m) for m in MODELS]})
        if model_id in MODELS:
            return self.send_json(200, model_entry(model_id))
        return self.send_json(404, {"error": {
            "message": "The model does not exist or you do not have access to it.",
            "type": "invalid_request_error", "param": None, "code": "model_not_found"}})

    def google_models(self):
        key = self.headers.get("x-goog-api-key")
        if key is None:
            return self.send_json(403, {"error": {
                "code": 403, "status": "PERMISSION_DENIED",
                "message": "Method doesn't allow unregistered callers. Please use API Key or other form of API consumer identity to call this API."}})
        if key != PROVIDER_API_KEY:
            return self.send_json(400, {"error": {
                "code": 400, "status": "INVALID_ARGUMENT", "message": "API key not valid. Please pass a valid API key."}})
        return self.send_json(200, {"models": [
            {"name": f"models/{m}", "displayName": m.replace("-", " ").title(), "version": "001",
             "supportedGenerationMethods": ["generateContent"]} for m in MODELS]})

    def azure_deployments(self, query):
        if self.headers.get("api-key") != PROVIDER_API_KEY:
            return self.send_json(401, {"error": {
                "code": "401",
                "message": "Access denied due to invalid subscription key or wrong API endpoint. Make sure to provide a valid key for an active subscription and use a correct regional API endpoint for your resource."}})
        if not query.get("api-version", [""])[0]:
            return self.send_json(404, {"error": {"code": "404", "message": "Resource not found"}})
        return self.send_json(200, {"object": "list", "data": [
            {"id": m, "model": m, "object": "deployment", "status": "succeeded", "owner": "organization-owner"}
            for m in MODELS]})

    # Telegram Bot API

    def telegram(self, rest, query):
        match = re.fullmatch(r"/bot([^/]*)/([A-Za-z]+)", rest)
        if match is None:
            return self.send_json(404, {"ok": False, "error_code": 404, "description": "Not Found"})
        token, method = match.groups()
        if token != TELEGRAM_BOT_TOKEN:
            return self.send_json(401, {"ok": False, "error_code": 401, "description": "Unauthorized"})
        if method == "getMe":
            return self.send_json(200, {"ok": True, "result": {
                "id": 123456, "is_bot": True, "first_name": "Tovi Demo Bot", "username": "tovi_demo_bot",
                "can_join_groups": True, "can_read_all_group_messages": False, "supports_inline_queries": False}})
        if method == "getChat":
            chat_id = query.get("chat_id", [""])[0]
            if chat_id == "":
                return self.send_json(400, {"ok": False, "error_code": 400,
                                            "description": "Bad Request: chat_id is empty"})
            if chat_id != TELEGRAM_CHAT_ID:
                return self.send_json(400, {"ok": False, "error_code": 400,
                                            "description": "Bad Request: chat not found"})
            return self.send_json(200, {"ok": True, "result": {
                "id": int(TELEGRAM_CHAT_ID), "first_name": "Tovi", "last_name": "Demo", "username": "tovi_demo",
                "type": "private", "accent_color_id": 0, "max_reaction_count": 11}})
        return self.send_json(404, {"ok": False, "error_code": 404, "description": "Not Found"})

    # Discord API

    def discord(self, rest):
        if self.headers.get("Authorization") != f"Bot {DISCORD_BOT_TOKEN}":
            return self.send_json(401, {"message": "401: Unauthorized", "code": 0})
        if self.command == "POST":
            return self.send_json(405, {"message": "405: Method Not Allowed", "code": 0})
        if rest == "/users/@me":
            return self.send_json(200, {"id": DISCORD_BOT_USER_ID, "username": "tovi-demo-bot", "bot": True,
                                        "discriminator": "0", "global_name": None, "avatar": None})
        match = re.fullmatch(r"/(channels|guilds)/([^/]+)", rest)
        if match is None:
            return self.send_json(404, {"message": "404: Not Found", "code": 0})
        kind, snowflake = match.groups()
        if not snowflake.isdigit():
            field = "channel_id" if kind == "channels" else "guild_id"
            return self.send_json(400, {"message": "Invalid Form Body", "code": 50035, "errors": {field: {"_errors": [
                {"code": "NUMBER_TYPE_COERCE", "message": f"Value \"{snowflake}\" is not snowflake."}]}}})
        if kind == "channels":
            if snowflake != DISCORD_CHANNEL_ID:
                return self.send_json(404, {"message": "Unknown Channel", "code": 10003})
            return self.send_json(200, {
                "id": DISCORD_CHANNEL_ID, "type": 0, "guild_id": DISCORD_GUILD_ID, "name": "tovi-demo",
                "position": 0, "parent_id": None, "topic": None, "nsfw": False, "last_message_id": None,
                "rate_limit_per_user": 0, "flags": 0, "permission_overwrites": []})
        if snowflake != DISCORD_GUILD_ID:
            return self.send_json(404, {"message": "Unknown Guild", "code": 10004})
        return self.send_json(200, {"id": DISCORD_GUILD_ID, "name": "Tovi Demo", "icon": None,
                                    "owner_id": "454545454545454545", "features": []})


class PeerHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# SMTP

def smtp_authenticator(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    login = auth_data.login.decode("utf-8", "replace")
    accepted = login == SMTP_USER and auth_data.password == SMTP_PASSWORD.encode()
    shown = _UNPRINTABLE.sub("?", login)[:64]
    say(f"peers: smtp AUTH {mechanism} user={shown!r} -> {'235' if accepted else '535'}")
    return AuthResult(success=accepted, handled=False)


class SmtpHandler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        peer = session.peer[0] if session.peer else "?"
        say(f"peers: smtp EHLO {_UNPRINTABLE.sub('?', hostname)[:64]} from {peer}")
        return responses

    async def handle_DATA(self, server, session, envelope):
        say(f"peers: smtp message from {envelope.mail_from!r} to {len(envelope.rcpt_tos)} recipient(s) "
            f"discarded ({len(envelope.content or b'')} bytes)")
        return "250 OK: message discarded (simulated)"


class BoundController(Controller):
    """Controller over a socket bound beforehand, so port 0 works without a race."""

    def __init__(self, handler, sock, **kwargs):
        host, port = sock.getsockname()[:2]
        super().__init__(handler, hostname=host, port=port, **kwargs)
        self._sock = sock

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock)


def loopback_host(text):
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an IP address")
    if not address.is_loopback:
        raise argparse.ArgumentTypeError(f"{text} is not a loopback address; the stand-ins never listen elsewhere")
    return text


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text} is not a port")
    return value


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-ins for the LLM provider, Telegram, Discord and SMTP.")
    parser.add_argument("--http", type=port_number, required=True, help="HTTP port (0: any free one)")
    parser.add_argument("--smtp", type=port_number, required=True, help="SMTP port (0: any free one)")
    parser.add_argument("--host", type=loopback_host, default="127.0.0.1", help="loopback address to listen on")
    args = parser.parse_args()

    # aiosmtpd's own log quotes protocol lines at debug level, credentials included.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    # Plain-text AUTH is the point here: the demo mail gateway uses TLS mode "none".
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET

    PeerHTTPServer.address_family = family
    try:
        http_server = PeerHTTPServer((args.host, args.http), PeerHandler)
    except OSError as e:
        print(f"peers: cannot listen for HTTP on {args.host}:{args.http}: {e.strerror}", file=sys.stderr)
        return 1
    smtp_socket = socket.socket(family, socket.SOCK_STREAM)
    smtp_socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        smtp_socket.bind((args.host, args.smtp))
        smtp_socket.listen(16)
    except OSError as e:
        print(f"peers: cannot listen for SMTP on {args.host}:{args.smtp}: {e.strerror}", file=sys.stderr)
        http_server.server_close()
        return 1
    smtp = BoundController(SmtpHandler(), smtp_socket, server_hostname="smtp.tovi.local",
                           authenticator=smtp_authenticator, auth_require_tls=False, auth_required=True)

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    # A caller that ignores Ctrl-C for us (a background job) stops us itself.
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, on_signal)

    smtp.start()
    http_thread = threading.Thread(target=http_server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    http_thread.start()
    say(f"peers ready http={http_server.server_address[1]} smtp={smtp_socket.getsockname()[1]}")
    while not stop.wait(1.0):
        pass
    http_server.shutdown()
    http_server.server_close()
    smtp.stop()
    smtp_socket.close()
    say("peers stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
