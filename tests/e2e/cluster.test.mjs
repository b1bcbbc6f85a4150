// Three relays on one PostgreSQL database behind nginx, as they run in production. The device
// links to the first relay, while the official MCP SDK client is served by the other two, which
// pass its calls on over the relays' private hop. The first relay dies in the middle of a call,
// and PostgreSQL restarts under the running relays.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { consent, relayBinary, startDevice, TestAuthProvider, waitFor } from './harness.mjs';
import { parseSamples, total } from './metrics.mjs';
import { reserveNginx } from './nginx.mjs';
import { startPostgres } from './postgres.mjs';

const slowTool = 'trigger-long-running-operation';
const clusterSecret = randomBytes(32).toString('hex');

let scratch;
let savedTmpdir;
let postgres;
let nginx;
const relays = [];   // { child, log, port, adminUrl, id }, in the order they were started
const devices = [];
const clients = [];
const sent = [];     // every request the SDK clients made: path, bearer and the status it got

before(async () => {
  // Everything the helpers put in the temporary folder, the devices' identities included, goes
  // in one folder that is removed at the end. PostgreSQL runs as its own account inside it.
  scratch = mkdtempSync(path.join(os.tmpdir(), 'korvane-cluster-'));
  chmodSync(scratch, 0o755);
  savedTmpdir = process.env.TMPDIR;
  process.env.TMPDIR = scratch;

  postgres = await startPostgres();
  nginx = await reserveNginx();
  const started = await Promise.allSettled([0, 1, 2].map((index) => startClusterRelay(index)));
  const failed = started.find((outcome) => outcome.status === 'rejected');
  if (failed) throw failed.reason;

  // The device's link goes to the first relay while it lives; the clients go to the other two.
  await nginx.start({
    device: { servers: [relays[0].port], backups: [relays[1].port, relays[2].port] },
    mcp: { servers: [relays[1].port, relays[2].port] },
  });
  devices.push(await startDevice(nginx.baseUrl));
}, { timeout: 120_000 });

