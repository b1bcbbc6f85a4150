// The public MCP conformance suite's scenarios for the 2026-07-28 revision's stateless requests and
// request headers, run against the relay and a real MCP server behind korvane-device. The suite
// knows nothing of OAuth: a forwarder in front of the relay adds the bearer token a signed-in client
// would send.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { afterEach, beforeEach, test } from 'node:test';
import { Client, StreamableHTTPClientTransport, UnauthorizedError } from '@modelcontextprotocol/client';
import { consent, listenOnAnyPort, startDevice, startRelay, TestAuthProvider } from './harness.mjs';

const require = createRequire(import.meta.url);
const suite = path.join(path.dirname(require.resolve('@modelcontextprotocol/conformance/package.json')),
                        'dist/index.js');
const shim = path.join(import.meta.dirname, 'fs_glob_shim.mjs');
const scenarios = ['server-stateless', 'http-header-validation'];
// Checks that need a diagnostic tool of the suite's own test server behind the device, and a
// required client capability (-32021), which the relay never asks for.
const needsTheSuitesServer = new Set(['sep-2575-server-rejects-undeclared-capability',
                                      'sep-2575-missing-capability-http-400']);

let relay;
let device;
let forwarder;

// The access token of a client that went through registration, consent and the token exchange.
async function signedInToken() {
  const auth = new TestAuthProvider({ clientName: 'Korvane conformance', state: 'conformance state' });
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', relay.baseUrl), { authProvider: auth });
  const client = new Client({ name: 'korvane-conformance', version: '1.0.0' },
                            { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  await transport.finishAuth((await consent(auth.authorizationUrl, device.pairingCode)).searchParams);
  return auth.tokens().access_token;
}

// Passes every request on to the relay with the bearer token added, and the answer back unchanged.
async function startForwarder(token) {
  const target = new URL(relay.baseUrl);
  const server = http.createServer((request, response) => {
    const upstream = http.request({
      host: target.hostname, port: target.port, method: request.method, path: request.url,
      headers: { ...request.headers, host: target.host, authorization: `Bearer ${token}` },
    }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    upstream.on('error', () => response.destroy());
    request.pipe(upstream);
  });
  const port = await listenOnAnyPort(server);
  return { url: `http://127.0.0.1:${port}/mcp`, close: () => server.close() };
}

function runScenario(scenario, outputDir) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--import', shim, suite, 'server', '--url', forwarder.url,
                                           '--scenario', scenario, '--output-dir', outputDir],
                        { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => resolve({ code, output }));
  });
}

// Every check the suite wrote for a scenario, found under the output folder.
function checksIn(folder) {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && entry.name === 'checks.json')
    .flatMap((entry) => JSON.parse(readFileSync(path.join(entry.parentPath ?? entry.path, entry.name), 'utf8')));
}

// Each scenario gets a relay of its own: one scenario alone nearly fills an account's minute.
beforeEach(async () => {
  relay = await startRelay();
  device = await startDevice(relay.baseUrl);
  forwarder = await startForwarder(await signedInToken());
});

afterEach(async () => {
  forwarder?.close();
  await device?.stop();
  await relay?.stop();
});

for (const scenario of scenarios) {
  test(`the conformance scenario ${scenario} passes`, { timeout: 120_000 }, async () => {
    const outputDir = mkdtempSync(path.join(os.tmpdir(), `korvane-conformance-${scenario}-`));
    const { output } = await runScenario(scenario, outputDir);
    const checks = checksIn(outputDir);
    assert.ok(checks.filter((check) => check.status === 'SUCCESS').length > 0, `the suite ran checks:\n${output}`);
    const failed = checks.filter((check) => !['SUCCESS', 'INFO', 'SKIPPED'].includes(check.status) &&
                                            !needsTheSuitesServer.has(check.id));
    assert.deepEqual(failed.map((check) => check.id), [], output);
  });
}
