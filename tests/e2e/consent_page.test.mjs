// The consent page in a real browser: how it looks on a phone and a desktop, that a person can
// use it, and that no other site can frame it.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { listenOnAnyPort, startDevice, startRelay } from './harness.mjs';

const output = path.join(import.meta.dirname, 'output');
const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                       '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let relay;
let device;
let browser;
let app;           // the hosted client's side: its redirect target, and a page that tries to frame the relay
let appOrigin;
const callbacks = [];

before(async () => {
  mkdirSync(output, { recursive: true });
  relay = await startRelay();
  device = await startDevice(relay.baseUrl, ['cat']);
  app = http.createServer((request, response) => {
    const url = new URL(request.url, appOrigin);
    if (url.pathname === '/callback') {
      callbacks.push(url);
      response.end('signed in');
    } else {
      response.setHeader('content-type', 'text/html');
      response.end(`<!doctype html><iframe id="relay" src="${url.searchParams.get('frame')}"></iframe>`);
    }
  });
  appOrigin = `http://127.0.0.1:${await listenOnAnyPort(app)}`;
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: chromiumFlags });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (app ? app.close(resolve) : resolve()));
  await device?.stop();
  await relay?.stop();
});

async function authorizationUrl() {
  const registered = await fetch(new URL('/register', relay.baseUrl), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ client_name: 'Example Chat', redirect_uris: [`${appOrigin}/callback`] }),
  });
  const { client_id: clientId } = await registered.json();
  const url = new URL('/authorize', relay.baseUrl);
  url.search = new URLSearchParams({
    response_type: 'code', client_id: clientId, redirect_uri: `${appOrigin}/callback`, state: 'xyz 1&2',
    code_challenge: 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM', code_challenge_method: 'S256',
  });
  return url.href;
}

test('the consent page on a phone and a desktop, then a person types the code', async () => {
  const url = await authorizationUrl();
  for (const [name, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]]) {
    const page = await browser.newPage({ viewport });
    await page.goto(url);
    assert.equal(await page.title(), 'Connect Korvane');
    const input = page.locator('input[name=pairing_code]');
    const box = await input.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `${name}: the code field fits the screen`);
    assert.ok(await page.locator('button', { hasText: 'Connect' }).isVisible());
    // Nothing runs off the side of the screen.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), name);
    await page.screenshot({ path: path.join(output, `consent-${name}.png`), fullPage: true });
    await page.close();
  }

  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.goto(url);
  await page.locator('input[name=pairing_code]').fill(device.pairingCode.toLowerCase());
  await Promise.all([page.waitForURL(`${appOrigin}/callback**`), page.locator('button', { hasText: 'Connect' }).click()]);
  const landed = new URL(page.url());
  assert.match(landed.searchParams.get('code'), /^[0-9A-Z]{26}$/);
  assert.equal(landed.searchParams.get('state'), 'xyz 1&2');
  assert.equal(callbacks.length, 1);
  await page.close();
});

test('another site cannot frame the consent page', async () => {
  const url = await authorizationUrl();
  const page = await browser.newPage();
  const blocked = [];
  page.on('console', (message) => blocked.push(message.text()));
  await page.goto(`${appOrigin}/host?frame=${encodeURIComponent(url)}`);
  await page.waitForTimeout(500);
  const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
  const framedText = frame ? await frame.evaluate(() => document.body?.innerText ?? '').catch(() => '') : '';
  assert.ok(!framedText.includes('Connect Korvane'), 'the page did not render inside the frame');
  assert.ok(blocked.some((text) => /frame-ancestors|X-Frame-Options|refused/i.test(text)), blocked.join('\n'));
  await page.close();
});
