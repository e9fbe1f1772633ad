#!/usr/bin/env node
// Browser test of the sources screen against a real `korvane --headless`: the Google sign-in through a stand-in
// browser that plays the consent page, the calendar actions against a loopback Google, the check against a
// loopback iCal feed, and the mailbox and its password saved.
// Usage: node e2e/sources.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assert, backend_env, finish_wizard, korvane_call, run_session, script_start } from './lib.mjs';

const start = script_start('sources');
const { artefacts, state, home } = start;

const listen = (server) => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
const body_of = (req) =>
  new Promise((r) => {
    let b = '';
    req.on('data', (d) => (b += d));
    req.on('end', () => r(b));
  });
const json = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json; charset=UTF-8' });
  res.end(JSON.stringify(value));
};

// The feed: one all-day event on today's local date; "/gone.ics" is missing.
const today = new Date();
const ymd = `${today.getFullYear()}${String(today.getMonth() + 1).padStart(2, '0')}${String(today.getDate()).padStart(2, '0')}`;
const feed = createServer((req, res) => {
  if (req.url === '/feed.ics') {
    res.writeHead(200, { 'content-type': 'text/calendar' });
    res.end(`BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nDTSTART;VALUE=DATE:${ymd}\r\nSUMMARY:Планёрка\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n`);
  } else {
    res.writeHead(404);
    res.end('no');
  }
});
const feed_url = `http://127.0.0.1:${await listen(feed)}`;

// Debian's dovecot with two unseen letters, its port written into korvane.json before a restart of the backend (the
// screen saves only 993), its authority trusted by the backend. Without dovecot the letters are not checked.
mkdirSync(state, { recursive: true });
const dovecot = spawn(join(dirname(start.exe), 'korvane-test-dovecot'), [home], { stdio: ['pipe', 'pipe', 'inherit'] });
const dovecot_port = await new Promise((r) => {
  let out = '';
  dovecot.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) r(Number(out.trim()));
  });
  dovecot.on('exit', () => r(null));
});

// Google: the token endpoint (the code grant checked against the consent's S256 challenge) and the events.
// The sign-in's listener port: a free one, handed back before the backend binds it.
const probe = createServer();
const login_port = await listen(probe);
await new Promise((r) => probe.close(r));
const google_state = { challenge: null, grants: [], events: [] };
const google = createServer(async (req, res) => {
  const body = await body_of(req);
  const path = req.url.split('?')[0];
  if (req.method === 'POST' && path === '/token') {
    const form = new URLSearchParams(body);
    google_state.grants.push([...form.keys()].join(','));
    if (form.get('grant_type') === 'authorization_code') {
      const s256 = createHash('sha256').update(form.get('code_verifier') ?? '').digest('base64url');
      if (form.get('code') !== '4/code-7' || s256 !== google_state.challenge)
        return json(res, 400, { error: 'invalid_grant' });
      return json(res, 200, { access_token: 'a1', refresh_token: '1//r', token_type: 'Bearer' });
    }
    return json(res, 200, { access_token: 'a2', token_type: 'Bearer' });
  }
  const events = '/calendar/v3/calendars/primary/events';
  if (req.method === 'GET' && path === events) return json(res, 200, { items: google_state.events });
  if (req.method === 'POST' && path === events) {
    const ev = { ...JSON.parse(body), id: `e${google_state.events.length + 1}` };
    google_state.events.push(ev);
    return json(res, 200, ev);
  }
  if (req.method === 'PATCH' && path.startsWith(`${events}/`)) {
    const ev = google_state.events.find((e) => e.id === path.slice(events.length + 1));
    if (!ev) return json(res, 404, { error: { code: 404, message: 'Not Found' } });
    Object.assign(ev, JSON.parse(body));
    return json(res, 200, ev);
  }
  json(res, 404, { error: { code: 404, message: 'Not Found' } });
});
const google_url = `http://127.0.0.1:${await listen(google)}`;

