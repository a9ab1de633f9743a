// The studio command: token, listener, routes, and the rules that keep the server from
// outliving the shell.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream';
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const STUDIO_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'studio');
// The boot screen's font, which the Studio's cover uses so that the hand-off from the boot screen
// moves nothing: the application's resources keep it beside this server (share/tavlo/fonts). The
// server is started by that path (links unresolved), unlike this module's own location.
const FONTS_DIR = path.resolve(path.dirname(process.argv[1] ?? '.'), '..', '..', 'fonts');
const FONTS = new Set(['/fonts/InstrumentSans.woff2', '/fonts/OFL.txt']);
const PARENT_CHECK_MS = 500;
// Members of our group that outlive a SIGTERM get SIGKILL after a grace period. Asked to stop
// (SIGTERM from the shell), they get most of the 3 s the shell itself allows before its own
// SIGKILL; orphaned (the shell is gone), nobody waits for them, so they get little.
const STOP_GRACE_MS = 2500;
const ORPHAN_GRACE_MS = 300;
const GROUP_POLL_MS = 50;
const MAX_TOKEN_BYTES = 4096;
const MAX_LISTED_EXPORTS = 1000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.webp': 'image/webp',
  '.gif': 'image/gif',
  '.woff2': 'font/woff2',
  '.mp4': 'video/mp4',
  '.mov': 'video/quicktime',
  '.webm': 'video/webm',
  '.m4a': 'audio/mp4',
  '.mp3': 'audio/mpeg',
  '.wav': 'audio/wav',
  '.txt': 'text/plain; charset=utf-8',
};

// Pages may load only what this server serves.
const PAGE_POLICY = [
  "default-src 'self'",
  "img-src 'self' data: blob:",
  "media-src 'self' blob:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

export function log(text) {
  process.stdout.write(`[tavlo] ${text}\n`);
}

// The first line of standard input, without its line end.
function readTokenLine() {
  return new Promise((resolve, reject) => {
    let buffered = Buffer.alloc(0);
    const done = (value, error) => {
      process.stdin.removeAllListeners('data');
      process.stdin.removeAllListeners('end');
      process.stdin.removeAllListeners('error');
      process.stdin.destroy();
      if (error) reject(error);
      else resolve(value);
    };
    process.stdin.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      const lf = buffered.indexOf(0x0a);
      if (lf >= 0) done(buffered.subarray(0, lf).toString('utf8').replace(/\r$/, ''));
      else if (buffered.length > MAX_TOKEN_BYTES) done(null, new Error('the token line on standard input is too long'));
    });
    process.stdin.on('end', () => done(buffered.toString('utf8').replace(/\r$/, '')));
    process.stdin.on('error', (error) => done(null, error));
  });
}

async function chooseToken() {
  let token;
  if (process.env.TAVLO_TOKEN_STDIN === '1') token = await readTokenLine();
  else token = process.env.TAVLO_TOKEN ?? '';
  if (!token) {
    // Run by hand without a token: the API stays closed to everyone.
    log('no token was given: the API refuses every request');
    return randomBytes(32).toString('hex');
  }
  return token;
}

function digest(text) {
  return createHash('sha256').update(text, 'utf8').digest();
}

// Compares in constant time (digests of equal length, whatever the inputs' lengths).
function tokenMatches(given, expected) {
  return typeof given === 'string' && timingSafeEqual(digest(given), digest(expected));
}

function bearer(req) {
  const value = req.headers.authorization;
  if (typeof value !== 'string') return null;
  const m = /^Bearer (.+)$/.exec(value);
  return m ? m[1] : null;
}

function send(res, status, body, type = 'text/plain; charset=utf-8', extra = {}) {
  const data = typeof body === 'string' ? Buffer.from(body, 'utf8') : body;
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': data.length,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    ...extra,
  });
  res.end(res.req.method === 'HEAD' ? undefined : data);
}

function sendJson(res, status, value) {
  send(res, status, `${JSON.stringify(value)}\n`, 'application/json');
}

