#!/usr/bin/env node
// Browser test of the update button against a real `korvane --headless`: a loopback HTTPS update server whose
// certificate the backend is told to trust (KORVANE_UPDATE_URL, KORVANE_UPDATE_CA), made here with openssl.
// Usage: node e2e/update.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, backend_env, checker, finish_wizard, launch_browser, need_programs, start_backend, stop_backend, watchdog } from './lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const exe = process.argv[2] ? resolve(process.argv[2]) : '';
const artefacts = resolve(process.argv[3] || join(here, 'artifacts'));
need_programs(exe, false);
watchdog(180_000);

const root = mkdtempSync(join(tmpdir(), 'korvane-e2e-update-'));
const state = join(root, 'state');
const home = join(root, 'home');
mkdirSync(state, { recursive: true, mode: 0o700 });
mkdirSync(home, { recursive: true });
mkdirSync(artefacts, { recursive: true });

// A certificate for 127.0.0.1 that is its own authority.
const cert = join(root, 'cert.pem');
const key = join(root, 'key.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });

// What the stable folder offers now; the download is never a valid build of this key.
let offered = '0.2.56';
const seen = [];
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  seen.push(`${req.method} ${req.url}`);
  if (req.url === '/stable/latest.json') {
    const body = JSON.stringify({ version: offered, notes: 'Исправления', pub_date: '2025-03-01T12:00:00Z',
      url: `https://127.0.0.1:${server.address().port}/files/korvane`, signature: 'not a signature' });
    res.setHeader('content-type', 'application/json');
    res.end(req.method === 'HEAD' ? undefined : body);
  } else if (req.url === '/files/korvane') {
    res.end('\x7fELF stand-in');
  } else {
    res.statusCode = 404;
    res.end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const env = backend_env(state, home, {
  KORVANE_UPDATE_URL: `https://127.0.0.1:${server.address().port}`,
  KORVANE_UPDATE_CA: cert,
});
const before = statSync(exe).mtimeMs;

const { check, summary } = checker();
const backend = start_backend(exe, env);
let browser;
let exitCode = 1;
try {
  const address = await backend.address;
  browser = await launch_browser(join(root, 'profile'));
  const page = browser.pages()[0] ?? (await browser.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');

  await check('the update button tells the offered and the running version', async () => {
    await page.getByRole('button', { name: 'Обновления' }).click();
    await page.locator('p.explain', { hasText: 'Есть версия 0.2.56 (сейчас 0.2.55)' }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Установить' }).waitFor();
    assert(seen.includes('HEAD /stable/latest.json') && seen.includes('GET /stable/latest.json'), `requests: ${seen}`);
    await page.screenshot({ path: join(artefacts, 'update.png') });
  });

  await check('an install whose signature does not read says so in Russian, changes nothing and offers no install', async () => {
    await page.getByRole('button', { name: 'Установить' }).click();
    await page
      .locator('p.explain', {
        hasText: 'Обновление не установлено: подпись сборки не читается. Работающая версия не тронута. Такую сборку ставить нельзя',
      })
      .waitFor({ timeout: 20_000 });
    assert(statSync(exe).mtimeMs === before, 'the executable was changed');
    assert((await page.getByRole('button', { name: 'Установить' }).count()) === 0, 'a release that cannot be installed is still offered');
  });

  await check('the running version offered again means no update', async () => {
    offered = '0.2.55';
    await page.getByRole('button', { name: 'Обновления' }).click();
    await page.locator('p.explain', { hasText: 'Установлена последняя версия' }).waitFor({ timeout: 20_000 });
    assert((await page.getByRole('button', { name: 'Установить' }).count()) === 0, 'the install button stays');
  });

  await check('the page raised no script errors', async () => {
    assert(pageErrors.length === 0, pageErrors.join('; '));
  });
  exitCode = summary() === 0 ? 0 : 1;
} catch (e) {
  console.log(`FAIL: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stop_backend(backend.child);
  server.close();
  rmSync(root, { recursive: true, force: true });
}
process.exit(exitCode);
