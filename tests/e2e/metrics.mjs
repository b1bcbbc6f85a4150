// Reading the relay's /metrics page in the Prometheus text format.
import assert from 'node:assert/strict';

// The samples of a page of the text format: name, labels and value of each line.
export function parseSamples(page) {
  const samples = [];
  for (const line of page.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const match = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$/);
    assert.ok(match, `a sample line: ${JSON.stringify(line)}`);
    const labels = {};
    for (const [, key, value] of (match[2] ?? '').matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) {
      labels[key] = value;
    }
    samples.push({ name: match[1], labels, value: Number(match[3]) });
  }
  return samples;
}

// The sum of the samples named `name` whose labels include `labels`.
export function total(samples, name, labels = {}) {
  const matching = samples.filter((sample) => sample.name === name &&
    Object.entries(labels).every(([key, value]) => sample.labels[key] === value));
  assert.ok(matching.length > 0, `the page has ${name} ${JSON.stringify(labels)}`);
  return matching.reduce((sum, sample) => sum + sample.value, 0);
}
