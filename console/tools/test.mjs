// Runs the test files one after another, each in its own `node --test`:
// the browser tests time frames on the control port, so no other test file
// may compete with them for the machine. One `node --test` with several
// files runs them side by side, and node 18 has no --test-concurrency.
//
//   node tools/test.mjs                       every tests/*.test.mjs
//   node tools/test.mjs tests/drive.test.mjs  the files given
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const given = process.argv.slice(2);
const files = given.length > 0
  ? given
  : readdirSync(join(root, 'tests')).filter((name) => name.endsWith('.test.mjs')).sort().map((name) => join('tests', name));

const failed = [];
for (const file of files) {
  const run = spawnSync(process.execPath, ['--test', file], { cwd: given.length > 0 ? process.cwd() : root, stdio: 'inherit' });
  if (run.status !== 0) failed.push(`${file} (${run.signal ?? `exit ${run.status}`})`);
}
console.log(`test files: ${files.length - failed.length} passed, ${failed.length} failed${failed.length > 0 ? `: ${failed.join(', ')}` : ''}`);
process.exitCode = failed.length > 0 ? 1 : 0;
