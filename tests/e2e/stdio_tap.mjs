// Runs a stdio MCP server and writes every line that passes, in either direction, to a file:
// "> " for what the server receives, "< " for what it answers.
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import readline from 'node:readline';

const [tapFile, command, ...args] = process.argv.slice(2);
const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  appendFileSync(tapFile, `> ${line}\n`);
  child.stdin.write(`${line}\n`);
});
readline.createInterface({ input: child.stdout }).on('line', (line) => {
  appendFileSync(tapFile, `< ${line}\n`);
  process.stdout.write(`${line}\n`);
});
process.stdin.on('end', () => child.stdin.end());
child.on('exit', (code) => process.exit(code ?? 0));
