// The official MCP TypeScript SDK, starting from nothing but the relay's URL, through OAuth to
// a real MCP server behind korvane-device; then the device goes away.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { consent, startDevice, startRelay, TestAuthProvider } from './harness.mjs';

let relay;
let device;

before(async () => {
  relay = await startRelay();
  device = await startDevice(relay.baseUrl);
});

after(async () => {
  await device?.stop();
  await relay?.stop();
});

function newClient(auth) {
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', relay.baseUrl), { authProvider: auth });
  return { client: new Client({ name: 'korvane-e2e', version: '1.0.0' }), transport };
}

// Everything a client does from the relay's URL to a token, with the SDK's own OAuth support.
async function signIn(auth, pairingCode) {
  const first = newClient(auth);
  await assert.rejects(first.client.connect(first.transport), UnauthorizedError);
  assert.ok(auth.client?.client_id, 'the SDK registered itself');
  assert.ok(auth.authorizationUrl, 'the SDK sent the user to the consent page');
  assert.equal(auth.authorizationUrl.origin, relay.baseUrl);
  assert.equal(auth.authorizationUrl.searchParams.get('code_challenge_method'), 'S256');

  const callback = await consent(auth.authorizationUrl, pairingCode);
  assert.equal(`${callback.origin}${callback.pathname}`, auth.redirectUrl);
  assert.equal(callback.searchParams.get('state'), 'e2e state & more');
  await first.transport.finishAuth(callback.searchParams.get('code'));
  assert.match(auth.savedTokens.access_token, /^kvat_[0-9A-Z]{26}$/);
  assert.equal(auth.savedTokens.token_type, 'Bearer');
}

test('a client connects through OAuth and uses the device', async () => {
  const auth = new TestAuthProvider({ clientName: 'Korvane e2e client', state: 'e2e state & more' });
  await signIn(auth, device.pairingCode);

  const { client, transport } = newClient(auth);
  await client.connect(transport);
  assert.ok(transport.sessionId?.startsWith('s1.'));
  assert.match(client.getServerVersion().name, /everything/i);

  const { tools } = await client.listTools();
  assert.ok(tools.some((tool) => tool.name === 'echo'), 'the device served its own tool list');
  const echoed = await client.callTool({ name: 'echo', arguments: { message: 'hello through the relay' } });
  assert.match(echoed.content[0].text, /hello through the relay/);

  // The device goes away. The session stays, since the same bridge may link again, and the relay
  // answers for the device from its own last answers.
  await device.stop();
  await new Promise((resolve) => setTimeout(resolve, 300));
  const kept = await client.listTools();
  assert.deepEqual(kept.tools.map((tool) => tool.name), tools.map((tool) => tool.name));

  // So is a new session.
  const offline = newClient(auth);
  await offline.client.connect(offline.transport);
  assert.ok(offline.transport.sessionId.includes('.offline.'));
  assert.match(offline.client.getServerVersion().name, /everything/i);
  const remembered = await offline.client.listTools();
  assert.deepEqual(remembered.tools.map((tool) => tool.name), tools.map((tool) => tool.name));
  const echo = await offline.client.callTool({ name: 'echo', arguments: { message: 'anyone there?' } });
  assert.equal(echo.isError, false);
  assert.equal(echo.structuredContent.status, 'device_offline');
  assert.match(echo.structuredContent.hint, /^Your computer is offline/);
});

test('for a device that never answered, the snapshot of the app stands in', async () => {
  const silent = await startDevice(relay.baseUrl);
  const auth = new TestAuthProvider({ clientName: 'Korvane e2e client', state: 'e2e state & more' });
  await signIn(auth, silent.pairingCode);
  await silent.stop();
  await new Promise((resolve) => setTimeout(resolve, 300));

  const { client, transport } = newClient(auth);
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, 'korvane-memory');
  assert.match(client.getInstructions(), /Korvane is the user's own long-term memory/);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 14);
  // The SDK checks the offline answer against the tool's output schema, and accepts it.
  const recall = await client.callTool({ name: 'recall', arguments: { query: 'anything' } });
  assert.equal(recall.isError, false);
  assert.equal(recall.structuredContent.status, 'device_offline');
});
