// Starts the relay and the device bridge as the tests need them, and plays the user's part on
// the consent page.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const buildDir = process.env.KORVANE_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build/check');
export const relayBinary = path.join(buildDir, 'korvane_relay_server');
export const deviceBinary = path.join(buildDir, 'korvane-device');
// Stands in for a service manager that hands the relay its listening socket.
export const launcherBinary = path.join(buildDir, 'tests/support/socket_launcher');
export const everythingServer = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');

// Calls `probe` until it gives something other than undefined, and gives that.
export async function waitFor(what, probe, seconds, explain = () => '') {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${seconds} s\n${explain()}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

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

// Keeps what a child process writes to one of its streams; `wait` resolves with the first match of
// a pattern in everything written, before the call or after it.
function collectOutput(child, stream) {
  let seen = '';
  let exit;
  const checks = new Set();
  child[stream].setEncoding('utf8');
  child[stream].on('data', (chunk) => {
    seen += chunk;
    for (const check of checks) check();
  });
  child.once('exit', (code, signal) => {
    exit = signal ?? code;
    for (const check of checks) check();
  });
  return {
    text: () => seen,
    wait: (pattern, what, seconds = 15) => new Promise((resolve, reject) => {
      const finish = (error, match) => {
        clearTimeout(timer);
        checks.delete(check);
        if (error) reject(error); else resolve(match);
      };
      const check = () => {
        const match = seen.match(pattern);
        if (match) finish(null, match);
        else if (exit !== undefined) finish(new Error(`${what}: process exited with ${exit}; saw:\n${seen}`));
      };
      const timer = setTimeout(() => finish(new Error(`no ${what} within ${seconds} s; saw:\n${seen}`)), seconds * 1000);
      checks.add(check);
      check();
    }),
  };
}

// The relay behind its front, with `env` added to its environment. `restart` kills it as a crash
// would and starts it again behind the same front, so its public address stays the same; `log`
// is what the running relay has written to stderr. With KORVANE_RELAY_ADMIN_BIND in `env`,
// `adminUrl` is the admin listener's address as its startup line names it.
export async function startRelay({ env = {} } = {}) {
  const front = await startFront();
  const baseUrl = `http://127.0.0.1:${front.port}`;
  let child;
  let log;
  let adminUrl;
  const launch = async () => {
    child = spawn(relayBinary, [], {
      env: { KORVANE_RELAY_BASE_URL: baseUrl, KORVANE_RELAY_HTTP_BIND: '127.0.0.1:0', ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    log = collectOutput(child, 'stderr');
    const [, relayPort] = await log.wait(/\[relay\] listening on http:\/\/127\.0\.0\.1:(\d+)/, 'relay start');
    front.forwardTo(Number(relayPort));
    if (env.KORVANE_RELAY_ADMIN_BIND) {
      [, adminUrl] = await log.wait(/\[relay\] admin listening on (http:\/\/\S+) /, 'admin listener');
    }
  };
  await launch();
  return {
    baseUrl,
    adminUrl: () => adminUrl,
    pid: () => child.pid,
    log: () => log,
    restart: async () => {
      await stopProcess(child, 'SIGKILL');
      await launch();
    },
    stop: async () => {
      front.close();
      await stopProcess(child);
    },
  };
}

// korvane-device bridging to the reference MCP server (or another command); resolves with the
// pairing code it printed. Given the identity file of an earlier run, it is the same device again.
// `id` is the device id it named; `linkedAt` the times (Date.now()) at which each of its links opened.
export async function startDevice(baseUrl, command = [process.execPath, everythingServer, 'stdio'],
                                  identity = path.join(mkdtempSync(path.join(os.tmpdir(), 'korvane-device-')), 'identity.json')) {
  const child = spawn(deviceBinary, ['--relay', baseUrl, '--identity', identity, '--', ...command],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  const linkedAt = [];
  let id;
  readline.createInterface({ input: child.stderr }).on('line', (line) => {
    if (line.startsWith('korvane-device: linked to ')) linkedAt.push(Date.now());
    id ??= line.match(/^korvane-device: device (\S+), serving /)?.[1];
  });
  const [, pairingCode] = await collectOutput(child, 'stdout').wait(/Pairing code: ([0-9A-Z]{5}-[0-9A-Z]{5})/, 'pairing code');
  return { pairingCode, identity, id: () => id, linkedAt, stop: () => stopProcess(child) };
}

function stopProcess(child, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill(signal);
  });
}

// What a person does in the browser: open the consent page, type the code, submit. Returns the
// Location the relay redirects to.
// Keeps what the SDK asks it to keep; "redirecting" only notes the authorization URL, since the
// test plays the browser itself.
export class TestAuthProvider {
  redirectUrl = 'http://127.0.0.1:9/oauth/callback';

  constructor({ clientName, state }) {
    this.clientMetadata = {
      client_name: clientName,
      redirect_uris: [this.redirectUrl],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
    if (state !== undefined) this.state = () => state;
  }

  clientInformation() { return this.client; }
  saveClientInformation(client) { this.client = client; }
  tokens() { return this.savedTokens; }
  saveTokens(tokens) { this.savedTokens = tokens; }
  redirectToAuthorization(url) { this.authorizationUrl = url; }
  saveCodeVerifier(verifier) { this.verifier = verifier; }
  codeVerifier() { return this.verifier; }
}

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