after(async () => {
  const steps = [
    ...clients.map(({ client }) => () => client.close()),
    ...devices.map((device) => () => device.stop()),
    () => nginx?.close(),
    ...relays.map((relay) => () => relay && stopRelay(relay)),
    () => postgres?.close(),
  ];
  for (const step of steps) await Promise.resolve().then(step).catch((error) => console.error(error));
  if (savedTmpdir === undefined) delete process.env.TMPDIR; else process.env.TMPDIR = savedTmpdir;
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A relay on the shared database, with nginx's address as its public one; `log` is what it has
// written to stderr.
async function startClusterRelay(index) {
  const child = spawn(relayBinary, [], {
    env: {
      KORVANE_RELAY_BASE_URL: nginx.baseUrl,
      KORVANE_RELAY_HTTP_BIND: '127.0.0.1:0',
      KORVANE_RELAY_ADMIN_BIND: '127.0.0.1:0',
      KORVANE_RELAY_HOP_BIND: '127.0.0.1:0',
      KORVANE_RELAY_STORE: postgres.uri,
      KORVANE_RELAY_CLUSTER_SECRET: clusterSecret,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const relay = { child, log: '' };
  relays[index] = relay;
  relay.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
  child.stderr.setEncoding('utf8').on('data', (chunk) => { relay.log += chunk; });

  const [port, adminUrl, hop] = await waitFor(`relay ${index}'s listeners`, async () => {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`relay ${index} exited with ${await relay.exited}:\n${relay.log}`);
    }
    const lines = [
      relay.log.match(/\[relay\] listening on http:\/\/127\.0\.0\.1:(\d+)/)?.[1],
      relay.log.match(/\[relay\] admin listening on (http:\/\/\S+) /)?.[1],
      relay.log.match(/\[relay\] hop listening on http:\/\/127\.0\.0\.1:(\d+) \(relay (\S+), reached by other relays at (\S+)\)/),
    ];
    return lines.every(Boolean) ? lines : undefined;
  }, 15, () => relay.log);
  const [, hopPort, id, reachedAt] = hop;
  assert.equal(reachedAt, `http://127.0.0.1:${hopPort}`, 'without KORVANE_RELAY_HOP_URL, the hop is reached where it listens');
  Object.assign(relay, { port: Number(port), adminUrl, id });
}

async function stopRelay(relay) {
  if (relay.child.exitCode !== null || relay.child.signalCode !== null) return;
  relay.child.kill('SIGTERM');
  const killer = setTimeout(() => relay.child.kill('SIGKILL'), 15_000);
  await relay.exited;
  clearTimeout(killer);
}

// --- each relay's admin listener ---------------------------------------------------------------

async function metrics(index) {
  const answer = await fetch(new URL('/metrics', relays[index].adminUrl));
  assert.equal(answer.status, 200);
  return parseSamples(await answer.text());
}

async function metric(index, name, labels) {
  return total(await metrics(index), name, labels);
}

async function deviceLinks(indexes) {
  return Promise.all(indexes.map((index) => metric(index, 'korvane_relay_device_links')));
}

async function readiness(index) {
  const answer = await fetch(new URL('/readyz', relays[index].adminUrl));
  await answer.arrayBuffer();
  return answer.status;
}

// --- the SDK clients -----------------------------------------------------------------------------

async function recordingFetch(url, init) {
  const answer = await fetch(url, init);
  const authorization = new Headers(init?.headers).get('authorization');
  sent.push({ path: new URL(url).pathname, bearer: authorization?.replace(/^Bearer /, ''), status: answer.status });
  return answer;
}

function newTransport(auth) {
  return new StreamableHTTPClientTransport(new URL('/mcp', nginx.baseUrl), { authProvider: auth, fetch: recordingFetch });
}

// From the public address alone to a connected client: discovery, registration, the consent page
// with the device's pairing code, the token, and a session.
async function signIn(clientName, pairingCode) {
  const auth = new TestAuthProvider({ clientName });
  const first = new Client({ name: 'korvane-e2e-cluster', version: '1.0.0' });
  let transport = newTransport(auth);
  await assert.rejects(first.connect(transport), UnauthorizedError);
  assert.equal(auth.authorizationUrl.origin, nginx.baseUrl, 'the consent page is at the public address');
  const callback = await consent(auth.authorizationUrl, pairingCode);
  await transport.finishAuth(callback.searchParams.get('code'));

  const client = new Client({ name: 'korvane-e2e-cluster', version: '1.0.0' });
  transport = newTransport(auth);
  await client.connect(transport);
  const signedIn = { auth, client, transport };
  clients.push(signedIn);
  return signedIn;
}

async function echo(client, message) {
  const answer = await client.callTool({ name: 'echo', arguments: { message } });
  assert.match(answer.content[0].text, new RegExp(`${message}$`), JSON.stringify(answer));
}

// --- the tests -----------------------------------------------------------------------------------

test('a client served by the other relays reaches the device linked to the first', { timeout: 120_000 }, async () => {
  assert.equal(new Set(relays.map((entry) => entry.id)).size, 3, 'each relay has its own id');
  await waitFor('the device link on the first relay', async () => (
    (await deviceLinks([0, 1, 2])).join() === '1,0,0' ? true : undefined), 15);

  const { client, transport } = await signIn('Korvane cluster client', devices[0].pairingCode);
  assert.ok(!transport.sessionId.includes('.offline.'), 'the session is served by the linked device');
  const { tools } = await client.listTools();
  const slow = tools.find((tool) => tool.name === slowTool);
  assert.ok(slow?.inputSchema.properties?.duration, `the device offers ${slowTool} with a duration`);
  const calls = 4;
  for (let call = 0; call < calls; ++call) await echo(client, `across the hop ${call}`);

  assert.deepEqual(await deviceLinks([0, 1, 2]), [1, 0, 0]);
  const answered = await Promise.all([0, 1, 2].map((index) => (
    metric(index, 'korvane_relay_hop_requests_sent_total', { result: 'answered' }))));
  assert.equal(answered[0], 0, 'the relay holding the device passed nothing on');
  assert.ok(answered[1] + answered[2] >= calls, `the other relays passed the calls on: ${answered}`);
  assert.ok(await metric(0, 'korvane_relay_hop_requests_received_total', { result: 'trusted' }) >= calls);
  for (const index of [0, 1, 2]) {
    assert.equal(await metric(index, 'korvane_relay_hop_requests_received_total', { result: 'untrusted' }), 0);
  }

  // One session, its requests spread by nginx over both relays that do not hold the device.
  const mcpUpstreams = new Set(nginx.requests().filter((request) => request.path === '/mcp')
    .flatMap((request) => request.upstreams));
  assert.deepEqual([...mcpUpstreams].sort(), [relays[1].port, relays[2].port].map((port) => `127.0.0.1:${port}`).sort());
});

test('the relay holding the device dies mid-call: the client is answered at once, and goes on in its session',
     { timeout: 180_000 }, async () => {
  const [{ auth, client }] = clients;
  const token = auth.savedTokens.access_token;
  const lost = async () => (await metric(1, 'korvane_relay_hop_requests_sent_total', { result: 'lost' })) +
                           (await metric(2, 'korvane_relay_hop_requests_sent_total', { result: 'lost' }));
  const lostBefore = await lost();
  const signInRequests = sent.length;

  // Longer than the wait for any answer would allow, so that only the relay's own answer can end it.
  const slowCall = client.callTool({ name: slowTool, arguments: { duration: 40, steps: 4 } }, undefined,
                                   { timeout: 120_000 });
  slowCall.catch(() => {});
  await waitFor('the slow call waiting on the first relay\'s device link', async () => (
    await metric(0, 'korvane_relay_pending_requests') === 1 ? true : undefined), 15);
  const killedAt = Date.now();
  relays[0].child.kill('SIGKILL');

  const answer = await slowCall;
  const waited = Date.now() - killedAt;
  assert.ok(waited < 10_000, `answered ${waited} ms after the relay died`);
  assert.equal(answer.structuredContent?.status, 'device_offline', JSON.stringify(answer));
  assert.match(answer.structuredContent.hint, /may already have run/);
  assert.equal(await lost(), lostBefore + 1, 'the call was lost once, and not sent again');

  // korvane-device finds its way back through nginx, to one of the relays still running.
  const links = await waitFor('the device linking to another relay', async () => {
    const counts = await deviceLinks([1, 2]);
    return counts[0] + counts[1] === 1 ? counts : undefined;
  }, 60);
  assert.ok(links.every((count) => count === 0 || count === 1), `${links}`);

  // The session is bound to the bridge's process, which linked again: the client goes on in it.
  await echo(client, 'after the failover, in the same session');

  const since = sent.slice(signInRequests);
  assert.deepEqual(since.filter((request) => request.path !== '/mcp'), [], 'no discovery, registration or token exchange again');
  assert.ok(since.every((request) => request.bearer === token), 'every request presents the first token');
  assert.equal(auth.savedTokens.access_token, token);
});

test('PostgreSQL restarts under the running relays: they stay up, report it, and sign in again once it is back',
     { timeout: 180_000 }, async () => {
  const running = [1, 2];
  const [{ client }] = clients;

  await postgres.stop();
  for (const index of running) {
    await waitFor(`relay ${index} to report that it is not ready`, async () => (
      await readiness(index) === 503 ? true : undefined), 30);
  }

  // Forwarding to a linked device does not touch the database: the device answers, or the relay
  // answers for it, but the request is never refused. nginx takes one call to the relay holding
  // the device and the other to the relay that does not.
  const downRequests = sent.length;
  const proxiedBefore = nginx.requests().length;
  for (const message of ['while the database is down', 'still while the database is down']) {
    const answer = await client.callTool({ name: 'echo', arguments: { message } });
    assert.ok(new RegExp(`${message}$`).test(answer.content?.[0]?.text) ||
              answer.structuredContent?.status === 'device_offline', JSON.stringify(answer));
  }
  assert.deepEqual(sent.slice(downRequests).filter((request) => request.status !== 200), []);
  const calledWhileDown = new Set(nginx.requests().slice(proxiedBefore).flatMap((request) => request.upstreams));
  assert.equal(calledWhileDown.size, 2, `both relays took a call: ${[...calledWhileDown]}`);
  for (const index of running) assert.equal(await readiness(index), 503, `relay ${index} while the database is down`);

  await postgres.start();
  for (const index of running) {
    await waitFor(`relay ${index} to be ready again`, async () => (
      await readiness(index) === 200 ? true : undefined), 60);
  }
  for (const index of running) {
    assert.equal(relays[index].child.exitCode ?? relays[index].child.signalCode, null, `relay ${index} is still running`);
  }

  // A second computer and a second client, signing in from nothing.
  devices.push(await startDevice(nginx.baseUrl));
  const second = await signIn('Korvane second cluster client', devices[1].pairingCode);
  assert.ok(!second.transport.sessionId.includes('.offline.'), 'the second session is served by the second device');
  await echo(second.client, 'a second sign-in');
  await echo(client, 'the first client after the database came back');
});
