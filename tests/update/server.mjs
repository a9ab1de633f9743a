// The tests' update server: HTTPS on 127.0.0.1 with the certificate the test made, serving the
// files under a root folder. "<file>.status" beside a file (or in place of it) sets the answer's
// status; paths under /chunked/ are sent without a content length, in several parts; under
// /slow/ in parts over six seconds (/slow/chunked/ without a length).
// Usage: node server.mjs <root> <cert.pem> <key.pem>; prints "port N" once listening.
import { readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { join, normalize } from 'node:path';

const [root, cert, key] = process.argv.slice(2);

const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  let path = decodeURIComponent(new URL(req.url, 'https://127.0.0.1').pathname);
  // /slow/: the body in 40 parts, 150 ms apart (for watching a download by hand).
  const slow = path.startsWith('/slow/');
  if (slow) path = path.slice('/slow'.length);
  const chunked = path.startsWith('/chunked/');
  if (chunked) path = path.slice('/chunked'.length);
  const file = join(root, normalize(path));
  if (!file.startsWith(root)) { res.writeHead(403).end(); return; }
  const status = existsSync(file + '.status') ? Number(readFileSync(file + '.status', 'utf8')) : 200;
  const body = existsSync(file) && statSync(file).isFile() ? readFileSync(file) : null;
  if (body === null && status === 200) { res.writeHead(404).end(); return; }
  if (slow && body) {
    res.writeHead(status, chunked ? {} : { 'Content-Length': body.length });
    const part = Math.ceil(body.length / 40);
    let at = 0;
    const next = () => {
      res.write(body.subarray(at, at + part));
      at += part;
      if (at < body.length) setTimeout(next, 150); else res.end();
    };
    next();
    return;
  }
  if (!chunked) {
    res.writeHead(status, { 'Content-Length': body ? body.length : 0 });
    res.end(body ?? undefined);
    return;
  }
  // Without a Content-Length Node sends the body chunked; three writes give several parts.
  res.writeHead(status, { 'Content-Type': 'application/octet-stream' });
  const third = Math.ceil(body.length / 3);
  res.write(body.subarray(0, third));
  res.write(body.subarray(third, 2 * third));
  res.end(body.subarray(2 * third));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
// The test ends the server by closing its standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
