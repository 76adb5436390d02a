#!/usr/bin/python3
"""A small client of Chromium's DevTools protocol (WebSocket on loopback), and the looks at a page that
the end-to-end driver takes of the Windows build's pages, which Chromium renders: run inside the network
namespace where Chromium listens (its port is on that namespace's loopback).

    cdp.py --port N look TARGET           the page's accessibility tree as nodes (JSON on stdout)
    cdp.py --port N shot TARGET FILE.png  a screenshot of the page
    cdp.py --port N click TARGET X Y      a mouse click at page coordinates
    cdp.py --port N type TARGET TEXT      key presses typing TEXT
    cdp.py --port N key TARGET KEYS       one key press: Return, BackSpace, ctrl+a
    cdp.py --port N targets               the browser's targets (JSON)

Nodes are given as the host build's accessibility reading gives them: role ("push button", "entry",
"static", else Chromium's role name), name, text (for a field its value, else the text of its text
children), states ("focused") and box [x, y, width, height] in page coordinates.
"""
import base64
import json
import os
import socket
import struct
import sys
import urllib.request


class WebSocket:
    """Text frames over one connection, client side (masked), as the protocol needs."""

    def __init__(self, url, timeout=20):
        assert url.startswith("ws://")
        hostport, _, path = url[5:].partition("/")
        host, _, port = hostport.partition(":")
        self.sock = socket.create_connection((host, int(port or 80)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the DevTools endpoint closed during the handshake")
            head += chunk
        head, _, self.buf = head.partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError("the DevTools endpoint refused the upgrade: %r" % head[:200])

    def send(self, text):
        data = text.encode()
        n = len(data)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the DevTools connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            op = b0 & 0x0F
            if op == 8:
                raise ConnectionError("the DevTools connection closed")
            if op in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    return message.decode("utf-8", "replace")

    def close(self):
        self.sock.close()


class Cdp:
    def __init__(self, url):
        self.ws = WebSocket(url)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"].get("message")))
                return msg.get("result", {})


def targets(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10) as r:
        return json.load(r)


def page(port, target):
    return Cdp("ws://127.0.0.1:%d/devtools/page/%s" % (port, target))


ROLES = {"button": "push button", "textbox": "entry", "StaticText": "static", "heading": "heading"}


def look(cdp):
    tree = cdp.call("Accessibility.getFullAXTree")["nodes"]
    by_id = {n["nodeId"]: n for n in tree}
    url = cdp.call("Runtime.evaluate", expression="location.href", returnByValue=True)["result"].get("value")
    out = []
    for n in tree:
        if n.get("ignored"):
            continue
        role = n.get("role", {}).get("value", "")
        if role in ("InlineTextBox", "none", "generic") and not n.get("name", {}).get("value"):
            continue
        props = {p["name"]: p.get("value", {}).get("value") for p in n.get("properties", [])}
        name = n.get("name", {}).get("value", "") or ""
        if role == "textbox":
            text = n.get("value", {}).get("value", "") or ""
        else:
            kids = [by_id.get(c) for c in n.get("childIds", [])]
            text = "".join((k.get("name", {}).get("value", "") or "") if k.get("role", {}).get("value") == "StaticText"
                           else "\ufffc" for k in kids if k and not k.get("ignored"))
        node = {"role": ROLES.get(role, role), "name": name, "text": text,
                "states": ["focused"] if props.get("focused") else [], "box": None}
        if n.get("backendDOMNodeId"):
            try:
                quad = cdp.call("DOM.getBoxModel", backendNodeId=n["backendDOMNodeId"])["model"]["border"]
                xs, ys = quad[0::2], quad[1::2]
                node["box"] = [int(min(xs)), int(min(ys)), int(max(xs) - min(xs)), int(max(ys) - min(ys))]
            except RuntimeError:
                pass  # not laid out
        out.append(node)
    return {"url": url, "nodes": out}


KEYS = {"Return": ("Enter", "Enter", 13, "\r"), "BackSpace": ("Backspace", "Backspace", 8, ""),
        "Tab": ("Tab", "Tab", 9, ""), "Escape": ("Escape", "Escape", 27, "")}


def key(cdp, keys):
    if keys == "ctrl+a":
        # the editing command the key stands for: Chromium's headless shell has no platform key bindings
        for kind in ("rawKeyDown", "keyUp"):
            cdp.call("Input.dispatchKeyEvent", type=kind, key="a", code="KeyA", windowsVirtualKeyCode=65, modifiers=2,
                     commands=["selectAll"] if kind == "rawKeyDown" else [])
        return
    k, code, vk, text = KEYS[keys]
    cdp.call("Input.dispatchKeyEvent", type="keyDown" if text else "rawKeyDown", key=k, code=code,
             windowsVirtualKeyCode=vk, text=text)
    cdp.call("Input.dispatchKeyEvent", type="keyUp", key=k, code=code, windowsVirtualKeyCode=vk)


def type_text(cdp, text):
    for ch in text:
        cdp.call("Input.dispatchKeyEvent", type="keyDown", key=ch, text=ch)
        cdp.call("Input.dispatchKeyEvent", type="keyUp", key=ch)


def click(cdp, x, y):
    cdp.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
    for kind in ("mousePressed", "mouseReleased"):
        cdp.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)


def main(argv):
    port = int(argv[argv.index("--port") + 1])
    rest = [a for i, a in enumerate(argv) if a != "--port" and (i == 0 or argv[i - 1] != "--port")]
    cmd = rest[0]
    if cmd == "targets":
        print(json.dumps(targets(port)))
        return 0
    cdp = page(port, rest[1])
    if cmd == "look":
        print(json.dumps(look(cdp)))
    elif cmd == "shot":
        data = cdp.call("Page.captureScreenshot", format="png")["data"]
        with open(rest[2], "wb") as f:
            f.write(base64.b64decode(data))
    elif cmd == "click":
        click(cdp, float(rest[2]), float(rest[3]))
    elif cmd == "type":
        type_text(cdp, rest[2])
    elif cmd == "key":
        key(cdp, rest[2])
    else:
        print("cdp: unknown command " + cmd, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
