// Runs the browser tests with a throw-away HOME and ends with "N passed, M failed".

import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { run } from 'node:test';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, DIST } from './harness.mjs';

if (!existsSync(join(DIST, 'index.html'))) {
  console.error(`test:browser: ${DIST}/index.html is missing; run "npm run build" first`);
  process.exit(1);
}
if (!existsSync(CHROMIUM)) {
  console.error(`test:browser: no Chromium at ${CHROMIUM}`);
  process.exit(1);
}

const home = await mkdtemp(join(tmpdir(), 'quillaven-page-home-'));
process.env.HOME = home;
process.env.XDG_CONFIG_HOME = join(home, 'config');
process.env.XDG_CACHE_HOME = join(home, 'cache');

const files = [fileURLToPath(new URL('./status-page.test.mjs', import.meta.url))];
let passed = 0;
let failed = 0;
for await (const { type, data } of run({ files, concurrency: 1, timeout: 600_000 })) {
  if (type === 'test:stdout' || type === 'test:stderr') {
    process.stdout.write(data.message);
  } else if (type === 'test:pass' && data.nesting === 0) {
    passed += 1;
    console.log(`ok   ${data.name} (${Math.round(data.details.duration_ms)} ms)`);
  } else if (type === 'test:fail' && data.nesting === 0) {
    failed += 1;
    const cause = data.details.error?.cause ?? data.details.error;
    console.log(`FAIL ${data.name}\n     ${String(cause?.stack ?? cause).split('\n').join('\n     ')}`);
  }
}
await rm(home, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
