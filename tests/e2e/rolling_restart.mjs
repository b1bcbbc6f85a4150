// A rolling restart under steady traffic, as an operator deploys: six korvane-device bridges to a
// real MCP server whose tool takes up to 2 s, six official-SDK clients calling through the public
// address about five times a second in all, and the relays behind it restarted one after another.
// A site is nginx configured as the operator's guide says, in front of either three relays on
// PostgreSQL (`clusterSite`) or one relay on SQLite under a launcher that holds its listening
// socket (`launchedSite`). `rollingRestart` gives what every call got, how often each reached an MCP
// server, what the store counted and how soon the devices linked again, for a test to judge and a
// benchmark to print.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError as LegacyUnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { Client, StreamableHTTPClientTransport, UnauthorizedError } from '@modelcontextprotocol/client';
import { consent, everythingServer, launcherBinary, relayBinary, startDevice, TestAuthProvider } from './harness.mjs';
import { freePort, reserveNginx } from './nginx.mjs';
import { startPostgres } from './postgres.mjs';

const run = promisify(execFile);
const guideFile = path.resolve(import.meta.dirname, '../../infra/relay/README.md');
const tapScript = path.join(import.meta.dirname, 'stdio_tap.mjs');

const pairs = 6;  // devices, each with one client of its own
// Each client starts a call every 1.2 s: five a second in all, and 50 a minute on each device,
// within its windows of 60 a minute and 20 in 10 s.
const callPeriodMs = 1200;
const longestToolMs = 2000;
const slowTool = 'trigger-long-running-operation';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A child process whose output lines are kept with the time each arrived. `until` resolves with
// the first line after the `since`-th that matches, as { at, match }.
function watched(child) {
  const lines = [];
  let exit;
  const checks = new Set();
  for (const stream of [child.stdout, child.stderr].filter(Boolean)) {
    readline.createInterface({ input: stream }).on('line', (text) => {
      lines.push({ at: Date.now(), text });
      for (const check of checks) check();
    });
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    exit = signal ?? code;
    for (const check of checks) check();
    resolve(exit);
  }));
  const log = () => lines.map((line) => line.text).join('\n');
  const until = (pattern, since = 0, seconds = 30) => new Promise((resolve, reject) => {
    const finish = (error, found) => {
      clearTimeout(timer);
      checks.delete(check);
      if (error) reject(error); else resolve(found);
    };
    const check = () => {
      for (const line of lines.slice(since)) {
        const match = line.text.match(pattern);
        if (match) return finish(null, { at: line.at, match });
      }
      if (exit !== undefined) finish(new Error(`no ${pattern}: process exited with ${exit}; saw:\n${log()}`));
    };
    const timer = setTimeout(() => finish(new Error(`no ${pattern} within ${seconds} s; saw:\n${log()}`)), seconds * 1000);
    checks.add(check);
    check();
  });
  return { child, lines, exited, log, until };
}

// When the relay's admin listener first answers /readyz with 200.
async function untilReady(adminUrl, seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const status = await fetch(new URL('/readyz', adminUrl)).then(async (answer) => {
      await answer.arrayBuffer();
      return answer.status;
    }, () => 0);
    if (status === 200) return Date.now();
    if (Date.now() > deadline) throw new Error(`${adminUrl} not ready within ${seconds} s`);
    await sleep(20);
  }
}

// The first nginx block after `heading` in the operator's guide, listening on `port` without TLS,
// with each address of `addresses` (the guide's: the port it names) replaced by the relay's port.
export function nginxFromGuide(heading, port, addresses) {
  const guide = readFileSync(guideFile, 'utf8');
  assert.ok(guide.includes(heading), heading);
  let blocks = guide.slice(guide.indexOf(heading)).match(/```nginx\n([\s\S]*?)```/)[1];
  for (const [address, relayPort] of Object.entries(addresses)) {
    assert.ok(blocks.includes(address), `the guide's block names ${address}`);
    blocks = blocks.replaceAll(address, `127.0.0.1:${relayPort}`);
  }
  assert.match(blocks, /listen 443 ssl http2;/);
  return blocks.replace('listen 443 ssl http2;', `listen 127.0.0.1:${port};`).replace(/^ *ssl_certificate.*\n/gm, '');
}

// --- the sites ------------------------------------------------------------------------------------

