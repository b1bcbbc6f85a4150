// The official 2.x MCP client speaking the 2026-07-28 revision, through OAuth and the consent page,
// to a real MCP server behind korvane-device, which speaks 2025: the relay translates.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { mkdtempSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { Client, StreamableHTTPClientTransport, UnauthorizedError } from '@modelcontextprotocol/client';
import { consent, everythingServer, startDevice, startRelay, TestAuthProvider, waitFor } from './harness.mjs';

const tapScript = path.join(import.meta.dirname, 'stdio_tap.mjs');
const tapFile = path.join(mkdtempSync(path.join(os.tmpdir(), 'korvane-tap-')), 'lines.txt');
const tappedServer = [process.execPath, tapScript, tapFile, process.execPath, everythingServer, 'stdio'];
const pinned = { pin: '2026-07-28' };

let relay;
let device;

before(async () => {
  relay = await startRelay();
  device = await startDevice(relay.baseUrl, tappedServer);
});

after(async () => {
  await device?.stop();
  await relay?.stop();
});

// Every exchange the client makes, as it went over the wire.
function recordingFetch(wire) {
  return async (url, init = {}) => {
    const sent = new Headers(init.headers);
    const answer = await fetch(url, init);
    wire.push({
      path: new URL(url).pathname,
      method: init.method ?? 'GET',
      body: typeof init.body === 'string' ? init.body : '',
      sentSession: sent.get('mcp-session-id'),
      answeredSession: answer.headers.get('mcp-session-id'),
      status: answer.status,
    });
    return answer;
  };
}

function newClient(auth, wire, mode = pinned) {
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', relay.baseUrl),
                                                      { authProvider: auth, fetch: recordingFetch(wire) });
  const client = new Client({ name: 'korvane-e2e-modern', version: '1.0.0' }, { versionNegotiation: { mode } });
  return { client, transport };
}

function tappedLines(direction) {
  return readFileSync(tapFile, 'utf8').split('\n').filter((line) => line.startsWith(direction))
    .map((line) => JSON.parse(line.slice(2)));
}

// The device answers on its own again once the relay has its new link.
async function untilOnline(client) {
  return waitFor('the device back', async () => {
    const result = await client.callTool({ name: 'echo', arguments: { message: 'back?' } });
    return result.structuredContent?.status === 'device_offline' ? undefined : result;
  }, 20);
}

test('a client pinned to 2026-07-28 signs in and uses the device, which the relay keeps in 2025', async () => {
  const auth = new TestAuthProvider({ clientName: 'Korvane modern client', state: 'modern state' });
  const wire = [];
  const first = newClient(auth, wire);
  await assert.rejects(first.client.connect(first.transport), UnauthorizedError);
  const callback = await consent(auth.authorizationUrl, device.pairingCode);
  await first.transport.finishAuth(callback.searchParams);

  const { client, transport } = newClient(auth, wire);
  await client.connect(transport);
  assert.equal(client.getProtocolEra(), 'modern');

  const { tools } = await client.listTools();
  assert.ok(tools.some((tool) => tool.name === 'echo'), 'the device served its own tool list');
  const echoed = await client.callTool({ name: 'echo', arguments: { message: 'hello, 2026' } });
  assert.match(echoed.content[0].text, /hello, 2026/);

  // What the client learnt from server/discover is what the device said to the relay's initialize.
  const handshake = tappedLines('>').find((line) => line.method === 'initialize');
  assert.equal(handshake?.params.clientInfo.name, 'korvane-relay');
  const initialize = tappedLines('<').find((line) => line.id === handshake.id);
  assert.ok(initialize?.result, 'the relay initialized the device');
  const discover = client.getDiscoverResult();
  assert.deepEqual(discover.supportedVersions, ['2026-07-28']);
  assert.deepEqual(client.getServerVersion(), initialize.result.serverInfo);
  assert.equal(client.getInstructions(), initialize.result.instructions);
  assert.deepEqual(Object.keys(discover.capabilities).sort(),
                   Object.keys(initialize.result.capabilities)
                     .filter((name) => ['tools', 'prompts', 'resources', 'completions'].includes(name)).sort());
  assert.equal(discover.capabilities.tools.listChanged, undefined);

  // The device never saw the newer revision: one handshake, no reserved key.
  const received = tappedLines('>');
  assert.equal(received.filter((line) => line.method === 'initialize').length, 1);
  for (const line of received) assert.doesNotMatch(JSON.stringify(line), /io\.modelcontextprotocol\//);

  // And the client never saw the older one.
  for (const exchange of wire.filter((entry) => entry.path === '/mcp')) {
    assert.equal(exchange.method, 'POST', JSON.stringify(exchange));
    assert.doesNotMatch(exchange.body, /"method":"initialize"/);
    assert.equal(exchange.sentSession, null);
    assert.equal(exchange.answeredSession, null);
  }

  // The device goes away: the same client gets the relay's answers for it.
  await device.stop();
  await new Promise((resolve) => setTimeout(resolve, 300));
  const remembered = await client.listTools();
  assert.deepEqual(remembered.tools.map((tool) => tool.name), tools.map((tool) => tool.name));
  const offline = await client.callTool({ name: 'echo', arguments: { message: 'anyone there?' } });
  assert.equal(offline.isError, false);
  assert.equal(offline.structuredContent.status, 'device_offline');
  assert.match(offline.structuredContent.hint, /^Your computer is offline/);

  // It comes back: the same client goes on without connecting again.
  device = await startDevice(relay.baseUrl, tappedServer, device.identity);
  const back = await untilOnline(client);
  assert.match(back.content[0].text, /back\?/);
  assert.equal(tappedLines('>').filter((line) => line.method === 'initialize').length, 2,
               'the new link got its own handshake');

  // A second client that already knows the server skips the probe.
  const skipping = [];
  const second = newClient(auth, skipping);
  await second.client.connect(second.transport, { prior: { kind: 'modern', discover } });
  const listed = await second.client.listTools();
  assert.ok(listed.tools.some((tool) => tool.name === 'echo'));
  assert.ok(skipping.every((exchange) => !exchange.body.includes('server/discover')), 'no probe was sent');

  // "auto" lands on the newer revision; "legacy" still gets the 2025 handshake and a session.
  const automatic = newClient(auth, [], 'auto');
  await automatic.client.connect(automatic.transport);
  assert.equal(automatic.client.getProtocolEra(), 'modern');
  const legacy = newClient(auth, [], 'legacy');
  await legacy.client.connect(legacy.transport);
  assert.equal(legacy.client.getProtocolEra(), 'legacy');
  assert.ok(legacy.transport.sessionId?.startsWith('s1.'));
  assert.ok((await legacy.client.listTools()).tools.some((tool) => tool.name === 'echo'));
});
