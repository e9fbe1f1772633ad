// What the browser test scripts share: the frame of a script (its arguments, temporary folders, one backend and
// one browser, the closing summary and the cleanup), starting and stopping a real `korvane --headless` on a
// temporary state folder, the chromium they drive, and the small check/assert runner.
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SKIP = 77;
export const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';

export function executable(p) {
  try {
    accessSync(p, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** Leaves with the skip code when the browser is missing; a missing backend skips only when `skip_without_exe`. */
export function need_programs(exe, skip_without_exe = true) {
  if (!exe || !executable(exe)) {
    const why = `no korvane executable at ${exe || '(no path given)'} — the browser tests need the real backend`;
    console.log(skip_without_exe ? `SKIP: ${why}` : `FAIL: ${why}`);
    process.exit(skip_without_exe ? SKIP : 1);
  }
  if (!executable(CHROMIUM)) {
    console.log(`SKIP: no chromium at ${CHROMIUM}`);
    process.exit(SKIP);
  }
}

/** Fails the run when it has not finished in time. */
export function watchdog(limit_ms) {
  const t = setTimeout(() => {
    console.error(`FAIL: the browser tests did not finish within ${limit_ms / 1000} s`);
    process.exit(1);
  }, limit_ms);
  t.unref();
}

/** Everything the backend may write (settings, the start-at-login entry, runtime files) stays in the temp folder. */
export function backend_env(state, home, extra = {}) {
  const env = {
    ...process.env,
    KORVANE_STATE_DIR: state,
    KORVANE_UI_PORT: '0',
    HOME: home,
    USERPROFILE: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_CACHE_HOME: join(home, '.cache'),
    ...extra,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

/** Starts the backend and waits for the page address on its standard output. */
export function start_backend(exe, env) {
  const state = env.KORVANE_STATE_DIR;
  const child = spawn(exe, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let errors = '';
  child.stderr.on('data', (d) => {
    errors = (errors + d).slice(-4000);
  });
  const address = new Promise((resolveAddr, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      const e = new Error(`no page address on standard output within 15 s; stderr: ${errors}`);
      e.noBridge = !existsSync(join(state, 'bridge.json'));
      reject(e);
    }, 15_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\S*#token=\S+/);
      if (m) {
        clearTimeout(timer);
        resolveAddr(m[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`korvane ended with ${code} before printing its address; stderr: ${errors}`));
    });
  });
  // What it wrote on standard error so far (the last 4000 characters), for checks of its start lines.
  return { child, address, stderr: () => errors };
}

export function stop_backend(child) {
  if (child.exitCode !== null) return Promise.resolve();
  return new Promise((res) => {
    const kill = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }, 5000);
    child.once('exit', () => {
      clearTimeout(kill);
      res();
    });
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      clearTimeout(kill);
      res();
    }
  });
}

export function launch_browser(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** An init script: records every call the page sends over its bridge socket in `window.__sent`, with its time. */
export const bridge_recorder = () => {
  window.__sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const m = JSON.parse(data);
      window.__sent.push({ cmd: m.cmd, args: m.args, t: performance.now() });
    } catch {
      /* not a call */
    }
    return send.call(this, data);
  };
};

/**
 * Answers the page's `cmd` calls on its bridge socket in place of the backend: each goes to `answer(args)`, whose
 * value is the answer; `undefined` passes the call on to the backend. Every other message goes on unchanged.
 */
export async function route_call(page, cmd, answer) {
  await page.routeWebSocket(/.*/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      let m = null;
      try {
        m = JSON.parse(message);
      } catch {
        /* not a call */
      }
      if (m && m.cmd === cmd) {
        const value = answer(m.args);
        if (value !== undefined) {
          ws.send(JSON.stringify({ id: m.id, ok: true, value }));
          return;
        }
      }
      server.send(message);
    });
  });
}

/** Answers the page's file dialog (`shell:dialog|open`) in place of the desktop's, as `route_call` does. */
export const route_dialog = (page, answer) => route_call(page, 'shell:dialog|open', answer);

/** The card (section.card) whose level-2 heading is exactly `heading`. */
export const card = (page, heading) =>
  page.locator('section.card', { has: page.getByRole('heading', { name: heading, exact: true, level: 2 }) });