// Three relays on one PostgreSQL database, each on a port of its own, behind nginx as the guide
// sets it up (as `adjust` changes the guide's block, for a benchmark that compares settings).
export async function clusterSite({ adjust = (blocks) => blocks } = {}) {
  const postgres = await startPostgres();
  const nginx = await reserveNginx();
  const secret = randomBytes(32).toString('hex');
  const ports = [await freePort(), await freePort(), await freePort()];
  const ended = [];  // the relays that exited, for their logs
  const start = async (port) => {
    const relay = watched(spawn(relayBinary, [], {
      env: {
        KORVANE_RELAY_BASE_URL: nginx.baseUrl,
        KORVANE_RELAY_HTTP_BIND: `127.0.0.1:${port}`,
        KORVANE_RELAY_ADMIN_BIND: '127.0.0.1:0',
        KORVANE_RELAY_HOP_BIND: '127.0.0.1:0',
        KORVANE_RELAY_STORE: postgres.uri,
        KORVANE_RELAY_CLUSTER_SECRET: secret,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    }));
    const [listening, admin, hop] = await Promise.all([
      relay.until(/\[relay\] listening on /),
      relay.until(/\[relay\] admin listening on (http:\/\/\S+) /),
      relay.until(/\[relay\] hop listening on \S+ \(relay (\S+),/),
    ]);
    return { ...relay, startedAt: listening.at, adminUrl: admin.match[1], id: hop.match[1] };
  };
  const relays = await Promise.all(ports.map(start));
  await Promise.all(relays.map((relay) => untilReady(relay.adminUrl)));
  await nginx.startWith(adjust(nginxFromGuide('### The load balancer', nginx.port,
                                              { '10.0.0.5:8791': ports[0], '10.0.0.6:8791': ports[1], '10.0.0.7:8791': ports[2] })));

  const stopRelays = () => Promise.all(relays.map(async (relay) => {
    if (relay.child.exitCode === null && relay.child.signalCode === null) relay.child.kill('SIGTERM');
    return relay.exited;
  }));
  return {
    baseUrl: nginx.baseUrl,
    relayCount: ports.length,
    logs: () => [...ended, ...relays].map((relay) => relay.log()).join('\n'),
    held: async (index) => new Set((await postgres.psql(
      `SELECT device_id FROM device_holders WHERE relay_id = '${relays[index].id}'`)).split('\n').filter(Boolean)),
    restart: async (index, signal) => {
      const signalledAt = Date.now();
      relays[index].child.kill(signal);
      const exit = await relays[index].exited;
      const exitedAt = Date.now();
      ended.push(relays[index]);
      relays[index] = await start(ports[index]);
      const readyAt = await untilReady(relays[index].adminUrl);
      return { signalledAt, exit, exitedAt, startedAt: relays[index].startedAt, readyAt };
    },
    stop: stopRelays,
    usage: async () => usageByToken(await postgres.psql(
      "SELECT encode(t.digest, 'hex'), sum(u.calls) FROM usage u JOIN tokens t ON t.connection = u.grant_id GROUP BY 1")),
    close: async () => {
      await nginx.close();
      await stopRelays();
      await postgres.close();
    },
  };
}

// One relay on the SQLite file in `folder`, behind nginx as the guide sets it up for one relay, and
// under socket_launcher, which holds the relay's listening socket across restarts as systemd's
// socket unit does. A restart is `systemctl restart`: SIGHUP to the launcher, which stops the relay
// with SIGTERM, waits for it and starts it again.
export async function launchedSite(folder) {
  const nginx = await reserveNginx();
  const port = await freePort();
  const adminUrl = `http://127.0.0.1:${await freePort()}`;
  const database = path.join(folder, 'relay.db');
  const launcher = watched(spawn(launcherBinary, [`127.0.0.1:${port}`, '--', relayBinary], {
    env: {
      KORVANE_RELAY_BASE_URL: nginx.baseUrl,
      KORVANE_RELAY_ADMIN_BIND: new URL(adminUrl).host,
      KORVANE_RELAY_STORE: `sqlite:${database}`,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  await launcher.until(/\[relay\] listening on /);
  await untilReady(adminUrl);
  await nginx.startWith(nginxFromGuide('## Behind a reverse proxy', nginx.port, { '127.0.0.1:8791': port }));

  const stop = async () => {
    if (launcher.child.exitCode === null && launcher.child.signalCode === null) launcher.child.kill('SIGTERM');
    return [await launcher.exited];
  };
  return {
    baseUrl: nginx.baseUrl,
    relayCount: 1,
    logs: launcher.log,
    held: async () => undefined,  // every device
    restart: async (index, signal) => {
      assert.equal(signal, 'SIGTERM', 'the launcher stops the relay with SIGTERM');
      const since = launcher.lines.length;
      const signalledAt = Date.now();
      launcher.child.kill('SIGHUP');
      const ended = await launcher.until(/^socket_launcher: \d+ exited with (\d+)$/, since);
      const started = await launcher.until(/\[relay\] listening on /, since);
      const readyAt = await untilReady(adminUrl);
      return { signalledAt, exit: Number(ended.match[1]), exitedAt: ended.at, startedAt: started.at, readyAt };
    },
    stop,
    usage: async () => usageByToken((await run('sqlite3', ['-readonly', database,
      'SELECT lower(hex(t.digest)), sum(u.calls) FROM usage u JOIN tokens t ON t.connection = u.grant_id GROUP BY 1'])).stdout),
    close: async () => {
      await nginx.close();
      await stop();
    },
  };
}

// "digest|calls" lines as a map from the hex digest of an access token to the calls counted.
function usageByToken(text) {
  return new Map(text.split('\n').filter(Boolean).map((line) => {
    const [digest, calls] = line.split('|');
    return [digest, Number(calls)];
  }));
}

// --- the clients ----------------------------------------------------------------------------------

// A client signed in from nothing with the device's pairing code: the 1.x SDK (2025, with a
// session) for even `index`, the 2.x client pinned to 2026-07-28 for odd. `exchanges` is every
// request it made, with the status it got (0: no answer).
async function signIn(baseUrl, index, pairingCode) {
  const modern = index % 2 === 1;
  const exchanges = [];
  const recordingFetch = async (url, init = {}) => {
    const body = typeof init.body === 'string' ? init.body : '';
    const exchange = { path: new URL(url).pathname, method: init.method ?? 'GET', body,
                       bearer: new Headers(init.headers).get('authorization')?.replace(/^Bearer /, '') };
    exchanges.push(exchange);
    try {
      const answer = await fetch(url, init);
      exchange.status = answer.status;
      return answer;
    } catch (error) {
      exchange.status = 0;
      throw error;
    }
  };
  const auth = new TestAuthProvider({ clientName: `Korvane deploy client ${index}` });
  const connection = () => {
    const url = new URL('/mcp', baseUrl);
    const options = { authProvider: auth, fetch: recordingFetch };
    const info = { name: 'korvane-e2e-deploy', version: '1.0.0' };
    return modern
      ? { client: new Client(info, { versionNegotiation: { mode: { pin: '2026-07-28' } } }),
          transport: new StreamableHTTPClientTransport(url, options) }
      : { client: new LegacyClient(info), transport: new LegacyTransport(url, options) };
  };
  const first = connection();
  await assert.rejects(first.client.connect(first.transport), modern ? UnauthorizedError : LegacyUnauthorizedError);
  const callback = await consent(auth.authorizationUrl, pairingCode);
  await first.transport.finishAuth(modern ? callback.searchParams : callback.searchParams.get('code'));
  const { client, transport } = connection();
  await client.connect(transport);
  return { index, modern, auth, client, transport, exchanges, token: auth.savedTokens.access_token };
}

// Requests (messages with an id) to /mcp that the relay answered with 200: what its usage counts.
function answeredRequests(exchanges) {
  return exchanges.filter((exchange) => exchange.path === '/mcp' && exchange.method === 'POST' &&
                                        exchange.status === 200 && 'id' in JSON.parse(exchange.body)).length;
}

// A duration of up to 2 s whose last four decimals make it unique: the device's answer repeats it.
function uniqueDuration(serial) {
  const milliseconds = Math.floor(Math.random() * longestToolMs);
  return Number(`${(milliseconds / 1000).toFixed(3)}${String(serial).padStart(4, '0')}`);
}

// What became of one answer: the device's own, the relay's offline answer (`may have run` when the
// device dropped the call), or something else.
function outcomeOf(answer, duration) {
  if (answer.content?.[0]?.text === `Long running operation completed. Duration: ${duration} seconds, Steps: 1.`) {
    return 'device';
  }
  if (answer.structuredContent?.status === 'device_offline') {
    return /may already have run/.test(answer.structuredContent.hint) ? 'may have run' : 'offline';
  }
  return 'other';
}

// Each client calls the slow tool every `callPeriodMs`, without waiting for the calls before;
// `stop` ends the calling and resolves once every call has its answer.
function steadyCalls(clients) {
  const calls = [];
  const pending = new Set();
  let calling = true;
  let serial = 0;
  const callOnce = async (signedIn) => {
    const duration = uniqueDuration(serial++);
    const call = { client: signedIn.index, duration, sentAt: Date.now() };
    calls.push(call);
    try {
      const answer = await signedIn.client.callTool({ name: slowTool, arguments: { duration, steps: 1 } });
      call.outcome = outcomeOf(answer, duration);
      if (call.outcome !== 'device') call.detail = JSON.stringify(answer);
    } catch (error) {
      call.outcome = 'failed';
      call.detail = String(error?.message ?? error);
    }
    call.endedAt = Date.now();
  };
  const loops = clients.map(async (signedIn) => {
    await sleep((signedIn.index * callPeriodMs) / clients.length);
    while (calling) {
      const call = callOnce(signedIn);
      pending.add(call);
      call.finally(() => pending.delete(call));
      await sleep(callPeriodMs);
    }
  });
  return {
    calls,
    stop: async () => {
      calling = false;
      await Promise.all(loops);
      await Promise.all([...pending]);
    },
  };
}

// How many times each call (by its duration) reached an MCP server, from the taps' files.
function arrivals(tapFiles) {
  const counts = new Map();
  for (const file of tapFiles) {
    for (const line of readFileSync(file, 'utf8').split('\n')) {
      if (!line.startsWith('> ')) continue;
      const message = JSON.parse(line.slice(2));
      if (message.method !== 'tools/call') continue;
      const key = String(message.params.arguments.duration);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  return counts;
}

// --- the run --------------------------------------------------------------------------------------

// Links the devices and signs the clients in through `site`, calls steadily, restarts each relay
// in turn `rounds` times with `signal` (`pauseMs` after each is ready again), calls on a while,
// then stops the site (each relay flushes its usage as it goes) and reads what its store counted.
// Everything goes in `folder`.
export async function rollingRestart(site, folder, { signal, rounds = 1, pauseMs = 0, warmUpMs = 4000, tailMs = 4000 }) {
  const devices = [];
  const tapFiles = [];
  const clients = [];
  try {
    for (let index = 0; index < pairs; ++index) {
      const tap = path.join(folder, `tap-${index}.txt`);
      tapFiles.push(tap);
      devices.push(await startDevice(site.baseUrl, [process.execPath, tapScript, tap, process.execPath, everythingServer, 'stdio'],
                                     path.join(folder, `identity-${index}.json`)));
    }
    for (const [index, device] of devices.entries()) clients.push(await signIn(site.baseUrl, index, device.pairingCode));
    const signedInAt = clients.map((client) => client.exchanges.length);

    const traffic = steadyCalls(clients);
    await sleep(warmUpMs);
    const restarts = [];
    for (let round = 0; round < rounds; ++round) {
      for (let index = 0; index < site.relayCount; ++index) {
        const held = (await site.held(index)) ?? new Set(devices.map((device) => device.id()));
        restarts.push({ index, held: [...held], ...await site.restart(index, signal) });
        await sleep(pauseMs);
      }
    }
    await sleep(tailMs);
    await traffic.stop();
    const exits = await site.stop();
    const counted = await site.usage();

    for (const restart of restarts) {
      restart.relinks = restart.held.map((id) => {
        const linked = devices.find((device) => device.id() === id).linkedAt.find((at) => at >= restart.signalledAt);
        return { device: id, afterSignalMs: (linked ?? Infinity) - restart.signalledAt,
                 afterStartMs: (linked ?? Infinity) - restart.startedAt };
      });
    }
    return {
      calls: traffic.calls,
      arrivals: arrivals(tapFiles),
      restarts,
      exits,
      clients: clients.map((client, index) => {
        const since = client.exchanges.slice(signedInAt[index]);
        return {
          index,
          modern: client.modern,
          // The token it was first given is the one it holds and every request presents.
          keptToken: client.auth.savedTokens.access_token === client.token &&
                     since.every((exchange) => exchange.bearer === client.token),
          since,
          answered: answeredRequests(client.exchanges),
          counted: counted.get(createHash('sha256').update(client.token).digest('hex')) ?? 0,
        };
      }),
    };
  } finally {
    for (const { client } of clients) await client.close().catch(() => {});
    for (const device of devices) await device.stop();
  }
}
