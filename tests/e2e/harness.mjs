// Starts the relay and the device bridge as the tests need them, and plays the user's part on
// the consent page.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const buildDir = process.env.KORVANE_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build/check');
export const relayBinary = path.join(buildDir, 'korvane_relay_server');
export const deviceBinary = path.join(buildDir, 'korvane-device');
export const everythingServer = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');

// Listens on a port the system picks, and resolves with it.
export function listenOnAnyPort(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// A plain TCP forwarder in front of the relay, as a reverse proxy stands in front of it in
// production. It holds its own port from the start, so the relay's public address is known before
// the relay runs, while the relay itself listens on a port the system picks.
async function startFront() {
  let upstreamPort;
  const front = net.createServer((client) => {
    const upstream = net.connect(upstreamPort, '127.0.0.1');
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  const port = await listenOnAnyPort(front);
  return { port, forwardTo: (relayPort) => { upstreamPort = relayPort; }, close: () => front.close() };
}

function waitForOutput(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no ${what} within 15 s; saw:\n${seen}`)), 15_000);
    child[stream].on('data', (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once('exit', (code) => reject(new Error(`${what}: process exited with ${code}; saw:\n${seen}`)));
  });
}

export async function startRelay() {
  const front = await startFront();
  const baseUrl = `http://127.0.0.1:${front.port}`;
  const child = spawn(relayBinary, [], {
    env: { KORVANE_RELAY_BASE_URL: baseUrl, KORVANE_RELAY_HTTP_BIND: '127.0.0.1:0' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const [, relayPort] = await waitForOutput(child, 'stderr', /listening on http:\/\/127\.0\.0\.1:(\d+)/, 'relay start');
  front.forwardTo(Number(relayPort));
  return {
    baseUrl,
    stop: async () => {
      front.close();
      await stopProcess(child);
    },
  };
}

// korvane-device bridging to the reference MCP server (or another command); resolves with the
// pairing code it printed.
export async function startDevice(baseUrl, command = [process.execPath, everythingServer, 'stdio']) {
  const identity = path.join(mkdtempSync(path.join(os.tmpdir(), 'korvane-device-')), 'identity.json');
  const child = spawn(deviceBinary, ['--relay', baseUrl, '--identity', identity, '--', ...command],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.resume();
  const [, pairingCode] = await waitForOutput(child, 'stdout', /Pairing code: ([0-9A-Z]{5}-[0-9A-Z]{5})/, 'pairing code');
  return { pairingCode, stop: () => stopProcess(child) };
}

function stopProcess(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

// What a person does in the browser: open the consent page, type the code, submit. Returns the
// Location the relay redirects to.
export async function consent(authorizationUrl, pairingCode) {
  const page = await fetch(authorizationUrl);
  if (page.status !== 200) throw new Error(`consent page: ${page.status} ${await page.text()}`);
  const html = await page.text();
  const form = new URLSearchParams({ pairing_code: pairingCode.toLowerCase() });
  for (const [, name, value] of html.matchAll(/<input type="hidden" name="([a-z_]+)" value="([^"]*)">/g)) {
    form.set(name, value.replaceAll('&quot;', '"').replaceAll('&#39;', "'").replaceAll('&lt;', '<')
      .replaceAll('&gt;', '>').replaceAll('&amp;', '&'));
  }
  const submitted = await fetch(new URL('/authorize', authorizationUrl), {
    method: 'POST', body: form, redirect: 'manual',
  });
  if (submitted.status !== 302) throw new Error(`consent: ${submitted.status} ${await submitted.text()}`);
  return new URL(submitted.headers.get('location'));
}
