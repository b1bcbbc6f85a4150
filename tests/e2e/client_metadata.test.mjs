// The official 2.x MCP client known by the URL of its metadata document instead of registering:
// the document is served over HTTPS on loopback under a certificate authority made for this run,
// which the relay is told to trust.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  Client, IssuerMismatchError, StreamableHTTPClientTransport, UnauthorizedError,
} from '@modelcontextprotocol/client';
import { consent, listenOnAnyPort, startDevice, startRelay, TestAuthProvider } from './harness.mjs';

const documentPath = '/oauth/client.json';
let documentServer;
let documentUrl;
const documentReads = [];
let relay;

// A certificate authority and a certificate for 127.0.0.1 signed by it, in a fresh directory.
function makeCertificates() {
  const directory = mkdtempSync(path.join(os.tmpdir(), 'korvane-cimd-'));
  const file = (name) => path.join(directory, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
          '-subj', '/CN=korvane-e2e-ca', '-addext', 'basicConstraints=critical,CA:TRUE',
          '-addext', 'keyUsage=critical,keyCertSign', '-keyout', file('ca.key'), '-out', file('ca.pem'));
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
          '-keyout', file('server.key'), '-out', file('server.csr'));
  writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\n');
  openssl('x509', '-req', '-days', '2', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
          '-CAcreateserial', '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { caFile: file('ca.pem'), key: readFileSync(file('server.key')), cert: readFileSync(file('server.pem')) };
}

// The 2.x client's provider, known by its document: it keeps the discovery state too, so that the
// client binds the callback to the authorization server it started with.
class DocumentAuthProvider extends TestAuthProvider {
  constructor(options) {
    super(options);
    this.clientMetadataUrl = documentUrl;
  }

  saveDiscoveryState(state) { this.discovery = state; }
  discoveryState() { return this.discovery; }
}

function clientDocument(redirectUrl) {
  return {
    client_id: documentUrl,
    client_name: 'Korvane e2e document client',
    redirect_uris: [redirectUrl],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'none',
  };
}

before(async () => {
  const { caFile, key, cert } = makeCertificates();
  const redirectUrl = new TestAuthProvider({}).redirectUrl;
  documentServer = https.createServer({ key, cert }, (request, response) => {
    documentReads.push({ path: request.url, accept: request.headers.accept });
    if (request.url !== documentPath) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'max-age=3600' });
    response.end(JSON.stringify(clientDocument(redirectUrl)));
  });
  const port = await listenOnAnyPort(documentServer);
  documentUrl = `https://127.0.0.1:${port}${documentPath}`;
  relay = await startRelay({
    env: { KORVANE_RELAY_CIMD_CA_FILE: caFile, KORVANE_RELAY_CIMD_ALLOW_LOOPBACK: '1' },
  });
});

after(async () => {
  await relay?.stop();
  documentServer?.close();
});

// A client whose every request to the relay is noted.
function newClient(auth, requests) {
  const noting = (url, init) => {
    requests.push(new URL(url instanceof Request ? url.url : url).pathname);
    return fetch(url, init);
  };
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', relay.baseUrl),
                                                      { authProvider: auth, fetch: noting });
  return { client: new Client({ name: 'korvane-e2e-v2', version: '1.0.0' }), transport };
}

// From nothing but the relay's URL to a token, the client known by its document.
async function signIn(pairingCode) {
  const auth = new DocumentAuthProvider({ clientName: 'Korvane e2e document client', state: 'cimd state' });
  const requests = [];
  const first = newClient(auth, requests);
  await assert.rejects(first.client.connect(first.transport), UnauthorizedError);
  assert.equal(auth.client?.client_id, documentUrl, 'the client took its document URL as its id');
  assert.equal(auth.authorizationUrl.searchParams.get('client_id'), documentUrl);
  assert.equal(auth.authorizationUrl.searchParams.get('resource'), `${relay.baseUrl}/mcp`);

  const callback = await consent(auth.authorizationUrl, pairingCode);
  assert.equal(`${callback.origin}${callback.pathname}`, auth.redirectUrl);
  assert.deepEqual([...callback.searchParams.keys()], ['code', 'state', 'iss']);
  assert.equal(callback.searchParams.get('state'), 'cimd state');
  assert.equal(callback.searchParams.get('iss'), relay.baseUrl);

  // The client checks iss: an answer that claims another issuer is refused before any exchange.
  const forged = new URLSearchParams(callback.searchParams);
  forged.set('iss', 'https://elsewhere.example');
  await assert.rejects(first.transport.finishAuth(forged), IssuerMismatchError);
  await first.transport.finishAuth(callback.searchParams);
  assert.match(auth.savedTokens.access_token, /^kvat_[0-9A-Z]{26}$/);
  assert.ok(!requests.includes('/register'), `no registration: ${requests.join(' ')}`);
  assert.ok(requests.includes('/token'));
  return auth;
}

test('a client known by its metadata document signs in and uses the device', async () => {
  const device = await startDevice(relay.baseUrl);
  try {
    const auth = await signIn(device.pairingCode);
    assert.deepEqual(documentReads, [{ path: documentPath, accept: 'application/json' }]);

    const { client, transport } = newClient(auth, []);
    await client.connect(transport);
    const { tools } = await client.listTools();
    assert.ok(tools.some((tool) => tool.name === 'echo'), 'the device served its own tool list');
    const echoed = await client.callTool({ name: 'echo', arguments: { message: 'hello by document' } });
    assert.match(echoed.content[0].text, /hello by document/);
    await client.close();
  } finally {
    await device.stop();
  }

  // A second sign-in within the document's lifetime reads nothing.
  const second = await startDevice(relay.baseUrl);
  try {
    await signIn(second.pairingCode);
    assert.equal(documentReads.length, 1);
  } finally {
    await second.stop();
  }
});
