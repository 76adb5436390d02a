// Serves a built package from disk the way the application's asset protocol answers the web view:
// the path alone decides (query and fragment ignored, percent-escapes decoded, one trailing "/"
// dropped), looked up as is, then with ".html", then with "/index.html", and last "/index.html".
// Every answer is status 200 with the whole file; HEAD answers the headers only.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const byExtension = {
  '.html': 'text/html',
  '.txt': 'text/plain',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'application/font-woff',
  '.woff': 'application/font-woff',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

function sniff(bytes) {
  const head = bytes.subarray(0, 16);
  if (head[0] === 0x89 && head.toString('latin1', 1, 4) === 'PNG') return 'image/png';
  if (head[0] === 0 && head[1] === 0 && head[2] === 1 && head[3] === 0) return 'image/vnd.microsoft.icon';
  if (head.toString('latin1', 0, 4) === 'wOF2') return 'application/font-woff';
  const text = bytes.subarray(0, 64).toString('latin1').trimStart().toLowerCase();
  if (text.startsWith('<!doctype html') || text.startsWith('<html')) return 'text/html';
  return null;
}

export function contentType(requestPath, bytes) {
  const sniffed = requestPath.endsWith('.svg') ? null : sniff(bytes);
  if (sniffed) return sniffed;
  return byExtension[extname(requestPath).toLowerCase()] ?? 'text/html';
}

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

/** The file that answers a request path, or null when not even "/index.html" exists. */
export async function resolveAsset(root, rawPath) {
  let path = decodeURIComponent(rawPath.split(/[?#]/)[0]);
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  if (path === '' || path === '/') path = '/index.html';
  const candidates = [path, `${path}.html`, `${path}/index.html`, '/index.html'];
  for (const candidate of candidates) {
    const file = normalize(join(root, candidate));
    if (!file.startsWith(normalize(root))) continue; // never outside the package
    if (await isFile(file)) return { key: candidate, file, path };
  }
  return null;
}

/** Starts the server on loopback; `log` receives every request. */
export async function startAssetServer(root, { host = '127.0.0.1', log = [] } = {}) {
  const server = createServer(async (req, res) => {
    log.push({ method: req.method, url: req.url });
    const found = await resolveAsset(root, req.url ?? '/');
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const bytes = await readFile(found.file);
    res.writeHead(200, { 'content-type': contentType(found.path, bytes), 'content-length': bytes.length });
    res.end(req.method === 'HEAD' ? undefined : bytes);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  const { port } = server.address();
  return { origin: `http://${host}:${port}`, log, close: () => new Promise((r) => server.close(r)) };
}
