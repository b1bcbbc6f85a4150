// What a rolling restart costs, measured: the end-to-end tests' rolling run (six korvane-device
// bridges whose tool takes up to 2 s, six official-SDK clients calling about five times a second)
// against three relays on PostgreSQL behind the guide's nginx, or one relay on SQLite under a
// socket launcher, each relay in turn ended with SIGKILL (a crash) or SIGTERM (a drain).
//
//   npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
//   KORVANE_BUILD_DIR=build/check node bench/rolling_restart.mjs [SIGKILL|SIGTERM] [cluster|sqlite] [ROUNDS] [PAUSE_MS]
//
// Each relay is restarted ROUNDS times (3), PAUSE_MS (2000) after the one before is ready again, so
// that each restart's cost shows apart from the others'. The build needs korvane_relay_server and
// korvane-device (and socket_launcher for sqlite, which only drains). Prints one table of figures;
// nothing is asserted.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { clusterSite, launchedSite, rollingRestart } from '../tests/e2e/rolling_restart.mjs';

const [signal = 'SIGKILL', where = 'cluster', rounds = '3', pauseMs = '2000'] = process.argv.slice(2);
const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-rolling-'));
const site = where === 'sqlite' ? await launchedSite(folder) : await clusterSite();
let outcome;
try {
  outcome = await rollingRestart(site, folder, { signal, rounds: Number(rounds), pauseMs: Number(pauseMs) });
} finally {
  await site.close();
  rmSync(folder, { recursive: true, force: true });
}

const count = (list, keep) => list.filter(keep).length;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.floor(sorted.length / 2)];
};
const { calls, arrivals, restarts, clients } = outcome;
const exchanges = clients.flatMap((client) => client.since);
const relinks = restarts.flatMap((restart) => restart.relinks.map((relink) => relink.afterSignalMs));
const figures = [
  ['relays restarted', `${restarts.length} (${where}, ${signal}, ${pauseMs} ms apart)`],
  ['calls', calls.length],
  ['answered by their device', count(calls, (call) => call.outcome === 'device')],
  ['not answered by their device', count(calls, (call) => call.outcome !== 'device')],
  ['  offline answers', count(calls, (call) => call.outcome === 'offline')],
  ['  may-have-run answers', count(calls, (call) => call.outcome === 'may have run')],
  ['  failed (HTTP error or no answer)', count(calls, (call) => call.outcome === 'failed')],
  ['  other answers', count(calls, (call) => call.outcome === 'other')],
  ['calls that reached no MCP server', count(calls, (call) => !arrivals.has(String(call.duration)))],
  ['calls that reached an MCP server twice or more', count(calls, (call) => arrivals.get(String(call.duration)) > 1)],
  ['answers 404 to /mcp', count(exchanges, (exchange) => exchange.path === '/mcp' && exchange.status === 404)],
  ['answers 5xx to /mcp', count(exchanges, (exchange) => exchange.path === '/mcp' && exchange.status >= 500)],
  ['requests with no answer', count(exchanges, (exchange) => exchange.status === 0)],
  ['sign-in requests after the start', count(exchanges, (exchange) => exchange.path !== '/mcp')],
  ['usage: requests answered', clients.reduce((sum, client) => sum + client.answered, 0)],
  ['usage: requests counted', clients.reduce((sum, client) => sum + client.counted, 0)],
  ['usage: requests lost', clients.reduce((sum, client) => sum + Math.max(0, client.answered - client.counted), 0)],
  ['device moves', relinks.length],
  ['  linked again, median ms after the signal', median(relinks)],
  ['  linked again, longest ms after the signal', Math.max(...relinks)],
  ['  linked again more than 1 s after the signal', count(relinks, (ms) => ms > 1000)],
  ['signal to exit, median ms', median(restarts.map((restart) => restart.exitedAt - restart.signalledAt))],
  ['signal to ready again, median ms', median(restarts.map((restart) => restart.readyAt - restart.signalledAt))],
  ['exit statuses', restarts.map((restart) => restart.exit).join(' ')],
];
console.log('| figure | value |');
console.log('|---|---|');
for (const [figure, value] of figures) console.log(`| ${figure} | ${value} |`);
