// A real Prometheus scrapes the relay's admin listener every second while the official MCP SDK
// client calls tools on two computers linked with korvane-device; what Prometheus stored must be
// what happened. It also loads the operator's alert rules, whose expressions must follow the
// relay's state as the computers go away. promtool checks the metrics page and the rules file.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { consent, listenOnAnyPort, startDevice, startRelay, TestAuthProvider, waitFor } from './harness.mjs';
import { parseSamples, total } from './metrics.mjs';

const prometheusBinary = process.env.PROMETHEUS ?? '/usr/bin/prometheus';
const promtoolBinary = process.env.PROMTOOL ?? '/usr/bin/promtool';
const alertRules = path.resolve(import.meta.dirname, '../../infra/relay/alerts.yml');
const job = 'korvane-relay';
// Paced to stay within the relay's limits of 20 MCP requests in 10 s and 60 a minute for each
// device, answered offline or not.
const toolCalls = 30;     // forwarded to the two devices in turn, 700 ms apart on each
const offlineCalls = 15;  // once the first device has gone, 700 ms apart

const testStart = Date.now();
let folder;
let relay;
let prometheus;
let devices = [];
const clients = [];
let phase = 'sign-in';
const sent = [];  // every request the SDK clients made: path, JSON-RPC methods, status, and the phase

before(async () => {
  folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-relay-metrics-'));
  relay = await startRelay({
    env: { KORVANE_RELAY_ADMIN_BIND: '127.0.0.1:0', KORVANE_RELAY_STORE: `sqlite:${path.join(folder, 'relay.db')}` },
  });
  prometheus = await startPrometheus(new URL(relay.adminUrl()).host);
});

