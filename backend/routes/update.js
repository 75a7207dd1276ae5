// The update endpoint and the installers it offers, served over https on a port of their own
// (the program refuses an update endpoint that is not https):
//
//   GET /api/desktop/update/<target>/<arch>/<current_version>   204, or a release record
//   GET /api/desktop/update-files/<name>                        an installer's bytes
//
// The https server starts only when createBackend is given `updateTls` {port, key, cert}
// (PEM texts); its address is then ctx.update.url. Without further orders the endpoint
// answers 204 (nothing newer). Every request to it is kept, with the version it names.
//
// Test control (in-process, through ctx.update):
//   answer(list)      the next answers, in order, the last one repeated: {status, body}, where
//                     body is a release record (sent as JSON) or a text sent as it is
//   file(name, opts)  an installer: {data (Buffer), contentLength: false to send none,
//                     chunkBytes and delayMs to send it slowly in small pieces, cutAfter to
//                     end the connection after that many bytes}
//   requests          the endpoint's requests: {target, arch, version, headers}
//   fileUrl(name)     the installer's address

import https from 'node:https';
import { sendJson } from '../http-util.js';

const ENDPOINT = /^\/api\/desktop\/update\/([^/]+)\/([^/]+)\/([^/]+)$/;
const FILES = /^\/api\/desktop\/update-files\/([^/]+)$/;

function answerCheck(ctx, req, res, match) {
  const u = ctx.state.update;
  u.requests.push({
    target: decodeURIComponent(match[1]),
    arch: decodeURIComponent(match[2]),
    version: decodeURIComponent(match[3]),
    headers: { ...req.headers },
  });
  const answer = u.answers.length > 1 ? u.answers.shift() : u.answers[0] || { status: 204 };
  if (answer.status === 204 || answer.body === undefined) {
    res.writeHead(answer.status || 204);
    res.end();
    return;
  }
  if (typeof answer.body === 'string') {
    res.writeHead(answer.status, { 'Content-Type': 'application/json' });
    res.end(answer.body);
    return;
  }
  sendJson(res, answer.status, answer.body);
}

async function sendFile(ctx, req, res, name) {
  const f = ctx.state.update.files.get(name);
  if (!f) {
    res.writeHead(404);
    res.end();
    return;
  }
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (f.contentLength !== false) headers['Content-Length'] = f.data.length;
  res.writeHead(200, headers);
  const end = f.cutAfter !== undefined ? Math.min(f.cutAfter, f.data.length) : f.data.length;
  const step = f.chunkBytes || 1024 * 1024;
  for (let at = 0; at < end; at += step) {
    if (res.destroyed) return;
    const ok = res.write(f.data.subarray(at, Math.min(at + step, end)));
    if (!ok) await new Promise((r) => res.once('drain', r));
    if (f.delayMs) await new Promise((r) => setTimeout(r, f.delayMs));
  }
  if (f.cutAfter !== undefined) {
    res.socket.destroy();
    return;
  }
  res.end();
}

function register(router, ctx) {
  ctx.update = {
    url: null,
    answer: (list) => {
      ctx.state.update.answers = [...list];
    },
    file: (name, opts) => {
      ctx.state.update.files.set(name, { ...opts });
    },
    fileUrl: (name) => `${ctx.update.url}/api/desktop/update-files/${encodeURIComponent(name)}`,
    get requests() {
      return ctx.state.update.requests;
    },
  };
}

async function start(ctx, options) {
  const tls = options.updateTls;
  if (!tls) return;
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const path = new URL(req.url, 'https://localhost').pathname;
    let m;
    if (req.method === 'GET' && (m = ENDPOINT.exec(path))) return answerCheck(ctx, req, res, m);
    if (req.method === 'GET' && (m = FILES.exec(path))) {
      return sendFile(ctx, req, res, decodeURIComponent(m[1])).catch(() => res.destroy());
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(tls.port || 0, options.host || '127.0.0.1', resolve);
  });
  ctx.update.url = `https://127.0.0.1:${server.address().port}`;
  ctx.update.server = server;
}

function stop(ctx) {
  const server = ctx.update.server;
  if (!server) return undefined;
  ctx.update.server = null;
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

function reset(ctx) {
  ctx.state.update = { answers: [], files: new Map(), requests: [] };
}

export { register, reset, start, stop };
