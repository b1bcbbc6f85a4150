// A throwaway PostgreSQL server for one test file: its own cluster in a temporary folder, reached
// only through a Unix socket in that folder, with trust authentication. It can be stopped and
// started again on the same folder, as an operator restarts the database under running relays.
import { execFile, spawn } from 'node:child_process';
import { chownSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const binDir = process.env.KORVANE_PG_BINDIR ?? '/usr/lib/postgresql/15/bin';
const running = new Set();  // servers to stop if the test process ends without its cleanup

process.once('exit', () => {
  for (const child of running) child.kill('SIGQUIT');
});

// initdb refuses to run as root: then the cluster belongs to the postgres account.
function serverAccount() {
  if (process.getuid() !== 0) return {};
  const entry = readFileSync('/etc/passwd', 'utf8').split('\n').find((line) => line.startsWith('postgres:'));
  if (!entry) throw new Error('running as root, and there is no postgres account to run PostgreSQL as');
  const [, , uid, gid] = entry.split(':');
  return { uid: Number(uid), gid: Number(gid) };
}

// Starts the server with a fresh cluster holding `database`. `uri` is the libpq connection URI of
// that database; `stop` shuts the server down (fast: open sessions are cut), `start` runs it again
// on the same folder, and `close` stops it and removes the folder.
export async function startPostgres({ database = 'korvane' } = {}) {
  const account = serverAccount();
  const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-pg-'));
  const data = path.join(folder, 'data');
  const asServer = { ...account, cwd: folder, env: { PATH: process.env.PATH ?? '/usr/bin:/bin', LC_ALL: 'C' } };
  let child;
  let log = '';

  const launch = async () => {
    log = '';
    child = spawn(path.join(binDir, 'postgres'), [
      '-D', data,
      '-k', folder,
      '-c', 'listen_addresses=',
      '-c', 'fsync=off',
      '-c', 'shared_buffers=16MB',
    ], { ...asServer, stdio: ['ignore', 'ignore', 'pipe'] });
    running.add(child);
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      running.delete(child);
      resolve(signal ?? code);
    }));
    child.exited = exited;
    child.stderr.setEncoding('utf8');
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`PostgreSQL not ready within 60 s:\n${log}`)), 60_000);
      child.stderr.on('data', (chunk) => {
        log += chunk;
        if (/database system is ready to accept connections/.test(log)) {
          clearTimeout(timer);
          resolve();
        }
      });
      exited.then((how) => {
        clearTimeout(timer);
        reject(new Error(`PostgreSQL exited with ${how}:\n${log}`));
      });
    });
  };

  const stop = async ({ mode = 'fast' } = {}) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill(mode === 'immediate' ? 'SIGQUIT' : 'SIGINT');
    const killer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    await child.exited;
    clearTimeout(killer);
  };

  const psql = async (sql, db = database) => {
    const { stdout } = await run(path.join(binDir, 'psql'), [
      '-h', folder, '-U', 'postgres', '-d', db, '-X', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', sql,
    ], { timeout: 30_000 });
    return stdout;
  };

  try {
    if (account.uid !== undefined) chownSync(folder, account.uid, account.gid);
    await run(path.join(binDir, 'initdb'), [
      '-D', data, '-U', 'postgres', '--auth=trust', '--encoding=UTF8', '--locale=C', '--no-sync', '--no-instructions',
    ], { ...asServer, timeout: 120_000 });
    await launch();
    await psql(`CREATE DATABASE ${database}`, 'postgres');
  } catch (error) {
    await stop({ mode: 'immediate' });
    rmSync(folder, { recursive: true, force: true });
    throw error;
  }

  return {
    uri: `postgresql:///${database}?host=${folder}&user=postgres`,
    folder,
    log: () => log,
    psql,
    running: () => child.exitCode === null && child.signalCode === null,
    stop,
    start: launch,
    close: async () => {
      await stop();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
