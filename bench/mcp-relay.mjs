// Runs by bench/mcp-relay.sh. Starts the test build on the stand-in backend, signed in, and
// measures the local MCP relay inside the program:
//   - a scripted child printing 50,000 lines of 200 bytes: lines per second through the relay,
//     every line in order, and a plain page request (GET /auth/me) timed during the flood
//     against the same request with the relay idle;
//   - the start of a real server (the order to its "spawn-ack");
//   - 500 echo calls to the real server through the relay against the same client over a
//     direct pipe to the same server.
// Prints the figures, the ratios and the aims.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startHost, signInHost, waitFor } from '../tests/host/lib/host-harness.js';
import { TEST_CONTROL } from '../tests/web/lib/client-page.js';

const LINES = 50000;
const CALLS = Number(process.env.ORVEL_BENCH_CALLS || 500);
const here = path.dirname(fileURLToPath(import.meta.url));

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (x) => `${x.toFixed(1)} ms`;

const cleanups = [];
const context = { after: (fn) => cleanups.push(fn) };

try {
  const { session, backend } = await startHost(context);
  const control = async (p, body) => {
    const res = await fetch(`${backend.url}/__test/${p}`, body === undefined ? { headers: TEST_CONTROL } : { method: 'POST', headers: { 'Content-Type': 'application/json', ...TEST_CONTROL }, body: JSON.stringify(body) });
    return res.json();
  };
  await signInHost(session, backend, 'alice', 'bench-relay');
  await waitFor(async () => (await control('events/streams')).open.some((s) => s.kind === 'bridge'), 'the bridge stream', 60000);
  const frames = async (id, since = 0) => (await control(`mcp/frames?bridgeId=${id}&since=${since}`))[id];

  // The page's own request, timed in the page.
  const timedRequests = (n) =>
    session.executeAsync(async (n) => {
      const token = localStorage.getItem('orvel_access_token');
      const out = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await (await fetch(`${window.ORVEL_API_URL}/auth/me`, { headers: { Authorization: `Bearer ${token}` } })).json();
        out.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 20));
      }
      return out;
    }, n);
  const idle = await timedRequests(40);

  // The flood.
  const t0 = Date.now();
  await control('mcp/order', { username: 'alice', order: { bridgeId: 'flood', action: 'spawn', command: '{{runtime}}', args: ['{{resources}}/mcp-servers/fixture-child/index.js'], env: {} } });
  await waitFor(async () => (await frames('flood'))?.outOfBand.length, 'the child started', 30000);
  await control('mcp/order', { username: 'alice', order: { bridgeId: 'flood', action: 'stdin', payload: 'flood\n' } });
  const during = [];
  for (;;) {
    during.push(...(await timedRequests(5)));
    // The last line has arrived once its number is there.
    if ((await frames('flood', LINES - 1)).numbered.length) break;
    if (Date.now() - t0 > 600000) throw new Error('the flood did not arrive in 10 minutes');
  }
  const floodSeconds = (Date.now() - t0) / 1000;
  const all = (await frames('flood')).numbered.filter((f) => f.kind === 'stdout');
  const inOrder = all.length === LINES && all.every((f, i) => f.seq === i && JSON.parse(f.payload).i === i);
  await control('mcp/order', { username: 'alice', order: { bridgeId: 'flood', action: 'kill' } });

  // A real server through the relay.
  const spawnStart = Date.now();
  const first = await control('mcp/call', { username: 'alice', server: 'everything', tool: 'echo', arguments: { message: 'warm-up' } });
  if (!first.result) throw new Error(`the relay call failed: ${first.error}`);
  const spawnToReady = Date.now() - spawnStart;
  const relay = [];
  for (let i = 0; i < CALLS; i++) {
    const c0 = performance.now();
    const r = await control('mcp/call', { username: 'alice', server: 'everything', tool: 'echo', arguments: { message: `m${i}` } });
    if (r.result !== `Echo: m${i}`) throw new Error(`call ${i}: ${JSON.stringify(r)}`);
    relay.push(performance.now() - c0);
  }

  // The same client over a direct pipe to the same server.
  const direct = [];
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [path.join(here, '../host/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js'), 'stdio'], stderr: 'ignore' }));
  for (let i = 0; i < CALLS; i++) {
    const c0 = performance.now();
    await client.callTool({ name: 'echo', arguments: { message: `m${i}` } });
    direct.push(performance.now() - c0);
  }
  await client.close();

  const p50 = (xs) => quantile(xs, 0.5);
  console.log(`flood: ${LINES} lines of 200 bytes in ${floodSeconds.toFixed(1)} s = ${(LINES / floodSeconds).toFixed(0)} lines/s; every line in order: ${inOrder}`);
  console.log(`GET /auth/me from the page: idle p50 ${ms(p50(idle))}, during the flood p50 ${ms(p50(during))} (${during.length} requests)`);
  console.log(`  ratio: ${(p50(during) / p50(idle)).toFixed(2)} (aim: at most 2)`);
  console.log(`a real server, order to the first answer (start, spawn-ack, initialise, one call): ${spawnToReady} ms`);
  console.log(`${CALLS} echo calls through the relay: p50 ${ms(p50(relay))}, p95 ${ms(quantile(relay, 0.95))}`);
  console.log(`the same calls over a direct pipe: p50 ${ms(p50(direct))}, p95 ${ms(quantile(direct, 0.95))}`);
  console.log(`  p50 ratio: ${(p50(relay) / p50(direct)).toFixed(1)}`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
