// A registration server on loopback that records every request it receives. Each test sets how
// it answers: the status of the POST, whether its answers carry access-control-allow-origin,
// whether the preflight is refused, whether the POST is held until the test releases it, and
// whether it is answered with a redirect elsewhere.
import { createServer } from 'node:http';

export async function startRegistrationServer({ host, port = 13579 } = {}) {
  const requests = [];
  const initial = { status: 200, body: '', allowOrigin: true, refusePreflight: false, hold: false, redirect: null };
  const behaviour = { ...initial };
  const held = [];

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const entry = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') };
      requests.push(entry);
      const allow = { 'access-control-allow-origin': req.headers.origin ?? '*' };
      if (req.method === 'OPTIONS') {
        if (behaviour.refusePreflight) return res.writeHead(403).end();
        return res.writeHead(204, { ...allow, 'access-control-allow-headers': 'content-type' }).end();
      }
      // allowOrigin: false leaves the header out of the answer to the POST only
      const cors = behaviour.allowOrigin ? allow : {};
      const reply = behaviour.redirect
        ? () => res.writeHead(307, { ...cors, location: behaviour.redirect }).end()
        : () => res.writeHead(behaviour.status, { ...cors, 'content-type': 'text/plain' }).end(behaviour.body);
      if (behaviour.hold) held.push(reply);
      else reply();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return {
    host,
    port,
    requests,
    behaviour,
    /** Answers every POST that is being held. */
    release() {
      behaviour.hold = false;
      held.splice(0).forEach((reply) => reply());
    },
    reset(next = {}) {
      requests.length = 0;
      Object.assign(behaviour, initial, next);
    },
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}
