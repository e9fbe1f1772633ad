#!/usr/bin/env node
// The audit of the page tests in WebKitGTK, the engine of the desktop window: a real `korvane --headless` set up as
// «Всё на этой машине», its «Нейронки» screen (a named list for each of its roles) opened in a WebKitGTK view on the
// X server of the test services (KV_TEST_DISPLAY) by webkit-axe.py, and axe-core run there as in chromium: no
// serious or critical violation. Usage: node e2e/accessible-webkit.mjs <path to korvane> [artefact folder]. Exits 77
// when there is no X server or no WebKitGTK for Python.
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { SKIP, assert, backend_env, checker, korvane_call, script_start, start_backend, stop_backend } from './lib.mjs';

const display = process.env.KV_TEST_DISPLAY;
if (!display) {
  console.log('SKIP: KV_TEST_DISPLAY is not set (scripts/with-services starts Xvfb)');
  process.exit(SKIP);
}
const start = script_start('accessible-webkit', { limit_ms: 120_000 });
const here = fileURLToPath(new URL('.', import.meta.url));
const env = backend_env(start.state, start.home, { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(start.root, 'no-bus')}` });
const backend = start_backend(start.exe, env);
const { check, summary } = checker();
let code = 1;
try {
  const address = await backend.address;
  await korvane_call(start.call_exe, env)('finish_setup', { mode: 'standalone', autostart: false });
  const run = await new Promise((res) =>
    execFile(
      '/usr/bin/python3',
      [join(here, 'webkit-axe.py'), address, join(here, '..', 'node_modules', 'axe-core', 'axe.min.js'), 'Нейронки', '1280', '800'],
      { env: { ...env, DISPLAY: display, NO_AT_BRIDGE: '1' }, timeout: 90_000, maxBuffer: 8 << 20 },
      (err, stdout, stderr) => res({ code: err ? (err.code ?? 1) : 0, stdout, stderr }),
    ),
  );
  if (run.code === SKIP) {
    console.log(run.stderr.trim());
    code = SKIP;
  } else {
    await check('«Нейронки» in WebKitGTK has no serious or critical violation', async () => {
      assert(run.code === 0, `webkit-axe.py ended with ${run.code}: ${run.stderr.trim()}`);
      const { engine, violations } = JSON.parse(run.stdout);
      assert(/AppleWebKit/.test(engine), `the page ran in ${engine}`);
      const found = violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}) at ${n.target} «${n.html}»: ${(n.why || '').split('\n').slice(1).join(' ')}`));
      assert(found.length === 0, `${found.length} violations:\n  ${found.slice(0, 30).join('\n  ')}`);
    });
    code = summary() === 0 ? 0 : 1;
  }
} catch (e) {
  console.log(`FAIL: ${e && e.message ? e.message : e}`);
} finally {
  await stop_backend(backend.child);
  rmSync(start.root, { recursive: true, force: true });
}
process.exit(code);
