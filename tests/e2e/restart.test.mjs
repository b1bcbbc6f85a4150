// A relay that keeps its records in SQLite dies without warning and comes back on the same file
// at the same public address: the official MCP SDK client carries on with the token it already
// has, once korvane-device has found its way back.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { consent, relayBinary, startDevice, startRelay, TestAuthProvider } from './harness.mjs';

let folder;
let database;
let relay;
let device;
const requests = [];  // every request the SDK made: path and the bearer it presented

before(async () => {
  folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-relay-store-'));
  database = path.join(folder, 'relay.db');
  relay = await startRelay({ env: { KORVANE_RELAY_STORE: `sqlite:${database}` } });
  device = await startDevice(relay.baseUrl);
});

after(async () => {
  await device?.stop();
  await relay?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

function recordingFetch(url, init) {
  const authorization = new Headers(init?.headers).get('authorization');
  requests.push({ path: new URL(url).pathname, bearer: authorization?.replace(/^Bearer /, '') });
  return fetch(url, init);
}

function newTransport(auth) {
  return new StreamableHTTPClientTransport(new URL('/mcp', relay.baseUrl), { authProvider: auth, fetch: recordingFetch });
}

function countRequests(pathname) {
  return requests.filter((request) => request.path === pathname).length;
}

test('after a crash and a restart on the same file, the client goes on with its token and its session', async () => {
  assert.ok(relay.log().text().includes(`[relay] sqlite store: ${database} (state is kept across restarts)\n`), relay.log().text());
  assert.equal(statSync(database).mode & 0o777, 0o600);

  const auth = new TestAuthProvider({ clientName: 'Korvane restart client' });
  const first = new Client({ name: 'korvane-e2e', version: '1.0.0' });
  let transport = newTransport(auth);
  await assert.rejects(first.connect(transport), UnauthorizedError);
  const callback = await consent(auth.authorizationUrl, device.pairingCode);
  await transport.finishAuth(callback.searchParams.get('code'));
  const token = auth.savedTokens.access_token;

  const client = new Client({ name: 'korvane-e2e', version: '1.0.0' });
  transport = newTransport(auth);
  await client.connect(transport);
  const echoed = await client.callTool({ name: 'echo', arguments: { message: 'before the crash' } });
  assert.match(echoed.content[0].text, /before the crash/);
  assert.equal(countRequests('/register'), 1);
  assert.equal(countRequests('/token'), 1);
  const signInRequests = requests.length;

  await relay.restart();
  await relay.log().wait(/device \S+ connected/, 'the device linking again', 30);

  // The session outlives the restart: its key is kept in the file, and the bridge that linked again
  // is the same process.
  const echoedAgain = await client.callTool({ name: 'echo', arguments: { message: 'after the restart' } });
  assert.match(echoedAgain.content[0].text, /after the restart/);

  const since = requests.slice(signInRequests);
  assert.deepEqual(since.filter((request) => request.path !== '/mcp'), [], 'no registration, consent or token exchange again');
  assert.ok(since.length > 0);
  assert.ok(since.every((request) => request.bearer === token), 'every request after the restart presents the first token');
  assert.equal(auth.savedTokens.access_token, token);
});

test('a second relay on a file that a running relay holds refuses to start', () => {
  const second = spawnSync(relayBinary, [], {
    env: { KORVANE_RELAY_BASE_URL: 'http://127.0.0.1:9', KORVANE_RELAY_HTTP_BIND: '127.0.0.1:0',
           KORVANE_RELAY_STORE: `sqlite:${database}` },
    encoding: 'utf8',
    timeout: 10_000,
  });
  assert.equal(second.status, 1, second.stderr);
  assert.match(second.stderr, /(^|\n)Error: [^\n]+\n$/);
});