// A real path inside dir (after following links), or null when it leaves dir or does not exist.
async function confined(dir, name) {
  try {
    const root = await fs.promises.realpath(dir);
    const real = await fs.promises.realpath(path.join(root, name));
    if (real !== root && real.startsWith(root + path.sep)) return real;
  } catch {
    // missing: null
  }
  return null;
}

// Non-blocking, so that a FIFO (or a device) opens at once instead of holding the whole server
// until a writer appears; it is then refused as not a regular file. No link is followed: the path
// was resolved by confined() and must not have been swapped for a link since.
const OPEN_FLAGS = fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOFOLLOW;

async function sendFile(res, file, extra = {}) {
  let handle;
  let stat;
  try {
    handle = await fs.promises.open(file, OPEN_FLAGS);
    stat = await handle.stat();
  } catch {
    await handle?.close().catch(() => {});
    return send(res, 404, 'not found\n');
  }
  if (!stat.isFile()) {
    await handle.close().catch(() => {});
    return send(res, 404, 'not found\n');
  }
  const type = TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
  res.writeHead(200, {
    'Content-Type': type,
    'Content-Length': stat.size,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    ...extra,
  });
  if (res.req.method === 'HEAD' || stat.size === 0) {
    await handle.close().catch(() => {});
    return res.end();
  }
  // No more than the announced length, even when the file grows meanwhile (an export still being
  // written). pipeline() closes the file when the client goes away mid-way; pipe() would not.
  pipeline(handle.createReadStream({ start: 0, end: stat.size - 1 }), res, () => {});
}

function exportDir(workspace) {
  return path.join(workspace, 'export');
}

function listExports(workspace) {
  try {
    return fs
      .readdirSync(exportDir(workspace), { withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => e.name)
      .sort()
      .slice(0, MAX_LISTED_EXPORTS);
  } catch {
    return [];
  }
}

function projectSummary(workspace) {
  return {
    name: path.basename(workspace),
    workspace,
    exportFolder: exportDir(workspace),
    exports: listExports(workspace),
    server: { pid: process.pid, node: process.version },
  };
}

// A plain file name: no folder part, nothing that could climb out.
function plainName(name) {
  return (
    typeof name === 'string' &&
    name.length > 0 &&
    name.length <= 255 &&
    name !== '.' &&
    name !== '..' &&
    !/[/\\\0]/.test(name)
  );
}

function handler(state) {
  const answer = answerRequest(state);
  return (req, res) => {
    answer(req, res).catch(() => {
      if (!res.headersSent) send(res, 500, 'internal error\n');
      else res.destroy();
    });
  };
}

function answerRequest(state) {
  return async (req, res) => {
    const { port, token, workspace } = state;
    // DNS-rebinding defence: only our own loopback names.
    const host = (req.headers.host ?? '').toLowerCase();
    if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) return send(res, 421, 'wrong host\n');
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, 'method not allowed\n', undefined, { Allow: 'GET, HEAD' });

    let url;
    try {
      url = new URL(req.url, `http://127.0.0.1:${port}`);
    } catch {
      return send(res, 400, 'bad request\n');
    }
    const route = url.pathname;

    if (route === '/api/project') {
      if (!tokenMatches(bearer(req), token)) return send(res, 401, 'unauthorized\n', undefined, { 'WWW-Authenticate': 'Bearer' });
      return sendJson(res, 200, projectSummary(workspace));
    }
    if (route === '/api/export/file') {
      // Opened by the window as a download, where no header can be added: the token may also
      // come as a query parameter.
      if (!tokenMatches(bearer(req) ?? url.searchParams.get('token'), token)) return send(res, 401, 'unauthorized\n');
      const name = url.searchParams.get('name');
      if (!plainName(name)) return send(res, 400, 'a plain file name is needed\n');
      const file = await confined(exportDir(workspace), name);
      if (!file) return send(res, 404, 'not found\n');
      return sendFile(res, file, { 'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(name)}` });
    }
    if (route.startsWith('/api/')) return send(res, 404, 'not found\n');

    if (FONTS.has(route)) return sendFile(res, path.join(FONTS_DIR, path.basename(route)));

    // The Studio's own files.
    let relative;
    try {
      relative = decodeURIComponent(route === '/' ? '/index.html' : route);
    } catch {
      return send(res, 400, 'bad request\n');
    }
    if (relative.includes('\0')) return send(res, 400, 'bad request\n');
    const file = await confined(STUDIO_DIR, `.${relative}`);
    if (!file) return send(res, 404, 'not found\n');
    const extra = file.endsWith('.html') ? { 'Content-Security-Policy': PAGE_POLICY } : {};
    return sendFile(res, file, extra);
  };
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    const onError = (error) => {
      server.off('listening', onListening);
      reject(error);
    };
    const onListening = () => {
      server.off('error', onError);
      resolve(server.address().port);
    };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen(port, '127.0.0.1');
  });
}

