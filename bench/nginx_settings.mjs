// What the guide's nginx settings spare a rolling restart, measured: 16 loops send POSTs as fast as
// they are answered, through the guide's nginx block and through the same block with one of its
// settings undone, while each of three relays on PostgreSQL is drained (SIGTERM), started again and
// ready, three times over. A POST answered 502 may have run.
//
//   npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
//   KORVANE_BUILD_DIR=build/check node bench/nginx_settings.mjs
//
// Prints one table of figures; nothing is asserted.
import { clusterSite } from '../tests/e2e/rolling_restart.mjs';

const loops = 16;
const rounds = 3;
const variants = [
  ['the guide\'s block', (blocks) => blocks],
  ['with upstream keepalive 32', (blocks) => blocks.replace(/(upstream korvane_relays \{[^}]*)\}/, '$1    keepalive 32;\n}')
    .replace(/(location \/ \{\n\s*proxy_pass [^\n]*\n\s*proxy_http_version 1\.1;\n)/, '$1        proxy_set_header Connection "";\n')],
  ['with nginx\'s default max_fails', (blocks) => blocks.replaceAll(' max_fails=0;', ';')],
];

console.log('| nginx | POSTs | answered 502 | no answer |');
console.log('|---|---|---|---|');
for (const [name, adjust] of variants) {
  const site = await clusterSite({ adjust });
  const statuses = new Map();
  let sending = true;
  const senders = Array.from({ length: loops }, async () => {
    while (sending) {
      const status = await fetch(new URL('/no-such-route', site.baseUrl), { method: 'POST', body: '{}' })
        .then(async (answer) => { await answer.arrayBuffer(); return answer.status; }, () => 0);
      statuses.set(status, (statuses.get(status) ?? 0) + 1);
    }
  });
  for (let round = 0; round < rounds; ++round) {
    for (let index = 0; index < site.relayCount; ++index) await site.restart(index, 'SIGTERM');
  }
  sending = false;
  await Promise.all(senders);
  await site.close();
  const sent = [...statuses.values()].reduce((sum, count) => sum + count, 0);
  console.log(`| ${name} | ${sent} | ${statuses.get(502) ?? 0} | ${statuses.get(0) ?? 0} |`);
}