after(async () => {
  for (const { client } of clients) await client.close().catch(() => {});
  for (const device of devices) await device.stop();
  await relay?.stop();
  await prometheus?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// --- Prometheus, started and stopped here ---------------------------------------------------------

async function freePort() {
  const server = net.createServer();
  const port = await listenOnAnyPort(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Prometheus with its own configuration and storage in the test's folder, scraping `target`
// (host:port) every second and evaluating the operator's alert rules every second. Another
// process may take the free port before Prometheus binds it; then it is started again on another.
async function startPrometheus(target) {
  const config = path.join(folder, 'prometheus.yml');
  writeFileSync(config, [
    'global:',
    '  scrape_interval: 1s',
    '  scrape_timeout: 1s',
    '  evaluation_interval: 1s',
    'rule_files:',
    `  - ${JSON.stringify(alertRules)}`,
    'scrape_configs:',
    `  - job_name: ${job}`,
    '    static_configs:',
    `      - targets: [${JSON.stringify(target)}]`,
    '',
  ].join('\n'));
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const child = spawn(prometheusBinary, [
      `--config.file=${config}`,
      `--storage.tsdb.path=${path.join(folder, `tsdb-${attempt}`)}`,
      `--web.listen-address=127.0.0.1:${port}`,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.setEncoding('utf8').on('data', (chunk) => { log += chunk; });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    const url = `http://127.0.0.1:${port}`;
    const ready = await waitFor('Prometheus to be ready', async () => {
      if (child.exitCode !== null || child.signalCode !== null) return 'exited';
      const answer = await fetch(`${url}/-/ready`).catch(() => null);
      return answer?.status === 200 ? 'ready' : undefined;
    }, 90, () => log);
    if (ready === 'ready') {
      return {
        url,
        log: () => log,
        stop: async () => {
          if (child.exitCode === null && child.signalCode === null) {
            child.kill('SIGTERM');
            const killer = setTimeout(() => child.kill('SIGKILL'), 30_000);
            await exited;
            clearTimeout(killer);
          }
        },
      };
    }
    if (attempt === 3 || !/address already in use/.test(log)) {
      throw new Error(`Prometheus exited with ${await exited}:\n${log}`);
    }
  }
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function prometheusApi(endpoint, params = {}) {
  const answer = await fetch(`${prometheus.url}/api/v1/${endpoint}?${new URLSearchParams(params)}`);
  const body = await answer.json();
  assert.equal(body.status, 'success', `${endpoint} ${JSON.stringify(params)}: ${JSON.stringify(body)}`);
  return body.data;
}

// The series an instant query gives, at the latest sample of each.
async function query(expression) {
  const data = await prometheusApi('query', { query: expression });
  return data.result;
}

// The single number an instant query gives.
async function queryValue(expression) {
  const result = await query(expression);
  assert.equal(result.length, 1, `${expression} gives one series: ${JSON.stringify(result)}`);
  return Number(result[0].value[1]);
}

// Waits until Prometheus holds a scrape of the relay that started after `instant` (ms), so that
// what the relay counted up to then is what the latest samples say.
async function scrapedAfter(instant) {
  const wanted = (instant + 50) / 1000;
  await waitFor('scrape of the relay after the traffic', async () => {
    const result = await query(`timestamp(korvane_relay_build_info{job="${job}"})`);
    return result.length === 1 && Number(result[0].value[1]) >= wanted ? true : undefined;
  }, 60, () => prometheus.log());
}

async function alertRule(name) {
  const { groups } = await prometheusApi('rules', { type: 'alert' });
  const rule = groups.flatMap((group) => group.rules).find((candidate) => candidate.name === name);
  assert.ok(rule, `Prometheus loaded the alert ${name}`);
  return rule;
}

async function waitForRuleState(name, state) {
  return waitFor(`alert ${name} ${state}`, async () => {
    const rule = await alertRule(name);
    assert.notEqual(rule.health, 'err', `${name}: ${rule.lastError}`);
    return rule.state === state ? rule : undefined;
  }, 60);
}

// --- the relay's own page --------------------------------------------------------------------------

async function metricsPage() {
  const answer = await fetch(new URL('/metrics', relay.adminUrl()));
  assert.equal(answer.status, 200);
  assert.match(answer.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
  return answer.text();
}


async function pageValue(name, labels) {
  return total(parseSamples(await metricsPage()), name, labels);
}

// --- the SDK clients ---------------------------------------------------------------------------

async function recordingFetch(url, init) {
  const answer = await fetch(url, init);
  const { pathname } = new URL(url);
  let methods = [];
  if (pathname === '/mcp' && typeof init?.body === 'string') {
    const body = JSON.parse(init.body);
    methods = (Array.isArray(body) ? body : [body]).map((message) => message.method).filter(Boolean);
  }
  sent.push({ path: pathname, methods, status: answer.status, phase });
  return answer;
}

function newClient(auth) {
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', relay.baseUrl),
                                                      { authProvider: auth, fetch: recordingFetch });
  return { client: new Client({ name: 'korvane-e2e-metrics', version: '1.0.0' }), transport };
}

async function signedInClient(pairingCode) {
  const auth = new TestAuthProvider({ clientName: 'Korvane metrics client' });
  const first = newClient(auth);
  await assert.rejects(first.client.connect(first.transport), UnauthorizedError);
  const callback = await consent(auth.authorizationUrl, pairingCode);
  await first.transport.finishAuth(callback.searchParams.get('code'));
  const connected = { ...newClient(auth), auth };
  await connected.client.connect(connected.transport);
  clients.push(connected);
  return connected;
}

// How many JSON-RPC messages of a method group the relay accepted in a phase.
function accepted(phaseName, prefix) {
  return sent.filter((request) => request.path === '/mcp' && request.phase === phaseName &&
                                  request.status >= 200 && request.status < 300)
    .flatMap((request) => request.methods).filter((method) => method.startsWith(prefix)).length;
}

// --- the tests -------------------------------------------------------------------------------------

test('the admin listener answers health, readiness and a page that promtool accepts; the public one does not', async () => {
  assert.match(relay.adminUrl(), /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.notEqual(new URL(relay.adminUrl()).port, '0');

  const healthz = await fetch(new URL('/healthz', relay.adminUrl()));
  assert.equal(healthz.status, 200);
  assert.equal((await healthz.text()).trim(), 'ok');
  const readyz = await fetch(new URL('/readyz', relay.adminUrl()));
  assert.equal(readyz.status, 200, await readyz.clone().text());
  assert.equal((await fetch(new URL('/mcp', relay.adminUrl()), { method: 'POST' })).status, 404,
               'the admin listener serves no public route');

  for (const route of ['/metrics', '/healthz', '/readyz', '/no-such-page']) {
    const answer = await fetch(new URL(route, relay.baseUrl));
    assert.equal(answer.status, 404, `public ${route}`);
    await answer.arrayBuffer();
  }

  const page = await metricsPage();
  const checked = spawnSync(promtoolBinary, ['check', 'metrics'], { input: page, encoding: 'utf8', timeout: 30_000 });
  assert.equal(checked.status, 0, `promtool check metrics: ${checked.error ?? ''}\n${checked.stdout}${checked.stderr}\n${page}`);

  const samples = parseSamples(page);
  for (const sample of samples.filter((one) => one.name === 'korvane_relay_http_requests_total')) {
    assert.ok(!['/metrics', '/healthz', '/readyz', '/no-such-page'].includes(sample.labels.route),
              `a path that is no route is counted as "other", not as ${sample.labels.route}`);
    assert.match(sample.labels.status_class, /^[1-5]xx$/);
  }
  assert.ok(total(samples, 'korvane_relay_http_requests_total', { route: 'other', status_class: '4xx' }) >= 4);
  assert.equal(total(samples, 'korvane_relay_device_links'), 0);
  assert.equal(total(samples, 'korvane_relay_pending_requests'), 0);
  const [build] = samples.filter((sample) => sample.name === 'korvane_relay_build_info');
  assert.equal(build?.value, 1);
  assert.ok(build.labels.version, 'build_info names a version');

  // The process as the system sees it.
  const started = total(samples, 'korvane_relay_start_time_seconds');
  assert.ok(started >= testStart / 1000 - 2 && started <= Date.now() / 1000 + 1, `start time ${started}`);
  const residentKiB = Number(readFileSync(`/proc/${relay.pid()}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m)[1]);
  const resident = total(samples, 'korvane_relay_resident_memory_bytes');
  assert.ok(resident > residentKiB * 1024 / 2 && resident < residentKiB * 1024 * 2,
            `resident memory ${resident} bytes, the system says ${residentKiB} KiB`);
  const fds = readdirSync(`/proc/${relay.pid()}/fd`).length;
  const openFds = total(samples, 'korvane_relay_open_fds');
  assert.ok(Math.abs(openFds - fds) <= 8, `open descriptors ${openFds}, the system counts ${fds}`);
});

test('promtool accepts the operator\'s alert rules', () => {
  const checked = spawnSync(promtoolBinary, ['check', 'rules', alertRules], { encoding: 'utf8', timeout: 30_000 });
  assert.equal(checked.status, 0, `promtool check rules: ${checked.error ?? ''}\n${checked.stdout}${checked.stderr}`);
  assert.match(checked.stdout, /SUCCESS: 3 rules found/);
});

test('Prometheus stores the links, the calls and their rate as they happened', { timeout: 300_000 }, async () => {
  devices = [await startDevice(relay.baseUrl), await startDevice(relay.baseUrl)];
  const linked = Date.now();
  await scrapedAfter(linked);
  assert.equal(await queryValue(`korvane_relay_device_links{job="${job}"}`), devices.length);
  assert.equal(await queryValue(`korvane_relay_device_links_opened_total{job="${job}"}`), devices.length);
  assert.ok(await queryValue(`korvane_relay_pairing_codes_issued_total{job="${job}"}`) >= devices.length);

  const first = await signedInClient(devices[0].pairingCode);
  const second = await signedInClient(devices[1].pairingCode);
  phase = 'device';
  const beforeCalls = Date.now();
  await scrapedAfter(beforeCalls);

  // Spread over more than ten seconds, so that Prometheus scrapes while they go on.
  for (let call = 0; call < toolCalls; ++call) {
    const { client } = call % 2 ? second : first;
    const echoed = await client.callTool({ name: 'echo', arguments: { message: `call ${call}` } });
    assert.match(echoed.content[0].text, new RegExp(`call ${call}$`));
    await sleep(350);
  }
  const expected = accepted('device', 'tools/');
  assert.equal(expected, toolCalls, 'the SDK sent exactly the calls the test made');
  const trafficEnd = Date.now();
  await scrapedAfter(trafficEnd);

  // The raw counter: it only went up, was seen mid-way, and ended at exactly the calls made.
  const calls = `korvane_relay_mcp_calls_total{job="${job}",outcome="device",method_group="tools",era="legacy"}`;
  const windowSeconds = Math.ceil((Date.now() - beforeCalls) / 1000) + 5;
  const [series] = await query(`${calls}[${windowSeconds}s]`);
  const values = series.values.map(([, value]) => Number(value));
  assert.equal(values[0], 0, `no tools call reached a device before the traffic: ${values}`);
  assert.equal(values.at(-1), expected, `${values}`);
  for (let i = 1; i < values.length; ++i) assert.ok(values[i] >= values[i - 1], `the counter never goes down: ${values}`);
  assert.ok(values.some((value) => value > 0 && value < expected), `Prometheus scraped during the traffic: ${values}`);
  assert.equal(await queryValue(calls), expected);
  assert.equal(await pageValue('korvane_relay_mcp_calls_total', { outcome: 'device', method_group: 'tools', era: 'legacy' }), expected);

  // rate() over the whole traffic: increase() only extrapolates, from a series that starts at zero.
  const rate = await queryValue(`rate(${calls}[${windowSeconds}s])`);
  assert.ok(rate > 0, `rate ${rate}`);
  assert.ok(rate * windowSeconds >= expected - 0.01 && rate * windowSeconds <= expected * 1.5,
            `rate ${rate}/s over ${windowSeconds} s for ${expected} calls`);
  for (const outcome of ['offline', 'live', 'timed_out', 'refused', 'session_ended', 'cancelled']) {
    assert.equal(await queryValue(`sum(korvane_relay_mcp_calls_total{job="${job}",outcome="${outcome}"})`), 0, outcome);
  }
  const labels = await query(`group by (outcome, method_group) (korvane_relay_mcp_calls_total{job="${job}"})`);
  for (const { metric } of labels) {
    assert.ok(['device', 'offline', 'live', 'timed_out', 'refused', 'session_ended', 'cancelled'].includes(metric.outcome), metric.outcome);
    assert.ok(['initialize', 'tools', 'resources', 'prompts', 'notifications', 'other'].includes(metric.method_group),
              metric.method_group);
  }
  assert.equal(await queryValue(`korvane_relay_mcp_calls_total{job="${job}",outcome="device",method_group="initialize",era="legacy"}`),
               accepted('sign-in', 'initialize'));

  // Every call the devices answered was timed.
  const timed = await queryValue(`korvane_relay_forward_duration_seconds_count{job="${job}"}`);
  const answeredByDevices = await queryValue(`sum(korvane_relay_mcp_calls_total{job="${job}",outcome="device"})`);
  assert.ok(timed >= expected && timed <= answeredByDevices, `${timed} timed, ${answeredByDevices} forwarded`);
  const seconds = await queryValue(`korvane_relay_forward_duration_seconds_sum{job="${job}"}`);
  assert.ok(seconds > 0 && seconds / timed < 5, `${seconds} s for ${timed} calls`);
  assert.equal(await queryValue(`korvane_relay_forward_duration_seconds_bucket{job="${job}",le="+Inf"}`), timed);
  const p99 = await queryValue(
    `histogram_quantile(0.99, sum by (le) (rate(korvane_relay_forward_duration_seconds_bucket{job="${job}"}[${windowSeconds}s])))`);
  assert.ok(p99 > 0 && p99 <= 30, `99th percentile ${p99} s`);
  assert.equal(await queryValue(`korvane_relay_pending_requests{job="${job}"}`), 0);

  // Signing in, as the clients did it.
  const challenges = sent.filter((request) => request.path === '/mcp' && request.status === 401).length;
  assert.equal(challenges, 2);
  assert.equal(await queryValue(`korvane_relay_auth_challenges_total{job="${job}"}`), challenges);
  assert.equal(await queryValue(`korvane_relay_registrations_total{job="${job}",result="accepted"}`), 2);
  assert.equal(await queryValue(`sum(korvane_relay_registrations_total{job="${job}"})`), 2);
  assert.equal(await queryValue(`korvane_relay_authorizations_total{job="${job}",result="granted"}`), 2);
  assert.equal(await queryValue(`korvane_relay_token_exchanges_total{job="${job}",result="issued"}`), 2);
  assert.equal(await queryValue(`sum(korvane_relay_token_exchanges_total{job="${job}"})`), 2);
  assert.equal(await queryValue(`korvane_relay_pairing_codes_redeemed_total{job="${job}"}`), 2);
  assert.equal(await queryValue(`sum(korvane_relay_registered_clients{job="${job}"})`), 2);
  assert.equal(await queryValue(`sum(korvane_relay_rate_limited_total{job="${job}"})`), 0);
  const mcpRequests = sent.filter((request) => request.path === '/mcp').length;
  assert.equal(await queryValue(`sum(korvane_relay_http_requests_total{job="${job}",route="/mcp"})`), mcpRequests);

  // The store wrote the registrations, consents and tokens, and never failed.
  assert.ok(await queryValue(`sum(korvane_relay_store_operations_total{job="${job}",result="ok"})`) >= 6);
  assert.ok((await query(`korvane_relay_store_operations_total{job="${job}",result="error"}`)).length > 0,
            'the store alert watches series that exist');
  assert.equal(await queryValue(`sum(korvane_relay_store_operations_total{job="${job}",result="error"})`), 0);
  assert.ok(await queryValue(`sum(korvane_relay_store_operation_duration_seconds_count{job="${job}"})`) >= 6);

  // With devices linked and every call answered, no alert is on its way, and each rule's own
  // expression finds nothing.
  for (const name of ['KorvaneRelayNoLinkedDevices', 'KorvaneRelayOfflineAnswers', 'KorvaneRelayStoreErrors']) {
    const rule = await waitFor(`a first evaluation of ${name}`, async () => {
      const candidate = await alertRule(name);
      return candidate.health === 'unknown' ? undefined : candidate;
    }, 30);
    assert.equal(rule.health, 'ok', `${name}: ${rule.lastError}`);
    assert.equal(rule.state, 'inactive', name);
    assert.deepEqual(await query(rule.query), [], `${name}: ${rule.query}`);
  }
});

test('as the computers go away, the links fall and the alert rules take notice', { timeout: 300_000 }, async () => {
  const [gone, staying] = devices;
  await gone.stop();
  await waitFor('the first link to close', async () => (
    await pageValue('korvane_relay_device_links') === 1 ? true : undefined), 30);

  // The first client starts a new session, which the relay answers for the absent computer.
  phase = 'offline';
  const { client, transport } = newClient(clients[0].auth);
  await client.connect(transport);
  clients.push({ client, transport });
  assert.ok(transport.sessionId.includes('.offline.'), transport.sessionId);
  for (let call = 0; call < offlineCalls; ++call) {
    const answer = await client.callTool({ name: 'echo', arguments: { message: `offline ${call}` } });
    assert.equal(answer.structuredContent?.status, 'device_offline');
    await sleep(700);
  }
  assert.equal(accepted('offline', 'tools/'), offlineCalls);
  const offlineEnd = Date.now();
  await scrapedAfter(offlineEnd);

  assert.equal(await queryValue(`korvane_relay_device_links{job="${job}"}`), 1);
  assert.equal(await queryValue(`sum(korvane_relay_device_links_closed_total{job="${job}"})`), 1);
  assert.equal(await queryValue(`korvane_relay_mcp_calls_total{job="${job}",outcome="offline",method_group="tools",era="legacy"}`),
               offlineCalls);
  assert.equal(await queryValue(`korvane_relay_mcp_calls_total{job="${job}",outcome="device",method_group="tools",era="legacy"}`),
               toolCalls);
  const offlineShare = await alertRule('KorvaneRelayOfflineAnswers');
  const [share] = await query(offlineShare.query);
  assert.ok(share && Number(share.value[1]) > 0.2, `${offlineShare.query}: ${JSON.stringify(share)}`);
  await waitForRuleState('KorvaneRelayOfflineAnswers', 'pending');
  assert.equal((await alertRule('KorvaneRelayNoLinkedDevices')).state, 'inactive');

  await staying.stop();
  await waitFor('the last link to close', async () => (
    await pageValue('korvane_relay_device_links') === 0 ? true : undefined), 30);
  await scrapedAfter(Date.now());
  assert.equal(await queryValue(`korvane_relay_device_links{job="${job}"}`), 0);
  assert.equal(await queryValue(`korvane_relay_device_links_opened_total{job="${job}"}`), 2);
  assert.equal(await queryValue(`sum(korvane_relay_device_links_closed_total{job="${job}"})`), 2);
  const noDevices = await waitForRuleState('KorvaneRelayNoLinkedDevices', 'pending');
  assert.equal((await query(noDevices.query)).length, 1, noDevices.query);
  const storeErrors = await alertRule('KorvaneRelayStoreErrors');
  assert.equal(storeErrors.state, 'inactive');
  assert.deepEqual(await query(storeErrors.query), []);
});