// The user's browser, found by GIO through XDG: it plays Google's consent and calls the redirect back.
const env = backend_env(state, home, {
  KORVANE_GOOGLE_AUTH_URL: google_url,
  KORVANE_GOOGLE_TOKEN_URL: google_url,
  KORVANE_GOOGLE_API_URL: google_url,
  KORVANE_GOOGLE_LOGIN_PORT: String(login_port),
  TZ: 'UTC',
  SSL_CERT_FILE: join(home, 'ca.pem'),
});
// The secrets in this run's state folder, so none is left from another script or run.
delete env.DBUS_SESSION_BUS_ADDRESS;
const apps = join(env.XDG_DATA_HOME, 'applications');
mkdirSync(apps, { recursive: true });
mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
const challenge_file = join(home, 'challenge.txt');
const browser = join(home, 'consent-browser.mjs');
writeFileSync(
  browser,
  `#!${process.execPath}
import { writeFileSync } from 'node:fs';
const address = new URL(process.argv[2]);
const q = address.searchParams;
writeFileSync(${JSON.stringify(challenge_file)}, q.get('code_challenge') ?? '');
const back = q.get('redirect_uri') + '/?state=' + encodeURIComponent(q.get('state')) + '&code=4%2Fcode-7&scope=x';
for (let i = 0; i < 200; i++) {
  try { await (await fetch(back)).text(); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
}
`,
);
chmodSync(browser, 0o755);
writeFileSync(
  join(apps, 'kv-consent-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Consent browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
);
writeFileSync(
  join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
  '[Default Applications]\nx-scheme-handler/http=kv-consent-browser.desktop\nx-scheme-handler/https=kv-consent-browser.desktop\n',
);
// The fake learns the challenge from what the browser was handed.
const challenge_watch = setInterval(() => {
  try {
    google_state.challenge = readFileSync(challenge_file, 'utf8') || google_state.challenge;
  } catch {}
}, 20);

const call = korvane_call(start.call_exe, env);
const card = (page, heading) => page.locator('.card', { has: page.getByRole('heading', { name: heading, exact: true }) });
async function open_sources(page) {
  await page.locator('.nav button', { hasText: 'Обзор' }).first().click().catch(() => {});
  await page.locator('.nav button', { hasText: 'Источники' }).click();
  await card(page, 'Проверка').waitFor({ timeout: 5000 });
}

const cleanup = async () => {
  clearInterval(challenge_watch);
  dovecot.stdin.end();
  feed.close();
  google.close();
};

await run_session(start, { env, cleanup }, async ({ page, address, check, restart_backend }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  await open_sources(page);

  await check('the Google sign-in through the browser stores the account and the card can change the calendar', async () => {
    const google_card = card(page, 'Запись в календарь');
    await google_card.locator('.card-head').getByText('только чтение', { exact: true }).waitFor({ timeout: 5000 });
    await google_card.getByPlaceholder('id клиента OAuth (Client ID)').fill(' client-7.apps ');
    await google_card.getByPlaceholder('секрет клиента OAuth (Client secret)').fill('client-secret-7');
    await google_card.getByRole('button', { name: 'Войти в Google' }).click();
    await page
      .getByText('Google подключён: календарь можно менять')
      .first()
      .waitFor({ timeout: 20000 })
      .catch(async (e) => {
        const said = await page.locator('.explain').allTextContents();
        throw new Error(`${e.message}; grants ${JSON.stringify(google_state.grants)}; consent seen ${google_state.challenge !== null}; page: ${said.join(' | ')}`);
      });
    assert(google_state.grants[0] === 'code,client_id,client_secret,redirect_uri,grant_type,code_verifier', google_state.grants[0]);
    assert((await call('sources_state', {})).google_connected === true, 'sources_state does not say connected');
    await open_sources(page);
    await google_card.locator('.card-head').getByText('можно менять', { exact: true }).waitFor({ timeout: 5000 });
  });

  await check('an event is created, listed and moved by an hour against Google', async () => {
    const google_card = card(page, 'Запись в календарь');
    await google_card.getByPlaceholder('название встречи').fill('Встреча');
    await google_card.locator('input[type=datetime-local]').fill('2030-08-12T09:00');
    await google_card.getByRole('button', { name: 'Создать' }).click();
    await page.getByText('создана «Встреча» на 12.08 09:00').waitFor({ timeout: 10000 });
    const ev = google_state.events[0];
    assert(ev && ev.summary === 'Встреча', `created: ${JSON.stringify(ev)}`);
    await google_card.getByRole('button', { name: 'Ближайшие' }).click();
    await google_card.getByRole('button', { name: '+1 час' }).click();
    await page.getByText('перенесена e1 на 12.08 10:00').waitFor({ timeout: 10000 });
  });

  await check('the check lists today from the feed, and a failing feed shows its error', async () => {
    await call('set_secret', { name: 'CALENDAR_ICS_URL', value: `${feed_url}/feed.ics` });
    const box = card(page, 'Проверка');
    await box.getByRole('button', { name: 'Проверить сейчас' }).click();
    await box.getByText('весь день — Планёрка').waitFor({ timeout: 10000 });
    if (dovecot_port) {
      const file = join(state, 'korvane.json');
      const saved = JSON.parse(readFileSync(file, 'utf8').replace(/^\uFEFF+/, ''));
      saved.mailbox = { host: 'localhost', port: dovecot_port, user: 'reader', folder: 'INBOX' };
      writeFileSync(file, JSON.stringify(saved, null, 2));
      await page.goto(await restart_backend());
      await open_sources(page);
      await box.getByRole('button', { name: 'Проверить сейчас' }).click();
      await box.getByText('пароль не задан').waitFor();
      await call('set_secret', { name: 'IMAP_PASSWORD', value: 'secret' });
      await box.getByRole('button', { name: 'Проверить сейчас' }).click();
      await box.getByText('Отчёт за неделю').waitFor({ timeout: 20000 });
      await box.getByText('Billing').waitFor();
    } else {
      await box.getByText('ящик не настроен').waitFor();
    }
    await call('set_secret', { name: 'CALENDAR_ICS_URL', value: `${feed_url}/gone.ics` });
    await box.getByRole('button', { name: 'Проверить сейчас' }).click();
    await box.getByText('сервер ответил 404 (не найдено)').waitFor({ timeout: 10000 });
    if (dovecot_port) await box.getByText('Отчёт за неделю').waitFor();
  });

  await check('the mailbox and its password are saved, always on port 993, and the card shows the user', async () => {
    const mail = card(page, 'Почта');
    await mail.getByPlaceholder('imap.gmail.com').waitFor();
    await mail.getByPlaceholder('imap.gmail.com').fill(' imap.example.org ');
    await mail.getByPlaceholder('you@gmail.com').fill('ann@example.org');
    await call('set_secret', { name: 'IMAP_PASSWORD', value: '' });  // a blank value removes it
    await mail.getByRole('button', { name: 'Сохранить ящик' }).click();
    await mail.locator('.card-head').getByText('нет пароля', { exact: true }).waitFor({ timeout: 5000 });
    await mail.getByPlaceholder('пароль приложения').fill('app password');
    await mail.getByRole('button', { name: 'Сохранить пароль' }).click();
    await mail.locator('.card-head').getByText('ann@example.org').waitFor({ timeout: 5000 });
    const saved = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
    assert(JSON.stringify(saved.mailbox) === '{"host":"imap.example.org","port":993,"user":"ann@example.org","folder":"INBOX"}',
      JSON.stringify(saved.mailbox));
    await page.screenshot({ path: join(artefacts, 'sources.png'), fullPage: true });
  });
});
