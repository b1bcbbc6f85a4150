// Lets the MCP conformance suite, built for Node 22, run on Node 20: preloaded with
// `node --import ./fs_glob_shim.mjs`, it gives the suite's `fs` the `globSync` that Node 20 lacks,
// enough for the `**/name` patterns the suite asks for.
import { register } from 'node:module';
import { isMainThread } from 'node:worker_threads';

const shimUrl = 'korvane-shim:fs';

if (isMainThread) register(import.meta.url, import.meta.url);

export async function resolve(specifier, context, next) {
  const fromSuite = context.parentURL?.includes('/@modelcontextprotocol/conformance/');
  if (fromSuite && (specifier === 'fs' || specifier === 'node:fs')) return { url: shimUrl, shortCircuit: true };
  return next(specifier, context);
}

export async function load(url, context, next) {
  if (url !== shimUrl) return next(url, context);
  const source = `
    import fs from 'node:fs';
    import path from 'node:path';
    export * from 'node:fs';
    export default fs;
    export function globSync(pattern, { cwd = process.cwd() } = {}) {
      const name = pattern.replace(/^\\*\\*\\//, '');
      const found = [];
      const walk = (folder) => {
        for (const entry of fs.readdirSync(path.join(cwd, folder), { withFileTypes: true })) {
          const relative = path.join(folder, entry.name);
          if (entry.isDirectory()) walk(relative);
          else if (entry.name === name) found.push(relative);
        }
      };
      walk('');
      return found;
    }`;
  return { format: 'module', source, shortCircuit: true };
}
