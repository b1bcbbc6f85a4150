// nginx as the load balancer in front of several relays, with its configuration, logs and
// temporary files in a folder of its own. Its port is taken before the relays start, since each
// relay must know the public address it is reached at.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { listenOnAnyPort } from './harness.mjs';

const nginxBinary = process.env.NGINX ?? '/usr/sbin/nginx';
const running = new Set();  // servers to stop if the test process ends without its cleanup

process.once('exit', () => {
  for (const child of running) child.kill('SIGTERM');
});

// A port nothing listens on right now.
export async function freePort() {
  const server = net.createServer();
  const port = await listenOnAnyPort(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// One upstream block: requests go round-robin over `servers`; `backups` only take them while every
// server in `servers` is failing.
function upstreamBlock(name, { servers, backups = [] }) {
  return [
    `  upstream ${name} {`,
    ...servers.map((port) => `    server 127.0.0.1:${port} max_fails=1 fail_timeout=10s;`),
    ...backups.map((port) => `    server 127.0.0.1:${port} backup;`),
    '    keepalive 16;',
    '  }',
  ];
}

// The upstream and server blocks of a cluster: `/device` to `device`, everything else to `mcp`.
function balancedBlocks(port, { device, mcp }) {
  // A location with any proxy_set_header of its own inherits none from the server block.
  const headers = (connection) => [
    '      proxy_set_header Host $http_host;',
    '      proxy_set_header X-Forwarded-For $remote_addr;',
    '      proxy_set_header X-Forwarded-Proto $scheme;',
    `      proxy_set_header Connection ${JSON.stringify(connection)};`,
  ];
  return [
    ...upstreamBlock('korvane_device', device),
    ...upstreamBlock('korvane_mcp', mcp),
    '  server {',
    `    listen 127.0.0.1:${port};`,
    '    proxy_http_version 1.1;',
    '    proxy_connect_timeout 5s;',
    '    location = /device {',
    '      proxy_pass http://korvane_device;',
    ...headers('upgrade'),
    '      proxy_set_header Upgrade $http_upgrade;',
    '      proxy_read_timeout 1h;',
    '      proxy_send_timeout 1h;',
    // The WebSocket handshake is a GET: passing it on to the next relay repeats nothing.
    '      proxy_next_upstream error timeout;',
    '    }',
    // A POST already sent to a relay is never passed to another (nginx's default, kept here): the
    // relay that took a call answers it, even when it is an offline answer.
    '    location = /mcp {',
    '      proxy_pass http://korvane_mcp;',
    ...headers(''),
    '      proxy_buffering off;',
    '      proxy_read_timeout 1h;',
    '    }',
    '    location / {',
    '      proxy_pass http://korvane_mcp;',
    ...headers(''),
    '      proxy_next_upstream error timeout;',
    '    }',
    '  }',
  ];
}

// nginx's whole configuration, with `blocks` (lines of upstream and server blocks) in its http block.
function configuration(folder, blocks) {
  const inFolder = (name) => JSON.stringify(path.join(folder, name));
  return [
    'daemon off;',
    'worker_processes 1;',
    // Workers otherwise drop to an account that cannot enter the test's private folder.
    ...(process.getuid() === 0 ? ['user root;'] : []),
    `pid ${inFolder('nginx.pid')};`,
    `error_log ${inFolder('error.log')} info;`,
    'events { worker_connections 1024; }',
    'http {',
    '  log_format upstreams \'$request_method $uri $status $upstream_addr\';',
    `  access_log ${inFolder('access.log')} upstreams;`,
    `  client_body_temp_path ${inFolder('client_body')};`,
    `  proxy_temp_path ${inFolder('proxy')};`,
    `  fastcgi_temp_path ${inFolder('fastcgi')};`,
    `  uwsgi_temp_path ${inFolder('uwsgi')};`,
    `  scgi_temp_path ${inFolder('scgi')};`,
    ...blocks,
    '}',
    '',
  ].join('\n');
}

// Reserves a port for nginx; `baseUrl` is the public address to give the relays. `start` runs
// nginx on that port with `/device` going to `device` and everything else to `mcp`, each
// { servers: [ports], backups: [ports] }; `startWith` runs it with the upstream and server blocks
// given as text, which must listen on that port. `requests` gives the access log: method, path,
// status and the upstream address(es) nginx tried, in order.
export async function reserveNginx() {
  const port = await freePort();
  const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-nginx-'));
  let child;
  let exited;
  let stderr = '';
  const errorLog = () => {
    try { return readFileSync(path.join(folder, 'error.log'), 'utf8'); } catch { return ''; }
  };
  const stop = async () => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const killer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    await exited;
    clearTimeout(killer);
  };

  const run = async (blocks) => {
    const config = path.join(folder, 'nginx.conf');
    writeFileSync(config, configuration(folder, blocks));
    child = spawn(nginxBinary, ['-p', folder, '-e', path.join(folder, 'error.log'), '-c', config],
                  { stdio: ['ignore', 'ignore', 'pipe'] });
    running.add(child);
    child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
    exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      running.delete(child);
      resolve(signal ?? code);
    }));
    const deadline = Date.now() + 15_000;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`nginx exited with ${await exited}:\n${stderr}${errorLog()}`);
      }
      const accepted = await new Promise((resolve) => {
        const probe = net.connect(port, '127.0.0.1', () => { probe.destroy(); resolve(true); });
        probe.on('error', () => resolve(false));
      });
      if (accepted) return;
      if (Date.now() > deadline) {
        await stop();
        throw new Error(`nginx not listening within 15 s:\n${stderr}${errorLog()}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };

  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    folder,
    errorLog,
    start: (upstreams) => run(balancedBlocks(port, upstreams)),
    startWith: (blocks) => run(blocks.split('\n')),
    requests: () => {
      let text = '';
      try { text = readFileSync(path.join(folder, 'access.log'), 'utf8'); } catch {}
      return text.split('\n').filter(Boolean).map((line) => {
        const [, method, uri, status, upstream] = line.match(/^(\S+) (\S+) (\d+) (.*)$/);
        return { method, path: uri, status: Number(status), upstreams: upstream.split(/, | : /).filter((one) => one !== '-') };
      });
    },
    stop,
    close: async () => {
      await stop();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
