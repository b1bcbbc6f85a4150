// A deploy as the operator's guide describes it loses nothing: under steady calls from six
// official-SDK clients to six korvane-device bridges, each relay in turn is stopped with SIGTERM,
// started again and reported ready. Every call is answered by its device once, no client signs in
// again or loses its session, the usage counted for each client is what it was answered, and every
// device links again within a second.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { clusterSite, launchedSite, rollingRestart } from './rolling_restart.mjs';

const relinkMs = 1000;

// Whatever a run shows that the deploy lost. `relinkFrom` names the moment a device may link again
// from: its relay's signal, or with one relay, which has nowhere to send its devices while it
// drains, the start of the next.
function expectNothingLost(outcome, relinkFrom) {
  assert.ok(outcome.calls.length >= 40, `${outcome.calls.length} calls`);
  assert.deepEqual(outcome.restarts.map((restart) => restart.exit), outcome.restarts.map(() => 0), 'every drain ends with 0');
  assert.deepEqual(outcome.exits, outcome.exits.map(() => 0), 'every relay drains at the end too');

  const unanswered = outcome.calls.filter((call) => call.outcome !== 'device')
    .map((call) => `client ${call.client}, sent at ${call.sentAt}: ${call.outcome}: ${call.detail.slice(0, 160)}`);
  assert.deepEqual(unanswered, [], 'every call is answered by its device');
  const notOnce = outcome.calls.filter((call) => outcome.arrivals.get(String(call.duration)) !== 1);
  assert.deepEqual(notOnce.map((call) => [call.duration, outcome.arrivals.get(String(call.duration))]), [],
                   'every call reaches an MCP server exactly once');

  for (const client of outcome.clients) {
    const refused = client.since.filter((exchange) => exchange.path !== '/mcp' ||
      !(exchange.status === 200 || exchange.status === 202 || (exchange.method === 'GET' && exchange.status === 405)));
    assert.deepEqual(refused.map(({ method, path: pathname, status, body }) => `${method} ${pathname} ${status} ${body.slice(0, 80)}`), [],
                     `client ${client.index}: no sign-in again, no 404, no 5xx, nothing unanswered`);
    assert.ok(client.keptToken, `client ${client.index} keeps its token`);
    assert.equal(client.counted, client.answered, `client ${client.index}: the usage counts each answered request`);
  }

  assert.ok(outcome.restarts.every((restart) => restart.relinks.length > 0), 'every relay held devices when it was stopped');
  const moved = outcome.restarts.flatMap((restart) => restart.relinks);
  const late = moved.filter((relink) => relink[relinkFrom] > relinkMs).map((relink) => `${relink.device}: ${relink[relinkFrom]} ms`);
  assert.deepEqual(late, [], `every device links again within ${relinkMs} ms (${relinkFrom})`);
}

// Restarts the relays of the site `open` makes (in a folder of its own) under steady calls, and
// checks that nothing was lost.
async function expectADeployToLoseNothing(open, options, relinkFrom) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-deploy-'));
  const site = await open(folder);
  try {
    expectNothingLost(await rollingRestart(site, folder, { signal: 'SIGTERM', ...options }), relinkFrom);
  } catch (error) {
    error.message += `\nrelay logs:\n${site.logs().split('\n').filter((line) => !/ in \d+B out /.test(line)).join('\n')}`;
    throw error;
  } finally {
    await site.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

test('three relays on PostgreSQL behind nginx as the guide sets it up, restarted as the guide says, lose nothing',
     { timeout: 300_000 }, () => expectADeployToLoseNothing(() => clusterSite(), {}, 'afterSignalMs'));

// Deploys one after another, with calls between them.
test('one relay on SQLite restarted under socket activation loses nothing', { timeout: 300_000 },
     () => expectADeployToLoseNothing(launchedSite, { rounds: 3, pauseMs: 2000 }, 'afterStartMs'));