/** Runs named checks, logging each; `failed()` counts the failures so far. */
export function checker() {
  const results = [];
  const check = async (name, fn) => {
    const t0 = Date.now();
    try {
      await fn();
      results.push({ name, ok: true });
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      results.push({ name, ok: false });
      console.log(`FAIL ${name}: ${e && e.message ? e.message : e}`);
    }
  };
  const summary = () => {
    const failed = results.filter((r) => !r.ok).length;
    console.log(`${results.length - failed} passed, ${failed} failed`);
    return failed;
  };
  return { check, summary };
}

export function assert(cond, text) {
  if (!cond) throw new Error(text);
}

/** Waits for the wizard's first step with its «Дальше» enabled (the hardware probe is in). */
export async function machine_step_ready(page, heading_ms = 10_000) {
  await page.getByRole('heading', { name: 'Что за машина' }).waitFor({ timeout: heading_ms });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Дальше');
    return b && !b.disabled;
  }, null, { timeout: 15_000 });
}

/** Walks a fresh state folder's first-run wizard with the given mode and waits for the overview. */
export async function finish_wizard(page, label) {
  await machine_step_ready(page);
  await page.getByRole('button', { name: 'Дальше' }).click();
  await page.getByRole('heading', { name: 'Режим работы' }).waitFor();
  await page.locator('label.choice', { hasText: label }).click();
  await page.getByRole('button', { name: 'Дальше' }).click();
  await page.getByRole('heading', { name: 'Ключи провайдеров' }).waitFor();
  await page.getByRole('button', { name: 'Готово — запустить' }).click();
  await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
}

/**
 * The start every script shares: `node e2e/<name>.mjs <path to korvane> [artefact folder]`, the programs it needs
 * (a missing backend fails unless `skip_without_exe`), the watchdog, and a temporary root with `home` made and
 * `state` named in it.
 */
export function script_start(name, { limit_ms = 240_000, skip_without_exe = false } = {}) {
  const here = dirname(fileURLToPath(import.meta.url));
  const exe = process.argv[2] ? resolve(process.argv[2]) : '';
  const artefacts = resolve(process.argv[3] || join(here, 'artifacts'));
  need_programs(exe, skip_without_exe);
  watchdog(limit_ms);
  const root = mkdtempSync(join(tmpdir(), `korvane-e2e-${name}-`));
  const home = join(root, 'home');
  mkdirSync(home, { recursive: true });
  mkdirSync(artefacts, { recursive: true });
  return { exe, call_exe: join(dirname(exe), 'korvane-call'), artefacts, root, state: join(root, 'state'), home };
}