// True when this process leads a process group (the shell starts it so).
function leadsGroup() {
  try {
    process.kill(-process.pid, 0);
    return true;
  } catch {
    return false;
  }
}

function signalGroup(signal) {
  try {
    process.kill(-process.pid, signal);
  } catch {
    // no group of ours
  }
}

// Whether a process other than this one is still running in our group (zombies have ended).
function othersInGroup() {
  let entries;
  try {
    entries = fs.readdirSync('/proc');
  } catch {
    return true; // cannot tell: assume someone is left
  }
  for (const entry of entries) {
    if (!/^[0-9]+$/.test(entry) || Number(entry) === process.pid) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
    } catch {
      continue; // gone meanwhile
    }
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so split after it.
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(pgrp) === process.pid && state !== 'Z') return true;
  }
  return false;
}

// Ends this server and, when it leads its group, every process of that group: SIGTERM first, and
// SIGKILL for members still there after the grace period (which also ends this process).
function endGroup(server, reason, grace) {
  if (endGroup.started) return;
  endGroup.started = true;
  log(`stopping: ${reason}`);
  server.close();
  server.closeAllConnections?.();
  if (!leadsGroup()) process.exit(0);
  signalGroup('SIGTERM');
  const deadline = Date.now() + grace;
  const timer = setInterval(() => {
    if (!othersInGroup()) {
      clearInterval(timer);
      process.exit(0);
    } else if (Date.now() >= deadline) {
      clearInterval(timer);
      signalGroup('SIGKILL');
    }
  }, GROUP_POLL_MS);
}

function watchParent(server) {
  const parent = Number.parseInt(process.env.TAVLO_PARENT_PID ?? '', 10);
  if (!Number.isInteger(parent) || parent <= 1) return;
  const startPpid = process.ppid;
  const timer = setInterval(() => {
    let gone = startPpid === parent && process.ppid !== parent;
    if (!gone) {
      try {
        process.kill(parent, 0);
      } catch (error) {
        gone = error.code === 'ESRCH';
      }
    }
    if (gone) {
      clearInterval(timer);
      endGroup(server, 'the desktop shell is gone', ORPHAN_GRACE_MS);
    }
  }, PARENT_CHECK_MS);
}

export async function startStudio() {
  // A closed output (the shell went away) must not crash the server before it notices.
  process.stdout.on('error', () => {});
  process.stderr.on('error', () => {});

  const token = await chooseToken();
  const workspace = path.resolve(process.env.TAVLO_WORKSPACE || process.cwd());
  const wanted = Number.parseInt(process.env.TAVLO_PORT ?? '0', 10);
  const state = { port: 0, token, workspace };
  const server = http.createServer(handler(state));
  server.keepAliveTimeout = 5000;

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(signal, () => endGroup(server, signal, STOP_GRACE_MS));
  }
  watchParent(server);

  let port;
  const first = Number.isInteger(wanted) && wanted >= 0 && wanted <= 65535 ? wanted : 0;
  try {
    port = await listen(server, first);
  } catch (error) {
    if (error.code !== 'EADDRINUSE' && error.code !== 'EACCES') throw error;
    port = await listen(server, 0);
    log(`port ${first} is taken; using ${port}`);
  }
  state.port = port;
  log(`workspace ${workspace}`);
  process.stdout.write(`Studio at http://127.0.0.1:${port}/ \u00b7 preview http://127.0.0.1:${port}/preview.html\n`);
}
