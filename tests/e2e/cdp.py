#!/usr/bin/python3
"""A small client of Chromium's DevTools protocol (WebSocket on loopback), and the looks at a page that
the end-to-end driver takes of the Windows build's pages, which Chromium renders: run inside the network
namespace where Chromium listens (its port is on that namespace's loopback).

    cdp.py --port N look TARGET           the page's accessibility tree as nodes (JSON on stdout)
    cdp.py --port N shot TARGET FILE.png  a screenshot of the page
    cdp.py --port N settle TARGET SECONDS waits until the page is at rest, as a picture of it should show it
    cdp.py --port N faces TARGET          the font faces each shown text of the page is drawn in (JSON)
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
import time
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
    def __init__(self, url, timeout=20):
        self.ws = WebSocket(url, timeout)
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


def page(port, target, timeout=20):
    return Cdp("ws://127.0.0.1:%d/devtools/page/%s" % (port, target), timeout)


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


# The page at rest: shown, its fonts and pictures loaded, every text it lays out visible (an entry that
# waits out its delay keeps its parts at an opacity of 0 and writes nothing meanwhile), no finite
# animation running, and its document unchanged over a few animation frames in a row (the pages' entry
# animations write their styles on every frame they run; endless ones, such as a spinner, are left to
# run). Resolves with what still holds it when the page did not come to rest within MAX_FRAMES frames.
QUIET_FRAMES = 3
MAX_FRAMES = 600  # ten seconds of frames at the usual rate
AT_REST = """new Promise((resolve) => {
  let changed = false, quiet = 0, frames = 0;
  const seen = new MutationObserver(() => { changed = true; });
  seen.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  const finite = () => document.getAnimations().filter((a) => a.playState === 'running' || a.pending)
    .filter((a) => !a.effect || a.effect.getComputedTiming().endTime !== Infinity);
  const moving = () => finite().map((a) => a.constructor.name + ' ' + (a.animationName || a.transitionProperty || a.id || ''));
  const images = () => [...document.images].filter((i) => !i.complete).map((i) => i.src);
  const opacity = (e) => e ? parseFloat(getComputedStyle(e).opacity) * opacity(e.parentElement) : 1;
  const unseen = () => {
    const out = [];
    const walk = document.createTreeWalker(document.body || document, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      const e = t.parentElement;
      if (!t.data.trim() || !e || !e.getClientRects().length || getComputedStyle(e).visibility !== 'visible') continue;
      if (opacity(e) === 0) out.push(t.data.trim().slice(0, 40));
    }
    return out;
  };
  const tick = () => {
    frames++;
    const still = changed || moving().length > 0 || images().length > 0 || document.fonts.status !== 'loaded'
      || unseen().length > 0;
    changed = false;
    quiet = still ? 0 : quiet + 1;
    if (quiet >= %d) { seen.disconnect(); resolve({atRest: true, frames}); return; }
    if (frames >= %d) {
      seen.disconnect();
      resolve({atRest: false, frames, animations: moving(), images: images(), fonts: document.fonts.status,
               unseen: unseen()});
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})""" % (QUIET_FRAMES, MAX_FRAMES)


def settle(cdp, seconds):
    """Waits, up to `seconds`, for the page to be shown (a hidden page gets no animation frames), then for
    it to come to rest. Returns {"atRest": bool, ...what held it}."""
    end = time.monotonic() + seconds
    while True:
        state = cdp.call("Runtime.evaluate", expression="document.visibilityState", returnByValue=True)
        if state["result"].get("value") == "visible":
            break
        if time.monotonic() >= end:
            return {"atRest": False, "visibility": state["result"].get("value")}
        time.sleep(0.1)
    r = cdp.call("Runtime.evaluate", expression=AT_REST, awaitPromise=True, returnByValue=True)
    if "exceptionDetails" in r:
        raise RuntimeError("the page's rest could not be judged: %s" % r["exceptionDetails"].get("text"))
    return r["result"]["value"]


def faces(cdp):
    """Every text of the document that is laid out, with the font stack its element asks for and the
    faces Chromium drew its characters in: [{"text", "family", "faces": [{"familyName",
    "postScriptName", "isCustomFont", "glyphCount"}]}]."""
    cdp.call("DOM.enable")
    cdp.call("CSS.enable")
    root = cdp.call("DOM.getDocument", depth=-1, pierce=True)["root"]
    texts = []

    def walk(node, parent):
        if node.get("nodeType") == 3 and node.get("nodeValue", "").strip():
            texts.append((node, parent))
        for child in node.get("children", []) + node.get("shadowRoots", []) + (
                [node["contentDocument"]] if "contentDocument" in node else []):
            walk(child, node if node.get("nodeType") == 1 else parent)

    walk(root, None)
    out = []
    for node, parent in texts:
        used = cdp.call("CSS.getPlatformFontsForNode", nodeId=node["nodeId"]).get("fonts", [])
        if not used or parent is None:
            continue  # not laid out (hidden), or not in an element
        style = cdp.call("CSS.getComputedStyleForNode", nodeId=parent["nodeId"])["computedStyle"]
        family = next((p["value"] for p in style if p["name"] == "font-family"), "")
        out.append({"text": node["nodeValue"].strip(), "element": parent.get("localName"), "family": family,
                    "faces": used})
    return out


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
    # a page at rest is waited for over one call: its frames may come slowly on a busy machine
    cdp = page(port, rest[1], timeout=120 if cmd == "settle" else 20)
    if cmd == "look":
        print(json.dumps(look(cdp)))
    elif cmd == "shot":
        data = cdp.call("Page.captureScreenshot", format="png")["data"]
        with open(rest[2], "wb") as f:
            f.write(base64.b64decode(data))
    elif cmd == "settle":
        print(json.dumps(settle(cdp, float(rest[2]))))
    elif cmd == "faces":
        print(json.dumps(faces(cdp)))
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