/** The test brain beside `exe`, started with `args`; resolves once it prints its ports: { brain, ports: { link, pair } }. */
export async function start_test_brain(exe, args) {
  const brain = spawn(join(dirname(exe), 'korvane-test-brain'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const ports = await new Promise((res, rej) => {
    let err = '';
    brain.stderr.on('data', (d) => {
      err += d;
      const m = /ports (\d+) and (\d+)/.exec(err);
      if (m) res({ link: Number(m[1]), pair: Number(m[2]) });
    });
    brain.on('exit', (c) => rej(new Error(`the test brain ended (${c}): ${err}`)));
  });
  return { brain, ports };
}

/** One agent command through korvane-call, as the agent's tools run it; resolves to the parsed answer. */
export function korvane_call(call_exe, env) {
  return (cmd, args) =>
    new Promise((res, rej) =>
      execFile(call_exe, [cmd, JSON.stringify(args)], { env, timeout: 20_000 }, (err, stdout, stderr) =>
        err ? rej(new Error(`${cmd}: ${stderr || err.message}`)) : res(JSON.parse(stdout)),
      ),
    );
}

/**
 * Runs one script's checks against one backend and one chromium page, then leaves with the run's exit code.
 * `body(session)` gets { page, browser, address, check, backend, restart_backend() } and makes its checks; after
 * it the page must have raised no script errors. `init` scripts run in the page before its own; `on_error(e)`
 * may turn an error outside any check into an exit code (undefined: a failure); `cleanup` runs last, always.
 */
export async function run_session(start, { env, init = [], on_error, cleanup } = {}, body) {
  const { check, summary } = checker();
  const session = { backend: start_backend(start.exe, env), browser: null, check };
  session.restart_backend = async () => {
    await stop_backend(session.backend.child);
    session.backend = start_backend(start.exe, env);
    session.address = await session.backend.address;
    return session.address;
  };
  let exitCode = 1;
  try {
    session.address = await session.backend.address;
    session.browser = await launch_browser(join(start.root, 'profile'));
    session.page = session.browser.pages()[0] ?? (await session.browser.newPage());
    for (const script of init) await session.page.addInitScript(script);
    const pageErrors = [];
    session.page.on('pageerror', (e) => pageErrors.push(String(e)));
    await body(session);
    await check('the page raised no script errors', async () => {
      assert(pageErrors.length === 0, pageErrors.join('; '));
    });
    exitCode = summary() === 0 ? 0 : 1;
  } catch (e) {
    exitCode = on_error?.(e);
    if (exitCode === undefined) {
      console.log(`FAIL: ${e && e.message ? e.message : e}`);
      exitCode = 1;
    }
  } finally {
    if (session.browser) await session.browser.close().catch(() => {});
    await stop_backend(session.backend.child);
    if (cleanup) await cleanup();
    rmSync(start.root, { recursive: true, force: true });
  }
  process.exit(exitCode);
}

/** Stops the session's backend, changes the settings file of its state folder and starts it again there. */
export async function restart_with(session, state, change) {
  const file = join(state, 'korvane.json');
  const config = JSON.parse(readFileSync(file, 'utf8').replace(/^\uFEFF+/, ''));
  change(config);
  const stop = session.backend.child;
  await new Promise((r) => {
    stop.once('exit', r);
    process.kill(-stop.pid, 'SIGTERM');
  });
  writeFileSync(file, JSON.stringify(config, null, 2));
  const address = await session.restart_backend();
  await session.page.goto(address);
  await session.page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
}

// System and library texts in English that must never reach a Russian screen (each was once met on one). A phrase
// outside this list is caught by the run rule below: four Latin words in a row outside a link, code or an input.
const ENGLISH_SYSTEM_TEXTS = [
  'Name or service not known', 'Connection refused', 'Timeout was reached', 'Operation timed out',
  'Operation not supported', 'Address already in use', 'certificate verify failed', 'self-signed certificate',
  'application data after close notify', 'SSL routines', 'End of file', 'os error', 'No such file',
  'Permission denied', 'Could not resolve', 'Failed to connect', 'expected value', 'trailing characters',
  'invalid type', 'missing field', 'unexpected end',
];

/** The visible text of the page (links, code and form fields left out: addresses and user input may be Latin). */
export async function visible_prose(page) {
  return page.evaluate(() => {
    const skip = new Set(['A', 'CODE', 'PRE', 'INPUT', 'TEXTAREA', 'SELECT', 'SCRIPT', 'STYLE', 'KBD', 'SAMP']);
    const out = [];
    const walk = (node) => {
      if (node.nodeType === Node.TEXT_NODE) { out.push(node.textContent); return; }
      if (node.nodeType !== Node.ELEMENT_NODE || skip.has(node.tagName)) return;
      const style = getComputedStyle(node);
      if (style.display === 'none' || style.visibility === 'hidden') return;
      for (const c of node.childNodes) walk(c);
      if (style.display !== 'inline') out.push('\n');
    };
    walk(document.body);
    return out.join('');
  });
}

/**
 * Fails when the page shows an English system text: one of the known ones, or four Latin words in a row. `allow`
 * lists fixed texts the program keeps in English on purpose (they are cut out before the check).
 */
export async function assert_no_english(page, where, { allow = [] } = {}) {
  let text = await visible_prose(page);
  for (const a of allow) text = text.split(a).join(' ');
  for (const phrase of ENGLISH_SYSTEM_TEXTS) {
    assert(!text.toLowerCase().includes(phrase.toLowerCase()), `${where}: English system text «${phrase}» shown`);
  }
  // URLs and file paths are not prose; product names stand alone or in pairs.
  const prose = text.replace(/\S*[/:@\\]\S*/g, ' ');
  const run = prose.match(/\b[A-Za-z]+(?:[ ,'-]+[A-Za-z]+){3,}\b/);
  assert(!run, `${where}: English text «${run && run[0]}» shown`);
}
